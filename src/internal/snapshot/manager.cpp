/*
 * Keeps schedules, snapshot rows and restore mismatches in step with the database, the storage
 * pools and the system's state. Outside events either re-apply the schedules, run a recovery or
 * clean-up over the pools, or change one drive's setting through a controller built for that
 * drive. Pool work runs its personal and shared halves on separate threads and joins them before
 * it returns. mu_ guards just the job getters and restore hooks. The getters belong in place
 * before Reset, because a job function is chosen when its schedule is applied.
 */
#include "internal/snapshot/manager.h"

#include <thread>

#include <fmt/format.h>

#include "internal/snapshot/core/recovery.h"
#include "internal/snapshot/errors/errors.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::snapshot {
namespace {

using namespace std::chrono_literals;

// The count includes the check made before the first wait: 4 checks have 3 waits between them, so
// the waiting adds up to 3 x 3 s = 9 s.
constexpr int kSetupChecks = 4;
constexpr auto kSetupWait = 3s;

// Runs fn on a thread of its own and hands its result back when joined; an exception is
// turned into a failure so a worker never ends the process.
template <typename R>
class Worker {
 public:
  // The thread starts in this initialiser and writes through `this`, so a Worker has to stay at
  // one address until it is joined.
  explicit Worker(std::function<R()> fn)
      : thread_([this, fn = std::move(fn)] {
          try {
            result_ = fn();
          } catch (const std::exception& e) {
            result_ = pellix::Fail(pellix::Error(pellix::Kind::kInternal, e.what()));
          }
        }) {}
  // Call it once: it moves the result out, and joining a thread a second time throws. No lock is
  // needed to read result_, since the join orders the read after the worker's write.
  R Join() {
    thread_.join();
    return std::move(*result_);
  }

 private:
  // Must stay declared before thread_. It is then constructed before the thread can write to it,
  // and destroyed after jthread's destructor has joined, even when Join was not called.
  std::optional<R> result_;
  std::jthread thread_;
};

}  // namespace

// The comma operator runs the check before deps is moved from. Members are initialised in the
// header's order with deps_ first, so the later initialisers read deps_ and not the emptied
// parameter. In the same way workers_ has to exist before background_, which is built on it.
Manager::Manager(ManagerDeps deps)
    : deps_((pellix::MustHave(deps.Check()), std::move(deps))),
      zfs_(deps_.storage_kind == "ZFS"),
      deletions_(deps_.deletions ? deps_.deletions : std::make_shared<EmptyDeletionQueue>()),
      schedules_(std::make_shared<ScheduleManager>(deps_.cron, deps_.logger)),
      scheduler_(std::make_unique<task::Scheduler>(task::SchedulerConfig::ForFileSystem(zfs_ ? "ZFS" : "btrfs"))),
      workers_(std::make_unique<pellix::executor::Pool>(
          pellix::executor::PoolOptions{.name = "snapshot-bg", .workers = 2, .max_queued = 1024, .logger = deps_.logger})),
      background_(std::make_unique<pellix::executor::TaskGroup>(*workers_)),
      op_center_(deps_.op_center),
      worm_store_(std::make_shared<core::SnapshotWormStore>(deps_.db)),
      coverage_(deps_.coverage ? deps_.coverage : tvdc::snapshot::NewClientSource(deps_.tvdc)),
      hard_retention_hooks_(deps_.logger, deps_.clock, deps_.config.hard_retention_timeout) {}

Manager::~Manager() {
  // The scheduler stops first because its tasks are handed background_ and may still need it. Both
  // stop here in the body, while the other members those tasks can reach are still alive.
  scheduler_->Stop();
  background_->Stop();
}

// Both getters change under one lock, so a reader does not see one new and one old. Schedules
// already applied keep the function they were given; Reset has to run again for them to pick up
// the new getters.
void Manager::SetJobGetters(std::shared_ptr<ScheduleJobGetter> personal, std::shared_ptr<ScheduleJobGetter> shared) {
  std::lock_guard lock(mu_);
  pd_jobs_ = std::move(personal);
  sd_jobs_ = std::move(shared);
}
// A controller takes its hook when it is built, so a change here reaches just the controllers made
// afterwards.
void Manager::SetACLRestoreHook(std::shared_ptr<core::ACLRestoreHook> hook) {
  std::lock_guard lock(mu_);
  acl_hook_ = std::move(hook);
}
void Manager::SetTrashRestoreHook(std::shared_ptr<core::TrashRestoreHook> hook) {
  std::lock_guard lock(mu_);
  trash_hook_ = std::move(hook);
}
// Returns a shared owner, so the hook stays alive for the caller even if another thread replaces
// it right after the lock is released.
std::shared_ptr<core::ACLRestoreHook> Manager::ACLRestoreHook() const {
  std::lock_guard lock(mu_);
  return acl_hook_;
}
std::shared_ptr<core::TrashRestoreHook> Manager::TrashRestoreHook() const {
  std::lock_guard lock(mu_);
  return trash_hook_;
}

// The getter is copied under the lock and called after it is released. mu_ is not recursive, so a
// getter that came back to the manager for a hook would otherwise deadlock.
std::function<void()> Manager::JobFn(bool personal, const model::Uuid& drive_id) const {
  std::shared_ptr<ScheduleJobGetter> getter;
  {
    std::lock_guard lock(mu_);
    getter = personal ? pd_jobs_ : sd_jobs_;
  }
  // Without a getter the job does nothing, rather than being an empty std::function that would
  // throw when the calendar runs it.
  if (!getter) return [] {};
  return getter->GetScheduleJobFn(drive_id);
}

// Not tied to the background group's context: queries made with it are bounded by db_timeout
// alone, which each caller adds.
pellix::Context Manager::DbContext() const { return pellix::Context::Background(); }

// Works in two steps: the name in the path is resolved to a database id, then the controller gets
// the manager's shared parts plus those that depend on the drive kind. It holds raw pointers to
// the scheduler, the background group, the retention hooks and the manager itself, so it must not
// outlive the manager.
pellix::Result<std::unique_ptr<snapshot::DriveController>> Manager::DriveController(const drivepath::PathHelper& ph) {
  const bool personal = ph.IsMyDriveSnapshot();
  if (!personal && !ph.IsSharedDriveSnapshot()) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid drive path"));
  }
  const std::string name = personal ? ph.Username() : ph.SharedDriveName();
  auto [ctx, cancel] = pellix::WithTimeout(DbContext(), deps_.db_timeout);
  // Shared-drive names match without regard to case, so several rows can fit. PostgreSQL sorts
  // false before true, so the order prefers type 'shared', then the exact spelling, then the
  // lowest id. For "Team", with rows "team" and "Team" both of type 'shared', the second one wins.
  auto rows = personal ? deps_.db->Query(ctx, "SELECT id::text FROM users WHERE username = $1 LIMIT 1", name)
                       : deps_.db->Query(ctx, "SELECT id::text FROM shared_drives WHERE lower(name) = lower($1) "
                                                "ORDER BY type <> 'shared', name <> $1, id LIMIT 1",
                                                name);
  cancel();
  if (!rows) return pellix::Fail(rows.error());
  // Wraps kErrNotFound, so callers can still test for it with pellix::Is while the message says
  // which kind of drive is absent.
  if (rows->empty()) return pellix::Fail(pellix::Wrap(errors::kErrNotFound, personal ? "user" : "shared drive"));
  PX_ASSIGN_OR_RETURN(const auto drive_id, tvorm::ParseUuid((*rows)[0][0].Text()));

  ControllerDeps c;
  c.core = core::Deps{.ctx = pellix::Context::Background(),
                      .db = deps_.db,
                      .tvdc = deps_.tvdc,
                      .logger = deps_.logger,
                      .cleaner = deps_.cleaner,
                      .background = background_.get(),
                      .pool_full = {},
                      .zfs = zfs_};
  c.scheduler = scheduler_.get();
  c.schedules = schedules_;
  // Fixed at this moment: a controller built before SetJobGetters carries the job that does
  // nothing.
  c.job = JobFn(personal, drive_id);
  c.data_svc = personal ? deps_.pd_data_svc : deps_.sd_data_svc;
  c.op_center = op_center_;
  c.deletions = deletions_;
  c.pools = deps_.pools;
  // Binds the drive's kind and name by value, because the function is called after this method's
  // locals are gone.
  if (deps_.pool_of) c.pool_of = [f = deps_.pool_of, personal, name] { return f(personal, name); };
  c.recycle = deps_.recycle;
  c.shares = deps_.shares;
  c.hard_retention = deps_.config.hard_retention;
  c.overview = this;
  c.hooks = &hard_retention_hooks_;
  c.coverage = coverage_;
  // The ACL hook goes to shared drives only; a personal drive gets null there but still receives
  // the trash hook.
  c.restore_hooks = core::RestoreHooks{.notifier = deps_.restore_notifier,
                                       .acl = personal ? nullptr : ACLRestoreHook(),
                                       .trash = TrashRestoreHook()};
  // The WORM store and the immutable hold are set for shared drives alone. The hold keeps its own
  // copy of ph, since the caller's helper may be gone when a snapshot is locked.
  if (!personal) {
    c.worm_store = worm_store_;
    if (deps_.hold) {
      c.hold = [f = deps_.hold, ph](const pellix::Context& hctx, const model::Uuid& id, std::int64_t sec) {
        return f(hctx, ph, id, sec);
      };
    }
  }
  return std::make_unique<snapshot::DriveController>(std::move(c), personal, drive_id, ph);
}

void Manager::OnSnapshotDeletionComplete(const std::string& deferred_name, bool succeeded) {
  hard_retention_hooks_.OnDeletionComplete(deferred_name, succeeded);
}

// The drive is found through its name in the snapshot path; drive_id serves only to label the
// errors. A drive without a snapshot setting makes this fail, unlike PostPersonalDriveUpdate,
// which accepts that case.
pellix::Status Manager::OnSharedDriveStatusChanged(const model::Uuid& drive_id, const std::string& name,
                                                   const std::string& status) {
  if (status != "active" && status != "deactivated") return pellix::Ok();
  const auto id = tvorm::ToString(drive_id);
  auto ph = drivepath::NewPathHelper("", fmt::format("/snapshot/shared/{}", name));
  if (!ph) return pellix::Fail(pellix::Wrapf(ph.error(), "get shared drive [{}] snapshot path helper err", id));
  auto c = DriveController(*ph);
  if (!c) return pellix::Fail(pellix::Wrapf(c.error(), "get shared drive [{}] setting controller err", id));
  const auto ctx = pellix::Context::Background();
  auto setting = (*c)->GetSnapshotSetting(ctx);
  if (!setting) return pellix::Fail(pellix::Wrapf(setting.error(), "get shared drive [{}] snapshot setting err", id));
  const bool enable = status == "active";
  // The setting is read first and written back whole, so the switch is the one value changed here
  // and the rest of the schedule stays as it was read.
  setting->schedule.enable = enable;
  if (auto st = (*c)->UpsertSnapshotSetting(ctx, *setting); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "{} shared drive [{}] snapshot schedule err", enable ? "enable" : "disable", id));
  }
  return pellix::Ok();
}

// The order of the checks matters: a missing setting ends the call successfully before quota or
// enable is looked at, and a quota of 0 wins over enable. With quota 0 and enable true the setting
// is deleted, not switched on.
pellix::Status Manager::PostPersonalDriveUpdate(const std::string& username, std::int64_t quota, bool enable) {
  auto ph = drivepath::NewPathHelper(username, "/snapshot/mydrive");
  if (!ph) return pellix::Fail(pellix::Wrapf(ph.error(), "get [{}] personal drive snapshot path helper err", username));
  auto c = DriveController(*ph);
  if (!c) return pellix::Fail(pellix::Wrapf(c.error(), "get [{}] personal drive snapshot setting controller err", username));
  const auto ctx = pellix::Context::Background();
  auto setting = (*c)->GetSnapshotSetting(ctx);
  if (!setting) {
    // Only a missing setting is accepted here. A missing user has already failed above, when the
    // controller was built.
    if (pellix::Is(setting.error(), errors::kErrNotFound)) return pellix::Ok();
    return pellix::Fail(pellix::Wrapf(setting.error(), "get [{}] personal drive snapshot setting err", username));
  }
  if (quota == 0) {
    if (auto st = (*c)->DeleteSnapshotSetting(ctx); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "delete [{}] personal drive snapshot setting err", username));
    }
    return pellix::Ok();
  }
  setting->schedule.enable = enable;
  if (auto st = (*c)->UpsertSnapshotSetting(ctx, *setting); !st) {
    return pellix::Fail(
        pellix::Wrapf(st.error(), "{} [{}] personal drive snapshot schedule err", enable ? "enable" : "disable", username));
  }
  return pellix::Ok();
}

pellix::Result<std::unique_ptr<snapshot::DriveController>> Manager::DriveSummaryController(
    const drivepath::PathHelper& ph) {
  // Turns shared-drive helpers away before the lookup, since DriveController itself would accept
  // them.
  if (!ph.IsMyDriveSnapshot()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid drive path"));
  return DriveController(ph);
}

pellix::Result<std::vector<model::PersonalDriveSnapshotSetting>> Manager::GetPersonalDriveSnapshotSettings(
    const pellix::Context& ctx) const {
  PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
  return tvorm::Find(conn, model::PersonalDriveSnapshotSettingTable(), "");
}

pellix::Result<std::vector<model::SharedDriveSnapshotSetting>> Manager::GetSharedDriveSnapshotSettings(
    const pellix::Context& ctx) const {
  PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
  return tvorm::Find(conn, model::SharedDriveSnapshotSettingTable(), "");
}

pellix::Result<std::vector<model::PersonalDriveSnapshot>> Manager::GetPersonalDriveSnapshots(
    const pellix::Context& ctx, const std::vector<model::Uuid>& user_ids) const {
  // No ids means no rows, so the answer comes without taking a connection.
  if (user_ids.empty()) return std::vector<model::PersonalDriveSnapshot>{};
  auto conn = deps_.db->Acquire(ctx);
  if (!conn) return pellix::Fail(pellix::Wrap(std::move(conn).error(), "get personal drive snapshots"));
  // The ids travel as one array parameter. An id listed twice still yields its rows once, and with
  // no ORDER BY the order of the rows is not fixed.
  auto out = tvorm::Find(*conn, model::PersonalDriveSnapshotTable(), "WHERE user_id = ANY($1::uuid[])",
                         user_ids);
  if (!out) return pellix::Fail(pellix::Wrap(std::move(out).error(), "get personal drive snapshots"));
  return out;
}

pellix::Result<std::vector<model::SharedDriveSnapshot>> Manager::GetSharedDriveSnapshots(
    const pellix::Context& ctx, const std::vector<model::Uuid>& drive_ids) const {
  if (drive_ids.empty()) return std::vector<model::SharedDriveSnapshot>{};
  auto conn = deps_.db->Acquire(ctx);
  if (!conn) return pellix::Fail(pellix::Wrap(std::move(conn).error(), "get shared drive snapshots"));
  auto out = tvorm::Find(*conn, model::SharedDriveSnapshotTable(), "WHERE shared_drive_id = ANY($1::uuid[])",
                         drive_ids);
  if (!out) return pellix::Fail(pellix::Wrap(std::move(out).error(), "get shared drive snapshots"));
  return out;
}

// Rebuilds the calendar from the settings tables, then clears the paused flags. One timeout spans
// both reads and the final transaction, so time spent applying schedules counts against it too.
void Manager::Reset() {
  // Clearing comes first, so a drive whose setting row has gone does not keep its old job.
  schedules_->UnsetAll();
  auto [ctx, cancel] = pellix::WithTimeout(DbContext(), deps_.db_timeout);
  auto personal = GetPersonalDriveSnapshotSettings(ctx);
  if (!personal) {
    deps_.logger->Error("failed to get personal drive snapshot setting during init: {}", personal.error());
    // A failed read counts as an empty list, which lets the other drive kind still get its
    // schedules.
    personal = std::vector<model::PersonalDriveSnapshotSetting>{};
  }
  auto shared = GetSharedDriveSnapshotSettings(ctx);
  if (!shared) {
    deps_.logger->Error("failed to get shared drive snapshot setting during init: {}", shared.error());
    shared = std::vector<model::SharedDriveSnapshotSetting>{};
  }
  std::vector<pellix::Error> failures;
  for (const auto& s : *personal) {
    // A schedule that cannot be applied is collected and the loop goes on, so one bad setting does
    // not cost the drives after it theirs.
    if (auto st = schedules_->ApplySchedule(s.user_id, s.schedule, JobFn(true, s.user_id)); !st) {
      failures.push_back(st.error());
    }
  }
  for (const auto& s : *shared) {
    if (auto st = schedules_->ApplySchedule(s.shared_drive_id, s.schedule, JobFn(false, s.shared_drive_id)); !st) {
      failures.push_back(st.error());
    }
  }
  if (!failures.empty()) deps_.logger->Error("failed to apply schedules: {}", pellix::Join(std::move(failures)));
  // One transaction covers both tables, so a failure of the second update leaves the personal
  // flags unchanged as well.
  auto st = deps_.db->WithTx(ctx, [](pellix::database::Tx& tx) -> pellix::Status {
    PX_TRY(tx.Query("UPDATE personal_drive_snapshot_settings SET paused = false"));
    PX_TRY(tx.Query("UPDATE shared_drive_snapshot_settings SET paused = false"));
    return pellix::Ok();
  });
  cancel();
  if (!st) deps_.logger->Warn("failed to update snapshot paused to false: {}", st.error());
}

void Manager::OnTimezoneChanged() {
  const auto zone = deps_.system->Timezone();
  if (zone.empty()) {
    deps_.logger->Error("failed to get valid timezone");
    return;
  }
  deps_.logger->Info("update cron manager to use the new timezone: {}", zone);
  // The zone changes before Reset, so the schedules are applied again under the new one. When the
  // zone was already set the jobs are left untouched, and that answer is logged as information,
  // not as an error.
  auto st = schedules_->ChangeTimezone(zone);
  if (st) {
    Reset();
    deps_.logger->Info("all tasks have been updated to follow the schedule of the new timezone: {}", zone);
  } else if (pellix::Is(st.error(), cron::kTimezoneAlreadySet)) {
    deps_.logger->Info("timezone has already been set to {}", zone);
  } else {
    deps_.logger->Error("failed to change timezone: {}", st.error());
  }
}

// Decides whether snapshot work may follow the last configuration restore. Having no restore
// record allows it; a restore that failed, or a record that cannot be read, blocks it. pool_id
// only shapes the log text.
bool Manager::RestoreAllows(const std::string& pool_id) const {
  const auto skip = pool_id.empty() ? std::string("skip snapshot routine")
                                    : fmt::format("skip storage pool {} ready handle", pool_id);
  if (!deps_.restore_checker) return true;
  auto ok = deps_.restore_checker->IsLastRestoreSuccess();
  if (!ok) {
    if (pellix::Is(ok.error(), kErrNoRestoreRecord)) return true;
    deps_.logger->Error("get restore record failed, {}", skip);
    return false;
  }
  if (!*ok) {
    deps_.logger->Warn("last restore was failed, {}", skip);
    return false;
  }
  return true;
}

std::function<void(const std::string& pool_id)> Manager::OnStoragePoolReady() {
  // The callback holds a plain pointer to the manager and does not keep it alive, so it must not
  // be called after the manager is destroyed.
  return [this](const std::string& pool_id) { HandlePoolReady(pool_id); };
}

// Runs on the caller's thread and can hold it for the whole set-up wait. Each check that fails
// ends the call with a log line, so mismatches are stored only after a full recovery.
void Manager::HandlePoolReady(const std::string& pool_id) {
  auto& clock = deps_.clock ? *deps_.clock : pellix::clock::System();
  bool setup = deps_.system->IsSetup();
  for (int i = 1; i < kSetupChecks && !setup; ++i) {
    // The wait uses the background group's context; when the sleep is cut short the method leaves
    // at once without touching the pool.
    if (!clock.Sleep(background_->context(), kSetupWait)) return;
    setup = deps_.system->IsSetup();
  }
  if (!setup) {
    deps_.logger->Warn("system not setup, skip storage pool {} ready handle", pool_id);
    return;
  }
  if (!RestoreAllows(pool_id)) return;
  // Read after the set-up wait, so the decision rests on the pool's state now and not on what it
  // was when the hook fired.
  if (deps_.pools->ProvisionState(pool_id) != kProvisioned) {
    deps_.logger->Warn("pool provision state is not success, skip storage pool {} ready handle", pool_id);
    return;
  }
  auto list = Recover(pool_id);
  if (!list) {
    deps_.logger->Error("failed to recover snapshots of storage pool {}: {}", pool_id, list.error());
    return;
  }
  deps_.logger->Info("recover snapshots of storage pool {} successfully", pool_id);
  SaveMismatches(pool_id, *list);
}

// Recovers the personal and shared rows at the same time, each with its own core. If either half
// fails the whole call fails, and the mismatches found by the other half are not returned.
pellix::Result<std::vector<model::SnapshotMismatchDetails>> Manager::Recover(const std::string& pool_id) {
  using R = pellix::Result<std::vector<model::SnapshotMismatchDetails>>;
  // Shared drives get the hold lookup, while personal drives get an empty function. The cores work
  // under the background group's context, not a caller's.
  auto run = [this, pool_id](bool personal) -> R {
    core::RecoveryDeps d{.ctx = background_->context(),
                         .db = deps_.db,
                         .logger = deps_.logger,
                         .cleaner = deps_.cleaner,
                         .zfs = zfs_,
                         .holds = personal ? core::HoldGetFn() : deps_.holds,
                         .db_timeout = deps_.db_timeout};
    core::SnapshotsRecoverCore core(std::move(d), personal, pool_id);
    return core.RecoverSnapshots();
  };
  Worker<R> personal([&] { return run(true); });
  Worker<R> shared([&] { return run(false); });
  // Both are joined before either result is looked at, so two failures are reported together. The
  // workers also use `run` by reference, so it has to outlive them.
  auto p = personal.Join();
  auto s = shared.Join();
  if (!p || !s) {
    std::vector<pellix::Error> failures;
    if (!p) failures.push_back(p.error());
    if (!s) failures.push_back(s.error());
    return pellix::Fail(pellix::Join(std::move(failures)));
  }
  auto out = std::move(*p);
  out.insert(out.end(), s->begin(), s->end());
  return out;
}

// The store is called for an empty list too; only the log line depends on there being something to
// report.
void Manager::SaveMismatches(const std::string& pool_id, const std::vector<model::SnapshotMismatchDetails>& list) {
  mismatches_.Set(pool_id, consolebackup::kReasonRetentionLimitExceeded, list);
  if (!list.empty()) deps_.logger->Info("restore mismatches updated, pool: {}, count: {}", pool_id, list.size());
}

// Recovers the pools one after another. Given pools A, B and C, where B is not provisioned and C
// fails, A's mismatches are stored, B is skipped without counting as an error, and C's error is
// returned. Unlike HandlePoolReady, it asks neither for set-up nor for the last restore's result.
pellix::Status Manager::PostRestore() {
  auto pools = deps_.pools->ServicePoolIDs();
  if (!pools) {
    deps_.logger->Error("failed to get all service paths: {}", pools.error());
    return pellix::Fail(pellix::Wrap(pools.error(), "get all service paths"));
  }
  std::vector<pellix::Error> failures;
  for (const auto& id : *pools) {
    const int state = deps_.pools->ProvisionState(id);
    if (state != kProvisioned) {
      deps_.logger->Warn("storage pool {} is not ready, current is {}, skip recover", id, state);
      continue;
    }
    auto list = Recover(id);
    if (!list) {
      deps_.logger->Error("failed to recover snapshots of storage pool {}: {}", id, list.error());
      failures.push_back(list.error());
      continue;
    }
    SaveMismatches(id, *list);
  }
  if (failures.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(failures)));
}

void Manager::Routine() {
  if (!deps_.system->IsSetup()) {
    deps_.logger->Warn("system not setup, skip snapshot routine");
    return;
  }
  if (!RestoreAllows("")) return;
  if (auto st = Cleanup(); !st) deps_.logger->Error("snapshot cleanup err: {}", st.error());
}

// Drops run records older than the configured history, measured by the database's clock. The two
// deletes are independent, so a failure for personal drives does not stop the one for shared
// drives, but they share one timeout.
pellix::Status Manager::CleanRuns() {
  auto [ctx, cancel] = pellix::WithTimeout(DbContext(), deps_.db_timeout);
  // The text is cast to an interval in SQL: a history of 3600 s becomes "3600 seconds". The
  // config's default of 0 puts the cut-off at the present, which matches every run created before
  // now.
  const auto interval = fmt::format("{} seconds", deps_.config.snapshot_run_max_history.count());
  std::vector<pellix::Error> failures;
  auto p = deps_.db->Query(
      ctx, "DELETE FROM personal_drive_snapshot_runs WHERE created_at < (now()::timestamptz - $1::interval)", interval);
  if (!p) {
    deps_.logger->Error("failed to clean up snapshot run for personal drives: {}", p.error());
    failures.push_back(p.error());
  }
  auto s = deps_.db->Query(
      ctx, "DELETE FROM shared_drive_snapshot_runs WHERE created_at < (now()::timestamptz - $1::interval)", interval);
  if (!s) {
    deps_.logger->Error("failed to clean up snapshot run for shared drives: {}", s.error());
    failures.push_back(s.error());
  }
  cancel();
  if (failures.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(failures)));
}

// Gives the scheduler one clean-up task per pool, all under the manager's key rather than a
// drive's. A pool whose task fails is recorded and the remaining pools still get theirs.
pellix::Status Manager::CleanPools(bool personal, const std::vector<std::string>& pools) {
  std::vector<pellix::Error> failures;
  for (const auto& id : pools) {
    // No hold lookup is passed for either drive kind here, whereas Recover passes one for shared
    // drives.
    core::RecoveryDeps d{.ctx = background_->context(),
                         .db = deps_.db,
                         .logger = deps_.logger,
                         .cleaner = deps_.cleaner,
                         .zfs = zfs_,
                         .holds = {},
                         .db_timeout = deps_.db_timeout};
    auto core = std::make_shared<core::SnapshotsRecoverCore>(std::move(d), personal, id);
    task::Base base{.logger = deps_.logger,
                    .data_svc = personal ? deps_.pd_data_svc : deps_.sd_data_svc,
                    .background = background_.get()};
    auto t = std::make_shared<task::SnapshotsCleanupTask>(base, core);
    if (auto st = scheduler_->Execute(std::string(task::kManagerKey), t); !st) {
      deps_.logger->Error("failed to execute snapshot cleanup task for {} drives: {}", personal ? "personal" : "shared",
                          st.error());
      failures.push_back(st.error());
    }
  }
  if (failures.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(failures)));
}

// Failing to list the pools ends the call before any work, the run records included. With a list
// but no provisioned pool, the run records are still cleaned.
pellix::Status Manager::Cleanup() {
  auto all = deps_.pools->ServicePoolIDs();
  if (!all) return pellix::Fail(pellix::Wrap(all.error(), "get service path"));
  std::vector<std::string> pools;
  for (const auto& id : *all) {
    if (deps_.pools->ProvisionState(id) == kProvisioned) pools.push_back(id);
  }
  // The three jobs run side by side. The two pool workers read `pools` by reference, so it must
  // not change until they are joined.
  Worker<pellix::Status> runs([this] { return CleanRuns(); });
  Worker<pellix::Status> personal([&] { return CleanPools(true, pools); });
  Worker<pellix::Status> shared([&] { return CleanPools(false, pools); });
  std::vector<pellix::Error> failures;
  // Joining in this fixed order keeps the errors in the order runs, personal, shared, whichever
  // worker finishes first.
  for (auto* w : {&runs, &personal, &shared}) {
    if (auto st = w->Join(); !st) failures.push_back(st.error());
  }
  if (failures.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(failures)));
}

// Turns the drive id of the running restore into the id callers compare with. The nil id is a
// normal answer, not an error.
pellix::Result<model::Uuid> Manager::WhoIsBeingRestored() const {
  auto info = GetDeleteRestoreSnapshotInfo(*scheduler_);
  if (!info) {
    if (IsAcceptableRestoreInfoError(info.error())) return model::Uuid{};
    deps_.logger->Error("failed to get delete restore snapshot info: {}", info.error());
    return pellix::Fail(info.error());
  }
  if (info->drive_id == model::Uuid{}) return model::Uuid{};
  auto [ctx, cancel] = pellix::WithTimeout(DbContext(), deps_.db_timeout);
  auto row = deps_.db->Query(ctx, "SELECT applied_policy_id::text FROM users WHERE id = $1::uuid",
                             tvorm::ToString(info->drive_id));
  cancel();
  if (!row) return pellix::Fail(row.error());
  // An id with no row in users is taken to be a shared drive's and is returned as it is.
  if (row->empty()) return info->drive_id;
  const auto field = (*row)[0][0];
  // A user whose policy column is null also gives the nil id, so callers see the same value as
  // when nothing is being restored.
  if (field.IsNull()) return model::Uuid{};
  auto policy = tvorm::ParseUuid(field.Text());
  if (!policy) return pellix::Fail(policy.error());
  return *policy;
}

std::vector<consolebackup::MismatchEntry<model::SnapshotMismatchDetails>> Manager::GetMismatches() const {
  return mismatches_.GetAll();
}

std::size_t Manager::DismissMismatches() { return mismatches_.Dismiss(); }

}  // namespace tavix::snapshot
