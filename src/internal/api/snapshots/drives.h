// The snapshot routes of drives: a signed-in user lists, takes, renames, locks, deletes and
// restores the snapshots of the own personal drive ("/v1/snapshots/mydrive..."), a drive
// manager deletes every snapshot of a user's personal drive ("/v1/snapshots/personal/
// {userId}") and does all of it on a shared drive named in the path ("/v1/snapshots/
// shared/{sharedDriveName}..."), where locks may also be WORM locks and restores are
// refused on WORM drives and on drives of a found pool. Rows of the framework's legacy
// table under "/api"; the drive's snapshot controller does the work, failures are
// answered by SendSnapshotError, and once the controller reports how a take, a deletion
// or a restore ended the routes notify the web clients, record file activities and
// raise system events through the Reporter.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/drivepath/drivepath.h"
#include "internal/model/snapshot.h"
#include "internal/snapshot/controller.h"
#include "internal/snapshot/core/worm_store.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::drives {
class Drives;
}

namespace tavix::api::snapshots {

// A file activity of a snapshot.
struct SnapshotActivity {
  enum class Kind { kTake, kRestore, kLock, kUnlock, kLockImmutable, kRetentionExtended };
  Kind kind = Kind::kTake;
  model::Uuid user{};
  model::Uuid drive{};
  model::Uuid snapshot{};
  model::Time created_at{};
  bool shared = false;
  std::optional<model::Time> until;  // the immutable kinds: the lock's expiry, if any
};

// A system event of a snapshot operation: the legacy record's type and snapshots, and
// the catalogue message with its texts and panels.
struct SnapshotEvent {
  std::string legacy_type;  // "sharedDriveSnapshotTaken", ...
  std::vector<model::Snapshot> snapshots;
  model::Uuid actor{};
  std::string actor_name;
  // A personal drive's owner; a shared drive (id and name).
  bool personal = false;
  model::Uuid owner{};
  std::string owner_name;
  model::Uuid shared_drive{};
  std::string shared_drive_name;
  std::string message;  // "SnapshotDeletedV1", "SnapshotDeletedV2", "SnapshotDeletedMultipleV1", ...
  std::string user_text, drive_text, time_text;
  int count = 0;               // SnapshotDeletedMultipleV1
  std::string panel_user;      // performedBy (targetUser for SnapshotCreationFailedV1)
  std::string panel_drive;
  std::optional<model::Uuid> panel_snapshot;  // snapshotVersion: the drive's id and this snapshot's
};

// Where the routes tell what happened; every call is best effort.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void NotifyPDTake(const model::Uuid& caller, const model::PersonalDriveSnapshot& s, const std::string& code) = 0;
  virtual void NotifySDTake(const model::Uuid& caller, const model::SharedDriveSnapshot& s, const std::string& code) = 0;
  virtual void NotifyPDRestore(const model::Uuid& caller, const model::Uuid& drive, const model::Snapshot& s,
                               const pellix::Status& outcome) = 0;
  virtual void NotifySDRestore(const model::Uuid& drive, const model::Snapshot& s, const pellix::Status& outcome) = 0;
  virtual void Activity(const SnapshotActivity& a) = 0;
  virtual void Event(const SnapshotEvent& e) = 0;
  // The drive's root changed as a whole (after a restore); on a task of its own.
  virtual void ResourceUpdated(const drivepath::PathHelper& root) = 0;
};

// Locks an encrypted drive before its restore and locks it again, or unlocks it, after.
struct DriveLocker {
  std::function<pellix::Status(const pellix::Context&, const drivepath::PathHelper&)> lock_drive;
  std::function<pellix::Status(const pellix::Context&, const drivepath::PathHelper&)> check_and_unlock_drive;
};

// Required: log, db, drives, controller, reporter, locker.lock_drive,
// locker.check_and_unlock_drive, identity, on_found_pool (Check, when the routes are built);
// the others say what their absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const drives::Drives> drives;
  // The snapshot controller of the drive a snapshot path names.
  std::function<pellix::Result<std::unique_ptr<snapshot::DriveController>>(const drivepath::PathHelper&)> controller;
  // Whether a storage pool is provisioned; optional: absent counts as ready (a daemon
  // without pool readiness).
  std::function<bool()> storage_ready;
  // The pools' storage stack: "ZFS" or "Btrfs".
  std::string storage_kind;
  std::shared_ptr<Reporter> reporter;
  DriveLocker locker;  // both functions; a ZFS pool's drives are not locked around a restore
  // The console user's display name and full name, as the identity service has them.
  struct Names {
    std::string display;
    std::string full;
  };
  std::function<pellix::Result<Names>(const std::string& user_id)> identity;
  // Whether the shared drive of that name lies on a found pool.
  std::function<bool(const pellix::Context&, const std::string& name)> on_found_pool;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::snapshots::Deps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(drives), PX_MEMBER(controller), PX_MEMBER(reporter),
                                   PX_MEMBER(locker.lock_drive), PX_MEMBER(locker.check_and_unlock_drive),
                                   PX_MEMBER(identity), PX_MEMBER(on_found_pool)});
  }
};

struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};

// "getSnapshots", "takeSnapshot", "deleteSnapshots", "updateSnapshot", "deleteSnapshot",
// "updateSnapshotLock", "restoreSnapshot" of the own personal drive and "deleteUserSnapshots".
[[nodiscard]] std::vector<NamedRoute> PersonalDriveRoutes(std::shared_ptr<const Deps> deps);
// The same seven of shared drives.
[[nodiscard]] std::vector<NamedRoute> SharedDriveRoutes(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::snapshots
