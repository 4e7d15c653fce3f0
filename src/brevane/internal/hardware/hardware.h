// The hardware manager: keeps the core service's hardware description from the
// client's hardware feed and calls the hook on every new description.
#pragma once

#include <memory>
#include <mutex>

#include "brevane/internal/tavcore/tavcore.h"
#include "brevane/pkg/hardware/hardware.h"
#include "pellix/logger/logger.h"
#include "brevane/internal/tavcore/subscription.h"

namespace brevane::hardware {

class HardwareManager final : public Manager {
 public:
  // `log` is the "HardwareManager" topic.
  HardwareManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log);
  ~HardwareManager() override;

  void Subscribe();
  // Unregisters and forgets the hook and the description.
  void Unsubscribe();

  std::optional<hardware::Hardware> Hardware() const override;
  void SetHook(Hook hook) override;

 private:
  void OnChanged(const boost::json::value& v);

  tavcore::TavCore* const tavcore_;
  const pellix::logger::LoggerPtr log_;
  mutable std::mutex mu_;
  std::optional<hardware::Hardware> hardware_ = hardware::Hardware{};
  std::optional<Hook> hook_;
  tavcore::Subscription<boost::json::value> subscription_;  // last: ends first
};

std::unique_ptr<HardwareManager> NewManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log);

}  // namespace brevane::hardware
