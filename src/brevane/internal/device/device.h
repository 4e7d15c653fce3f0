// The device manager: publishes the application's device list to the console's core
// service and keeps the readiness status's count of adopted devices, recounted from the
// application's own list on every change.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "brevane/pkg/tavcore/device.h"
#include "pellix/executor/timer.h"
#include "pellix/logger/logger.h"

namespace brevane::device {

// The application's devices.
using DeviceGetFn = std::function<pellix::Result<std::vector<tavcore::Device>>()>;
// Receives the adopted-device count (the readiness status).
using CountSink = std::function<void(std::int64_t)>;

class Manager final : public tavcore::DeviceListManager {
 public:
  // `log` is the "DeviceManager" topic; `core` sends the lists.
  Manager(pellix::logger::LoggerPtr log, CountSink count, tavcore::DeviceListManager& core);
  ~Manager() override;

  void SetDeviceGetFn(DeviceGetFn fn);
  // Called with the hardware address of each device the core service removed (not when
  // the removal failed), after the removal.
  void SetRemovedHook(std::function<void(const std::string& mac)> fn);
  // The application's list; empty without an operation.
  [[nodiscard]] pellix::Result<std::vector<tavcore::Device>> GetDevices() const;
  // Both start a recount in the background, then send the request and return its result.
  [[nodiscard]] pellix::Status UpdateDevices(const std::string& application, const std::vector<tavcore::Device>& devices) override;
  [[nodiscard]] pellix::Status RemoveDevice(const std::string& application, const std::string& mac) override;

  // Waits until no recount is pending (tests).
  void WaitIdle();

 private:
  void Recount();
  void RecountOnce();

  const pellix::logger::LoggerPtr log_;
  const CountSink count_;
  tavcore::DeviceListManager& core_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  DeviceGetFn get_devices_;
  std::function<void(const std::string&)> on_removed_;
  bool pending_ = false;
  bool busy_ = false;
  pellix::executor::Ticker recounter_;  // the recounts, on the shared timer; last: stopped first
};

}  // namespace brevane::device
