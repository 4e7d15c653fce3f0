#include "internal/storage/dedup/manager.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "internal/storage/dedup/zdb.h"
#include "pellix/process/process.h"
#include "pkg/tvorm/orm.h"

namespace tavix::storage::dedup {

namespace {

using Estimate = model::ZFSDeduplicationRatioEstimation;

constexpr std::string_view kRunning = "running";
constexpr std::string_view kSucceeded = "succeeded";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kCancelled = "cancelled";

}  // namespace

// ---- worker pool ----

struct WorkerPool::State {
  Options o;
  pellix::Context ctx = pellix::Context::Background();
  pellix::CancelFunc cancel;
  std::size_t capacity = 2;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::deque<TaskPtr> queue;
  std::vector<std::thread> workers;
  int idle = 0, busy = 0;
  bool started = false, closed = false;

  void Loop(int index) {
    auto [worker_ctx, worker_cancel] = pellix::WithCancel(ctx);
    std::unique_lock lock(mu);
    while (true) {
      ++idle;
      bool got = pellix::Wait(worker_ctx, cv, lock, [&] { return closed || !queue.empty(); });
      --idle;
      if (!got || queue.empty()) break;
      TaskPtr task = std::move(queue.front());
      queue.pop_front();
      ++busy;
      lock.unlock();
      const std::string id = task->GetID();
      if (auto st = task->Execute(worker_ctx); !st) {
        if (o.on_failed) o.on_failed(id, st.error());
      }
      if (o.on_completed) o.on_completed(id);
      lock.lock();
      --busy;
    }
    (void)index;
    worker_cancel();
  }
};

WorkerPool::WorkerPool(const pellix::Context& parent, Options options) : s_(std::make_shared<State>()) {
  s_->o = std::move(options);
  if (s_->o.size < 1) s_->o.size = 1;
  s_->capacity = static_cast<std::size_t>(s_->o.size) * 2;
  auto [ctx, cancel] = pellix::WithCancel(parent);
  s_->ctx = ctx;
  s_->cancel = cancel;
}

WorkerPool::~WorkerPool() { Close(); }

void WorkerPool::Start() {
  std::lock_guard lock(s_->mu);
  if (s_->closed || s_->started) return;
  s_->started = true;
  // Tasks queued before the start each get a worker, up to the pool's size.
  while (static_cast<int>(s_->workers.size()) < std::min<int>(s_->o.size, static_cast<int>(s_->queue.size()))) {
    const int index = static_cast<int>(s_->workers.size());
    s_->workers.emplace_back([s = s_, index] { s->Loop(index); });
  }
  s_->cv.notify_all();
}

pellix::Status WorkerPool::Submit(TaskPtr task) {
  std::lock_guard lock(s_->mu);
  if (s_->closed || s_->queue.size() >= s_->capacity) return pellix::Fail(kErrPoolFull);
  s_->queue.push_back(std::move(task));
  // Each queued task that finds no idle worker gets one, up to the pool's size.
  const auto waiting = static_cast<int>(s_->queue.size());
  if (s_->started && waiting > s_->idle && static_cast<int>(s_->workers.size()) < s_->o.size) {
    const int index = static_cast<int>(s_->workers.size());
    s_->workers.emplace_back([s = s_, index] { s->Loop(index); });
  }
  s_->cv.notify_one();
  return pellix::Ok();
}

void WorkerPool::Close() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    workers.swap(s_->workers);
  }
  s_->cancel();
  s_->cv.notify_all();
  for (auto& t : workers) t.join();
}

int WorkerPool::Busy() const {
  std::lock_guard lock(s_->mu);
  return s_->busy;
}

namespace {

// ---- one estimate ----

class EstimationTask final : public Task, public std::enable_shared_from_this<EstimationTask> {
 public:
  struct Params {
    pellix::logger::LoggerPtr log;
    std::shared_ptr<pellix::database::Service> db;
    std::shared_ptr<const pkg::storage::Tools> tools;
    std::string pool_id, drive_id;
    tvpath::DrivePathPtr drive_path;
    std::size_t output_limit = 0;
    std::function<void(const std::string&)> on_updated;
  };
  explicit EstimationTask(Params p) : p_(std::move(p)), id_(tvorm::ToString(tvorm::NewUuid())) {}

  std::string GetID() const override { return id_; }
  std::uint32_t GetProgress() const override { return progress_.load(); }
  const std::string& GetPoolID() const { return p_.pool_id; }
  const std::string& GetDriveID() const { return p_.drive_id; }

  pellix::Status Execute(const pellix::Context& parent) override {
    auto [ctx, cancel] = pellix::WithCancel(parent);
    {
      std::lock_guard lock(mu_);
      if (cancelled_) {
        // Cancelled while it waited in the queue: it never ran.
        cancel();
        Finish(kCancelled, std::nullopt, 0, 0);
        return pellix::Fail(kErrTaskCancelled);
      }
      running_ = true;
      cancel_ = cancel;
    }
    auto st = Run(ctx);
    cancel();
    {
      std::lock_guard lock(mu_);
      running_ = false;
      cancel_ = {};
    }
    done_cv_.notify_all();
    return st;
  }

  pellix::Status Cancel() override {
    p_.log->Debug("cancelling task: {}", id_);
    if (const auto pid = pid_.load(); pid != 0) {
      auto cmd = p_.tools->Sudo("pkill", {"-9", "-g", std::to_string(pid)});
      auto out = p_.tools->Combined(pellix::Context::Background(), cmd);
      if (!out.status) {
        p_.log->Warn("kill process cmd: sudo pkill -9 -g {} failed: {}, output: {}", pid, out.status.error(), out.text);
      }
    }
    std::unique_lock lock(mu_);
    cancelled_ = true;
    cancel_();
    done_cv_.wait(lock, [&] { return !running_; });
    return pellix::Ok();
  }

 private:
  pellix::Status Run(const pellix::Context& ctx) {
    const std::string service_dir = p_.drive_path ? p_.drive_path->GetServicePath().String() : std::string();
    std::optional<std::string> path;
    if (p_.drive_path) path = p_.drive_path->String();
    auto dataset = DatasetName(p_.pool_id, path, service_dir);
    if (!dataset) {
      Finish(kFailed, std::nullopt, 0, 0);
      return pellix::Fail(pellix::Wrap(dataset.error(), "get dataset name failed"));
    }
    p_.log->Debug("run deduplication ratio estimation task: {}, dataset name: {}", id_, *dataset);
    auto cmd = p_.tools->Sudo("zdb", {"-S", *dataset, "--progress"});
    if (!cmd) {
      Finish(kFailed, std::nullopt, 0, 0);
      return pellix::Fail(pellix::Wrap(cmd.error(), "start zdb command failed"));
    }
    // The tool is killed at once when the run's context ends.
    cmd->grace = std::chrono::milliseconds(0);
    std::string out;
    bool out_cut = false;
    ProgressSplitter progress;
    pellix::process::StreamHandlers h;
    h.on_start = [&](pid_t pid) {
      pid_.store(static_cast<std::uint64_t>(pid));
      p_.on_updated(id_);
    };
    h.on_out = [&](std::string_view bytes) {
      const std::size_t room = p_.output_limit > out.size() ? p_.output_limit - out.size() : 0;
      out.append(bytes.substr(0, room));
      out_cut = out_cut || bytes.size() > room;
    };
    h.on_err = [&](std::string_view bytes) {
      progress.Feed(bytes, [&](std::uint32_t percent) {
        progress_.store(percent);
        p_.on_updated(id_);
      });
    };
    auto finished = pellix::process::RunStreaming(ctx, *cmd, h);
    pid_.store(0);
    if (!finished) {
      Finish(kFailed, std::nullopt, 0, 0);
      return pellix::Fail(pellix::Wrap(finished.error(), "start zdb command failed"));
    }
    if (!finished->status.Success()) {
      if (finished->status.signal != 0) {
        Finish(kCancelled, std::nullopt, 0, 0);
        return pellix::Fail(kErrTaskCancelled);
      }
      Finish(kFailed, std::nullopt, 0, 0);
      return pellix::Failf("wait zdb command failed: {}, output: {}", finished->status.String(), out);
    }
    if (out_cut) p_.log->Warn("zdb output of task {} cut at {} bytes", id_, p_.output_limit);
    ZdbResult result;
    if (auto parsed = ZdbOutputParser().Parse(out); parsed) {
      result = *parsed;
    } else {
      p_.log->Warn("parse zdb output failed: {}", parsed.error());
      result = ZdbResult{.dedup = 1};
    }
    const std::int64_t savings = EstimatedSavings(result);
    progress_.store(100);
    p_.log->Debug("task id: {}, dedup ratio: {:f}, estimated savings: {}", id_, result.dedup, savings);
    Finish(kSucceeded, tvorm::Now(), savings, result.dedup);
    return pellix::Ok();
  }

  void Finish(std::string_view status, std::optional<model::Time> finished_at, std::int64_t savings, double ratio) {
    // Savings and ratio are written only when above 0, the finish time only when given.
    auto st = [&]() -> pellix::Status {
      auto ctx = pellix::Context::Background();
      PX_ASSIGN_OR_RETURN(auto conn, p_.db->Acquire(ctx));
      PX_ASSIGN_OR_RETURN(
          auto n, tvorm::Exec(conn,
                              "UPDATE zfs_deduplication_ratio_estimations SET status = $1, updated_at = $2, "
                              "finished_at = COALESCE($3::timestamptz, finished_at), "
                              "estimated_savings = CASE WHEN $4::bigint > 0 THEN $4::bigint ELSE estimated_savings END, "
                              "deduplication_ratio = CASE WHEN $5::double precision > 0 THEN $5::double precision "
                              "ELSE deduplication_ratio END WHERE id = $6",
                              std::string(status), tvorm::Now(), finished_at, savings, ratio, id_));
      (void)n;
      return pellix::Ok();
    }();
    if (!st) p_.log->Warn("update task when finished failed: update db failed: {}", st.error());
    p_.on_updated(id_);
  }

  Params p_;
  const std::string id_;
  std::atomic<std::uint64_t> pid_{0};
  std::atomic<std::uint32_t> progress_{0};
  std::mutex mu_;
  std::condition_variable done_cv_;
  pellix::CancelFunc cancel_;
  bool running_ = false, cancelled_ = false;
};

// ---- the manager ----

class Manager final : public DedupManager, public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(Options o) : o_((pellix::MustHave(o.Check()), std::move(o))), subject_(Estimate{}) {
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~Manager() override { Close(); }

  void Init() {
    std::weak_ptr<Manager> weak = weak_from_this();
    pool_ = std::make_unique<WorkerPool>(
        ctx_, WorkerPool::Options{.log = o_.log,
                                  .name = "deduplication-ratio-estimation-task",
                                  .size = o_.max_tasks,
                                  .on_completed = [weak](const std::string& id) {
                                    if (auto m = weak.lock()) m->OnTaskCompleted(id);
                                  },
                                  .on_failed = [weak](const std::string& id, const pellix::Error& err) {
                                    if (auto m = weak.lock()) m->OnTaskFailed(id, err);
                                  }});
  }

  void Start() override {
    auto st = [&]() -> pellix::Status {
      auto ctx = pellix::Context::Background();
      PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
      PX_ASSIGN_OR_RETURN(auto n, tvorm::Exec(conn, "DELETE FROM zfs_deduplication_ratio_estimations WHERE status = $1",
                                              std::string(kRunning)));
      (void)n;
      return pellix::Ok();
    }();
    if (!st) o_.log->Error("failed to cleanup running tasks: {}", st.error());
    pool_->Start();
  }

  void Close() override {
    {
      std::lock_guard lock(close_mu_);
      if (closed_) return;
      closed_ = true;
    }
    cancel_();
    for (const auto& t : Registered([](const EstimationTask&) { return true; })) (void)t->Cancel();
    if (pool_) pool_->Close();
  }

  pellix::Result<TaskPtr> CreateDeduplicationRatioEstimationTask(const std::string& pool_id, const std::string& drive_id,
                                                                 tvpath::DrivePathPtr drive_path) override {
    std::weak_ptr<Manager> weak = weak_from_this();
    auto task = std::make_shared<EstimationTask>(EstimationTask::Params{
        .log = o_.log,
        .db = o_.db,
        .tools = o_.tools,
        .pool_id = pool_id,
        .drive_id = drive_id,
        .drive_path = std::move(drive_path),
        .output_limit = o_.output_limit,
        .on_updated = [weak](const std::string& id) {
          if (auto m = weak.lock()) m->OnTaskUpdated(id);
        }});
    auto st = Enqueue(task);
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), "failed to enqueue deduplication ratio estimation task"));
    return TaskPtr(task);
  }

  pellix::Status DeleteDeduplicationRatioEstimationTask(const std::string& task_id) override {
    std::shared_ptr<EstimationTask> task;
    {
      std::shared_lock lock(mu_);
      auto it = running_.find(task_id);
      if (it == running_.end()) return pellix::Fail(kErrTaskNotFound);
      task = it->second;
    }
    if (auto st = task->Cancel(); !st) return pellix::Fail(pellix::Wrap(st.error(), "failed to cancel task"));
    std::unique_lock lock(mu_);
    running_.erase(task_id);
    return pellix::Ok();
  }

  pellix::Result<std::vector<Estimate>> GetDeduplicationRatioEstimations(const EstimationQuery& q) override {
    std::string tail = "WHERE ($1 = '' OR status = $1) AND ($2 = '' OR drive_id = $2) ORDER BY created_at DESC";
    if (q.limit > 0) tail += fmt::format(" LIMIT {}", q.limit);
    if (q.offset > 0) tail += fmt::format(" OFFSET {}", q.offset);
    auto ctx = pellix::Context::Background();
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto rows,
                        tvorm::Find(conn, model::ZFSDeduplicationRatioEstimationTable(), tail, q.status, q.drive_id));
    std::shared_lock lock(mu_);
    for (auto& r : rows) {
      auto it = running_.find(r.id);
      r.progress = it == running_.end() ? 0 : it->second->GetProgress();
    }
    return rows;
  }

  EstimateSubject& OnDeduplicationRatioEstimationUpdated() override { return subject_; }

  void OnSharedDriveChanged(SharedDriveChanges& changes) override {
    std::weak_ptr<Manager> weak = weak_from_this();
    subscriber_ = pellix::observer::subscriber::New<shareddrive::event::Event>([weak](const shareddrive::event::Event& e) {
      if (e.action != shareddrive::event::kDelete) return;
      if (auto m = weak.lock()) m->OnSharedDriveDeleted(tvorm::ToString(e.shared_drive.id));
    });
    // The subscription holds the manager weakly, so the feed may outlive it.
    changes.Register(subscriber_);
  }

 private:
  pellix::Status Enqueue(const std::shared_ptr<EstimationTask>& task) {
    {
      std::unique_lock lock(mu_);
      for (const auto& [id, t] : running_) {
        if (t->GetPoolID() == task->GetPoolID()) return pellix::Fail(kErrDatasetBusy);
      }
      if (static_cast<int>(running_.size()) >= o_.max_tasks) return pellix::Fail(kErrTaskLimit);
      running_[task->GetID()] = task;
    }
    auto unregister = [&] {
      std::unique_lock lock(mu_);
      running_.erase(task->GetID());
    };
    auto inserted = [&]() -> pellix::Status {
      Estimate row{.id = task->GetID(), .drive_id = task->GetDriveID(), .status = std::string(kRunning)};
      row.created_at = row.updated_at = tvorm::Now();
      auto ctx = pellix::Context::Background();
      PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
      return tvorm::Insert(conn, model::ZFSDeduplicationRatioEstimationTable(), row);
    }();
    if (!inserted) {
      unregister();
      return inserted;
    }
    if (auto st = pool_->Submit(task); !st) {
      unregister();
      return st;
    }
    return pellix::Ok();
  }

  std::vector<std::shared_ptr<EstimationTask>> Registered(const std::function<bool(const EstimationTask&)>& pick) {
    std::vector<std::shared_ptr<EstimationTask>> out;
    std::shared_lock lock(mu_);
    for (const auto& [id, t] : running_) {
      if (pick(*t)) out.push_back(t);
    }
    return out;
  }

  void OnTaskUpdated(const std::string& id) {
    std::shared_ptr<EstimationTask> task;
    {
      std::shared_lock lock(mu_);
      auto it = running_.find(id);
      if (it == running_.end()) return;
      task = it->second;
    }
    auto row = [&]() -> pellix::Result<Estimate> {
      auto ctx = pellix::Context::Background();
      PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
      return tvorm::First(conn, model::ZFSDeduplicationRatioEstimationTable(), "WHERE id = $1", id);
    }();
    if (!row) {
      o_.log->Warn("failed to get estimate: {}", row.error());
      return;
    }
    row->progress = task->GetProgress();
    std::lock_guard lock(publish_mu_);
    subject_.Update(std::move(*row));
  }

  void OnTaskCompleted(const std::string& id) {
    o_.log->Debug("task id: {} completed", id);
    std::unique_lock lock(mu_);
    running_.erase(id);
  }

  void OnTaskFailed(const std::string& id, const pellix::Error& err) {
    if (pellix::Is(err, kErrTaskCancelled)) o_.log->Warn("task id: {} cancelled", id);
    o_.log->Error("task id: {} failed: {}", id, err);
  }

  void OnSharedDriveDeleted(const std::string& drive_id) {
    o_.log->Debug("delete deduplication ratio estimation tasks when shared drive {} deleted", drive_id);
    for (const auto& t : Registered([&](const EstimationTask& t) { return t.GetDriveID() == drive_id; })) {
      (void)t->Cancel();
    }
    auto st = [&]() -> pellix::Status {
      auto ctx = pellix::Context::Background();
      PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
      PX_ASSIGN_OR_RETURN(auto n, tvorm::Exec(conn, "DELETE FROM zfs_deduplication_ratio_estimations WHERE drive_id = $1",
                                              drive_id));
      (void)n;
      return pellix::Ok();
    }();
    if (!st) o_.log->Error("failed delete record of deduplication ratio estimation tasks: {}", st.error());
  }

  Options o_;
  pellix::Context ctx_ = pellix::Context::Background();
  pellix::CancelFunc cancel_;
  std::unique_ptr<WorkerPool> pool_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<EstimationTask>> running_;
  pellix::observer::subject::SubjectImpl<Estimate> subject_;
  std::mutex publish_mu_;
  std::mutex close_mu_;
  bool closed_ = false;
  pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> subscriber_;
};

}  // namespace

std::shared_ptr<DedupManager> NewDedupManager(Options options) {
  auto m = std::make_shared<Manager>(std::move(options));
  m->Init();
  return m;
}

}  // namespace tavix::storage::dedup
