#include "pkg/protect/m365backup/taskrun/runner.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pellix/path/path.h"
#include "pkg/protect/m365backup/mailbox/backup.h"
#include "pkg/protect/m365backup/onedrive/backup.h"
#include "pkg/protect/m365backup/onedrive/drive_source.h"
#include "pkg/protect/msgraph/client.h"
#include "pkg/protect/repository/v2/repository.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::taskrun {

namespace repo = tavix::repository::v2;

std::string BackupLabel(const BackupID& id) {
  return fmt::format("backup({},{},{})", String(id.entity_type), id.entity_id, String(id.service));
}

namespace {
Time NowUs() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }
std::string BucketName(const BackupID& id) { return fmt::format("/users/{}/{}", id.entity_id, String(id.service)); }
// The entity id names the user's files under the task's "users" folder: an id that is
// not one plain name (a "/" in it) would reach outside that folder.
pellix::Status CheckFileName(const BackupID& id) {
  if (pellix::path::IsSafeSegment(id.entity_id)) return pellix::Ok();
  return pellix::Fail(pellix::Errorf("entity id is not a plain name: {}", id.entity_id));
}
}  // namespace

// ---- RunContext -----------------------------------------------------------------------

RunContext::RunContext(const pellix::Context& parent, BackupState state, SaveFn save, pellix::logger::LoggerPtr logger,
                       std::chrono::steady_clock::duration flush_every)
    : ctx_(pellix::Context::Background()),
      save_(std::move(save)), logger_(std::move(logger)), flush_every_(flush_every), state_(std::move(state)) {
  std::tie(ctx_, cancel_) = pellix::WithCancel(parent);
  wg_.Add();  // the flusher
  flusher_ = std::thread([this] { Flusher(); });
  wg_.Add();  // the run
}

RunContext::~RunContext() {
  Close();
  if (flusher_.joinable()) flusher_.join();
}

void RunContext::IncrementErrors(std::int64_t n) {
  std::lock_guard lock(mu_);
  state_.error_count += n;
  dirty_ = true;
}

void RunContext::IncrementItems(std::int64_t n) {
  std::lock_guard lock(mu_);
  state_.item_count += n;
  dirty_ = true;
}

pellix::Status RunContext::Err() const {
  if (!ctx_.Done()) return pellix::Ok();
  pellix::Error own = ctx_.Err();
  pellix::Error cause = own;
  {
    std::lock_guard lock(mu_);
    if (cause_) cause = *cause_;
  }
  if (own.sentinel() != nullptr) return pellix::Fail(pellix::Wrap(std::move(cause), *own.sentinel(), own.message()));
  return pellix::Fail(pellix::Wrap(std::move(cause), own.message()));
}

void RunContext::CancelBackup() {
  {
    std::lock_guard lock(mu_);
    if (!cause_ && !ctx_.Done()) cause_ = pellix::Error(kErrBackupCancelled);
  }
  cancel_();
}

void RunContext::Close() {
  std::call_once(closed_, [&] {
    cancel_();
    wg_.Done();
  });
  wg_.Wait();
}

void RunContext::Wait() { wg_.Wait(); }

BackupState RunContext::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void RunContext::SetErrorFilePath(std::string path) {
  std::lock_guard lock(mu_);
  state_.error_file_path = std::move(path);
}

void RunContext::SetTotalSize(std::int64_t size) {
  std::lock_guard lock(mu_);
  state_.total_size = size;
}

void RunContext::Flusher() {
  while (ctx_.SleepFor(flush_every_)) {
    std::optional<BackupState> copy;
    {
      std::lock_guard lock(mu_);
      if (dirty_) {
        copy = state_;
        dirty_ = false;
      }
    }
    if (copy) {
      if (auto st = save_(*copy); !st) logger_->Error("update backup progress failed: {}", st.error().message());
    }
  }
  wg_.Done();
}

// ---- TaskBackupManager ----------------------------------------------------------------

TaskBackupManager::TaskBackupManager(RunnerTask& task, TaskStore& store, pellix::logger::LoggerPtr logger,
                                     std::shared_ptr<RunnerCloudCopy> cloud, std::int64_t concurrency,
                                     RunnerOptions options)
    : task_(task),
      store_(store),
      logger_(std::move(logger)),
      cloud_(std::move(cloud)),
      concurrency_(concurrency < 1 ? 1 : concurrency),
      options_(options),
      ctx_(pellix::Context::Background()) {
  std::tie(ctx_, cancel_) = pellix::WithCancel(pellix::Context::Background());
}

std::unique_ptr<TaskBackupManager> TaskBackupManager::Start(RunnerTask& task, TaskStore& store,
                                                            pellix::logger::LoggerPtr logger,
                                                            std::shared_ptr<RunnerCloudCopy> cloud,
                                                            std::int64_t concurrency, RunnerOptions options) {
  std::unique_ptr<TaskBackupManager> m(
      new TaskBackupManager(task, store, std::move(logger), std::move(cloud), concurrency, options));
  TaskBackupManager* raw = m.get();
  m->loops_.Start([raw] { raw->ClaimLoop(); });
  m->loops_.Start([raw] { raw->DataDeletionWorker(); });
  return m;
}

TaskBackupManager::~TaskBackupManager() { Close(); }

void TaskBackupManager::Close() {
  std::call_once(closed_, [&] {
    cancel_();
    loops_.JoinAll();
    runs_.JoinAll();
  });
}

std::size_t TaskBackupManager::ActiveBackups() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

void TaskBackupManager::ClaimLoop() {
  logger_->Info("backup manager started");
  Semaphore slots(concurrency_);
  auto stop = [&] {
    logger_->Info("backup executor stopped: {}", ctx_.Err().message());
    slots.AcquireAll(concurrency_);
  };
  while (true) {
    if (!slots.Acquire(ctx_)) return stop();
    std::shared_ptr<RunContext> run;
    while (true) {
      {
        std::lock_guard lock(mu_);
        auto claimed = task_.FetchAndClaimBackup();
        if (claimed) {
          run = std::make_shared<RunContext>(
              ctx_, *claimed, [this](const BackupState& s) { return task_.DB().SaveProgress(s); }, logger_,
              options_.progress_interval);
          active_[claimed->GetBackupID()] = run;
        } else if (!pellix::Is(claimed.error(), tvorm::kRecordNotFound)) {
          logger_->Error("failed to fetch and claim backup: {}", claimed.error().message());
        }
      }
      if (run) break;
      backup_trigger_.WaitFor(ctx_, options_.poll_interval);
      if (ctx_.Done()) {
        slots.Release();
        return stop();
      }
    }
    const BackupState st = run->State();
    logger_->Info("run backup: entity={}, service={}", st.entity_id, String(st.service));
    runs_.Start([this, run, &slots, id = st.GetBackupID()] {
      if (auto r = Backup(*run); !r) {
        logger_->Error("backup system error: entity={}, service={}, error={}", id.entity_id, String(id.service),
                       r.error().message());
      }
      {
        std::lock_guard lock(mu_);
        if (auto it = active_.find(id); it != active_.end() && it->second == run) active_.erase(it);
      }
      slots.Release();
    });
  }
}

void TaskBackupManager::NotifyFailure(const BackupState& state, const BackupErrorCode& code,
                                      std::string_view config_failure) {
  auto cb = task_.OnBackupFailed();
  if (!cb) return;
  auto cfg = task_.GetTask();
  if (!cfg) {
    logger_->Error("{}: {}", config_failure, cfg.error().message());
    return;
  }
  std::string display_name;
  if (auto user = task_.DB().GetUser(state.entity_id)) display_name = user->display_name;
  cb(tvorm::ToString(task_.TaskID()), cfg->name, state.entity_id, display_name, code);
}

pellix::Status TaskBackupManager::Backup(RunContext& bctx) {
  const Uuid task_id = task_.TaskID();
  const bool reporter = cloud_ && cloud_->HasReporter();
  struct OnExit {
    TaskBackupManager* self;
    RunContext& bctx;
    bool reporter;
    Uuid task_id;
    ~OnExit() {
      if (reporter) self->cloud_->SyncEnded(task_id);
      bctx.Close();
    }
  } on_exit{this, bctx, reporter, task_id};

  if (reporter) cloud_->ScheduleReport(task_id);
  const BackupState claimed = bctx.State();
  const BackupID id = claimed.GetBackupID();
  const std::string label = BackupLabel(id);

  if (task_.StoragePoolLocked()) {
    logger_->Warn("{} skipped: storage pool is locked, encryption enabled", label);
    BackupState locked = claimed;
    locked.status = Status::kFailed;
    locked.last_error = kErrCodeStorageLocked;
    locked.last_backup_time = NowUs();
    if (auto st = task_.FinalizeBackup(locked); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "finalize backup (storage locked)"));
    }
    NotifyFailure(locked, kErrCodeStorageLocked, "failed to get task config for storage locked notification");
    return pellix::Ok();
  }

  std::string application_id;
  pellix::Status run_err = RunEngine(bctx, application_id);

  BackupState final_state = bctx.State();
  final_state.status = Status::kSucceeded;
  final_state.last_backup_time = NowUs();
  final_state.last_error = BackupErrorCode();
  if (!run_err) {
    const std::string& why = run_err.error().message();
    auto cerr = bctx.Err();
    if (!cerr && pellix::Is(cerr.error(), kErrBackupCancelled)) {
      logger_->Info("{} cancelled: items={}, errors={}: {}", label, final_state.item_count, final_state.error_count,
                    why);
      final_state.last_error = kErrCodeCancelled;
    } else if (ctx_.Done()) {
      logger_->Info("{} interrupted by shutdown, resuming on restart: items={}, errors={}: {}", label,
                    final_state.item_count, final_state.error_count, why);
      final_state.status = Status::kInProgress;
    } else {
      logger_->Error("{} failed: items={}, errors={}: {}", label, final_state.item_count, final_state.error_count,
                     why);
      final_state.status = Status::kFailed;
      final_state.last_error = GetBackupErrorCode(run_err.error());
      if (final_state.last_error.IsAuthError()) {
        logger_->Warn("security audit: backup auth failure for application {} service {}: code={}", application_id,
                      String(id.service), final_state.last_error.String());
        if (auto st = store_.SetServiceAuthFailed(application_id, id.service); !st) {
          logger_->Error("failed to set service auth status for application {} service {}: {}", application_id,
                         String(id.service), st.error().message());
        }
      }
    }
  } else {
    logger_->Info("{} succeeded: items={}, errors={}", label, final_state.item_count, final_state.error_count);
  }
  if (!(final_state.status == Status::kSucceeded && final_state.error_count > 0)) final_state.error_file_path.clear();

  if (auto st = task_.FinalizeBackup(final_state); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "finalize backup failed"));
  }
  if (cloud_) cloud_->TriggerBackup(task_id, id.entity_type, id.entity_id, id.service);
  if (final_state.status == Status::kFailed) {
    NotifyFailure(final_state, final_state.last_error, "failed to get task config for error notification");
  }
  return pellix::Ok();
}

pellix::Status TaskBackupManager::RunEngine(RunContext& bctx, std::string& application_id) {
  const BackupState claimed = bctx.State();
  const BackupID id = claimed.GetBackupID();
  const std::string label = BackupLabel(id);
  PX_TRY(CheckFileName(id));
  const std::filesystem::path db_path = task_.GetBackupDatabasePath(id.entity_id, id.service);

  auto bucket = task_.Repo().Bucket(bctx.Context(), BucketName(id));
  if (!bucket) return pellix::Fail(pellix::Wrap(bucket.error(), "get bucket failed"));
  auto graph = task_.GetGraphClient();
  if (!graph) return pellix::Fail(pellix::Wrap(graph.error(), "get graph client"));
  application_id = graph->application_id;
  const std::string log_path = task_.GetBackupErrorLogPath(id.entity_id, id.service);

  // Runs an opened engine and records its error log, total and close.
  auto finish = [&](auto& mgr, auto total) -> pellix::Status {
    pellix::Status result = mgr->Run(bctx, claimed.latest_version);
    bctx.SetErrorFilePath(mgr->GetErrorLogPath());
    if (!ctx_.Done()) {
      auto size = total(*mgr);
      if (size) {
        bctx.SetTotalSize(static_cast<std::int64_t>(*size));
      } else {
        logger_->Error("failed to get total size for {}: {}", label, size.error().message());
      }
    }
    if (auto st = mgr->Close(); !st) {
      logger_->Warn("backup manager close failed for {}: {}", label, st.error().message());
      bctx.SetErrorFilePath("");
    }
    return result;
  };

  switch (id.service) {
    case M365Service::kDrive: {
      auto source = protect::m365backup::onedrive::NewGraphDriveSource(
          std::make_shared<const msgraph::DriveClient>(graph->client->UserDrive(id.entity_id)));
      protect::m365backup::onedrive::BackupOptions opts;
      opts.logger = logger_;
      auto mgr = protect::m365backup::onedrive::OpenBackupManager(db_path, log_path, std::move(source), *bucket,
                                                                  task_.ItemWorkerConcurrency(), std::move(opts));
      if (!mgr) return pellix::Fail(pellix::Wrap(mgr.error(), "open backup manager"));
      return finish(*mgr, [](auto& m) { return m.db().GetTotalSize(); });
    }
    case M365Service::kMailbox: {
      auto mgr = protect::m365backup::mailbox::OpenBackupManager(db_path, log_path,
                                                                 graph->client->UserMailbox(id.entity_id), *bucket,
                                                                 logger_);
      if (!mgr) return pellix::Fail(pellix::Wrap(mgr.error(), "open backup manager"));
      return finish(*mgr, [](auto& m) { return m.GetVersionSize(0); });
    }
    default:
      return pellix::Fail(pellix::Errorf("unknown service: {}", String(id.service)));
  }
}

pellix::Status TaskBackupManager::CancelBackup(EntityType entity_type, std::string_view entity_id,
                                               M365Service service) {
  std::shared_ptr<RunContext> run;
  {
    std::lock_guard lock(mu_);
    if (auto st = task_.DB().CancelBackup(entity_type, entity_id, service); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "cancel backup in database"));
    }
    const BackupID id{entity_type, std::string(entity_id), service};
    if (auto st = task_.SyncBackupState(id); !st) {
      logger_->Warn("cancel backup: failed to sync backup state to volume: {}", st.error().message());
    }
    if (auto it = active_.find(id); it != active_.end()) run = it->second;
  }
  if (run) {
    run->CancelBackup();
    run->Wait();
  }
  return pellix::Ok();
}

void TaskBackupManager::CancelActiveBackups(EntityType entity_type, const std::vector<std::string>& entity_ids) {
  std::vector<std::shared_ptr<RunContext>> runs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, run] : active_) {
      if (id.entity_type != entity_type) continue;
      if (!entity_ids.empty() && std::find(entity_ids.begin(), entity_ids.end(), id.entity_id) == entity_ids.end()) {
        continue;
      }
      runs.push_back(run);
    }
  }
  for (const auto& r : runs) r->CancelBackup();
  for (const auto& r : runs) r->Wait();
}

pellix::Status TaskBackupManager::TriggerUserDataDeletion(std::string_view user_id) {
  auto user = task_.DB().GetUser(user_id);
  if (!user) {
    if (pellix::Is(user.error(), tvorm::kRecordNotFound)) return pellix::Ok();
    return pellix::Fail(pellix::Wrap(user.error(), "get user failed"));
  }
  logger_->Info("initiating data deletion for user {} ({})", user->user_id, user->display_name);
  if (auto st = task_.SetDataDeleting(user_id, true); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "set user data deleting"));
  }
  deletion_trigger_.Post();
  return pellix::Ok();
}

void TaskBackupManager::DataDeletionWorker() {
  logger_->Info("data deletion worker started");
  while (true) {
    deletion_trigger_.WaitFor(ctx_, options_.deletion_interval);
    if (ctx_.Done()) break;
    ProcessPendingDeletions();
  }
  logger_->Info("data deletion worker stopped");
}

void TaskBackupManager::ProcessPendingDeletions() {
  auto users = task_.DB().GetDeletingUsers();
  if (!users) {
    logger_->Error("get deleting users failed: {}", users.error().message());
    return;
  }
  if (users->empty()) return;
  logger_->Info("found {} users' data to be deleted", users->size());
  for (const auto& u : *users) {
    if (ctx_.Done()) return;
    logger_->Info("processing user data deletion: {} ({})", u.user_id, u.display_name);
    if (auto st = DeleteUserData(u.user_id); st) {
      logger_->Info("user {}({}) data deletion completed", u.display_name, u.user_id);
    } else if (ctx_.Done()) {
      logger_->Info("user {}({}) data deletion interrupted by shutdown, resuming on restart", u.display_name,
                    u.user_id);
    } else {
      logger_->Error("delete user {}({}) data failed: {}", u.display_name, u.user_id, st.error().message());
    }
  }
}

pellix::Status TaskBackupManager::DeleteUserData(std::string_view user_id) {
  for (M365Service service : kSupportedServices) {
    PX_TRY(ctx_.Check());
    if (auto st = DeleteBackupData(BackupID{EntityType::kUser, std::string(user_id), service}); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "delete backup data failed"));
    }
  }
  return pellix::Ok();
}

pellix::Status TaskBackupManager::DeleteBackupData(const BackupID& id) {
  if (auto st = CancelBackup(id.entity_type, id.entity_id, id.service); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "cancel user backup failed"));
  }
  // The engine databases keep a write-ahead log beside them: a log left behind would be
  // replayed into the next database made at the same path, so it goes with the file.
  if (auto st = CheckFileName(id); !st) return pellix::Fail(pellix::Wrap(st.error(), "remove backup database failed"));
  const std::string db_path = task_.GetBackupDatabasePath(id.entity_id, id.service).string();
  for (const char* suffix : {"-wal", "-shm", ""}) {
    std::error_code ec;
    std::filesystem::remove(db_path + suffix, ec);
    if (ec) return pellix::Fail(pellix::Errorf("remove backup database failed: {}", ec.message()));
  }
  const std::string bucket = BucketName(id);
  if (auto st = task_.Repo().DeleteBucket(ctx_, bucket); !st && !pellix::Is(st.error(), repo::kErrBucketNotFound)) {
    return pellix::Fail(pellix::Wrapf(st.error(), "delete bucket {} failed", bucket));
  }
  if (auto st = task_.DeleteSnapshots(id); !st) return pellix::Fail(pellix::Wrap(st.error(), "delete snapshots failed"));
  if (auto st = task_.ResetBackupState(id); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "reset backup state failed"));
  }
  return pellix::Ok();
}

}  // namespace tavix::m365backup::taskrun
