#include "internal/snapshot/controller.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/snapshot/core/setting_core.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/runs.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::snapshot {
namespace {

CallConfig Build(const std::vector<Option>& options, int default_limit = 0) {
  CallConfig c;
  c.limit = default_limit;
  for (const auto& o : options) {
    if (o) o(c);
  }
  return c;
}

std::string_view SnapshotTable(bool personal) { return personal ? "personal_drive_snapshots" : "shared_drive_snapshots"; }
std::string_view KeyColumn(bool personal) { return personal ? "user_id" : "shared_drive_id"; }

bool IsUniqueViolation(const pellix::Error& err) { return pellix::database::SqlState(err) == "23505"; }

}  // namespace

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
  return [cb = std::move(cb)](CallConfig& c) { c.callback = cb; };
}
Option WithPrioritized() {
  return [](CallConfig& c) { c.prioritized = true; };
}

DriveController::DriveController(ControllerDeps deps, bool personal, model::Uuid drive_id, drivepath::PathHelper ph)
    : deps_(std::move(deps)), personal_(personal), drive_id_(drive_id), ph_(std::move(ph)) {}

pellix::Status DriveController::PoolGate() const {
  pellix::Result<std::string> pool = deps_.pool_of ? deps_.pool_of() : pellix::Result<std::string>(std::string());
  if (!pool) pool = pellix::Fail(pellix::Wrap(pool.error(), "resolve service path"));
  return CheckSnapshotPoolNotStorageFound(*deps_.pools, pool, deps_.core.logger);
}

task::Base DriveController::Base() const {
  return task::Base{.logger = deps_.core.logger, .data_svc = deps_.data_svc, .background = deps_.core.background};
}

pellix::Status DriveController::Execute(task::TaskPtr t) const {
  return deps_.scheduler->Execute(tvorm::ToString(drive_id_), std::move(t));
}

std::optional<SharedDriveWormLocks> DriveController::Worm() const {
  if (personal_ || !deps_.worm_store) return std::nullopt;
  return SharedDriveWormLocks(deps_.worm_store, drive_id_, deps_.hold);
}

pellix::Status DriveController::TakeSnapshot(const pellix::Context& ctx, std::string_view trigger,
                                             const model::Snapshot& snapshot, const std::vector<Option>& options) {
  PX_TRY(PoolGate());
  if (snapshot.locked && deps_.core.zfs) return pellix::Fail(errors::kErrLockUnsupported);
  auto setting = GetSnapshotSetting(ctx);
  if (!setting) return pellix::Fail(pellix::Wrap(setting.error(), "get snapshot setting"));
  std::string pool_id;
  if (deps_.pool_of) {
    auto pool = deps_.pool_of();
    if (!pool) return pellix::Fail(pellix::Wrap(pool.error(), "resolve service path"));
    pool_id = *pool;
  }
  if (auto st = EnforceThrottle(*deps_.deletions, *deps_.pools, pool_id, setting->paused); !st) {
    auto cfg = Build(options);
    if (cfg.callback) cfg.callback(st, {});
    return st;
  }
  // Hard retention decides here whether the drive must make room first; while it is off
  // a take goes straight on.
  auto again = GetSnapshotSetting(ctx);
  if (!again) return pellix::Fail(pellix::Wrap(again.error(), "get snapshot setting"));
  if (again->paused) return pellix::Fail(errors::NewPausedError(std::string(kPauseReorganizing)));
  auto cfg = Build(options);

  auto run = std::make_shared<SnapshotRunWriter>(std::string(personal_ ? kRunTypeUser : kRunTypeSharedDrive),
                                                 deps_.core.db, deps_.core.logger, drive_id_);
  PX_TRY(run->Create(trigger));

  auto core_deps = deps_.core;
  core_deps.ctx = pellix::Context::Background();
  auto core = core::NewDriveSnapshotCore(core_deps, personal_, drive_id_, ph_, snapshot);
  const auto drive = tvorm::ToString(drive_id_);
  auto logger = deps_.core.logger;
  const bool personal = personal_;
  auto callback = [run, cb = cfg.callback, logger, drive, personal](const pellix::Status& st,
                                                                     const std::vector<model::Snapshot>& snaps) {
    if (!st) {
      (void)run->SetFailed(st.error());  // logged by the writer; the take's outcome stands
    } else if (snaps.empty()) {
      logger->Warn("operated snapshot is empty; {}: {}, run: {}", personal ? "user" : "shared drive", drive,
                   tvorm::ToString(run->RunID()));
      (void)run->SetSucceeded(model::Uuid{});
    } else {
      (void)run->SetSucceeded(snaps.front().id);
    }
    if (cb) cb(st, snaps);
  };
  auto start = [run] {
    (void)run->FixInvalidRunStatus();  // logged by the writer
    (void)run->SetInProgress();
  };
  auto t = std::make_shared<task::SnapshotTakeTask>(Base(), core, deps_.op_center, callback, start);
  if (auto st = Execute(t); !st) {
    (void)run->SetFailed(st.error());
    return st;
  }
  return pellix::Ok();
}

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
  if (!personal_ && update.locked && deps_.worm_store) {
    PX_ASSIGN_OR_RETURN(const bool worm, deps_.worm_store->DriveIsWorm(ctx, drive_id_));
    if (worm) return pellix::Fail(kErrDriveNotWorm);
  }
  if (update.locked && *update.locked && deps_.core.zfs) return pellix::Fail(errors::kErrLockUnsupported);
  std::vector<std::string> sets;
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
  if (sets.empty()) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto conn, deps_.core.db->Acquire(ctx));
  auto st = conn.Exec(fmt::format("UPDATE {} SET updated_at = now(), {} WHERE id = $1::uuid AND {} = $2::uuid",
                                  SnapshotTable(personal_), fmt::join(sets, ", "), KeyColumn(personal_)),
                      params);
  if (!st) {
    if (IsUniqueViolation(st.error())) return pellix::Fail(kErrDuplicateKey);
    return pellix::Fail(st.error());
  }
  task::Base base = Base();
  base.Refresh();
  return pellix::Ok();
}

pellix::Status DriveController::UpdateSnapshotWormLock(const pellix::Context& ctx, const model::Uuid& snapshot_id,
                                                       const model::SnapshotWormConfig& lock) {
  if (personal_) return pellix::Fail(kErrDriveNotWorm);
  PX_TRY(PoolGate());
  auto worm = Worm();
  if (!worm) return pellix::Fail(kErrDriveNotWorm);
  return worm->Update(ctx, snapshot_id, lock);
}

void DriveController::CloseSharesBeforeRestore(const pellix::Context& ctx) const {
  if (deps_.core.zfs) return;
  const auto& log = deps_.core.logger;
  if (personal_) {
    if (!deps_.shares.close_user_share) return;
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
  CloseSharesBeforeRestore(ctx);
  const auto cfg = Build(options);
  auto core_deps = deps_.core;
  core_deps.ctx = pellix::Context::Background();
  model::Snapshot s;
  s.id = snapshot_id;
  auto hooks = deps_.restore_hooks;
  if (personal_) hooks.acl = nullptr;
  auto core = core::NewDriveSnapshotCore(core_deps, personal_, drive_id_, ph_, s, hooks);
  auto t = std::make_shared<task::SnapshotRestoreTask>(Base(), core, deps_.recycle, deps_.op_center, cfg.callback,
                                                       deps_.core.zfs);
  return Execute(t);
}

pellix::Status DriveController::DeleteSnapshot(const pellix::Context& ctx, const model::Uuid& snapshot_id,
                                               const std::vector<Option>& options) {
  PX_TRY(PoolGate());
  if (auto worm = Worm()) {
    PX_TRY(worm->GateDelete(ctx, snapshot_id));
  }
  const auto cfg = Build(options);
  auto core_deps = deps_.core;
  core_deps.ctx = ctx;
  model::Snapshot s;
  s.id = snapshot_id;
  auto core = core::NewDriveSnapshotCore(core_deps, personal_, drive_id_, ph_, s);
  return Execute(std::make_shared<task::SnapshotDeleteTask>(Base(), core, cfg.callback, cfg.prioritized));
}

pellix::Status DriveController::DeleteSnapshots(const pellix::Context& ctx, const std::vector<Option>& options) {
  PX_TRY(PoolGate());
  const auto cfg = Build(options);
  bool force = cfg.force;
  if (auto worm = Worm()) {
    PX_ASSIGN_OR_RETURN(force, worm->PrepareDeleteAll(ctx, force));
  }
  auto core_deps = deps_.core;
  core_deps.ctx = ctx;
  auto core = core::NewDriveSnapshotCore(core_deps, personal_, drive_id_, ph_, std::nullopt);
  return Execute(std::make_shared<task::SnapshotsDeleteTask>(Base(), core, force, cfg.callback));
}

pellix::Result<model::SnapshotSetting> DriveController::GetSnapshotSetting(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto conn, deps_.core.db->Acquire(ctx));
  const auto id = tvorm::ToString(drive_id_);
  auto missing = [](const pellix::Error& err) -> pellix::Error {
    if (pellix::Is(err, tvorm::kRecordNotFound)) return pellix::Wrap(errors::kErrNotFound, "snapshot setting");
    return err;
  };
  if (personal_) {
    auto row = tvorm::First(conn, model::PersonalDriveSnapshotSettingTable(), "WHERE user_id = $1::uuid ORDER BY id", id);
    if (!row) return pellix::Fail(missing(row.error()));
    return static_cast<model::SnapshotSetting>(*row);
  }
  auto row = tvorm::First(conn, model::SharedDriveSnapshotSettingTable(), "WHERE shared_drive_id = $1::uuid ORDER BY id", id);
  if (!row) return pellix::Fail(missing(row.error()));
  return static_cast<model::SnapshotSetting>(*row);
}

pellix::Status DriveController::UpsertSnapshotSetting(const pellix::Context& ctx, const model::SnapshotSetting& setting,
                                                      const std::vector<Option>& options) {
  if (setting.schedule.enable) {
    PX_TRY(PoolGate());
  }
  // A schedule that does not parse is refused before anything changes.
  if (setting.schedule.enable) {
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
  if (auto worm = Worm()) {
    PX_TRY(worm->RejectDeleteAllIfImmutable(ctx));
  }
  auto core_deps = deps_.core;
  core_deps.ctx = ctx;
  auto core =
      std::make_shared<core::SettingCore>(core_deps, personal_, drive_id_, ph_, std::nullopt, deps_.schedules, deps_.job);
  return Execute(std::make_shared<task::SnapshotSettingDeleteTask>(Base(), core));
}

}  // namespace tavix::snapshot
