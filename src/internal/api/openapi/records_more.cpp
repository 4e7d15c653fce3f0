// The request records of the storage, drive, user, service and system rows, by the rows
// whose handlers bind them (see records.cpp).
#include "internal/api/openapi/records.h"
#include "internal/api/rsyncsettings/bodies.h"
#include "internal/api/services/services.h"
#include "internal/api/shareddrive/requests.h"
#include "internal/api/storage/requests.h"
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
  namespace rs = tavix::api::rsyncsettings;
  r.push_back(Of<rs::RsyncSwitchReq>("rsync", {"updateSettings"}, "RsyncSwitchReq"));
  r.push_back(Of<rs::RsyncAccountReq>("rsync", {"patchSettings"}, "RsyncAccountReq"));
  namespace sv = tavix::api::services;
  r.push_back(Of<sv::ServiceSwitchReq>("services", {"updateServiceSettings"}, "ServiceSwitchReq"));
  r.push_back(Of<sv::SMBAdvancedSettingsReq>("services", {"updateSMBAdvancedSettings"}, "SMBAdvancedSettingsReq"));
  r.push_back(Of<sv::NFSHostnamesReq>("services", {"testNFSHostnames"}, "NFSHostnamesReq"));
  r.push_back(Of<tavix::api::systemapi::FanProfileReq>("system", {"setFanControl"}, "FanProfileReq"));
  r.push_back(Of<tavix::api::systemapi::PreferenceReq>("system", {"updatePreferenceSetting"}, "PreferenceReq"));
  namespace us = tavix::api::users;
  r.push_back(Of<us::CreateUserReq>("users", {"createUser"}, "CreateUserReq"));
  r.push_back(Of<us::ChangeUserReq>("users", {"updateUser", "updatePersonalInfo"}, "ChangeUserReq"));
  r.push_back(Of<us::QuickStartReq>("users", {"updatePersonalQuickStart"}, "QuickStartReq"));
  r.push_back(Of<us::UserStatusReq>("users", {"updateUserStatus"}, "UserStatusReq"));
  r.push_back(Of<us::ActivationReq>("users", {"activateUser"}, "ActivationReq"));
  r.push_back(Of<tavix::api::userstate::SetStateReq>("userstate", {"SetState"}, "SetStateReq"));
}

}  // namespace tavix::api::openapi
