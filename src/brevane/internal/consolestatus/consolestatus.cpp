#include "brevane/internal/consolestatus/consolestatus.h"

#include <utility>

namespace brevane::consolestatus {

ConsoleStatusManager::ConsoleStatusManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log)
    : tavcore_(tavcore), log_(std::move(log)) {}

ConsoleStatusManager::~ConsoleStatusManager() { Unsubscribe(); }

void ConsoleStatusManager::Subscribe() {
  if (tavcore_) {
    subscription_.Subscribe(tavcore_->ConsoleStatusFeed(), [this](const tavcore::ConsoleStatus& v) { OnChanged(v); });
  }
}

void ConsoleStatusManager::Unsubscribe() {
  subscription_.Unsubscribe();
  std::lock_guard lock(mu_);
  hook_.reset();
  status_.reset();
}

ConsoleStatus ConsoleStatusManager::ConsoleStatus() const {
  std::lock_guard lock(mu_);
  return status_ ? *status_ : consolestatus::ConsoleStatus{};
}

void ConsoleStatusManager::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void ConsoleStatusManager::OnChanged(const tavcore::ConsoleStatus& value) {
  log_->Debug("ConsoleStatus on changed.");
  std::optional<Hook> hook;
  {
    std::lock_guard lock(mu_);
    status_ = value.status;
    hook = hook_;
  }
  // The hook gets a copy of its own.
  if (hook && hook->OnChange) hook->OnChange(consolestatus::ConsoleStatus(*value.status));
}

std::unique_ptr<ConsoleStatusManager> NewManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log) {
  return std::make_unique<ConsoleStatusManager>(tavcore, std::move(log));
}

}  // namespace brevane::consolestatus
