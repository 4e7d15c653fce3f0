// The backup feature's SQLite databases on a storage pool, which let the pool describe
// itself when the main database is lost: the volume database (POOL/.m365_backups/volume.db,
// one row per task kept on the pool) and the task database
// (POOL/.m365_backups/tasks/TASKID/task.db, the task's per-user backup states and backup
// versions), their typed handles, and VolumeDBManager, the process-wide cache of open
// volume databases with its per-pool close-and-lock for unmounting.
//
//   PX_ASSIGN_OR_RETURN(auto vdb, volumes.Open(pool_dir / ".m365_backups" / "volume.db"));
//   PX_TRY(vdb->WriteTask(task));
//   PX_ASSIGN_OR_RETURN(auto tdb, TaskVolumeDB::Open(task_dir / "task.db"));
//   PX_TRY(tdb->WriteSnapshot(EntityType::kUser, user_id, M365Service::kDrive, 7));
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/cache/expiring_lru.h"
#include "pellix/clock/clock.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/safesqlite/safesqlite.h"

namespace tavix::m365backup {

// An open of a pool's volume database within 30 seconds after it was closed for unmounting.
inline constexpr pellix::Sentinel kErrVolumeLocked{"volume is locked", pellix::Kind::kUnavailable};

inline constexpr int kVolumeDBBusyTimeoutMs = 60000;
// Rows per INSERT of the batch writes.
inline constexpr std::size_t kVolumeBatchRows = 500;

// A task's configuration as the pool keeps it: the task without its queue and deletion marks.
struct VolumeTask {
  Uuid id{};
  std::string name;
  std::string tenant_id;
  std::string storage_pool_id;
  M365Services services;
  std::optional<Schedule> schedule;
  std::optional<Time> last_trigger_time;
  std::optional<RetentionPolicy> retention_policy;
  bool immutability_enabled = false;
  bool auto_enable_new_users = false;
  bool cloud_backup_enabled = false;
  std::optional<Time> cloud_sync_at;
  Status cloud_backup_status = Status::kIdle;
  bool encryption_enabled = false;
  Time created_at = tvorm::kZeroTime;
  Time updated_at = tvorm::kZeroTime;
  std::optional<Uuid> created_by_user_id;
  bool operator==(const VolumeTask&) const = default;
};
[[nodiscard]] VolumeTask ToVolumeTask(const M365BackupTask& task);

struct VolumeSnapshot {
  EntityType entity_type = EntityType::kUser;
  std::string entity_id;
  M365Service service = M365Service::kDrive;
  std::uint64_t version = 0;
  Time created_at = tvorm::kZeroTime;
  bool operator==(const VolumeSnapshot&) const = default;
};

// One backup state within a task; states and snapshots are matched by it (entity type,
// entity id, service: the key of a backup).
using VolumeEntityKey = BackupID;

// The text form times take in the pool databases: "2026-03-01 10:00:00.123456+00:00".
[[nodiscard]] std::string FormatVolumeTime(Time t);
[[nodiscard]] pellix::Result<Time> ParseVolumeTime(std::string_view text);

namespace volumedb_detail {
// One connection shared by any number of threads; after Close every call fails.
class Handle {
 public:
  explicit Handle(std::unique_ptr<safesqlite::DB> db) : db_(std::move(db)) {}
  pellix::Status Close();
  // Runs fn with the open database under the handle's lock.
  template <typename Fn>
  auto With(Fn&& fn) -> decltype(fn(std::declval<safesqlite::DB&>()));

 private:
  std::mutex mu_;
  std::unique_ptr<safesqlite::DB> db_;  // null once closed
};
}  // namespace volumedb_detail

// The volume database of one pool; owned by VolumeDBManager.
class VolumeServiceDB {
 public:
  // Opens (creating) the file and brings its schema up to date.
  [[nodiscard]] static pellix::Result<std::shared_ptr<VolumeServiceDB>> Open(const std::filesystem::path& path,
                                                                            const safesqlite::MigrateOptions& options = {},
                                                                            const std::vector<safesqlite::Option>& extra = {});
  // Inserts the task's row, or updates every column but id and created_at of its row.
  [[nodiscard]] pellix::Status WriteTask(const M365BackupTask& task);
  [[nodiscard]] pellix::Status DeleteTask(const Uuid& id);
  [[nodiscard]] pellix::Result<std::vector<VolumeTask>> ListAllTasks();
  pellix::Status Close() { return handle_.Close(); }

  explicit VolumeServiceDB(std::unique_ptr<safesqlite::DB> db) : handle_(std::move(db)) {}

 private:
  volumedb_detail::Handle handle_;
};

// The task database of one task; whoever opens it closes it.
class TaskVolumeDB {
 public:
  [[nodiscard]] static pellix::Result<std::unique_ptr<TaskVolumeDB>> Open(const std::filesystem::path& path,
                                                                         const safesqlite::MigrateOptions& options = {},
                                                                         const std::vector<safesqlite::Option>& extra = {});

  // Snapshots: an existing key keeps its row (and its created_at).
  [[nodiscard]] pellix::Status WriteSnapshot(EntityType entity_type, std::string_view entity_id, M365Service service,
                                             std::uint64_t version);
  [[nodiscard]] pellix::Status WriteSnapshots(const std::vector<VolumeSnapshot>& snapshots);
  [[nodiscard]] pellix::Status DeleteSnapshotsByVersions(EntityType entity_type, std::string_view entity_id,
                                                         M365Service service,
                                                         const std::vector<std::uint64_t>& versions);
  [[nodiscard]] pellix::Status DeleteAllSnapshots(EntityType entity_type, std::string_view entity_id,
                                                  M365Service service);
  // safesqlite::kRecordNotFound when there is no such version.
  [[nodiscard]] pellix::Result<VolumeSnapshot> GetSnapshot(EntityType entity_type, std::string_view entity_id,
                                                           M365Service service, std::uint64_t version);
  // Ordered by entity type, entity id, service, version.
  [[nodiscard]] pellix::Result<std::vector<VolumeSnapshot>> ListAllSnapshots();

  // Backup states: upserts on (entity_type, entity_id, service).
  [[nodiscard]] pellix::Status WriteBackupState(const VolumeBackupState& state);
  [[nodiscard]] pellix::Status WriteBackupStates(const std::vector<VolumeBackupState>& states);
  [[nodiscard]] pellix::Status DeleteBackupState(EntityType entity_type, std::string_view entity_id,
                                                 M365Service service);
  [[nodiscard]] pellix::Result<std::vector<VolumeBackupState>> ListAllBackupStates();

  pellix::Status Close() { return handle_.Close(); }

  explicit TaskVolumeDB(std::unique_ptr<safesqlite::DB> db) : handle_(std::move(db)) {}

 private:
  volumedb_detail::Handle handle_;
};

// The open volume databases of all pools, by path: at most 32, each for at most an hour
// after it was opened. A pool being unmounted is closed and refused for 30 seconds.
class VolumeDBManager {
 public:
  // Required: none (test seams, each with its production default).
  struct Options {
    pellix::clock::Clock* clock = nullptr;          // the system clock when null
    std::vector<safesqlite::Option> open_options;   // added to the fixed ones (tests)
  };
  explicit VolumeDBManager(pellix::logger::LoggerPtr logger);
  VolumeDBManager(pellix::logger::LoggerPtr logger, Options options);
  ~VolumeDBManager();
  VolumeDBManager(const VolumeDBManager&) = delete;
  VolumeDBManager& operator=(const VolumeDBManager&) = delete;

  // The cached database of `path` (POOL/.m365_backups/volume.db), opening it when needed;
  // kErrVolumeLocked while the path is locked. Callers use it for one operation and let go.
  [[nodiscard]] pellix::Result<std::shared_ptr<VolumeServiceDB>> Open(const std::filesystem::path& path);
  // Closes the path's database, if open (also under its users: the pool goes away), and
  // refuses opens of it for 30 seconds.
  void CloseByPathAndLock(const std::filesystem::path& path);
  // Closes every cached database; locks stay.
  void CloseAll();
  // Entries that age out or are pushed out by newer ones are only dropped: whoever still
  // holds one keeps using it, and the last holder's release closes it.

  static constexpr std::size_t kCapacity = 32;
  static constexpr auto kEntryLifetime = std::chrono::hours(1);
  static constexpr auto kLockLifetime = std::chrono::seconds(30);

 private:
  pellix::logger::LoggerPtr logger_;
  Options options_;
  std::mutex mu_;
  bool closing_ = false;  // under mu_: the entries removed now are closed, not only dropped
  pellix::cache::ExpiringLRU<std::shared_ptr<VolumeServiceDB>> entries_;
  pellix::cache::ExpiringLRU<bool> volume_locks_;
};

}  // namespace tavix::m365backup
