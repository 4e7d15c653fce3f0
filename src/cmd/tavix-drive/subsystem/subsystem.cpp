/*
 * Carries a table of subsystems through its life after the build: Collect hands out what they
 * offer, Start brings them up in order, and Stop takes them down backwards. The counter started_
 * ties the last two together, since it marks how far the start got and so where the stop begins.
 * Exceptions thrown by a subsystem's Start or Stop are caught here and become a status or a log
 * line.
 */
#include "cmd/tavix-drive/subsystem/subsystem.h"

namespace tavix::cmd::subsystem {

std::function<pellix::Status(cron::SpecJob)> SchedulerSink(cron::SpecScheduler& scheduler) {
  // The scheduler is captured by reference and must outlive the sink. Returning Ok after a refusal
  // keeps Collect going with the remaining jobs.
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
      // Returning here takes nothing back: routes and jobs already handed to the sinks stay there.
      if (auto st = sinks.job(std::move(job)); !st) return pellix::Fail(pellix::Wrapf(st.error(), "subsystem {}", s->Name()));
    }
    auto items = s->DelayedItems();
    // Pointers to members let one loop append all three lists, each to its own counterpart.
    for (delayinit::List delayinit::Lists::* list :
         {&delayinit::Lists::first_setup, &delayinit::Lists::after_setup, &delayinit::Lists::setup}) {
      for (auto& item : items.*list) (lists.*list).push_back(std::move(item));
    }
  }
  return lists;
}

pellix::thread::Footprint Runner::Grown(const pellix::thread::Footprint& before) {
  const auto now = pellix::thread::SelfFootprint();
  // A fall in resident memory counts as zero: from 5000 to 4800 KiB gives 0.
  return {.threads = now.threads - before.threads,
          .rss_kib = now.rss_kib > before.rss_kib ? now.rss_kib - before.rss_kib : 0};
}

pellix::Status Runner::Start(const pellix::Context& ctx) {
  const bool debug = log_ && log_->Writes(pellix::logger::Level::kDebug);
  // started_ moves on only after a success. If the third subsystem fails, it is still 2, so Stop
  // ends index 1, then 0, and leaves the failed one alone.
  for (; started_ < subsystems_.size(); ++started_) {
    Subsystem& s = *subsystems_[started_];
    const auto before = pellix::thread::SelfFootprint();
    const auto began = std::chrono::steady_clock::now();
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
    if (debug) {
      // Which subsystem holds the process's threads and memory; what one makes later
      // (a pool's workers as work comes) shows in the threads' names.
      // And where a start's time goes.
      const auto started = Grown(before);
      const auto& built = built_[started_];
      using Ms = std::chrono::duration<double, std::milli>;
      log_->Debug("subsystem {}: built {:+} threads +{} KiB in {:.1f} ms, started {:+} threads +{} KiB in {:.1f} ms",
                  s.Name(), built.threads, built.rss_kib, Ms(built_time_[started_]).count(), started.threads,
                  started.rss_kib, Ms(std::chrono::steady_clock::now() - began).count());
    }
  }
  if (log_) {
    const auto now = pellix::thread::SelfFootprint();
    log_->Info("{} subsystems started: {} threads, {} MiB resident", subsystems_.size(), now.threads, now.rss_kib / 1024);
  }
  return pellix::Ok();
}

void Runner::Stop() {
  while (started_ > 0) {
    // The count drops before the call, so a Stop that throws isn't tried again and later calls
    // find nothing left.
    Subsystem& s = *subsystems_[--started_];
    try {
      s.Stop();
    } catch (const std::exception& e) {
      if (log_) log_->Error("stop subsystem {} failed: {}", s.Name(), e.what());
    }
  }
}

}  // namespace tavix::cmd::subsystem
