// The two notices the import and the deletion of cloud data give the task reporter: a
// task's copy state changed, and a task left the cloud. The reporter implements it; a
// null sink (no drive-cloud client) drops both.
#pragma once

#include <string_view>

#include "pellix/context.h"

namespace tavix::m365backup::cloudtasks {

class CloudReportSink {
 public:
  virtual ~CloudReportSink() = default;
  // Schedules a report of the task, at once when no copy of it is pending any more.
  virtual void SyncEnded(std::string_view task_id) = 0;
  // Removes the task from the drive-cloud service.
  virtual void Forget(std::string_view task_id) = 0;
};

}  // namespace tavix::m365backup::cloudtasks
