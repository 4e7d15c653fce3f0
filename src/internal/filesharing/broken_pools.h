// The watcher of broken storage pools: the first moment a pool was seen failed,
// suspended or missing is recorded, and the record goes once the pool is provisioned
// again. Links read on a recorded pool show an expiry at the end of its grace period,
// and the clean-up removes them after it; the watcher itself never touches links.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/storage/events.h"
#include "pkg/storage/service.h"

namespace tavix::filesharing {

// The pool statuses that count as broken.
[[nodiscard]] bool IsBrokenPoolStatus(std::string_view status);

// What the pool-readiness manager says of a pool, as far as the watcher cares.
enum class PoolProvision { kOther, kProvisioned, kFailed };

class BrokenPoolWatcher {
 public:
  // `first_scan_delay`: how long after Start the pools already broken are recorded.
  BrokenPoolWatcher(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db,
                    std::chrono::milliseconds first_scan_delay = std::chrono::seconds(5));
  // Stop().
  ~BrokenPoolWatcher();
  BrokenPoolWatcher(const BrokenPoolWatcher&) = delete;
  BrokenPoolWatcher& operator=(const BrokenPoolWatcher&) = delete;

  // Follows the service's pool-status changes and, after the delay, records the pools
  // the service shows broken. Once.
  void Start(std::shared_ptr<pkg::storage::Service> storage);
  // A provisioned pool loses its record; a pool that failed provisioning gets one.
  void OnProvisionStateUpdated(const std::string& pool_id, PoolProvision state);
  // Ends the following and the first scan and waits for every callback that runs.
  void Stop();

 private:
  void OnStatusChanged(const pkg::storage::PoolStatusChangedEvent& e);
  void FirstUpdate();
  void SetExpire(const std::string& pool_id);
  void UnsetExpire(const std::string& pool_id);
  // Counts a running callback; false once stopped.
  bool Enter();
  void Leave();

  pellix::logger::LoggerPtr log_;
  std::shared_ptr<pellix::database::Service> db_;
  std::chrono::milliseconds first_scan_delay_;
  std::pair<pellix::Context, pellix::CancelFunc> ctx_cancel_;
  std::shared_ptr<pkg::storage::Service> storage_;
  pellix::observer::subscriber::SubscriberPtr<pkg::storage::PoolStatusChangedEvent> sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopped_ = false;
  int running_ = 0;  // callbacks inside the watcher now
  std::thread first_scan_;
};

}  // namespace tavix::filesharing
