#include "internal/remotebackup/task_manager.h"

#include <map>
#include <utility>

#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {

GetOption WithBriefMode() {
  return [](GetConfig& c) { c.brief_mode = true; };
}
GetOption WithRawDestination() {
  return [](GetConfig& c) { c.raw_destination = true; };
}
GetOption WithTaskIDs(std::vector<Uuid> ids) {
  return [ids = std::move(ids)](GetConfig& c) { c.task_ids = ids; };
}
GetOption WithUserID(const Uuid& id) {
  return [id](GetConfig& c) { c.user_id = id; };
}

namespace {

using pellix::Context;
using pellix::Error;
using pellix::Status;

GetConfig Apply(const std::vector<GetOption>& options) {
  GetConfig c;
  for (const auto& o : options) {
    if (o) o(c);
  }
  return c;
}

std::string IdText(const Uuid& id) { return tvorm::ToString(id); }

class taskManager final : public TaskManager {
 public:
  explicit taskManager(TaskManagerOptions o)
      : o_(std::move(o)), log_(o_.log ? o_.log : pellix::logger::Discard()), runs_(o_.db, log_) {}

  Status CreateTask(const Context& ctx, RemoteBackupTask& task) override;
  Status DeleteTask(const Context& ctx, const Uuid& id) override;
  pellix::Result<RemoteBackupTask> GetTask(const Context& ctx, const Uuid& id,
                                           const std::vector<GetOption>& options) override;
  pellix::Result<std::vector<RemoteBackupTask>> GetTasks(const Context& ctx,
                                                         const std::vector<GetOption>& options) override;
  Status CheckTaskRuns(const Context& ctx, const RunningFilter& filter) override {
    return runs_.CheckTaskRuns(ctx, filter);
  }

 private:
  std::string ConsoleName() const { return o_.system ? o_.system->ConsoleName() : std::string(); }
  // The schedule's job for the task, and the step that puts back the stored schedule.
  pellix::Result<rollback::Fn> ApplyScheduleWithUndo(const Uuid& task_id, const SnapshotSchedule& schedule);
  Status FillDetailedData(std::span<RemoteBackupTask> tasks);
  Status MergeTavosUsers(std::span<RemoteBackupTask> tasks);
  void FillRunProgress(std::span<RemoteBackupTask> tasks);
  Status CheckDestinationDirConflict(const Context& ctx, std::string_view remote_type, std::string_view remote_name,
                                     std::string_view task_name, std::string_view dir, std::string_view console_name);
  Status GuardWormDestination(const Context& ctx, std::string_view remote_type, std::string_view dir,
                              const std::optional<std::string>& device_id, bool keep, const Uuid& owner_id);
  void SyncXQSConfig(const Uuid& task_id) {
    if (o_.executor) o_.executor->SyncXQSConfig(task_id);
  }
  Status SoftDeleteXQSTask(const Context& ctx, RemoteBackupTask& task, rollback::Collection& undo);

  TaskManagerOptions o_;
  pellix::logger::LoggerPtr log_;
  RunRecords runs_;
};

pellix::Result<rollback::Fn> taskManager::ApplyScheduleWithUndo(const Uuid& task_id,
                                                                const SnapshotSchedule& schedule) {
  if (task_id == tvorm::kNilUuid) return pellix::Fail(kErrInvalidTaskID);
  PX_TRY(o_.schedules->ApplySchedule(task_id, schedule));
  return rollback::Fn([this, task_id]() -> Status {
    auto stored = GetTask(Context::Background(), task_id, {WithBriefMode()});
    // A task that was never stored keeps no job.
    if (!stored && pellix::Is(stored.error(), pellix::kNotFound)) return o_.schedules->ApplySchedule(task_id, {});
    if (!stored) return pellix::Fail(pellix::Wrap(stored.error(), "get original task err"));
    return o_.schedules->ApplySchedule(task_id, stored->schedule);
  });
}

pellix::Result<RemoteBackupTask> taskManager::GetTask(const Context& ctx, const Uuid& id,
                                                      const std::vector<GetOption>& options) {
  const GetConfig cfg = Apply(options);
  const auto& table = model::RemoteBackupTaskTable();
  auto fail = [&](const Error& err) {
    log_->Error("failed to get task: {}", err);
    return pellix::Fail(pellix::Wrap(Error(kErrInternal), "get task err"));
  };
  auto conn = o_.db->Acquire(ctx);
  if (!conn) return fail(conn.error());
  std::vector<RemoteBackupTask> found;
  const std::string sql = "SELECT " + table.select_list() + " FROM remote_backup_tasks WHERE id = $1 LIMIT 1";
  if (cfg.brief_mode) {
    // A plain scan: the creator, the peer console and the last run stay empty.
    auto rows = conn->Exec(sql, tvorm::Params(id));
    if (!rows) return fail(rows.error());
    if (!rows->empty()) {
      RemoteBackupTask t;
      if (auto st = table.Scan(*rows, 0, t); !st) return fail(st.error());
      found.push_back(std::move(t));
    }
  } else {
    auto rows = tvorm::Query(*conn, table, sql, id);
    if (!rows) return fail(rows.error());
    found = std::move(*rows);
  }
  if (found.empty()) return pellix::Fail(pellix::Wrap(Error(pellix::kNotFound), "task"));
  RemoteBackupTask task = std::move(found.front());
  task.remote.id = TaskRemoteName(task.id);
  if (!cfg.raw_destination) task.destination_dir = ResolveDestinationDir(task.destination_dir, ConsoleName());
  if (!cfg.brief_mode) PX_TRY(FillDetailedData(std::span<RemoteBackupTask>(&task, 1)));
  return task;
}

pellix::Result<std::vector<RemoteBackupTask>> taskManager::GetTasks(const Context& ctx,
                                                                    const std::vector<GetOption>& options) {
  const GetConfig cfg = Apply(options);
  auto fail = [&](const Error& err) {
    log_->Error("failed to get tasks: {}", err);
    return pellix::Fail(pellix::Wrap(Error(kErrInternal), "get tasks err"));
  };
  auto conn = o_.db->Acquire(ctx);
  if (!conn) return fail(conn.error());
  // Both filters stay in the statement; an empty list or a nil id switches one off.
  auto found = tvorm::Find(*conn, model::RemoteBackupTaskTable(),
                           "WHERE (cardinality($1::uuid[]) = 0 OR id = ANY($1)) AND ($2::uuid IS NULL OR user_id = $2)",
                           cfg.task_ids, cfg.user_id == tvorm::kNilUuid ? std::optional<Uuid>() : cfg.user_id);
  if (!found) return fail(found.error());
  const std::string console = cfg.raw_destination ? std::string() : ConsoleName();
  for (auto& t : *found) {
    t.remote.id = TaskRemoteName(t.id);
    if (!cfg.raw_destination) t.destination_dir = ResolveDestinationDir(t.destination_dir, console);
  }
  if (!cfg.brief_mode) PX_TRY(FillDetailedData(*found));
  return std::move(*found);
}

Status taskManager::MergeTavosUsers(std::span<RemoteBackupTask> tasks) {
  if (!o_.users) return pellix::Ok();
  std::map<Uuid, std::vector<RemoteBackupTask*>> groups;
  for (auto& t : tasks) {
    if (t.created_by.id != tvorm::kNilUuid) groups[t.created_by.id].push_back(&t);
  }
  std::vector<Error> failures;
  for (auto& [id, members] : groups) {
    auto user = o_.users->GetUser(IdText(id));
    if (!user) {
      failures.push_back(pellix::Wrapf(user.error(), "user {}", IdText(id)));
      continue;
    }
    for (auto* t : members) t->created_by.MergeTavosUser(*user);
  }
  if (failures.empty()) return pellix::Ok();
  log_->Error("failed to get TAVOS users: {}", pellix::Join(std::move(failures)));
  return pellix::Fail(kErrFailedToGetUserData);
}

void taskManager::FillRunProgress(std::span<RemoteBackupTask> tasks) {
  if (!o_.executor) return;
  for (auto& t : tasks) {
    if (!t.last_task_run || t.last_task_run->status != model::kRunInProgress) continue;
    auto stats = o_.executor->RunStats(t.id, t.last_task_run->id);
    if (!stats) continue;
    model::RemoteBackupTaskRunProgress p;
    if (stats->eta) p.eta = model::DurationSec{*stats->eta};
    p.progress = stats->progress;
    if (!stats->current_item.empty()) p.current_items.push_back(model::ProcessingItem{stats->current_item});
    t.last_task_run->progress = std::move(p);
  }
}

Status taskManager::FillDetailedData(std::span<RemoteBackupTask> tasks) {
  PX_TRY(MergeTavosUsers(tasks));
  if (o_.schedules) o_.schedules->UpdateNextRunTime(tasks);
  FillRunProgress(tasks);
  return pellix::Ok();
}

Status taskManager::CheckDestinationDirConflict(const Context& ctx, std::string_view remote_type,
                                                std::string_view remote_name, std::string_view task_name,
                                                std::string_view dir, std::string_view console_name) {
  if (remote_type == model::kRemoteRsync || remote_type == model::kRemoteXQS) return pellix::Ok();
  const std::string final_dir = GenFinalDestinationDir(remote_type, task_name, dir, console_name);
  auto listed = o_.dirs->ListDir(ctx, remote_name, final_dir);
  if (listed) return pellix::Fail(Error(kErrDestinationConflict, std::string(kErrDestinationConflict.text()) + ": " + final_dir));
  if (pellix::Is(listed.error(), kErrDirNotFound)) return pellix::Ok();
  return pellix::Fail(listed.error());
}

Status taskManager::GuardWormDestination(const Context& ctx, std::string_view remote_type, std::string_view dir,
                                         const std::optional<std::string>& device_id, bool keep,
                                         const Uuid& owner_id) {
  if (keep) return pellix::Ok();
  if (remote_type == model::kRemoteRsync || remote_type == model::kRemoteLocal) {
    if (!o_.drives) return pellix::Ok();
    return o_.drives->ValidateLocalWormDestination(ctx, dir, false);
  }
  if (remote_type != model::kRemoteKnav || !o_.peers || !device_id || device_id->empty()) return pellix::Ok();
  const std::string drive = FirstPathSegment(dir);
  if (drive.empty()) return pellix::Ok();
  auto sso = o_.peers->LookupSsoID(ctx, owner_id);
  if (!sso) {
    log_->Warn("worm dst guard: failed to resolve sso id for user {}, proceeding: {}", IdText(owner_id), sso.error());
    return pellix::Ok();
  }
  return o_.peers->ValidateRemoteWormDestination(ctx, *device_id, *sso, drive, false);
}

Status taskManager::CreateTask(const Context& ctx, RemoteBackupTask& task) {
  auto undo = rollback::NewCollection({rollback::WithLogger(log_), rollback::WithName("create remote backup task")});
  auto undo_all = [&] { (void)undo->Rollback(); };  // each step's failure is logged by the collection

  // 1. The schedule.
  auto sched_undo = ApplyScheduleWithUndo(task.id, task.schedule);
  if (!sched_undo) {
    log_->Error("failed to apply backup schedule: {}", sched_undo.error());
    undo_all();
    return pellix::Fail(pellix::Wrap(sched_undo.error(), "apply schedule err"));
  }
  undo->Append(*sched_undo);

  // 2. The task's own remote configuration.
  std::string remote_name;
  std::optional<std::string> given_config;
  const std::string type = task.remote.type;
  if (type == model::kRemoteLocal && task.remote.id.empty()) {
    if (auto st = o_.local->CheckLocalSrcDstOverlap(ctx, task.user_id, task.source_dirs.items, task.destination_dir);
        !st) {
      log_->Warn("local src/dst overlap check: {}", st.error());
      undo_all();
      return st;
    }
    auto created = o_.remotes->CreateStaticLocalRemote(ctx, task.id, task.user_id);
    if (!created) {
      log_->Error("failed to create local remote: {}", created.error());
      undo_all();
      return pellix::Fail(pellix::Wrap(created.error(), "create remote err"));
    }
    undo->Append(created->undo);
    task.remote = created->remote;
    remote_name = TaskRemoteName(task.id);
  } else if (type == model::kRemoteXQS) {
    RemoteBackupRemote r;
    r.type = std::string(model::kRemoteXQS);
    r.id = TaskRemoteName(task.id);
    task.remote = std::move(r);
    remote_name = task.remote.id;
  } else {
    const std::string given = task.remote.id;
    auto created = o_.remotes->CreateStaticRemote(ctx, task.id, given);
    if (!created) {
      log_->Error("failed to create remote: {}", created.error());
      undo_all();
      return pellix::Fail(pellix::Wrap(created.error(), "create remote err"));
    }
    undo->Append(created->undo);
    task.remote = created->remote;
    remote_name = given;
    given_config = given;
  }

  // 3. The destination drive of this console.
  if ((task.remote.type == model::kRemoteRsync || task.remote.type == model::kRemoteLocal) && o_.drives) {
    if (auto st = o_.drives->ValidateDestinationDriveStatus(ctx, task.destination_dir, task.user_id); !st) {
      log_->Warn("destination drive not usable for task {}: {}", IdText(task.id), st.error());
      undo_all();
      return st;
    }
  }
  // 4. Write-once drives.
  if (auto st = GuardWormDestination(ctx, task.remote.type, task.destination_dir, task.remote.tavix_device_id,
                                     task.keep_destination_data, task.user_id);
      !st) {
    log_->Warn("worm destination guard rejected task {} (dst \"{}\"): {}", IdText(task.id), task.destination_dir,
               st.error());
    undo_all();
    return st;
  }
  // 5. A folder of that name already at the destination.
  const std::string console = ConsoleName();
  if (auto st = CheckDestinationDirConflict(ctx, task.remote.type, remote_name, task.name, task.destination_dir, console);
      !st) {
    log_->Error("check destination conflict: {}", st.error());
    undo_all();
    return st;
  }
  // 6. The row, with what the model joins to it.
  {
    auto insert = [&]() -> Status {
      PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
      PX_TRY(tvorm::Insert(conn, model::RemoteBackupTaskTable(), task));
      return task.JoinData(conn);
    };
    if (auto st = insert(); !st) {
      log_->Error("failed to create task: {}", st.error());
      undo_all();
      if (tvorm::IsUniqueViolation(st.error())) return pellix::Fail(kErrConflictTaskName);
      return pellix::Fail(pellix::Wrap(Error(kErrInternal), "create task err"));
    }
  }
  task.remote.id = TaskRemoteName(task.id);
  // 7. The cloud copy of the configuration.
  SyncXQSConfig(task.id);
  // 8. A temporary configuration has served its purpose; another task's own stays.
  if (given_config && !IsStaticRemoteName(*given_config)) {
    if (auto deleted = o_.remotes->DeleteRemote(ctx, *given_config); !deleted) {
      log_->Warn("failed to delete legacy remote config {}: {}", *given_config, deleted.error());
    }
  }
  // 9. The record as readers see it.
  task.destination_dir = ResolveDestinationDir(task.destination_dir, console);
  return FillDetailedData(std::span<RemoteBackupTask>(&task, 1));
}

Status taskManager::SoftDeleteXQSTask(const Context& ctx, RemoteBackupTask& task, rollback::Collection& undo) {
  if (o_.executor) {
    if (auto st = o_.executor->StopAndWait(ctx, Error(kErrTaskStopped), task); !st) {
      log_->Error("failed to stop xqs task {}: {}", IdText(task.id), st.error());
    }
  }
  const auto now = tvorm::Now();
  RemoteBackupTaskRun marker;
  marker.id = tvorm::NewUuid();
  marker.created_at = marker.updated_at = marker.started_at = marker.finished_at = now;
  marker.trigger = std::string(kTriggerWipe);
  marker.status = std::string(model::kRunDeleted);
  marker.task_id = task.id;
  auto st = o_.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> Status {
    auto n = tvorm::UpdateColumns(tx, model::RemoteBackupTaskTable(), {{"deleted_at", tvorm::Bind(now)}}, "id = $1",
                                  tvorm::Params(task.id));
    if (!n) return pellix::Fail(pellix::Wrap(n.error(), "update deleted_at"));
    auto ins = tvorm::Insert(tx, model::RemoteBackupTaskRunTable(), marker);
    if (!ins) return pellix::Fail(pellix::Wrap(ins.error(), "insert delete marker"));
    return pellix::Ok();
  });
  if (!st) {
    log_->Error("failed to soft-delete xqs task {}: {}", IdText(task.id), st.error());
    (void)undo.Rollback();  // logged by the collection
    return pellix::Fail(pellix::Wrap(Error(kErrInternal), "soft-delete task err"));
  }
  task.deleted_at = now;
  if (o_.executor) o_.executor->DispatchRunFinished(task, marker);
  return pellix::Ok();
}

Status taskManager::DeleteTask(const Context& ctx, const Uuid& id) {
  PX_ASSIGN_OR_RETURN(auto task, GetTask(ctx, id, {}));
  auto undo = rollback::NewCollection({rollback::WithLogger(log_), rollback::WithName("delete remote backup task")});

  auto sched_undo = ApplyScheduleWithUndo(task.id, SnapshotSchedule{});
  if (!sched_undo) {
    log_->Error("failed to delete backup schedule: {}", sched_undo.error());
    return pellix::Fail(pellix::Wrap(sched_undo.error(), "apply empty schedule err"));
  }
  undo->Append(*sched_undo);

  auto remote_undo = o_.remotes->DeleteRemote(ctx, task.remote.id);
  if (!remote_undo) {
    log_->Error("failed to delete remote: {}", remote_undo.error());
    (void)undo->Rollback();  // logged by the collection
    return pellix::Fail(remote_undo.error());
  }
  undo->Append(*remote_undo);

  if (task.remote.type != model::kRemoteXQS) {
    auto removed = [&]() -> pellix::Result<std::int64_t> {
      PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
      return tvorm::Delete(conn, model::RemoteBackupTaskTable(), task);
    }();
    if (!removed) {
      log_->Error("failed to delete task: {}", removed.error());
      (void)undo->Rollback();  // logged by the collection
      return pellix::Fail(pellix::Wrap(Error(kErrInternal), "delete task err"));
    }
    if (o_.executor) {
      if (auto st = o_.executor->Stop(ctx, task); !st) log_->Error("failed to stop task {}: {}", IdText(task.id), st.error());
    }
    return pellix::Ok();
  }
  if (task.IsDeleted()) return pellix::Ok();
  return SoftDeleteXQSTask(ctx, task, *undo);
}

}  // namespace

std::shared_ptr<TaskManager> NewTaskManager(TaskManagerOptions options) {
  return std::make_shared<taskManager>(std::move(options));
}

}  // namespace tavix::remotebackup
