#include "internal/remotebackup/events.h"

#include <utility>

#include "internal/notification/manager.h"
#include "internal/sysevent/center.h"

namespace tavix::remotebackup {
namespace {

class centerReporter final : public EventReporter {
 public:
  explicit centerReporter(std::shared_ptr<sysevent::Center> c) : c_(std::move(c)) {}
  void ProcessAndReportNewEvent(model::SysEvent legacy, std::unique_ptr<const sysevent::Message> message) override {
    c_->ProcessAndReportNewEvent(std::move(legacy), std::move(message));
  }
  void ReportNewEventOnly(std::unique_ptr<const sysevent::Message> message) override {
    c_->ReportNewEventOnly(std::move(message));
  }
  void ProcessEvents(std::vector<model::SysEvent> events) override { c_->ProcessEvents(std::move(events)); }

 private:
  std::shared_ptr<sysevent::Center> c_;
};

class managerRenameNotifier final : public RenameNotifier {
 public:
  explicit managerRenameNotifier(std::shared_ptr<notification::Manager> m) : m_(std::move(m)) {}
  void NotifyDstDirRename(bool failed, bool conflict_detected, bool task_skipped) override {
    auto n = m_->NewRemoteBackupDstDirRenameNotification(failed, conflict_detected, task_skipped);
    m_->Publish(*n);
  }

 private:
  std::shared_ptr<notification::Manager> m_;
};

}  // namespace

std::shared_ptr<EventReporter> CenterReporter(std::shared_ptr<sysevent::Center> center) {
  return std::make_shared<centerReporter>(std::move(center));
}

std::shared_ptr<RenameNotifier> ManagerRenameNotifier(std::shared_ptr<notification::Manager> manager) {
  return std::make_shared<managerRenameNotifier>(std::move(manager));
}

}  // namespace tavix::remotebackup
