// The console status manager: keeps the latest status of the core service's stream and
// hands every change to the hook.
#pragma once

#include <memory>
#include <mutex>

#include "brevane/internal/tavcore/tavcore.h"
#include "brevane/pkg/consolestatus/consolestatus.h"
#include "pellix/logger/logger.h"
#include "brevane/internal/tavcore/subscription.h"

namespace brevane::consolestatus {

class ConsoleStatusManager final : public Manager {
 public:
  // `log` is the "ConsoleStatusManager" topic.
  ConsoleStatusManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log);
  ~ConsoleStatusManager() override;

  void Subscribe();
  // Unregisters and forgets the hook and the status.
  void Unsubscribe();

  consolestatus::ConsoleStatus ConsoleStatus() const override;
  void SetHook(Hook hook) override;

 private:
  void OnChanged(const tavcore::ConsoleStatus& value);

  tavcore::TavCore* const tavcore_;
  const pellix::logger::LoggerPtr log_;
  mutable std::mutex mu_;
  std::shared_ptr<const consolestatus::ConsoleStatus> status_;  // never changed in place
  std::optional<Hook> hook_;
  tavcore::Subscription<tavcore::ConsoleStatus> subscription_;  // last: ends first
};

std::unique_ptr<ConsoleStatusManager> NewManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log);

}  // namespace brevane::consolestatus
