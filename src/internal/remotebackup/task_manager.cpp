/*
 * Carries each remote backup task through its life and keeps its database row, scheduler job,
 * remote configuration and destination folder in step. Creating, patching and deleting change
 * these places one after another, collect an undo step for each reversible change and roll back
 * when a step up to the write of the row fails. Runs go to an executor on separate threads; a set
 * of remote names under one mutex keeps a run from starting while its folder is moved. A new
 * console name arrives through a stream, or directly when there is none, and the folders are then
 * moved task by task. Callbacks handed out hold weak references, so a shared pointer must own the
 * manager, as the factory at the end arranges.
 */
#include "internal/remotebackup/task_manager.h"

#include <fcntl.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "internal/remotebackup/clean.h"
#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/schedule.h"
#include "internal/systemevent/builders.h"
#include "internal/xqsbackup/paused.h"
#include "pellix/fileio/beneath.h"
#include "pellix/thread/owner_guard.h"
#include "pellix/thread/reaper.h"
#include "pkg/tvorm/orm.h"
#include "settings_backups.pb.h"
#include "tvstream/rename_request.pb.h"

namespace tavix::remotebackup {

// In GetTask this also swaps the joined query for a plain scan. GetTasks sends the same query
// either way and leaves out just the detail step (creator data, next run time, progress).
GetOption WithBriefMode() {
  return [](GetConfig& c) { c.brief_mode = true; };
}
// Keeps destination_dir exactly as stored instead of resolving it with the console's name. Needed
// by callers that write the value back or build the folder for a different console name.
GetOption WithRawDestination() {
  return [](GetConfig& c) { c.raw_destination = true; };
}
// Read by GetTasks alone. An empty list switches the filter off, so it selects every task and not
// none. The lambda copies its ids on each call, which lets one option be applied more than once.
GetOption WithTaskIDs(std::vector<Uuid> ids) {
  return [ids = std::move(ids)](GetConfig& c) { c.task_ids = ids; };
}
// The nil id means "no filter"; it does not select tasks without a user.
GetOption WithUserID(const Uuid& id) {
  return [id](GetConfig& c) { c.user_id = id; };
}

namespace {

using pellix::Context;
using pellix::Error;
using pellix::Status;

// Options run in the given order, so the later of two that set the same field wins. An empty
// option is skipped instead of being called.
GetConfig Apply(const std::vector<GetOption>& options) {
  GetConfig c;
  for (const auto& o : options) {
    if (o) o(c);
  }
  return c;
}

std::string IdText(const Uuid& id) { return tvorm::ToString(id); }

constexpr std::string_view kRenameStreamName = "REMOTEBACKUP-DIR-RENAME";

class taskManager final : public TaskManager, public std::enable_shared_from_this<taskManager> {
 public:
  // The comma expression checks the options before they are moved from; the reverse order would
  // check an emptied object. The remaining initialisers read o_, which works because it is
  // declared ahead of the members built from it.
  explicit taskManager(TaskManagerOptions o)
      : o_((pellix::MustHave(o.Check()), std::move(o))),
        log_(o_.log ? o_.log : pellix::logger::Discard()),
        runs_(o_.db, log_),
        exec_(o_.run_executor) {
    if (!exec_) {
      exec_ = NewBackupTaskExecutor({.log = log_,
                                     .db = o_.db,
                                     .events = o_.events,
                                     .worker = o_.worker,
                                     .system = o_.system,
                                     .sources = o_.sources,
                                     .nfs = o_.nfs,
                                     .notifications = o_.notifications,
                                     .hooks = o_.hooks,
                                     .parallel_tasks = o_.parallel_tasks});
    }
    // A separately supplied executor is kept; otherwise both pointers name the same one. Stops,
    // run stats, configuration syncs and the delete announcement go through o_.executor, while
    // starts, hooks, freezing and the worker go through exec_.
    if (!o_.executor) o_.executor = exec_;
    if (o_.stream != nullptr) {
      // Registered in the body and not in the initialiser list: guard_ is the last member, so its
      // reference can be taken only once all members exist. A request that arrives after the
      // manager is gone is answered with Ok and touches nothing.
      rename_client_.emplace(tvstream::RegisterService<::remotebackup::RenameRequest>(
          *o_.stream, log_, std::string(kRenameStreamName), [ref = guard_.ref()](const ::remotebackup::RenameRequest& req) {
            return ref.With([&](taskManager& self) { return self.HandleConsoleRename(req); }, pellix::Ok());
          }));
    }
  }

  Status CreateTask(const Context& ctx, RemoteBackupTask& task) override;
  Status DeleteTask(const Context& ctx, const Uuid& id) override;
  pellix::Result<RemoteBackupTask> GetTask(const Context& ctx, const Uuid& id, const std::vector<GetOption>& options) override;
  pellix::Result<std::vector<RemoteBackupTask>> GetTasks(const Context& ctx, const std::vector<GetOption>& options) override;
  pellix::Result<RemoteBackupTask> PatchTask(const Context& ctx, const Uuid& id, const RemoteBackupTaskUpdate& update,
                                             bool force) override;
  // The key is the name that TaskRemoteName gives, the same one the renaming flag is stored under.
  // RunTaskAsync asks here before it starts a run.
  bool IsTaskDstDirRenaming(std::string_view remote_name) const override {
    std::lock_guard lock(rename_mu_);
    return dst_dir_renaming_.contains(std::string(remote_name));
  }
  // Two overloads share this name: this one asks the run records with a filter, while the one
  // without parameters hands the check to the executor.
  Status CheckTaskRuns(const Context& ctx, const RunningFilter& filter) override { return runs_.CheckTaskRuns(ctx, filter); }
  void OnConsoleNameChanged(std::string_view old_name, std::string_view new_name) override;
  // Works once: the next console rename request that gets handled uses the mark up and clears it.
  // Setting it twice before that request still suppresses just one.
  void SuppressNextConsoleRename() override {
    std::lock_guard lock(rename_mu_);
    suppress_console_rename_ = true;
  }
  Status RemoveDstDirRenameRequiredAlert(const Context& ctx, const Uuid& task_id) override;

  // Runs waiting in the background keep the executor, never the manager.
  ~taskManager() override { run_threads_.JoinAll(); }

  Status RunTaskAsync(const Context& ctx, const Uuid& id, std::string_view trigger, std::shared_ptr<RunDoneQueue> done) override;
  Status StopTask(const Context& ctx, const Uuid& id) override;
  Status OperateBatchTasks(const Context& ctx, std::string_view op, const std::vector<Uuid>& ids) override;
  Status CheckTaskHealth(const Context& ctx, const RemoteBackupTask& task) override;
  void CheckTaskRuns() override;
  void StartWorker() override { exec_->StartWorker(); }
  void StopWorker() override { exec_->StopWorker(); }
  void OnUSBDriveEjected(const Context& ctx, const std::vector<std::string>& drive_ids) override;
  void OnRemoteAccessChanged() override;
  TaskPostUserDeleteFn PostUserDelete() override;
  Status MarkXQSInheritancePending(const Context& ctx, const Uuid& id) override;
  pellix::Result<bool> ClearXQSInheritancePending(const Context& ctx, const Uuid& id) override;
  Status CompleteAllXQSInheritance(const Context& ctx) override;
  Status PauseXQSForOwnerTransfer(const Context& ctx) override;
  pellix::Result<ErrorListInfo> GetTaskRunErrorList(const Context& ctx, const Uuid& run_id, std::string_view file_name) override;
  std::unique_ptr<cleanup::housekeeper::HouseKeeper> HouseKeeper(std::vector<std::string> paths) override;
  pellix::Result<model::RemoteBackupScheduleOverview> GetScheduleOverview(
      const Context& ctx, const std::vector<ScheduleOverviewOption>& options) override;
  std::shared_ptr<BackupTaskExecutor> Executor() const override { return exec_; }
  std::shared_ptr<ScheduleTaskManager> ScheduleTasks() override;

 private:
  Status PauseTask(const Context& ctx, const Uuid& id);
  Status ResumeTask(const Context& ctx, const Uuid& id);
  // Whether the cloud-storage pause keeps the task from running with that trigger; a
  // manual start is refused with an error.
  pellix::Result<bool> XQSPauseBlocksRun(const Context& ctx, const RemoteBackupTask& task, std::string_view trigger);
  // Applies the schedule, then stores its "schedule_enable"; undoes the first when the
  // second fails.
  Status ApplyScheduleState(const Context& ctx, const Uuid& id, const SnapshotSchedule& schedule);
  // Sets "schedule_enable"; an id without a row changes nothing.
  Status WriteScheduleEnable(const Context& ctx, const Uuid& id, bool enable);
  // The ids of the cloud-storage tasks matching the condition (after the type).
  pellix::Result<std::vector<Uuid>> XQSTaskIDs(const Context& ctx, std::string_view condition);

  Status HandleConsoleRename(const ::remotebackup::RenameRequest& req);
  // One update of the task's marks; logs and returns a failure.
  Status MarkTask(const RemoteBackupTask& task, const std::vector<std::string>& columns, const RemoteBackupTask& values,
                  std::string_view what, std::string_view done);
  // Without an event sink both forms of the event are dropped silently, so callers need no check
  // of their own.
  void Report(model::SysEvent legacy, std::unique_ptr<const sysevent::Message> message) {
    if (o_.events) o_.events->ProcessAndReportNewEvent(std::move(legacy), std::move(message));
  }
  // Empty when no system source is configured. The rename handler takes an empty name as "not
  // ready yet" and gives up; the other callers pass it on to the folder resolution as it is.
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
  // Called after the row has been written, so that what is synced can reflect the new state. The
  // task's type is not checked here; creation and patching call it for every kind of task.
  void SyncXQSConfig(const Uuid& task_id) {
    if (o_.executor) o_.executor->SyncXQSConfig(task_id);
  }
  Status SoftDeleteXQSTask(const Context& ctx, RemoteBackupTask& task, rollback::Collection& undo);

  pellix::Result<std::string> ResolveNewRemoteType(const Context& ctx, const RemoteBackupRemote& requested);
  // The remote's renaming flag, held while the object lives.
  class RenamingFlag {
   public:
    RenamingFlag(taskManager* m, std::string name) : m_(m), name_(std::move(name)) {}
    ~RenamingFlag();
    // The destructor takes the name out of the set, so a copy would clear the flag while the
    // original still counts on it.
    RenamingFlag(const RenamingFlag&) = delete;
    RenamingFlag& operator=(const RenamingFlag&) = delete;

   private:
    // Not owned. The flags are locals of the manager's own methods and must not outlive it, since
    // the destructor locks the manager's mutex.
    taskManager* m_;
    std::string name_;
  };
  // None when the remote's folder is being moved already.
  std::optional<RenamingFlag> SetTaskDstDirRenaming(const std::string& remote_name);
  Status RenameRemoteDir(const Context& ctx, const std::string& remote_name, const std::string& from, const std::string& to);
  // The move itself; the caller holds the remote's renaming flag.
  Status MoveRemoteDir(const Context& ctx, const std::string& remote_name, const std::string& from, const std::string& to);
  Status WriteColumns(const Context& ctx, const Uuid& id, const RemoteBackupTask& values,
                      const std::vector<std::string>& columns);

  // Must stay the first member: the logger, the run records and the executor below are initialised
  // from it in declaration order.
  TaskManagerOptions o_;
  pellix::logger::LoggerPtr log_;
  RunRecords runs_;
  // Mutable so that the const query for a running move can lock it. Held just for the short
  // accesses to the set and the suppress mark, never during a database or remote call.
  mutable std::mutex rename_mu_;
  std::set<std::string> dst_dir_renaming_;  // guarded by rename_mu_
  bool suppress_console_rename_ = false;    // guarded by rename_mu_
  // Empty when no stream is configured; console renames are then handled directly on the caller's
  // thread.
  std::optional<tvstream::Client<::remotebackup::RenameRequest>> rename_client_;
  // Shared, because each run thread takes its own copy of the pointer and so needs nothing from
  // the manager.
  std::shared_ptr<BackupTaskExecutor> exec_;
  pellix::thread::Reaper run_threads_;  // each run's thread, joined once it has ended
  // The rename stream's handler reaches the manager only while it lives; released first.
  pellix::thread::OwnerGuard<taskManager> guard_{this};
};

// Used to decide whether a patch may change a task's kind. SMB, rsync, local and Knav count as not
// cloud, and so does an empty type.
bool IsCloudType(std::string_view t) {
  for (auto c : {model::kRemoteGoogleDrive, model::kRemoteOneDrive, model::kRemoteDropbox, model::kRemoteS3, model::kRemoteWasabi,
                 model::kRemoteB2, model::kRemoteXQS}) {
    if (t == c) return true;
  }
  return false;
}

// Lists the finished states, so a status it does not know counts as still running, as does
// kRunDeleting. This is the cautious reading for callers that want to move or rename a folder. An
// empty status counts as finished.
bool IsFinishedStatus(std::string_view s) {
  return s.empty() || s == model::kRunSucceeded || s == model::kRunFailed || s == model::kRunPartiallySuccessful ||
         s == model::kRunCancelled || s == model::kRunDeleted;
}

// These columns are written together whenever a task gets a new remote. Writing just the changed
// ones would leave values of the former remote, such as its access key, beside the new type.
const std::vector<std::string>& RemoteColumns() {
  static const std::vector<std::string> cols{"remote_type",
                                             "remote_ip",
                                             "remote_port",
                                             "remote_username",
                                             "remote_transport",
                                             "remote_tavix_device_id",
                                             "remote_oauth2_account",
                                             "remote_access_key",
                                             "remote_root_path",
                                             "remote_account_id",
                                             "remote_encrypted_secret"};
  return cols;
}

// Changes the scheduler at once and returns the way back. The undo step does not remember the old
// schedule but reads it from the row, so callers must write the row after this call: while the row
// is unchanged, it still holds the state to return to. The step captures the manager and has to
// run while the manager lives.
pellix::Result<rollback::Fn> taskManager::ApplyScheduleWithUndo(const Uuid& task_id, const SnapshotSchedule& schedule) {
  // Refused before the scheduler is touched, so no job can end up under the nil id.
  if (task_id == tvorm::kNilUuid) return pellix::Fail(kErrInvalidTaskID);
  PX_TRY(o_.schedules->ApplySchedule(task_id, schedule));
  return rollback::Fn([this, task_id]() -> Status {
    // Read on a context of its own: the rollback may be running precisely because the caller's
    // context has ended.
    auto stored = GetTask(Context::Background(), task_id, {WithBriefMode()});
    // A task that was never stored keeps no job.
    if (!stored && pellix::Is(stored.error(), pellix::kNotFound)) return o_.schedules->ApplySchedule(task_id, {});
    if (!stored) return pellix::Fail(pellix::Wrap(stored.error(), "get original task err"));
    return o_.schedules->ApplySchedule(task_id, stored->schedule);
  });
}

// A missing row is kNotFound, while database failures are logged and returned as kErrInternal.
// Soft-deleted tasks are found too, since the statement does not look at deleted_at; callers that
// must refuse them check IsDeleted.
pellix::Result<RemoteBackupTask> taskManager::GetTask(const Context& ctx, const Uuid& id, const std::vector<GetOption>& options) {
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
  // The remote's id is derived from the task's id on every read, so callers always see the name of
  // the task's own configuration, whatever configuration the task was created from.
  task.remote.id = TaskRemoteName(task.id);
  if (!cfg.raw_destination) task.destination_dir = ResolveDestinationDir(task.destination_dir, ConsoleName());
  // A failure here, for instance a creator who cannot be looked up, fails the whole read although
  // the row was found. Internal callers that do not need these details ask for brief mode.
  if (!cfg.brief_mode) PX_TRY(FillDetailedData(std::span<RemoteBackupTask>(&task, 1)));
  return task;
}

// Soft-deleted tasks are part of the result, as in GetTask. An empty result is a success, not
// kNotFound.
pellix::Result<std::vector<RemoteBackupTask>> taskManager::GetTasks(const Context& ctx, const std::vector<GetOption>& options) {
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
  // Read once for the whole list, so that every folder is resolved with the same name even if the
  // console is renamed meanwhile.
  const std::string console = cfg.raw_destination ? std::string() : ConsoleName();
  for (auto& t : *found) {
    t.remote.id = TaskRemoteName(t.id);
    if (!cfg.raw_destination) t.destination_dir = ResolveDestinationDir(t.destination_dir, console);
  }
  if (!cfg.brief_mode) PX_TRY(FillDetailedData(*found));
  return std::move(*found);
}

// Groups the tasks by creator so that each user is looked up once: five tasks of two creators cost
// two lookups. A failed lookup does not stop the others, whose data is still merged, but the call
// as a whole then fails. Tasks with a nil creator are passed over.
Status taskManager::MergeTavosUsers(std::span<RemoteBackupTask> tasks) {
  if (!o_.users) return pellix::Ok();
  std::map<Uuid, std::vector<RemoteBackupTask*>> groups;
  // The groups keep pointers into the span. They stay valid because the tasks are changed in place
  // and the span is never resized here.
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

// Progress lives in the executor and not in the row, so it is asked for per running task. When the
// executor has no stats for that run, progress simply stays unset.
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

// Merging the users is the one step that can fail, and it comes first, so on a failure the other
// two are not tried. Progress needs last_task_run, which has to be filled by the read before this
// call.
Status taskManager::FillDetailedData(std::span<RemoteBackupTask> tasks) {
  PX_TRY(MergeTavosUsers(tasks));
  if (o_.schedules) o_.schedules->UpdateNextRunTime(tasks);
  FillRunProgress(tasks);
  return pellix::Ok();
}

// The logic is inverted: the good outcome is a listing that fails with kErrDirNotFound. A folder
// that can be listed is a conflict, and any other error is passed on because it leaves the
// question open. Rsync and XQS tasks are exempt.
Status taskManager::CheckDestinationDirConflict(const Context& ctx, std::string_view remote_type, std::string_view remote_name,
                                                std::string_view task_name, std::string_view dir, std::string_view console_name) {
  if (remote_type == model::kRemoteRsync || remote_type == model::kRemoteXQS) return pellix::Ok();
  const std::string final_dir = GenFinalDestinationDir(remote_type, task_name, dir, console_name);
  auto listed = o_.dirs->ListDir(ctx, remote_name, final_dir);
  if (listed) return pellix::Fail(Error(kErrDestinationConflict, std::string(kErrDestinationConflict.text()) + ": " + final_dir));
  if (pellix::Is(listed.error(), kErrDirNotFound)) return pellix::Ok();
  return pellix::Fail(listed.error());
}

// Which check applies depends on the remote: rsync and local destinations are tested on this
// console's drives, Knav ones through the peer, and other kinds pass. A task that keeps its
// destination data passes before any of this.
Status taskManager::GuardWormDestination(const Context& ctx, std::string_view remote_type, std::string_view dir,
                                         const std::optional<std::string>& device_id, bool keep, const Uuid& owner_id) {
  if (keep) return pellix::Ok();
  if (remote_type == model::kRemoteRsync || remote_type == model::kRemoteLocal) {
    if (!o_.drives) return pellix::Ok();
    return o_.drives->ValidateLocalWormDestination(ctx, dir, false);
  }
  // A Knav destination is checked just when a peer service and a device id are both present; with
  // either missing there is nobody to ask.
  if (remote_type != model::kRemoteKnav || !o_.peers || !device_id || device_id->empty()) return pellix::Ok();
  const std::string drive = FirstPathSegment(dir);
  if (drive.empty()) return pellix::Ok();
  auto sso = o_.peers->LookupSsoID(ctx, owner_id);
  // The guard does not block on a failed id lookup: the task goes ahead and the log keeps the
  // reason.
  if (!sso) {
    log_->Warn("worm dst guard: failed to resolve sso id for user {}, proceeding: {}", IdText(owner_id), sso.error());
    return pellix::Ok();
  }
  return o_.peers->ValidateRemoteWormDestination(ctx, *device_id, *sso, drive, false);
}

// A destination folder names a place beneath the remote's root: ".." elements would take
// the backup (and the folder checks and renames on its way) outside it.
static bool EscapesRoot(std::string_view dir) {
  // Compares whole elements, so "a..b" passes. For "a/../b" the first round sees "a" (0 to 1), the
  // second starts at 2, ends at 4 and finds "..". After the last element start becomes size + 1,
  // which ends the loop; an empty string takes one round and gives false.
  std::size_t start = 0;
  while (start <= dir.size()) {
    // When no slash is left, find returns npos, and min turns it into the end of the string.
    const auto end = std::min(dir.find('/', start), dir.size());
    if (dir.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The caller provides the task with its id already set; a nil id is refused in the first step.
// Whatever can refuse the task comes before the insert, and each failure up to and including it
// runs the undo steps collected so far. From the insert on, nothing is undone. The passed record
// is changed along the way, even when the call fails.
Status taskManager::CreateTask(const Context& ctx, RemoteBackupTask& task) {
  if (EscapesRoot(task.destination_dir)) return pellix::Fail(kErrInvalidRemote);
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
  // A local remote that comes with an id already has a configuration and takes the last branch
  // like the other kinds. Without an id, one is made here, after making sure that the source and
  // destination folders do not overlap.
  if (type == model::kRemoteLocal && task.remote.id.empty()) {
    if (auto st = o_.local->CheckLocalSrcDstOverlap(ctx, task.user_id, task.source_dirs.items, task.destination_dir); !st) {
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
    // Cloud tasks get a bare record of type and id. Other remote fields the caller sent are
    // dropped, and as no configuration is created, there is nothing to undo.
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
    // Remembered for step 8, which may remove this configuration once the row is stored. The other
    // two branches leave it unset, so nothing is removed for them.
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
    log_->Warn("worm destination guard rejected task {} (dst \"{}\"): {}", IdText(task.id), task.destination_dir, st.error());
    undo_all();
    return st;
  }
  // 5. A folder of that name already at the destination.
  const std::string console = ConsoleName();
  if (auto st = CheckDestinationDirConflict(ctx, task.remote.type, remote_name, task.name, task.destination_dir, console); !st) {
    log_->Error("check destination conflict: {}", st.error());
    undo_all();
    return st;
  }
  // 6. The row, with what the model joins to it.
  {
    // Once the row is stored the task exists: what the model joins to it is read on a
    // context of its own, and a failure there is logged, never undone as a failed creation.
    auto insert = [&]() -> Status {
      PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
      return tvorm::Insert(conn, model::RemoteBackupTaskTable(), task);
    };
    if (auto st = insert(); st) {
      auto joined = [&]() -> Status {
        PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(pellix::Context::Background()));
        return task.JoinData(conn);
      }();
      if (!joined) log_->Warn("created task {}, but reading its joined data failed: {}", IdText(task.id), joined.error());
    } else {
      log_->Error("failed to create task: {}", st.error());
      undo_all();
      // A clash with a unique key is reported as a taken task name. Other database errors are just
      // logged in detail, and the caller gets kErrInternal.
      if (tvorm::IsUniqueViolation(st.error())) return pellix::Fail(kErrConflictTaskName);
      return pellix::Fail(pellix::Wrap(Error(kErrInternal), "create task err"));
    }
  }
  // Whichever branch set the remote, the caller gets the id that a later GetTask would show.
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

// Keeps the task's row and its runs: the row gets a deletion time, and a finished marker run of
// status kRunDeleted records the deletion. The caller has already cleared the schedule and deleted
// the remote configuration; its collection is passed in so that both can be put back if the
// transaction fails.
Status taskManager::SoftDeleteXQSTask(const Context& ctx, RemoteBackupTask& task, rollback::Collection& undo) {
  if (o_.executor) {
    // Waits for the current run to end before the task is marked. If stopping fails, the deletion
    // goes on and just the log tells of it.
    if (auto st = o_.executor->StopAndWait(ctx, Error(kErrTaskStopped), task); !st) {
      log_->Error("failed to stop xqs task {}: {}", IdText(task.id), st.error());
    }
  }
  // One timestamp serves the deletion mark and all four times of the marker run, so they agree
  // exactly and the marker has no duration.
  const auto now = tvorm::Now();
  RemoteBackupTaskRun marker;
  marker.id = tvorm::NewUuid();
  marker.created_at = marker.updated_at = marker.started_at = marker.finished_at = now;
  marker.trigger = std::string(kTriggerWipe);
  marker.status = std::string(model::kRunDeleted);
  marker.task_id = task.id;
  // The mark and the marker run are stored in one transaction, so there is never a deleted task
  // without its marker or a marker for a task that still lives.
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
  // The copy in memory is marked after the commit and before the announcement, so those who
  // receive the finished run see the task as deleted.
  task.deleted_at = now;
  if (o_.executor) o_.executor->DispatchRunFinished(task, marker);
  return pellix::Ok();
}

// The schedule goes first, so that no scheduled run starts while the rest is taken down, then the
// remote configuration, then the database part. XQS tasks are kept as marked rows, and other kinds
// are removed together with their runs. Deleting an already deleted XQS task again is a success.
Status taskManager::DeleteTask(const Context& ctx, const Uuid& id) {
  PX_ASSIGN_OR_RETURN(auto task, GetTask(ctx, id, {}));
  auto undo = rollback::NewCollection({rollback::WithLogger(log_), rollback::WithName("delete remote backup task")});

  auto sched_undo = ApplyScheduleWithUndo(task.id, SnapshotSchedule{});
  if (!sched_undo) {
    log_->Error("failed to delete backup schedule: {}", sched_undo.error());
    // Nothing has been collected at this point, so there is nothing to roll back.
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
    // The task's runs go with it, in one transaction: runs left behind would clash with
    // the same runs when a configuration restore brings the task back.
    auto removed = o_.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> Status {
      auto runs = tx.Query("DELETE FROM remote_backup_task_runs WHERE task_id = $1::uuid", IdText(task.id));
      if (!runs) return pellix::Fail(runs.error());
      auto gone = tvorm::Delete(tx, model::RemoteBackupTaskTable(), task);
      if (!gone) return pellix::Fail(gone.error());
      return pellix::Ok();
    });
    if (!removed) {
      log_->Error("failed to delete task: {}", removed.error());
      (void)undo->Rollback();  // logged by the collection
      return pellix::Fail(pellix::Wrap(Error(kErrInternal), "delete task err"));
    }
    // The rows are already gone, so a failed stop can no longer undo the deletion and is just
    // logged. The executor works from the copy loaded at the start.
    if (o_.executor) {
      if (auto st = o_.executor->Stop(ctx, task); !st) log_->Error("failed to stop task {}: {}", IdText(task.id), st.error());
    }
    return pellix::Ok();
  }
  if (task.IsDeleted()) return pellix::Ok();
  return SoftDeleteXQSTask(ctx, task, *undo);
}

// An explicit type wins; otherwise the type comes from the configuration the id names. An empty
// result means the request names neither, which PatchTask reads as "no change of kind". Whatever
// makes the lookup fail is reported as an invalid remote.
pellix::Result<std::string> taskManager::ResolveNewRemoteType(const Context& ctx, const RemoteBackupRemote& requested) {
  if (!requested.type.empty()) return requested.type;
  if (requested.id.empty()) return std::string();
  auto stored = o_.remotes->GetRemote(ctx, requested.id);
  if (!stored) {
    return pellix::Fail(
        Error(kErrInvalidRemote, fmt::format("{}: remote config {} not found", kErrInvalidRemote.text(), requested.id)));
  }
  return stored->type;
}

// Tests and sets in one step: insert reports false when the name is already there, and the caller
// gets nothing instead of waiting. The flag is built in place because it can be neither copied nor
// moved.
std::optional<taskManager::RenamingFlag> taskManager::SetTaskDstDirRenaming(const std::string& remote_name) {
  std::lock_guard lock(rename_mu_);
  if (!dst_dir_renaming_.insert(remote_name).second) return std::nullopt;
  return std::optional<RenamingFlag>(std::in_place, this, remote_name);
}

// Takes the mutex itself, so a flag must never go out of scope while the same thread holds
// rename_mu_; the mutex is not recursive and the thread would block on itself.
taskManager::RenamingFlag::~RenamingFlag() {
  std::lock_guard lock(m_->rename_mu_);
  m_->dst_dir_renaming_.erase(name_);
}

// For callers that do not hold the flag yet, such as PatchTask. The console rename takes the flag
// earlier and calls MoveRemoteDir directly; coming through here it would meet its own flag and
// fail with kErrAlreadyRenaming.
Status taskManager::RenameRemoteDir(const Context& ctx, const std::string& remote_name, const std::string& from,
                                    const std::string& to) {
  auto flag = SetTaskDstDirRenaming(remote_name);
  if (!flag) return pellix::Fail(kErrAlreadyRenaming);
  return MoveRemoteDir(ctx, remote_name, from, to);
}

// The target is looked at first, so a folder is never moved onto an existing one. A failed listing
// with a reason other than "not found" stops the move, because it does not tell whether the folder
// is there.
Status taskManager::MoveRemoteDir(const Context& ctx, const std::string& remote_name, const std::string& from,
                                  const std::string& to) {
  if (auto listed = o_.dirs->ListDir(ctx, remote_name, to); listed) {
    return pellix::Fail(kErrDirAlreadyExists);
  } else if (!pellix::Is(listed.error(), kErrDirNotFound)) {
    return pellix::Fail(pellix::Wrap(listed.error(), "list new dir"));
  }
  if (auto listed = o_.dirs->ListDir(ctx, remote_name, from); !listed) {
    // No folder under the old name means nothing has to move, which counts as success. Callers
    // therefore meet kErrDirNotFound just when the move itself reports it.
    if (pellix::Is(listed.error(), kErrDirNotFound)) return pellix::Ok();
    return pellix::Fail(pellix::Wrap(listed.error(), "list original dir"));
  }
  if (auto st = o_.dirs->MoveDir(ctx, remote_name, from, to); !st) return pellix::Fail(pellix::Wrap(st.error(), "move dir"));
  log_->Info("rename dir of {} from {} to {}", remote_name, from, to);
  return pellix::Ok();
}

// Writes the named columns and ignores the other fields of values, so a nearly empty record will
// do when one column changes. A field set in values without its column in the list is not stored.
// An id without a row is an error here, unlike in WriteScheduleEnable.
Status taskManager::WriteColumns(const Context& ctx, const Uuid& id, const RemoteBackupTask& values,
                                 const std::vector<std::string>& columns) {
  const auto& table = model::RemoteBackupTaskTable();
  // All values are encoded before a connection is acquired, so an unknown column or a failed
  // encoding never reaches the database.
  std::vector<std::pair<std::string, pellix::database::Param>> set;
  for (const auto& name : columns) {
    const auto* c = table.Find(name);
    if (c == nullptr) return pellix::Failf("patch task: unknown column {}", name);
    PX_ASSIGN_OR_RETURN(auto p, c->encode(values));
    set.emplace_back(name, std::move(p));
  }
  // The update time moves with every change.
  set.emplace_back("updated_at", tvorm::Bind(tvorm::Now()));
  PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
  PX_ASSIGN_OR_RETURN(auto n, tvorm::UpdateColumns(conn, table, set, "id = $1", tvorm::Params(id)));
  if (n == 0) return pellix::Fail(pellix::Error(tvorm::kRecordNotFound, "task row not found"));
  return pellix::Ok();
}

// Steps 1 to 10 just read and check, so they can return without cleaning up. From step 11 on,
// changes are made, each with its undo step, until the row is written in step 14. With force, the
// folder check of step 13 is skipped and the stored conflict mark stays as it is.
pellix::Result<RemoteBackupTask> taskManager::PatchTask(const Context& ctx, const Uuid& id, const RemoteBackupTaskUpdate& update,
                                                        bool force) {
  // 1. The task as stored (its destination folder unresolved, so that it can be
  // written back as it was).
  auto loaded = GetTask(ctx, id, {WithRawDestination()});
  if (!loaded) {
    log_->Error("get original task: {}", loaded.error());
    return pellix::Fail(pellix::Wrap(loaded.error(), "get original task"));
  }
  // Kept unchanged to the end: later steps compare the new values with it, and step 15 writes the
  // old values back from it.
  const RemoteBackupTask task = std::move(*loaded);
  // 2.
  if (task.IsDeleted()) return pellix::Fail(kErrTaskDeleted);
  const std::string& current_type = task.remote.type;
  // 3. Cloud destinations keep their kind.
  if (update.remote) {
    PX_ASSIGN_OR_RETURN(auto requested_type, ResolveNewRemoteType(ctx, *update.remote));
    const bool to_server =
        requested_type == model::kRemoteSMB || requested_type == model::kRemoteKnav || requested_type == model::kRemoteRsync;
    // For example, S3 to B2 and S3 to SMB are refused, while S3 to local and SMB to S3 pass. An
    // empty requested type passes as well, since it asks for no change.
    if (!requested_type.empty() && requested_type != current_type && IsCloudType(current_type) &&
        (IsCloudType(requested_type) || to_server)) {
      return pellix::Fail(kErrRemoteTypeImmutable);
    }
  }
  // 4.
  if (current_type == model::kRemoteXQS && update.destination_dir) {
    return pellix::Fail(Error(kErrInvalidRemote, fmt::format("{}: xqs tasks have no destinationDir", kErrInvalidRemote.text())));
  }
  // 5. The new remote record.
  std::optional<RemoteBackupRemote> new_remote;
  if (update.remote) {
    const auto& req = *update.remote;
    std::string type = req.type;
    if (type.empty() && !req.id.empty()) {
      PX_ASSIGN_OR_RETURN(type, ResolveNewRemoteType(ctx, req));
    }
    if (type == model::kRemoteLocal && req.id.empty()) {
      // Just a placeholder with the type, enough for the checks that follow. The real record is
      // made in step 12, when the local configuration is created.
      RemoteBackupRemote r;
      r.type = std::string(model::kRemoteLocal);
      new_remote = std::move(r);
    } else if (type == model::kRemoteXQS) {
      RemoteBackupRemote r;
      r.type = std::string(model::kRemoteXQS);
      r.id = TaskRemoteName(task.id);
      new_remote = std::move(r);
    } else {
      // The record comes from the stored configuration the id names; connection fields sent in the
      // request itself are not used.
      auto stored = o_.remotes->GetRemote(ctx, req.id);
      if (!stored) {
        log_->Error("failed to get remote config {}: {}", req.id, stored.error());
        return pellix::Fail(kErrInternal);
      }
      new_remote = std::move(*stored);
    }
  }
  // The kind the task will have after the patch. The drive, overlap and write-once checks must
  // judge the new destination, not the one being left.
  const std::string effective_type = new_remote ? new_remote->type : current_type;

  // 6. The column map, as the values of the changed record.
  RemoteBackupTask next = task;
  std::vector<std::string> columns;
  if (update.name) {
    next.name = *update.name;
    columns.emplace_back("name");
  }
  if (update.keep_destination_data) {
    next.keep_destination_data = *update.keep_destination_data;
    columns.emplace_back("keep_destination_data");
  }
  if (update.source_dirs) {
    next.source_dirs.items = *update.source_dirs;
    columns.emplace_back("source_dirs");
  }
  if (update.destination_dir) {
    if (EscapesRoot(*update.destination_dir)) return pellix::Fail(kErrInvalidRemote);
    next.destination_dir = *update.destination_dir;
    // The repair mark belongs to the previous folder, so it is cleared in the same write that
    // stores the new one.
    next.gid_orphan_repaired = false;
    columns.emplace_back("destination_dir");
    columns.emplace_back("gid_orphan_repaired");
  }
  if (update.destination_dir_rename_skipped) {
    next.destination_dir_rename_skipped = *update.destination_dir_rename_skipped;
    columns.emplace_back("destination_dir_rename_skipped");
  }
  if (update.schedule) {
    next.schedule = *update.schedule;
    // The whole schedule is replaced at once. Leaving a column out would mix an old weekday or
    // month day list with the new interval.
    for (auto c : {"schedule_interval", "schedule_weekdays", "schedule_monthdays", "schedule_first_run_time",
                   "schedule_last_run_time", "schedule_enable"}) {
      columns.emplace_back(c);
    }
  }
  // A local remote is left out because its record is still the placeholder; step 12 adds these
  // columns once the real one exists.
  if (new_remote && new_remote->type != model::kRemoteLocal) {
    next.remote = *new_remote;
    columns.insert(columns.end(), RemoteColumns().begin(), RemoteColumns().end());
  }
  if (update.bw_limit) {
    next.bw_limit = *update.bw_limit;
    columns.emplace_back("bw_limit");
  }
  if (update.verify_checksum) {
    next.verify_checksum = *update.verify_checksum;
    columns.emplace_back("verify_checksum");
  }

  // 7. A running task keeps its name and folder.
  if (!update.remote && (update.name || update.destination_dir) && task.last_task_run &&
      !IsFinishedStatus(task.last_task_run->status)) {
    return pellix::Fail(kErrTaskModifyWhileRunning);
  }
  // 8.
  if (effective_type == model::kRemoteLocal && (update.source_dirs || update.destination_dir || new_remote)) {
    if (auto st = o_.local->CheckLocalSrcDstOverlap(ctx, task.created_by.id, next.source_dirs.items, next.destination_dir); !st) {
      log_->Warn("local src/dst overlap check in patch: {}", st.error());
      return pellix::Fail(st.error());
    }
  }
  // 9.
  if (update.destination_dir && (effective_type == model::kRemoteRsync || effective_type == model::kRemoteLocal) && o_.drives) {
    if (auto st = o_.drives->ValidateDestinationDriveStatus(ctx, *update.destination_dir, task.created_by.id); !st) {
      log_->Warn("destination drive not usable in patch for task {}: {}", IdText(task.id), st.error());
      return pellix::Fail(st.error());
    }
  }
  // 10.
  if (update.destination_dir || update.keep_destination_data || update.remote) {
    const auto& device = new_remote ? new_remote->tavix_device_id : task.remote.tavix_device_id;
    if (auto st =
            GuardWormDestination(ctx, effective_type, next.destination_dir, device, next.keep_destination_data, task.user_id);
        !st) {
      log_->Warn("worm destination guard rejected patch for task {} (dst \"{}\"): {}", IdText(task.id), next.destination_dir,
                 st.error());
      return pellix::Fail(st.error());
    }
  }

  auto undo = rollback::NewCollection({rollback::WithLogger(log_), rollback::WithName("patch remote backup task")});
  auto undo_all = [&] { (void)undo->Rollback(); };  // each step's failure is logged by the collection
  // 11.
  if (update.schedule) {
    auto sched_undo = ApplyScheduleWithUndo(task.id, *update.schedule);
    if (!sched_undo) {
      log_->Error("failed to update backup schedule: {}", sched_undo.error());
      // The collection is still empty here, so there is nothing to roll back.
      return pellix::Fail(pellix::Wrap(sched_undo.error(), "apply schedule err"));
    }
    undo->Append(*sched_undo);
  }
  // 12. The task's own remote configuration.
  const std::string remote_name = TaskRemoteName(task.id);
  // Switching to XQS deletes the task's configuration; local without an id replaces it with a
  // fresh local one; an id of a temporary configuration has its content taken over into the task's
  // own. An id that is already a static name, or an XQS task that stays XQS, leaves the
  // configuration alone.
  if (new_remote) {
    if (new_remote->type == model::kRemoteXQS) {
      if (current_type != model::kRemoteXQS) {
        auto del = o_.remotes->DeleteRemote(ctx, remote_name);
        if (!del) {
          log_->Error("failed to delete old remote for xqs switch: {}", del.error());
          undo_all();
          return pellix::Fail(pellix::Wrap(del.error(), "delete old remote for xqs switch"));
        }
        undo->Append(*del);
      }
    } else if (new_remote->type == model::kRemoteLocal && update.remote->id.empty()) {
      auto del = o_.remotes->DeleteRemote(ctx, remote_name);
      if (!del) {
        log_->Error("failed to delete old remote for local switch: {}", del.error());
        undo_all();
        return pellix::Fail(pellix::Wrap(del.error(), "delete old remote for local switch"));
      }
      undo->Append(*del);
      // Comes after the deletion, because the new configuration takes the place of the old one for
      // the same task. If it fails, the rollback restores the deleted one.
      auto created = o_.remotes->CreateStaticLocalRemote(ctx, task.id, task.created_by.id);
      if (!created) {
        log_->Error("failed to create local remote in patch: {}", created.error());
        undo_all();
        return pellix::Fail(pellix::Wrap(created.error(), "create local remote in patch"));
      }
      undo->Append(created->undo);
      // Now the real local record exists and replaces the placeholder, so its columns can join the
      // write of the row.
      next.remote = created->remote;
      columns.insert(columns.end(), RemoteColumns().begin(), RemoteColumns().end());
    } else if (!IsStaticRemoteName(update.remote->id)) {
      auto upd = o_.remotes->UpdateRemote(ctx, remote_name, update.remote->id);
      if (!upd) {
        log_->Error("failed to update remote: {}", upd.error());
        undo_all();
        return pellix::Fail(upd.error());
      }
      undo->Append(*upd);
    }
  }
  // 13. A folder of the new name already at the destination.
  const std::string console = ConsoleName();
  if ((update.name || update.destination_dir || update.remote) && !force) {
    std::string type = current_type;
    bool same_place = false;
    if (new_remote) {
      type = new_remote->type;
      // An update that just brings new credentials keeps the address, port, name and folder. The
      // folder found there is then the task's own and must not be reported as a conflict. Folders
      // are compared in resolved form, so two spellings of the same place count as equal.
      same_place = new_remote->ip == task.remote.ip && new_remote->port == task.remote.port && next.name == task.name &&
                   ResolveDestinationDir(next.destination_dir, console) == ResolveDestinationDir(task.destination_dir, console);
    }
    if (!same_place) {
      // Looks through the task's own configuration. Step 12 must have run before, so that the
      // listing reaches the new remote and not the old one.
      if (auto st = CheckDestinationDirConflict(ctx, type, remote_name, next.name, next.destination_dir, console); !st) {
        log_->Error("check destination conflict: {}", st.error());
        undo_all();
        return pellix::Fail(st.error());
      }
    }
    // Reached when the place is free or unchanged, so an earlier conflict is settled. The mark is
    // cleared in the same write as the other columns.
    next.destination_dir_conflicted = false;
    columns.emplace_back("destination_dir_conflicted");
  }
  // 14. The row.
  if (auto st = WriteColumns(ctx, task.id, next, columns); !st) {
    log_->Error("failed to patch task: {}", st.error());
    undo_all();
    if (tvorm::IsUniqueViolation(st.error())) return pellix::Fail(kErrConflictTaskName);
    return pellix::Fail(pellix::Wrap(Error(kErrInternal), "update task err"));
  }
  // 15. The final folder follows the new name.
  if (!update.remote && update.name && !update.destination_dir && current_type != model::kRemoteDropbox &&
      current_type != model::kRemoteRsync && current_type != model::kRemoteXQS) {
    // Looks at the task as loaded, because step 13 may already have cleared the mark in the new
    // record. With a conflict the folder of that name may belong to another task, and moving it
    // would take that task's data away.
    if (task.destination_dir_conflicted) {
      log_->Warn("task {} has a destination directory conflict; skipping rename operation for the updated task", IdText(task.id));
    } else {
      const auto from = GenFinalDestinationDir(current_type, task.name, task.destination_dir, console);
      const auto to = GenFinalDestinationDir(current_type, next.name, task.destination_dir, console);
      if (auto st = RenameRemoteDir(ctx, remote_name, from, to); !st && !pellix::Is(st.error(), kErrDirNotFound)) {
        // The request may have ended (what made the rename fail): the row goes back regardless.
        if (auto back = WriteColumns(pellix::Context::Background(), task.id, task, columns); !back) {
          log_->Error("faield to roll back db: {}", back.error());
        }
        return pellix::Fail(st.error());
      }
    }
  }
  // 16.
  SyncXQSConfig(task.id);
  // 17. A temporary configuration has served its purpose.
  if (update.remote && !update.remote->id.empty() && !IsStaticRemoteName(update.remote->id)) {
    if (auto del = o_.remotes->DeleteRemote(ctx, update.remote->id); !del) {
      log_->Warn("failed to delete temp remote config {}: {}", update.remote->id, del.error());
    }
  }
  // 18. The stored task as readers see it.
  return GetTask(ctx, task.id, {});
}

}  // namespace

// ---- Console renames ----

namespace {

namespace pb = ::tavix::drive::sysevent;

// The catalogue message of a per-task rename outcome: the task's name, and its panel.
template <typename M>
std::unique_ptr<const sysevent::Message> TaskMessage(const RemoteBackupTask& task) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_task(task.name);
  m->mutable_panel_data()->mutable_backuptask()->set_id(IdText(task.id));
  return m;
}

}  // namespace

// With a stream the request is just published here, and the work happens when the stream delivers
// it. The caller gets no result in either case, so failures end in the log.
void taskManager::OnConsoleNameChanged(std::string_view old_name, std::string_view new_name) {
  ::remotebackup::RenameRequest req;
  req.set_original_console_name(std::string(old_name));
  req.set_latest_console_name(std::string(new_name));
  if (!rename_client_) {
    if (auto st = HandleConsoleRename(req); !st) log_->Error("handle console rename: {}", st.error());
    return;
  }
  if (auto st = rename_client_->Publish(Context::Background(), req); !st) {
    log_->Error("publish console rename event into stream failed: {}: {}", st.error(), req.ShortDebugString());
  }
}

// Runs on its own context, since a rename is not tied to a request. The row is found through task,
// and the stored values come from values. The rename handler ignores the result, because a mark
// that cannot be stored must not keep the other tasks from being handled.
Status taskManager::MarkTask(const RemoteBackupTask& task, const std::vector<std::string>& columns,
                             const RemoteBackupTask& values, std::string_view what, std::string_view done) {
  if (auto st = WriteColumns(Context::Background(), task.id, values, columns); !st) {
    log_->Error("failed to mark task as {}: {}", what, st.error());
    return pellix::Fail(pellix::Wrapf(st.error(), "mark task as {}", what));
  }
  log_->Info("task {} ({}) marked as {}", task.name, IdText(task.id), done);
  return pellix::Ok();
}

Status taskManager::RemoveDstDirRenameRequiredAlert(const Context& ctx, const Uuid& task_id) {
  // A default record is enough, because just the one named column is taken from it.
  RemoteBackupTask values;
  values.destination_dir_rename_required = false;
  if (auto st = WriteColumns(ctx, task_id, values, {"destination_dir_rename_required"}); !st) {
    log_->Error("failed to mark task {} as destination directory rename not required: {}", IdText(task_id), st.error());
    return pellix::Fail(pellix::Wrapf(st.error(), "mark task {} as destination directory rename not required", IdText(task_id)));
  }
  return pellix::Ok();
}

// Returns an error just before any task has been touched: no console name yet, or an unreadable
// task list. From then on a failure is marked on its own task and reported, the loop goes on, and
// the result is Ok.
Status taskManager::HandleConsoleRename(const ::remotebackup::RenameRequest& req) {
  {
    std::lock_guard lock(rename_mu_);
    // Read and cleared under one lock, so exactly one request is suppressed. This comes before the
    // names are compared, so a request that is out of date uses the mark up too.
    const bool suppressed = std::exchange(suppress_console_rename_, false);
    if (suppressed) {
      log_->Info("skipping console dir rename: suppressed after restore");
      return pellix::Ok();
    }
  }
  const std::string& old_name = req.original_console_name();
  const std::string& latest = req.latest_console_name();
  log_->Info("handle: {} to {}", old_name, latest);
  const std::string current = ConsoleName();
  if (current.empty()) return pellix::Fail(Error("console name not initialized"));
  // A request whose target is no longer the console's name is out of date; following it would move
  // the folders to a name that no longer holds.
  if (current != latest) {
    log_->Warn("the target console name {} is not same with current console name {}, skip this event", latest, current);
    return pellix::Ok();
  }
  // The folders must be raw: the same stored value is expanded below once with the old console
  // name and once with the new. A resolved one would already contain the present name, and both
  // paths would be equal.
  auto tasks = GetTasks(Context::Background(), {WithBriefMode(), WithRawDestination()});
  if (!tasks) return pellix::Fail(pellix::Wrap(tasks.error(), "get tasks"));

  std::vector<std::string> errors;
  // Tells the two kinds of entries in errors apart. Conflicts leave it false, so a summary that
  // has just conflicts is reported as a conflict, while one real failure turns it into a failure.
  bool failed = false;
  bool skipped = false;
  // Takes the task off its calendar too: a task whose folder was not moved must not run
  // into the wrong folder before the next start.
  auto disable_schedule = [&](const RemoteBackupTask& task) {
    // Clears just the enable mark and hands over the rest of the schedule unchanged. The row keeps
    // its interval and days too, so the task can be resumed later with the same schedule.
    SnapshotSchedule off = task.schedule;
    off.enable = false;
    if (auto st = o_.schedules->ApplySchedule(task.id, off); !st) {
      log_->Error("failed to disable schedule of task {}: {}", IdText(task.id), st.error());
    }
  };
  // The common way out for a task whose folder could not be moved: mark the row, take the job off
  // the scheduler, report the event and note the text for the summary. The new marks go into a
  // copy, so the events are built from the task as it was loaded.
  auto rename_failed = [&](const RemoteBackupTask& task, std::string error) {
    RemoteBackupTask v = task;
    v.destination_dir_rename_required = true;
    v.schedule.enable = false;
    (void)MarkTask(task, {"destination_dir_rename_required", "schedule_enable"}, v, "rename required",
                   "rename required and schedule disabled");
    disable_schedule(task);
    Report(systemevent::GenRemoteBackupTaskDstDirRenameFailedSysEvent(task),
           TaskMessage<pb::BackupTaskPausedRenamingFailedV1>(task));
    errors.push_back(std::move(error));
    failed = true;
  };
  for (auto& task : *tasks) {
    const std::string& type = task.remote.type;
    const std::string task_id = IdText(task.id);
    // Already in conflict, so the folder under this name may belong to another task. It is neither
    // moved nor counted as a new error.
    if (task.destination_dir_conflicted) {
      log_->Info("task {} has a conflicting destination directory with another task; skipping rename", task_id);
      continue;
    }
    if (type == model::kRemoteRsync || type == model::kRemoteXQS) continue;
    // Object stores know no rename; moving a folder there would mean copying each object. These
    // tasks keep their schedule and go on with the folder of the previous console name, and the
    // mark lets this be shown.
    if (type == model::kRemoteS3 || type == model::kRemoteWasabi || type == model::kRemoteB2) {
      RemoteBackupTask v = task;
      v.destination_dir_rename_skipped = true;
      (void)MarkTask(task, {"destination_dir_rename_skipped"}, v, "rename skipped", "rename skipped");
      Report(systemevent::GenRemoteBackupTaskDstDirRenameSkippedSysEvent(task),
             TaskMessage<pb::BackupTaskUpdatedUsingPreviousConsoleNameV1>(task));
      skipped = true;
      continue;
    }
    // The flag must be set under this name, since RunTaskAsync asks for exactly the same one.
    const std::string remote = TaskRemoteName(task.id);
    const std::string from = GenFinalDestinationDir(type, task.name, task.destination_dir, old_name);
    const std::string to = GenFinalDestinationDir(type, task.name, task.destination_dir, latest);
    // The flag first, so that no run starts between the check below and the move.
    auto flag = SetTaskDstDirRenaming(remote);
    // The flag is held to the end of this round of the loop and released on each continue, so a
    // run is refused until the task has been dealt with. An existing flag means that another move
    // of the same remote is under way.
    if (!flag) {
      rename_failed(task, fmt::format("rename {} to {}: {}", from, to, kErrAlreadyRenaming.text()));
      continue;
    }
    // Brief reads leave the newest run out; a running task must not be moved under it.
    if (!task.last_task_run) {
      auto last = runs_.GetLastTaskRun(Context::Background(), task.id);
      // An unreadable last run counts as a failure, because a run in progress cannot be ruled out.
      if (!last) {
        rename_failed(task, fmt::format("task {}: read last run: {}", task_id, last.error()));
        continue;
      }
      task.last_task_run = std::move(*last);
    }
    if (task.last_task_run && !IsFinishedStatus(task.last_task_run->status)) {
      rename_failed(task, fmt::format("task {}: cannot rename directory while task is running", task_id));
      continue;
    }
    // Dropbox folders are not moved from here, just as in PatchTask. The task is marked as needing
    // the rename and is taken off its schedule until that is done.
    if (type == model::kRemoteDropbox) {
      rename_failed(task, fmt::format("task {}: cannot rename directory of dropbox task", task_id));
      continue;
    }
    auto st = MoveRemoteDir(Context::Background(), remote, from, to);
    if (st) continue;
    // The folder vanished between the listing and the move. There is nothing left to rename, so
    // the task stays scheduled and no error is noted.
    if (pellix::Is(st.error(), kErrDirNotFound)) {
      log_->Info("can't rename remote dir - original destination {} of task {} not found: {}", from, task_id, st.error());
    } else if (pellix::Is(st.error(), kErrDirAlreadyExists)) {
      // Noted as an error without setting failed, which is what makes the summary speak of a
      // conflict.
      errors.push_back(fmt::format("rename {} to {}: {}", from, to, st.error()));
      RemoteBackupTask v = task;
      v.destination_dir_conflicted = true;
      v.schedule.enable = false;
      (void)MarkTask(task, {"destination_dir_conflicted", "schedule_enable"}, v, "conflicted",
                     "conflicted and schedule disabled");
      disable_schedule(task);
      Report(systemevent::GenRemoteBackupTaskDstDirConflictDetectedSysEvent(task),
             TaskMessage<pb::BackupTaskPausedNameConflictV1>(task));
    } else {
      rename_failed(task, fmt::format("rename {} to {}: {}", from, to, st.error()));
    }
  }

  if (!errors.empty()) {
    log_->Warn("failed to rename remote dir: {}", fmt::join(errors, "; "));
    std::vector<model::SysEvent> summary;
    summary.push_back(
        systemevent::NewSysEvent(failed ? "remoteBackupDstDirRenameFailed" : "remoteBackupDstDirConflictDetected", {}));
    if (o_.events) o_.events->ProcessEvents(std::move(summary));
    // The second argument is true when the errors are conflicts alone; the third tells whether
    // object-store tasks kept their old folder.
    if (o_.notifier) o_.notifier->NotifyDstDirRename(true, !failed, skipped);
    return pellix::Ok();
  }
  log_->Debug("console changed event handled");
  // Without any task there is nothing to announce. With tasks the success is sent even if each of
  // them was passed over, and skipped carries that fact.
  if (!tasks->empty()) {
    if (o_.notifier) o_.notifier->NotifyDstDirRename(false, false, skipped);
    Report(systemevent::NewSysEvent("remoteBackupDstDirRenameSucceeded", {{"action", systemevent::TextParam("Learn More")}}),
           std::make_unique<pb::BackupTasksUpdatedV1>());
  }
  return pellix::Ok();
}

// ---- Runs, batches, pause and resume ----

namespace {

// Names the active states, so unlike IsFinishedStatus it takes an unknown status as not active. It
// suits callers that want to stop a run, and a task without a last run is never active.
bool IsRunActive(const RemoteBackupTask& task) {
  return task.last_task_run &&
         (task.last_task_run->status == model::kRunInProgress || task.last_task_run->status == model::kRunDeleting);
}

// The drive of a destination folder: its first element.
std::string_view DestinationDrive(std::string_view dir) { return dir.substr(0, dir.find('/')); }

}  // namespace

// Other kinds of task return false without a database read. For a paused XQS task a scheduled
// start yields true, so the caller can skip it quietly; each other trigger gets kErrXQSTaskPaused.
// An unreadable pause list is an error, not a "not paused".
pellix::Result<bool> taskManager::XQSPauseBlocksRun(const Context& ctx, const RemoteBackupTask& task, std::string_view trigger) {
  if (task.remote.type != model::kRemoteXQS) return false;
  auto paused = xqsbackup::LoadPausedTasks(ctx, o_.db);
  if (!paused) return pellix::Fail(pellix::Wrap(paused.error(), "load paused XQS tasks"));
  if (!paused->remote_backup.contains(IdText(task.id))) return false;
  if (trigger == kTriggerSchedule) return true;
  return pellix::Fail(kErrXQSTaskPaused);
}

// Returns when the executor has accepted or refused the run, not when the run ends; the done queue
// is closed at the end. A scheduled start that is skipped returns Ok with nothing started. When
// the call leaves before the thread is launched, done is not closed.
Status taskManager::RunTaskAsync(const Context& ctx, const Uuid& id, std::string_view trigger,
                                 std::shared_ptr<RunDoneQueue> done) {
  PX_ASSIGN_OR_RETURN(auto task, GetTask(ctx, id, {}));
  if (task.IsDeleted()) return pellix::Fail(kErrTaskDeleted);
  const bool scheduled = trigger == kTriggerSchedule;
  // A manual start is told why it is refused. For the scheduler the wait is an expected state, so
  // it gets Ok and just the log notes the skip.
  if (task.remote.type == model::kRemoteXQS && task.xqs_inheritance_pending) {
    if (!scheduled) return pellix::Fail(kErrXQSAwaitingInheritance);
    log_->Info("skipping scheduled XQS task {}: inheritance decision pending", IdText(task.id));
    return pellix::Ok();
  }
  PX_ASSIGN_OR_RETURN(bool blocked, XQSPauseBlocksRun(ctx, task, trigger));
  if (blocked) {
    log_->Info("skipping scheduled XQS task {}: paused", IdText(task.id));
    if (o_.events) {
      auto m = std::make_unique<pb::BackupTaskPausedOwnerTransferV1>();
      m->mutable_data()->set_task(task.name);
      m->mutable_panel_data()->mutable_backuptask()->set_id(IdText(task.id));
      m->mutable_panel_data()->mutable_backuptask()->set_tasktype("remoteBackup");
      m->mutable_mail_data()->set_task_name(task.name);
      m->mutable_mail_data()->set_task_id(IdText(task.id));
      o_.events->ReportNewEventOnly(std::move(m));
    }
    return pellix::Ok();
  }
  task.remote.id = TaskRemoteName(task.id);
  // The other half of the renaming flag: a run started now could write into a folder while it is
  // being moved.
  if (IsTaskDstDirRenaming(task.remote.id)) return pellix::Fail(kErrTaskRunWhileRenaming);
  // Asked for scheduled runs alone; a manual start goes through. If the check itself fails, the
  // run is still started and the error is logged.
  if (scheduled && o_.nfs) {
    auto isolated = o_.nfs->IsSourceDirsNFSIsolated(ctx, task.source_dirs.items);
    if (!isolated) {
      log_->Error("failed to check NFS isolation for scheduled task {}: {}", IdText(task.id), isolated.error());
    } else if (*isolated) {
      log_->Warn("skipping scheduled backup task {}: source drive is NFS isolated", IdText(task.id));
      return pellix::Ok();
    }
  }

  // Shared, because the run thread still uses the queue after this call has returned. One place is
  // enough, since the caller takes a single answer.
  auto started = std::make_shared<StartOutcomeQueue>(1);
  try {
    // Captures copies of the executor pointer, logger and task, and not the manager itself. The
    // run gets a background context, so it goes on after the request that started it has ended.
    run_threads_.Start([exec = exec_, log = log_, started, done = std::move(done), trig = std::string(trigger), task]() {
      auto st = exec->Run(Context::Background(), trig, started, task);
      if (!st) log->Error("run remote backup task {} err: {}", IdText(task.id), st.error());
      // The executor has answered by now; should it not have, the caller learns the run's
      // own result instead of waiting for ever (an answer already there is kept).
      (void)started->TryPush(st ? StartOutcome() : StartOutcome(st.error()));
      // Closed after the push, so a waiting caller finds an answer and not just a closed queue.
      // The done queue follows once the run has returned.
      started->Close();
      if (done) done->Close();
    });
  } catch (const std::system_error& e) {
    // Thrown when the system cannot create another thread; the caller gets it as an ordinary
    // error.
    return pellix::Fail(pellix::Errorf("start the run: {}", e.what()));
  }
  // The wait ends with the run's start (or its refusal), not with the caller's context.
  auto first = started->Pop(Context::Background());
  if (!first) return pellix::Fail(first.error());
  // An outcome that holds an error is the executor's refusal; an empty one means the run has
  // started.
  if (*first) return pellix::Fail(**first);
  return pellix::Ok();
}

Status taskManager::StopTask(const Context& ctx, const Uuid& id) {
  PX_ASSIGN_OR_RETURN(auto task, GetTask(ctx, id, {}));
  return o_.executor->Stop(ctx, task);
}

// One failing task does not stop the rest; the errors are joined, each with its task id. An
// unknown operation ends the call at the first id, so nothing has been changed by then. An empty
// list gives Ok whatever the operation is.
Status taskManager::OperateBatchTasks(const Context& ctx, std::string_view op, const std::vector<Uuid>& ids) {
  std::vector<Error> errors;
  for (const auto& id : ids) {
    Status st = pellix::Ok();
    if (op == kBatchOpPause) {
      st = PauseTask(ctx, id);
    } else if (op == kBatchOpResume) {
      st = ResumeTask(ctx, id);
    } else if (op == kBatchOpDelete) {
      st = DeleteTask(ctx, id);
    } else {
      return pellix::Fail(pellix::Wrap(Error(kErrNotSupported), fmt::format("operation {}", op)));
    }
    if (!st) errors.push_back(pellix::Wrap(st.error(), fmt::format("task {}", IdText(id))));
  }
  if (errors.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(errors)));
}

Status taskManager::WriteScheduleEnable(const Context& ctx, const Uuid& id, bool enable) {
  PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
  PX_TRY(tvorm::UpdateColumns(conn, model::RemoteBackupTaskTable(),
                              {{"schedule_enable", tvorm::Bind(enable)}, {"updated_at", tvorm::Bind(tvorm::Now())}}, "id = $1",
                              tvorm::Params(id)));
  return pellix::Ok();
}

// The scheduler is changed first and the row second. If the row cannot be written, it still holds
// the previous state, which is exactly what the undo step reads and applies again.
Status taskManager::ApplyScheduleState(const Context& ctx, const Uuid& id, const SnapshotSchedule& schedule) {
  const std::string_view what = schedule.enable ? "resume" : "pause";
  auto undo =
      rollback::NewCollection({rollback::WithLogger(log_), rollback::WithName(fmt::format("{} remote backup task", what))});
  auto sched_undo = ApplyScheduleWithUndo(id, schedule);
  if (!sched_undo) return pellix::Fail(pellix::Wrap(sched_undo.error(), "apply empty schedule err"));
  undo->Append(*sched_undo);
  if (auto st = WriteScheduleEnable(ctx, id, schedule.enable); !st) {
    (void)undo->Rollback();  // logged by the collection
    log_->Error("failed to {} task: {}", what, st.error());
    return pellix::Fail(
        pellix::Wrap(Error(kErrInternal), fmt::format("udpate schedule state to {} err", schedule.enable ? "true" : "false")));
  }
  SyncXQSConfig(id);
  return pellix::Ok();
}

Status taskManager::PauseTask(const Context& ctx, const Uuid& id) {
  // The empty, disabled schedule takes the task off the scheduler.
  return ApplyScheduleState(ctx, id, SnapshotSchedule{});
}

// Pausing writes just the enable mark, so the row still has the interval, days and times, and the
// job is rebuilt from them. A task that ran on certain weekdays before the pause does so again.
// Brief mode is enough, as just the row's own fields are used.
Status taskManager::ResumeTask(const Context& ctx, const Uuid& id) {
  PX_ASSIGN_OR_RETURN(auto task, GetTask(ctx, id, {WithBriefMode()}));
  if (task.IsDeleted()) return pellix::Fail(kErrTaskDeleted);
  SnapshotSchedule schedule = task.schedule;
  schedule.enable = true;
  return ApplyScheduleState(ctx, id, schedule);
}

Status taskManager::CheckTaskHealth(const Context& ctx, const RemoteBackupTask& task) {
  auto check = HookAs<ExecuteHealthCheckHook>(exec_->Hook(task.remote.type));
  // A remote type whose hook offers no health check counts as healthy.
  if (!check) return pellix::Ok();
  if (auto st = check->CheckHealth(ctx, task); !st) return pellix::Fail(ClassifyRsyncClientError(st.error(), o_.rsync_errors));
  return pellix::Ok();
}

// The list serves as a test that the tasks can be read at all; when that fails, the executor's
// check of the runs is not started.
void taskManager::CheckTaskRuns() {
  auto tasks = GetTasks(Context::Background(), {});
  if (!tasks) {
    log_->Error("failed to get remote backup tasks for checking task runs: {}", tasks.error());
    return;
  }
  if (auto st = exec_->CheckTaskRuns(Context::Background()); !st) log_->Error("check remote backup task runs: {}", st.error());
}

// ---- Reactions ----

void taskManager::OnUSBDriveEjected(const Context& ctx, const std::vector<std::string>& drive_ids) {
  if (drive_ids.empty()) return;
  auto tasks = GetTasks(ctx, {WithBriefMode()});
  if (!tasks) {
    log_->Error("failed to get tasks for USB drive ejection: {}", tasks.error());
    return;
  }
  // The views point into drive_ids, which outlives the set because it belongs to the caller.
  const std::set<std::string_view> ejected(drive_ids.begin(), drive_ids.end());
  // Each stop waits for its run to end, so each gets its own thread and a slow one does not hold
  // up the others.
  std::vector<std::thread> stops;
  for (const auto& task : *tasks) {
    if (!IsRunActive(task) || task.remote.type != model::kRemoteLocal) continue;
    const std::string drive(DestinationDrive(task.destination_dir));
    if (!ejected.contains(drive)) continue;
    // The reference to ctx and the manager pointer stay valid because the threads are joined
    // before this method returns. The task is copied so that the thread does not depend on the
    // list.
    stops.emplace_back([this, &ctx, task, drive] {
      log_->Warn("stopping local backup task {}: destination USB drive {} ejected", IdText(task.id), drive);
      if (auto st = o_.executor->StopAndWait(ctx, Error(kErrDstDriveEjected), task); !st) {
        log_->Error("failed to stop backup task {}: {}", IdText(task.id), st.error());
      }
    });
  }
  // Must be reached before the vector goes away: destroying a std::thread that is still joinable
  // ends the whole program.
  for (auto& t : stops) t.join();
}

void taskManager::OnRemoteAccessChanged() {
  // Acts just on the change to disabled. Without a source for this setting nothing is stopped.
  if (!o_.remote_access || o_.remote_access->RemoteAccessEnabled()) return;
  log_->Info("remote access is disabled, stopping backup tasks");
  auto tasks = GetTasks(Context::Background(), {WithBriefMode()});
  if (!tasks) {
    log_->Error("failed to get running tasks: {}", tasks.error());
    return;
  }
  for (const auto& task : *tasks) {
    const auto& type = task.remote.type;
    if (!IsRunActive(task)) continue;
    // Google Drive, OneDrive and Dropbox tasks are the ones stopped here; runs to other remotes,
    // S3 and XQS among them, go on.
    if (type != model::kRemoteGoogleDrive && type != model::kRemoteOneDrive && type != model::kRemoteDropbox) continue;
    log_->Warn("stopping running backup task {} due to remote access being disabled", IdText(task.id));
    if (auto st = o_.executor->Stop(Context::Background(), task); !st) {
      log_->Error("failed to stop backup task {}: {}", IdText(task.id), st.error());
    }
  }
}

// The callback holds a weak reference, so handing it out does not keep the manager alive, and once
// the manager is gone it does nothing. A task that cannot be deleted is logged and the next one
// follows; just a failure to read the list is returned.
TaskPostUserDeleteFn taskManager::PostUserDelete() {
  return [weak = weak_from_this()](model::User user) -> Status {
    auto self = weak.lock();
    if (!self) return pellix::Ok();
    const std::string uid = IdText(user.id);
    auto tasks = self->GetTasks(Context::Background(), {WithBriefMode(), WithUserID(user.id)});
    if (!tasks) {
      self->log_->Error("failed to get tasks for user {}: {}", uid, tasks.error());
      return pellix::Fail(pellix::Wrap(tasks.error(), "get tasks for user"));
    }
    if (tasks->empty()) return pellix::Ok();
    self->log_->Info("deleting {} remote backup tasks for user {}", tasks->size(), uid);
    for (const auto& task : *tasks) {
      // Goes through the ordinary deletion one task at a time, so schedules, configurations and
      // runs are cleaned up too, and XQS tasks are just marked as deleted.
      if (auto st = self->DeleteTask(Context::Background(), task.id); !st) {
        self->log_->Error("failed to delete task {} for user {}: {}", IdText(task.id), uid, st.error());
      }
    }
    return pellix::Ok();
  };
}

// While the mark is set, RunTaskAsync starts no run of an XQS task. An id without a row changes
// nothing and still gives Ok.
Status taskManager::MarkXQSInheritancePending(const Context& ctx, const Uuid& id) {
  PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
  PX_TRY(tvorm::UpdateColumns(conn, model::RemoteBackupTaskTable(), {{"xqs_inheritance_pending", tvorm::Bind(true)}}, "id = $1",
                              tvorm::Params(id)));
  return pellix::Ok();
}

pellix::Result<bool> taskManager::ClearXQSInheritancePending(const Context& ctx, const Uuid& id) {
  PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
  // The old value is part of the condition, so testing and clearing are one statement: of two
  // simultaneous calls just one gets true. False means that the mark was not set or the task does
  // not exist.
  PX_ASSIGN_OR_RETURN(
      auto n, tvorm::UpdateColumns(conn, model::RemoteBackupTaskTable(), {{"xqs_inheritance_pending", tvorm::Bind(false)}},
                                   "id = $1 AND xqs_inheritance_pending = $2", tvorm::Params(id, true)));
  if (n == 0) return false;
  SyncXQSConfig(id);
  return true;
}

// The type is bound as a parameter, but the condition goes into the statement as text. It must
// therefore be a fixed string from the code, as in both callers, and never contain outside input.
pellix::Result<std::vector<Uuid>> taskManager::XQSTaskIDs(const Context& ctx, std::string_view condition) {
  PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
  return tvorm::Pluck<Uuid>(conn, fmt::format("SELECT id FROM remote_backup_tasks WHERE remote_type = $1 AND {}", condition),
                            std::string(model::kRemoteXQS));
}

// A failure on one task does not keep the others pending. A mark that somebody else cleared in the
// meantime comes back as false, which is not an error.
Status taskManager::CompleteAllXQSInheritance(const Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto ids, XQSTaskIDs(ctx, "xqs_inheritance_pending = true"));
  std::vector<Error> errors;
  for (const auto& id : ids) {
    if (auto cleared = ClearXQSInheritancePending(ctx, id); !cleared) {
      errors.push_back(pellix::Wrap(cleared.error(), fmt::format("task {}", IdText(id))));
    }
  }
  if (errors.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(errors)));
}

// Stores the pause for each XQS task not yet deleted. It takes effect at the next start, when
// XQSPauseBlocksRun loads the stored pauses; the schedules themselves are left unchanged.
Status taskManager::PauseXQSForOwnerTransfer(const Context& ctx) {
  auto ids = XQSTaskIDs(ctx, "deleted_at IS NULL");
  if (!ids) return pellix::Fail(pellix::Wrap(ids.error(), "list XQS tasks"));
  if (auto st = xqsbackup::PauseTasks(ctx, o_.db, std::string(kXQSPauseOwnerTransfer), *ids, {}); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "pause XQS tasks"));
  }
  log_->Info("paused {} XQS task(s) after owner transfer", ids->size());
  return pellix::Ok();
}

// Goes from the run to its task and then to the file, so an unknown run or task fails before
// anything is opened. The caller becomes the owner of the open file in the result.
pellix::Result<ErrorListInfo> taskManager::GetTaskRunErrorList(const Context& ctx, const Uuid& run_id,
                                                               std::string_view file_name) {
  // The lambda gives its connection back before GetTask acquires another.
  auto run = [&]() -> pellix::Result<RemoteBackupTaskRun> {
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    return tvorm::First(conn, model::RemoteBackupTaskRunTable(), "WHERE id = $1", run_id);
  }();
  if (!run) {
    log_->Error("failed to get task run {}: {}", IdText(run_id), run.error());
    return pellix::Fail(run.error());
  }
  auto task = GetTask(ctx, run->task_id, {WithBriefMode()});
  if (!task) {
    log_->Error("failed to get task {} by task run {}: {}", IdText(run->task_id), IdText(run_id), task.error());
    return pellix::Fail(task.error());
  }
  // The file is opened beneath the log folder: neither the name nor a link planted in
  // the run's folder leads anywhere else.
  auto file = [&]() -> pellix::Result<pellix::fileio::UniqueFd> {
    // One name inside the run's own folder: not another run's list through "..".
    if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string_view::npos) {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid error list name {}", file_name)));
    }
    // The folder handle is needed just for the lookup and is closed when the lambda returns; the
    // opened file does not depend on it.
    PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(o_.export_log_dir));
    return pellix::fileio::OpenBeneath(root.get(), IdText(run_id) + "/" + std::string(file_name), O_RDONLY,
                                       pellix::fileio::Links::kNone);
  }();
  if (!file) {
    log_->Error("failed to open error list file {} by task run {}: {}", file_name, IdText(run_id), file.error());
    return pellix::Fail(file.error());
  }
  return ErrorListInfo{.task = std::move(*task), .task_run = std::move(*run), .log_file = std::move(*file)};
}

// ---- Retained run logs ----

std::unique_ptr<cleanup::housekeeper::HouseKeeper> taskManager::HouseKeeper(std::vector<std::string> paths) {
  namespace hk = cleanup::housekeeper;
  // The collector runs while the executor is frozen: no run starts or ends under it.
  auto collect = [weak =
                      weak_from_this()](const std::vector<std::string>&) -> pellix::Result<std::map<std::string, hk::ItemMap>> {
    auto self = weak.lock();
    if (!self) return std::map<std::string, hk::ItemMap>{};
    // Tested before the executor is frozen, so this way out has nothing to unfreeze.
    if (!self->o_.pool_of_path) return pellix::Fail(pellix::Error("retained run logs: no pool lookup"));
    std::set<Uuid> running;
    // Freezing also returns the ids of the current runs. They are passed to the collector so that
    // it can tell the logs of these runs from those of finished ones. An id that is not a valid
    // UUID is left out.
    for (const auto& id : self->exec_->Freeze()) {
      if (auto parsed = tvorm::ParseUuid(id)) running.insert(*parsed);
    }
    // Unfrozen on every way out: a frozen executor would hold every run for good.
    struct Unfreeze {
      BackupTaskExecutor* exec;
      ~Unfreeze() { exec->Unfreeze(); }
    } unfreeze{self->exec_.get()};
    // The locked pointer self keeps the manager, and with it the database and the lookup, alive
    // until the collection is done.
    RetentionCollector collector(self->log_, self->o_.db, self->o_.export_log_dir, self->o_.pool_of_path);
    auto st = collector.Collect(Context::Background(), running);
    PX_TRY(st);
    std::map<std::string, hk::ItemMap> out;
    for (const auto& [pool, items] : collector.ItemMaps()) {
      for (const auto& [state, list] : items) {
        // Just kItemKept means keep. Each other state ends in the removal list, so a state added
        // to the collector later would have its items removed unless it is handled here.
        auto& dst = out[pool][state == kItemKept ? hk::State::kRetained : hk::State::kToRemove];
        for (const auto& item : list) dst.push_back(hk::Item{.name = item.name, .size = item.size});
      }
    }
    return out;
  };
  auto remove = [](const hk::Item& item) -> Status {
    std::error_code ec;
    // The item's name is its full path, and a folder goes with its content. With an error code the
    // call does not throw for file system errors, and a path that is already gone is no error, so
    // a repeated clean-up succeeds.
    std::filesystem::remove_all(item.name, ec);
    if (ec) return pellix::Failf("remove {}: {}", item.name, ec.message());
    return pellix::Ok();
  };
  return std::make_unique<hk::StaticHouseKeeper>("remote backup", std::move(paths), std::move(collect), std::move(remove));
}

// ---- The schedules' view of the manager ----

namespace {

// Reaches the manager while it lives; a manager that is gone starts nothing.
class scheduleTasks final : public ScheduleTaskManager {
 public:
  explicit scheduleTasks(std::weak_ptr<TaskManager> m) : m_(std::move(m)) {}
  pellix::Result<std::vector<RemoteBackupTask>> GetTasks(const Context& ctx, const std::vector<GetOption>& options) override {
    auto m = m_.lock();
    if (!m) return pellix::Fail(kErrManagerGone);
    return m->GetTasks(ctx, options);
  }
  Status RunTaskAsync(const Context& ctx, const Uuid& task_id, std::string_view trigger) override {
    auto m = m_.lock();
    if (!m) return pellix::Fail(kErrManagerGone);
    // No done queue: the schedule learns whether the run started, not when it ends.
    return m->RunTaskAsync(ctx, task_id, trigger, nullptr);
  }
  Status OperateBatchTasks(const Context& ctx, std::string_view operation, const std::vector<Uuid>& ids) override {
    auto m = m_.lock();
    if (!m) return pellix::Fail(kErrManagerGone);
    return m->OperateBatchTasks(ctx, operation, ids);
  }

 private:
  static inline constexpr pellix::Sentinel kErrManagerGone{"remote backup task manager stopped", pellix::Kind::kUnavailable};
  std::weak_ptr<TaskManager> m_;
};

}  // namespace

// Needs a manager that a shared pointer already owns; otherwise shared_from_this throws. The
// adapter gets a weak pointer, because the manager holds the schedules, and schedules that held
// the manager in turn would keep both alive for ever.
std::shared_ptr<ScheduleTaskManager> taskManager::ScheduleTasks() {
  return std::make_shared<scheduleTasks>(std::weak_ptr<TaskManager>(shared_from_this()));
}

pellix::Result<model::RemoteBackupScheduleOverview> taskManager::GetScheduleOverview(
    const Context& ctx, const std::vector<ScheduleOverviewOption>& options) {
  // The overview needs the concrete schedule manager and not just its interface. With another
  // implementation, or none, the call answers kErrNotSupported.
  auto schedules = std::dynamic_pointer_cast<BackupScheduleManager>(o_.schedules);
  if (!schedules) return pellix::Fail(pellix::Wrap(Error(kErrNotSupported), "schedule overview"));
  ScheduleOverview overview({.log = log_,
                             .db = o_.db,
                             .tasks = ScheduleTasks(),
                             .schedules = std::move(schedules),
                             .limits = {.max_past_days = o_.sched_overview_max_past,
                                        .max_future_days = o_.sched_overview_max_future,
                                        .past_days = o_.sched_overview_past,
                                        .future_days = o_.sched_overview_future}});
  return overview.GetScheduleOverview(ctx, options);
}

// The one way to create the manager from outside. Shared ownership is required, since the weak
// references handed to the user deletion callback, the housekeeper and the schedules come from it.
std::shared_ptr<TaskManager> NewTaskManager(TaskManagerOptions options) {
  return std::make_shared<taskManager>(std::move(options));
}

}  // namespace tavix::remotebackup
