// Turns the storage service's named events into system events: for each pool, disk,
// hot-spare, cache, enclosure and self-test change a legacy event with its catalogue
// message, or a catalogue message alone, handed to the event center. One translator per
// storage stack: OnStorageV2Changed for LVM/Btrfs consoles, OnZFSStorageV2Changed for
// ZFS ones; the start-up registers exactly one.
//
// The callbacks run on the storage service's publishing thread and keep no state:
// everything they compare (old and new disk state, cache mode, cache status) travels in
// the event. They never block for long: the event log waits a bounded time for room in
// its queue and then drops the event and counts it.
#pragma once

#include <memory>

#include "internal/model/sys_event.h"
#include "internal/sysevent/center.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/storage/bus.h"

namespace tavix::storageevent {

// Where translated events go: the event center, or a recorder in tests.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void ProcessAndReportNewEvent(model::SysEvent legacy, std::unique_ptr<const sysevent::Message> message) = 0;
  virtual void ReportNewEventOnly(std::unique_ptr<const sysevent::Message> message) = 0;
};

// The event center as a reporter.
[[nodiscard]] std::shared_ptr<Reporter> CenterReporter(std::shared_ptr<sysevent::Center> center);

// Required: reporter (Check, when the events are subscribed).
struct TranslatorDeps {
  std::shared_ptr<Reporter> reporter;
  pellix::logger::LoggerPtr log;  // optional: nothing logged

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("storageevent::TranslatorDeps", {PX_MEMBER(reporter)});
  }
};

// Subscribes the LVM/Btrfs translator to its twelve names on the bus.
void OnStorageV2Changed(TranslatorDeps deps, const pkg::storage::EventBus& bus);
// Subscribes the ZFS translator to its sixteen names on the bus.
void OnZFSStorageV2Changed(TranslatorDeps deps, const pkg::storage::EventBus& bus);

}  // namespace tavix::storageevent
