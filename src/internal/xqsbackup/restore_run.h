// One restoration's run from its token to its final status: what the run hands the
// restore walk (the walk itself, its targets, file workers, error lists and progress live
// behind RestoreWalk), and the rules by which the run decides the restoration's status
// and each drive's outcome from what the walk counted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "internal/xqsbackup/layout.h"
#include "internal/xqsbackup/restore_reasons.h"
#include "internal/xqsbackup/restore_walk.h"
#include "internal/xqsbackup/scope.h"
#include "internal/xqsbackup/stores.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqsbackup {

class RestoreManager;

// One drive of a restoration's scope.
using DriveScope = RestoreDriveScope;

// What the walk counted for one drive: items handled (restored and failed together),
// items failed, and the reason codes met, in first-seen order, each once.
struct DriveTally {
  std::int64_t processed = 0;
  std::int64_t failed = 0;
  std::vector<std::string> reasons;
};

// The restoration's status from the run's counts (restored = items restored).
[[nodiscard]] RestoreStatus RunStatus(std::int64_t restored, std::int64_t failed, bool any_drive_has_errors,
                                      const std::vector<std::string>& reasons);
// A drive's status and reasons: none when successful, else its codes or "E_UNKNOWN".
[[nodiscard]] DriveOutcome PerDriveOutcome(const DriveTally& tally);

// What the run gives the walk of one restoration.
struct RestoreWalkSetup {
  pellix::Context ctx = pellix::Context::Background();  // the restoration's context, with its traffic counter
  RestoreManager* manager = nullptr;
  const RestorationRow* row = nullptr;
  SnapshotPtr snapshot;
  const Scope* scope = nullptr;
  std::vector<DriveScope> scope_drives;
  Uuid target_drive_id{};
  std::string explicit_base;  // the requested folder name, or empty
  std::string folder_suffix;  // "MM-DD-YYYY_hh-mm-ss" of the start in local time, with explicit_base
  // True when the scope's drives each get a folder of their own inside the target drive.
  bool per_drive_folders = false;
  std::string error_log_root;  // the manager's error-list folder; empty: no error lists
  int file_pool_workers = 4;
  bool item_events = false;
  bool drive_events = false;
  std::string version;  // the snapshot id as text
  std::string task_name;
  model::Time started_at = model::kZeroTime;
  DriveNotices notices;
};

// The walk of one restoration: preparation of the items, restore targets, the scope
// expansion with its file workers and target finishers, item status, error lists and
// progress. The run calls it in this order: StartProgress; (after the preflight) Walk;
// then, reading what it counted, FlushErrorLists, the outcome, and CloseErrorLists at
// the end. Every call comes from the run's thread.
class RestoreWalk {
 public:
  virtual ~RestoreWalk() = default;
  virtual void StartProgress() = 0;
  // Idempotent.
  virtual void StopProgress() = 0;
  // Announces the items, registers the targets, expands the scope, waits for the file
  // workers and target finishers, stops progress, finalises the remaining targets and
  // sends the deferred folder notifications; gives the walk's error.
  [[nodiscard]] virtual std::optional<pellix::Error> Walk() = 0;
  // Items restored and items failed in the whole run.
  [[nodiscard]] virtual std::pair<std::int64_t, std::int64_t> Counts() = 0;
  [[nodiscard]] virtual DriveTally Tally(const Uuid& drive_id) = 0;
  // Every drive's reason codes joined (a code of two drives twice).
  [[nodiscard]] virtual std::vector<std::string> AllReasons() = 0;
  [[nodiscard]] virtual bool AnyErrorList() = 0;
  [[nodiscard]] virtual std::string ErrorListPath(const Uuid& drive_id) = 0;
  virtual void FlushErrorLists() = 0;
  virtual void CloseErrorLists() = 0;
  // At least one target exists and every target finished.
  [[nodiscard]] virtual bool AllTargetsDone() = 0;
  // The drives whose terminal notification is still due.
  [[nodiscard]] virtual std::vector<Uuid> PendingDrives() = 0;
  // The first lock or NFS-isolation error that kept each drive from being restored.
  [[nodiscard]] virtual std::map<Uuid, pellix::Error> DriveFailCauses() = 0;
  // Fails every announced item the walk did not reach.
  virtual void FailUnwalked(const pellix::Error& err) = 0;
  // The ACL rebase of the landed drives.
  virtual void RebaseLanded(const DriveOutcomeFn& outcome) = 0;
};
using RestoreWalkFactory = std::function<std::unique_ptr<RestoreWalk>(RestoreWalkSetup setup)>;

// The reachability check before anything local changes: the snapshot manifest's
// metadata; an unreachable cloud wraps "xqs cloud unreachable" as "%w: preflight: %v",
// anything else (a missing manifest too) passes.
[[nodiscard]] pellix::Status CloudReachablePreflight(const pellix::Context& ctx, xqs::CloudStorage& cloud,
                                                     const Uuid& task_id, const Uuid& snapshot_id);

}  // namespace tavix::xqsbackup
