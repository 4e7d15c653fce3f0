// The drive list and detail routes of the daemon's router: every drive the caller may
// see (shared, personal and USB drives) with the expansions a client asks for, one
// drive's detail, and the trash figures of both when "rootType" is "trash". Shared drives
// with write-once retention carry their retention settings and whether they hold locked
// files or immutable snapshots; the capabilities tell whether a drive's permissions can
// be managed now.
//
// The collaborators that are not built yet are optional: without a trash measurer no
// trash figure is given, without a recycle-bin manager the recycle status is empty,
// without an ACL service no drive has an ACL view and none has an ACL job in flight,
// without a lock check no drive counts as locked, without a snapshot manager no
// restore state is given.
//
//   api::Handlers h = drivesapi::Handlers(std::make_shared<const drivesapi::Deps>(deps));
//   auto tree = api::NewTree(filters, conditions, h);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/api/register.h"
#include "internal/drives/drives.h"
#include "internal/model/basic.h"
#include "internal/model/tavos_user.h"
#include "internal/model/worm.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::drive_config::client {
class Client;
}
namespace tavix::tvdc::quota {
class Source;
}
namespace tavix::zulmgo {
class Client;
}
namespace tavix::acl {
class CoreService;
}

namespace tavix::trashcan {
class Manager;
}

namespace tavix::api::drivesapi {

// A storage pool as the capabilities see it.
struct PoolState {
  enum class Provision { kUnknown, kProvisioning, kProvisioned, kFailed };
  std::string id;
  std::string status;  // "suspended" blocks permission management
  Provision provision = Provision::kUnknown;
};

// The identity service's users, for the owners of personal drives.
class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<model::TavosUser>> AllUsers(const pellix::Context& ctx) const = 0;
  [[nodiscard]] virtual pellix::Result<model::TavosUser> User(const pellix::Context& ctx,
                                                              const std::string& id) const = 0;
};

// The users of the identity service's client.
[[nodiscard]] std::shared_ptr<const UserDirectory> NewIdentityDirectory(std::shared_ptr<const zulmgo::Client> client);

// What the trash measurer knows of one trash folder.
struct TrashFigure {
  std::int64_t bytes = 0;
  bool calculating = false;
  std::optional<std::chrono::system_clock::time_point> measured_at;
};
// Answers from its cache at once and measures in the background.
using TrashUsageFn =
    std::function<pellix::Result<TrashFigure>(const pellix::Context& ctx, const std::string& trash_root,
                                              const std::string& drive_id)>;

// The trash manager's cache as the trash measurer: answers at once, measuring in the
// background (a drive id that is no UUID fails).
[[nodiscard]] TrashUsageFn TrashUsageOf(std::shared_ptr<trashcan::Manager> trash);

// The stored "deduplication was ever on" flag of a shared drive.
using RecordDeduplicationFn = std::function<pellix::Status(const pellix::Context& ctx, const std::string& drive_name)>;

// The storage pools as they are now.
using PoolsFn = std::function<pellix::Result<std::vector<PoolState>>()>;
// Whether a shared drive (by id, on the pool of that id) is encrypted and locked now.
using DriveLockedFn = std::function<pellix::Result<bool>(const model::Uuid& shared_drive_id, const std::string& pool_id)>;

// Required: log, db, pools, samba_recycle_status, record_deduplication, acl, drive_locked (Check,
// when the routes are built); the others say what their absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const drives::GroupLookup> groups;  // none: no groups
  std::shared_ptr<const drives::Drives> drives;       // made over db when null
  std::shared_ptr<tvdc::quota::Source> quota;         // drive usage
  std::shared_ptr<drive_config::client::Client> tvdc;  // dataset properties (ZFS)
  std::shared_ptr<const UserDirectory> users;          // owners; null: no owner is found
  PoolsFn pools;
  bool zfs = false;
  TrashUsageFn trash_usage;                    // null: trash answers carry no figure
  // The recycle bin's migration status of a shared drive ("", "optimal", ...).
  std::function<std::string(const model::Uuid& id)> samba_recycle_status;
  RecordDeduplicationFn record_deduplication;
  // The current time (WORM locks and snapshots); the system clock when null.
  std::function<model::Time()> now;
  // The advanced ACL service, asked at request time; answering null: none runs, so no
  // drive carries an ACL view or is blocked by an ACL job.
  std::function<std::shared_ptr<tavix::acl::CoreService>()> acl;
  DriveLockedFn drive_locked;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::drivesapi::Deps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(pools), PX_MEMBER(samba_recycle_status),
                                   PX_MEMBER(record_deduplication), PX_MEMBER(acl), PX_MEMBER(drive_locked)});
  }
};

// {"drives","GetDrives"} and {"drives","GetDrive"} of the route table.
[[nodiscard]] api::Handlers Handlers(std::shared_ptr<const Deps> deps);

// The retention embeds of shared drives with a write-once configuration, by drive id:
// mode, auto write-lock, whether files are locked now and whether an immutable snapshot
// is still locked. Drives without a configuration have no entry.
[[nodiscard]] pellix::Result<std::map<std::string, boost::json::object>> WormEmbedsForDrives(
    const pellix::Context& ctx, pellix::database::Service& db, const std::vector<std::string>& drive_ids,
    model::Time now);

// Whether a drive's permissions can be managed now, and the reason when not.
struct Capabilities {
  bool can_manage_permissions = false;
  std::string blocked_reason;
  [[nodiscard]] boost::json::object Object() const;
};
// Resolves capabilities against the pools as they were when it was built, and with an ACL
// service against the ACL jobs in flight on each drive (a migration blocks as
// "E_DRIVE_ACL_MIGRATING", an update or replace as "E_DRIVE_ACL_BUSY").
class CapabilityResolver {
 public:
  // Without pools every drive is blocked as unknown.
  CapabilityResolver(const PoolsFn& pools, const pellix::logger::LoggerPtr& log,
                     std::shared_ptr<tavix::acl::CoreService> acl = nullptr,
                     pellix::Context ctx = pellix::Context::Background(), DriveLockedFn locked = nullptr);
  [[nodiscard]] Capabilities Resolve(std::string_view type, std::string_view status, std::string_view id,
                                     const std::string& pool_id) const;

 private:
  std::optional<std::map<std::string, PoolState>> pools_;
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<tavix::acl::CoreService> acl_;
  pellix::Context ctx_;
  DriveLockedFn locked_;
};

}  // namespace tavix::api::drivesapi
