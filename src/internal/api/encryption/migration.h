// The encryption-mode migration routes: the console owner starts or schedules the
// migration of every drive still in hybrid mode and asks how long it takes; any signed-in
// user reads how the drive migration stands; a user migrates a snapshot of the own
// personal drive, a drive manager one of a shared drive, and the drive is then restored
// from it. Rows of the framework's legacy table under "/api".
//
// A migrate-and-restore answers 202 once its checks pass; the migration and the restore
// run on a background task, and the clients learn how they ended from the realtime
// notifications (a failed migration with its code and the space it needs, or the
// restore's outcome). After a restore that took, the drive's mode is brought in line, the
// drive is unlocked again and its clients reload it.
//
//   auto api = std::make_shared<encryption::MigrationAPI>(std::move(deps));
//   for (auto& r : api->Routes()) routes.push_back(std::move(r.api));
//   ...
//   api->Stop();  // waits for the migrate-and-restore tasks
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/api/snapshots/drives.h"
#include "internal/drivepath/drivepath.h"
#include "internal/encryption/migration/migrator.h"
#include "internal/model/encryption.h"
#include "internal/snapshot/controller.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::encryption::storage {
class Manager;
}
namespace tavix::notification {
class Manager;
class ResourceNotifier;
}

namespace tavix::api::encryption {

// What the routes ask of the encrypted drive migrator.
class MigrationQueries {
 public:
  virtual ~MigrationQueries() = default;
  [[nodiscard]] virtual pellix::Result<model::DriveMigrationSummary> GetDriveMigrationSummary(
      const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Status ScheduleDriveMigration(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<tavix::encryption::migration::SnapshotMigration>
  GetPersonalDriveSnapshotMigration(const model::Uuid& storage_profile_id, const model::Uuid& snapshot_id) = 0;
  [[nodiscard]] virtual pellix::Result<tavix::encryption::migration::SnapshotMigration>
  GetSharedDriveSnapshotMigration(const model::Uuid& shared_drive_id, const model::Uuid& snapshot_id) = 0;
  [[nodiscard]] virtual pellix::Result<std::chrono::nanoseconds> GetDriveMigrationEstimationTime(
      const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<std::chrono::nanoseconds> GetSnapshotMigrationEstimationTime(
      const pellix::Context& ctx, const std::string& drive_path) = 0;
  virtual void UpdateDriveModeAfterMigrationRestoration(const pellix::Context& ctx,
                                                        const drivepath::PathHelper& drive) = 0;
};
[[nodiscard]] std::shared_ptr<MigrationQueries> NewMigrationQueries(
    std::shared_ptr<tavix::encryption::migration::EncryptedDriveMigrator> migrator);

// What the routes ask of the pool encryption manager.
class MigrationStarts {
 public:
  virtual ~MigrationStarts() = default;
  // Returns once the migration of every encrypted pool runs in the background.
  [[nodiscard]] virtual pellix::Status StartDriveMigration() = 0;
  // Migrates the snapshot; returns when it is done. `ctx` ends when the routes stop; the
  // pool manager's migration does not look at it and runs to its end.
  [[nodiscard]] virtual pellix::Status StartDriveSnapshotMigration(const pellix::Context& ctx,
                                                                   const drivepath::PathHelper& snapshot) = 0;
  [[nodiscard]] virtual pellix::Status CheckAndUnlockDrive(const pellix::Context& ctx,
                                                           const drivepath::PathHelper& drive) = 0;
};
[[nodiscard]] std::shared_ptr<MigrationStarts> NewMigrationStarts(
    std::shared_ptr<tavix::encryption::storage::Manager> pools);

// What the clients are told once a migrate-and-restore is over; best effort.
class MigrationNotices {
 public:
  virtual ~MigrationNotices() = default;
  // The snapshot's migration failed: the drive (a personal drive's storage profile id, or
  // a shared drive's id), the error code and the space the drive needs.
  virtual void SnapshotMigrationFailed(bool personal, const model::Uuid& drive, const std::string& code,
                                       std::int64_t required_space) = 0;
  // The restore after the migration ended (`target`: the user of a personal drive, or the
  // shared drive); `outcome` is its failure, if any.
  virtual void SnapshotMigrationRestored(bool personal, const model::Uuid& target, const model::Uuid& snapshot,
                                         const pellix::Status& outcome) = 0;
  // The drive's root changed as a whole: its clients reload it.
  virtual void DriveReloaded(const tvpath::DriveFilePath& root) = 0;
};
// Over the realtime notifications and the resource notifier (either may be null).
[[nodiscard]] std::shared_ptr<MigrationNotices> NewMigrationNotices(
    std::shared_ptr<notification::Manager> notifications, std::shared_ptr<notification::ResourceNotifier> resources);

// Required: db, migrator, pools, notices, controller, is_owner, usage (Check, when the routes are
// built); the others say what their absence means.
struct MigrationDeps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<MigrationQueries> migrator;
  std::shared_ptr<MigrationStarts> pools;
  std::shared_ptr<MigrationNotices> notices;  // the drive's people told of a migration's course
  // The snapshot controller of the drive a path names.
  std::function<pellix::Result<std::unique_ptr<snapshot::DriveController>>(const drivepath::PathHelper&)> controller;
  // Whether the identity service gives the console user the owner's role.
  std::function<pellix::Result<bool>(const std::string& user_id)> is_owner;
  // The used bytes of a drive path, pending writes counted (the space a failed
  // migration asks for).
  std::function<pellix::Result<std::int64_t>(const pellix::Context&, const std::string& drive_path)> usage;
  // Where the migrate-and-restore tasks run; executor::Shared("encryption") when null.
  pellix::executor::Pool* executor = nullptr;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::encryption::MigrationDeps",
                                  {PX_MEMBER(db), PX_MEMBER(migrator), PX_MEMBER(pools), PX_MEMBER(notices),
                                   PX_MEMBER(controller), PX_MEMBER(is_owner), PX_MEMBER(usage)});
  }
};

class MigrationAPI : public std::enable_shared_from_this<MigrationAPI> {
 public:
  explicit MigrationAPI(MigrationDeps deps);
  ~MigrationAPI();
  MigrationAPI(const MigrationAPI&) = delete;
  MigrationAPI& operator=(const MigrationAPI&) = delete;

  // "startDriveMigration", "getDriveMigrationInfo", "startPDSnapshotMigrationAndRestoration",
  // "getPDSnapshotMigrationInfo", "startSDSnapshotMigrationAndRestoration",
  // "getSDSnapshotMigrationInfo", "getDriveMigrationEstimationTime",
  // "getPDSnapshotMigrationEstimationTime", "getSDSnapshotMigrationEstimationTime".
  [[nodiscard]] std::vector<snapshots::NamedRoute> Routes();
  // Waits for the migrate-and-restore tasks started so far.
  void Wait();
  // Cancels and joins them; none starts afterwards. A migration under way runs to its end
  // (the pool manager's cannot be cancelled), its restore is left undone. Waits for the
  // restore callbacks that run, and turns the later ones into no-ops.
  void Stop();

  // What the snapshot layer calls when a restore after a migration ends: after one that
  // took, the clients reload the drive, its mode follows the migrated snapshot and it is
  // unlocked again (failures are logged; the restore is never failed by them). Once
  // stopped, nothing: the migrator and the pool manager may be stopped too.
  [[nodiscard]] snapshot::task::Callback RestoreDone(const drivepath::PathHelper& drive);

  const MigrationDeps& deps() const { return deps_; }
  // Runs task on the group; its context ends when the routes stop.
  [[nodiscard]] pellix::Status Go(std::function<void(const pellix::Context&)> task);

 private:
  MigrationDeps deps_;
  pellix::executor::TaskGroup tasks_;
  // Held shared by a running restore callback, taken whole by Stop once `stopped_` is set.
  std::shared_mutex callbacks_;
  std::atomic<bool> stopped_{false};
};

// An estimate in whole seconds as the clients get it: any part of a second counts as one.
[[nodiscard]] std::int64_t EtaSeconds(std::chrono::nanoseconds d);

}  // namespace tavix::api::encryption
