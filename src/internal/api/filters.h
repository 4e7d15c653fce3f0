// The filters of the daemon's router: the signed-in caller (401 otherwise), the
// console's own callbacks (loopback only), console owner only, manager only, the write
// guard for shared drives on a found pool, a concurrency limit, and the per-drive
// permission filters. Each either passes the request on or stops it with one error
// answer; the route table names them by label.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/errors.h"
#include "internal/api/gate.h"
#include "internal/api/tree/tree.h"
#include "internal/drives/drives.h"
#include "internal/drives/permission.h"
#include "internal/model/basic.h"
#include "pellix/database/database.h"
#include "pellix/database/readcache.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::zulmgo {
class Client;
}

namespace tavix::api {

inline constexpr pellix::Sentinel kDriveOnFoundPool{"drive is on a found pool"};

// Required: log, db (Check, when the filters are made); the others say what their absence
// means.
struct FilterDeps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  // The groups of users for the drive permission checks; null: no user is in a group.
  std::shared_ptr<const drives::GroupLookup> groups = drives::NoGroups();
  // Whether the identity service names the user the console owner; fails when the
  // service cannot be asked. Absent: nobody counts as the owner in the drive permission
  // filters (a family's own filters, which the route table's shared ones stand in for).
  std::function<pellix::Result<bool>(std::string_view user_id)> identity_owner;
  // The drive lookups of MustGetDrive; made over `db` and `groups` when absent.
  std::shared_ptr<const drives::Drives> drives;
  // Where the drive permission filters read drive, role and membership rows through;
  // none: the database.
  std::shared_ptr<pellix::database::ReadCache> reads;
  // Whether a drive's permissions are held by advanced ACLs now (on ACLs, or an ACL job
  // runs on it); absent: never, so role changes always pass.
  std::function<pellix::Result<bool>(const pellix::Context&, const model::Uuid& drive_id)> acl_managed;
  // Whether a drive reads locked (encrypted, its key not loaded): the drive gate then
  // answers 423 "E_DRIVE_LOCKED" to every read and write of its content, since the
  // drive's folder shows nothing of its content and takes nothing into it. Absent: no
  // drive is locked.
  std::function<pellix::Result<bool>(const pellix::Context&, std::string_view drive_id)> drive_locked;
  // Whether an advanced-ACL migration runs on a drive (the gate answers 423
  // "DRIVE_MIGRATING"); absent: none does.
  std::function<pellix::Result<bool>(const pellix::Context&, std::string_view drive_id)> drive_migrating;
  // The file an upload writes into, for the gate of the upload rows (DriveGateDeps).
  std::function<pellix::Result<std::optional<std::string>>(const pellix::Context&, const std::string& upload_id)>
      upload_target;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::FilterDeps", {PX_MEMBER(log), PX_MEMBER(db)});
  }
};

// The owner question of FilterDeps asked through the identity service's client; fails
// when there is no client.
std::function<pellix::Result<bool>(std::string_view user_id)> IdentityOwner(
    std::shared_ptr<const zulmgo::Client> identity);

// True when "X-UserId" is a UUID other than nil and the framework's authentication
// resolved the request to that same user.
bool HasResolvedUser(const pellix::http::Request& r);
// True for a request of the console itself: from loopback, with neither
// "X-Forwarded-For" nor "X-UserId".
bool IsConsoleRequest(const pellix::http::Request& r);

class Filters : public Aborter {
 public:
  explicit Filters(FilterDeps deps);

  // The caller must be a console user: "X-UserId" present, a UUID, and resolved by the
  // framework's authentication to that user. Otherwise 401.
  tree::Filter RequireUser() const;
  // The console's callbacks: from loopback, without "X-Forwarded-For" and "X-UserId".
  tree::Filter ConsoleCallback() const;

  tree::Filter OwnerOnly() const;
  tree::Filter ManagerOnly() const;
  tree::Filter StorageFoundWriteDeny() const;
  // Refuses role changes on a drive whose permissions advanced ACLs hold (409
  // "E_DRIVE_ACL_MANAGED").
  tree::Filter ACLManagedDeny() const;
  // `slots` requests at once; more get 429. Each call makes a limiter of its own.
  tree::Filter ConcurrencyLimit(std::string name, int slots) const;
  tree::Filter DrivePermission(std::string name, model::Permission permission) const;
  // The drive gate of a row that reaches drives (see gate.h); `role` false where the
  // row's own permission filter asked the drive's roles already.
  tree::Filter DriveGateFilter(DriveNaming naming, bool role) const;
  // The one drive gate, which the legacy rows pass too.
  [[nodiscard]] const std::shared_ptr<const DriveGate>& Gate() const { return gate_; }
  // Share links on: the switch is read on every request, so a change shows at once;
  // off answers 403 "ErrFileSharingNotEnabled".
  tree::Filter SharingEnabled() const;

  // The drive of the route parameter "driveId"; nullopt after answering 400 (no id),
  // 404 (no such drive) or 500 (the lookup failed).
  std::optional<drives::Drive> MustGetDrive(tree::Context& c, drives::GetDriveOptions options = {}) const;
  // MustGetDrive into `out` (see Drives::GetDriveInto); false after answering.
  bool MustGetDriveInto(tree::Context& c, drives::Drive& out, drives::GetDriveOptions options = {}) const;
  // True when the shared drive of that name lies on a found pool; a failed query lets
  // the write through, with a warning.
  bool CheckSharedDriveOnFoundPoolByName(const pellix::Context& ctx, std::string_view name) const;

  // True when one of the drives is a shared drive whose pool has no row (a found pool).
  // A failed query lets the write through, with a warning.
  bool CheckSharedDrivesOnFoundPoolByIDs(const pellix::Context& ctx, const std::vector<std::string>& ids) const;
  // Whether the drive reads locked (the gate's answer; false without FilterDeps::drive_locked).
  [[nodiscard]] pellix::Result<bool> DriveLocked(const pellix::Context& ctx, std::string_view drive_id) const;

 private:
  FilterDeps deps_;
  std::shared_ptr<const DriveGate> gate_;
};

}  // namespace tavix::api
