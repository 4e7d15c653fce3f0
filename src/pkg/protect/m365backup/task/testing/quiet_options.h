// The required collaborators of the task manager that a test does not look at, each a
// stand-in that does nothing: a facade with no Graph client, a migration slot that is
// always free, no cloud copy and the default concurrency, and user failure events that
// go nowhere. Members the test set stay as they are.
//
//   TaskManager manager(tasktest::Quiet(TaskManagerOptions{.store = store, ...}));
#pragma once

#include <memory>
#include <string_view>

#include "internal/m365backup/events.h"
#include "pkg/protect/m365backup/task/collaborators.h"
#include "pkg/protect/m365backup/task/task_manager.h"

namespace tavix::m365backup::tasktest {

class NoFacade final : public TaskServiceFacade {
 public:
  pellix::Result<GraphClientRef> GetGraphClient(std::string_view) override {
    return pellix::Failf("graph client not available");
  }
  pellix::Status AcquireMigrationSlot(const pellix::Context&, std::string_view, std::string_view) override {
    return pellix::Ok();
  }
  void ReleaseMigrationSlot(std::string_view, std::string_view) override {}
  std::shared_ptr<TaskCloudCopy> CloudCopy() override { return nullptr; }
  int ItemWorkerConcurrency() override { return 4; }
  int TaskBackupConcurrency() override { return 5; }
};

class DroppedEvents final : public EventReporter {
 public:
  void Report(std::unique_ptr<const sysevent::Message>) override {}
};

inline void QuietCollaborators(TaskManagerOptions& o) {
  if (!o.service) o.service = std::make_shared<NoFacade>();
  if (!o.user_events) o.user_events = std::make_shared<DroppedEvents>();
}

[[nodiscard]] inline TaskManagerOptions Quiet(TaskManagerOptions o) {
  QuietCollaborators(o);
  return o;
}

}  // namespace tavix::m365backup::tasktest
