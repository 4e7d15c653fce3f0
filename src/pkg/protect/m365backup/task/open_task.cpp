/*
 * Runs one open task: its encryptor, repository, volume database and backup runner, and the
 * changes made to its backup states. Initialize opens these in order and undoes them on failure;
 * Close stops the runner before it closes what the runner uses. State changes go to the main
 * database first and are then copied to the volume database, where a failed copy is mostly just
 * logged. Triggers are written to the database before the runner is signalled, and claims write
 * their snapshot and state to the volume database through a callback.
 */
#include "pkg/protect/m365backup/task/open_task.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>
#include <system_error>
#include <utility>

#include "pellix/path/path.h"
#include "pkg/protect/m365backup/mailbox/retention.h"
#include "pkg/protect/m365backup/onedrive/retention.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {

namespace {

pellix::Context Bg() { return pellix::Context::Background(); }

// The drive and mailbox engines' retention managers behind the task's one interface.
template <typename Engine>
class EngineRetention final : public ServiceRetentionManager {
 public:
  // Takes sole ownership of the engine, which therefore lives as long as this adapter.
  explicit EngineRetention(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
  pellix::Status Close() override { return engine_->Close(); }
  pellix::Status DeleteDataInVersionRange(const pellix::Context& ctx, std::uint64_t from, std::uint64_t to) override {
    return engine_->DeleteDataInVersionRange(ctx, from, to);
  }
  // The engine's size is cast to the signed type of the common interface; its error is passed on
  // unchanged.
  pellix::Result<std::int64_t> GetTotalSize() override {
    PX_ASSIGN_OR_RETURN(auto size, engine_->GetTotalSize());
    return static_cast<std::int64_t>(size);
  }

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace

// Returns a shared pointer copied under the lock, so a caller can go on using its encryptor after
// another thread has switched to a new one.
std::shared_ptr<const repository::v2::Encryptor> TaskEncryptor::GetEncryptor() const {
  std::shared_lock lock(encryptor_mu_);
  return encryptor_;
}

void TaskEncryptor::SetEncryptor(std::shared_ptr<const repository::v2::Encryptor> encryptor) {
  std::unique_lock lock(encryptor_mu_);
  encryptor_ = std::move(encryptor);
}

bool TaskEncryptor::Enabled() const {
  std::shared_lock lock(encryptor_mu_);
  return encryption_enabled;
}

// Changes the encryptor and the flag under one lock, so neither is seen half done by a single
// getter. GetEncryptor and Enabled each take the lock on their own, so a switch can fall between
// two such calls.
void TaskEncryptor::Switch(std::shared_ptr<const repository::v2::Encryptor> encryptor, bool enabled) {
  std::unique_lock lock(encryptor_mu_);
  encryptor_ = std::move(encryptor);
  encryption_enabled = enabled;
}

// The comma expression runs options.Check() before options.encryption is moved. options.main_db is
// handed to db_ as it is and moved into main_db_, so db_ has to be initialized first; that order
// is set by the member declarations in the class and not by this list.
Task::Task(TaskOptions options)
    : encryption_((pellix::MustHave(options.Check()), std::move(options.encryption))),
      base_path_(std::move(options.base_path)),
      task_id_(options.task_id),
      db_(options.main_db, options.task_id),
      main_db_(std::move(options.main_db)),
      store_(std::move(options.store)),
      logger_(options.logger ? std::move(options.logger) : pellix::logger::Discard()),
      get_task_(std::move(options.get_task)),
      get_graph_client_(std::move(options.get_graph_client)),
      on_backup_failed_(std::move(options.on_backup_failed)),
      cloud_copy_(std::move(options.cloud_copy)),
      runner_factory_(std::move(options.runner_factory)),
      item_worker_concurrency_(options.item_worker_concurrency),
      task_backup_concurrency_(options.task_backup_concurrency),
      sqlite_options_(std::move(options.sqlite_options)) {}

// A destructor cannot report the error, so it is dropped here. After an explicit Close this call
// returns at once.
Task::~Task() { (void)Close(); }

// Opens the encryptor, the repository and the volume database, sets the migration callbacks,
// resumes backups and starts the runner last. A failure after the repository is open closes and
// resets what was opened so far, so repo_ and volume_db_ are null again when the error is
// returned.
pellix::Status Task::Initialize() {
  std::shared_ptr<const repository::v2::Encryptor> encryptor;
  // With the flag off or no key provider, the encryptor stays null and the repository is opened
  // without one.
  if (encryption_.encryption_enabled && encryption_.key_provider) {
    // Checked before the key is asked for and returned unwrapped, so a locked pool is told apart
    // from a key that could not be read.
    if (!encryption_.key_provider->IsStoragePoolUnlocked(encryption_.pool_id)) {
      return pellix::Fail(kErrStoragePoolIsLocked);
    }
    auto key = encryption_.key_provider->GetMasterKey(encryption_.pool_id);
    if (!key) return pellix::Fail(pellix::Wrap(std::move(key).error(), "get master key"));
    auto enc = repository::v2::NewEncryptorWithKey(*key);
    if (!enc) return pellix::Fail(pellix::Wrap(std::move(enc).error(), "create encryptor"));
    encryptor = std::move(*enc);
  }
  // Also done with a null pointer. The task and the repository opened next are given the same
  // encryptor.
  encryption_.SetEncryptor(encryptor);

  auto repo = repository::v2::OpenRepository(base_path_ / "repository", nullptr, nullptr, encryptor, logger_);
  if (!repo) return pellix::Fail(pellix::Wrap(std::move(repo).error(), "open repository failed"));
  repo_ = std::move(*repo);

  // Shared by the later failure paths; the close error is dropped because the first error is the
  // one returned.
  auto closeRepo = [&] {
    (void)repo_->Close();
    repo_.reset();
  };
  auto vdb = TaskVolumeDB::Open(base_path_ / "task.db", {}, sqlite_options_);
  if (!vdb) {
    closeRepo();
    return pellix::Fail(pellix::Wrap(std::move(vdb).error(), "open volume db"));
  }
  volume_db_ = std::move(*vdb);

  // The migration worker's callbacks report with the task's own id and pool.
  const std::string task_id = encryption_.task_id;
  const std::string pool_id = encryption_.pool_id;
  // The callbacks are copied out, so the lambdas below hold their own copies and do not read
  // encryption_ from the migration worker.
  auto complete = encryption_.on_migration_complete;
  auto failed = encryption_.on_migration_failed;
  auto progress = encryption_.on_migration_progress;
  auto target = [](bool encrypted) { return std::string(encrypted ? kTargetEncrypt : kTargetDecrypt); };
  // The repository stops its worker before the task goes, so `this` outlives them.
  repo_->SetMigrationCompleteCallback([=, this](bool target_encrypted) {
    // The result is sent to whoever waits for the migration before the outside callback runs, so
    // that waiter does not depend on how long the callback takes.
    SendMigrationDone({});
    if (complete) complete(task_id, pool_id, target(target_encrypted));
  });
  repo_->SetMigrationFailedCallback([=, this](bool target_encrypted, std::string_view message) {
    // The message is passed as an argument to "{}" and not as the format itself, so braces in it
    // are kept as plain text.
    SendMigrationDone(pellix::Failf("{}", message));
    if (failed) failed(task_id, pool_id, target(target_encrypted), std::string(message));
  });
  // Set only when someone wants progress. Unlike the two callbacks above, this one uses nothing of
  // the task, just the copied ids and the callback.
  if (progress) {
    repo_->SetMigrationProgressCallback([=](double value, std::string_view status, bool target_encrypted,
                                            std::int64_t eta_seconds) {
      progress(MigrationProgressEvent{.task_id = task_id,
                                      .pool_id = pool_id,
                                      .progress = value,
                                      .status = std::string(status),
                                      .target_state = target(target_encrypted),
                                      .eta_seconds = eta_seconds});
    });
  }

  // Done before the runner is made, so this task's runner is not yet at work on the states while
  // they are resumed.
  if (auto st = db_.ResumeBackups(); !st) {
    (void)volume_db_->Close();
    // Undone in reverse order of opening: first the volume database, then the repository.
    volume_db_.reset();
    closeRepo();
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "resume backups failed"));
  }

  // Without a factory the task still works on its records: triggers and user cancels reach the
  // database, while CancelBackup and DeleteUserData return an error.
  if (runner_factory_) {
    // The runner gets a raw pointer to this task, so it must be stopped before the task goes;
    // Close does that first.
    auto runner = runner_factory_(BackupRunnerArgs{.task = this,
                                                   .store = store_,
                                                   .logger = logger_,
                                                   .cloud_copy = cloud_copy_,
                                                   .concurrency = task_backup_concurrency_});
    if (!runner) {
      (void)volume_db_->Close();
      volume_db_.reset();
      closeRepo();
      return pellix::Fail(pellix::Wrap(std::move(runner).error(), "start backup runner"));
    }
    backup_ = std::move(*runner);
  }
  return {};
}

// ---- Users -----------------------------------------------------------------------------

pellix::Result<std::vector<User>> Task::GetUsers(std::optional<bool> enabled, const std::vector<std::string>& user_ids) {
  return db_.GetUsers(enabled, user_ids);
}

pellix::Result<UserStatistics> Task::GetUserStatistics() { return db_.GetUserStatistics(); }

pellix::Status Task::EnableUsers(const std::vector<std::string>& user_ids) {
  // A failure here returns before anything is mirrored or reported. Once it has succeeded the call
  // returns success, even if the volume copy fails.
  PX_TRY(db_.EnableUsers(user_ids));
  MirrorUsers(user_ids, "enable users: failed to sync backup states to volume: {}");
  if (cloud_copy_) cloud_copy_->ScheduleTaskReport(task_id_);
  return {};
}

pellix::Status Task::DisableUsers(const std::vector<std::string>& user_ids) {
  PX_TRY(db_.DisableUsers(user_ids));
  MirrorUsers(user_ids, "disable users: failed to sync backup states to volume: {}");
  if (cloud_copy_) cloud_copy_->ScheduleTaskReport(task_id_);
  return {};
}

pellix::Status Task::SetDataDeleting(std::string_view user_id, bool deleting) {
  PX_TRY(db_.SetUserDataDeleting(user_id, deleting));
  MirrorUsers({std::string(user_id)}, "set data deleting: failed to sync backup states to volume: {}");
  return {};
}

// ---- Backup states ---------------------------------------------------------------------

pellix::Status Task::FinalizeBackup(BackupState& state) {
  // `state` is not const, so the mirror step is given just its key and reads the row again from
  // the database.
  PX_TRY(db_.FinalizeBackup(state));
  MirrorState(state.entity_type, state.entity_id, state.service,
              "failed to sync backup state to volume after finalize: {}");
  return {};
}

pellix::Status Task::ResetBackupState(EntityType entity_type, std::string_view entity_id, M365Service service) {
  PX_TRY(db_.ResetBackupState(entity_type, entity_id, service));
  MirrorState(entity_type, entity_id, service, "reset backup state: failed to sync backup state to volume: {}");
  return {};
}

pellix::Status Task::UpdateTotalSize(EntityType entity_type, std::string_view entity_id, M365Service service,
                                     std::int64_t size) {
  PX_TRY(db_.UpdateTotalSize(entity_type, entity_id, service, size));
  MirrorState(entity_type, entity_id, service, "failed to sync backup state to volume after update total size: {}");
  return {};
}

// Goes to the main database alone; the volume copy gets the progress when this state is next
// synced.
pellix::Status Task::SaveProgress(const BackupState& state) { return db_.SaveProgress(state); }

// Copies the row as the main database has it now, not a value from the caller, so repeating the
// call brings the volume copy up to date after an earlier failure.
pellix::Status Task::SyncBackupState(EntityType entity_type, std::string_view entity_id, M365Service service) {
  if (!volume_db_) return pellix::Failf("task database is closed");
  PX_ASSIGN_OR_RETURN(auto conn, main_db_->Acquire(Bg()));
  auto found = tvorm::First(conn, BackupStateTable(),
                            "WHERE task_id = $1 AND entity_type = $2 AND entity_id = $3 AND service = $4", task_id_,
                            entity_type, std::string(entity_id), service);
  if (!found) {
    // No row in the main database means the state is gone, so its copy is deleted as well; any
    // other error leaves the copy alone.
    if (pellix::Is(found.error(), tvorm::kRecordNotFound)) {
      return volume_db_->DeleteBackupState(entity_type, entity_id, service);
    }
    return pellix::Fail(std::move(found).error());
  }
  return volume_db_->WriteBackupState(found->ToVolumeBackupState());
}

// An empty list makes cardinality($3) = 0 true, so the states of all users of the task are copied.
// With {"u1", "u2"} just the rows of those two are. Unlike SyncBackupState, an id without a row
// leads to no delete call here.
pellix::Status Task::SyncUserBackupStates(const std::vector<std::string>& user_ids) {
  if (!volume_db_) return pellix::Failf("task database is closed");
  PX_ASSIGN_OR_RETURN(auto conn, main_db_->Acquire(Bg()));
  PX_ASSIGN_OR_RETURN(auto states,
                      tvorm::Find(conn, BackupStateTable(),
                                  "WHERE task_id = $1 AND entity_type = $2 "
                                  "AND (cardinality($3::text[]) = 0 OR entity_id = ANY($3))",
                                  task_id_, EntityType::kUser, user_ids));
  std::vector<VolumeBackupState> out;
  out.reserve(states.size());
  for (const auto& s : states) out.push_back(s.ToVolumeBackupState());
  return volume_db_->WriteBackupStates(out);
}

void Task::MirrorUsers(const std::vector<std::string>& user_ids, std::string_view what) {
  if (auto st = SyncUserBackupStates(user_ids); !st) {
    // `what` is a format text with one {} for the error, known only at run time, hence
    // fmt::runtime. The finished text is logged through "{}" so that braces in the error are not
    // parsed a second time.
    logger_->Warn("{}", fmt::format(fmt::runtime(what), st.error().message()));
  }
}

void Task::MirrorState(EntityType entity_type, std::string_view entity_id, M365Service service,
                       std::string_view what) {
  if (auto st = SyncBackupState(entity_type, entity_id, service); !st) {
    logger_->Warn("{}", fmt::format(fmt::runtime(what), st.error().message()));
  }
}

// ---- Triggers and claims ---------------------------------------------------------------

pellix::Status Task::TriggerBackup() { return TriggerBackupWithPriority(kPriorityManual); }

// Reads the task record when cloud copy is present, since it decides whether a task-level cloud
// backup is triggered too. A failed read or a failed cloud trigger returns before any user backup
// is triggered.
pellix::Status Task::TriggerBackupWithPriority(std::int32_t priority) {
  if (cloud_copy_) {
    auto task = get_task_();
    if (!task) return pellix::Fail(pellix::Wrap(std::move(task).error(), "get task"));
    if (task->cloud_backup_enabled) {
      cloud_copy_->ReportRunPaused(*task);
      if (auto st = cloud_copy_->TriggerTaskLevelBackup(task_id_, priority); !st) {
        return pellix::Fail(pellix::Wrap(std::move(st).error(), "trigger task cloud backup"));
      }
    }
  }
  // The empty list passes on a trigger for the whole task and not for named users.
  return TriggerUsers(priority, {});
}

pellix::Status Task::TriggerUserBackup(const std::vector<std::string>& user_ids) {
  if (cloud_copy_) {
    auto task = get_task_();
    // Here the record serves just the pause report, so a failed read is logged and the users are
    // triggered all the same, unlike in TriggerBackupWithPriority.
    if (!task) {
      logger_->Warn("get task {} to check its XQS pause: {}", tvorm::ToString(task_id_), task.error().message());
    } else {
      cloud_copy_->ReportRunPaused(*task);
    }
  }
  return TriggerUsers(kPriorityManual, user_ids);
}

pellix::Status Task::TriggerUsers(std::int32_t priority, const std::vector<std::string>& user_ids) {
  if (auto st = db_.TriggerEntityBackups(EntityType::kUser, priority, user_ids); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "trigger backups"));
  }
  // Signalled after the database write, so a runner that wakes can find the new work. Without a
  // runner the trigger simply stays in the database.
  if (backup_) backup_->Signal();
  return {};
}

// Hands the claim to the database layer with a callback that records it in the volume database.
// The callback's error goes back to that layer, which decides what becomes of the claim.
pellix::Result<BackupState> Task::FetchAndClaimBackup() {
  TaskVolumeDB* vdb = volume_db_.get();
  return db_.FetchAndClaimBackup([vdb](const BackupState& claimed) -> pellix::Status {
    if (vdb == nullptr) return pellix::Failf("task database is closed");
    // The snapshot goes first: if it cannot be written, the callback ends and the volume's state
    // is not moved on to a version without a snapshot.
    if (auto st = vdb->WriteSnapshot(claimed.entity_type, claimed.entity_id, claimed.service, claimed.latest_version);
        !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "write snapshot to volume db"));
    }
    return vdb->WriteBackupState(claimed.ToVolumeBackupState());
  });
}

// ---- Snapshots -------------------------------------------------------------------------

pellix::Status Task::DeleteSnapshots(EntityType entity_type, std::string_view entity_id, M365Service service) {
  PX_TRY(db_.DeleteSnapshots(entity_type, entity_id, service));
  // The failed branch is spelled out as a Status so that both sides of the conditional have one
  // type; it then takes the same warning path as a failed delete.
  pellix::Status st = volume_db_ ? volume_db_->DeleteAllSnapshots(entity_type, entity_id, service)
                                 : pellix::Status(pellix::Failf("task database is closed"));
  if (!st) {
    logger_->Warn("failed to delete snapshots from volume db for {}/{}: {}", entity_id, String(service),
                  st.error().message());
  }
  return {};
}

pellix::Status Task::DeleteSnapshotsByVersions(EntityType entity_type, std::string_view entity_id,
                                               M365Service service, const std::vector<std::uint64_t>& versions) {
  // The main database decides the result. If it fails, the volume copy is not touched; if only the
  // volume fails, a warning is logged and the call succeeds.
  PX_TRY(db_.DeleteSnapshotsByVersions(entity_type, entity_id, service, versions));
  pellix::Status st = volume_db_ ? volume_db_->DeleteSnapshotsByVersions(entity_type, entity_id, service, versions)
                                 : pellix::Status(pellix::Failf("task database is closed"));
  if (!st) {
    logger_->Warn("failed to delete snapshot versions from volume db for {}/{}: {}", entity_id, String(service),
                  st.error().message());
  }
  return {};
}

// ---- Cancellation and deletion ---------------------------------------------------------

pellix::Status Task::CancelBackup(EntityType entity_type, std::string_view entity_id, M365Service service) {
  // Needs a runner because the whole cancel is passed to it, while CancelUsers works on the
  // database and treats the runner as optional.
  if (!backup_) return pellix::Failf("task {} has no backup runner", tvorm::ToString(task_id_));
  return backup_->CancelBackup(entity_type, entity_id, service);
}

pellix::Status Task::CancelTaskBackup() { return CancelUsers({}); }

pellix::Status Task::CancelUserBackup(const std::vector<std::string>& user_ids) { return CancelUsers(user_ids); }

pellix::Status Task::CancelUsers(const std::vector<std::string>& user_ids) {
  // The cancel is stored first, then mirrored, and only then are active backups stopped. If the
  // database refuses, running backups go on and nothing is mirrored.
  if (auto st = db_.CancelEntityBackups(EntityType::kUser, user_ids); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "cancel backups in database"));
  }
  MirrorUsers(user_ids, "cancel backups: failed to sync backup states to volume: {}");
  if (backup_) backup_->CancelActiveBackups(user_ids);
  return {};
}

pellix::Status Task::DeleteUserData(const pellix::Context& ctx, std::string_view user_id) {
  if (!backup_) return pellix::Failf("task {} has no backup runner", tvorm::ToString(task_id_));
  return backup_->DeleteUserData(ctx, user_id);
}

// ---- Paths -----------------------------------------------------------------------------

std::filesystem::path Task::GetUserBackupDatabasePath(std::string_view user_id, M365Service service) const {
  // For user "u1" and a service whose String is S, the file is users/u1-S.db under the task's
  // directory. The id goes into the name unchanged, so callers with an id from outside must check
  // it first, as GetServiceRetentionManager does.
  return base_path_ / "users" / fmt::format("{}-{}.db", user_id, String(service));
}

std::filesystem::path Task::GetBackupDatabasePath(EntityType entity_type, std::string_view entity_id,
                                                  M365Service service) const {
  // Throws and does not return an error, because another entity type here is a mistake in the
  // calling code and not a condition at run time.
  if (entity_type != EntityType::kUser) throw std::logic_error("unsupported entity type for backup database path");
  return GetUserBackupDatabasePath(entity_id, service);
}

std::filesystem::path Task::GetBackupErrorLogPath(EntityType entity_type, std::string_view entity_id,
                                                  M365Service service) const {
  if (entity_type != EntityType::kUser) throw std::logic_error("unsupported entity type for backup error log path");
  // Shares its stem with the database file, so u1-S.db has u1-S-errors.log beside it.
  return base_path_ / "users" / fmt::format("{}-{}-errors.log", entity_id, String(service));
}

std::string Task::GetRepoBackupBucketName(EntityType entity_type, std::string_view entity_id,
                                          M365Service service) const {
  if (entity_type != EntityType::kUser) throw std::logic_error("unsupported entity type for backup bucket name");
  // This names a bucket inside the repository and not a path on disk, so it has a leading slash
  // and is not joined to base_path_.
  return fmt::format("/users/{}/{}", entity_id, String(service));
}

pellix::Result<std::unique_ptr<ServiceRetentionManager>> Task::GetServiceRetentionManager(const pellix::Context& ctx,
                                                                                          std::string_view user_id,
                                                                                          M365Service service) {
  // Other services are turned away before a path is built or a bucket is opened; past this point,
  // not drive means mailbox.
  if (service != M365Service::kDrive && service != M365Service::kMailbox) {
    return pellix::Failf("unsupported service: {}", String(service));
  }
  if (!repo_) return pellix::Failf("task {} is closed", tvorm::ToString(task_id_));
  // The user id names the engine database under "users"; a "/" in it would reach outside.
  if (!pellix::path::IsSafeSegment(user_id)) return pellix::Failf("entity id is not a plain name: {}", user_id);
  const auto db_path = GetBackupDatabasePath(EntityType::kUser, user_id, service);
  // The bucket is opened before the engine and then moved into it; an engine that fails to open
  // returns its error unwrapped.
  auto bucket = repo_->Bucket(ctx, GetRepoBackupBucketName(EntityType::kUser, user_id, service));
  if (!bucket) return pellix::Fail(pellix::Wrap(std::move(bucket).error(), "get bucket failed"));
  if (service == M365Service::kDrive) {
    namespace od = protect::m365backup::onedrive;
    // The drive engine takes the task's SQLite options; the mailbox engine below is opened without
    // any.
    PX_ASSIGN_OR_RETURN(auto engine, od::OpenRetentionManager(db_path, std::move(*bucket), logger_,
                                                               od::OpenOptions{.logger = logger_,
                                                                               .open_options = sqlite_options_}));
    return std::unique_ptr<ServiceRetentionManager>(
        std::make_unique<EngineRetention<od::RetentionManager>>(std::move(engine)));
  }
  namespace mb = protect::m365backup::mailbox;
  PX_ASSIGN_OR_RETURN(auto engine, mb::OpenRetentionManager(db_path, std::move(*bucket), logger_));
  return std::unique_ptr<ServiceRetentionManager>(
      std::make_unique<EngineRetention<mb::RetentionManager>>(std::move(engine)));
}

// Shuts down in order: runner, volume database, repository, then the migration waiter. The lock is
// held throughout, so a second caller waits for the first to finish and then gets success, even if
// the first call reported a failure.
pellix::Status Task::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return {};
  closed_ = true;
  // Stopped first, since the runner works through this task and the databases and repository
  // closed below.
  if (backup_) backup_->Stop();
  if (volume_db_) {
    // Just logged, so a volume database that fails to close does not keep the repository open or
    // change the result.
    if (auto st = volume_db_->Close(); !st) logger_->Warn("failed to close volume db: {}", st.error().message());
  }
  std::vector<std::string> failures;
  {
    // A migration start in progress finishes first; the worker it started is stopped by
    // the repository's close without a callback, and its waiter is woken below.
    std::lock_guard migration(migration_mu_);
    // Set under migration_mu_, so code that holds that lock sees the repository as either still
    // open or already closed.
    repo_closed_ = true;
    if (repo_) {
      if (auto st = repo_->Close(); !st) {
        logger_->Warn("failed to close repository: {}", st.error().message());
        failures.push_back("close repository: " + st.error().message());
      }
    }
  }
  // Runs after the repository's close and outside migration_mu_. The stopped worker makes no
  // callback, so a waiter would otherwise never be woken.
  CloseMigrationDone();
  // A repository failure with the message "disk full" gives "close task: [close repository: disk
  // full]".
  if (!failures.empty()) return pellix::Failf("close task: [{}]", fmt::join(failures, " "));
  return {};
}

// Closes the task and then removes its whole directory, with the repository, task.db and the
// users' files. The context is not used, so a removal that has begun is not cut short by it.
pellix::Status Task::Delete(const pellix::Context& /*ctx*/) {
  logger_->Info("deleting task at {}", base_path_.string());
  // A failed close does not stop the deletion, because the files are about to be removed anyway.
  if (auto st = Close(); !st) logger_->Warn("failed to close task resources: {}", st.error().message());
  std::error_code ec;
  // The overload with an error code reports failure without throwing. A directory that is already
  // gone counts as success, so the call can be repeated.
  std::filesystem::remove_all(base_path_, ec);
  if (ec) return pellix::Failf("remove task directory: {}", ec.message());
  logger_->Info("task deleted successfully");
  return {};
}

}  // namespace tavix::m365backup
