// A stand-in for the event center in tests: keeps each report with its legacy event (if
// any) and its catalogue message.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/remotebackup/outcome_events.h"

namespace tavix::remotebackup::testing {

struct Reported {
  std::optional<model::SysEvent> legacy;  // absent for a catalogue-only report
  std::shared_ptr<const sysevent::Message> message;
  [[nodiscard]] std::string MessageName() const { return message ? message->GetDescriptor()->name() : std::string(); }
};

class FakeReporter final : public SysEventReporter {
 public:
  void ProcessAndReportNewEvent(model::SysEvent legacy, std::unique_ptr<const sysevent::Message> message) override {
    std::lock_guard l(mu_);
    got_.push_back(Reported{std::move(legacy), std::shared_ptr<const sysevent::Message>(std::move(message))});
  }
  void ReportNewEventOnly(std::unique_ptr<const sysevent::Message> message) override {
    std::lock_guard l(mu_);
    got_.push_back(Reported{std::nullopt, std::shared_ptr<const sysevent::Message>(std::move(message))});
  }
  std::vector<Reported> Got() const {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Reported> got_;
};

}  // namespace tavix::remotebackup::testing
