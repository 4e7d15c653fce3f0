// Where the remote backup engine's events and administrator notices go: the event
// center (a legacy event with its catalogue message, or legacy events alone) and the
// realtime notification manager. The engine holds these narrow interfaces so that tests
// can record what it reports; the adapters below connect the daemon's real ones.
#pragma once

#include <memory>
#include <vector>

#include "internal/model/sys_event.h"
#include "internal/sysevent/registry.h"

namespace tavix::sysevent {
class Center;
}
namespace tavix::notification {
class Manager;
}

namespace tavix::remotebackup {

class EventReporter {
 public:
  virtual ~EventReporter() = default;
  // A legacy event with its catalogue message; the center waits until it is initialised.
  virtual void ProcessAndReportNewEvent(model::SysEvent legacy, std::unique_ptr<const sysevent::Message> message) = 0;
  // A catalogue message alone.
  virtual void ReportNewEventOnly(std::unique_ptr<const sysevent::Message> message) = 0;
  // Legacy events alone.
  virtual void ProcessEvents(std::vector<model::SysEvent> events) = 0;
};

[[nodiscard]] std::shared_ptr<EventReporter> CenterReporter(std::shared_ptr<sysevent::Center> center);

// The administrators' notice after a console rename moved the tasks' destination folders.
class RenameNotifier {
 public:
  virtual ~RenameNotifier() = default;
  // failed: some folder was not moved; conflict_detected: every such folder was a
  // conflict; task_skipped: some task keeps the previous console name.
  virtual void NotifyDstDirRename(bool failed, bool conflict_detected, bool task_skipped) = 0;
};

[[nodiscard]] std::shared_ptr<RenameNotifier> ManagerRenameNotifier(std::shared_ptr<notification::Manager> manager);

}  // namespace tavix::remotebackup
