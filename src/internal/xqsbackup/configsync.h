// The push of cloud backup tasks' configurations: a queue of task ids, each queued at
// most once, worked off by one background loop that uploads the task's configuration
// object (unless unchanged) and reports it with the task's last finished run to the
// drive-cloud service. While the cloud is not writable, or an upload fails, the tasks
// stay queued and the loop retries after 5 minutes, doubling up to an hour.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/xqsbackup/layout.h"
#include "internal/xqsbackup/locks.h"
#include "internal/xqsbackup/writer.h"
#include "internal/xqsbackup/writer_run.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/executor/timer.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::xqsbackup {

inline constexpr pellix::Sentinel kErrCloudNotWritable{"cloud is not writable"};

// What the sync reads of a task row.
struct SyncTaskRow {
  std::string name;
  Uuid user_id{};
  std::string remote_type;
  TaskConfigSchedule schedule;
  std::optional<std::vector<std::string>> source_dirs;
  bool deleted = false;
  bool inheritance_pending = false;
};
// A task's newest run that is not a wipe marker.
struct SyncRunRow {
  std::string status;
  model::Time finished_at = model::kZeroTime;
  std::vector<std::string> error_codes;
};

// The task rows and runs the sync reads.
class SyncTaskSource {
 public:
  virtual ~SyncTaskSource() = default;
  // Cloud backup tasks not deleted, oldest first.
  [[nodiscard]] virtual pellix::Result<std::vector<Uuid>> ListXQSTasks(const pellix::Context& ctx) = 0;
  // Absent when there is no such row.
  [[nodiscard]] virtual pellix::Result<std::optional<SyncTaskRow>> Task(const pellix::Context& ctx, const Uuid& id) = 0;
  [[nodiscard]] virtual pellix::Result<std::optional<SyncRunRow>> NewestRun(const pellix::Context& ctx,
                                                                           const Uuid& task_id) = 0;
};

// The task rows of the main database.
[[nodiscard]] std::shared_ptr<SyncTaskSource> SyncTasksOf(std::shared_ptr<pellix::database::Service> db);

class OwnerProfileLookup {
 public:
  virtual ~OwnerProfileLookup() = default;
  [[nodiscard]] virtual pellix::Result<TaskConfigUser> OwnerProfile(const Uuid& user_id) = 0;
};

// Required: logger, tasks, push, config_mu (Check, when the syncer is made); the others
// say what their absence means.
struct ConfigSyncDeps {
  pellix::logger::LoggerPtr logger;
  std::shared_ptr<SyncTaskSource> tasks;
  // The upload and report of one task, under `config_mu`.
  std::function<pellix::Status(const pellix::Context&, const TaskConfig&, std::optional<LastRun>, const Uuid&)> push;
  std::mutex* config_mu = nullptr;  // the writer's configuration lock
  // The writer's subscription preflight; null (no cloud storage API client): the cloud
  // counts as writable.
  std::shared_ptr<SubscriptionPreflight> preflight;
  std::shared_ptr<DeleteActivityProbe> delete_probe;  // null: no task counts as being wiped
  std::shared_ptr<OwnerProfileLookup> owner_lookup;   // null: configurations carry no owner profile
  std::chrono::nanoseconds first_retry = std::chrono::minutes(5);
  std::chrono::nanoseconds max_retry = std::chrono::hours(1);

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("xqsbackup::ConfigSyncDeps",
                                  {PX_MEMBER(logger), PX_MEMBER(tasks), PX_MEMBER(push), PX_MEMBER(config_mu)});
  }
};

// The deps that push through the writer.
[[nodiscard]] ConfigSyncDeps ConfigSyncThrough(std::shared_ptr<BackupWriter> writer);

class TaskConfigSyncer final : public ConfigSyncer {
 public:
  explicit TaskConfigSyncer(ConfigSyncDeps deps);
  ~TaskConfigSyncer() override;
  TaskConfigSyncer(const TaskConfigSyncer&) = delete;
  TaskConfigSyncer& operator=(const TaskConfigSyncer&) = delete;

  void Sync(const Uuid& task_id);
  void SyncAll();
  // Queues every task, then runs the passes (on the shared timer) until `ctx` ends.
  void Start(const pellix::Context& ctx);
  // Ends the passes and waits for one under way; nothing when they do not run.
  void Stop();
  void Enqueue(const Uuid& task_id) override;
  void Kick() override;
  // The ids waiting, in order.
  [[nodiscard]] std::vector<Uuid> Queued();
  // Passes worked off so far.
  [[nodiscard]] int Passes();
  // Blocks until `n` passes have ended or `ctx` ends.
  bool WaitPasses(const pellix::Context& ctx, int n);

 private:
  void QueueAll(const pellix::Context& ctx);
  bool Drain(const pellix::Context& ctx);
  pellix::Status Process(const pellix::Context& ctx, const Uuid& task_id, const std::function<bool()>& writable);

  ConfigSyncDeps deps_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Uuid> order_;
  std::set<Uuid> queued_;
  int passes_ = 0;
  bool not_writable_ = false;
  pellix::executor::Ticker passes_timer_;  // last: stopped before the members its passes use go
};

}  // namespace tavix::xqsbackup
