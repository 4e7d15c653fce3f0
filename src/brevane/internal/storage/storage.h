// The storage state manager: keeps the core service's storage summary, tells the hook on
// every change whether the console's storage is ready, and follows the firmware storage
// service's settings stream for whether storage is configured.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "brevane/internal/tavcore/tavcore.h"
#include "brevane/pkg/hardware/hardware.h"
#include "brevane/pkg/storage/storage.h"
#include "pellix/context.h"
#include "pellix/logger/logger.h"
#include "brevane/internal/tavcore/subscription.h"

namespace grpc {
class Channel;
}

namespace brevane::storage {

// The section "storage".
struct Settings {
  std::string grpc_address;                    // "grpc.address": the firmware storage service
  std::chrono::nanoseconds grpc_retry_interval{};  // "grpc.retryInterval"
};

// Whether a path exists (the readiness rule asks for "/srv").
using PathExists = std::function<bool(const std::string& path)>;

// The readiness rule: on Model 1 a healthy space; on Models 2 and 3 the space "md3",
// healthy or at risk, idle or rebuilding, with "/srv" present; on other models never.
bool IsReady(const hardware::Hardware& hw, const std::optional<Storage>& storage, const PathExists& exists);

class StorageManager final : public Manager {
 public:
  // `log` is the "StorageManager" topic; without `settings` nothing learns whether
  // storage is configured.
  StorageManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log, std::optional<Settings> settings,
                 PathExists exists = {});
  ~StorageManager() override;

  void Subscribe();
  // Unregisters and forgets the hook and the summary.
  void Unsubscribe();
  // Starts following the storage settings.
  void Connect();
  // Stops following them.
  void Disconnect();
  void Disable();

  std::optional<bool> IsStorageConfigured() const override;
  bool IsStorageReady() const override;
  void SetHook(Hook hook) override;
  std::optional<storage::Storage> Storage() const override;

 private:
  void OnChanged(const boost::json::value& v);
  hardware::Hardware CurrentHardware() const;
  void SettingsLoop(const pellix::Context& ctx);
  pellix::Status ObserveSettings(const pellix::Context& ctx);

  tavcore::TavCore* const tavcore_;
  const pellix::logger::LoggerPtr log_;
  const std::optional<Settings> settings_;
  const PathExists exists_;
  mutable std::mutex mu_;
  std::optional<storage::Storage> storage_;
  std::optional<bool> configured_;
  std::optional<Hook> hook_;
  tavcore::Subscription<boost::json::value> subscription_;
  std::mutex stream_mu_;  // the channel and the task
  std::shared_ptr<grpc::Channel> channel_;
  pellix::CancelFunc cancel_;
  std::jthread task_;
};

std::unique_ptr<StorageManager> NewManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log,
                                           std::optional<Settings> settings);

}  // namespace brevane::storage
