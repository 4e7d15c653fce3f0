// What the statistics histories share: the subscription to a storage-service event while
// recording, the background writes and clean-ups on a task group that stopping cancels and
// joins, and the configuration of bin length and retention with its fallback.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/storage/events.h"
#include "pkg/storage/service.h"

namespace tavix::storage::iostat {

// The bin length and retention of a configuration: zero takes the default; a retention
// shorter than the bin is logged and both take their defaults.
[[nodiscard]] std::pair<std::chrono::microseconds, std::chrono::microseconds> BinAndHistory(
    std::chrono::nanoseconds bin, std::chrono::nanoseconds history, std::chrono::microseconds default_bin,
    std::chrono::microseconds default_history, const pellix::logger::LoggerPtr& log);

// The time of an entry's last sample: the later of its counters' and, where the entry
// keeps them, of its last written sample (`last_sample`) and its latest report (`latest`).
// A subject that reports no throughput has no counters, only those.
template <typename Entry>
auto LastSample(const Entry& e) {
  auto t = std::max(e.begin.timestamp, e.end.timestamp);
  if constexpr (requires { e.last_sample; }) t = std::max(t, decltype(t)(e.last_sample));
  if constexpr (requires { e.latest.timestamp; }) t = std::max(t, decltype(t)(e.latest.timestamp));
  return t;
}

// Drops the entries whose last sample lies before `limit`: a subject that stopped
// reporting starts again from an empty entry, one that still reports keeps its entry
// (whether or not it reports throughput).
template <typename Entry, typename Time>
void RemoveStale(std::mutex& bins_mu, std::map<std::string, std::shared_ptr<Entry>>& bins, Time limit) {
  std::map<std::string, std::shared_ptr<Entry>> copy;
  {
    std::lock_guard lock(bins_mu);
    copy = bins;
  }
  std::vector<std::string> stale;
  for (const auto& [key, e] : copy) {
    std::lock_guard entry(e->mu);
    if (LastSample(*e) < limit) stale.push_back(key);
  }
  std::lock_guard lock(bins_mu);
  for (const auto& key : stale) bins.erase(key);
}

template <typename Payload>
class Recording {
 public:
  explicit Recording(std::string pool_name) : pool_name_(std::move(pool_name)) {}
  ~Recording() { (void)Stop(); }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Subscribes `fn` to the event; false when already recording.
  bool Start(const pkg::storage::ServicePtr& service, pkg::storage::Event<Payload> event,
             std::function<void(const Payload&)> fn) {
    std::lock_guard lock(mu_);
    if (tasks_) return false;
    tasks_ = std::make_unique<pellix::executor::TaskGroup>(pellix::executor::Shared(pool_name_));
    observable_ = service->EventObservable(event);
    sub_ = pellix::observer::subscriber::New<Payload>(std::move(fn));
    observable_->Register(sub_);
    return true;
  }
  // Unsubscribes, cancels the background work and waits for it; false when not recording.
  bool Stop() {
    std::unique_ptr<pellix::executor::TaskGroup> tasks;
    {
      std::lock_guard lock(mu_);
      if (!tasks_) return false;
      tasks_->Cancel();
      observable_->Unregister(sub_);
      sub_.reset();
      observable_.reset();
      tasks = std::move(tasks_);
    }
    tasks->Stop();
    return true;
  }
  bool Active() {
    std::lock_guard lock(mu_);
    return tasks_ != nullptr;
  }
  // Waits for the background work under way.
  void Flush() {
    pellix::executor::TaskGroup* tasks = nullptr;
    {
      std::lock_guard lock(mu_);
      tasks = tasks_.get();
    }
    if (tasks) tasks->Wait();
  }
  // Runs fn in the background under the recording's context; nothing when not recording.
  pellix::Status Go(std::function<void(const pellix::Context&)> fn) {
    std::lock_guard lock(mu_);
    if (!tasks_) return pellix::Ok();
    return tasks_->Go(std::move(fn));
  }

 private:
  const std::string pool_name_;
  std::mutex mu_;
  std::shared_ptr<pellix::observer::subject::Observable<Payload>> observable_;
  pellix::observer::subscriber::SubscriberPtr<Payload> sub_;
  std::unique_ptr<pellix::executor::TaskGroup> tasks_;
};

}  // namespace tavix::storage::iostat
