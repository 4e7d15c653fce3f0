#include "cmd/tavix-drive/subsystem/subsystem.h"

namespace tavix::cmd::subsystem {

std::function<pellix::Status(cron::SpecJob)> SchedulerSink(cron::SpecScheduler& scheduler) {
  return [&scheduler](cron::SpecJob job) -> pellix::Status {
    (void)scheduler.AddJob(std::move(job));  // a refusal is logged by the scheduler
    return pellix::Ok();
  };
}

pellix::Result<delayinit::Lists> Runner::Collect(const Sinks& sinks) {
  delayinit::Lists lists;
  for (const auto& s : subsystems_) {
    if (auto routes = s->Routes(); !routes.empty()) {
      if (!sinks.routes) return pellix::Failf("subsystem {} has routes and there is no server", s->Name());
      sinks.routes(std::move(routes));
    }
    for (auto& job : s->Jobs()) {
      if (!sinks.job) return pellix::Failf("subsystem {} has jobs and there is no scheduler", s->Name());
      if (auto st = sinks.job(std::move(job)); !st) return pellix::Fail(pellix::Wrapf(st.error(), "subsystem {}", s->Name()));
    }
    auto items = s->DelayedItems();
    for (delayinit::List delayinit::Lists::* list :
         {&delayinit::Lists::first_setup, &delayinit::Lists::after_setup, &delayinit::Lists::setup}) {
      for (auto& item : items.*list) (lists.*list).push_back(std::move(item));
    }
  }
  return lists;
}

pellix::Status Runner::Start(const pellix::Context& ctx) {
  for (; started_ < subsystems_.size(); ++started_) {
    Subsystem& s = *subsystems_[started_];
    pellix::Status st = pellix::Ok();
    try {
      st = s.Start(ctx);
    } catch (const std::exception& e) {
      st = pellix::Failf("{}", e.what());
    }
    if (!st) {
      if (log_) log_->Error("start subsystem {} failed: {}", s.Name(), st.error());
      Stop();
      return pellix::Fail(pellix::Wrapf(st.error(), "start subsystem {}", s.Name()));
    }
  }
  return pellix::Ok();
}

void Runner::Stop() {
  while (started_ > 0) {
    Subsystem& s = *subsystems_[--started_];
    try {
      s.Stop();
    } catch (const std::exception& e) {
      if (log_) log_->Error("stop subsystem {} failed: {}", s.Name(), e.what());
    }
  }
}

}  // namespace tavix::cmd::subsystem
