/*
 * Counts one restoration's items and tasks and reports the item counters from a background thread.
 * Counter calls go through ProgressTracker::Change, which marks them dirty under a mutex; once per
 * period the notifier takes a copy and hands it to the callback. Tasks are counted under a second
 * mutex, apart from the items. Closing keeps a fixed order: cancel the context, wait for the
 * tasks, then stop the notifier, so counters can still be reported while the last tasks end.
 */
#include "pkg/protect/m365backup/restoremgr/session.h"
#include "pellix/thread/name.h"

#include <exception>

namespace tavix::m365backup::restoremgr {

namespace {
std::int32_t Clamp(std::int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}
}  // namespace

ProgressTracker::ProgressTracker(std::string restoration_id, std::chrono::milliseconds period, ProgressFunc on_update,
                                 pellix::logger::LoggerPtr log)
    : id_(std::move(restoration_id)),
      period_(period),
      on_update_(std::move(on_update)),
      log_(log ? std::move(log) : pellix::logger::Discard()) {
  // Started in the body, once the fields it reads are built. An exception leaving the thread
  // function would end the process, so it is logged here; reports then stop while the counters go
  // on.
  notifier_ = std::jthread([this](std::stop_token stop) {
    try {
      Notify(stop);
    } catch (const std::exception& e) {
      log_->Error("restoration {} progress notifier stopped: {}", id_, e.what());
    } catch (...) {
      log_->Error("restoration {} progress notifier stopped: unknown exception", id_);
    }
  });
  pellix::thread::SetName(notifier_, "m365-session");
}

ProgressTracker::~ProgressTracker() { Close(); }

void ProgressTracker::Notify(std::stop_token stop) {
  const auto ctx = pellix::Context::Background();
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      // The predicate stays false, so only a full period or a stop request ends the wait; a stop
      // returns without reporting what is still dirty.
      if (stop_cv_.wait_for(lock, stop, period_, [] { return false; }); stop.stop_requested()) return;
    }
    RestorationProgress snapshot;
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      snapshot = progress_;
      changed = dirty_;
      dirty_ = false;
    }
    // Called without the lock, so a slow callback does not hold up the counters and may itself
    // call Get. A change made meanwhile sets dirty_ again and waits for a later round.
    if (changed && on_update_) on_update_(ctx, id_, snapshot);
  }
}

void ProgressTracker::Change(const std::function<void(RestorationProgress&)>& f) {
  std::lock_guard lock(mu_);
  f(progress_);
  dirty_ = true;
}

void ProgressTracker::SetTotal(std::int64_t n) {
  Change([n](RestorationProgress& p) { p.total_items = Clamp(n); });
}
void ProgressTracker::AddProcessed(std::int64_t n) {
  // n makes the sum 64-bit before it is clamped: 2147483647 processed plus 1 gives 2147483648,
  // stored as 2147483647 instead of wrapping.
  Change([n](RestorationProgress& p) { p.processed_items = Clamp(p.processed_items + n); });
}
void ProgressTracker::AddFailed(std::int64_t n) {
  Change([n](RestorationProgress& p) { p.failed_items = Clamp(p.failed_items + n); });
}

RestorationProgress ProgressTracker::Get() const {
  std::lock_guard lock(mu_);
  return progress_;
}

void ProgressTracker::Close() {
  if (!notifier_.joinable()) return;
  notifier_.request_stop();
  notifier_.join();
}

Session::Session(const pellix::Context& parent, std::string restoration_id, std::chrono::milliseconds period,
                 ProgressFunc on_update, pellix::logger::LoggerPtr log)
    : Session(pellix::WithCancel(parent), std::move(restoration_id), period, std::move(on_update), std::move(log)) {}

Session::Session(std::pair<pellix::Context, pellix::CancelFunc> ctx, std::string restoration_id, std::chrono::milliseconds period,
                 ProgressFunc on_update, pellix::logger::LoggerPtr log)
    : ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      progress_(std::move(restoration_id), period, std::move(on_update), std::move(log)) {}

Session::~Session() { Close(); }

// To be called before the tasks are handed over: a waiter that finds 0 returns at once.
void Session::AddTask(std::int64_t n) {
  std::lock_guard lock(tasks_mu_);
  outstanding_ += n;
}

void Session::TaskDone() {
  std::lock_guard lock(tasks_mu_);
  --outstanding_;
  // Notified under the lock, so Close cannot see the count reach 0 and let the session be
  // destroyed while the notify is still running.
  tasks_cv_.notify_all();
}

void Session::WaitForCompletion() {
  std::unique_lock lock(tasks_mu_);
  (void)pellix::Wait(ctx_, tasks_cv_, lock, [&] { return outstanding_ <= 0; });  // false: cancelled, also an end
}

std::int64_t Session::Outstanding() const {
  std::lock_guard lock(tasks_mu_);
  return outstanding_;
}

void Session::Close() {
  {
    std::unique_lock lock(tasks_mu_);
    if (closed_) return;
    closed_ = true;
    cancel_();
    tasks_cv_.wait(lock, [&] { return outstanding_ <= 0; });
  }
  progress_.Close();
}

}  // namespace tavix::m365backup::restoremgr
