/*
 * Passes device updates and removals on to the core service and, for each, asks for a recount of
 * the application's own list. The recount runs on the ticker, away from the caller, and hands its
 * number to the count sink. The flags pending_ and busy_, guarded by mu_, link the two sides.
 */
#include "brevane/internal/device/device.h"

namespace brevane::device {

Manager::Manager(pellix::logger::LoggerPtr log, CountSink count, tavcore::DeviceListManager& core)
    : log_(std::move(log)), count_(std::move(count)), core_(core) {
  // Runs only when poked (the first run, a day away, finds nothing pending).
  recounter_.Start({.name = "device recount", .first = std::chrono::hours(24), .logger = log_},
                   [this](const pellix::Context&) { RecountOnce(); });
}

Manager::~Manager() { recounter_.Stop(); }

void Manager::SetDeviceGetFn(DeviceGetFn fn) {
  std::lock_guard lock(mu_);
  get_devices_ = std::move(fn);
}

pellix::Result<std::vector<tavcore::Device>> Manager::GetDevices() const {
  // Copied under the lock and called outside it, so that a slow list, or one that calls back into
  // the manager, does not hold mu_.
  DeviceGetFn fn;
  {
    std::lock_guard lock(mu_);
    fn = get_devices_;
  }
  if (!fn) return std::vector<tavcore::Device>{};
  return fn();
}

pellix::Status Manager::UpdateDevices(const std::string& application, const std::vector<tavcore::Device>& devices) {
  Recount();
  return core_.UpdateDevices(application, devices);
}

void Manager::SetRemovedHook(std::function<void(const std::string& mac)> fn) {
  std::lock_guard lock(mu_);
  on_removed_ = std::move(fn);
}

pellix::Status Manager::RemoveDevice(const std::string& application, const std::string& mac) {
  Recount();
  PX_TRY(core_.RemoveDevice(application, mac));
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = on_removed_;
  }
  if (hook) hook(mac);
  return pellix::Ok();
}

void Manager::Recount() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  recounter_.Poke();
}

void Manager::WaitIdle() {
  std::unique_lock lock(mu_);
  // Both flags are needed, as pending_ is already cleared while the count is still running.
  cv_.wait(lock, [&] { return !pending_ && !busy_; });
}

// Recounts once for every burst of changes: the count follows the application's list,
// not the requests.
void Manager::RecountOnce() {
  std::unique_lock lock(mu_);
  if (!pending_) return;
  // Cleared before the list is read, so a change that arrives during the count sets it again and
  // is counted by a later run.
  pending_ = false;
  busy_ = true;
  DeviceGetFn fn = get_devices_;
  lock.unlock();
  std::int64_t count = 0;
  try {
    if (fn) {
      auto devices = fn();
      if (devices) {
        count = static_cast<std::int64_t>(devices->size());
      } else {
        log_->Error("failed to get devices: {}", devices.error());
      }
    }
    // A list that returns an error is reported as 0, while one that throws skips this line and the
    // sink hears nothing.
    count_(count);
  } catch (const std::exception& e) {
    log_->Error("device recount failed: {}", e.what());
  }
  lock.lock();
  busy_ = false;
  cv_.notify_all();
}

}  // namespace brevane::device
