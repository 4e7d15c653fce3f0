// The default shared drive: the one drive a console gets while it is being set up, made
// as a row without a pool and given the first ready pool that is the console's own
// (dataset, quota and SMB share made there). Consoles of earlier versions kept it under
// the name "Shared_Drive_Example" and on a fixed pool id; both are brought in line here.
//
// Once the drive has a pool, its id waits for that pool's ready callback, which takes it
// exactly once to project the drive's roles into access lists.
//
//   DefaultDrive dd({.log = log, .db = db, .tvdc = tvdc, .mgr = mgr, .pools = pools});
//   CreateDefaultSharedDrive(*app_log, is_setup, dd);   // first set-up
//   dd.AssignToStoragePool(ctx, drive, "p1");           // the pool hook
//   auto [id, taken] = dd.TakeProjection("p1");         // the pool's ready callback
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/model/shared_drive.h"
#include "internal/shareddrive/shareddrive.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "tavix-drive-config/client/types.h"

namespace tavix::drive_config::client {
class Client;
}  // namespace tavix::drive_config::client

namespace tavix::shareddrive {

inline constexpr std::string_view kDefaultSharedDriveName = "Shared_Drive";
inline constexpr std::string_view kLegacyDefaultSharedDriveName = "Shared_Drive_Example";
// The pool id earlier versions stored for the default drive.
inline constexpr std::string_view kLegacyPoolID = "1a826fa2-9102-40f2-8525-e077fcb147c0";

// True for the default drive left without a pool (or on the legacy pool id).
[[nodiscard]] bool IsUnassignedDefaultDrive(const model::SharedDrive& d);

// What the default drive's steps and the pool hooks work with.
// Required: db, tvdc and mgr (Check, where the default drive and the pool hooks take it);
// the others say what their absence means.
struct Env {
  pellix::logger::LoggerPtr log;  // topic "storageManager"
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<drive_config::client::Client> tvdc;
  std::shared_ptr<Manager> mgr;
  std::shared_ptr<const PoolReadiness> pools;
  std::string drive_user;            // owner and group of drive folders
  std::string storage_kind = "ZFS";  // "ZFS" or "Btrfs"
  // Whether the advanced access-list service is on; null: off.
  std::function<bool()> advanced_acl;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("shareddrive::Env", {PX_MEMBER(db), PX_MEMBER(tvdc), PX_MEMBER(mgr)});
  }
};

class DefaultDrive {
 public:
  explicit DefaultDrive(Env env);

  // Makes the default drive's row (quota without limit, no pool, no members) unless a
  // row of either name exists; a row left on the legacy pool id loses that pool id.
  [[nodiscard]] pellix::Status Create(const pellix::Context& ctx);

  // Gives the default drive the pool: its row, dataset, quota and share, then a "create"
  // event. Failures are logged; a failure of the row or the dataset ends the assignment.
  void AssignToStoragePool(const pellix::Context& ctx, model::SharedDrive drive, const std::string& pool_id);

  // The drive id waiting for this pool's ready callback: handed out once, to the first
  // caller that asks for its pool.
  [[nodiscard]] std::pair<model::Uuid, bool> TakeProjection(const std::string& pool_id);

 private:
  struct Projection {
    std::string pool_id;
    model::Uuid drive_id{};
  };

  Env env_;
  pellix::logger::LoggerPtr log_;
  std::atomic<std::shared_ptr<const Projection>> projection_;
};

// The first set-up item: on a console that is not set up yet, makes the default drive.
void CreateDefaultSharedDrive(const pellix::logger::Logger& log, const std::function<bool()>& is_setup,
                              DefaultDrive& drive);

// The dataset properties of a new drive on a ZFS console; none on Btrfs.
[[nodiscard]] std::optional<drive_config::client::Prop> DatasetProp(std::string_view storage_kind,
                                                                    const model::DriveProp& prop);

}  // namespace tavix::shareddrive
