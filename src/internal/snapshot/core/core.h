// The narrow views of a snapshot core that the snapshot tasks and the controllers use. A
// core carries out the storage and database work of one operation on one drive and is
// never reused; each view names only the steps its task calls, in the order of the task.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/snapshot.h"
#include "pellix/error.h"

namespace tavix::snapshot::core {

// Undoes a step; goes on a rollback::Collection.
using RollbackFn = std::function<pellix::Status()>;

// Receives the number of snapshots a restore deletes, once it is known. Closed on every
// way out of the deletion, so a receiver always ends.
class CountChannel {
 public:
  // Waits until the receiver has taken the value (or the channel is closed).
  void Send(int count);
  void Close();
  // The value, or nothing when the channel was closed without one.
  [[nodiscard]] std::optional<int> Receive();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> value_;
  bool taken_ = false;
  bool closed_ = false;
};

class SnapshotTakeCore {
 public:
  virtual ~SnapshotTakeCore() = default;
  [[nodiscard]] virtual pellix::Status AddDBSnapshotWithRetention() = 0;
  [[nodiscard]] virtual pellix::Result<RollbackFn> AddTVDCSnapshot() = 0;
  [[nodiscard]] virtual pellix::Status CheckRetention() = 0;
  [[nodiscard]] virtual std::string DriveName() const = 0;
  [[nodiscard]] virtual pellix::Result<std::string> DrivePath() const = 0;
  [[nodiscard]] virtual pellix::Result<bool> IsStoragePoolFull() = 0;
  [[nodiscard]] virtual std::optional<model::Snapshot> Snapshot() const = 0;
  // Writes the metadata file with the creation time the row is then stored with, before
  // the snapshot is made: on a Btrfs pool the snapshot's own commit stores the file too.
  // The rollback removes it again.
  [[nodiscard]] virtual pellix::Result<RollbackFn> WriteSnapshotMetadata() = 0;
  // Makes the written metadata file durable; nothing is left to write once a commit of
  // its file system has stored it.
  [[nodiscard]] virtual pellix::Status SyncSnapshotMetadata() = 0;
};

// Told when a delete that succeeded could not hand its snapshot's resources to the
// deferred deletion (they are left to the clean-up pass).
using DeletionFailed = std::function<void(const pellix::Error&)>;

class SnapshotDeleteCore {
 public:
  virtual ~SnapshotDeleteCore() = default;
  // `failed` may be empty.
  [[nodiscard]] virtual pellix::Status DeleteSnapshot(bool prioritized, DeletionFailed failed) = 0;
  [[nodiscard]] virtual std::string DriveName() const = 0;
  [[nodiscard]] virtual std::optional<model::Snapshot> Snapshot() const = 0;
};

class SnapshotsDeleteCore {
 public:
  virtual ~SnapshotsDeleteCore() = default;
  [[nodiscard]] virtual pellix::Status DeleteSnapshots(bool all) = 0;
  [[nodiscard]] virtual std::string DriveName() const = 0;
  // The snapshots the delete removed; empty before it ran.
  [[nodiscard]] virtual std::vector<model::Snapshot> Snapshots() const = 0;
};

class SnapshotRestoreCore {
 public:
  virtual ~SnapshotRestoreCore() = default;
  [[nodiscard]] virtual pellix::Status CleanupDriveSnapshots() = 0;
  [[nodiscard]] virtual pellix::Result<int> DeleteMoreRecentSnapshots(CountChannel& count) = 0;
  [[nodiscard]] virtual std::string DriveName() const = 0;
  [[nodiscard]] virtual pellix::Result<std::string> DrivePath() const = 0;
  [[nodiscard]] virtual pellix::Status ReportDeleteRestoreFinalProgress(int total) = 0;
  [[nodiscard]] virtual pellix::Status RestoreSnapshot() = 0;
  [[nodiscard]] virtual std::optional<model::Snapshot> Snapshot() const = 0;
};

class SnapshotsCleanupCore {
 public:
  virtual ~SnapshotsCleanupCore() = default;
  [[nodiscard]] virtual pellix::Status CleanupSnapshots() = 0;
  [[nodiscard]] virtual std::string DriveType() const = 0;
  [[nodiscard]] virtual std::string StoragePoolID() const = 0;
};

class SnapshotSettingUpsertCore {
 public:
  virtual ~SnapshotSettingUpsertCore() = default;
  [[nodiscard]] virtual std::string DriveName() const = 0;
  [[nodiscard]] virtual std::vector<model::Snapshot> Snapshots() const = 0;
  [[nodiscard]] virtual pellix::Status UpsertDBSnapshotSettingWithRetention() = 0;
  [[nodiscard]] virtual pellix::Result<RollbackFn> UpsertSnapshotSchedule() = 0;
};

class SnapshotSettingDeleteCore {
 public:
  virtual ~SnapshotSettingDeleteCore() = default;
  [[nodiscard]] virtual pellix::Status DeleteDBSnapshotSettingWithRetention() = 0;
  [[nodiscard]] virtual pellix::Result<RollbackFn> DeleteSnapshotSchedule() = 0;
  [[nodiscard]] virtual std::string DriveName() const = 0;
  [[nodiscard]] virtual std::vector<model::Snapshot> Snapshots() const = 0;
};

// The schedules of drives' snapshot settings, kept by the snapshot schedule manager.
class ScheduleManager {
 public:
  virtual ~ScheduleManager() = default;
  [[nodiscard]] virtual pellix::Status ApplySchedule(const model::Uuid& drive_id, const model::SnapshotSchedule& schedule,
                                                     std::function<void()> job) = 0;
  [[nodiscard]] virtual pellix::Status UnsetSchedule(const model::Uuid& drive_id) = 0;
};

}  // namespace tavix::snapshot::core
