// One restoration's run as the connectors see it: its context, the count of tasks it has
// handed to the workers and not seen finish, and its item counters, which a notifier
// thread reports at most once per period while they change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "pellix/context.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/restore/session.h"

namespace tavix::m365backup::restoremgr {

// Receives the counters of a period in which they changed.
using ProgressFunc = std::function<void(const pellix::Context&, const std::string& restoration_id, const RestorationProgress&)>;

// The counters of one restoration and the thread that reports their changes.
class ProgressTracker {
 public:
  ProgressTracker(std::string restoration_id, std::chrono::milliseconds period, ProgressFunc on_update,
                  pellix::logger::LoggerPtr log);
  ~ProgressTracker();  // Close
  ProgressTracker(const ProgressTracker&) = delete;
  ProgressTracker& operator=(const ProgressTracker&) = delete;

  void SetTotal(std::int64_t n);
  void AddProcessed(std::int64_t n);
  void AddFailed(std::int64_t n);
  [[nodiscard]] RestorationProgress Get() const;
  // Stops the notifier and waits for it; there is no last report.
  void Close();

 private:
  void Notify(std::stop_token stop);
  void Change(const std::function<void(RestorationProgress&)>& f);

  const std::string id_;
  const std::chrono::milliseconds period_;
  const ProgressFunc on_update_;
  const pellix::logger::LoggerPtr log_;
  mutable std::mutex mu_;  // guards progress_ and dirty_
  RestorationProgress progress_;
  bool dirty_ = false;
  std::condition_variable_any stop_cv_;
  std::jthread notifier_;
};

class Session final : public protect::m365backup::restore::RestoreSession {
 public:
  // The session's context is a child of `parent`.
  Session(const pellix::Context& parent, std::string restoration_id, std::chrono::milliseconds period, ProgressFunc on_update,
          pellix::logger::LoggerPtr log);
  ~Session() override;  // Close
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const pellix::Context& Context() const override { return ctx_; }
  void SetTotalItems(std::int64_t n) override { progress_.SetTotal(n); }
  void IncrementProcessed() override { progress_.AddProcessed(1); }
  void IncrementFailed() override { progress_.AddFailed(1); }
  void AddFailed(std::int64_t n) override { progress_.AddFailed(n); }
  void AddTask(std::int64_t n) override;
  void TaskDone() override;
  // Returns when no task is outstanding or the session's context ends.
  void WaitForCompletion() override;

  [[nodiscard]] RestorationProgress GetProgress() const { return progress_.Get(); }
  [[nodiscard]] std::int64_t Outstanding() const;
  // Cancels the context, waits for every outstanding task however long it takes, then
  // stops the notifier. Later calls do nothing.
  void Close();

 private:
  Session(std::pair<pellix::Context, pellix::CancelFunc> ctx, std::string restoration_id, std::chrono::milliseconds period,
          ProgressFunc on_update, pellix::logger::LoggerPtr log);

  pellix::Context ctx_;
  pellix::CancelFunc cancel_;
  ProgressTracker progress_;
  mutable std::mutex tasks_mu_;  // guards outstanding_ and closed_
  std::condition_variable_any tasks_cv_;
  std::int64_t outstanding_ = 0;
  bool closed_ = false;
};

}  // namespace tavix::m365backup::restoremgr
