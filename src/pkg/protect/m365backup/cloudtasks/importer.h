// CloudTaskImporter: brings a backup task whose local store is gone back from the
// metadata objects that the cloud copy keeps in cloud storage. It lists the tasks that
// cloud storage holds for the tenants registered here, and recreates a chosen task on a
// chosen storage pool with its users, backup states and cloud-copy states in one
// transaction, so that its versions can then be restored. The same reading of the state
// objects rebuilds the cloud-copy rows of an existing task when they are missing (the
// report worker asks for that before it reports a task).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/cloudtasks/report_sink.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup {
class TaskStore;
class TaskManager;
}  // namespace tavix::m365backup

namespace tavix::m365backup::cloudtasks {

// One task offered for import.
struct CloudTaskListing {
  std::string cloud_task_id;  // "cloudTaskId"
  std::string name;
  std::string tenant_id;    // "tenantId"
  std::string tenant_name;  // "tenantName"
  std::vector<int> services;
  bool operator==(const CloudTaskListing&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudTaskListing& l);
CloudTaskListing tag_invoke(const boost::json::value_to_tag<CloudTaskListing>&, const boost::json::value& v);

struct ImportCloudTaskRequest {
  std::string cloud_task_id;
  std::string storage_pool_id;
  std::optional<Uuid> created_by_user_id;  // the console user who asked
};

struct ImportCloudTaskResult {
  std::string task_id;
  int enrolled_users = 0;  // state objects read for the task
  int inserted_users = 0;  // user records the import carried
  bool operator==(const ImportCloudTaskResult&) const = default;
};

// Required: storage, store, tasks, wake_deletions (Check, when the importer is made); the
// others say what their absence means.
struct CloudTaskImporterOptions {
  std::shared_ptr<xqs::CloudStorage> storage;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskManager> tasks;        // lays out the imported task on its pool
  pellix::logger::LoggerPtr logger;          // Discard() when null
  // Null until the task reporter exists (SetReportSink): the drive-cloud service is not told.
  std::shared_ptr<CloudReportSink> reports;
  std::function<void()> wake_deletions;      // wakes the cloud data deletion worker

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("cloudtasks::CloudTaskImporterOptions",
                                  {PX_MEMBER(storage), PX_MEMBER(store), PX_MEMBER(tasks), PX_MEMBER(wake_deletions)});
  }
};

class CloudTaskImporter {
 public:
  explicit CloudTaskImporter(CloudTaskImporterOptions options);
  ~CloudTaskImporter();
  CloudTaskImporter(const CloudTaskImporter&) = delete;
  CloudTaskImporter& operator=(const CloudTaskImporter&) = delete;

  // Late wiring: the reporter exists only once a drive-cloud client is registered.
  void SetReportSink(std::shared_ptr<CloudReportSink> reports);

  // The tasks in cloud storage of the tenants registered here; nothing is read from
  // cloud storage when no tenant is registered.
  [[nodiscard]] pellix::Result<std::vector<CloudTaskListing>> ListCloudTasks(const pellix::Context& ctx);
  // kErrInvalidCloudTaskID, kErrCloudTaskBeingDeleted, or the task store's own errors
  // (kErrImportedTaskAlreadyExists, kErrNoApplicationForTenant) unchanged.
  [[nodiscard]] pellix::Result<ImportCloudTaskResult> ImportCloudTask(const pellix::Context& ctx,
                                                                      const ImportCloudTaskRequest& request);
  // Rebuilds the task's missing cloud-copy rows from its state objects. An error also
  // means "try again later" (the rows written so far stay).
  [[nodiscard]] pellix::Status RecoverCloudBackupStates(const pellix::Context& ctx, const Uuid& task_id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::m365backup::cloudtasks
