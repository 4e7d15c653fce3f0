// The inner state of a restore worker, shared by the files that implement it: restore
// targets and their finishers, placement, folder states and item events, error lists and
// progress bars. Not for use outside the restore worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/xqsbackup/restore_walk.h"
#include "pellix/executor/executor.h"
#include "pellix/fileio/fd.h"
#include "pellix/thread/wait_group.h"

namespace tavix::util::errorlog {
class Logger;
}

namespace tavix::xqsbackup::restore_internal {

// Each code once, in the order first added.
struct OrderedCodeSet {
  std::set<std::string> seen;
  std::vector<std::string> codes;
  void Add(const std::string& code) {
    if (seen.insert(code).second) codes.push_back(code);
  }
};

struct ProgressBar {
  explicit ProgressBar(std::int64_t t) : total(t) {}
  const std::int64_t total;
  std::atomic<std::int64_t> done{0};
  int last_pct = -1;    // progress_mu
  bool closed = false;  // progress_mu
};
using BarPtr = std::shared_ptr<ProgressBar>;

struct ItemBar {
  Uuid drive_id{};
  std::string subject;
  std::string path;
  BarPtr bar;
};

// The bytes of one file body, fed to every bar the file belongs to.
struct FileCredit {
  std::vector<BarPtr> bars;
  BarPtr own;
  std::int64_t size = 0;
  std::int64_t n = 0;
  void Write(std::int64_t bytes);
  void Reset();
};
using CreditPtr = std::shared_ptr<FileCredit>;

struct FolderState {
  std::string canonical_path;
  std::string drive_type;
  std::atomic<std::int64_t> failure_count{0};
  std::atomic<bool> emitted{false};
  BarPtr bar;
  FolderState* parent = nullptr;
  std::mutex reason_mu;
  OrderedCodeSet reasons;
  void AddReasonCode(const std::string& code) {
    std::lock_guard l(reason_mu);
    reasons.Add(code);
  }
  std::vector<std::string> ReasonList() {
    std::lock_guard l(reason_mu);
    return reasons.codes;
  }
};

struct PendingDirMeta {
  std::string target;  // absolute restored folder
  std::string path;    // canonical snapshot path
  Uuid drive_id{};
  TreeNode node;
};

struct TargetKey {
  Uuid drive_id{};
  std::string path;
  bool operator<(const TargetKey& o) const { return drive_id != o.drive_id ? drive_id < o.drive_id : path < o.path; }
};

using WaitGroup = pellix::thread::WaitGroup;

struct Target {
  Uuid drive_id{};
  std::string path;
  // File bodies of the target in the hands of file workers.
  WaitGroup wg;
  std::vector<PendingDirMeta> dir_meta;
  std::vector<std::string> nested;
  bool walked = false;
  std::atomic<bool> done{false};
};

struct StartedItem {
  std::string subject;
  bool walked = false;
};

// A queue of slots that a caller takes before starting work and gives back after.
struct Slots {
  explicit Slots(int c) : cap(c) {}
  const int cap;
  std::mutex mu;
  std::condition_variable_any cv;
  int used = 0;
  // False when the context ended first.
  bool Acquire(const pellix::Context& ctx) {
    std::unique_lock l(mu);
    if (!pellix::Wait(ctx, cv, l, [&] { return used < cap; })) return false;
    ++used;
    return true;
  }
  void Release() {
    {
      std::lock_guard l(mu);
      --used;
    }
    cv.notify_all();
  }
};

}  // namespace tavix::xqsbackup::restore_internal

namespace tavix::xqsbackup {

struct RestoreWorker::State {
  using OrderedCodeSet = restore_internal::OrderedCodeSet;
  using FolderState = restore_internal::FolderState;
  using Target = restore_internal::Target;
  using TargetKey = restore_internal::TargetKey;
  using PendingDirMeta = restore_internal::PendingDirMeta;
  using BarPtr = restore_internal::BarPtr;
  using CreditPtr = restore_internal::CreditPtr;

  explicit State(RestoreWorkerConfig c);

  RestoreWorkerConfig cfg;
  pellix::logger::LoggerPtr log;
  const RestoreWalkHooks& hooks() const { return cfg.hooks; }
  std::string explicit_base;
  std::string folder_suffix;
  std::string version;
  bool item_events = false;
  bool drive_events = false;
  std::string conflict;
  std::optional<BodyRestorer> body;

  std::map<Uuid, std::string> drive_types;
  std::map<Uuid, const DriveEntry*> drive_entries;
  std::map<Uuid, std::set<std::string>> payload_paths;
  // The owner of each destination drive's root, read once through its descriptor.
  std::mutex root_owner_mu;
  std::map<Uuid, std::optional<std::uint32_t>> root_owners;

  // Placement.
  std::string target_base;
  mutable std::shared_mutex targets_mu;
  std::map<Uuid, std::string> drive_targets;
  std::map<Uuid, pellix::Error> drive_fail_cause;
  // Where each landing directory was made: a trusted drive root and the path below it.
  // Restore folders lie in drives their users can write to, so they are reopened from
  // the root by descriptor each time and never through a link planted in their place.
  struct LandingFrom {
    std::string root;
    std::string rel;  // empty: the root itself
  };
  std::map<std::string, LandingFrom> landing_from;  // targets_mu

  // Targets.
  std::map<TargetKey, std::unique_ptr<Target>> targets;
  Target* cur_target = nullptr;
  std::map<Uuid, std::vector<PendingDirMeta>> shared_dir_meta;

  // Items and folders (walking thread).
  std::map<Uuid, std::map<std::string, restore_internal::StartedItem>> started;
  std::map<Uuid, std::map<std::string, std::unique_ptr<FolderState>>> folder_states;

  // Counters.
  mutable std::mutex mu;
  std::int64_t processed = 0;
  std::int64_t failed = 0;
  std::map<Uuid, std::int64_t> drive_processed;
  std::map<Uuid, std::int64_t> drive_failed;
  std::map<Uuid, OrderedCodeSet> drive_reasons;
  std::map<Uuid, pellix::Error> drive_stop_err;

  // Error lists.
  std::string error_log_dir;
  mutable std::mutex error_logs_mu;
  std::map<Uuid, std::shared_ptr<util::errorlog::Logger>> error_logs;
  std::map<Uuid, std::string> error_list_paths;

  // Progress.
  std::map<Uuid, BarPtr> drive_bars;
  std::mutex progress_mu;
  std::vector<restore_internal::ItemBar> item_bars;
  std::mutex publish_mu;
  std::jthread publisher;
  std::mutex publisher_mu;
  std::condition_variable_any publisher_cv;
  std::atomic<bool> progress_stopped{false};

  // Rebase candidates.
  std::map<Uuid, std::vector<RebaseTarget>> top_level_rebase_targets;
  std::map<Uuid, std::set<std::string>> top_level_rebase_seen;

  // File workers and target finishers (declared last: destroyed, and so joined, first).
  restore_internal::Slots sem;
  restore_internal::WaitGroup wg;
  restore_internal::Slots finisher_slots;
  restore_internal::WaitGroup finishers;
  pellix::executor::Pool file_pool;
  pellix::executor::Pool finisher_pool;
  pellix::executor::TaskGroup file_group;
  pellix::executor::TaskGroup finisher_group;

  // ---- walk (restore_walk.cpp) ----
  pellix::Status Visit(const Uuid& drive, const std::string& path, const TreeNode* node);
  pellix::Status DispatchFile(Target* target, FolderState* fs, const std::string& root, const std::string& dst,
                              TreeNode node, const TreeNode* snap_node, CreditPtr credit, const Uuid& drive,
                              const std::string& path);
  void RunFileBody(FolderState* fs, const std::string& root, const std::string& dst, const TreeNode& node,
                   const TreeNode* snap_node, const CreditPtr& credit, const Uuid& drive, const std::string& path);
  void IncProcessedFor(const Uuid& drive);
  std::int64_t RecordedSize(const TreeNode& node, const Uuid& drive, const std::string& path);
  void AnnounceItems(const std::vector<ItemID>& ids);
  std::map<std::string, TreeNode> ChildrenOf(const std::string& dir, const Uuid& drive);
  void FailItem(FolderState* fs, const std::string& subject, const std::string& path, const pellix::Error& err,
                const Uuid& drive, const std::string& shown);
  std::string ReasonCode(const pellix::Error& err) const;
  void RecordTopLevelRebaseTarget(const std::string& local, const Uuid& drive, const std::string& path,
                                  const TreeNode& node);

  // ---- targets (restore_target.cpp) ----
  void RegisterTargets(const std::vector<RestoreDriveScope>& drives, const std::vector<ItemID>& top_ids,
                       const std::vector<ItemID>& all_ids);
  Target* TargetFor(const std::string& path, const Uuid& drive);
  void OnItemDone(const ItemID& id);
  void FinishTarget(Target* t);
  std::function<void()> TargetReporter(Target* t, std::vector<FolderState*> states);
  void ApplyTargetDirMeta(Target* t, const std::vector<FolderState*>& states);
  void FinalizeRemaining();
  void FinalizeShared(const Uuid& drive);
  void RecordFinalizeFailure(const std::string& path, const std::string& want, const std::string& message,
                             const pellix::Error& err, const Uuid& drive);
  void LogFinalizeFailure(const std::string& path, const std::string& want, const pellix::Error& err,
                          const Uuid& drive);
  pellix::Status ApplyDirMetaBeneath(const PendingDirMeta& e);

  // ---- placement (restore_place.cpp) ----
  pellix::Result<std::string> TargetPath(const Uuid& drive, const std::string& path);
  pellix::Result<std::string> EnsureDriveTarget(const Uuid& drive);
  pellix::Result<std::string> MakeRestoreFolder(const std::string& parent, const Uuid& drive);
  pellix::Status RestoreDir(const std::string& landing, const std::string& dst, const std::string& path,
                            const TreeNode& node, Target* target, const Uuid& drive);
  void FinalizeRestoreRoot(const Uuid& drive);
  std::string LandingDir(const Uuid& drive) const;
  // The uid a root-owned item of `drive` is restored to: the drive root's uid the snapshot
  // records, else the owner of the destination drive's root; nullopt when neither is known.
  std::optional<std::uint32_t> RootItemOwner(const Uuid& drive);
  void NoteLanding(const std::string& landing, std::string root, std::string rel);
  pellix::Result<pellix::fileio::UniqueFd> OpenLanding(const std::string& landing) const;
  std::map<Uuid, std::string> DriveTargetsCopy() const;

  // ---- item and folder status (restore_status.cpp) ----
  bool Selected(const Uuid& drive, const std::string& path) const;
  RestoreItemEvent Event(const Uuid& drive, const std::string& subject, const std::string& path) const;
  void EmitItemInProgress(const std::string& subject, const std::string& path, const Uuid& drive);
  void EmitItemSuccessful(const std::string& subject, const std::string& path, std::int64_t size,
                          const Uuid& drive);
  void EmitItemFailed(const std::string& subject, const std::string& path, const pellix::Error& err,
                      const Uuid& drive);
  FolderState* RegisterPayloadFolder(const std::string& path, std::int64_t size, const Uuid& drive);
  FolderState* FindFolderState(const std::string& path, const Uuid& drive);
  void NoteDescendantFailed(FolderState* fs, const pellix::Error& err);
  void EmitFolderTerminal(FolderState* fs, const std::optional<pellix::Error>& err, const Uuid& drive);
  void EmitDeferredFolders(const std::optional<pellix::Error>& err);
  void ReportRestored(const std::string& dst);
  void FailUnwalked(const pellix::Error& err);

  // ---- error lists (restore_errors.cpp) ----
  void RecordFailed(const std::string& path, const pellix::Error& err, const Uuid& drive);
  void RecordWarning(const std::string& path, const std::string& reason, const pellix::Error& err,
                     const Uuid& drive);
  std::string DisplayPath(const std::string& path, const Uuid& drive) const;
  std::string UserErrText(const pellix::Error& err, const Uuid& drive) const;
  std::shared_ptr<util::errorlog::Logger> ErrorLogFor(const Uuid& drive);
  std::string ErrorListPathFor(const Uuid& drive) const;
  void FlushErrorLog(const Uuid& drive);
  void FlushAllErrorLogs();
  void CloseAllErrorLogs();

  // ---- progress (restore_progress.cpp) ----
  CreditPtr CreditFor(const TreeNode& node, const Uuid& drive, const std::string& path);
  void FinishCredit(const CreditPtr& credit);
  BarPtr TrackItemBar(const std::string& subject, const std::string& path, std::int64_t total, const Uuid& drive);
  void CloseBar(const BarPtr& bar);
  std::function<void()> StartProgress();
  void EmitProgress();
};

// Helpers of canonical paths.
namespace restore_internal {
std::string ParentOf(const std::string& path);  // "/a" -> "/", "/" -> "/"
std::string BaseOf(std::string_view path);      // "" -> ".", "/" -> "/"
std::size_t SlashCount(std::string_view path);
// Every segment of the path is a name the walk may create: not empty, ".", "..", no NUL.
bool SafeSnapshotPath(std::string_view path);
// Every missing level of a trusted folder (a drive root, the error-list folder); 0 or errno.
int MkdirAllTrusted(const std::string& path, unsigned mode);
// A path error's path, carried as the detail of the errors placement makes.
struct PathDetail {
  std::string path;
};
}  // namespace restore_internal

}  // namespace tavix::xqsbackup
