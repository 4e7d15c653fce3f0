/*
 * Holds system events back until the event log is ready, then passes them to the registered
 * handlers and the log. WhenReady runs an action at once or queues it in pending_; Sweep, run on a
 * timer and poked when the log initialises, has Deliver empty the queue in order of arrival and
 * open the direct path. mu_ guards the queue, the stop flag and the counters, and is released
 * while actions run. Waiting events are lost when the queue overflows, the wait grows too long or
 * the center stops.
 */
#include "internal/sysevent/center.h"

#include <exception>

namespace tavix::sysevent {

Center::Center(CenterOptions options)
    : opt_(std::move(options)),
      clock_(opt_.clock != nullptr ? *opt_.clock : pellix::clock::System()),
      pool_(pellix::executor::PoolOptions{.name = "syseventHandlers", .workers = 4, .max_queued = 1024, .logger = opt_.log}),
      tasks_(pool_) {
  if (!opt_.log) opt_.log = pellix::logger::Discard();
  // Waiting reports are looked at every sweep_poll on the shared timer, and at once
  // when the log becomes ready.
  sweeper_.Start({.name = "system event sweep", .period = opt_.sweep_poll, .logger = opt_.log},
                 [this](const pellix::Context&) { Sweep(); });
}

Center::~Center() { Stop(); }

void Center::AddHandler(std::shared_ptr<EventHandler> handler) { handlers_.push_back(std::move(handler)); }

void Center::SetLog(Service* log) {
  log_.store(log);
  log->OnInitialized([this] { sweeper_.Poke(); });
}

void Center::ProcessAndReportNewEvent(model::SysEvent legacy, std::unique_ptr<const Message> message) {
  std::shared_ptr<const Message> msg(std::move(message));
  WhenReady([this, legacy = std::move(legacy), msg]() mutable {
    std::vector<model::SysEvent> one;
    one.push_back(std::move(legacy));
    // The handlers run on the pool, so the report to the log does not wait for them.
    HandOver(std::move(one));
    if (auto* log = log_.load()) log->Report(msg.get());
  });
}

void Center::ReportNewEventOnly(std::unique_ptr<const Message> message) {
  std::shared_ptr<const Message> msg(std::move(message));
  WhenReady([this, msg] {
    if (auto* log = log_.load()) log->Report(msg.get());
  });
}

void Center::ProcessEvents(std::vector<model::SysEvent> events) {
  WhenReady([this, events = std::move(events)]() mutable { RunHandlers(std::move(events)); });
}

void Center::WhenReady(Action action) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (!ready_.load()) {
      // With a limit of 3 and events 1, 2 and 3 waiting, event 4 pushes out event 1.
      if (pending_.size() >= opt_.max_pending) {
        pending_.pop_front();
        ++counters_.dropped_unready;
        opt_.log->Warn("system event log not ready: {} events are waiting, the oldest is dropped", opt_.max_pending);
      }
      pending_.push_back({clock_.Now(), std::move(action)});
      return;
    }
  }
  action();
}

void Center::Deliver() {
  std::lock_guard order(deliver_mu_);
  for (;;) {
    Action next;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty() || stopping_) {
        // ready_ is set under mu_ with the queue empty; set earlier, it would let a new event
        // overtake those still waiting.
        ready_.store(!stopping_);
        return;
      }
      next = std::move(pending_.front().action);
      pending_.pop_front();
    }
    next();
  }
}

void Center::Sweep() {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  Service* log = log_.load();
  if (log != nullptr && log->IsInitialized() && !ready_.load()) {
    // Deliver takes mu_ itself, and so may the actions it runs, so the lock has to be given up
    // first.
    lock.unlock();
    Deliver();
    return;
  }
  {
    std::size_t dropped = 0;
    const auto now = clock_.Now();
    // The front is the oldest entry, so the loop can end at the first one still within max_wait.
    while (!pending_.empty() && now - pending_.front().since >= opt_.max_wait) {
      pending_.pop_front();
      ++dropped;
    }
    if (dropped > 0) {
      counters_.dropped_unready += dropped;
      opt_.log->Warn("system event log not ready after {} s: {} events dropped",
                     std::chrono::duration_cast<std::chrono::seconds>(opt_.max_wait).count(), dropped);
    }
  }
}

void Center::HandOver(std::vector<model::SysEvent> events) {
  if (handlers_.empty()) return;
  auto st = tasks_.Go([this, events = std::move(events)](const pellix::Context&) mutable { RunHandlers(std::move(events)); });
  if (!st) opt_.log->Warn("system event handlers not run: {}", st.error());
}

void Center::RunHandlers(std::vector<model::SysEvent> events) {
  for (const auto& h : handlers_) {
    // Each handler has its own try block, so one that throws does not keep the next from getting
    // the events.
    try {
      h->HandleEvents(events);
    } catch (const std::exception& e) {
      opt_.log->Error("system event handler failed: {}", e.what());
      std::lock_guard lock(mu_);
      ++counters_.handler_failures;
    } catch (...) {
      opt_.log->Error("system event handler failed");
      std::lock_guard lock(mu_);
      ++counters_.handler_failures;
    }
  }
}

void Center::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set before the sweeper and tasks are stopped, so that no new action is accepted and Deliver
    // ends after its current one.
    stopping_ = true;
  }
  sweeper_.Stop();
  tasks_.Stop();
}

Center::Counters Center::GetCounters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

std::size_t Center::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace tavix::sysevent
