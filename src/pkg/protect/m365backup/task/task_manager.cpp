/*
 * Keeps the registry of open backup tasks and handles what surrounds them: their directories in
 * the storage pool, opening, closing, deletion and failure events. OpenTask joins the parts: it
 * checks the stored record against its tenant application, wires options and callbacks into a new
 * task, initializes it and then enters it in active_tasks_. That map and the migration callbacks
 * are guarded by mu_, which is held for the whole of an open or close, so code running inside
 * those must not call back into a method that takes mu_. Failure events use a lock of their own
 * and are limited per task and error code.
 */
#include "pkg/protect/m365backup/task/task_manager.h"

#include <sys/stat.h>

#include <set>
#include <system_error>
#include <utility>

#include "pkg/tvorm/orm.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup {

namespace {

namespace fs = std::filesystem;

// A value out of range gives the fallback, not the nearest bound: with (0, 5, 5) the result is 5,
// not 1.
int Clamp(int value, int max, int fallback) { return value >= 1 && value <= max ? value : fallback; }

// One directory, not its parents; an existing one is a failure.
pellix::Status MakeDir(const fs::path& path, mode_t mode) {
  // EEXIST is treated like any other error, which is why EnsureServicePath tests for existence
  // first.
  if (::mkdir(path.c_str(), mode) != 0) {
    return pellix::Failf("mkdir {}: {}", path.string(), std::error_code(errno, std::generic_category()).message());
  }
  ::chmod(path.c_str(), mode);  // past the umask
  return {};
}

}  // namespace

// The options are checked in the first initializer, through the comma operator, before anything is
// moved out of them. This relies on store_ being initialized before the other members, which
// follows their declaration order in the class. A missing logger or clock gets a default, so later
// code uses both without a null test.
TaskManager::TaskManager(TaskManagerOptions options)
    : store_((pellix::MustHave(options.Check()), std::move(options.store))),
      service_(std::move(options.service)),
      resolve_pool_path_(std::move(options.resolve_pool_path)),
      storage_enc_mgr_(std::move(options.storage_enc_mgr)),
      logger_(options.logger ? std::move(options.logger) : pellix::logger::Discard()),
      console_backup_(std::move(options.console_backup)),
      user_events_(std::move(options.user_events)),
      clock_(options.clock ? options.clock : &pellix::clock::System()),
      sqlite_options_(std::move(options.sqlite_options)) {}

// The order matters: cancel the volume migration, wait for its threads, then close the tasks, so
// that no migration thread is at work while tasks are taken down.
TaskManager::~TaskManager() {
  {
    std::lock_guard lock(volume_migration_mu_);
    volume_migration_cancel_();
  }
  // Joined outside the block above: a thread that needs volume_migration_mu_ to finish would
  // otherwise never end.
  volume_migration_.JoinAll();
  Close();
}

// These four write without a lock, so they belong in the setup phase, before other threads use the
// manager. The three setters below take mu_.
void TaskManager::RegisterCreatePathFunc(CreatePathFunc f) { create_path_ = std::move(f); }
void TaskManager::RegisterDeletePathFunc(DeletePathFunc f) { delete_path_ = std::move(f); }
void TaskManager::RegisterEventCenter(std::shared_ptr<TaskEventCenter> center) { event_center_ = std::move(center); }
void TaskManager::RegisterBackupRunnerFactory(BackupRunnerFactory factory) { runner_factory_ = std::move(factory); }

// OpenTask copies the callbacks into each task it opens, so a change reaches tasks opened
// afterwards and not those already open. The same holds for the two setters below.
void TaskManager::SetOnEncryptionMigrationComplete(EncryptionMigrationCompleteCallback cb) {
  std::unique_lock lock(mu_);
  on_migration_complete_ = std::move(cb);
}
void TaskManager::SetOnEncryptionMigrationProgress(EncryptionMigrationProgressCallback cb) {
  std::unique_lock lock(mu_);
  on_migration_progress_ = std::move(cb);
}
void TaskManager::SetOnEncryptionMigrationFailed(EncryptionMigrationFailedCallback cb) {
  std::unique_lock lock(mu_);
  on_migration_failed_ = std::move(cb);
}

// Builds the path without touching the disk: pool root /vol1 gives /vol1/.m365_backups/tasks/
// followed by the id. Callers in this class pass the id through ToString, so the directory name
// does not depend on how a user spelled the UUID.
pellix::Result<fs::path> TaskManager::GetTaskPath(std::string_view pool_id, std::string_view task_id) {
  PX_ASSIGN_OR_RETURN(auto root, resolve_pool_path_(pool_id));
  return root / ".m365_backups" / "tasks" / std::string(task_id);
}

// Best effort: failures are logged and not returned. A caller notices when it tries to create
// something below these directories.
void TaskManager::EnsureServicePath(std::string_view pool_id) {
  auto root = resolve_pool_path_(pool_id);
  if (!root) {
    logger_->Error("failed to create m365 backups dir {}: {}", pool_id, root.error().message());
    return;
  }
  const fs::path backups = *root / ".m365_backups";
  std::error_code ec;
  // If the existence test itself fails, it yields false; MakeDir is then tried and its error gets
  // logged.
  if (!fs::exists(backups, ec)) {
    if (auto st = MakeDir(backups, 0700); !st) {
      logger_->Error("failed to create m365 backups dir {}: {}", backups.string(), st.error().message());
    }
  }
  const fs::path tasks = backups / "tasks";
  if (!fs::exists(tasks, ec)) {
    if (auto st = MakeDir(tasks, 0700); !st) {
      logger_->Error("failed to create m365 tasks dir {}: {}", tasks.string(), st.error().message());
    }
  }
}

// Sets up the directory of a new task. It is not meant to be repeated on a finished one: users
// goes through MakeDir, which fails on an existing directory.
pellix::Status TaskManager::InitTask(const M365BackupTask& task) {
  EnsureServicePath(task.storage_pool_id);
  PX_ASSIGN_OR_RETURN(auto path, GetTaskPath(task.storage_pool_id, tvorm::ToString(task.id)));
  // A registered hook takes the place of mkdir for the task directory, while the users directory
  // below is made here in either case.
  if (create_path_) {
    if (auto st = create_path_(path); !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "task path creation failed"));
    }
  } else if (auto st = MakeDir(path, 0755); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "create task directory failed"));
  }
  if (auto st = MakeDir(path / "users", 0755); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "create users directory failed"));
  }
  // The copy of the configuration kept in the volume is secondary: the task's directories exist by
  // now, so a failure is a warning and InitTask still succeeds.
  if (console_backup_) {
    auto pool = resolve_pool_path_(task.storage_pool_id);
    // Both branches need the same type, hence the explicit Status around the pool error.
    pellix::Status st = pool ? console_backup_->StoreTaskConfig(task, *pool) : pellix::Status(pellix::Fail(pool.error()));
    if (!st) {
      logger_->Warn("failed to store task config in volume for task {}: {}", tvorm::ToString(task.id),
                    st.error().message());
    }
  }
  return {};
}

// Returns the open instance or builds one. The exclusive lock is held from the lookup to the
// insertion, so two callers cannot build two instances over the same repository; the second one
// gets the first one's task. Other users of mu_ wait while Initialize runs.
pellix::Result<std::shared_ptr<Task>> TaskManager::OpenTask(std::string_view task_id) {
  std::unique_lock lock(mu_);
  auto id = tvorm::ParseUuid(task_id);
  if (!id) return pellix::Fail(pellix::Wrap(std::move(id).error(), "invalid task id"));
  if (auto it = active_tasks_.find(*id); it != active_tasks_.end()) {
    logger_->Debug("task {} already open, reusing instance", tvorm::ToString(*id));
    return it->second;
  }
  const std::string id_text = tvorm::ToString(*id);
  auto record = store_->GetTask(id_text);
  if (!record) {
    // A missing record is wrapped with its own error kind, so callers can tell an unknown task
    // from a failing database.
    if (pellix::Is(record.error(), tvorm::kRecordNotFound)) {
      return pellix::Fail(pellix::Wrap(std::move(record).error(), kErrTaskNotFound, std::string(kErrTaskNotFound.text())));
    }
    return pellix::Fail(pellix::Wrap(std::move(record).error(), "get task config"));
  }
  auto app = store_->GetTenantApplication(record->tenant_id);
  if (!app) return pellix::Fail(pellix::Wrap(std::move(app).error(), "get application failed"));
  // A task must not run with another tenant's application, so a mismatch ends the open before
  // anything is touched on disk.
  if (app->tenant_id != record->tenant_id) {
    return pellix::Failf("tenant ID mismatch: task has tenant_id={} but application has tenant_id={} (data corruption)",
                         record->tenant_id, app->tenant_id);
  }
  logger_->Info("opening task {}: tenant={}, app={}, pool={}", id_text, record->tenant_id, app->application_id,
                record->storage_pool_id);
  auto path = GetTaskPath(record->storage_pool_id, id_text);
  if (!path) return pellix::Fail(pellix::Wrap(std::move(path).error(), "initialize task"));

  TaskOptions opts;
  opts.encryption.pool_id = record->storage_pool_id;
  // Taken from the record at the time of opening. A flag changed in the record later is seen at
  // the next open, not by this instance.
  opts.encryption.encryption_enabled = record->encryption_enabled;
  opts.encryption.key_provider = storage_enc_mgr_;
  // Kept as the caller wrote it and not in the normalized form of id_text. CloseTask and Close
  // read this same text back to release the migration slot.
  opts.encryption.task_id = std::string(task_id);
  opts.encryption.on_migration_complete = on_migration_complete_;
  opts.encryption.on_migration_progress = on_migration_progress_;
  opts.encryption.on_migration_failed = on_migration_failed_;
  opts.base_path = *path;
  opts.main_db = store_->GetDB();
  opts.task_id = *id;
  opts.store = store_;
  opts.logger = logger_;
  // Captures the store and the id, not this manager, and reads the record anew on each call, so
  // the task sees current values.
  opts.get_task = [store = store_, id_text] { return store->GetTask(id_text); };
  // The facade that owns this manager hands itself over without ownership (its pointer
  // owns nothing, so a weak one of it never locks); it closes the tasks before it goes.
  // A facade given with ownership is held weakly.
  const bool owned = service_.use_count() > 0;
  std::weak_ptr<TaskServiceFacade> weak = service_;
  TaskServiceFacade* owner = owned ? nullptr : service_.get();
  // With a facade held weakly, each call locks it anew: once it is gone the task gets an error,
  // and open tasks do not keep it alive.
  opts.get_graph_client = [weak, owner, tenant = record->tenant_id]() -> pellix::Result<GraphClientRef> {
    if (owner != nullptr) return owner->GetGraphClient(tenant);
    auto s = weak.lock();
    if (!s) return pellix::Failf("graph client not available");
    return s->GetGraphClient(tenant);
  };
  // Captures this, so a task must be done reporting before the manager is destroyed; the
  // destructor closes the registered tasks for that reason.
  opts.on_backup_failed = [this](const std::string& tid, const std::string& tname, const std::string& uid,
                                 const std::string& uname, const BackupErrorCode& code) {
    ReportBackupError(tid, tname, uid, uname, code);
  };
  // Without a facade the defaults of TaskOptions stay in force.
  if (service_) {
    opts.cloud_copy = service_->CloudCopy();
    opts.item_worker_concurrency = Clamp(service_->ItemWorkerConcurrency(), 4, 4);
    opts.task_backup_concurrency = Clamp(service_->TaskBackupConcurrency(), 5, 5);
  }
  opts.runner_factory = runner_factory_;
  opts.sqlite_options = sqlite_options_;

  auto task = std::make_shared<Task>(std::move(opts));
  // A task that fails here was never registered, so the next OpenTask starts afresh. The result of
  // its Close is dropped in favour of the error that matters.
  if (auto st = task->Initialize(); !st) {
    (void)task->Close();
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "initialize task"));
  }
  active_tasks_.emplace(*id, task);
  return task;
}

// Finds tasks that are already open and does not open any. The shared lock lets lookups run side
// by side.
pellix::Result<std::shared_ptr<Task>> TaskManager::GetTask(std::string_view task_id) {
  std::shared_lock lock(mu_);
  auto id = tvorm::ParseUuid(task_id);
  if (!id) return pellix::Fail(pellix::Wrap(std::move(id).error(), "invalid task id"));
  auto it = active_tasks_.find(*id);
  if (it == active_tasks_.end()) return pellix::Failf("task {} not open", tvorm::ToString(*id));
  return it->second;
}

// A failing Close is logged and the task is removed all the same, so success here means no longer
// registered. Others who hold the pointer keep the object alive, but closed.
pellix::Status TaskManager::CloseTask(std::string_view task_id) {
  std::unique_lock lock(mu_);
  auto id = tvorm::ParseUuid(task_id);
  if (!id) return pellix::Fail(pellix::Wrap(std::move(id).error(), "invalid task id"));
  auto it = active_tasks_.find(*id);
  if (it == active_tasks_.end()) return pellix::Failf("task {} not found", tvorm::ToString(*id));
  logger_->Info("closing task {}", tvorm::ToString(*id));
  if (auto st = it->second->Close(); !st) {
    logger_->Warn("failed to close task {}: {}", tvorm::ToString(*id), st.error().message());
  }
  // Copied before the erase, which may destroy the task and the string with it.
  const std::string opened_as = it->second->Encryption().task_id;
  active_tasks_.erase(it);
  // The slot is given back after Close, so another task cannot start its migration while this one
  // is still being shut down.
  if (service_) service_->ReleaseMigrationSlotOfClosedTask(opened_as);
  return {};
}

// Can be called more than once: after the first time the map is empty. The destructor relies on
// this.
void TaskManager::Close() {
  std::unique_lock lock(mu_);
  logger_->Info("closing all active tasks ({} tasks)", active_tasks_.size());
  for (auto& [id, task] : active_tasks_) {
    logger_->Debug("closing task {}", tvorm::ToString(id));
    // One task that fails to close does not keep the rest from being closed.
    if (auto st = task->Close(); !st) logger_->Error("failed to close task {}: {}", tvorm::ToString(id), st.error().message());
    if (service_) service_->ReleaseMigrationSlotOfClosedTask(task->Encryption().task_id);
  }
  active_tasks_.clear();
  logger_->Info("all tasks closed");
}

// Removes the task's directory. It does not look at active_tasks_, so the caller has to close the
// task first.
pellix::Status TaskManager::DeleteTaskData(const M365BackupTask& task) {
  PX_ASSIGN_OR_RETURN(auto path, GetTaskPath(task.storage_pool_id, tvorm::ToString(task.id)));
  struct stat st {};
  // lstat looks at the entry itself, so a dangling symlink counts as present and is deleted. A
  // missing path is a success, which lets a deletion be repeated.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return pellix::Failf("stat task path failed: {}", std::error_code(errno, std::generic_category()).message());
  }
  if (delete_path_) {
    if (auto s = delete_path_(path); !s) return pellix::Fail(pellix::Wrap(std::move(s).error(), "delete task path failed"));
    return {};
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return pellix::Failf("delete task data failed: {}", ec.message());
  return {};
}

// mu_ is released again when GetTask returns; the shared pointer keeps the task alive for the
// call, even if it is closed meanwhile.
pellix::Status TaskManager::CancelBackup(std::string_view task_id, EntityType entity_type, std::string_view entity_id,
                                         M365Service service) {
  PX_ASSIGN_OR_RETURN(auto task, GetTask(task_id));
  return task->CancelBackup(entity_type, entity_id, service);
}

// Here the hook is required and there is no fallback to mkdir as in InitTask. It is called without
// an existence check, parent before child, so it has to cope with directories that are already
// there.
pellix::Status TaskManager::OnStoragePoolReady(const fs::path& service_dir) {
  if (!create_path_) return pellix::Failf("createPath callback not registered");
  const fs::path backups = service_dir / ".m365_backups";
  if (auto st = create_path_(backups); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "failed to create .m365_backups path"));
  }
  if (auto st = create_path_(backups / "tasks"); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "failed to create tasks path"));
  }
  logger_->Debug("created m365_backups directory structure at {}", backups.string());
  return {};
}

// Repairs tasks that the main database places in this pool but that the volume's own database
// lacks. If the pool has tasks A and B and the volume lists A, InitTask runs for B.
void TaskManager::ReinitOrphanTaskDirs(const fs::path& service_dir) {
  if (!console_backup_) return;
  const fs::path db_path = ConsoleBackup::VolumeDBPath(service_dir);
  auto vdb = console_backup_->Volumes()->Open(db_path);
  if (!vdb) {
    logger_->Warn("reinit orphan task dirs: failed to open volume db at {}: {}", db_path.string(), vdb.error().message());
    return;
  }
  auto rows = (*vdb)->ListAllTasks();
  // Stopping matters here: going on with an empty list would make each task of the pool look like
  // an orphan.
  if (!rows) {
    logger_->Warn("reinit orphan task dirs: failed to list tasks from volume db: {}", rows.error().message());
    return;
  }
  std::set<Uuid> known;
  for (const auto& r : *rows) known.insert(r.id);
  auto tasks = store_->ListTasks();
  if (!tasks) {
    logger_->Warn("reinit orphan task dirs: failed to list tasks from postgres: {}", tasks.error().message());
    return;
  }
  for (const auto& t : *tasks) {
    auto pool = resolve_pool_path_(t.storage_pool_id);
    // Paths are compared element by element as written, so /vol1 and /vol1/ differ; service_dir
    // has to be spelled the way the resolver spells it. A task whose pool cannot be resolved is
    // skipped.
    if (!pool || *pool != service_dir || known.contains(t.id)) continue;
    const std::string id = tvorm::ToString(t.id);
    logger_->Info("reinit orphan task {} ({}): absent from volume db, re-initializing task directory", id, t.name);
    if (auto st = InitTask(t); !st) {
      logger_->Warn("reinit orphan task {}: failed to re-initialize task directory: {}", id, st.error().message());
    }
  }
}

// Returns true when this code was not yet reported for this task within kTaskErrorTTL. Expired
// entries go first, as an old one would block the insertion. emplace leaves an existing entry
// alone, so the window runs from the report that was sent: at 0, half the TTL and the full TTL the
// answers are true, false, true.
bool TaskManager::MarkTaskErrorSent(const std::string& task_id, const std::string& code) {
  std::lock_guard lock(errors_mu_);
  const auto now = clock_->Now();
  std::erase_if(task_error_sent_, [&](const auto& e) { return now - e.second >= kTaskErrorTTL; });
  return task_error_sent_.emplace(std::pair{task_id, code}, now).second;
}

// The per-user event goes out for each failure; the task-level event is throttled, so many failing
// users with the same code lead to one.
void TaskManager::ReportBackupError(const std::string& task_id, const std::string& task_name,
                                    const std::string& user_id, const std::string& user_name,
                                    const BackupErrorCode& code) {
  if (user_events_) ReportM365UserBackupFailure(*user_events_, code, user_id, user_name, task_id, task_name);
  // A missing licence concerns the single user and does not count as a failure of the task.
  if (code == kErrCodeUnlicensed) return;
  if (MarkTaskErrorSent(task_id, code.String())) ReportTaskFailedEvent(task_id, task_name, code);
}

// Maps the code to an event under two names, catalogue and legacy. Codes that share the last
// branch are still throttled separately, since the key is the code and not the event name.
void TaskManager::ReportTaskFailedEvent(const std::string& task_id, const std::string& task_name,
                                        const BackupErrorCode& code) {
  if (!event_center_) return;
  TaskFailureEvent ev{.task_id = task_id, .task_name = task_name};
  if (code == kErrCodeStorageFull) {
    ev.catalogue_event = "M365BackupTaskFailedStorageFullV1";
    ev.legacy_type = "m365BackupTaskFailedStorageFull";
  } else if (code == kErrCodeStorageLocked) {
    ev.catalogue_event = "M365BackupTaskFailedStorageLockedV1";
    ev.legacy_type = "m365BackupTaskFailedStorageLocked";
  } else {
    ev.catalogue_event = "M365BackupTaskFailedOtherV1";
    ev.legacy_type = "m365BackupTaskFailedOther";
  }
  event_center_->ProcessAndReportNewEvent(ev);
}

// The counterpart for the secondary backup. It sets no legacy name, asks for mail data and goes
// through ReportNewEventOnly.
void TaskManager::ReportXQSBackupError(const std::string& task_id, const std::string& task_name,
                                       const pellix::Error& err) {
  if (!event_center_) return;
  TaskFailureEvent ev{.task_id = task_id, .task_name = task_name, .with_mail_data = true};
  // Serves as the throttling key and is not part of the event. Is also matches a wrapped error, so
  // context added on the way does not change the case chosen.
  std::string code;
  if (pellix::Is(err, xqs::kErrQuotaExceeded)) {
    ev.catalogue_event = "M365SecondaryBackupFailedStorageFullV1";
    code = kErrCodeXQSStorageFull.String();
  } else if (pellix::Is(err, xqs::kErrSubscriptionExpired)) {
    ev.catalogue_event = "M365SecondaryBackupFailedSubscriptionExpiredV1";
    code = kErrCodeXQSSubscriptionExpired.String();
  } else {
    ev.catalogue_event = "M365XQSBackupTaskFailedV1";
    code = kErrCodeXQSSync.String();
  }
  if (MarkTaskErrorSent(task_id, code)) event_center_->ReportNewEventOnly(ev);
}

// Returns a copy, so the caller can go through it without the lock. The tasks stay alive through
// their pointers, though one may be closed in the meantime.
std::map<Uuid, std::shared_ptr<Task>> TaskManager::OpenTasks() {
  std::shared_lock lock(mu_);
  return active_tasks_;
}

}  // namespace tavix::m365backup
