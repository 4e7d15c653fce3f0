// The request records the handlers bind, by the rows whose handlers bind them. The
// schemas are made from the records themselves, so a member added to a record appears in
// the document with no edit here.
#include "internal/api/openapi/records.h"

#include <algorithm>

#include "brevane/internal/core/tavcore_api.h"
#include "internal/alarm/action.h"
#include "internal/api/cloudbackup/bodies.h"
#include "internal/api/cloudstorage/requests.h"
#include "internal/api/access/requests.h"
#include "internal/api/acl/acl.h"
#include "internal/api/archives/requests.h"
#include "internal/api/encryption/requests.h"
#include "internal/api/events/requests.h"
#include "internal/api/filebatch/snapshotcopy.h"
#include "internal/api/files/requests.h"
#include "internal/api/filesharing/requests.h"
#include "internal/api/groups/requests.h"
#include "internal/api/iscsi/requests.h"
#include "internal/api/m365backup/requests.h"
#include "internal/api/notifconfig/notifconfig.h"
#include "internal/api/photobackup/photobackup.h"
#include "internal/api/remotebackup/destinations.h"
#include "internal/api/remotebackup/requests.h"
#include "internal/api/snapshots/checks.h"
#include "internal/api/snapshots/core.h"
#include "internal/api/snapshots/resources/resources.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::openapi {

namespace {

template <typename T>
Record Of(std::string_view family, std::vector<std::string_view> handlers, std::string_view name) {
  return {family, std::move(handlers), name, pellix::http::router::SchemaOf<T>()};
}

// A record its handler reads with its keys as written (internal/api/bodies.h).
template <typename T>
Record Exact(std::string_view family, std::vector<std::string_view> handlers, std::string_view name) {
  return {family, std::move(handlers), name, pellix::http::router::SchemaOf<T>(), true};
}

}  // namespace

const std::vector<Record>& Records() {
  static const std::vector<Record> records = [] {
    namespace sn = tavix::api::snapshots;
    std::vector<Record> r;
    r.push_back(Of<sn::SnapshotSettingReq>(
        "snapshots", {"upsertSnapshotSetting", "updateSnapshotSetting", "upsertUserSnapshotSetting", "updateUserSnapshotSetting"},
        "SnapshotSettingReq"));
    r.push_back(Of<sn::internal::TakeSnapshotReq>("snapshots", {"takeSnapshot"}, "TakeSnapshotReq"));
    r.push_back(Of<sn::UpdateSnapshotReq>("snapshots", {"updateSnapshot"}, "UpdateSnapshotReq"));
    r.push_back(Of<sn::UpdateSnapshotLockReq>("snapshots", {"updateSnapshotLock"}, "UpdateSnapshotLockReq"));
    r.push_back(Of<sn::resources::RestoreSnapshotResourceReq>("snapshots", {"restoreResource"}, "RestoreSnapshotResourceReq"));
    r.push_back(Of<photobackup::BackupFolderReq>("photos", {"createBackupFolder", "changeBackupFolder"}, "BackupFolderReq"));
    namespace en = tavix::api::encryption;
    r.push_back(Of<en::DrivePasswordReq>("encryption", {"setupPassword", "updatePassword"}, "DrivePasswordReq"));
    r.push_back(Of<en::AuthEncryptionReq>("encryption", {"auth"}, "AuthEncryptionReq"));
    r.push_back(Of<en::DriveEncryptionBody>("encryption", {"encryptDrives", "decryptDrives", "clearDriveEncryptionErrors"},
                                            "DriveEncryptionBody"));
    r.push_back(Of<en::TimeEstimationBody>("encryption", {"postTimeEstimation"}, "TimeEstimationBody"));
    r.push_back(Of<en::QueryStorageEncryptionReq>("encryption", {"queryStorageEncryption"}, "QueryStorageEncryptionReq"));
    namespace rb = tavix::api::remotebackup;
    r.push_back(Of<rb::CreateTaskReq>("backup", {"createTask"}, "CreateRemoteBackupTaskReq"));
    r.push_back(Of<rb::PatchTaskReq>("backup", {"patchTask"}, "PatchRemoteBackupTaskReq"));
    r.push_back(Of<rb::ConnectRemoteServerReq>("backup", {"connectRemoteBackupServer"}, "ConnectRemoteServerReq"));
    r.push_back(Of<rb::CreateBucketReq>("backup", {"createRemoteBackupBucket"}, "CreateBucketReq"));
    r.push_back(Of<brevane::core::BackupBody>("console", {"backup"}, "BackupBody"));
    r.push_back(Of<brevane::core::RestoreBody>("console", {"restore"}, "RestoreBody"));
    namespace is = tavix::api::iscsi;
    r.push_back(Exact<is::CreateLUNReq>("iscsi", {"createLUN"}, "CreateLUNReq"));
    r.push_back(Exact<is::UpdateLUNReq>("iscsi", {"updateLUN"}, "UpdateLUNReq"));
    r.push_back(Exact<is::HostGroupReq>("iscsi", {"createHostGroup", "updateHostGroup"}, "HostGroupReq"));
    namespace gr = tavix::api::groups;
    r.push_back(Exact<gr::GroupReq>("users", {"createGroup", "editGroup"}, "GroupReq"));
    r.push_back(Exact<gr::GroupDrivePermissionsReq>("groups", {"updateGroupDrivePermissions"}, "GroupDrivePermissionsReq"));
    r.push_back(Exact<gr::DriveGroupPermissionsReq>("drives", {"UpdateGroupPermissions"}, "DriveGroupPermissionsReq"));
    // Read by the table of notification switches rather than a record.
    r.push_back({"users", {"updateNotificationConfig"}, "NotificationConfigReq", notifconfig::RequestSchema()});
    r.push_back(Of<en::EncryptedDriveMigrationReq>("snapshots", {"startDriveMigration"}, "EncryptedDriveMigrationReq"));
    namespace cb = tavix::api::cloudbackup;
    r.push_back(Exact<cb::ArchiveReq>("cloudbackup", {"CreateArchive"}, "CloudBackupArchiveReq"));
    r.push_back(Exact<cb::RestorationReq>("cloudbackup", {"CreateRestoration"}, "CloudBackupRestorationReq"));
    namespace cs = tavix::api::cloudstorage;
    r.push_back(Exact<cs::OffsiteNoticeReq>("cloudstorage", {"DismissOffsiteNotice"}, "OffsiteNoticeReq"));
    r.push_back(Exact<cs::ResumeXQSBackupReq>("cloudstorage", {"resumeXQSBackup"}, "ResumeXQSBackupReq"));
    r.push_back(Exact<cs::XQSMigrationReq>("backup", {"setMigration"}, "XQSMigrationReq"));
    r.push_back(Exact<tavix::api::events::SubscriptionReq>("events", {"CreateSubscription"}, "SubscriptionReq"));
    namespace m3 = tavix::api::m365backup;
    r.push_back(Exact<m3::CreateTaskReq>("m365", {"CreateTask"}, "M365CreateTaskReq"));
    r.push_back(Exact<m3::PatchTaskReq>("m365", {"UpdateTask"}, "M365PatchTaskReq"));
    r.push_back(Exact<m3::TaskUserBackupsReq>("m365", {"UpdateTaskUserBackups"}, "M365TaskUserBackupsReq"));
    r.push_back(Exact<m3::BackupRunReq>("m365", {"TriggerTaskBackup", "CancelTaskBackup"}, "M365BackupRunReq"));
    r.push_back(Exact<m3::TasksEncryptionReq>("m365", {"UpdateTasksEncryption"}, "M365TasksEncryptionReq"));
    r.push_back(Exact<m3::OAuth2InitiateReq>("m365", {"InitiateEntraOAuth2"}, "M365OAuth2InitiateReq"));
    r.push_back(Exact<m3::CreateApplicationReq>("m365", {"CreateApplication"}, "M365CreateApplicationReq"));
    r.push_back(Exact<m3::DeviceCodeApplicationReq>("m365", {"CreateApplicationWithDeviceCode"}, "M365DeviceCodeApplicationReq"));
    r.push_back(Exact<m3::ProtectionLockReq>("m365", {"CreateProtectionLock"}, "M365ProtectionLockReq"));
    r.push_back(Of<m3::OneDriveArchiveReq>("m365", {"CreateOneDriveArchive"}, "M365OneDriveArchiveReq"));
    r.push_back(Of<m3::MailboxArchiveReq>("m365", {"CreateMailboxArchive"}, "M365MailboxArchiveReq"));
    r.push_back(Of<m3::XQSRestoreReq>("m365", {"CreateXQSRestore"}, "M365XQSRestoreReq"));
    r.push_back(Of<m3::ImportCloudTaskReq>("m365", {"ImportCloudTask"}, "M365ImportCloudTaskReq"));
    r.push_back(Of<m3::RestoreReq>("m365", {"CreateRestoration"}, "M365RestoreReq"));
    r.push_back(Of<m3::OneDriveRestoreReq>("m365", {"CreateOneDriveRestoration"}, "M365OneDriveRestoreReq"));
    r.push_back(Exact<tavix::api::files::CheckFilenamesReq>("files", {"CheckFilenames"}, "CheckFilenamesReq"));
    r.push_back(Of<tavix::api::archives::CreateArchiveReq>("files", {"createArchive"}, "CreateArchiveReq"));
    namespace fs = tavix::api::filesharing;
    r.push_back(Exact<fs::FileSharingSettingsReq>("filesharing", {"patchFileSharingSettings"}, "FileSharingSettingsReq"));
    r.push_back(Exact<fs::UpdateLinkReq>("filesharing", {"updateLink"}, "UpdateLinkReq"));
    r.push_back(Exact<fs::LinkAuthReq>("filesharing-public", {"auth"}, "LinkAuthReq"));
    r.push_back(Of<fs::LinkArchiveReq>("filesharing", {"createArchive"}, "LinkArchiveReq"));
    r.push_back(Of<fs::LinkArchiveReq>("filesharing-public", {"createArchive"}, "LinkArchiveReq"));
    namespace fb = tavix::api::filebatch;
    r.push_back(Of<fb::ResourceDestinationReq>("files", {"copyOrMoveResource"}, "ResourceDestinationReq"));
    r.push_back(Of<fb::BatchResourcesReq>("files", {"operateBatchResources"}, "BatchResourcesReq"));
    r.push_back(Exact<fb::DriveContentCopyReq>("files", {"DriveContentCopy"}, "DriveContentCopyReq"));
    r.push_back(Exact<fb::SnapshotItemsCopyReq>("files", {"CopySnapshotItems"}, "SnapshotItemsCopyReq"));
    // Read by hand along the ACL service's own tables: their schemas are made beside them.
    for (auto& b : tavix::api::acl::BodySchemas()) r.push_back({b.family, b.handlers, b.name, std::move(b.schema), true});
    r.push_back(Exact<tavix::alarm::ActionEnvelope>("alarms", {"notify"}, "AlarmActionEnvelope"));
    namespace ac = tavix::api::access;
    r.push_back(Of<ac::AccessReq>("users", {"handleAccess"}, "AccessReq"));
    r.push_back(Of<ac::UnauthenticatedAccessReq>("users", {"handleUnauthenticatedAccess"}, "UnauthenticatedAccessReq"));
    AppendMoreRecords(r);
    return r;
  }();
  return records;
}

const std::vector<Bodiless>& BodilessRows() {
  static const std::vector<Bodiless> rows = [] {
    std::vector<Bodiless> rows = {
      // The snapshot and the drives are in the path; the pool's token in a header.
      {"snapshots",
       {"startPDSnapshotMigrationAndRestoration", "startSDSnapshotMigrationAndRestoration", "getDriveMigrationEstimationTime",
        "getPDSnapshotMigrationEstimationTime", "getSDSnapshotMigrationEstimationTime"}},
      {"encryption", {"unlock"}},
      // The console's own calls that set or clear a flag.
      {"backup", {"adopt", "unadopt"}},
      // The restoration is in the path; the console's recovery reads the pools itself.
      {"m365", {"CancelRestoration", "TriggerConsoleRestore"}},
      // The folder is in the path, the asynchronous id in the query; a restore's snapshot
      // and file are in the path.
      {"files", {"GetFolderSize", "RestoreFile"}},
      // Share links switched on; a guest's tus upload is made from its headers
      // (Upload-Length, Upload-Metadata).
      {"filesharing", {"enableFileSharing"}},
      {"filesharing-public", {"createGuestUpload"}},
      // The whole console's drives move to ACLs.
      {"acl", {"postACLMigration"}},
      // The drive is in the path.
      {"drives", {"CreateDeduplicationRatioEstimation"}},
  };
    AppendMoreBodiless(rows);
    return rows;
  }();
  return rows;
}

bool IsBodiless(std::string_view family, std::string_view handler) {
  for (const auto& b : BodilessRows()) {
    if (b.family != family) continue;
    for (auto h : b.handlers) {
      if (h == handler) return true;
    }
  }
  return false;
}

bool AnswersDriveLocked(std::string_view family, std::string_view handler) {
  // The batch's copies, moves and deletions check each drive they name; an upload checks
  // the drive it writes into.
  static const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {"files", "FileBatchOperation"},
      {"files", "uploadFile"},
  };
  return std::find(rows.begin(), rows.end(), std::pair{family, handler}) != rows.end();
}

const RawBody* RawBodyOf(std::string_view family, std::string_view handler) {
  static const std::vector<RawBody> rows = [] {
    std::vector<RawBody> rows = {
      {"files",
       {"PostFile"},
       "application/octet-stream",
       "The file's bytes, as they are, with the query's newFolder false or left out; an Upload-Metadata header (the tus "
       "form: key and base64 value pairs) may carry its \"modify-time\". With newFolder=true: no body, the path is the "
       "new folder.",
       false},
      {"files",
       {"UploadThumbnail"},
       "image/jpeg",
       "The thumbnail's bytes (a JPEG or PNG picture, told by its content) of the file in the path."},
      {"filesharing-public",
       {"patchGuestUpload"},
       "application/offset+octet-stream",
       "The next bytes of the guest's tus upload, from the Upload-Offset the request carries."},
  };
    AppendMoreRawBodies(rows);
    return rows;
  }();
  for (const auto& r : rows) {
    if (r.family != family) continue;
    for (auto h : r.handlers) {
      if (h == handler) return &r;
    }
  }
  return nullptr;
}

const Record* RecordOf(std::string_view family, std::string_view handler) {
  for (const auto& r : Records()) {
    if (r.family != family) continue;
    for (auto h : r.handlers) {
      if (h == handler) return &r;
    }
  }
  return nullptr;
}

}  // namespace tavix::api::openapi
