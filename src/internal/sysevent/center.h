// The one door through which the daemon reports system events. A report carries the
// legacy form (for the handlers: the alarm bridge) and the catalogue message (for the
// event log). Until the log is ready, reports wait in one bounded list in report order
// and are delivered when it becomes ready; what has waited 60 s is dropped with a warning.
// Legacy events reach the handlers on a bounded pool of the center's own; the catalogue
// form is reported on the caller's task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/model/sys_event.h"
#include "internal/sysevent/service.h"
#include "pellix/clock/clock.h"
#include "pellix/executor/executor.h"
#include "pellix/executor/timer.h"
#include "pellix/logger/logger.h"

namespace tavix::sysevent {

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void HandleEvents(std::vector<model::SysEvent> events) = 0;
};

// Required: none (tuning values, each with its default).
struct CenterOptions {
  pellix::logger::LoggerPtr log;  // nothing logged when null
  pellix::clock::Clock* clock = nullptr;  // the wait before readiness; the system clock when null
  std::size_t max_pending = 4096;         // reports kept before readiness; beyond, the oldest are dropped
  pellix::clock::Duration max_wait = std::chrono::seconds(60);
  std::chrono::milliseconds sweep_poll = std::chrono::seconds(1);  // how often waiting reports are checked for age
};

class Center {
 public:
  explicit Center(CenterOptions options);
  ~Center();
  Center(const Center&) = delete;
  Center& operator=(const Center&) = delete;

  // Start-up only, before events are reported.
  void AddHandler(std::shared_ptr<EventHandler> handler);
  // The log that takes catalogue messages; once it is initialised, waiting reports go to it.
  void SetLog(Service* log);

  void ProcessAndReportNewEvent(model::SysEvent legacy, std::unique_ptr<const Message> message);
  void ReportNewEventOnly(std::unique_ptr<const Message> message);
  void ProcessEvents(std::vector<model::SysEvent> events);

  // Ends the sweeper and joins the handlers' tasks; later reports are dropped.
  void Stop();

  struct Counters {
    std::uint64_t dropped_unready = 0;  // waited too long for the log, or the list overflowed
    std::uint64_t handler_failures = 0;
  };
  [[nodiscard]] Counters GetCounters() const;
  [[nodiscard]] std::size_t Pending() const;

 private:
  using Action = std::function<void()>;
  void WhenReady(Action action);
  void Deliver();
  void Sweep();
  void RunHandlers(std::vector<model::SysEvent> events);
  void HandOver(std::vector<model::SysEvent> events);

  CenterOptions opt_;
  pellix::clock::Clock& clock_;
  std::vector<std::shared_ptr<EventHandler>> handlers_;
  std::atomic<Service*> log_{nullptr};
  std::atomic<bool> ready_{false};
  mutable std::mutex mu_;
  struct Waiting {
    pellix::clock::TimePoint since;
    Action action;
  };
  std::deque<Waiting> pending_;
  bool stopping_ = false;
  std::mutex deliver_mu_;  // one delivery of the waiting list at a time, in order
  Counters counters_;
  pellix::executor::Pool pool_;
  pellix::executor::TaskGroup tasks_;
  pellix::executor::Ticker sweeper_;  // last: stopped first
};

}  // namespace tavix::sysevent
