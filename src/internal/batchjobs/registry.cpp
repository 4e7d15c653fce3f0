#include <algorithm>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "internal/batchjobs/batchjobs.h"

namespace tavix::batchjobs {
namespace {

const pellix::Key<std::shared_ptr<Accumulator>> kAccumulatorKey{"batchAccumulator"};

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const FileTask& t) {
  auto endpoint = [](const Endpoint& e) { return boost::json::object{{"driveId", e.drive_id}, {"path", e.path}}; };
  boost::json::object o{{"taskId", t.task_id},     {"asyncId", t.async_id},   {"action", t.action},
                        {"uiAction", t.ui_action}, {"override", t.override}, {"rename", t.rename},
                        {"from", endpoint(t.from)}};
  if (t.to) o["to"] = endpoint(*t.to);
  o["isDir"] = t.is_dir;
  v = std::move(o);
}

boost::json::object BatchCompletedData(std::string_view async_id, std::int64_t total, const FileResult& result,
                                       std::string_view task_id) {
  boost::json::array failed, succeeded;
  for (const auto& f : result.failed) failed.push_back(*f.ToBrief());
  for (const auto& s : result.succeeded) succeeded.push_back(*s.ToBrief());
  boost::json::object o{{"asyncID", async_id},
                        {"totalCnt", total},
                        {"failed", std::move(failed)},
                        {"succeeded", std::move(succeeded)}};
  if (!task_id.empty()) o["taskId"] = task_id;
  return o;
}

boost::json::object ProgressData(const Accumulator::View& v) {
  return {{"asyncID", v.async_id}, {"processedCnt", v.processed}, {"totalCnt", v.total}};
}

Accumulator::Accumulator(std::string user_id, std::string async_id, std::int64_t total, std::string to_drive_id)
    : user_id_(std::move(user_id)), async_id_(std::move(async_id)), total_(total), to_drive_id_(std::move(to_drive_id)) {}

Accumulator::Recorded Accumulator::Record(const FileResult& result) {
  std::lock_guard lock(mu_);
  ++processed_;
  failures_.insert(failures_.end(), result.failed.begin(), result.failed.end());
  const std::int64_t step = std::max<std::int64_t>(total_ / 100, 1);
  Recorded r{processed_, total_, processed_ == total_ || processed_ - last_emit_ >= step};
  if (r.emit) last_emit_ = processed_;
  return r;
}

std::vector<model::ResourceBatchOperationError> Accumulator::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

Accumulator::View Accumulator::Snapshot() const {
  std::lock_guard lock(mu_);
  return {async_id_, to_drive_id_, processed_, total_};
}

pellix::Context WithAccumulator(const pellix::Context& ctx, std::shared_ptr<Accumulator> acc) {
  return pellix::WithValue(ctx, kAccumulatorKey, std::move(acc));
}

std::shared_ptr<Accumulator> AccumulatorOf(const pellix::Context& ctx) {
  const auto* acc = ctx.Value(kAccumulatorKey);
  return acc ? *acc : nullptr;
}

Registry::Registry(RegistryOptions options)
    : capacity_((pellix::MustHave(options.Check()), options.capacity)),
      log_(options.log ? options.log : pellix::logger::Discard()),
      notify_(std::move(options.notify)),
      pool_({.name = "batch", .workers = options.capacity, .max_queued = options.capacity, .logger = log_}) {}

Registry::~Registry() { Stop(); }

void Registry::Stop() { group_.Stop(); }

void Registry::Notify(const Notification& n) const {
  if (notify_) notify_(n);
}

pellix::Status Registry::RegisterLocked(const std::vector<FileTask>& tasks) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& t : tasks) {
    auto user = tasks_.find(t.user_id);
    if ((user != tasks_.end() && user->second.contains(t.task_id)) || !seen.insert({t.user_id, t.task_id}).second) {
      return pellix::Fail(pellix::Error(kAlreadyExists, fmt::format("task {}: {}", t.task_id, kAlreadyExists.text())));
    }
  }
  for (const auto& t : tasks) tasks_[t.user_id][t.task_id] = Held{t};
  return pellix::Ok();
}

void Registry::RemoveLocked(const std::string& user_id, const std::string& task_id) {
  auto user = tasks_.find(user_id);
  if (user == tasks_.end()) return;
  user->second.erase(task_id);
  if (user->second.empty()) tasks_.erase(user);
}

void Registry::RemoveByAsync(const std::string& async_id) {
  std::lock_guard lock(tasks_mu_);
  for (auto user = tasks_.begin(); user != tasks_.end();) {
    std::erase_if(user->second, [&](const auto& kv) { return kv.second.task.async_id == async_id; });
    user = user->second.empty() ? tasks_.erase(user) : std::next(user);
  }
}

pellix::Status Registry::RegisterOne(FileTask task) {
  std::lock_guard lock(tasks_mu_);
  return RegisterLocked({std::move(task)});
}

pellix::Status Registry::Start(const std::string& async_id, const std::string& owner, std::vector<FileTask> tasks,
                               Work work) {
  {
    std::lock_guard lock(tasks_mu_);
    PX_TRY(RegisterLocked(tasks));
  }
  auto roll_back = [&] {
    std::lock_guard lock(tasks_mu_);
    for (const auto& t : tasks) RemoveLocked(t.user_id, t.task_id);
  };
  pellix::Context ctx = pellix::Context::Background();
  {
    std::lock_guard lock(ops_mu_);
    if (ops_.contains(async_id)) {
      roll_back();
      return pellix::Fail(pellix::Error(kAlreadyExists, fmt::format("operation {}: {}", async_id, kAlreadyExists.text())));
    }
    if (ops_.size() >= capacity_) {
      roll_back();
      return pellix::Fail(kBusy);
    }
    auto [op_ctx, cancel] = pellix::WithCancel(group_.context());
    ctx = op_ctx;
    ops_[async_id] = Op{owner, cancel};
  }
  auto st = group_.Go([this, async_id, ctx, work = std::move(work)](const pellix::Context&) {
    try {
      work(ctx);
    } catch (const std::exception& e) {
      log_->Error("batch operation {} stopped: {}", async_id, e.what());
    } catch (...) {
      log_->Error("batch operation {} stopped: unknown exception", async_id);
    }
    RemoveByAsync(async_id);
    std::lock_guard lock(ops_mu_);
    ops_.erase(async_id);
  });
  if (!st) {
    {
      std::lock_guard lock(ops_mu_);
      ops_.erase(async_id);
    }
    roll_back();
    return pellix::Fail(pellix::Is(st.error(), pellix::executor::kPoolFull) ? pellix::Error(kBusy) : st.error());
  }
  return pellix::Ok();
}

void Registry::RunFileTask(const pellix::Context& op_ctx, const std::string& user_id, const std::string& async_id,
                           const std::string& task_id, const FileWork& work) {
  auto [ctx, cancel] = pellix::WithCancel(op_ctx);
  {
    std::lock_guard lock(tasks_mu_);
    auto user = tasks_.find(user_id);
    Held* held = nullptr;
    if (user != tasks_.end()) {
      if (auto it = user->second.find(task_id); it != user->second.end()) held = &it->second;
    }
    if (held == nullptr || held->canceled) {
      RemoveLocked(user_id, task_id);
      cancel();
      return;
    }
    held->cancel = cancel;
  }
  FileResult result = work(ctx);
  {
    std::lock_guard lock(tasks_mu_);
    RemoveLocked(user_id, task_id);
  }
  // A cancelled task says nothing, even when its work got to the end.
  if (ctx.Done()) return;
  cancel();
  if (auto acc = AccumulatorOf(op_ctx)) {
    if (acc->Record(result).emit) {
      Notify({acc->user_id(), std::string(kEventContentCopyProgress), ProgressData(acc->Snapshot())});
    }
    return;
  }
  Notify({user_id, std::string(kEventBatchCompleted), BatchCompletedData(async_id, 1, result, task_id)});
}

void Registry::CancelTask(const std::string& user_id, const std::vector<std::string>& task_ids) {
  std::lock_guard lock(tasks_mu_);
  auto user = tasks_.find(user_id);
  if (user == tasks_.end()) return;
  for (const auto& id : task_ids) {
    auto it = user->second.find(id);
    if (it == user->second.end()) continue;
    it->second.canceled = true;
    if (it->second.cancel) (*it->second.cancel)();
  }
}

bool Registry::Cancel(const std::string& async_id, const std::string& owner) {
  std::lock_guard lock(ops_mu_);
  auto it = ops_.find(async_id);
  if (it == ops_.end() || it->second.owner != owner) return false;
  it->second.cancel();
  return true;
}

std::vector<FileTask> Registry::ListInProgress(const std::string& user_id) const {
  std::lock_guard lock(tasks_mu_);
  std::vector<FileTask> out;
  auto user = tasks_.find(user_id);
  if (user == tasks_.end()) return out;
  for (const auto& [id, held] : user->second) {
    if (!held.canceled && !held.task.hidden) out.push_back(held.task);
  }
  return out;
}

std::size_t Registry::Running() const {
  std::lock_guard lock(ops_mu_);
  return ops_.size();
}

pellix::Status Registry::StartWithProgress(const std::string& async_id, const std::string& owner, std::int64_t total,
                                           std::vector<std::string> drive_ids, const std::string& to_drive_id,
                                           WriteList write_list, Work work) {
  auto acc = std::make_shared<Accumulator>(owner, async_id, total, to_drive_id);
  return Start(async_id, owner, {}, [this, acc, drive_ids = std::move(drive_ids), write_list = std::move(write_list),
                                     work = std::move(work)](const pellix::Context& ctx) {
    if (acc->total() == 0) {
      if (!ctx.Done()) {
        Notify({acc->user_id(), std::string(kEventContentCopyCompleted),
                {{"asyncID", acc->async_id()}, {"totalCnt", 0}, {"errorCnt", 0}}});
      }
      return;
    }
    {
      std::lock_guard lock(ops_mu_);
      progress_[acc->async_id()] = acc;
      for (const auto& d : drive_ids) {
        if (!d.empty()) ++busy_drives_[d];
      }
    }
    Notify({acc->user_id(), std::string(kEventContentCopyProgress), ProgressData(acc->Snapshot())});
    work(WithAccumulator(ctx, acc));
    const auto failures = acc->Failures();
    boost::json::object done{{"asyncID", acc->async_id()},
                             {"totalCnt", acc->total()},
                             {"errorCnt", static_cast<std::int64_t>(failures.size())}};
    if (!failures.empty() && write_list) {
      if (auto token = write_list(failures)) done["errorListPath"] = *token;
    }
    Notify({acc->user_id(), std::string(kEventContentCopyCompleted), std::move(done)});
    std::lock_guard lock(ops_mu_);
    for (const auto& d : drive_ids) {
      auto it = busy_drives_.find(d);
      if (it != busy_drives_.end() && --it->second <= 0) busy_drives_.erase(it);
    }
    progress_.erase(acc->async_id());
  });
}

std::vector<Accumulator::View> Registry::ProgressOf(const std::string& user_id) const {
  std::lock_guard lock(ops_mu_);
  std::vector<Accumulator::View> out;
  for (const auto& [id, acc] : progress_) {
    if (acc->user_id() == user_id) out.push_back(acc->Snapshot());
  }
  return out;
}

bool Registry::DriveBusy(const std::vector<std::string>& drive_ids) const {
  std::lock_guard lock(ops_mu_);
  return std::any_of(drive_ids.begin(), drive_ids.end(), [&](const std::string& d) { return busy_drives_.contains(d); });
}

}  // namespace tavix::batchjobs
