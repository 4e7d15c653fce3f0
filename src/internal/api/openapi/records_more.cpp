// The request records of the storage, drive, user, service and system rows, by the rows
// whose handlers bind them (see records.cpp).
#include "internal/api/openapi/records.h"

#include "brevane/internal/core/tavcore_api.h"
#include "internal/api/photobackup/photobackup.h"
#include "internal/api/qvid/qvid.h"
#include "internal/api/rboauth/rboauth.h"
#include "internal/api/remotebackup/requests.h"
#include "internal/api/rsyncsettings/bodies.h"
#include "internal/api/services/nfs.h"
#include "internal/api/services/services.h"
#include "internal/api/snapshots/restore/restore_mismatch.h"
#include "internal/api/shareddrive/requests.h"
#include "internal/api/storage/requests.h"
#include "internal/api/testingapi/testingapi.h"
#include "internal/api/systemapi/requests.h"
#include "internal/api/users/requests.h"
#include "internal/api/userstate/userstate.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::openapi {

namespace {

template <typename T>
Record Of(std::string_view family, std::vector<std::string_view> handlers, std::string_view name) {
  return {family, std::move(handlers), name, pellix::http::router::SchemaOf<T>()};
}

}  // namespace

void AppendMoreRecords(std::vector<Record>& r) {
  r.push_back(Of<brevane::core::SupportDumpRequest>("console", {"getSupportDumps"}, "SupportDumpRequest"));
  namespace st = tavix::api::storage;
  r.push_back(Of<st::CreatePoolReq>("storage", {"createPool"}, "CreatePoolReq"));
  r.push_back(Of<st::UpdatePoolReq>("storage", {"updatePool"}, "UpdatePoolReq"));
  r.push_back(Of<st::DeletePoolReq>("storage", {"deletePool"}, "DeletePoolReq"));
  r.push_back(Of<st::UpdateRaidGroupReq>("storage", {"updateRaidGroup"}, "UpdateRaidGroupReq"));
  r.push_back(Of<st::ReplaceDisksReq>("storage", {"replaceDisks"}, "ReplaceDisksReq"));
  r.push_back(Of<st::CacheReq>("storage", {"createCache", "updateCache"}, "CacheReq"));
  r.push_back(Of<st::SmartTestReq>("storage", {"createDiskSmartTest", "createCacheSlotSmartTest"}, "SmartTestReq"));
  r.push_back(Of<st::ScrubSettingsReq>("storage", {"updateDataScrubbing"}, "ScrubSettingsReq"));
  r.push_back(Of<st::NewPersonalDriveReq>("storage", {"createPersonalDrive"}, "NewPersonalDriveReq"));
  r.push_back(Of<st::PersonalDriveReq>("storage", {"updatePersonalDrive"}, "PersonalDriveReq"));
  r.push_back(Of<st::TransferPersonalDriveReq>("storage", {"transferPersonalDrive"}, "TransferPersonalDriveReq"));
  r.push_back(Of<st::BatchPersonalDrivesReq>("storage", {"operateBatchPersonalDrives"}, "BatchPersonalDrivesReq"));
  r.push_back(Of<st::DriveArchiveReq>("storage", {"createPersonalDriveArchive", "createSharedDriveArchive"}, "DriveArchiveReq"));
  namespace sd = tavix::api::shareddrive;
  r.push_back(Of<sd::PatchDriveReq>("drives", {"PatchDrive"}, "PatchDriveReq"));
  r.push_back(Of<sd::DriveMembersReq>("drives", {"UpdateDriveMembers"}, "DriveMembersReq"));
  r.push_back(Of<sd::FormatDriveReq>("drives", {"FormatDrive"}, "FormatDriveReq"));
  r.push_back(Of<sd::EditSharedDriveReq>("drives", {"editSharedDrive"}, "EditSharedDriveReq"));
  r.push_back(Of<sd::BatchSharedDrivesReq>("storage", {"operateBatchSharedDrives"}, "BatchSharedDrivesReq"));
  r.push_back(Of<sd::UserDrivePermissionsReq>("users", {"postV2UserDrivePermissions"}, "UserDrivePermissionsReq"));
  r.push_back(Of<std::vector<sd::UserSharedDriveRoleReq>>("drives", {"addUserSharedDrives", "updateUserSharedDrives"},
                                                         "UserSharedDriveRolesReq"));
  namespace pb = tavix::api::photobackup;
  r.push_back(Of<pb::BatchQueryReq>("photos", {"batchQueryFiles"}, "BatchQueryReq"));
  r.push_back(Of<pb::DevicePreferencesReq>("photos", {"putPreferences"}, "DevicePreferencesReq"));
  r.push_back(Of<tavix::api::qvid::CredentialsReq>("users", {"getUserCredentials"}, "CredentialsReq"));
  r.push_back(Of<tavix::api::qvid::RotateSMBCredentialReq>("users", {"rotateSMBCredential"}, "RotateSMBCredentialReq"));
  r.push_back(Of<tavix::api::rboauth::DeviceAuthReq>("backup", {"startRemoteBackupDeviceAuth"}, "DeviceAuthReq"));
  r.push_back(Of<tavix::api::rboauth::DropboxCodeReq>("backup", {"completeRemoteBackupDropboxCodeAuth"}, "DropboxCodeReq"));
  r.push_back(Of<tavix::api::remotebackup::BatchReq>("backup", {"operateBatchTasks"}, "RemoteBackupBatchReq"));
  r.push_back(Of<tavix::api::snapshots::restore::ResolveMismatchesReq>("restore", {"Resolve"}, "ResolveMismatchesReq"));
  namespace rs = tavix::api::rsyncsettings;
  r.push_back(Of<rs::RsyncSwitchReq>("rsync", {"updateSettings"}, "RsyncSwitchReq"));
  r.push_back(Of<rs::RsyncAccountReq>("rsync", {"patchSettings"}, "RsyncAccountReq"));
  namespace sv = tavix::api::services;
  r.push_back(Of<sv::ServiceSwitchReq>("services", {"updateServiceSettings"}, "ServiceSwitchReq"));
  r.push_back(Of<sv::SMBAdvancedSettingsReq>("services", {"updateSMBAdvancedSettings"}, "SMBAdvancedSettingsReq"));
  r.push_back(Of<sv::NFSAdvancedSettingsReq>("services", {"updateNFSAdvancedSettings"}, "NFSAdvancedSettingsReq"));
  r.push_back(Of<sv::NFSHostnamesReq>("services", {"testNFSHostnames"}, "NFSHostnamesReq"));
  r.push_back(Of<tavix::api::systemapi::FanProfileReq>("system", {"setFanControl"}, "FanProfileReq"));
  r.push_back(Of<tavix::api::systemapi::SettingSummaryReq>("system", {"updateSettingSummary"}, "SettingSummaryReq"));
  r.push_back(Of<tavix::api::systemapi::PreferenceReq>("system", {"updatePreferenceSetting"}, "PreferenceReq"));
  namespace us = tavix::api::users;
  r.push_back(Of<us::CreateUserReq>("users", {"createUser"}, "CreateUserReq"));
  r.push_back(Of<us::ChangeUserReq>("users", {"updateUser", "updatePersonalInfo"}, "ChangeUserReq"));
  r.push_back(Of<us::QuickStartReq>("users", {"updatePersonalQuickStart"}, "QuickStartReq"));
  r.push_back(Of<us::UserStatusReq>("users", {"updateUserStatus"}, "UserStatusReq"));
  r.push_back(Of<us::ActivationReq>("users", {"activateUser"}, "ActivationReq"));
  r.push_back(Of<tavix::api::testingapi::SystemEventsReq>("testing", {"PostSystemEvents"}, "SystemEventsReq"));
  r.push_back(Of<tavix::api::userstate::SetStateReq>("userstate", {"SetState"}, "SetStateReq"));
}

void AppendMoreBodiless(std::vector<Bodiless>& rows) {
  // What a disk, cache slot or scrubbing run the row acts on is in the path.
  rows.push_back({"storage",
                  {"setupStorage", "eraseCacheSlot", "eraseDisk", "assignHotspare", "convertHotspare", "offlineDisk", "onlineDisk",
                   "startDataScrubbing", "pauseDataScrubbing", "resumeDataScrubbing", "cancelDataScrubbing"}});
  // The task or account is in the path.
  rows.push_back({"backup", {"checkAccountStatus", "checkTask", "runTask", "stopTask", "decideInheritanceComplete"}});
  rows.push_back({"snapshots", {"restoreSnapshot"}});
  rows.push_back({"photos", {"triggerOrganize"}});
  // The event is in the path, the cleanup's "force" in the query.
  rows.push_back({"system", {"handleEvent", "startCleanup", "restoreDrivesAccess"}});
  // The identity service's user, the invited user in the path, the activation token in Authorization.
  rows.push_back({"users", {"createPersonalInfo", "sendUserInvitation", "validateUserActivationToken"}});
  // The folder to make is the path.
  rows.push_back({"drives", {"createResource", "createSharedResource"}});
  // The trashed item is the path, "override" in the query.
  rows.push_back({"files", {"restoreTrashResources"}});
  rows.push_back({"console", {"storageClean"}});
}

void AppendMoreRawBodies(std::vector<RawBody>& rows) {
  rows.push_back({"files",
                  {"uploadFile"},
                  "application/offset+octet-stream",
                  "A tus creation: the Upload-Length header (or Upload-Defer-Length: 1) gives the file's size and the "
                  "Upload-Metadata header (key and base64 value pairs) its \"filename\", its folder \"dir\", a \"shared-drive\" "
                  "(none: the caller's personal drive) and its \"modify-time\"; the body may carry the first bytes of the file.",
                  false});
  rows.push_back({"photos",
                  {"UploadPairedVideo", "UploadPairedVideo2"},
                  "application/offset+octet-stream",
                  "A tus creation of a live photo's video beside its picture in the path: Upload-Length and Upload-Metadata "
                  "headers as for any upload; the body may carry the first bytes of the video.",
                  false});
  rows.push_back({"users",
                  {"updateAvatar"},
                  "image/png",
                  "The picture's bytes, passed on as they come, with the picture's own Content-Type (image/png, image/jpeg, "
                  "…; any other answers 400 \"unsupported avatar type\"); the request needs a Content-Length (411 without "
                  "one) of at most 10 MiB (413 above)."});
  rows.push_back({"console",
                  {"cloudDM"},
                  "application/octet-stream",
                  "A device-management message of the console's cloud service, handed as it is to the daemon's cloud "
                  "listener; the answer carries the listener's reply."});
  rows.push_back({"speedtest", {"upload"}, "application/octet-stream", "Any bytes: they are read to the end and dropped.", false});
}

}  // namespace tavix::api::openapi
