#include "brevane/internal/hardware/hardware.h"

#include <utility>

namespace brevane::hardware {

HardwareManager::HardwareManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log)
    : tavcore_(tavcore), log_(std::move(log)) {}

HardwareManager::~HardwareManager() { Unsubscribe(); }

void HardwareManager::Subscribe() {
  if (tavcore_) subscription_.Subscribe(tavcore_->Hardware(), [this](const boost::json::value& v) { OnChanged(v); });
}

void HardwareManager::Unsubscribe() {
  subscription_.Unsubscribe();
  std::lock_guard lock(mu_);
  hook_.reset();
  hardware_.reset();
}

std::optional<Hardware> HardwareManager::Hardware() const {
  std::lock_guard lock(mu_);
  return hardware_;
}

void HardwareManager::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void HardwareManager::OnChanged(const boost::json::value& v) {
  log_->Debug("Hardware on changed.");
  hardware::Hardware next = Decode(v).value_or(hardware::Hardware{});
  std::optional<Hook> hook;
  {
    std::lock_guard lock(mu_);
    hardware_ = next;
    hook = hook_;
  }
  if (hook && hook->OnChanged) hook->OnChanged(next);
}

std::unique_ptr<HardwareManager> NewManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log) {
  return std::make_unique<HardwareManager>(tavcore, std::move(log));
}

}  // namespace brevane::hardware
