// The restore worker: the state of one running restoration of a cloud snapshot into local
// drives, and the steps the restoration run drives it through. The run builds one worker,
// starts its progress publisher, announces the selected items, registers the restore
// targets, walks the expanded scope with Visit (folders and links on the walking thread,
// file bodies on a bounded pool of file workers), waits for the file workers and the
// target finishers, finalises what is left, emits the deferred folder events, flushes the
// per-drive CSV error lists and reads the per-drive counters to decide the outcome.
//
// Everything that belongs to the manager (the notifier, reason codes, drive roots, file
// bodies and links, file activity) reaches the worker through RestoreWalkHooks, so the
// worker can be driven without a database or a cloud.
//
// Threads: Announce/Register/Visit/OnItemDone run on one walking thread; file workers and
// target finishers run on threads of their own, all joined by WaitFiles/WaitFinishers.
//
//   RestoreWorker w(std::move(cfg));
//   auto stop = w.StartProgress();
//   w.AnnounceItems(ids);
//   auto top = WithoutNestedItems(ids);
//   w.RegisterTargets(drives, top, ids);
//   auto walk = browse.ExpandScope(ctx, snap, scope_of(top), w.ScopeOptionsForWalk(),
//                                  w.Visitor(), task_id);
//   w.WaitFiles(); w.WaitFinishers(); stop(); w.FinalizeRemaining();
//   w.EmitDeferredFolders(err_of(walk)); w.FlushAllErrorLogs(); ... w.CloseAllErrorLogs();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/model/basic.h"
#include "internal/xqsbackup/browse.h"
#include "internal/xqsbackup/ids.h"
#include "internal/xqsbackup/layout.h"
#include "internal/xqsbackup/restorebody.h"
#include "internal/xqsbackup/scope.h"
#include "internal/xqsbackup/stores.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::util::errorlog {
class Logger;
}

namespace tavix::xqsbackup {

// The root of a drive could not be written (set by the manager's drive-root lookup).
inline constexpr pellix::Sentinel kErrDriveLocked{"xqsbackup: drive is locked"};
inline constexpr pellix::Sentinel kErrDriveNFSIsolated{"xqsbackup: drive is NFS-isolated"};

inline constexpr std::string_view kSubjectFile = "file";
inline constexpr std::string_view kSubjectFolder = "folder";

// Reason codes that make a selected folder failed rather than partially successful.
inline constexpr std::string_view kReasonDstFolderNotFound = "E_DST_FOLDER_NOT_FOUND";
inline constexpr std::string_view kReasonDriveNotFound = "E_DRIVE_NOT_FOUND";
inline constexpr std::string_view kReasonCloudUnreachable = "E_CLOUD_UNREACHABLE";
inline constexpr std::string_view kReasonUnknown = "E_UNKNOWN";

// One drive of a restoration, in run order.
struct RestoreDriveScope {
  Uuid id{};
  std::string type;
  std::string name;
  std::int64_t total_size = 0;
};

// The identity part of every item event.
struct RestoreItemEvent {
  Uuid restoration_id{};
  Uuid task_id{};
  Uuid drive_id{};
  std::string drive_type;
  std::string subject;  // "file" or "folder"
  std::string name;     // base name of the item's snapshot path
  std::string version;  // source snapshot id, 36 characters
};

// A path whose inherited ACLs are re-applied after the restoration.
struct RebaseTarget {
  std::string path;  // absolute local path
  bool is_dir = false;
};

// What the file-body restore gets for one file.
struct RestoreFileRequest {
  std::string root;         // containment root: the drive's landing directory
  std::string destination;  // absolute path beneath root
  TreeNode node;            // copy, owner defaulted
  const TreeNode* snapshot_node = nullptr;  // as read from the snapshot
  Uuid drive_id{};
  std::string path;  // canonical snapshot path
  std::string conflict;  // "overwrite" or "skip"
  // Feeds progress with the bytes received; Reset before every download attempt.
  std::function<void(std::int64_t bytes)> on_bytes;
  std::function<void()> on_reset;
};

struct RestoreSymlinkRequest {
  std::string root;
  std::string destination;
  TreeNode node;
  Uuid drive_id{};
  std::string path;
  std::string conflict;
};

// The manager's side of the worker. Unset item and drive callbacks are simply not called;
// item events are on when `notifier` is true and the scope type is "items", drive events
// when `notifier` is true and the scope type is not "items".
// Required: none (each member says what its absence means).
struct RestoreWalkHooks {
  bool notifier = false;
  // Upper-case reason code of an error ("E_..."); default "E_UNKNOWN".
  std::function<std::string(const pellix::Error&)> reason_code;
  // Reason code used for the drive's reason set of warnings; default reason_code.
  std::function<std::string(const pellix::Error&)> classify;
  // User-facing failure text of an error; default its message with on-disk paths shown
  // as in the Details column.
  std::function<std::string(const pellix::Error&)> failure_reason;
  // The data root directory of a drive; may fail with kErrDriveLocked or kErrDriveNFSIsolated.
  // Absent: every target fails with "no drive resolver".
  std::function<pellix::Result<std::string>(const Uuid& drive_id)> drive_root;
  // The folder's tree and nodes (announcement only); WalkPath of the browse service.
  // Absent: folders are walked without announcing their items.
  std::function<pellix::Result<WalkResult>(const Uuid& drive_id, std::string_view dir)> walk_path;
  // File bodies and links. The file restore answers whether it wrote the file. Absent:
  // through the config's `body` when it has one, otherwise the item fails as not available.
  std::function<pellix::Result<bool>(const pellix::Context&, const RestoreFileRequest&)> restore_file;
  std::function<pellix::Status(const pellix::Context&, const RestoreSymlinkRequest&)> restore_symlink;
  // File activity of a restored folder or written file; absent: none is reported.
  std::function<void(const std::string& local_path)> report_restored;

  std::function<void(const RestoreItemEvent&)> on_item_in_progress;
  std::function<void(const RestoreItemEvent&, int pct)> on_item_progress;
  std::function<void(const RestoreItemEvent&)> on_item_successful;
  std::function<void(const RestoreItemEvent&, const std::vector<std::string>& codes, const std::string& list)>
      on_item_partially_successful;
  std::function<void(const RestoreItemEvent&, const std::vector<std::string>& codes, const std::string& list)>
      on_item_failed;
  // Drive progress (drive events only) and the event of a scope without drives.
  std::function<void(const RestoreDriveScope&, int pct)> on_drive_progress;
  std::function<void()> on_empty_scope;
  // A drive's only target is done (drive events only): the run computes the drive's outcome
  // from DriveStats and sends its terminal notification. `cause` is the drive's
  // locked/NFS-isolated cause captured when the report was built.
  std::function<void(const RestoreDriveScope&, const std::optional<pellix::Error>& cause,
                     const std::string& error_list_path)>
      on_drive_done;
};

// Required: none (the arguments of one restore run, filled by the restore manager).
struct RestoreWorkerConfig {
  pellix::Context ctx = pellix::Context::Background();
  RestorationRow row;
  SnapshotPtr snapshot;
  std::vector<RestoreDriveScope> drives;  // run order
  std::vector<ItemID> item_ids;           // the request's ids (scope type "items")
  Uuid target_drive_id{};                 // nil: into the source drives
  // Sub-folder per source drive inside the target restore folder (DriveFolderNames).
  std::map<Uuid, std::string> drive_folders;
  int file_workers = 4;        // at least 1
  std::string error_log_root;  // the manager's error-list folder; empty: lists off
  model::Time started_at = model::kZeroTime;
  // The run's start time as the restore-folder suffix; computed from started_at in the
  // local time zone when empty.
  std::string folder_suffix;
  pellix::logger::LoggerPtr log;
  RestoreWalkHooks hooks;
  // When set, file bodies and links the hooks do not restore go through RestoreFile and
  // RestoreSymlink with this environment; its skip policy follows the row's conflict
  // resolution and its warnings go to the worker's error lists.
  std::optional<BodyRestorer> body;
};

// What the run reads of a drive after the walk.
struct RestoreDriveStats {
  std::int64_t processed = 0;  // restored and failed items
  std::int64_t failed = 0;
  std::vector<std::string> reasons;  // first-seen order
  std::optional<pellix::Error> stop_err;
  std::optional<pellix::Error> fail_cause;  // locked / NFS-isolated
};

// The ids to walk: duplicates and ids lying strictly inside another selected id of the
// same drive dropped; undecodable ids kept; given order.
[[nodiscard]] std::vector<ItemID> WithoutNestedItems(const std::vector<ItemID>& ids);
// Per drive, the canonical paths of the selected items (scope type "items" only).
[[nodiscard]] std::map<Uuid, std::set<std::string>> BuildPayloadPathSet(const std::vector<ItemID>& ids,
                                                                        std::string_view scope_type);
// Case-insensitively unique sub-folder names of drives, in entry order.
[[nodiscard]] std::map<Uuid, std::string> DriveFolderNames(const std::vector<DriveEntry>& entries);
// The name shortened at a character boundary so that reserved + its bytes <= 255.
[[nodiscard]] std::string TrimToNameMax(std::string_view name, std::size_t reserved);
// "<restoration id>/<drive id>.csv"; and the file itself beneath `dir` (empty with no dir).
[[nodiscard]] std::string RestorationDriveErrorListPath(const Uuid& restoration_id, const Uuid& drive_id);
[[nodiscard]] std::string RestorationDriveErrorLogFile(std::string_view dir, const Uuid& restoration_id,
                                                       const Uuid& drive_id);
// The restore-folder suffix of a time: month-day-year_hour-minute-second, local time.
[[nodiscard]] std::string RestoreFolderSuffix(model::Time t);

// ACL rebase after a restoration.
class AclRebaser {
 public:
  virtual ~AclRebaser() = default;
  [[nodiscard]] virtual pellix::Status ApplyRebaseToPaths(const pellix::Context& ctx,
                                                          const std::vector<RebaseTarget>& targets,
                                                          const Uuid& dst_drive_id) = 0;
};
// Keeps the drives whose outcome is "successful" or "partiallySuccessful" (all when no
// outcome function), then asks the rebaser per drive; failures are logged only.
void RebaseLandedDrives(const pellix::Context& ctx, AclRebaser* rebaser, const RestorationRow& row,
                        const std::map<Uuid, std::vector<RebaseTarget>>& targets,
                        const std::function<std::string(const Uuid&)>& outcome,
                        const pellix::logger::LoggerPtr& log);

class RestoreWorker {
 public:
  explicit RestoreWorker(RestoreWorkerConfig cfg);
  ~RestoreWorker();  // waits for file workers, finishers and the publisher
  RestoreWorker(const RestoreWorker&) = delete;
  RestoreWorker& operator=(const RestoreWorker&) = delete;

  // ---- steps of the run, in order ----
  // Publishes now and every 2 seconds; the returned stop acts once and publishes last.
  [[nodiscard]] std::function<void()> StartProgress();
  void AnnounceItems(const std::vector<ItemID>& ids);
  void RegisterTargets(const std::vector<RestoreDriveScope>& drives, const std::vector<ItemID>& top_ids,
                       const std::vector<ItemID>& all_ids);
  // The options and visitor to hand to ExpandScope (folders and links included, the
  // target completion as the per-item callback).
  [[nodiscard]] ScopeOptions ScopeOptionsForWalk();
  [[nodiscard]] ScopeCallback Visitor();
  [[nodiscard]] pellix::Status Visit(const Uuid& drive_id, const std::string& path, const TreeNode* node);
  void OnItemDone(const ItemID& id);
  void WaitFiles();
  void WaitFinishers();
  void FinalizeRemaining();
  void EmitDeferredFolders(const std::optional<pellix::Error>& err);
  void FlushAllErrorLogs();
  void CloseAllErrorLogs();
  void FailUnwalked(const pellix::Error& err);

  // ---- what the run reads ----
  [[nodiscard]] std::int64_t Processed() const;
  [[nodiscard]] std::int64_t Failed() const;
  [[nodiscard]] RestoreDriveStats DriveStats(const Uuid& drive_id) const;
  [[nodiscard]] std::vector<Uuid> PendingDriveIDs() const;
  [[nodiscard]] bool AllTargetsDone() const;  // at least one target and all done
  [[nodiscard]] bool AnyDriveHasErrors() const;
  [[nodiscard]] const std::string& ErrorLogDir() const;  // empty when lists are off
  [[nodiscard]] std::string ErrorListPathFor(const Uuid& drive_id) const;
  // The landing directory of each drive met so far.
  [[nodiscard]] std::map<Uuid, std::string> DriveTargets() const;
  // The rebase candidates of the run (restore folders when a restore path was given).
  [[nodiscard]] std::map<Uuid, std::vector<RebaseTarget>> RebaseTargetsForRun() const;

  // ---- failures (also used by the file-body restore) ----
  void RecordFailed(const std::string& path, const pellix::Error& err, const Uuid& drive_id);
  void RecordWarning(const std::string& path, const std::string& reason, const pellix::Error& err,
                     const Uuid& drive_id);

  struct State;  // the worker's inner state (restore_*.cpp)

 private:
  std::unique_ptr<State> s_;
};

}  // namespace tavix::xqsbackup
