#include <algorithm>
#include <exception>

#include <fmt/chrono.h>

#include "internal/m365backup/events.h"
#include "internal/xqsbackup/paused.h"
#include "pellix/thread/name.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/metadata.h"
#include "pkg/protect/m365backup/cloudcopy/service_impl.h"
#include "pkg/protect/m365backup/errcode.h"
#include "pkg/protect/m365backup/onedrive/cloud_sync.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/safesqlite/safesqlite.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::cloudcopy {

namespace {

// Runs a function when the scope ends.
template <typename F>
class OnScopeExit {
 public:
  explicit OnScopeExit(F f) : f_(std::move(f)) {}
  ~OnScopeExit() { f_(); }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  F f_;
};

std::string Text(const Uuid& id) { return tvorm::ToString(id); }

// The open task of the daemon's task manager.
class ManagedCopyTask final : public CopyTask {
 public:
  explicit ManagedCopyTask(std::shared_ptr<Task> task) : task_(std::move(task)) {}
  std::filesystem::path BackupDatabasePath(EntityType entity_type, std::string_view entity_id,
                                           M365Service service) const override {
    return task_->GetBackupDatabasePath(entity_type, entity_id, service);
  }
  pellix::Result<repository::v2::Bucket> Bucket(const pellix::Context& ctx, std::string_view name) override {
    auto* repo = task_->Repo();
    if (repo == nullptr) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "task repository is not open"));
    return repo->Bucket(ctx, name);
  }
  pellix::Result<std::optional<VolumeSnapshot>> GetSnapshot(EntityType entity_type, std::string_view entity_id,
                                                            M365Service service, std::uint64_t version) override {
    auto* db = task_->VolumeDB();
    if (db == nullptr) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "task database is not open"));
    auto snap = db->GetSnapshot(entity_type, entity_id, service, version);
    if (!snap) {
      if (pellix::Is(snap.error(), safesqlite::kRecordNotFound)) return std::optional<VolumeSnapshot>();
      return pellix::Fail(std::move(snap).error());
    }
    return std::optional<VolumeSnapshot>(std::move(*snap));
  }

 private:
  std::shared_ptr<Task> task_;
};

class ManagerCopyTasks final : public CopyTaskOpener {
 public:
  explicit ManagerCopyTasks(std::shared_ptr<TaskManager> manager) : manager_(std::move(manager)) {}
  pellix::Result<std::shared_ptr<CopyTask>> OpenTask(std::string_view task_id) override {
    PX_ASSIGN_OR_RETURN(auto task, manager_->OpenTask(task_id));
    return std::shared_ptr<CopyTask>(std::make_shared<ManagedCopyTask>(std::move(task)));
  }
  void ReportXQSBackupError(const std::string& task_id, const std::string& task_name,
                            const pellix::Error& err) override {
    manager_->ReportXQSBackupError(task_id, task_name, err);
  }
  std::shared_ptr<TaskManager> Manager() const override { return manager_; }

 private:
  std::shared_ptr<TaskManager> manager_;
};

// A thread entry that logs what escapes it.
template <typename F>
void Guarded(const pellix::logger::LoggerPtr& log, std::string_view what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log->Error("{} stopped: {}", what, e.what());
  } catch (...) {
    log->Error("{} stopped: unknown exception", what);
  }
}

}  // namespace

std::string ProgressKey(const Uuid& task_id, EntityType entity_type, std::string_view entity_id, M365Service service) {
  return fmt::format("{}:{}:{}:{}", Text(task_id), static_cast<std::int64_t>(entity_type), entity_id,
                     static_cast<std::int64_t>(service));
}

std::shared_ptr<CopyTaskOpener> TaskManagerCopyTasks(std::shared_ptr<TaskManager> manager) {
  return std::make_shared<ManagerCopyTasks>(std::move(manager));
}

OpenUploaderFunc DriveUploaderOpener() {
  return [](const std::filesystem::path& db_path, repository::v2::Bucket bucket,
            std::shared_ptr<xqs::CloudStorage> storage,
            pellix::logger::LoggerPtr logger) -> pellix::Result<std::unique_ptr<cloudmeta::CloudSyncUploader>> {
    PX_ASSIGN_OR_RETURN(auto manager, protect::m365backup::onedrive::OpenCloudSyncManager(
                                          db_path, std::move(bucket), std::move(storage), std::move(logger)));
    return cloudmeta::WrapCloudSyncManager(std::move(manager));
  };
}

bool HasCloudUploader(M365Service service) { return service == M365Service::kDrive; }

std::shared_ptr<CloudBackupService> NewCloudBackupService(CloudBackupOptions options) {
  return std::make_shared<CloudBackupServiceImpl>(std::move(options));
}

// ---- Construction and lifetime -----------------------------------------------------------

CloudBackupServiceImpl::CloudBackupServiceImpl(CloudBackupOptions options)
    : opts_((pellix::MustHave(options.Check()), std::move(options))) {
  log_ = (opts_.logger ? opts_.logger : pellix::logger::Discard())->WithTopic("component=cloud_backup_service");
  if (!opts_.open_uploader) opts_.open_uploader = DriveUploaderOpener();
  if (!opts_.tasks) opts_.tasks = TaskManagerCopyTasks(opts_.task_manager);
  if (!opts_.load_paused) {
    auto db = opts_.store->GetDB();
    opts_.load_paused = [db](const pellix::Context& ctx) -> pellix::Result<std::vector<std::string>> {
      PX_ASSIGN_OR_RETURN(auto paused, xqsbackup::LoadPausedTasks(ctx, db));
      std::vector<std::string> ids;
      for (const auto& [id, reason] : paused.m365_backup) ids.push_back(id);
      return ids;
    };
  }
  if (opts_.concurrency < 1) opts_.concurrency = 5;
  slots_ = std::make_shared<taskrun::Semaphore>(opts_.concurrency);
  BuildTaskComponents();
}

CloudBackupServiceImpl::~CloudBackupServiceImpl() { Stop(); }

void CloudBackupServiceImpl::Start() {
  std::lock_guard lock(run_mu_);
  if (running_) {
    log_->Warn("cloud backup service already running");
    return;
  }
  if (auto st = opts_.store->ResumeCloudBackups(); !st) log_->Error("cloud backup: resume failed: {}", st.error());
  if (auto st = opts_.store->ResumeTaskCloudBackups(); !st) {
    log_->Error("cloud backup: resume task-level failed: {}", st.error());
  }
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel_ = cancel;
  ctx_ = ctx;
  StartTaskComponents(ctx);
  sync_passes_.Start("cloud backup sync worker", ctx, log_, [this](const pellix::Context& c) {
    std::optional<std::chrono::nanoseconds> next;
    Guarded(log_, "cloud backup sync worker", [&] { next = SyncPass(c); });
    return next;
  });
  metadata_passes_.Start("task metadata worker", ctx, log_, [this](const pellix::Context& c) -> std::optional<std::chrono::nanoseconds> {
    Guarded(log_, "task metadata worker", [&] { TaskMetadataPass(c); });
    return opts_.poll_interval;
  });
  running_ = true;
  log_->Info("cloud backup service started");
}

void CloudBackupServiceImpl::Stop() {
  std::lock_guard lock(run_mu_);
  if (!running_) return;
  cancel_();
  sync_passes_.Stop();
  metadata_passes_.Stop();
  syncs_.JoinAll();
  StopTaskComponents();
  running_ = false;
  log_->Info("cloud backup service stopped");
}

// ---- Pause check and triggers ------------------------------------------------------------

pellix::Result<bool> CloudBackupServiceImpl::UploadsToXQS(const pellix::Context& ctx, const M365BackupTask& task) {
  if (!task.cloud_backup_enabled) return false;
  auto paused = opts_.load_paused(ctx);
  if (!paused) return pellix::Fail(pellix::Wrap(std::move(paused).error(), "load paused XQS tasks"));
  const std::string id = Text(task.id);
  return std::ranges::find(*paused, id) == paused->end();
}

void CloudBackupServiceImpl::ReportRunPaused(const M365BackupTask& task) {
  if (!task.cloud_backup_enabled) return;
  auto uploads = UploadsToXQS(pellix::Context::Background(), task);
  if (!uploads) {
    log_->Error("failed to check XQS pause for task {}: {}", Text(task.id), uploads.error());
    return;
  }
  if (!*uploads && opts_.events) ReportM365BackupTaskPausedOwnerTransfer(*opts_.events, Text(task.id), task.name);
}

void CloudBackupServiceImpl::TriggerBackup(const Uuid& task_id, EntityType entity_type, std::string_view entity_id,
                                           M365Service service) {
  const std::string svc = String(service);
  if (!HasCloudUploader(service)) {
    log_->Debug("cloud backup: no uploader for service {}, no copy requested for entity={}", svc, entity_id);
    return;
  }
  auto task = opts_.store->GetTask(Text(task_id));
  if (!task) {
    if (pellix::Is(task.error(), tvorm::kRecordNotFound)) return;
    log_->Error("cloud backup: trigger failed for entity={} service={}: get task: {}", entity_id, svc, task.error());
    return;
  }
  auto uploads = UploadsToXQS(pellix::Context::Background(), *task);
  if (!uploads) {
    log_->Warn("cloud backup: pause check failed for entity={} service={}: {}, queueing anyway", entity_id, svc,
               uploads.error());
  } else if (!*uploads) {
    return;
  }
  if (auto st = opts_.store->TriggerCloudBackup(Text(task_id), entity_type, entity_id, service); !st) {
    log_->Error("cloud backup: trigger failed for entity={} service={}: {}", entity_id, svc, st.error());
    return;
  }
  sync_passes_.Wake();
}

pellix::Status CloudBackupServiceImpl::TriggerTaskLevelBackup(const Uuid& task_id, std::int32_t priority) {
  if (auto st = opts_.store->TriggerTaskCloudBackup(Text(task_id), priority); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "trigger task cloud backup"));
  }
  metadata_passes_.Wake();
  return pellix::Ok();
}

// ---- Progress ----------------------------------------------------------------------------

CopyProgress CloudBackupServiceImpl::SyncProgress(const Uuid& task_id, EntityType entity_type,
                                                  std::string_view entity_id, M365Service service,
                                                  std::chrono::steady_clock::time_point now) {
  std::shared_ptr<CopyProgressContext> c;
  {
    std::lock_guard lock(progress_mu_);
    auto it = progress_.find(ProgressKey(task_id, entity_type, entity_id, service));
    if (it == progress_.end()) return {};
    c = it->second;
  }
  return {.eta = c->ETA(now), .current_item = c->CurrentItem()};
}

std::int64_t CloudBackupServiceImpl::TaskStreamed(const Uuid& task_id) {
  const std::string prefix = Text(task_id) + ":";
  std::lock_guard lock(progress_mu_);
  std::int64_t total = 0;
  for (const auto& [key, c] : progress_) {
    if (key.starts_with(prefix)) total += c->Streamed();
  }
  return total;
}

void CloudBackupServiceImpl::RemoveProgress(const std::string& key) {
  std::lock_guard lock(progress_mu_);
  progress_.erase(key);
}

pellix::Result<std::vector<std::string>> CloudBackupServiceImpl::ListCloudUsers(const pellix::Context& ctx,
                                                                                const Uuid& task_id) {
  return opts_.storage->ListCommonPrefixes(ctx, TaskUsersPrefix(task_id), "/");
}

// ---- The sync worker ---------------------------------------------------------------------

std::optional<std::chrono::nanoseconds> CloudBackupServiceImpl::SyncPass(const pellix::Context& ctx) {
  while (!ctx.Done()) {
    if (!slots_->TryAcquire()) return std::nullopt;
    auto claimed = opts_.store->FetchAndClaimCloudBackup(ctx);
    if (!claimed) {
      slots_->Release();
      if (!pellix::Is(claimed.error(), tvorm::kRecordNotFound) && !ctx.Done()) {
        log_->Error("cloud backup: fetch and claim failed: {}", claimed.error());
      }
      return opts_.poll_interval;
    }
    syncs_.Start([this, ctx, state = std::move(*claimed), slots = slots_]() mutable {
      Guarded(log_, "cloud backup sync", [&] { ProcessSync(ctx, state); });
      slots->Release();  // before the wake: the pass it makes finds the slot free
      sync_passes_.Wake();
      if (opts_.on_copy_ended) Guarded(log_, "cloud backup sync", [&] { opts_.on_copy_ended(state); });
    });
  }
  return std::nullopt;
}

void CloudBackupServiceImpl::FailSync(CloudBackupState state, const BackupErrorCode& code, const pellix::Error& err) {
  log_->Error("cloud backup: sync failed for entity={} service={}: {}: {}", state.entity_id, String(state.service),
              code.String(), err);
  state.status = Status::kFailed;
  state.last_error = code;
  state.updated_at = tvorm::Now();
  if (auto st = opts_.store->UpdateCloudBackupState(state); !st) {
    log_->Error("cloud backup: failed to update state after failure: {}", st.error());
  }
}

void CloudBackupServiceImpl::ProcessSync(const pellix::Context& ctx, CloudBackupState claimed) {
  const std::string task_id = Text(claimed.task_id);
  const std::string svc = String(claimed.service);
  auto task = opts_.store->GetTask(task_id);
  if (!task) {
    FailSync(claimed, kErrCodeInternal, task.error());
    SyncEndedText(task_id);
    return;
  }
  auto uploads = UploadsToXQS(ctx, *task);
  if (!uploads) {
    FailSync(claimed, kErrCodeInternal, uploads.error());
    SyncEndedText(task_id);
    return;
  }
  if (!*uploads) {
    log_->Info("cloud backup: task {} has cloud backup off or paused, cancelling sync", task_id);
    claimed.status = Status::kSucceeded;
    claimed.last_error = kErrCodeCancelled;
    claimed.updated_at = tvorm::Now();
    if (auto st = opts_.store->UpdateCloudBackupState(claimed); !st) {
      log_->Error("cloud backup: failed to save cancelled state: {}", st.error());
    }
    SyncEndedText(task_id);
    return;
  }
  ScheduleText(task_id, false);

  auto state = std::make_shared<CloudBackupState>(std::move(claimed));
  const std::string key = ProgressKey(state->task_id, state->entity_type, state->entity_id, state->service);
  OnScopeExit remove_progress([&] { RemoveProgress(key); });
  const pellix::Status result = Sync(ctx, *task, state);
  if (!result && ctx.Done()) {
    log_->Info("cloud backup: sync interrupted by shutdown for entity={} service={}", state->entity_id, svc);
    return;
  }
  OnScopeExit sync_ended([&] { SyncEndedText(task_id); });

  if (auto st = opts_.store->MarkCloudSynced(task_id); !st) {
    log_->Warn("cloud backup: failed to mark task {} cloud synced: {}", task_id, st.error());
  }
  const XQSKeyBuilder keys(state->task_id, state->entity_type, state->entity_id, state->service);
  auto usage = cloudmeta::StorageUsage(ctx, *opts_.storage, keys, log_);
  if (!usage) {
    log_->Warn("cloud backup: failed to measure storage usage of entity={} service={}: {}, keeping the last value",
               state->entity_id, svc, usage.error());
  } else {
    state->storage_usage = *usage;
  }
  if (!result) {
    const BackupErrorCode code = CloudBackupErrorCode(result.error());
    log_->Error("cloud backup: sync failed for entity={} service={}: {}: {}", state->entity_id, svc, code.String(),
                result.error());
    state->status = Status::kFailed;
    state->last_error = code;
  } else {
    state->status = Status::kSucceeded;
    state->last_error = BackupErrorCode();
  }
  state->updated_at = tvorm::Now();
  PublishSyncStatus(ctx, *task, *state);
  if (auto st = opts_.store->UpdateCloudBackupState(*state); !st) {
    log_->Error("cloud backup: failed to save cloud backup state of entity={} service={}: {}", state->entity_id, svc,
                st.error());
  }
  RemoveProgress(key);
  if (!result) {
    if (opts_.tasks) opts_.tasks->ReportXQSBackupError(task_id, task->name, result.error());
    return;
  }
  auto prefix = keys.EntityServicePrefix();
  if (!prefix) return;
  auto removed = opts_.storage->RemoveIncompleteUploads(ctx, *prefix);
  if (removed.error) {
    log_->Warn("cloud backup: remove incomplete uploads entity={} service={}: {}", state->entity_id, svc,
               *removed.error);
  }
  if (removed.count > 0) {
    log_->Info("cloud backup: reclaimed {} incomplete upload(s) entity={} service={}", removed.count,
               state->entity_id, svc);
  }
}

void CloudBackupServiceImpl::PublishSyncStatus(const pellix::Context& ctx, const M365BackupTask& task,
                                               const CloudBackupState& state) {
  auto local = opts_.store->GetBackupState(ctx, state.task_id, state.entity_type, state.entity_id, state.service);
  pellix::Status st = local ? SyncBackupState(ctx, task, state, *local) : pellix::Status(pellix::Fail(local.error()));
  if (!st) {
    log_->Warn("cloud backup: failed to publish XQS status of entity={} service={}: {}, leaving the last one",
               state.entity_id, String(state.service), st.error());
  }
}

pellix::Status CloudBackupServiceImpl::Sync(const pellix::Context& ctx, const M365BackupTask& task,
                                            const std::shared_ptr<CloudBackupState>& state) {
  const std::string& entity = state->entity_id;
  const std::string svc = String(state->service);
  log_->Info("cloud backup: processing entity={} service={}", entity, svc);

  auto local = opts_.store->GetBackupState(ctx, state->task_id, state->entity_type, entity, state->service);
  if (!local) return pellix::Fail(pellix::Wrap(std::move(local).error(), "fetch backup state for metadata sync"));
  if (auto st = SyncBackupState(ctx, task, *state, *local); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "sync backup state metadata"));
  }

  auto opened = opts_.tasks ? opts_.tasks->OpenTask(Text(state->task_id))
                            : pellix::Result<std::shared_ptr<CopyTask>>(pellix::Fail(
                                  pellix::Error(pellix::Kind::kUnavailable, "no task manager")));
  if (!opened) return pellix::Fail(pellix::Wrap(std::move(opened).error(), "open task"));
  auto& copy_task = *opened;

  const auto db_path = copy_task->BackupDatabasePath(state->entity_type, entity, state->service);
  if (state->entity_type != EntityType::kUser) {
    return pellix::Fail(pellix::Errorf("open bucket: entity type {} has no repository bucket",
                                       String(state->entity_type)));
  }
  auto bucket = copy_task->Bucket(ctx, fmt::format("/users/{}/{}", entity, svc));
  if (!bucket) return pellix::Fail(pellix::Wrap(std::move(bucket).error(), "open bucket"));

  pellix::Result<std::unique_ptr<cloudmeta::CloudSyncUploader>> opened_uploader =
      HasCloudUploader(state->service)
          ? opts_.open_uploader(db_path, std::move(*bucket), opts_.storage, log_)
          : pellix::Fail(pellix::Errorf("unsupported service: {}", svc));
  if (!opened_uploader) return pellix::Fail(pellix::Wrap(std::move(opened_uploader).error(), "open sync manager"));
  std::unique_ptr<cloudmeta::CloudSyncUploader> uploader = std::move(*opened_uploader);
  OnScopeExit close_uploader([&] {
    if (auto st = uploader->Close(); !st) log_->Warn("cloud backup: close sync manager of entity={}: {}", entity, st.error());
  });

  auto progress = std::make_shared<CopyProgressContext>(
      ctx, state, [store = opts_.store](const CloudBackupState& s) { return store->UpdateCloudBackupState(s); },
      opts_.flush_interval);
  OnScopeExit close_progress([&] { progress->Close(); });
  uploader->ObserveStream(progress);
  {
    std::lock_guard lock(progress_mu_);
    progress_[ProgressKey(state->task_id, state->entity_type, entity, state->service)] = progress;
  }
  const auto on_progress = [&progress](std::int64_t items, std::int64_t bytes) { progress->IncrementItems(items, bytes); };

  const XQSKeyBuilder keys(state->task_id, state->entity_type, entity, state->service);
  PX_ASSIGN_OR_RETURN(std::string listing, keys.SnapshotVersionsPrefix());
  auto metas = cloudmeta::ListSortedCloudSnapshots(ctx, *opts_.storage, listing);
  if (!metas) return pellix::Fail(pellix::Wrap(std::move(metas).error(), "fetch cloud state"));
  std::uint64_t head = metas->empty() ? 0 : metas->back().version_id;

  std::uint64_t local_version = 0;
  std::string created_at;
  auto snap = copy_task->GetSnapshot(state->entity_type, entity, state->service, state->local_version);
  if (!snap) {
    return pellix::Fail(pellix::Wrapf(std::move(snap).error(), "get local version {}", state->local_version));
  }
  if (!*snap) {
    log_->Info("cloud backup: local snapshot {} not found for entity={} service={}, nothing to sync",
               state->local_version, entity, svc);
  } else {
    local_version = (*snap)->version;
    created_at = cloudmeta::FormatMetadataTime((*snap)->created_at);
  }

  auto count = uploader->SyncItemCount(ctx, head, local_version);
  if (!count) {
    return pellix::Fail(pellix::Wrapf(std::move(count).error(), "count items for version ({},{})", head, local_version));
  }
  progress->IncreaseTotal(count->rows, count->file_bytes);

  if (!metas->empty() && metas->back().status == kCloudSnapshotInProgress) {
    CloudSnapshotMeta resumed = metas->back();
    const std::uint64_t n = resumed.version_id;
    const std::uint64_t m = metas->size() > 1 ? (*metas)[metas->size() - 2].version_id : 0;
    log_->Info("cloud backup: found in_progress version {}, resuming", n);
    auto c = uploader->SyncItemCount(ctx, m, n);
    if (!c) return pellix::Fail(pellix::Wrapf(std::move(c).error(), "count items for resumed version ({},{})", m, n));
    progress->IncreaseTotal(c->rows, c->file_bytes);
    PX_ASSIGN_OR_RETURN(std::string prefix, keys.DataVersionPrefix(n));
    if (auto up = uploader->Sync(ctx, m, n, prefix, on_progress); !up) {
      return pellix::Fail(pellix::Wrapf(std::move(up).error(), "resume version {}", n));
    }
    resumed.status = std::string(kCloudSnapshotCompleted);
    if (auto st = cloudmeta::WriteSnapshotMeta(ctx, *opts_.storage, keys, resumed); !st) {
      return pellix::Fail(pellix::Wrapf(std::move(st).error(), "write completed meta for version {}", n));
    }
    head = n;
  }

  if (head < local_version) {
    CloudSnapshotMeta meta{.schema_version = kCloudSnapshotSchemaVersion,
                           .version_id = local_version,
                           .merged_version_id = 0,
                           .created_at = created_at,
                           .status = std::string(kCloudSnapshotInProgress),
                           .type = std::string(head == 0 ? kCloudSnapshotFull : kCloudSnapshotIncremental)};
    log_->Info("cloud backup: syncing version {} (type={}) for entity={} service={}", local_version, meta.type, entity,
               svc);
    if (auto st = cloudmeta::WriteSnapshotMeta(ctx, *opts_.storage, keys, meta); !st) {
      return pellix::Fail(pellix::Wrapf(std::move(st).error(), "write in_progress meta for version {}", local_version));
    }
    PX_ASSIGN_OR_RETURN(std::string prefix, keys.DataVersionPrefix(local_version));
    auto uploaded = uploader->Sync(ctx, head, local_version, prefix, on_progress);
    if (!uploaded) return pellix::Fail(pellix::Wrapf(std::move(uploaded).error(), "sync version {}", local_version));
    meta.status = std::string(kCloudSnapshotCompleted);
    meta.size = *uploaded;
    if (auto st = cloudmeta::WriteSnapshotMeta(ctx, *opts_.storage, keys, meta); !st) {
      return pellix::Fail(pellix::Wrapf(std::move(st).error(), "write completed meta for version {}", local_version));
    }
    log_->Info("cloud backup: sync completed for entity={} service={} version={}", entity, svc, local_version);
    if (auto st = cloudmeta::RunRetention(ctx, *opts_.storage, keys, *uploader, cloudmeta::kCloudRetainCount, log_);
        !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "retention"));
    }
  } else {
    log_->Info("cloud backup: no local versions to sync after cloud version {}", head);
  }

  RewriteStaleTrees(ctx, *state, keys, *uploader);
  return pellix::Ok();
}

// ---- Stale trees -------------------------------------------------------------------------

pellix::Result<bool> CloudBackupServiceImpl::HasLocalSnapshots(const CloudBackupState& state, std::uint64_t start,
                                                               std::uint64_t end) {
  PX_ASSIGN_OR_RETURN(bool has_end, opts_.store->HasUserSnapshot(state.task_id, state.entity_id, state.service, end));
  if (!has_end || start == 0) return has_end;
  return opts_.store->HasUserSnapshot(state.task_id, state.entity_id, state.service, start);
}

bool CloudBackupServiceImpl::MarkTreesRewritten(const pellix::Context& ctx, const XQSKeyBuilder& keys,
                                                std::string_view entity, CloudSnapshotMeta meta,
                                                std::string_view source,
                                                std::chrono::steady_clock::time_point started,
                                                const pellix::Status& rewrite) {
  pellix::Status st = rewrite;
  if (st) {
    meta.schema_version = kCloudSnapshotSchemaVersion;
    meta.size.reset();
    st = cloudmeta::WriteSnapshotMeta(ctx, *opts_.storage, keys, meta);
  }
  if (!st) {
    log_->Warn("cloud backup: failed to rewrite trees of version {} for entity={}: {}, retrying next sync",
               meta.version_id, entity, st.error());
    return false;
  }
  log_->Info("cloud backup: rewrote trees of version {} from {} for entity={} in {}", meta.version_id, source, entity,
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
  return true;
}

void CloudBackupServiceImpl::RewriteStaleTrees(const pellix::Context& ctx, const CloudBackupState& state,
                                               const XQSKeyBuilder& keys, cloudmeta::CloudSyncUploader& uploader) {
  const std::string& entity = state.entity_id;
  auto listing = keys.SnapshotVersionsPrefix();
  if (!listing) return;
  auto metas = cloudmeta::ListSortedCloudSnapshots(ctx, *opts_.storage, *listing);
  if (!metas) {
    log_->Warn("cloud backup: failed to list versions for tree rewrite of entity={}: {}, retrying next sync", entity,
               metas.error());
    return;
  }
  if (std::ranges::any_of(*metas, [](const auto& m) { return m.status == kCloudSnapshotRetaining; })) return;

  std::uint64_t from = 0;
  int pending = 0;
  std::optional<CloudSnapshotMeta> chosen_full;
  for (const auto& meta : *metas) {
    if (ctx.Done()) return;
    const std::uint64_t end = meta.RestoreVersion();
    if (meta.IsFull()) from = 0;
    if (meta.IsComplete() && meta.schema_version < kCloudSnapshotSchemaVersion) {
      auto has = HasLocalSnapshots(state, from, end);
      if (!has) {
        log_->Warn("cloud backup: failed to check local snapshots of version {} for entity={}: {}, retrying next sync",
                   meta.version_id, entity, has.error());
        ++pending;
      } else if (*has) {
        const auto started = std::chrono::steady_clock::now();
        auto prefix = keys.DataVersionPrefix(meta.version_id);
        pellix::Status st = prefix ? uploader.RewriteTrees(ctx, from, end, *prefix)
                                   : pellix::Status(pellix::Fail(prefix.error()));
        if (!MarkTreesRewritten(ctx, keys, entity, meta, "local DB", started, st)) ++pending;
      } else if (meta.IsFull() && !chosen_full) {
        chosen_full = meta;
      } else {
        log_->Debug("cloud backup: version {} of entity={} has no local snapshot, left stale until it merges into the base",
                    meta.version_id, entity);
        ++pending;
      }
    }
    from = end;
  }
  if (chosen_full && pending == 0 && !ctx.Done()) {
    const auto started = std::chrono::steady_clock::now();
    auto prefix = keys.DataVersionPrefix(chosen_full->version_id);
    pellix::Status st = prefix ? uploader.RebuildTreesFromCloud(ctx, *prefix)
                               : pellix::Status(pellix::Fail(prefix.error()));
    (void)MarkTreesRewritten(ctx, keys, entity, *chosen_full, "XQS items", started, st);  // logged there; retried next sync
  }
}

}  // namespace tavix::m365backup::cloudcopy
