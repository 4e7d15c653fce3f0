/*
 * Pushes the configs of xqs tasks, with the outcome of their newest run when it has ended, through
 * a push function given in the dependencies. Callers queue task ids, and a timer pass takes the
 * whole queue in Drain and hands the ids one at a time to Process, which rereads the task and
 * decides whether a push is due. Ids worth another try return to the queue and make the next pass
 * come after a delay. mu_ guards the queue and the pass count; config_mu is held from reading a
 * task until its push returns.
 */
#include "internal/xqsbackup/configsync.h"

#include "pkg/drivecloud/drivecloud.h"
#include "internal/model/remote_backup.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::xqsbackup {

namespace {

// Acquires a connection per call and holds none between calls.
class DbSyncTasks final : public SyncTaskSource {
 public:
  explicit DbSyncTasks(std::shared_ptr<pellix::database::Service> db) : db_(std::move(db)) {}
  pellix::Result<std::vector<Uuid>> ListXQSTasks(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    // Oldest tasks come first, and the queue keeps that order. Only ids are read; Process fetches
    // the row when the task's turn comes.
    return tvorm::Pluck<Uuid>(conn,
                              "SELECT id FROM remote_backup_tasks WHERE remote_type = $1 AND deleted_at IS NULL "
                              "ORDER BY created_at",
                              std::string("xqs"));
  }
  pellix::Result<std::optional<SyncTaskRow>> Task(const pellix::Context& ctx, const Uuid& id) override {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    // Unlike the listing, this condition does not mention deleted_at; the state is passed on in
    // r.deleted for the caller to judge.
    auto t = tvorm::First(conn, model::RemoteBackupTaskTable(), "WHERE id = $1", id);
    if (!t) {
      // A row that is gone is a normal answer, not a failure, so the caller can drop the id
      // instead of retrying it.
      if (pellix::Is(t.error(), tvorm::kRecordNotFound)) return std::optional<SyncTaskRow>();
      return pellix::Fail(t.error());
    }
    SyncTaskRow r;
    r.name = t->name;
    r.user_id = t->user_id;
    r.remote_type = t->remote.type;
    r.schedule = TaskConfigSchedule{.interval = t->schedule.interval, .weekdays = t->schedule.weekdays,
                                    .monthdays = t->schedule.monthdays, .first_run_time = t->schedule.first_run_time,
                                    .last_run_time = t->schedule.last_run_time, .enable = t->schedule.enable};
    r.source_dirs = t->source_dirs.items;
    r.deleted = t->deleted_at.has_value();
    r.inheritance_pending = t->xqs_inheritance_pending;
    return std::optional<SyncTaskRow>(std::move(r));
  }
  pellix::Result<std::optional<SyncRunRow>> NewestRun(const pellix::Context& ctx, const Uuid& task_id) override {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    // The IS NULL test is needed because in SQL NULL <> 'wipe' is not true, and runs without a
    // trigger would be left out. Unfinished runs are included, so the newest one may have no
    // outcome yet.
    auto runs = tvorm::Find(conn, model::RemoteBackupTaskRunTable(),
                            "WHERE task_id = $1 AND (trigger IS NULL OR trigger <> 'wipe') AND status IN "
                            "('pending', 'in-progress', 'succeeded', 'partially-successful', 'failed') "
                            "ORDER BY created_at DESC LIMIT 1",
                            task_id);
    if (!runs) return pellix::Fail(runs.error());
    if (runs->empty()) return std::optional<SyncRunRow>();
    const auto& run = runs->front();
    SyncRunRow r;
    r.status = run.status;
    r.finished_at = run.finished_at;
    r.error_codes = run.error_codes.items;
    return std::optional<SyncRunRow>(std::move(r));
  }

 private:
  std::shared_ptr<pellix::database::Service> db_;
};

}  // namespace

std::shared_ptr<SyncTaskSource> SyncTasksOf(std::shared_ptr<pellix::database::Service> db) {
  return std::make_shared<DbSyncTasks>(std::move(db));
}

// Fills in only the mutex and the push. The mutex is a raw pointer into the writer, which stays
// alive because the push function holds a shared pointer to it; keep the two together when
// copying.
ConfigSyncDeps ConfigSyncThrough(std::shared_ptr<BackupWriter> writer) {
  ConfigSyncDeps d;
  d.config_mu = &writer->config_mutex();
  d.push = [writer](const pellix::Context& ctx, const TaskConfig& cfg, std::optional<LastRun> last,
                    const Uuid& id) { return writer->SyncTaskConfig(ctx, cfg, std::move(last), id); };
  return d;
}

// The comma operator runs the check before the dependencies are moved from.
TaskConfigSyncer::TaskConfigSyncer(ConfigSyncDeps deps) : deps_((pellix::MustHave(deps.Check()), std::move(deps))) {}

// The pass callback captures this, so the timer is stopped before the members go away.
TaskConfigSyncer::~TaskConfigSyncer() { Stop(); }

void TaskConfigSyncer::Stop() { passes_timer_.Stop(); }

// The set refuses duplicates and the vector keeps the order; both change together under mu_. This
// does not wake the timer. An id whose push is under way can be queued again, because Drain has
// already cleared the set, so a change made meanwhile gets its own pass.
void TaskConfigSyncer::Enqueue(const Uuid& task_id) {
  std::lock_guard lock(mu_);
  if (!queued_.insert(task_id).second) return;
  order_.push_back(task_id);
}

void TaskConfigSyncer::Kick() { passes_timer_.Poke(); }

// Queues before kicking; the other way round, the pass could run before the id is there.
void TaskConfigSyncer::Sync(const Uuid& task_id) {
  Enqueue(task_id);
  Kick();
}

// The listing runs on the calling thread. If it fails, the kick still starts a pass for ids queued
// earlier.
void TaskConfigSyncer::SyncAll() {
  QueueAll(pellix::Context::Background());
  Kick();
}

// Ids taken by a pass under way are absent until that pass puts them back.
std::vector<Uuid> TaskConfigSyncer::Queued() {
  std::lock_guard lock(mu_);
  return order_;
}

int TaskConfigSyncer::Passes() {
  std::lock_guard lock(mu_);
  return passes_;
}

// n is a total since construction, so to wait for one more pass a caller asks for Passes() + 1.
bool TaskConfigSyncer::WaitPasses(const pellix::Context& ctx, int n) {
  std::unique_lock lock(mu_);
  return pellix::Wait(ctx, cv_, lock, [&] { return passes_ >= n; });
}

void TaskConfigSyncer::QueueAll(const pellix::Context& ctx) {
  auto ids = deps_.tasks->ListXQSTasks(ctx);
  if (!ids) {
    // A failed listing is only logged; it queues nothing and asks for no retry.
    deps_.logger->Error("failed to list xqs tasks for config sync: {}", ids.error().message());
    return;
  }
  for (const auto& id : *ids) Enqueue(id);
}

void TaskConfigSyncer::Start(const pellix::Context& ctx) {
  QueueAll(ctx);
  // A pass at once; after one that wants a retry the next comes after a wait that doubles
  // up to max_retry (back to first_retry after a pass that does not), otherwise only on a
  // kick (Poke: one pending wake-up, however many kicks came).
  passes_timer_.Start({.name = "xqsbackup config sync", .first = std::chrono::steady_clock::duration::zero(), .logger = deps_.logger},
                      [this, delay = deps_.first_retry](const pellix::Context& pass_ctx) mutable {
                        // delay lives in the callback and carries over between passes. With a
                        // first_retry of 1 s and a max_retry of 5 s, passes that keep failing wait
                        // 1, 2, 4, 5 and 5 s.
                        if (Drain(pass_ctx)) {
                          passes_timer_.RunIn(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
                          delay = std::min(delay * 2, deps_.max_retry);
                        } else {
                          delay = deps_.first_retry;
                        }
                        // Counted after Drain, so whoever sees the new number also sees the ids
                        // that the pass put back.
                        std::lock_guard lock(mu_);
                        ++passes_;
                        cv_.notify_all();
                      },
                      ctx);
}

// Returns whether some id went back into the queue and a later pass is wanted.
bool TaskConfigSyncer::Drain(const pellix::Context& ctx) {
  std::vector<Uuid> taken;
  {
    // Both containers are emptied under one lock: an id left in the set would be refused by
    // Enqueue from then on. The lock is released before the pushes, so callers can queue ids while
    // the cloud is slow.
    std::lock_guard lock(mu_);
    taken.swap(order_);
    queued_.clear();
  }
  // The cloud is asked at most once per pass, and only when a task gets as far as needing it.
  std::optional<bool> writable_once;
  auto writable = [&] {
    if (writable_once) return *writable_once;
    bool ok = true;
    pellix::Status st = pellix::Ok();
    if (deps_.preflight) st = deps_.preflight->Preflight(ctx, CapabilityIntent::kWrite);
    ok = static_cast<bool>(st);
    // not_writable_ outlives the pass, so a long outage logs one warning and one resume line. A
    // failure after the context ended says nothing about the cloud and is not logged.
    if (!ok && !ctx.Done() && !not_writable_) {
      deps_.logger->Warn("xqs config sync paused, cloud is not writable: {}", st.error().message());
      not_writable_ = true;
    } else if (ok && not_writable_) {
      deps_.logger->Info("xqs config sync resumed");
      not_writable_ = false;
    }
    writable_once = ok;
    return ok;
  };
  bool retry = false;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (ctx.Done()) {
      // Puts back the current id and those after it. With five ids and an end noticed at index 2,
      // ids 2, 3 and 4 return; the first two were already handled.
      for (std::size_t j = i; j < taken.size(); ++j) Enqueue(taken[j]);
      return true;
    }
    const auto& id = taken[i];
    auto st = Process(ctx, id, writable);
    if (st) continue;
    // Nothing is logged per task here, since the writable check reports the outage once.
    if (pellix::Is(st.error(), kErrCloudNotWritable)) {
      Enqueue(id);
      retry = true;
    } else if (pellix::Is(st.error(), drivecloud::kErrRejected)) {
      // A rejected config is not queued again and does not ask for a retry; the task waits until
      // something queues it anew.
      deps_.logger->Error("failed to sync config of xqs task {}, dropping it: {}", tvorm::ToString(id),
                          st.error().message());
    } else {
      deps_.logger->Warn("failed to sync config of xqs task {}, retrying later: {}", tvorm::ToString(id),
                         st.error().message());
      Enqueue(id);
      retry = true;
    }
  }
  return retry;
}

pellix::Status TaskConfigSyncer::Process(const pellix::Context& ctx, const Uuid& task_id,
                                         const std::function<bool()>& writable) {
  // Held across the reads and the push, so no other holder of this mutex can write a config in
  // between and then be overwritten by the older state read here.
  std::lock_guard lock(*deps_.config_mu);
  // Here and below, Ok without a push means that nothing is due, and Drain then forgets the id.
  if (deps_.delete_probe && deps_.delete_probe->IsDeletingForTask(task_id)) return pellix::Ok();
  auto row = deps_.tasks->Task(ctx, task_id);
  if (!row) return pellix::Fail(row.error());
  if (!*row) return pellix::Ok();
  const SyncTaskRow& t = **row;
  // The row may have changed since it was queued, so the type and deletion conditions of the
  // listing are tested again.
  if (t.remote_type != "xqs" || t.deleted || t.inheritance_pending) return pellix::Ok();
  // Comes after the skips, so a pass with nothing to push does not contact the cloud.
  if (!writable()) return pellix::Fail(kErrCloudNotWritable);

  std::optional<LastRun> last;
  auto run = deps_.tasks->NewestRun(ctx, task_id);
  if (!run) return pellix::Fail(pellix::Wrap(run.error(), "get last run"));
  // While the newest run is unfinished, last stays empty; there is no fallback to an older
  // finished run.
  if (*run && (*run)->status != "pending" && (*run)->status != "in-progress") {
    last = LastRun{.status = (*run)->status, .finished_at = (*run)->finished_at, .error_codes = (*run)->error_codes,
                   .storage_usage = std::nullopt};
  }

  TaskConfig cfg;
  cfg.schema_version = 1;
  cfg.name = t.name;
  cfg.source_dirs = t.source_dirs;
  cfg.user_id = t.user_id;
  cfg.schedule = t.schedule;
  // The owner profile is optional: a nil user skips the lookup, and a failed one is logged while
  // the config is pushed without created_by.
  if (deps_.owner_lookup && !t.user_id.is_nil()) {
    if (auto p = deps_.owner_lookup->OwnerProfile(t.user_id); p) {
      cfg.created_by = *p;
    } else {
      deps_.logger->Warn("failed to resolve owner profile for xqs task {}: {}", tvorm::ToString(task_id),
                         p.error().message());
    }
  }
  // The push error goes back unchanged, because Drain tells a rejection from a temporary failure
  // by its kind.
  return deps_.push(ctx, cfg, std::move(last), task_id);
}

}  // namespace tavix::xqsbackup
