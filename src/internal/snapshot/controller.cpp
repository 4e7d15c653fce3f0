/*
 * Carries out the snapshot operations of one drive, personal or shared; personal_ picks the
 * tables, the key column and the rules. Reads and small updates go straight to the database, while
 * takes, restores, deletions and setting changes become tasks around a core and go to the
 * scheduler under the drive's id. Where a pool gate or a WORM check applies, it runs before the
 * task is queued, so a refusal is the return value. A take also passes the throttle and may turn
 * into hard retention, which works on the drive through RetentionDrive and comes back through
 * TakeChecked with the original arguments.
 */
#include "internal/snapshot/controller.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include "internal/snapshot/core/setting_core.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/path/path.h"
#include "internal/snapshot/runs.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::snapshot {
namespace {

// Applies the options in order, so a later one wins over an earlier one on the same field; empty
// functions are skipped. default_limit holds until an option sets a positive limit: GetSnapshots
// with WithPagination(20, 0) reads from offset 20 with the default page size.
CallConfig Build(const std::vector<Option>& options, int default_limit = 0) {
  CallConfig c;
  c.limit = default_limit;
  for (const auto& o : options) {
    if (o) o(c);
  }
  return c;
}

// This and KeyColumn return fixed literals, which is why callers may format them into SQL text.
// Ids and user input go in as parameters instead.
std::string_view SnapshotTable(bool personal) { return personal ? "personal_drive_snapshots" : "shared_drive_snapshots"; }
std::string_view KeyColumn(bool personal) { return personal ? "user_id" : "shared_drive_id"; }

// 23505 is PostgreSQL's state for a unique violation; UpdateSnapshot turns it into
// kErrDuplicateKey.
bool IsUniqueViolation(const pellix::Error& err) { return pellix::database::SqlState(err) == "23505"; }

}  // namespace

// Values out of range are ignored, not refused: an offset of -1 or a limit of 0 leaves the field
// as it was.
Option WithPagination(int offset, int limit) {
  return [offset, limit](CallConfig& c) {
    if (offset >= 0) c.offset = offset;
    if (limit > 0) c.limit = limit;
  };
}
Option WithForce() {
  return [](CallConfig& c) { c.force = true; };
}
Option WithCallback(task::Callback cb) {
  // The callback is copied into the config, not moved, because the same option can be applied more
  // than once: TakeSnapshot, TakeChecked and RetakeFailed each build a config from the same list.
  return [cb = std::move(cb)](CallConfig& c) { c.callback = cb; };
}
Option WithPrioritized(core::DeletionFailed failed) {
  return [failed = std::move(failed)](CallConfig& c) {
    c.prioritized = true;
    c.deletion_failed = failed;
  };
}

// The comma operator finishes deps.Check() before deps is moved from, so the check sees the
// dependencies complete. Swapping the two operands would check an emptied object.
DriveController::DriveController(ControllerDeps deps, bool personal, model::Uuid drive_id, drivepath::PathHelper ph)
    : deps_((pellix::MustHave(deps.Check()), std::move(deps))), personal_(personal), drive_id_(drive_id), ph_(std::move(ph)) {}

// An unset pool_of gives an empty pool id and no error; a look-up that fails does give an error.
pellix::Result<std::string> DriveController::ResolvePool() const {
  pellix::Result<std::string> pool = deps_.pool_of ? deps_.pool_of() : pellix::Result<std::string>(std::string());
  if (!pool) return pellix::Fail(pellix::Wrap(pool.error(), "resolve service path"));
  return pool;
}

pellix::Status DriveController::PoolGate() const { return PoolGate(ResolvePool()); }

// Takes the look-up's result whole, error included, and leaves it to the check to decide what a
// failed look-up means. Passing the gate therefore does not prove that pool holds a value.
pellix::Status DriveController::PoolGate(const pellix::Result<std::string>& pool) const {
  return CheckSnapshotPoolNotStorageFound(*deps_.pools, pool, deps_.core.logger);
}

task::Base DriveController::Base() const {
  return task::Base{.logger = deps_.core.logger, .data_svc = deps_.data_svc, .background = deps_.core.background};
}

// The drive id's text form is the scheduler key, so all tasks of one drive are filed under the
// same key.
pellix::Status DriveController::Execute(task::TaskPtr t) const {
  return deps_.scheduler->Execute(tvorm::ToString(drive_id_), std::move(t));
}

// Empty for a personal drive or when no WORM store is wired. The delete paths take that as nothing
// to check, while UpdateSnapshotWormLock refuses.
std::optional<SharedDriveWormLocks> DriveController::Worm() const {
  if (personal_ || !deps_.worm_store) return std::nullopt;
  return SharedDriveWormLocks(deps_.worm_store, drive_id_, deps_.hold);
}

pellix::Status DriveController::TakeSnapshot(const pellix::Context& ctx, std::string_view trigger,
                                             const model::Snapshot& snapshot, const std::vector<Option>& options) {
  // The pool is resolved once for the gate and the throttle (a database look-up).
  const auto pool = ResolvePool();
  PX_TRY(PoolGate(pool));
  if (snapshot.locked && deps_.core.zfs) return pellix::Fail(errors::kErrLockUnsupported);
  // On a WORM drive a snapshot is locked only through its WORM lock, never at its take.
  if (!personal_ && snapshot.locked && deps_.worm_store) {
    PX_ASSIGN_OR_RETURN(const bool worm, deps_.worm_store->DriveIsWorm(ctx, drive_id_));
    if (worm) return pellix::Fail(kErrDriveNotWorm);
  }
  auto paused = GetSnapshotPaused(ctx);
  if (!paused) return pellix::Fail(pellix::Wrap(paused.error(), "get snapshot setting"));
  // The gate was given a failed look-up too and may have let it pass, so the error has to be
  // returned here before *pool is read.
  if (!pool) return pellix::Fail(pool.error());
  if (auto st = EnforceThrottle(*deps_.deletions, *deps_.pools, *pool, *paused); !st) {
    // No task exists yet that could report the outcome, so a throttled take calls the callback
    // itself, with the status and no snapshots. The refusals above return without calling it.
    auto cfg = Build(options);
    if (cfg.callback) cfg.callback(st, {});
    return st;
  }
  if (deps_.hard_retention) {
    // Over the limit, the take goes to hard retention with its arguments unchanged. Otherwise it
    // continues with the paused value already read, which saves a second query.
    PX_ASSIGN_OR_RETURN(const bool over, OverLimit(ctx));
    if (over) return DoHardRetention(ctx, trigger, snapshot, options);
  }
  return TakeChecked(ctx, trigger, snapshot, options, *paused);
}

// Decides whether room must be made before the take. Pending deletions count as snapshots, so a
// drive with 30 snapshots and 2 deletions under way weighs 32. The sum over both kinds of drive is
// tested against the system limit first, and the drive's own numbers come after that.
pellix::Result<bool> DriveController::OverLimit(const pellix::Context& ctx) const {
  const auto& log = deps_.core.logger;
  if (deps_.core.zfs) {
    auto info = GetDeleteRestoreSnapshotInfo(*deps_.scheduler);
    if (!info) {
      // Neither kind of error stops the take; an acceptable one is not even logged.
      if (!IsAcceptableRestoreInfoError(info.error())) {
        log->Error("failed to get delete restore snapshot info: {}", info.error());
      }
    } else if (info->drive_id == drive_id_) {
      // A running restore blocks the take only when it is on this very drive; one on another drive
      // lets it continue.
      log->Info("drive is being restored, skip the snapshot taking");
      return pellix::Fail(errors::kErrConcurrent);
    }
  }
  // Checked here because just the hard-retention path needs them. DoHardRetention dereferences
  // deps_.hooks without another test and relies on this one.
  if (deps_.overview == nullptr || deps_.hooks == nullptr) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "hard retention is not wired"));
  }
  auto overview = deps_.overview->GetSnapshotOverview(ctx);
  if (!overview) return pellix::Fail(pellix::Wrap(overview.error(), "failed to get snapshot overview"));
  std::int64_t system = 0;
  for (const auto& d : overview->personal_drives) system += d.total_count + d.deletion_count;
  for (const auto& d : overview->shared_drives) system += d.total_count + d.deletion_count;
  // Reaching the limit is enough, since the take still to come would add one more.
  if (system >= subvol::kSystemSnapshotLimit) {
    log->Info("system snapshot limit reached, do hard retention");
    return true;
  }
  // Points into overview, which has to stay alive until the return below reads the counts.
  const model::SnapshotSummary* own = nullptr;
  if (personal_) {
    for (const auto& d : overview->personal_drives) {
      if (d.user_id == drive_id_) own = &d;
    }
    // A drive without an entry is an error and not a drive with zero snapshots, because its
    // maximum would be unknown too.
    if (own == nullptr) return pellix::Fail(pellix::Wrap(errors::kErrNotFound, "failed to get personal drive snapshot summary"));
  } else {
    for (const auto& d : overview->shared_drives) {
      if (d.shared_drive_id == drive_id_) own = &d;
    }
    if (own == nullptr) return pellix::Fail(pellix::Wrap(errors::kErrNotFound, "failed to get shared drive snapshot summary"));
  }
  return subvol::NeedsHardRetention(system, own->total_count + own->deletion_count, own->max_count);
}

namespace {

// One drive's controller as hard retention uses it; it keeps the take that started the
// hard retention for the retake.
class RetentionDrive final : public subvol::HardRetentionDrive {
 public:
  RetentionDrive(std::shared_ptr<DriveController> c, std::string trigger, model::Snapshot snapshot,
                 std::vector<Option> options, std::shared_ptr<core::SnapshotWormStore> worm)
      : c_(std::move(c)),
        trigger_(std::move(trigger)),
        snapshot_(std::move(snapshot)),
        options_(std::move(options)),
        worm_(std::move(worm)) {}
  bool Personal() const override { return c_->Personal(); }
  std::string DriveID() const override { return tvorm::ToString(c_->DriveID()); }
  pellix::Result<bool> Paused(const pellix::Context& ctx) override {
    return c_->GetSnapshotPaused(ctx);
  }
  pellix::Status SetPaused(const pellix::Context& ctx, bool paused) override { return c_->SetSnapshotPaused(ctx, paused); }
  // An empty optional means that nothing may be deleted, which is different from an error. For a
  // personal drive the page is sorted newest first and walked backwards, and the first unlocked
  // entry wins: with A locked, B and C from oldest to newest, the answer is B.
  pellix::Result<std::optional<std::string>> OldestDeletable(const pellix::Context& ctx) override {
    if (c_->Personal()) {
      PX_ASSIGN_OR_RETURN(auto page, c_->GetSnapshots(ctx));
      for (auto it = page.first.rbegin(); it != page.first.rend(); ++it) {
        if (!it->locked) return std::optional<std::string>(tvorm::ToString(it->id));
      }
      return std::optional<std::string>();
    }
    if (!worm_) return std::optional<std::string>();
    // For a shared drive the WORM store chooses, judged at the current time, instead of the locked
    // flag used above.
    auto oldest = worm_->GetOldestReapableSharedSnapshot(
        ctx, c_->DriveID(), std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now()));
    if (!oldest) {
      // Finding no candidate is an answer and not a failure, the same as in the personal branch;
      // other errors are passed on.
      if (pellix::Is(oldest.error(), errors::kErrNotFound)) return std::optional<std::string>();
      return pellix::Fail(oldest.error());
    }
    return std::optional<std::string>(tvorm::ToString(oldest->id));
  }
  // The result tells hard retention whether the folder was there, and so whether a deferred
  // deletion is to be expected. It is not a success flag: a failed deletion comes back as an
  // error.
  pellix::Result<bool> DeletePrioritized(const pellix::Context& ctx, const std::string& snapshot_id,
                                         subvol::DeleteFailed failed) override {
    PX_ASSIGN_OR_RETURN(auto id, tvorm::ParseUuid(snapshot_id));
    // The resource cleaner skips a folder that is gone without queuing a deferred
    // deletion: the hook must then not wait for one.
    bool present = true;
    // When the path cannot be built, present keeps its initial true.
    if (auto sph = c_->Helper().ToSnapshotPath(snapshot_id)) {
      if (auto sp = path::NewSnapshotPath(*sph)) {
        const std::string dir = sp->DrivePath()->SnapshotPath();
        // lstat does not follow links, so a link in the folder's place counts as present even if
        // its target is missing. An lstat failure counts as gone.
        struct stat st {};
        present = !dir.empty() && ::lstat(dir.c_str(), &st) == 0;
      }
    }
    // Presence has to be read before this call, because the deletion may remove the folder. The
    // call goes through the controller, so the pool gate and the WORM gate apply here as well.
    PX_TRY(c_->DeleteSnapshot(ctx, id, {WithPrioritized(std::move(failed))}));
    return present;
  }
  // Enters at TakeChecked and not at TakeSnapshot, which skips the throttle and the limit test.
  // Going through them again could send the retake back into hard retention.
  pellix::Status TakeAgain(const pellix::Context& ctx) override {
    return c_->TakeChecked(ctx, trigger_, snapshot_, options_);
  }
  // Reports to the callback of the take that started all this, with an empty snapshot list, as a
  // throttled take does.
  void RetakeFailed(const pellix::Error& err) override {
    if (auto cb = Build(options_).callback) cb(pellix::Fail(err), {});
  }

 private:
  std::shared_ptr<DriveController> c_;
  std::string trigger_;
  model::Snapshot snapshot_;
  std::vector<Option> options_;
  std::shared_ptr<core::SnapshotWormStore> worm_;
};

}  // namespace

pellix::Status DriveController::DoHardRetention(const pellix::Context& ctx, std::string_view trigger,
                                                const model::Snapshot& snapshot, const std::vector<Option>& options) {
  // The retention drive gets its own copy of the controller, so it does not depend on this object
  // staying alive. A personal drive passes no WORM store, as OldestDeletable does not use one
  // there.
  auto drive = std::make_shared<RetentionDrive>(std::make_shared<DriveController>(*this), std::string(trigger), snapshot,
                                                options, personal_ ? nullptr : deps_.worm_store);
  return subvol::DoHardRetention(ctx, deps_.core.logger, std::move(drive), *deps_.hooks);
}

pellix::Status DriveController::TakeChecked(const pellix::Context& ctx, std::string_view trigger,
                                            const model::Snapshot& snapshot, const std::vector<Option>& options,
                                            std::optional<bool> paused) {
  // An empty value means the caller brings no reading of the setting, so it is read now.
  // TakeSnapshot passes the one it has just used for the throttle.
  if (!paused) {
    auto again = GetSnapshotPaused(ctx);
    if (!again) return pellix::Fail(pellix::Wrap(again.error(), "get snapshot setting"));
    paused = *again;
  }
  // Returns before a run is created, so a paused take leaves no run behind, and the callback is
  // not called.
  if (*paused) return pellix::Fail(errors::NewPausedError(std::string(kPauseReorganizing)));
  auto cfg = Build(options);

  auto run = std::make_shared<SnapshotRunWriter>(std::string(personal_ ? kRunTypeUser : kRunTypeSharedDrive),
                                                 deps_.core.db, deps_.core.logger, drive_id_);
  // The run is created ahead of the task, so a take that cannot be queued still leaves a failed
  // run to look at. If the run cannot be created, the take does not happen.
  PX_TRY(run->Create(trigger));

  auto core_deps = deps_.core;
  // The take may outlast the request that asked for it, so its core works on a background context
  // and not on ctx. RestoreSnapshot does the same, while the deletions keep the caller's context.
  core_deps.ctx = pellix::Context::Background();
  auto core = core::NewDriveSnapshotCore(core_deps, personal_, drive_id_, ph_, snapshot);
  const auto drive = tvorm::ToString(drive_id_);
  auto logger = deps_.core.logger;
  const bool personal = personal_;
  // Everything is captured by value because the task may call this after TakeChecked has returned.
  // run is shared with start and with the failure branch below, so all three write to the same
  // run.
  auto callback = [run, cb = cfg.callback, logger, drive, personal](const pellix::Status& st,
                                                                     const std::vector<model::Snapshot>& snaps) {
    if (!st) {
      (void)run->SetFailed(st.error());  // logged by the writer; the take's outcome stands
    } else if (snaps.empty()) {
      // Success without a snapshot still closes the run as succeeded, but with a default id and a
      // warning.
      logger->Warn("operated snapshot is empty; {}: {}, run: {}", personal ? "user" : "shared drive", drive,
                   tvorm::ToString(run->RunID()));
      (void)run->SetSucceeded(model::Uuid{});
    } else {
      (void)run->SetSucceeded(snaps.front().id);
    }
    // Called last, so a callback that reads the run finds its outcome there already, unless
    // writing it failed.
    if (cb) cb(st, snaps);
  };
  auto start = [run] {
    (void)run->Start();  // logged by the writer
  };
  auto t = std::make_shared<task::SnapshotTakeTask>(Base(), core, deps_.op_center, callback, start);
  if (auto st = Execute(t); !st) {
    (void)run->SetFailed(st.error());
    // When the scheduler refuses the task, the run is closed as failed and the caller gets the
    // status as the return value; the callback is not called from here.
    return st;
  }
  return pellix::Ok();
}

// Counts the whole drive first and then reads one page, newest first. With 45 snapshots, offset 40
// and limit 20, it returns 5 rows and a total of 45. The two queries are separate statements, so a
// take in between can make the total differ from the rows.
pellix::Result<std::pair<std::vector<model::Snapshot>, Pagination>> DriveController::GetSnapshots(
    const pellix::Context& ctx, const std::vector<Option>& options) {
  const auto cfg = Build(options, kDefaultSnapshotPage);
  const auto id = tvorm::ToString(drive_id_);
  auto count = deps_.core.db->Query(
      ctx, fmt::format("SELECT count(*) FROM {} WHERE {} = $1::uuid", SnapshotTable(personal_), KeyColumn(personal_)), id);
  if (!count) return pellix::Fail(pellix::Wrap(count.error(), "failed to get total count"));
  auto total = (*count)[0][0].Int();
  if (!total) return pellix::Fail(pellix::Wrap(total.error(), "failed to get total count"));
  auto rows = deps_.core.db->Query(
      ctx,
      fmt::format("SELECT id::text, created_at, updated_at, name, description, locked FROM {} WHERE {} = $1::uuid "
                  "ORDER BY created_at DESC OFFSET $2 LIMIT $3",
                  SnapshotTable(personal_), KeyColumn(personal_)),
      id, static_cast<std::int64_t>(cfg.offset), static_cast<std::int64_t>(cfg.limit));
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "failed to query"));
  std::vector<model::Snapshot> out;
  for (const auto& r : *rows) {
    model::Snapshot s;
    // The lambda gathers a row's parse and decode errors into one status, so they all get the same
    // prefix below. Used directly in the loop, PX_TRY would return them without it.
    auto st = [&]() -> pellix::Status {
      PX_ASSIGN_OR_RETURN(s.id, tvorm::ParseUuid(r[0].Text()));
      PX_TRY(tvorm::Codec<model::Time>::Decode(r[1], s.created_at));
      PX_TRY(tvorm::Codec<model::Time>::Decode(r[2], s.updated_at));
      s.name = std::string(r[3].Text());
      s.description = std::string(r[4].Text());
      PX_ASSIGN_OR_RETURN(s.locked, r[5].Bool());
      return pellix::Ok();
    }();
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), "failed to query"));
    out.push_back(std::move(s));
  }
  return std::make_pair(std::move(out), Pagination{cfg.offset, cfg.limit, *total});
}

pellix::Status DriveController::UpdateSnapshot(const pellix::Context& ctx, const model::Uuid& snapshot_id,
                                               const model::SnapshotUpdate& update) {
  PX_TRY(PoolGate());
  // Tests whether the field is given, not its value, so clearing the flag is refused here too. The
  // zfs check below refuses setting it and lets clearing through.
  if (!personal_ && update.locked && deps_.worm_store) {
    PX_ASSIGN_OR_RETURN(const bool worm, deps_.worm_store->DriveIsWorm(ctx, drive_id_));
    if (worm) return pellix::Fail(kErrDriveNotWorm);
  }
  if (update.locked && *update.locked && deps_.core.zfs) return pellix::Fail(errors::kErrLockUnsupported);
  std::vector<std::string> sets;
  // $1 and $2 are taken by the ids, and each changed column is numbered by the size of params
  // after its value is added. With description and locked given, the result is description = $3,
  // locked = $4. The value must be appended before its clause is formatted.
  std::vector<pellix::database::Param> params{pellix::database::Param(tvorm::ToString(snapshot_id)),
                                              pellix::database::Param(tvorm::ToString(drive_id_))};
  if (update.name) {
    params.emplace_back(*update.name);
    sets.push_back(fmt::format("name = ${}", params.size()));
  }
  if (update.description) {
    params.emplace_back(*update.description);
    sets.push_back(fmt::format("description = ${}", params.size()));
  }
  if (update.locked) {
    params.emplace_back(*update.locked);
    sets.push_back(fmt::format("locked = ${}", params.size()));
  }
  // With no field given the call succeeds without looking for the snapshot, and updated_at stays
  // as it was.
  if (sets.empty()) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto conn, deps_.core.db->Acquire(ctx));
  // The drive is part of the condition, so the id of another drive's snapshot matches no row.
  // RETURNING id is there to make a match visible as a row.
  auto rows = conn.Exec(fmt::format("UPDATE {} SET updated_at = now(), {} WHERE id = $1::uuid AND {} = $2::uuid RETURNING id",
                                    SnapshotTable(personal_), fmt::join(sets, ", "), KeyColumn(personal_)),
                        params);
  if (!rows) {
    if (IsUniqueViolation(rows.error())) return pellix::Fail(kErrDuplicateKey);
    return pellix::Fail(rows.error());
  }
  // No row of the drive has that id: nothing was changed.
  if (rows->empty()) return pellix::Fail(errors::kErrNotFound);
  task::Base base = Base();
  // This change runs without a task, so the refresh is called from here.
  base.Refresh();
  return pellix::Ok();
}

pellix::Status DriveController::UpdateSnapshotWormLock(const pellix::Context& ctx, const model::Uuid& snapshot_id,
                                                       const model::SnapshotWormConfig& lock) {
  // A personal drive is refused before the pool is looked up, with the same error as a shared
  // drive that has no WORM store.
  if (personal_) return pellix::Fail(kErrDriveNotWorm);
  PX_TRY(PoolGate());
  auto worm = Worm();
  if (!worm) return pellix::Fail(kErrDriveNotWorm);
  return worm->Update(ctx, snapshot_id, lock);
}

// Closing the shares is best effort: a failure is logged and the restore goes on, and a function
// that is not set skips the step. On zfs nothing is closed here.
void DriveController::CloseSharesBeforeRestore(const pellix::Context& ctx) const {
  if (deps_.core.zfs) return;
  const auto& log = deps_.core.logger;
  if (personal_) {
    if (!deps_.shares.close_user_share) return;
    // On a personal drive the share is closed for named accounts: the user's own name and the
    // shadow name generated from the drive id. A shared drive is closed by its share name alone.
    const std::vector<std::string> accounts{ph_.Username(), model::GenShadowUsername(drive_id_)};
    log->Info("closing samba share for personal drive users {} before snapshot restore", fmt::join(accounts, ","));
    if (auto st = deps_.shares.close_user_share(ctx, std::string(kPersonalDriveShare), accounts); !st) {
      log->Warn("failed to close samba share for personal drive {} before snapshot restore: {}", ph_.Username(), st.error());
    }
    return;
  }
  if (!deps_.shares.close_share) return;
  log->Info("closing samba share {} before shared snapshot restore", ph_.SharedDriveName());
  if (auto st = deps_.shares.close_share(ctx, ph_.SharedDriveName()); !st) {
    log->Warn("failed to close samba share {} before shared snapshot restore: {}", ph_.SharedDriveName(), st.error());
  }
}

pellix::Status DriveController::RestoreSnapshot(const pellix::Context& ctx, const model::Uuid& snapshot_id,
                                                const std::vector<Option>& options) {
  PX_TRY(PoolGate());
  // Placed after the gate, so a restore refused for its pool does not cut off connected users.
  CloseSharesBeforeRestore(ctx);
  const auto cfg = Build(options);
  auto core_deps = deps_.core;
  core_deps.ctx = pellix::Context::Background();
  model::Snapshot s;
  s.id = snapshot_id;
  auto hooks = deps_.restore_hooks;
  // hooks is a copy, so dropping the acl hook for a personal drive leaves deps_ as it was.
  if (personal_) hooks.acl = nullptr;
  auto core = core::NewDriveSnapshotCore(core_deps, personal_, drive_id_, ph_, s, hooks);
  auto t = std::make_shared<task::SnapshotRestoreTask>(Base(), core, deps_.recycle, deps_.op_center, cfg.callback,
                                                       deps_.core.zfs);
  return Execute(t);
}

pellix::Status DriveController::DeleteSnapshot(const pellix::Context& ctx, const model::Uuid& snapshot_id,
                                               const std::vector<Option>& options) {
  PX_TRY(PoolGate());
  // Runs before the task is built, so a snapshot the WORM rules protect is refused without
  // anything being queued.
  if (auto worm = Worm()) {
    PX_TRY(worm->GateDelete(ctx, snapshot_id));
  }
  const auto cfg = Build(options);
  auto core_deps = deps_.core;
  core_deps.ctx = ctx;
  model::Snapshot s;
  s.id = snapshot_id;
  auto core = core::NewDriveSnapshotCore(core_deps, personal_, drive_id_, ph_, s);
  return Execute(
      std::make_shared<task::SnapshotDeleteTask>(Base(), core, cfg.callback, cfg.prioritized, cfg.deletion_failed));
}

pellix::Status DriveController::DeleteSnapshots(const pellix::Context& ctx, const std::vector<Option>& options) {
  PX_TRY(PoolGate());
  const auto cfg = Build(options);
  bool force = cfg.force;
  if (auto worm = Worm()) {
    // The store's answer replaces the caller's force flag, so the task must be given this local
    // variable and not cfg.force.
    PX_ASSIGN_OR_RETURN(force, worm->PrepareDeleteAll(ctx, force));
  }
  auto core_deps = deps_.core;
  core_deps.ctx = ctx;
  // No snapshot is passed because the task concerns all of the drive's snapshots and not a chosen
  // one.
  auto core = core::NewDriveSnapshotCore(core_deps, personal_, drive_id_, ph_, std::nullopt);
  return Execute(std::make_shared<task::SnapshotsDeleteTask>(Base(), core, force, cfg.callback));
}

pellix::Result<model::SnapshotSetting> DriveController::GetSnapshotSetting(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto conn, deps_.core.db->Acquire(ctx));
  const auto id = tvorm::ToString(drive_id_);
  // Turns the ORM's missing-record error into this package's kErrNotFound. Callers can then test
  // for the same error as with GetSnapshotPaused, which does not go through the ORM.
  auto missing = [](const pellix::Error& err) -> pellix::Error {
    if (pellix::Is(err, tvorm::kRecordNotFound)) return pellix::Wrap(errors::kErrNotFound, "snapshot setting");
    return err;
  };
  if (personal_) {
    auto row = tvorm::First(conn, model::PersonalDriveSnapshotSettingTable(), "WHERE user_id = $1::uuid ORDER BY id", id);
    if (!row) return pellix::Fail(missing(row.error()));
    // Returns just the part of the row that both kinds of drive have in common.
    return static_cast<model::SnapshotSetting>(*row);
  }
  auto row = tvorm::First(conn, model::SharedDriveSnapshotSettingTable(), "WHERE shared_drive_id = $1::uuid ORDER BY id", id);
  if (!row) return pellix::Fail(missing(row.error()));
  return static_cast<model::SnapshotSetting>(*row);
}

pellix::Result<bool> DriveController::GetSnapshotPaused(const pellix::Context& ctx) {
  // Ordered by id and limited to one row, which picks the same row as GetSnapshotSetting should a
  // drive have several.
  auto rows = deps_.core.db->Query(ctx,
                                   fmt::format("SELECT paused FROM {} WHERE {} = $1::uuid ORDER BY id LIMIT 1",
                                               personal_ ? "personal_drive_snapshot_settings" : "shared_drive_snapshot_settings",
                                               KeyColumn(personal_)),
                                   tvorm::ToString(drive_id_));
  if (!rows) return pellix::Fail(rows.error());
  // A missing setting is an error and does not mean unpaused, so a drive without one cannot take
  // snapshots.
  if (rows->empty()) return pellix::Fail(pellix::Wrap(errors::kErrNotFound, "snapshot setting"));
  return (*rows)[0][0].Bool();
}

// Writes two columns and leaves the schedule and the limits alone. It uses neither the gate nor a
// task, so hard retention changes the flag directly through RetentionDrive.
pellix::Status DriveController::SetSnapshotPaused(const pellix::Context& ctx, bool paused) {
  PX_ASSIGN_OR_RETURN(auto conn, deps_.core.db->Acquire(ctx));
  const auto id = tvorm::ToString(drive_id_);
  const auto set = tvorm::Params(paused, tvorm::Now());
  const std::vector<std::pair<std::string, pellix::database::Param>> values{{"paused", set[0]}, {"updated_at", set[1]}};
  auto n = personal_ ? tvorm::UpdateColumns(conn, model::PersonalDriveSnapshotSettingTable(), values,
                                            "user_id = $1::uuid", tvorm::Params(id))
                     : tvorm::UpdateColumns(conn, model::SharedDriveSnapshotSettingTable(), values,
                                            "shared_drive_id = $1::uuid", tvorm::Params(id));
  if (!n) return pellix::Fail(n.error());
  // An update that matches no row is not a database error, so the row count has to be tested to
  // notice a missing setting.
  if (*n == 0) return pellix::Fail(pellix::Wrap(errors::kErrNotFound, "snapshot setting"));
  return pellix::Ok();
}

pellix::Status DriveController::UpsertSnapshotSetting(const pellix::Context& ctx, const model::SnapshotSetting& setting,
                                                      const std::vector<Option>& options) {
  // The pool matters only if the schedule is going to run, so a disabled schedule can be stored
  // without passing the gate.
  if (setting.schedule.enable) {
    PX_TRY(PoolGate());
  }
  // A schedule that does not parse is refused before anything changes.
  if (setting.schedule.enable) {
    // Called for its status alone: the job it builds is not kept.
    PX_TRY(ScheduleJob(drive_id_, setting.schedule, {}));
  }
  const auto cfg = Build(options);
  auto core_deps = deps_.core;
  core_deps.ctx = ctx;
  auto core = std::make_shared<core::SettingCore>(core_deps, personal_, drive_id_, ph_, setting, deps_.schedules, deps_.job);
  return Execute(std::make_shared<task::SnapshotSettingUpsertTask>(Base(), core, cfg.callback));
}

pellix::Status DriveController::DeleteSnapshotSetting(const pellix::Context& ctx) {
  PX_TRY(PoolGate());
  // Removing the setting is also subject to the WORM rules, and a refusal comes before the task is
  // queued.
  if (auto worm = Worm()) {
    PX_TRY(worm->RejectDeleteAllIfImmutable(ctx));
  }
  auto core_deps = deps_.core;
  core_deps.ctx = ctx;
  auto core =
      std::make_shared<core::SettingCore>(core_deps, personal_, drive_id_, ph_, std::nullopt, deps_.schedules, deps_.job);
  return Execute(std::make_shared<task::SnapshotSettingDeleteTask>(Base(), core));
}

// Puts together the stored counts, the setting, the next scheduled time, a running restore and the
// deletion queue. Shared drives are refused, because the queries here read personal tables.
pellix::Result<model::SnapshotSummary> DriveController::GetSnapshotSummary(const pellix::Context& ctx) {
  if (!personal_) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid drive path"));
  const auto& log = deps_.core.logger;
  model::SnapshotSummary out;
  PX_ASSIGN_OR_RETURN(auto rows, deps_.core.db->Query(ctx,
                                                      "SELECT COUNT(*) AS total_count, "
                                                      "SUM(CASE WHEN locked = true THEN 1 ELSE 0 END) AS locked_count, "
                                                      "MAX(created_at) as last_snapshot_time "
                                                      "FROM personal_drive_snapshots WHERE user_id = $1::uuid "
                                                      "GROUP BY user_id",
                                                      tvorm::ToString(drive_id_)));
  // GROUP BY makes a drive without snapshots return no row, instead of one with null for the sum
  // and the latest time. The counts and the last time then keep their defaults.
  if (!rows.empty()) {
    PX_ASSIGN_OR_RETURN(out.total_count, rows[0][0].Int());
    PX_ASSIGN_OR_RETURN(out.locked_count, rows[0][1].Int());
    PX_TRY(tvorm::Codec<model::Time>::Decode(rows[0][2], out.last_snapshot_time));
  }
  PX_ASSIGN_OR_RETURN(auto setting, GetSnapshotSetting(ctx));
  out.setting_id = setting.id;
  out.max_count = setting.max_snapshots;
  out.schedule = setting.schedule;
  if (deps_.schedules) {
    auto next = deps_.schedules->GetNextScheduledTime(setting.schedule, drive_id_);
    // A schedule that is switched off leaves the next time unset; any other error ends the
    // summary.
    if (next) {
      out.next_snapshot_time = std::chrono::time_point_cast<model::Time::duration>(next->get_sys_time());
    } else if (!pellix::Is(next.error(), kErrScheduleNotEnabled)) {
      return pellix::Fail(next.error());
    }
  }
  auto restore = GetDeleteRestoreSnapshotInfo(*deps_.scheduler);
  if (!restore) {
    if (!IsAcceptableRestoreInfoError(restore.error())) {
      log->Error("failed to get delete restore snapshot info: {}", restore.error());
    }
  } else if (restore->drive_id != model::Uuid{}) {
    // A restore on any drive disables the restore trigger, but its deletions are added only to the
    // drive being restored.
    out.restore_trigger_disabled = true;
    if (restore->drive_id == drive_id_) {
      out.restoring_drive = true;
      out.deletion_count += restore->deletion_count;
    }
  }
  auto counts = GetSnapshotDeletionCountMap(*deps_.deletions);
  if (!counts) return pellix::Fail(pellix::Wrap(counts.error(), "get snapshot deletion cnt map"));
  auto age = deps_.deletions->OldestPendingDeletionAge();
  if (!age) {
    log->Warn("get oldest deletion age: {}, treating as 0", age.error());
    // An unreadable age is treated as fresh, so the summary still comes out and the number of
    // pending deletions still counts.
    age = std::chrono::nanoseconds{};
  }
  std::optional<double> ratio;
  // Looked up without ResolvePool because an error is not returned here: ratio stays empty and the
  // storage check is left out.
  auto pool = deps_.pool_of ? deps_.pool_of() : pellix::Result<std::string>(std::string());
  if (!pool) {
    log->Warn("resolve storage pool id: {}, skipping storage-low check", pool.error());
  } else {
    ratio = PoolAvailableRatio(*deps_.pools, *pool);
  }
  // counts->total covers the whole queue and not this drive's share, so other drives' deletions
  // can pause this one.
  out.pause_reason = PauseReasonFor(
      {.pool_ratio = ratio, .pending = counts->total, .oldest_age = *age, .setting_paused = setting.paused});
  // Follows from any reason, so it can be true while the stored setting says not paused.
  out.paused = !out.pause_reason.empty();
  // Added and not assigned, to keep what a restore contributed above: 3 from the restore and 2 in
  // the queue make 5.
  if (auto it = counts->personal.find(drive_id_); it != counts->personal.end()) out.deletion_count += it->second;
  if (deps_.core.zfs && deps_.coverage) {
    auto info = tvdc::snapshot::GetPersonalDriveStorageInfo(ctx, *deps_.coverage, ph_.Username());
    if (!info) return pellix::Fail(pellix::Wrap(info.error(), "get drive storage info"));
    out.coverage_size = info->unprotected_bytes;
  }
  return out;
}

}  // namespace tavix::snapshot
