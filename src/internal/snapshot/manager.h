// The snapshot feature's one service object: it owns the calendar scheduler of scheduled
// snapshots, the task scheduler every snapshot change runs on and the restore-mismatch
// store. It re-applies every drive's schedule at start, after a configuration restore
// and after a time-zone change, brings a pool's snapshot rows into line with its folders
// when the pool comes up, and runs the periodic clean-up.
//
//   auto mgr = std::make_shared<Manager>(std::move(deps));
//   mgr->Reset();
//   pool_ready_hooks.push_back(mgr->OnStoragePoolReady());
#pragma once

#include "pellix/required.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/consolebackup/mismatch.h"
#include "internal/cron/cron.h"
#include "internal/model/snapshot.h"
#include "internal/model/snapshot_overview.h"
#include "internal/model/tavos_user.h"
#include "internal/drivepath/drivepath.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/controller.h"
#include "internal/snapshot/core/drive_core.h"
#include "internal/snapshot/core/worm_reconcile.h"
#include "internal/snapshot/schedule.h"
#include "internal/snapshot/task/scheduler.h"
#include "internal/snapshot/task/tasks.h"
#include "internal/snapshot/throttle.h"
#include "internal/subvol/hard_retention.h"
#include "internal/tvdc/snapshot/snapshot.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"

namespace tavix::snapshot {

// The console's set-up state and time zone.
class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  [[nodiscard]] virtual bool IsSetup() const = 0;
  [[nodiscard]] virtual std::string Timezone() const = 0;
};

inline constexpr pellix::Sentinel kErrNoRestoreRecord{"no restore record", pellix::Kind::kNotFound};
// Whether the last configuration restore succeeded; kErrNoRestoreRecord when there was none.
class RestoreChecker {
 public:
  virtual ~RestoreChecker() = default;
  [[nodiscard]] virtual pellix::Result<bool> IsLastRestoreSuccess() const = 0;
};

// Builds the function a drive's calendar job runs.
class ScheduleJobGetter {
 public:
  virtual ~ScheduleJobGetter() = default;
  [[nodiscard]] virtual std::function<void()> GetScheduleJobFn(const model::Uuid& drive_id) = 0;
};

struct ManagerConfig {
  std::chrono::seconds snapshot_run_max_history{0};
  int sched_overview_max_past = 0;
  int sched_overview_max_future = 0;
  int sched_overview_past = 0;
  int sched_overview_future = 0;
  int sched_busy_day_threshold = 0;
  bool hard_retention = false;
  // How long a hard retention waits for its deletion before it resumes the schedule.
  pellix::clock::Duration hard_retention_timeout = subvol::kHardRetentionTimeout;
};

// The schedule views' window: past and future days around today.
struct ScheduleOverviewConfig {
  int past_days = 0;
  int future_days = 0;
};
using ScheduleOverviewOption = std::function<void(ScheduleOverviewConfig&)>;
[[nodiscard]] ScheduleOverviewOption WithPastDays(int days);
[[nodiscard]] ScheduleOverviewOption WithFutureDays(int days);

// The users' names by id, as the identity service knows them.
using UserNamesFn = std::function<pellix::Result<std::map<model::Uuid, model::UserFullName>>(const pellix::Context&)>;

// The snapshot manager's collaborators; the others say what their absence means.
// Required: db, tvdc, logger, cron, system, pools, cleaner, deletions, restore_checker,
// pd_data_svc, sd_data_svc, pool_of, op_center, recycle, restore_notifier, hold, holds,
// shares.close_share, shares.close_user_share and user_names (Check, when the manager is made).
struct ManagerDeps {
  std::shared_ptr<pellix::database::Service> db;
  // The configuration service: takes, restores and deletions of the datasets.
  std::shared_ptr<drive_config::client::Client> tvdc;
  pellix::logger::LoggerPtr logger;
  std::shared_ptr<cron::Manager> cron;  // a calendar scheduler of its own
  std::shared_ptr<const SystemFacts> system;  // whether the console is set up, its time zone
  std::shared_ptr<const PoolSource> pools;    // the pools' usage and provisioning states
  // The deferred-deletion cleaner's queue; required.
  std::shared_ptr<const DeletionQueue> deletions;
  // Whether the last configuration restore succeeded (the pool-ready recovery); required.
  std::shared_ptr<const RestoreChecker> restore_checker;
  // The resources of deleted snapshots, removed later; required.
  std::shared_ptr<cleaner::ResourceCleaner> cleaner;
  // The configuration backup's snapshot records of each drive kind, written again after
  // each change; required.
  std::shared_ptr<task::BackupRefresher> pd_data_svc, sd_data_svc;
  // The configuration service's snapshot holds, for the WORM reconciliation of recoveries;
  // required (a recovery without it would keep locks the holds no longer back, and miss
  // holds the rows lost).
  core::HoldGetFn holds;
  std::string storage_kind;  // "ZFS" or anything else
  ManagerConfig config;
  pellix::clock::Clock* clock = nullptr;  // the set-up waits of the pool-ready hook; null: real
  // The id of the pool that holds a drive (user name or shared-drive name); required.
  std::function<pellix::Result<std::string>(bool personal, const std::string& name)> pool_of;
  // Where takes and restores hold their drive against other drive operations (the
  // operation center); required.
  std::shared_ptr<task::OperationCenter> op_center;
  // The recycle bin of a restored drive moved into place; required.
  std::shared_ptr<task::RecycleMigrator> recycle;
  // What the web clients see of a restore's deletion of newer snapshots; required.
  std::shared_ptr<core::RestoreNotifier> restore_notifier;
  // The immutable hold of a locked shared-drive snapshot through the configuration
  // service; required.
  std::function<pellix::Status(const pellix::Context& ctx, const drivepath::PathHelper& ph, const model::Uuid& snapshot_id,
                               std::int64_t expiry_sec)>
      hold;
  ShareCloser shares;  // closes a drive's SMB connections before its restore; both required
  // The snapshot space of drives (ZFS); null: asked of tvdc (a test seam).
  std::shared_ptr<tvdc::snapshot::CoverageSource> coverage;
  UserNamesFn user_names;  // the users' full names, shown beside the runs they started
  std::chrono::milliseconds db_timeout = std::chrono::seconds(5);

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("snapshot::ManagerDeps",
                                  {PX_MEMBER(db), PX_MEMBER(tvdc), PX_MEMBER(logger), PX_MEMBER(cron), PX_MEMBER(system), PX_MEMBER(pools),
                                   PX_MEMBER(cleaner), PX_MEMBER(deletions), PX_MEMBER(restore_checker),
                                   PX_MEMBER(pd_data_svc), PX_MEMBER(sd_data_svc), PX_MEMBER(pool_of),
                                   PX_MEMBER(op_center), PX_MEMBER(recycle), PX_MEMBER(restore_notifier),
                                   PX_MEMBER(hold), PX_MEMBER(holds), PX_MEMBER(shares.close_share), PX_MEMBER(shares.close_user_share),
                                   PX_MEMBER(user_names)});
  }
};

class Manager final : public OverviewSource {
 public:
  explicit Manager(ManagerDeps deps);
  // Stops the task scheduler (waits for its background tasks) and the recovery workers.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Job getters are set once after construction (they need the manager to take snapshots).
  void SetJobGetters(std::shared_ptr<ScheduleJobGetter> personal, std::shared_ptr<ScheduleJobGetter> shared);
  void SetACLRestoreHook(std::shared_ptr<core::ACLRestoreHook> hook);
  void SetTrashRestoreHook(std::shared_ptr<core::TrashRestoreHook> hook);
  [[nodiscard]] std::shared_ptr<core::ACLRestoreHook> ACLRestoreHook() const;
  [[nodiscard]] std::shared_ptr<core::TrashRestoreHook> TrashRestoreHook() const;

  // Re-applies every drive's schedule and clears every paused flag. Failures are logged.
  void Reset();
  void OnTimezoneChanged();
  // The pool-ready hook: waits up to about 9 s for the console to be set up, checks the
  // last restore and the pool's provisioning, then recovers the pool's snapshot rows.
  [[nodiscard]] std::function<void(const std::string& pool_id)> OnStoragePoolReady();
  void HandlePoolReady(const std::string& pool_id);
  // The cleaner's completion hook: a finished deferred deletion of a drive runs the hard
  // retention hook the drive left, if any, and removes it.
  void OnSnapshotDeletionComplete(const std::string& deferred_name, bool succeeded);
  [[nodiscard]] subvol::HardRetentionHooks& RetentionHooks() { return hard_retention_hooks_; }

  // Overviews: one summary per personal drive (users whose storage profile has a quota)
  // and per shared drive, in the order the database gives them.
  [[nodiscard]] pellix::Result<model::SnapshotOverview> GetSnapshotOverview(const pellix::Context& ctx) const override;
  [[nodiscard]] pellix::Result<std::vector<model::PersonalDriveSnapshotSummary>> GetPersonalDriveSnapshotOverview(
      const pellix::Context& ctx) const;
  [[nodiscard]] pellix::Result<std::vector<model::SharedDriveSnapshotSummary>> GetSharedDriveSnapshotOverview(
      const pellix::Context& ctx) const;
  // Runs recorded since the window's start and runs planned until its end, each sorted by time.
  [[nodiscard]] pellix::Result<model::SnapshotScheduleOverview> GetScheduleOverview(
      const pellix::Context& ctx, const std::vector<ScheduleOverviewOption>& options = {}) const;
  // The dates with at least the configured number of planned runs.
  [[nodiscard]] pellix::Result<std::vector<model::SnapshotScheduleBusyDay>> GetScheduleBusyDays(
      const pellix::Context& ctx, const std::vector<ScheduleOverviewOption>& options = {}) const;

  // The personal mismatches followed by the shared ones.
  [[nodiscard]] pellix::Result<std::vector<model::SnapshotMismatchDetails>> Recover(const std::string& pool_id);
  [[nodiscard]] pellix::Status PostRestore();
  void Routine();
  [[nodiscard]] pellix::Status Cleanup();

  // The controller of the drive a snapshot path helper names: "invalid drive path" for a
  // helper of a live drive; "user: not found" or "shared drive: not found" for a drive
  // that does not exist.
  [[nodiscard]] pellix::Result<std::unique_ptr<snapshot::DriveController>> DriveController(
      const drivepath::PathHelper& ph);
  // Personal snapshot helpers only.
  [[nodiscard]] pellix::Result<std::unique_ptr<snapshot::DriveController>> DriveSummaryController(
      const drivepath::PathHelper& ph);

  // The shared-drive subscriber's work for a status change: "active" enables the drive's
  // schedule, "deactivated" disables it, any other status changes nothing.
  [[nodiscard]] pellix::Status OnSharedDriveStatusChanged(const model::Uuid& drive_id, const std::string& name,
                                                          const std::string& status);
  // The user service's hook after a personal drive changed: a quota of 0 deletes the
  // drive's snapshot setting, otherwise the schedule follows the profile's switch. A user
  // without a setting is left alone.
  [[nodiscard]] pellix::Status PostPersonalDriveUpdate(const std::string& username, std::int64_t quota, bool enable);

  // Queries.
  [[nodiscard]] pellix::Result<std::vector<model::PersonalDriveSnapshotSetting>> GetPersonalDriveSnapshotSettings(
      const pellix::Context& ctx) const;
  [[nodiscard]] pellix::Result<std::vector<model::SharedDriveSnapshotSetting>> GetSharedDriveSnapshotSettings(
      const pellix::Context& ctx) const;
  [[nodiscard]] pellix::Result<std::vector<model::PersonalDriveSnapshot>> GetPersonalDriveSnapshots(
      const pellix::Context& ctx, const std::vector<model::Uuid>& user_ids) const;
  [[nodiscard]] pellix::Result<std::vector<model::SharedDriveSnapshot>> GetSharedDriveSnapshots(
      const pellix::Context& ctx, const std::vector<model::Uuid>& drive_ids) const;
  // The drive being restored: a personal drive by its user's storage profile id, a shared
  // drive by its own id; the nil id when none is.
  [[nodiscard]] pellix::Result<model::Uuid> WhoIsBeingRestored() const;
  [[nodiscard]] std::vector<consolebackup::MismatchEntry<model::SnapshotMismatchDetails>> GetMismatches() const;
  std::size_t DismissMismatches();

  [[nodiscard]] task::Scheduler& TaskScheduler() { return *scheduler_; }
  [[nodiscard]] ScheduleManager& Schedules() { return *schedules_; }
  [[nodiscard]] std::shared_ptr<ScheduleManager> SchedulesPtr() const { return schedules_; }
  [[nodiscard]] const ManagerDeps& Deps() const { return deps_; }
  [[nodiscard]] const DeletionQueue& Deletions() const { return *deletions_; }
  [[nodiscard]] bool Zfs() const { return zfs_; }
  [[nodiscard]] std::function<void()> JobFn(bool personal, const model::Uuid& drive_id) const;
  // Where tasks' background refreshes and the cores' late work run.
  [[nodiscard]] pellix::executor::TaskGroup* Background() { return background_.get(); }

 private:
  [[nodiscard]] pellix::Context DbContext() const;
  void SaveMismatches(const std::string& pool_id, const std::vector<model::SnapshotMismatchDetails>& list);
  // pool_id empty: the routine asks.
  [[nodiscard]] bool RestoreAllows(const std::string& pool_id) const;
  [[nodiscard]] pellix::Status CleanRuns();
  [[nodiscard]] pellix::Status CleanPools(bool personal, const std::vector<std::string>& pools);
  // ZFS: the unprotected snapshot space of the rows that have a setting, asked once per
  // pool; a failure is logged and leaves the sizes at 0.
  template <typename Summary>
  void FillCoverage(bool personal, const pellix::Context& ctx, std::vector<Summary>& rows,
                    std::string Summary::*name) const;

  ManagerDeps deps_;
  bool zfs_;
  std::shared_ptr<const DeletionQueue> deletions_;
  std::shared_ptr<ScheduleManager> schedules_;
  std::unique_ptr<task::Scheduler> scheduler_;
  std::unique_ptr<pellix::executor::Pool> workers_;
  std::unique_ptr<pellix::executor::TaskGroup> background_;
  consolebackup::SnapshotMismatchStore mismatches_;
  mutable std::mutex mu_;
  std::shared_ptr<ScheduleJobGetter> pd_jobs_, sd_jobs_;
  std::shared_ptr<core::ACLRestoreHook> acl_hook_;
  std::shared_ptr<core::TrashRestoreHook> trash_hook_;
  std::shared_ptr<task::OperationCenter> op_center_;
  std::shared_ptr<core::SnapshotWormStore> worm_store_;
  std::shared_ptr<tvdc::snapshot::CoverageSource> coverage_;
  subvol::HardRetentionHooks hard_retention_hooks_;
};

}  // namespace tavix::snapshot
