#include "brevane/internal/system/system.h"

#include <array>
#include <utility>

#include "brevane/pkg/hardware/hardware.h"

namespace brevane::system {

std::string ModelDisplayName(std::int64_t sysid) {
  // The two console models whose name is shown when the console has none.
  static constexpr std::array<std::pair<std::int64_t, std::string_view>, 2> kModels{{
      {hardware::kModel2SysID, "Console Model 2"},
      {hardware::kModel3SysID, "Console Model 3"},
  }};
  for (const auto& [id, name] : kModels) {
    if (id == sysid) return std::string(name);
  }
  return "";
}

SystemManager::SystemManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log)
    : tavcore_(tavcore), log_(std::move(log)) {}

SystemManager::~SystemManager() { Unsubscribe(); }

std::string SystemManager::ConsoleName() const {
  auto info = Info();
  if (!info.name.empty()) return info.name;
  const auto* sysid = info.hardware.is_object() ? info.hardware.as_object().if_contains("sysid") : nullptr;
  return sysid != nullptr && sysid->is_int64() ? ModelDisplayName(sysid->get_int64()) : std::string();
}

void SystemManager::Subscribe() {
  if (tavcore_) subscription_.Subscribe(tavcore_->SystemPublic(), [this](const System& v) { OnChanged(v); });
}

void SystemManager::Unsubscribe() {
  subscription_.Unsubscribe();
  std::lock_guard lock(mu_);
  hook_.reset();
}

void SystemManager::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void SystemManager::OnChanged(const System& value) {
  log_->Debug("System on changed.");
  std::optional<System> previous;
  std::optional<Hook> hook;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(system_, value);
    hook = hook_;
  }
  if (!subscription_.active()) return;  // unsubscribed while this notification was on its way
  if (!hook || !previous) return;
  if (hook->OnTimezoneChanged && previous->timezone != value.timezone) hook->OnTimezoneChanged();
  if (hook->OnConsoleNameChanged && previous->name != value.name) hook->OnConsoleNameChanged(previous->name, value.name);
  if (hook->OnRemoteAccessChanged && previous->device_id != value.device_id) hook->OnRemoteAccessChanged();
}

std::unique_ptr<SystemManager> NewManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log) {
  return std::make_unique<SystemManager>(tavcore, std::move(log));
}

}  // namespace brevane::system
