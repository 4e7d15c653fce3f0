// The restoration manager of the cloud backup: it takes requests to restore items,
// whole drives or a whole task from a cloud snapshot into local drives, checks each one,
// records it as a row of the restorations table, queues it behind a fixed number of
// concurrently running restorations and runs each on a thread of its own. It cancels
// restorations, tells the delete and retention sides whether a task has one queued or
// running, opens the per-drive error lists a run leaves behind, and at start-up closes
// the rows of restorations that a restart interrupted.
//
//   auto mgr = RestoreManager::New(cloud, browse, RestorationStoreOf(store), cfg);
//   auto id = (*mgr)->CreateRestoration(ctx, request);   // runs in the background
//   (*mgr)->CancelRestoration(ctx, *id);                  // returns once the run ended
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "internal/xqsbackup/browse.h"
#include "internal/xqsbackup/notifier.h"
#include "internal/xqsbackup/resolver.h"
#include "internal/xqsbackup/restore_gates.h"
#include "internal/xqsbackup/restore_reasons.h"
#include "internal/xqsbackup/restore_run.h"
#include "internal/xqsbackup/retention.h"
#include "internal/xqsbackup/scope.h"
#include "internal/xqsbackup/stores.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/fileio/fd.h"
#include "pellix/logger/logger.h"
#include "pellix/thread/reaper.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqsbackup {

inline constexpr pellix::Sentinel kErrRestoreTargetNotFound{"xqsbackup: restore target drive not found",
                                                        pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrNoWritePermission{"xqsbackup: no write permission on restore target drive",
                                                    pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrOverwriteOnWorm{"xqsbackup: overwrite is not allowed on a WORM destination drive",
                                                  pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrNoDriveResolver{"xqsbackup: restore requires a configured DriveResolver",
                                                  pellix::Kind::kUnavailable};
// The in-flight refusal of a second restoration of a task, and the cancel of an ended one.
inline constexpr const pellix::Sentinel& kErrRestoreInFlight = kErrRestoreAlreadyInFlight;
inline constexpr const pellix::Sentinel& kErrRestorationTerminal = kErrRestorationAlreadyTerminal;

inline constexpr std::string_view kConflictOverwrite = "overwrite";
inline constexpr std::string_view kConflictSkip = "skip";

// The restorations table as the manager and its runs use it.
class RestorationStore {
 public:
  virtual ~RestorationStore() = default;
  [[nodiscard]] virtual pellix::Result<std::string> ActiveRestoreStatusForTask(const pellix::Context& ctx,
                                                                               const Uuid& task_id) = 0;
  [[nodiscard]] virtual pellix::Status CreateRestoration(const pellix::Context& ctx, const RestorationRow& row) = 0;
  [[nodiscard]] virtual pellix::Status DeleteRestorationsForTask(const pellix::Context& ctx, const Uuid& task_id) = 0;
  // kErrRestorationNotFound for an unknown id.
  [[nodiscard]] virtual pellix::Result<RestorationRow> GetRestoration(const pellix::Context& ctx, const Uuid& id) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<Uuid>> ListInFlightRestorations(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Status MarkRestorationCrashed(const pellix::Context& ctx, const Uuid& id,
                                                              model::Time finished_at) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> TaskName(const pellix::Context& ctx, const Uuid& task_id) = 0;
  [[nodiscard]] virtual pellix::Status UpdateRestorationErrorLog(const pellix::Context& ctx, const Uuid& id,
                                                                 const std::string& path) = 0;
  [[nodiscard]] virtual pellix::Status UpdateRestorationProgress(const pellix::Context& ctx, const Uuid& id,
                                                                 std::int64_t total, std::int64_t processed,
                                                                 std::int64_t failed) = 0;
  [[nodiscard]] virtual pellix::Status UpdateRestorationStatus(const pellix::Context& ctx, const Uuid& id,
                                                               const std::string& status,
                                                               std::optional<model::Time> finished_at) = 0;
};
// The database store behind RestorationStore.
[[nodiscard]] std::shared_ptr<RestorationStore> RestorationStoreOf(std::shared_ptr<RestoreStore> store);

// Whether a user may write into a drive.
class DriveWriteChecker {
 public:
  virtual ~DriveWriteChecker() = default;
  [[nodiscard]] virtual pellix::Result<bool> CanWriteDrive(const pellix::Context& ctx, const Uuid& user_id,
                                                           bool is_owner, const Uuid& drive_id) = 0;
};
[[nodiscard]] std::shared_ptr<DriveWriteChecker> DriveWriteCheckerOf(std::shared_ptr<DrivesResolver> resolver);

// Which of the drives (ids as text) are write-once drives: shared drives, active or
// deactivated, with a write-once configuration.
class WormLookup {
 public:
  virtual ~WormLookup() = default;
  [[nodiscard]] virtual pellix::Result<std::map<std::string, bool>> WormDrives(const std::vector<std::string>& ids) = 0;
};

// The file-activity records of restored items: the walk reports every folder it restored
// and every file it wrote (not a file left in place, not a link), by the user who asked
// for the restoration, at the path on disk where the item landed.
class ActivityReporter {
 public:
  virtual ~ActivityReporter() = default;
  // `task_id` as text; `snapshot_time` is when the restored snapshot was made. Failures
  // are the reporter's to log: a restored item stays restored.
  virtual void ReportXQSBackupRestore(const pellix::Context& ctx, const std::string& user_id, const std::string& path,
                                      const std::string& task_id, const std::string& task_name,
                                      std::chrono::system_clock::time_point snapshot_time) = 0;
};

struct RestoreManagerConfig {
  pellix::logger::LoggerPtr logger;             // required
  int max_concurrent_restorations = 0;          // 0 or less: 2
  std::shared_ptr<RestoreNotifier> notifier;    // null: no client notifications
  std::shared_ptr<EventReporter> event_center;  // null: no system events
  std::shared_ptr<ActivityReporter> file_activities;
  std::shared_ptr<UserDisplayNameLookup> user_names;
  std::shared_ptr<DriveResolver> resolver;  // null: every creation is refused
  std::shared_ptr<DriveWriteChecker> drive_access;  // required with a resolver
  std::string error_log_dir;                        // empty: no error lists
  int file_pool_workers = 0;                        // 0 or less: 4
  std::shared_ptr<WormLookup> worm_lookup;          // null: no write-once guard
  std::function<void(const pellix::Context&, const Uuid& task_id)> on_finished;  // required
  std::shared_ptr<AclRebaser> acl_rebaser;          // null: no ACL rebase
  // The walk of a run (WorkerWalkFactory in the daemon); without one a run fails before
  // it touches anything.
  RestoreWalkFactory walk;
};

// A request as the restoration routes checked it.
struct CreateRestorationRequest {
  Uuid task_id{};
  std::uint64_t source_version_id = 0;  // not read: the row takes the snapshot's
  Uuid source_snapshot_id{};
  std::string scope_type;  // "items", "drives" or "task"
  Scope scope;
  std::string conflict_resolution;  // "overwrite" or "skip"
  std::optional<std::string> restore_path;
  Uuid target_drive_id{};  // nil: every item goes back to its own drive
  Uuid triggered_by_user_id{};
  bool triggered_by_is_owner = false;
};

// Closes every row left "idle" or "inProgress" as failed at one start time, calling
// on_crashed (when given) for each one closed.
[[nodiscard]] pellix::Status RecoverInFlightRestorations(
    const pellix::Context& ctx, RestorationStore* store, const pellix::logger::LoggerPtr& logger,
    const std::function<void(const pellix::Context&, const Uuid&)>& on_crashed);

class RestoreManager final : public RestoreActivityProbe, public RestoringSnapshotSource {
 public:
  [[nodiscard]] static pellix::Result<std::shared_ptr<RestoreManager>> New(std::shared_ptr<xqs::CloudStorage> cloud,
                                                                           std::shared_ptr<BrowseService> browse,
                                                                           std::shared_ptr<RestorationStore> store,
                                                                           RestoreManagerConfig cfg);
  // Cancels what runs and waits for every thread of the manager.
  ~RestoreManager() override;
  RestoreManager(const RestoreManager&) = delete;
  RestoreManager& operator=(const RestoreManager&) = delete;

  // The new restoration's id; it is queued and runs in the background.
  [[nodiscard]] pellix::Result<Uuid> CreateRestoration(const pellix::Context& ctx, const CreateRestorationRequest& req);
  // Returns once the run has ended; kErrRestorationNotFound or kErrRestorationTerminal
  // for a restoration that is not queued or running.
  [[nodiscard]] pellix::Status CancelRestoration(const pellix::Context& ctx, const Uuid& restoration_id);
  [[nodiscard]] pellix::Result<RestorationRow> GetRestorationRow(const pellix::Context& ctx, const Uuid& restoration_id);
  // The drive's error list opened for reading (the caller closes it) and the row; a
  // missing or empty list is the file-does-not-exist error (pellix::kNotFound, errno
  // ENOENT) together with the row.
  struct ErrorLog {
    pellix::fileio::UniqueFd file;
    std::optional<RestorationRow> row;
    std::optional<pellix::Error> err;
  };
  [[nodiscard]] ErrorLog OpenDriveErrorLog(const pellix::Context& ctx, const Uuid& restoration_id,
                                           const Uuid& drive_id);
  // Queued or running restorations count.
  [[nodiscard]] bool HasActiveRestorationForTask(const Uuid& task_id) override;
  [[nodiscard]] std::map<Uuid, bool> RestoringSnapshots(const Uuid& task_id) override;
  // Stops every restoration once, without waiting; their rows are left for recovery.
  void Shutdown();

  // The restart event of a restoration that recovery closed (its on_crashed).
  void ReportRestoreCrashed(const pellix::Context& ctx, const Uuid& restoration_id);

  // For the walk: a drive's data root, and what the run needs of the manager.
  [[nodiscard]] pellix::Result<std::string> DriveRoot(const pellix::Context& ctx, const Uuid& drive_id);
  const RestoreManagerConfig& config() const { return cfg_; }
  const std::shared_ptr<BrowseService>& browse() const { return browse_; }
  const std::shared_ptr<xqs::CloudStorage>& cloud() const { return cloud_; }
  const std::shared_ptr<RestorationStore>& store() const { return store_; }

 private:
  struct Active;
  friend class RestoreRun;
  RestoreManager(std::shared_ptr<xqs::CloudStorage> cloud, std::shared_ptr<BrowseService> browse,
                 std::shared_ptr<RestorationStore> store, RestoreManagerConfig cfg);

  pellix::Status ResolveTarget(const pellix::Context& ctx, const CreateRestorationRequest& req);
  pellix::Status GuardWormOverwrite(const CreateRestorationRequest& req, const std::vector<DriveScope>& drives);
  std::string DriveLabel(const DriveEntry& entry) const;
  // Slot semaphore: false when ctx ended first.
  bool AcquireSlot(const pellix::Context& ctx);
  void ReleaseSlot();
  void Remove(const Uuid& id);
  void StartOnFinished(const Uuid& task_id);

  // Events (no-ops without an event center).
  std::string ResolveTaskName(const pellix::Context& ctx, const Snapshot* snapshot, const Uuid& task_id);
  void ReportRestoreStarted(const pellix::Context& ctx, const RestorationRow& row, const Snapshot& snapshot);
  void ReportRestoreFinished(const pellix::Context& ctx, const RestorationRow& row, const Snapshot& snapshot,
                             const RestoreStatus& status, const std::vector<std::string>& reasons);

  std::shared_ptr<xqs::CloudStorage> cloud_;
  std::shared_ptr<BrowseService> browse_;
  std::shared_ptr<RestorationStore> store_;
  RestoreManagerConfig cfg_;

  std::mutex mu_;
  std::map<Uuid, std::shared_ptr<Active>> active_;
  // Tasks whose creation is under way, with the snapshot asked for.
  std::map<Uuid, Uuid> reserved_;

  std::mutex slots_mu_;
  std::condition_variable_any slots_cv_;
  int slots_used_ = 0;

  std::pair<pellix::Context, pellix::CancelFunc> shutdown_;
  std::once_flag shutdown_once_;
  pellix::thread::Reaper runs_;
  pellix::thread::Reaper finishers_;
};

}  // namespace tavix::xqsbackup
