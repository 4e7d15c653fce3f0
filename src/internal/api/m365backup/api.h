// The Microsoft 365 backup routes of the daemon's router ("/api/v2/m365-backup/..." and
// "/api/v2/tavix-cloud-storage/:userId/info"), for console managers: tenant connection
// through the sign-in broker or the device-code flow, tenants and their users, backup
// tasks (create, change, delete, run, cancel, encryption), protection views and locks,
// error lists, browsing of backed-up drives and mailboxes, archives, restorations and
// the cloud copy. One handler object, M365BackupApi, holds the facade and the platform
// collaborators; its methods are the handlers of the route table's family "m365" (and
// "GetXQSInfo" of the family "cloudstorage"). The guards "task-pool-ready" and
// "encryption-lock" of the table are its filters; "manager" is the router's own.
//
//   auto api = std::make_shared<api::m365backup::M365BackupApi>(std::move(deps));
//   for (auto& [key, h] : api::m365backup::Handlers(api)) w.api_handlers[key] = std::move(h);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "brevane/pkg/cloudapi/cloudapi.h"
#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/api/tree/tree.h"
#include "internal/m365backup/events.h"
#include "internal/model/sys_event.h"
#include "internal/sysevent/registry.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/protect/m365backup/model.h"

namespace tavix::m365backup::service {
class Service;
class BatchResults;
}

namespace tavix::api::m365backup {

namespace m3 = ::tavix::m365backup;

// The answer text and code of a locked pool.
inline constexpr std::string_view kStoragePoolLockedCode = "ErrStoragePoolLocked";
inline constexpr std::string_view kStoragePoolLockedMessage =
    "Storage pool is locked. Please unlock it to access encrypted backup data.";

// The realtime events of encryption migrations.
inline constexpr std::string_view kEventMigrationProgress = "M365_ENCRYPTION_MIGRATION_PROGRESS";
inline constexpr std::string_view kEventMigrationCompleted = "M365_ENCRYPTION_MIGRATION_COMPLETED";
inline constexpr std::string_view kEventMigrationFailed = "M365_ENCRYPTION_MIGRATION_FAILED";

// A storage pool as the pool-readiness manager reports it.
struct PoolState {
  std::string status;
  bool storage_found = false;  // the pool holds another console's data
  int provision_state = 0;     // 0 unknown, 1 provisioning, 2 provisioned, 3 failed
};
inline constexpr int kPoolProvisioned = 2;

// The acting console user of an audited change.
struct Performer {
  std::string id;    // the user's unique id
  std::string name;  // display name: first and last name joined by a blank, trimmed
};

// A console user as the identity service knows them.
struct IdentityUser {
  std::string first_name;
  std::string last_name;
  std::string full_name;
  // First and last name joined by a blank, trimmed.
  [[nodiscard]] std::string Name() const;
};

// What the handler object needs besides the facade.
// Required: log, filters, cloud_status, pool_state, identity, notify, notify_user, events,
// event_center, all_service_paths, all_pool_statuses, task_usage, paused_reasons (Check, when
// the routes are made); the others say what their absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  // The answers of the daemon's router and their log.
  std::shared_ptr<const Filters> filters;
  // The backup feature's facade; null: the routes run over the backend the constructor is
  // given (a test seam), and without one answer as a feature that is not there.
  std::shared_ptr<m3::service::Service> service;
  // Base address of the sign-in broker (setting m365backup.qxCloudAuthBaseUrl); empty:
  // chosen by the console's cloud environment from the two addresses below (each empty:
  // that environment has no broker, and its sign-ins fail).
  std::string qx_cloud_auth_base_url;
  std::string broker_production_url;
  std::string broker_staging_url;
  // The console's cloud status (the framework's cloud API manager).
  std::function<pellix::Result<brevane::cloudapi::CloudStatus>(const pellix::Context&)> cloud_status;
  // A pool and its provision state from the pool-readiness manager.
  std::function<pellix::Result<PoolState>(const pellix::Context&, std::string_view pool_id)> pool_state;
  // A console user of the identity service by unique id.
  std::function<pellix::Result<IdentityUser>(const pellix::Context&, std::string_view unique_id)> identity;
  // Pushes a realtime event to every connected web client.
  std::function<void(std::string_view event, const boost::json::object& payload)> notify;
  // Pushes a realtime event to one console user (by unique id).
  std::function<void(std::string_view user_id, std::string_view event, const boost::json::object& payload)>
      notify_user;
  // The catalogue events of the feature (audit).
  std::shared_ptr<m3::EventReporter> events;
  // The system event center: a legacy event and its catalogue message together.
  std::function<void(model::SysEvent legacy, std::unique_ptr<const sysevent::Message> message)> event_center;
  // The service directory of every storage pool (pool id, path), in a stable order.
  std::function<pellix::Result<std::vector<std::pair<std::string, std::string>>>(const pellix::Context&)>
      all_service_paths;
  // Every storage pool's status by pool id.
  std::function<pellix::Result<std::map<std::string, std::string>>(const pellix::Context&)> all_pool_statuses;
  // Bytes used by a task's directory on its pool (0 when unknown).
  std::function<std::uint64_t(const pellix::Context&, std::string_view task_id, std::string_view pool_id)> task_usage;
  // The paused cloud copies: task id to pause reason.
  std::function<std::map<std::string, std::string>(const pellix::Context&)> paused_reasons;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers(
        "api::m365backup::Deps",
        {PX_MEMBER(log), PX_MEMBER(filters), PX_MEMBER(cloud_status), PX_MEMBER(pool_state), PX_MEMBER(identity),
         PX_MEMBER(notify), PX_MEMBER(notify_user), PX_MEMBER(events), PX_MEMBER(event_center),
         PX_MEMBER(all_service_paths), PX_MEMBER(all_pool_statuses), PX_MEMBER(task_usage), PX_MEMBER(paused_reasons)});
  }
};

class Backend;
class Broker;

// The handler object of every route of the feature. Read-only after construction and
// shared by all request threads.
class M365BackupApi {
 public:
  // Installs the encryption-migration notification callbacks into the facade.
  explicit M365BackupApi(Deps deps);
  // For tests: the routes over another backend than the facade.
  M365BackupApi(Deps deps, std::shared_ptr<Backend> backend);
  // Stops the background waits of started migrations (joined).
  ~M365BackupApi();
  void Stop();
  M365BackupApi(const M365BackupApi&) = delete;
  M365BackupApi& operator=(const M365BackupApi&) = delete;

  // --- shared operations ---
  const Deps& deps() const { return deps_; }
  const Filters& f() const { return *deps_.filters; }
  const pellix::logger::LoggerPtr& log() const { return deps_.log; }
  // The facade; null when none was given.
  m3::service::Service* service() const { return deps_.service.get(); }
  // False when built without facade and backend: every route answers 503 then.
  bool HasBackend() const { return backend_ != nullptr; }

  // Guard "task-pool-ready": the task of path parameter "taskId" exists and its pool is
  // provisioned, else the request is answered.
  void TaskPoolReady(tree::Context& c) const;
  // Guard "encryption-lock": an encrypted task on a locked pool answers 403.
  void EncryptionLock(tree::Context& c) const;
  // True when the pool may be used; otherwise the request has been answered.
  bool RequireProvisionedStoragePool(tree::Context& c, std::string_view pool_id, std::string_view label) const;
  // 403 "ErrStoragePoolLocked" with the message and, when not empty, "storagePoolId".
  void AbortWithStoragePoolLocked(tree::Context& c, std::string_view pool_id, std::string_view message) const;
  // True when it answered a failed task opening (404, 403 locked, 500).
  bool HandleOpenTaskError(tree::Context& c, const pellix::Error* err) const;
  // The acting user for audit events; nullopt when unknown.
  std::optional<Performer> EventPerformer(tree::Context& c) const;

  // --- applications and tenants ---
  void CreateApplication(tree::Context& c) const;
  void CreateApplicationWithDeviceCode(tree::Context& c) const;
  void GetApplications(tree::Context& c) const;
  void InitiateEntraOAuth2(tree::Context& c) const;
  void GetTenants(tree::Context& c) const;
  void DeleteTenant(tree::Context& c) const;
  // --- users and error lists ---
  void GetTenantUsers(tree::Context& c) const;
  void GetTaskUsers(tree::Context& c) const;
  void GetErrorList(tree::Context& c) const;
  // --- tasks ---
  void CreateTask(tree::Context& c) const;
  void GetTasks(tree::Context& c) const;
  void UpdateTasksEncryption(tree::Context& c) const;
  void GetTask(tree::Context& c) const;
  void UpdateTask(tree::Context& c) const;
  void DeleteTask(tree::Context& c) const;
  void UpdateTaskUserBackups(tree::Context& c) const;
  void TriggerTaskBackup(tree::Context& c) const;
  void CancelTaskBackup(tree::Context& c) const;
  void DeleteTaskUserData(tree::Context& c) const;
  // --- protection ---
  void TriggerConsoleRestore(tree::Context& c) const;
  void GetProtectionTimePoints(tree::Context& c) const;
  void GetProtectionLocks(tree::Context& c) const;
  void PreviewProtectionLock(tree::Context& c) const;
  void CreateProtectionLock(tree::Context& c) const;
  void DeleteProtectionLock(tree::Context& c) const;

  // --- cloud storage (cloud.cpp) ---
  void GetServiceUserVersions(tree::Context& c) const;
  void GetXQSInfo(tree::Context& c) const;
  void GetXQSVersions(tree::Context& c) const;
  void CreateXQSRestore(tree::Context& c) const;
  void CancelXQSRestore(tree::Context& c) const;
  void DeleteTaskUserXQSData(tree::Context& c) const;
  void ListCloudTasks(tree::Context& c) const;
  void ImportCloudTask(tree::Context& c) const;
  // --- drive browsing (browse_drive.cpp) ---
  void GetOneDriveBrowseInfo(tree::Context& c) const;
  void ListOneDriveFiles(tree::Context& c) const;
  void GetOneDriveFileInfo(tree::Context& c) const;
  void DownloadOneDriveFile(tree::Context& c) const;
  void DownloadOneDriveThumbnail(tree::Context& c) const;
  void DownloadOneDrivePreview(tree::Context& c) const;
  void GetOneDriveStreamingManifest(tree::Context& c) const;
  void GetOneDriveStreamingMedia(tree::Context& c) const;
  // --- archives (archives.cpp) ---
  void CreateOneDriveArchive(tree::Context& c) const;
  void GetOneDriveArchiveStatus(tree::Context& c) const;
  void DownloadOneDriveArchive(tree::Context& c) const;
  void DeleteOneDriveArchive(tree::Context& c) const;
  // --- mailbox browsing (browse_mailbox.cpp) ---
  void GetMailboxBrowseInfo(tree::Context& c) const;
  void ListMailboxFolders(tree::Context& c) const;
  void ListMailboxMessages(tree::Context& c) const;
  void GetMailboxMessage(tree::Context& c) const;
  void DownloadMailboxMessage(tree::Context& c) const;
  void DownloadMailboxAttachment(tree::Context& c) const;
  void DownloadMailboxAttachmentThumbnail(tree::Context& c) const;
  void DownloadMailboxAttachmentPreview(tree::Context& c) const;
  void GetMailboxAttachmentStreamingManifest(tree::Context& c) const;
  void GetMailboxAttachmentStreamingMedia(tree::Context& c) const;
  void CreateMailboxArchive(tree::Context& c) const;
  // --- restorations (restorations.cpp) ---
  void CreateOneDriveRestoration(tree::Context& c) const;
  void ListRestorations(tree::Context& c) const;
  void CancelRestoration(tree::Context& c) const;
  void GetRestorationErrors(tree::Context& c) const;
  void CreateRestoration(tree::Context& c) const;

 private:
  Backend& B() const;
  void InstallMigrationNotifications();
  // Runs `fn` on the object's background group; a refusal (the object has stopped, the
  // pool is full) is logged and returned.
  [[nodiscard]] pellix::Status Background(std::string_view what, std::function<void(const pellix::Context&)> fn) const;
  // Whether the background group still takes work (false once the object stopped).
  [[nodiscard]] bool BackgroundOpen() const;
  void ServeMailboxAttachment(tree::Context& c, bool download) const;
  // Waits on the background group for a started migration batch and sends its audit
  // events; without an acting user the batch is only waited for.
  void ReportMigrationWhenDone(std::shared_ptr<::tavix::m365backup::service::BatchResults> results, bool encrypt,
                               const std::optional<Performer>& user) const;
  Deps deps_;
  std::shared_ptr<Backend> backend_;
  std::unique_ptr<pellix::executor::TaskGroup> background_;
  std::unique_ptr<Broker> broker_;
};

// The family "m365" of the route table, "GetXQSInfo" of the family "cloudstorage", and
// the filters ("filter", "task-pool-ready") and ("filter", "encryption-lock").
[[nodiscard]] api::Handlers Handlers(std::shared_ptr<const M365BackupApi> api);

}  // namespace tavix::api::m365backup
