#include "pkg/protect/m365backup/taskrun/scheduler.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::taskrun {

namespace {
constexpr auto kCheckInterval = std::chrono::seconds(30);

std::string TimeText(const std::optional<Time>& t) {
  if (!t) return "<nil>";
  return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC", std::chrono::floor<std::chrono::seconds>(*t));
}
}  // namespace

Scheduler::Scheduler(TaskStore& store, ScheduledTaskOpener& opener, pellix::logger::LoggerPtr logger,
                     SchedulerOptions options)
    : store_(store), opener_(opener), logger_(std::move(logger)), options_(std::move(options)), ctx_(pellix::Context::Background()) {
  if (!options_.now) {
    options_.now = [] { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); };
  }
  own_ticks_ = !options_.wait_tick;
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  if (running_) return;
  running_ = true;
  std::tie(ctx_, cancel_) = pellix::WithCancel(pellix::Context::Background());
  if (own_ticks_) {
    ticker_.Start({.name = "m365 backup scheduler", .period = kCheckInterval, .logger = logger_},
                  [this](const pellix::Context&) { Check(); }, ctx_);
  } else {
    loop_.Start([this] { Run(); });
  }
  logger_->Info("scheduler started");
}

void Scheduler::Stop() {
  if (!running_) return;
  cancel_();
  ticker_.Stop();
  loop_.JoinAll();
  running_ = false;
  logger_->Info("scheduler stopped");
}

void Scheduler::Run() {
  logger_->Info("backup scheduler started");
  while (options_.wait_tick(ctx_)) {
    if (ctx_.Done()) break;
    Check();
  }
  logger_->Info("scheduler stopped");
}

void Scheduler::Check() {
  if (auto st = CheckAndExecuteScheduledTasks(); !st) {
    logger_->Error("check scheduled tasks failed: {}", st.error().message());
  }
}

pellix::Status Scheduler::CheckAndExecuteScheduledTasks() {
  auto tasks = store_.LoadScheduledTasks();
  if (!tasks) return pellix::Fail(pellix::Wrap(tasks.error(), "load scheduled tasks"));
  const Time now = options_.now();
  for (const auto& task : *tasks) {
    const std::string id = tvorm::ToString(task.id);
    auto next = NextTriggerTimeOf(task, now);
    if (!next) {
      logger_->Error("calculate next trigger time for task {} failed: {}", id, next.error().message());
      continue;
    }
    if (!next->has || now < next->time) continue;
    logger_->Info("executing scheduled backup for task {} (last_trigger={}, next_trigger={})", id,
                  TimeText(task.last_trigger_time), TimeText(next->time));
    if (auto st = ExecuteScheduledBackup(task); !st) {
      logger_->Error("execute scheduled backup for task {} failed: {}", id, st.error().message());
      continue;
    }
    if (auto st = store_.UpdateLastTriggerTime(task.id, now); !st) {
      logger_->Error("update last trigger time for task {} failed: {}", id, st.error().message());
    }
  }
  return pellix::Ok();
}

pellix::Status Scheduler::ExecuteScheduledBackup(const M365BackupTask& task) {
  auto open = opener_.OpenTask(tvorm::ToString(task.id));
  if (!open) return pellix::Fail(pellix::Wrap(open.error(), "open task"));
  if (auto st = (*open)->TriggerBackup(kPriorityScheduled); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "trigger backup"));
  }
  return pellix::Ok();
}

}  // namespace tavix::m365backup::taskrun
