// The handler object: construction, the handler map and the backend over the facade.
#include "internal/api/m365backup/api.h"

#include <utility>

#include "internal/api/errors.h"
#include "internal/api/m365backup/backend.h"
#include "internal/api/m365backup/broker.h"

namespace tavix::api::m365backup {

std::string IdentityUser::Name() const {
  std::string n = first_name + " " + last_name;
  const auto b = n.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return n.substr(b, n.find_last_not_of(' ') - b + 1);
}

M365BackupApi::M365BackupApi(Deps deps) : M365BackupApi(deps, FacadeBackend(deps.service)) {}

M365BackupApi::M365BackupApi(Deps deps, std::shared_ptr<Backend> backend)
    : deps_((pellix::MustHave(deps.Check()), std::move(deps))), backend_(std::move(backend)) {
  // Waits for migration results last as long as the migrations: a pool of their own.
  background_ = std::make_unique<pellix::executor::TaskGroup>(pellix::executor::Shared("m365-api"));
  broker_ = std::make_unique<Broker>(BrokerOptions{.base_url = deps_.qx_cloud_auth_base_url,
                                                   .production_url = deps_.broker_production_url,
                                                   .staging_url = deps_.broker_staging_url},
                                     deps_.log);
  if (backend_) InstallMigrationNotifications();
}

M365BackupApi::~M365BackupApi() { Stop(); }

void M365BackupApi::Stop() {
  if (background_) background_->Stop();
}

pellix::Status M365BackupApi::Background(std::string_view what, std::function<void(const pellix::Context&)> fn) const {
  auto st = background_->Go([log = deps_.log, what = std::string(what), fn = std::move(fn)](const pellix::Context& ctx) {
    try {
      fn(ctx);
    } catch (const std::exception& e) {
      log->Error("{} stopped: {}", what, e.what());
    } catch (...) {
      log->Error("{} stopped: unknown exception", what);
    }
  });
  if (!st) deps_.log->Warn("{} not started: {}", what, st.error());
  return st;
}

bool M365BackupApi::BackgroundOpen() const { return !background_->context().Done(); }

Backend& M365BackupApi::B() const { return *backend_; }

api::Handlers Handlers(std::shared_ptr<const M365BackupApi> api) {
  auto bind = [api](void (M365BackupApi::*m)(tree::Context&) const) -> tree::HandlerFunc {
    return [api, m](tree::Context& c) {
      if (!api->HasBackend()) return GinError(c, 503, "m365 backup service not available");
      ((*api).*m)(c);
    };
  };
  return {
      {{"filter", "task-pool-ready"}, bind(&M365BackupApi::TaskPoolReady)},
      {{"filter", "encryption-lock"}, bind(&M365BackupApi::EncryptionLock)},
      {{"m365", "CreateApplication"}, bind(&M365BackupApi::CreateApplication)},
      {{"m365", "CreateApplicationWithDeviceCode"}, bind(&M365BackupApi::CreateApplicationWithDeviceCode)},
      {{"m365", "GetApplications"}, bind(&M365BackupApi::GetApplications)},
      {{"m365", "InitiateEntraOAuth2"}, bind(&M365BackupApi::InitiateEntraOAuth2)},
      {{"m365", "GetTenants"}, bind(&M365BackupApi::GetTenants)},
      {{"m365", "DeleteTenant"}, bind(&M365BackupApi::DeleteTenant)},
      {{"m365", "GetTenantUsers"}, bind(&M365BackupApi::GetTenantUsers)},
      {{"m365", "GetTaskUsers"}, bind(&M365BackupApi::GetTaskUsers)},
      {{"m365", "GetErrorList"}, bind(&M365BackupApi::GetErrorList)},
      {{"m365", "CreateTask"}, bind(&M365BackupApi::CreateTask)},
      {{"m365", "GetTasks"}, bind(&M365BackupApi::GetTasks)},
      {{"m365", "UpdateTasksEncryption"}, bind(&M365BackupApi::UpdateTasksEncryption)},
      {{"m365", "GetTask"}, bind(&M365BackupApi::GetTask)},
      {{"m365", "UpdateTask"}, bind(&M365BackupApi::UpdateTask)},
      {{"m365", "DeleteTask"}, bind(&M365BackupApi::DeleteTask)},
      {{"m365", "UpdateTaskUserBackups"}, bind(&M365BackupApi::UpdateTaskUserBackups)},
      {{"m365", "TriggerTaskBackup"}, bind(&M365BackupApi::TriggerTaskBackup)},
      {{"m365", "CancelTaskBackup"}, bind(&M365BackupApi::CancelTaskBackup)},
      {{"m365", "DeleteTaskUserData"}, bind(&M365BackupApi::DeleteTaskUserData)},
      {{"m365", "TriggerConsoleRestore"}, bind(&M365BackupApi::TriggerConsoleRestore)},
      {{"m365", "GetProtectionTimePoints"}, bind(&M365BackupApi::GetProtectionTimePoints)},
      {{"m365", "GetProtectionLocks"}, bind(&M365BackupApi::GetProtectionLocks)},
      {{"m365", "PreviewProtectionLock"}, bind(&M365BackupApi::PreviewProtectionLock)},
      {{"m365", "CreateProtectionLock"}, bind(&M365BackupApi::CreateProtectionLock)},
      {{"m365", "DeleteProtectionLock"}, bind(&M365BackupApi::DeleteProtectionLock)},
      {{"m365", "GetServiceUserVersions"}, bind(&M365BackupApi::GetServiceUserVersions)},
      {{"cloudstorage", "GetXQSInfo"}, bind(&M365BackupApi::GetXQSInfo)},
      {{"m365", "GetXQSVersions"}, bind(&M365BackupApi::GetXQSVersions)},
      {{"m365", "CreateXQSRestore"}, bind(&M365BackupApi::CreateXQSRestore)},
      {{"m365", "CancelXQSRestore"}, bind(&M365BackupApi::CancelXQSRestore)},
      {{"m365", "DeleteTaskUserXQSData"}, bind(&M365BackupApi::DeleteTaskUserXQSData)},
      {{"m365", "ListCloudTasks"}, bind(&M365BackupApi::ListCloudTasks)},
      {{"m365", "ImportCloudTask"}, bind(&M365BackupApi::ImportCloudTask)},
      {{"m365", "GetOneDriveBrowseInfo"}, bind(&M365BackupApi::GetOneDriveBrowseInfo)},
      {{"m365", "ListOneDriveFiles"}, bind(&M365BackupApi::ListOneDriveFiles)},
      {{"m365", "GetOneDriveFileInfo"}, bind(&M365BackupApi::GetOneDriveFileInfo)},
      {{"m365", "DownloadOneDriveFile"}, bind(&M365BackupApi::DownloadOneDriveFile)},
      {{"m365", "DownloadOneDriveThumbnail"}, bind(&M365BackupApi::DownloadOneDriveThumbnail)},
      {{"m365", "DownloadOneDrivePreview"}, bind(&M365BackupApi::DownloadOneDrivePreview)},
      {{"m365", "GetOneDriveStreamingManifest"}, bind(&M365BackupApi::GetOneDriveStreamingManifest)},
      {{"m365", "GetOneDriveStreamingMedia"}, bind(&M365BackupApi::GetOneDriveStreamingMedia)},
      {{"m365", "CreateOneDriveArchive"}, bind(&M365BackupApi::CreateOneDriveArchive)},
      {{"m365", "GetOneDriveArchiveStatus"}, bind(&M365BackupApi::GetOneDriveArchiveStatus)},
      {{"m365", "DownloadOneDriveArchive"}, bind(&M365BackupApi::DownloadOneDriveArchive)},
      {{"m365", "DeleteOneDriveArchive"}, bind(&M365BackupApi::DeleteOneDriveArchive)},
      {{"m365", "GetMailboxBrowseInfo"}, bind(&M365BackupApi::GetMailboxBrowseInfo)},
      {{"m365", "ListMailboxFolders"}, bind(&M365BackupApi::ListMailboxFolders)},
      {{"m365", "ListMailboxMessages"}, bind(&M365BackupApi::ListMailboxMessages)},
      {{"m365", "GetMailboxMessage"}, bind(&M365BackupApi::GetMailboxMessage)},
      {{"m365", "DownloadMailboxMessage"}, bind(&M365BackupApi::DownloadMailboxMessage)},
      {{"m365", "DownloadMailboxAttachment"}, bind(&M365BackupApi::DownloadMailboxAttachment)},
      {{"m365", "DownloadMailboxAttachmentThumbnail"}, bind(&M365BackupApi::DownloadMailboxAttachmentThumbnail)},
      {{"m365", "DownloadMailboxAttachmentPreview"}, bind(&M365BackupApi::DownloadMailboxAttachmentPreview)},
      {{"m365", "GetMailboxAttachmentStreamingManifest"}, bind(&M365BackupApi::GetMailboxAttachmentStreamingManifest)},
      {{"m365", "GetMailboxAttachmentStreamingMedia"}, bind(&M365BackupApi::GetMailboxAttachmentStreamingMedia)},
      {{"m365", "CreateMailboxArchive"}, bind(&M365BackupApi::CreateMailboxArchive)},
      {{"m365", "CreateOneDriveRestoration"}, bind(&M365BackupApi::CreateOneDriveRestoration)},
      {{"m365", "ListRestorations"}, bind(&M365BackupApi::ListRestorations)},
      {{"m365", "CancelRestoration"}, bind(&M365BackupApi::CancelRestoration)},
      {{"m365", "GetRestorationErrors"}, bind(&M365BackupApi::GetRestorationErrors)},
      {{"m365", "CreateRestoration"}, bind(&M365BackupApi::CreateRestoration)},
  };
}

}  // namespace tavix::api::m365backup
