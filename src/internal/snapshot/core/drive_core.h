// The snapshot core of one drive: the storage and database work of one take, delete or
// restore of a personal or shared drive. Each operation is one transaction; what it
// starts in the background afterwards (the deletion of removed snapshots' resources, the
// late recording of a take that timed out) runs in the owner's task group, which the
// owner joins at stop. A core serves one operation and is then dropped.
//
//   auto core = core::NewSharedDriveSnapshotTakeCore(deps, snapshot, helper);
//   auto take = std::make_shared<task::SnapshotTakeTask>(base, core, op_center, callback);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/drivepath/drivepath.h"
#include "internal/model/snapshot.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/core/core.h"
#include "internal/snapshot/core/metadata.h"
#include "internal/snapshot/core/retention.h"
#include "internal/snapshot/path/path.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/executor/executor.h"
#include "pellix/fileio/fd.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::drive_config::client {
class Client;
}

namespace tavix::snapshot::core {

// Re-applies a shared drive's Advanced ACL after a restore.
class ACLRestoreHook {
 public:
  virtual ~ACLRestoreHook() = default;
  [[nodiscard]] virtual pellix::Status PostSnapshotRestore(const pellix::Context& ctx, const model::Uuid& shared_drive_id,
                                                           model::Time snapshot_created_at) = 0;
};
// Forgets the recorded trash usage of a restored drive.
class TrashRestoreHook {
 public:
  virtual ~TrashRestoreHook() = default;
  [[nodiscard]] virtual pellix::Status PostSnapshotRestore(const std::string& trash_dir) = 0;
};
// The drive a restore works on, as its notices name it: a personal drive by its owner's
// user id and applied storage profile id, a shared drive by its id (profile nil).
struct RestoreDrive {
  bool personal = false;
  model::Uuid drive_id;
  model::Uuid profile_id;
};
// What the clients are told while a restore deletes the newer snapshots.
class RestoreNotifier {
 public:
  virtual ~RestoreNotifier() = default;
  virtual void RestoreTrigger(bool started) = 0;
  virtual void Progress(const RestoreDrive& drive, int total, int remaining, double percent) = 0;
  virtual void Deletion(const RestoreDrive& drive, int succeeded, int failed) = 0;
};

// What a drive's snapshot core works with; the snapshot manager fills it from its own deps.
// Required: db (Check, when the core is made).
struct Deps {
  pellix::Context ctx = pellix::Context::Background();
  std::shared_ptr<pellix::database::Service> db;
  // The configuration service; null only where the core is never asked to take, restore
  // or delete a dataset.
  std::shared_ptr<drive_config::client::Client> tvdc;
  pellix::logger::LoggerPtr logger;  // null: nothing logged
  // The resources of deleted snapshots; null only where the core deletes no snapshot.
  std::shared_ptr<cleaner::ResourceCleaner> cleaner;
  // Where background work after an operation runs; joined by its owner at stop. Null: that
  // work is refused and reported failed.
  pellix::executor::TaskGroup* background = nullptr;
  // Whether a pool is full (usage above 99.9 % of its quota); absent: never full.
  std::function<pellix::Result<bool>(const std::string& pool_id)> pool_full;
  // The storage stack ("ZFS" reads a snapshot folder's birth time without following a link).
  bool zfs = false;
  // How long a take waits for the configuration service.
  std::chrono::milliseconds take_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds db_timeout = std::chrono::seconds(5);

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("snapshot::core::Deps", {PX_MEMBER(db)}); }
};

// What a restore tells and re-applies afterwards; the snapshot manager sets every one the
// console has.
// Required: none (each member says what its absence means).
struct RestoreHooks {
  std::shared_ptr<RestoreNotifier> notifier;  // null: the web clients are not told
  std::shared_ptr<ACLRestoreHook> acl;        // shared drives only; null: the ACLs stay as restored
  std::shared_ptr<TrashRestoreHook> trash;    // null: the trash records stay as they were
};

class DriveSnapshotCore;
using DriveSnapshotCorePtr = std::shared_ptr<DriveSnapshotCore>;

// personal: the drive id is the owner's user id; otherwise the shared drive's id.
[[nodiscard]] DriveSnapshotCorePtr NewDriveSnapshotCore(Deps deps, bool personal, model::Uuid drive_id,
                                                        std::optional<drivepath::PathHelper> ph,
                                                        std::optional<model::Snapshot> snapshot,
                                                        RestoreHooks hooks = {});

class DriveSnapshotCore final : public SnapshotTakeCore,
                                public SnapshotDeleteCore,
                                public SnapshotsDeleteCore,
                                public SnapshotRestoreCore,
                                public std::enable_shared_from_this<DriveSnapshotCore> {
 public:
  DriveSnapshotCore(Deps deps, bool personal, model::Uuid drive_id, std::optional<drivepath::PathHelper> ph,
                    std::optional<model::Snapshot> snapshot, RestoreHooks hooks);

  // Take.
  pellix::Status AddDBSnapshotWithRetention() override;
  pellix::Result<RollbackFn> AddTVDCSnapshot() override;
  pellix::Status CheckRetention() override;
  std::string DriveName() const override;
  pellix::Result<std::string> DrivePath() const override;
  pellix::Result<bool> IsStoragePoolFull() override;
  std::optional<model::Snapshot> Snapshot() const override;
  pellix::Result<RollbackFn> WriteSnapshotMetadata() override;
  pellix::Status SyncSnapshotMetadata() override;
  // Delete.
  pellix::Status DeleteSnapshot(bool prioritized, DeletionFailed failed) override;
  pellix::Status DeleteSnapshots(bool all) override;
  std::vector<model::Snapshot> Snapshots() const override;
  // Restore.
  pellix::Status CleanupDriveSnapshots() override;
  pellix::Result<int> DeleteMoreRecentSnapshots(CountChannel& count) override;
  pellix::Status ReportDeleteRestoreFinalProgress(int total) override;
  pellix::Status RestoreSnapshot() override;

  [[nodiscard]] std::string DriveType() const { return personal_ ? "personal drive" : "shared drive"; }

 private:
  // The applied storage profile of a personal drive's owner (nil when none is applied).
  [[nodiscard]] pellix::Result<model::Uuid> OwnerProfileID() const;
  [[nodiscard]] pellix::Result<tvpath::DriveFilePath> FilePath() const;
  [[nodiscard]] pellix::Result<std::vector<model::Uuid>> ApplyRetention(pellix::database::Querier& q,
                                                                        const std::vector<RetentionRow>& rr,
                                                                        std::int64_t max, bool forced);
  void DeleteResourcesLater(std::vector<model::Uuid> ids, bool prioritized, DeletionFailed failed = {});
  [[nodiscard]] pellix::Status DeleteResourcesNow(const std::vector<model::Uuid>& ids, bool prioritized, bool deferred);

  Deps deps_;
  bool personal_;
  model::Uuid drive_id_;
  std::optional<drivepath::PathHelper> ph_;
  // The drive's file path, resolved once per operation (its pool is a database look-up).
  struct ResolvedPath {
    std::mutex mu;
    std::optional<tvpath::DriveFilePath> file;
  };
  std::shared_ptr<ResolvedPath> resolved_ = std::make_shared<ResolvedPath>();
  std::optional<model::Snapshot> snapshot_;
  std::vector<model::Snapshot> snapshots_;
  RestoreHooks hooks_;
  // A take's creation time, chosen when its metadata file is written, and that file.
  std::optional<model::Time> created_at_;
  std::shared_ptr<pellix::fileio::UniqueFd> metadata_file_;
};

// The creation time of a snapshot: meta.json, else the folder's birth time, else zero.
[[nodiscard]] model::Time SnapshotCreatedAt(const path::SnapshotPath& sp, bool zfs);

}  // namespace tavix::snapshot::core
