// Every snapshot operation of one drive: the controller checks the drive's pool and
// state, builds the operation's core, wraps it in a task and hands the task to the task
// scheduler under the drive's id, so a drive's operations run one at a time. Personal and
// shared drives share one controller; the shared one adds the WORM lock rules. A
// controller lives for one call.
//
//   auto c = mgr->DriveController(helper);
//   PX_TRY((*c)->TakeSnapshot(ctx, kTriggerManual, snapshot, {WithCallback(done)}));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivepath/drivepath.h"
#include "internal/model/snapshot.h"
#include "internal/snapshot/core/drive_core.h"
#include "internal/snapshot/core/worm_store.h"
#include "internal/snapshot/schedule.h"
#include "internal/snapshot/task/scheduler.h"
#include "internal/snapshot/task/tasks.h"
#include "internal/snapshot/throttle.h"
#include "internal/snapshot/worm_lock.h"
#include "internal/subvol/hard_retention.h"
#include "internal/tvdc/snapshot/snapshot.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/required.h"

namespace tavix::snapshot {

inline constexpr pellix::Sentinel kErrDuplicateKey{"duplicate key", pellix::Kind::kConflict};
inline constexpr int kDefaultSnapshotPage = 256;

struct CallConfig {
  int offset = 0;
  int limit = 0;
  bool force = false;
  task::Callback callback;
  bool prioritized = false;
  core::DeletionFailed deletion_failed;  // with prioritized: told when no deferred deletion comes
};
using Option = std::function<void(CallConfig&)>;
// Sets the offset when it is 0 or more and the limit when it is above 0.
[[nodiscard]] Option WithPagination(int offset, int limit);
[[nodiscard]] Option WithForce();
[[nodiscard]] Option WithCallback(task::Callback cb);
// A delete ahead of ordinary deferred deletions; `failed` learns when, after the call was
// accepted, no deferred deletion will come of it.
[[nodiscard]] Option WithPrioritized(core::DeletionFailed failed = {});

struct Pagination {
  int offset = 0;
  int limit = 0;
  std::int64_t total = 0;
};

// Closes a drive's SMB connections before its restore (the SMB server's control tools).
struct ShareCloser {
  std::function<pellix::Status(const pellix::Context&, const std::string& share)> close_share;
  std::function<pellix::Status(const pellix::Context&, const std::string& share, const std::vector<std::string>& users)>
      close_user_share;
};
inline constexpr std::string_view kPersonalDriveShare = "Personal-Drive";

// The summaries of every drive, which a take with hard retention counts.
class OverviewSource {
 public:
  virtual ~OverviewSource() = default;
  [[nodiscard]] virtual pellix::Result<model::SnapshotOverview> GetSnapshotOverview(const pellix::Context& ctx) const = 0;
};

// What a controller works with; the manager fills it for every call, from its own deps.
// Required: scheduler, schedules, deletions, pools (Check, when the controller is made,
// with core's own).
struct ControllerDeps {
  core::Deps core;  // database, configuration service, logger, cleaner, background group
  task::Scheduler* scheduler = nullptr;
  std::shared_ptr<ScheduleManager> schedules;
  std::function<void()> job;  // the drive's scheduled-run function; absent: a schedule runs nothing
  std::shared_ptr<task::BackupRefresher> data_svc;  // null: the configuration backup is not told
  std::shared_ptr<task::OperationCenter> op_center;  // null: takes and restores hold nothing
  std::shared_ptr<const DeletionQueue> deletions;
  std::shared_ptr<const PoolSource> pools;
  // The id of the pool that holds the drive; absent: unknown (the service path's default).
  std::function<pellix::Result<std::string>()> pool_of;
  std::shared_ptr<task::RecycleMigrator> recycle;  // null: a restored drive's recycle bin stays
  core::RestoreHooks restore_hooks;
  std::shared_ptr<core::SnapshotWormStore> worm_store;  // shared drives; null: no drive has retention
  HoldFn hold;                                          // shared drives; absent: no hold is made
  ShareCloser shares;                                   // absent functions: nothing is closed
  // Hard retention: a take over a limit makes room first (the setting `hardRetention`).
  bool hard_retention = false;
  const OverviewSource* overview = nullptr;        // the manager; needed with hard retention
  subvol::HardRetentionHooks* hooks = nullptr;     // the manager's; needed with hard retention
  std::shared_ptr<tvdc::snapshot::CoverageSource> coverage;  // ZFS summaries; null: none

  [[nodiscard]] pellix::Status Check() const {
    if (auto st = core.Check(); !st) return st;
    return pellix::RequireMembers("snapshot::ControllerDeps",
                                  {PX_MEMBER(scheduler), PX_MEMBER(schedules), PX_MEMBER(deletions), PX_MEMBER(pools)});
  }
};

class DriveController {
 public:
  DriveController(ControllerDeps deps, bool personal, model::Uuid drive_id, drivepath::PathHelper ph);

  // Starts a take; Ok means started (takes run in the background). The snapshot gets the
  // drive's id and what the take fills in.
  [[nodiscard]] pellix::Status TakeSnapshot(const pellix::Context& ctx, std::string_view trigger,
                                            const model::Snapshot& snapshot, const std::vector<Option>& options = {});
  // Newest first, at most 256 unless a page says otherwise.
  [[nodiscard]] pellix::Result<std::pair<std::vector<model::Snapshot>, Pagination>> GetSnapshots(
      const pellix::Context& ctx, const std::vector<Option>& options = {});
  [[nodiscard]] pellix::Status UpdateSnapshot(const pellix::Context& ctx, const model::Uuid& snapshot_id,
                                              const model::SnapshotUpdate& update);
  [[nodiscard]] pellix::Status UpdateSnapshotWormLock(const pellix::Context& ctx, const model::Uuid& snapshot_id,
                                                      const model::SnapshotWormConfig& lock);
  [[nodiscard]] pellix::Status RestoreSnapshot(const pellix::Context& ctx, const model::Uuid& snapshot_id,
                                               const std::vector<Option>& options = {});
  [[nodiscard]] pellix::Status DeleteSnapshot(const pellix::Context& ctx, const model::Uuid& snapshot_id,
                                              const std::vector<Option>& options = {});
  [[nodiscard]] pellix::Status DeleteSnapshots(const pellix::Context& ctx, const std::vector<Option>& options = {});
  [[nodiscard]] pellix::Result<model::SnapshotSetting> GetSnapshotSetting(const pellix::Context& ctx);
  // The setting's pause flag alone, in one statement (a take needs nothing more of it);
  // kErrNotFound without a setting.
  [[nodiscard]] pellix::Result<bool> GetSnapshotPaused(const pellix::Context& ctx);
  // Stores the setting's pause flag alone (a change made to the rest meanwhile stays);
  // kErrNotFound without a setting.
  [[nodiscard]] pellix::Status SetSnapshotPaused(const pellix::Context& ctx, bool paused);
  [[nodiscard]] pellix::Status UpsertSnapshotSetting(const pellix::Context& ctx, const model::SnapshotSetting& setting,
                                                     const std::vector<Option>& options = {});
  [[nodiscard]] pellix::Status DeleteSnapshotSetting(const pellix::Context& ctx);
  // Counts, schedule and pause state of a personal drive ("invalid drive path" for a
  // shared one).
  [[nodiscard]] pellix::Result<model::SnapshotSummary> GetSnapshotSummary(const pellix::Context& ctx);

  // The take itself, past the pool gate, the throttle and the counts: a run record and
  // the take task. Hard retention retakes with it once the drive has made room.
  // `paused` is the drive's pause flag as the caller has just read it; without it the flag
  // is read again (a retake, after hard retention may have paused the drive).
  [[nodiscard]] pellix::Status TakeChecked(const pellix::Context& ctx, std::string_view trigger,
                                           const model::Snapshot& snapshot, const std::vector<Option>& options,
                                           std::optional<bool> paused = std::nullopt);

  [[nodiscard]] bool Personal() const { return personal_; }
  [[nodiscard]] const model::Uuid& DriveID() const { return drive_id_; }
  [[nodiscard]] const drivepath::PathHelper& Helper() const { return ph_; }

 private:
  [[nodiscard]] pellix::Status PoolGate() const;
  // The same with the drive's pool already resolved.
  [[nodiscard]] pellix::Status PoolGate(const pellix::Result<std::string>& pool) const;
  // The drive's pool, a failure wrapped as a failed resolution.
  [[nodiscard]] pellix::Result<std::string> ResolvePool() const;
  // With hard retention on: whether the take must make room first (the counts of every
  // drive and of this one against their limits); a failure ends the take.
  [[nodiscard]] pellix::Result<bool> OverLimit(const pellix::Context& ctx) const;
  [[nodiscard]] pellix::Status DoHardRetention(const pellix::Context& ctx, std::string_view trigger,
                                               const model::Snapshot& snapshot, const std::vector<Option>& options);
  [[nodiscard]] pellix::Status Execute(task::TaskPtr t) const;
  [[nodiscard]] task::Base Base() const;
  [[nodiscard]] std::optional<SharedDriveWormLocks> Worm() const;
  // On Btrfs, before a restore: the drive's SMB connections are closed (failures logged).
  void CloseSharesBeforeRestore(const pellix::Context& ctx) const;

  ControllerDeps deps_;
  bool personal_;
  model::Uuid drive_id_;
  drivepath::PathHelper ph_;
};

}  // namespace tavix::snapshot
