/*
 * Holds the route tables as plain data, with small functions that interpret a row. There are two
 * tables in two notations: the legacy one with braces and patterns, whose paths start below
 * "/api", and the tree one with ":name" and "*name" and full paths. A legacy row goes through
 * LegacyPath to get a usable pattern and through TakesCallerWithoutUser to learn whether a call
 * without a user may reach it. A tree row goes through Exists, which decides from the given
 * conditions whether the route is there at all. The tables hold handler names only; nothing here
 * calls a handler.
 */
#include "internal/api/routes/routes.h"

#include <algorithm>

#include "pellix/http/router/mux.h"

namespace tavix::api::routes {

// The table is built at the first call and kept for the rest of the program; the language makes
// that first call safe for threads running at once. Method and path alone do not identify a row:
// 13 and 14 share both and differ in the public flag, and so do 21 and 22, which even name
// different handlers. The handler name alone is no key either, as "getStatus" stands in the
// "backup" and in the "users" family and "getSharedDrives" in "storage" and in "drives". Look rows
// up by method, path and flag together, and handlers by family and name.
const std::vector<LegacyRow>& LegacyRows() {
  // A row reads method, path, public flag, handler family, handler name and, on some rows, access
  // words. Those are separated by spaces and start with read, write, delete or meta;
  // "rights=handler" only ever accompanies one of them. Row 127 has two: its source is read from
  // the path part "urlPath", its target written from the body field "Destination". Where a word
  // repeats a placeholder, as "shared:sharedDriveName" in row 124, rename both together. The
  // number behind each row is its position, so a row put in the middle shifts all numbers after
  // it.
  static const std::vector<LegacyRow> rows = {
    {"GET", "/v1/health", true, "system", "healthCheck"},  // 0
    {"GET", "/v1/groups", false, "users", "getGroups"},  // 1
    {"POST", "/v1/groups", false, "users", "createGroup"},  // 2
    {"PATCH", "/v1/groups/{groupId:%s}", false, "users", "editGroup"},  // 3
    {"DELETE", "/v1/groups/{groupId:%s}", false, "users", "deleteGroup"},  // 4
    {"GET", "/v1/blacklist", false, "system", "getBlacklist"},  // 5
    {"GET", "/v1/qvid/info", false, "users", "getKnavInfo"},  // 6
    {"GET", "/identity/global/credential", false, "users", "getGlobalCredentials"},  // 7
    {"POST", "/identity/users/credential", false, "users", "getUserCredentials"},  // 8
    {"POST", "/identity/users/credential/smb/rotate", false, "users", "rotateSMBCredential"},  // 9
    {"GET", "/v1/zulmgo/users/pending", false, "users", "getPendingUsers"},  // 10
    {"POST", "/v1/access", false, "users", "handleAccess"},  // 11
    {"POST", "/v1/unauthenticated-access", true, "users", "handleUnauthenticatedAccess"},  // 12
    {"GET", "/v1/xqs/status", true, "backup", "getStatus"},  // 13
    {"GET", "/v1/xqs/status", false, "backup", "getStatus"},  // 14
    {"PUT", "/v1/xqs/adopt", false, "backup", "adopt"},  // 15
    {"PUT", "/v1/xqs/unadopt", false, "backup", "unadopt"},  // 16
    {"PUT", "/v1/xqs/migration", false, "backup", "setMigration"},  // 17
    {"GET", "/v1/ad-integration/status", false, "users", "getStatus"},  // 18
    {"POST", "/tavcore/applicationEvents/{event}", false, "system", "handleEvent"},  // 19
    {"GET", "/v1/systems/device-info", false, "system", "getDeviceInfo"},  // 20
    {"GET", "/v1/systems/info", true, "system", "getPublicSystemInfo"},  // 21
    {"GET", "/v1/systems/info", false, "system", "getSystemInfo"},  // 22
    {"GET", "/v1/systems/performance/file-operations", false, "system", "getFileOperationPerfStatus"},  // 23
    {"GET", "/v1/systems/assets/{assetName:.*}", false, "system", "getSystemAssets"},  // 24
    {"GET", "/v1/systems/identity", false, "system", "getIdentityInfo"},  // 25
    {"GET", "/v1/systems/identity-enterprise", false, "system", "getIdentityEnterpriseInfo"},  // 26
    {"GET", "/v1/systems/logs", false, "system", "getSystemLogs"},  // 27
    {"GET", "/v1/systems/logs/keyword-recommendations", false, "system", "recommendSysLogKeywords"},  // 28
    {"GET", "/v1/systems/online-users", false, "system", "getOnlineUsers"},  // 29
    {"GET", "/v1/systems/recent-signins", false, "system", "getRecentSignIns"},  // 30
    {"GET", "/v1/systems/storage-io-stats", false, "system", "getStorageIOStats"},  // 31
    {"GET", "/v1/systems/snapshot", false, "snapshots", "getSnapshotOverview"},  // 32
    {"GET", "/v1/systems/snapshot/mydrive", false, "snapshots", "getPersonalDriveSnapshotSummary"},  // 33
    {"GET", "/v1/systems/snapshot/schedule-overview", false, "snapshots", "getSnapshotScheduleOverview"},  // 34
    {"GET", "/v1/systems/snapshot/schedule-overview/busy-days", false, "snapshots", "getSnapshotScheduleBusyDays"},  // 35
    {"POST", "/v1/systems/remote-backup/connect", false, "backup", "connectRemoteBackupServer"},  // 36
    {"GET", "/v1/systems/remote-backup/destinations/{remoteId}/{resourcePath:.*}", false, "backup", "listRemoteBackupServerDir"},  // 37
    {"POST", "/v1/systems/remote-backup/destinations/{remoteId}/buckets", false, "backup", "createRemoteBackupBucket"},  // 38
    {"GET", "/v1/systems/remote-backup/region-list", false, "backup", "getRemoteBackupRegionList"},  // 39
    {"POST", "/v1/systems/remote-backup/device-auth-connect", false, "backup", "startRemoteBackupDeviceAuth"},  // 40
    {"GET", "/v1/systems/remote-backup/code-auth-url", false, "backup", "getRemoteBackupCodeAuthURL"},  // 41
    {"POST", "/v1/systems/remote-backup/dropbox-code-auth-completion", false, "backup", "completeRemoteBackupDropboxCodeAuth"},  // 42
    {"GET", "/v1/systems/remote-backup/schedule-overview", false, "backup", "getRemoteBackupScheduleOverview"},  // 43
    {"GET", "/v1/settings/summary", false, "system", "getSettingSummary"},  // 44
    {"PUT", "/v1/settings/summary", false, "system", "updateSettingSummary"},  // 45
    {"GET", "/v1/settings/preference", false, "system", "getPreferenceSetting"},  // 46
    {"PUT", "/v1/settings/preference", false, "system", "updatePreferenceSetting"},  // 47
    {"GET", "/v1/services/settings", false, "services", "getGlobalServiceSettings"},  // 48
    {"GET", "/v1/services/nfs/advanced-settings", false, "services", "getNFSAdvancedSettings"},  // 49
    {"PUT", "/v1/services/nfs/advanced-settings", false, "services", "updateNFSAdvancedSettings"},  // 50
    {"PATCH", "/v1/services/nfs/advanced-settings", false, "services", "updateNFSAdvancedSettings"},  // 51
    {"POST", "/v1/services/nfs/test-hostnames", false, "services", "testNFSHostnames"},  // 52
    {"GET", "/v1/services/nfs/active-connections", false, "services", "getNFSConnections"},  // 53
    {"GET", "/v1/services/smb/advanced-settings", false, "services", "getSMBAdvancedSettings"},  // 54
    {"PATCH", "/v1/services/smb/advanced-settings", false, "services", "updateSMBAdvancedSettings"},  // 55
    {"GET", "/v1/services/{serviceName}/settings", false, "services", "getServiceSettings"},  // 56
    {"PUT", "/v1/services/{serviceName}/settings", false, "services", "updateServiceSettings"},  // 57
    {"GET", "/v1/systems/storage", false, "storage", "getStorageInfo"},  // 58
    {"POST", "/v1/systems/storage", false, "storage", "setupStorage"},  // 59
    {"GET", "/v1/systems/storage/personal", false, "storage", "getPersonalDrives"},  // 60
    {"POST", "/v1/systems/storage/personal", false, "storage", "createPersonalDrive"},  // 61
    {"PATCH", "/v1/systems/storage/personal", false, "storage", "updatePersonalDrive"},  // 62
    {"POST", "/v1/systems/storage/personal/transfer", false, "storage", "transferPersonalDrive"},  // 63
    {"POST", "/v1/systems/storage/personal/batch-operation", false, "storage", "operateBatchPersonalDrives"},  // 64
    {"GET", "/v1/systems/storage/personal/{storageProfileId:%s}", false, "storage", "getPersonalDrive", "meta=id:storageProfileId"},  // 65
    {"GET", "/v1/systems/storage/personal/{storageProfileId:%s}/files", false, "storage", "downloadPersonalDrive", "read=id:storageProfileId rights=handler"},  // 66
    {"POST", "/v1/systems/storage/personal/{storageProfileId:%s}/archives", false, "storage", "createPersonalDriveArchive", "read=id:storageProfileId rights=handler"},  // 67
    {"GET", "/v1/systems/storage/personal/{storageProfileId:%s}/archives/{archivePath:.*}", false, "storage", "downloadPersonalDriveArchive", "meta=caller"},  // 68
    {"DELETE", "/v1/systems/storage/personal/{storageProfileId:%s}/archives/{archivePath:.*}", false, "storage", "deletePersonalDriveArchive", "meta=caller"},  // 69
    {"GET", "/v1/systems/storage/shared", false, "storage", "getSharedDrives"},  // 70
    {"POST", "/v1/systems/storage/shared/batch-operation", false, "storage", "operateBatchSharedDrives"},  // 71
    {"GET", "/v1/systems/storage/shared/{sharedDriveName}/files", false, "storage", "downloadSharedDrive", "read=shared:sharedDriveName rights=handler"},  // 72
    {"POST", "/v1/systems/storage/shared/{sharedDriveName}/archives", false, "storage", "createSharedDriveArchive", "read=shared:sharedDriveName rights=handler"},  // 73
    {"GET", "/v1/systems/storage/shared/{sharedDriveName}/archives/{archivePath:.*}", false, "storage", "downloadSharedDriveArchive", "meta=caller"},  // 74
    {"DELETE", "/v1/systems/storage/shared/{sharedDriveName}/archives/{archivePath:.*}", false, "storage", "deleteSharedDriveArchive", "meta=caller"},  // 75
    {"GET", "/v1/systems/storage/snapshot", false, "storage", "getSnapshotStorageInfo"},  // 76
    {"GET", "/v1/systems/storage/snapshot/mydrive", false, "storage", "getPersonalDriveSnapshotStorageInfo"},  // 77
    {"GET", "/v1/systems/storage/snapshot/personal/{userId:%s}", false, "storage", "getUserPersonalDriveSnapshotStorageInfo"},  // 78
    {"GET", "/v1/systems/storage/snapshot/shared/{sharedDriveName}", false, "storage", "getSharedDriveSnapshotStorageInfo"},  // 79
    {"GET", "/v1/systems/storage/snapshot/drives/{driveId:%s}/{snapshotId:%s}", false, "storage", "getDriveSingleSnapshotStorageInfo"},  // 80
    {"GET", "/v1/users", false, "users", "getUsers"},  // 81
    {"POST", "/v1/users", false, "users", "createUser"},  // 82
    {"DELETE", "/v1/users/{userId:%s}", false, "users", "removeUser"},  // 83
    {"GET", "/v1/users/{userId:%s}", false, "users", "getUser"},  // 84
    {"PATCH", "/v1/users/{userId:%s}", false, "users", "updateUser"},  // 85
    {"PUT", "/v1/users/{userId:%s}/status", false, "users", "updateUserStatus"},  // 86
    {"POST", "/v1/users/{userId:%s}/invitation", false, "users", "sendUserInvitation"},  // 87
    {"GET", "/v1/users/me", false, "users", "getPersonalInfo"},  // 88
    {"POST", "/v1/users/me", false, "users", "createPersonalInfo"},  // 89
    {"PATCH", "/v1/users/me", false, "users", "updatePersonalInfo"},  // 90
    {"PUT", "/v1/users/me/quickstart", false, "users", "updatePersonalQuickStart"},  // 91
    {"PUT", "/v1/users/{userId:%s}/avatar", false, "users", "updateAvatar"},  // 92
    {"POST", "/v1/user-activation", true, "users", "activateUser"},  // 93
    {"POST", "/v1/user-activation-token-validation", true, "users", "validateUserActivationToken"},  // 94
    {"GET", "/v1/users/{userId:%s}/shared-drives", false, "drives", "getUserSharedDrives"},  // 95
    {"POST", "/v1/users/{userId:%s}/shared-drives", false, "drives", "addUserSharedDrives"},  // 96
    {"PUT", "/v1/users/{userId:%s}/shared-drives", false, "drives", "updateUserSharedDrives"},  // 97
    {"GET", "/v1/users/me/notification-config", false, "users", "getNotificationConfig"},  // 98
    {"PUT", "/v1/users/me/notification-config", false, "users", "updateNotificationConfig"},  // 99
    {"GET", "/v1/storage-profiles", false, "users", "getPolicies"},  // 100
    {"GET", "/v1/storage-profiles/{storageProfileId:%s}", false, "users", "getPolicy"},  // 101
    {"POST", "/v1/shared", false, "drives", "createSharedDrive"},  // 102
    {"GET", "/v1/shared", false, "drives", "getSharedDrives"},  // 103
    {"GET", "/v1/shared/{sharedDriveName}", false, "drives", "getSharedDrive"},  // 104
    {"PATCH", "/v1/shared/{sharedDriveName}", false, "drives", "editSharedDrive"},  // 105
    {"DELETE", "/v1/shared/{sharedDriveName}", false, "drives", "deleteSharedDrive"},  // 106
    {"POST", "/v1/files", false, "files", "uploadFile", "write=tus"},  // 107
    {"HEAD", "/v1/files/{uploadID:%s}", false, "files", "checkFile", "write=upload:uploadID"},  // 108
    {"PATCH", "/v1/files/{uploadID:%s}", false, "files", "patchFile", "write=upload:uploadID"},  // 109
    {"DELETE", "/v1/files/{uploadID:%s}", false, "files", "deleteFile", "write=upload:uploadID"},  // 110
    {"GET", "/v1/files/{uploadID:%s}", false, "files", "getUploadStatus", "meta=upload:uploadID"},  // 111
    {"GET", "/v1/files/{urlPath:.*}", false, "files", "downloadFiles", "read=url:urlPath"},  // 112
    {"GET", "/v1/search", false, "files", "searchResources", "read=search:location"},  // 113
    {"GET", "/v1/trash-resources/{urlPath:.*}", false, "files", "getTrashResources", "read=url:urlPath"},  // 114
    {"PUT", "/v1/trash-resources/{urlPath:.*}", false, "files", "restoreTrashResources", "write=url:urlPath"},  // 115
    {"DELETE", "/v1/trash-resources/{urlPath:.*}", false, "files", "deleteTrashResources", "delete=url:urlPath"},  // 116
    {"GET", "/v1/streaming/{streamingPath:.*}", false, "photos", "getStreaming", "read=url:streamingPath"},  // 117
    {"POST", "/v1/archives", false, "files", "createArchive", "read=body:ResourcePath"},  // 118
    {"DELETE", "/v1/archives/{archivePath:.*}", false, "files", "deleteArchive", "meta=caller"},  // 119
    {"GET", "/v1/archives/{archivePath:.*}", false, "files", "downloadArchive", "meta=caller"},  // 120
    {"GET", "/v1/resources/mydrive/{resourcePath:.*}", false, "drives", "getResources", "read=mydrive"},  // 121
    {"DELETE", "/v1/resources/mydrive/{resourcePath:.*}", false, "drives", "deleteResource", "delete=mydrive"},  // 122
    {"POST", "/v1/resources/mydrive/{resourcePath:.*}", false, "drives", "createResource", "write=mydrive"},  // 123
    {"GET", "/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}", false, "drives", "getSharedResources", "read=shared:sharedDriveName"},  // 124
    {"POST", "/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}", false, "drives", "createSharedResource", "write=shared:sharedDriveName"},  // 125
    {"DELETE", "/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}", false, "drives", "deleteSharedResource", "delete=shared:sharedDriveName"},  // 126
    {"PATCH", "/v1/resources/{urlPath:.*}", false, "files", "copyOrMoveResource", "read=url:urlPath write=body:Destination"},  // 127
    {"POST", "/v1/resources/batch-operation", false, "files", "operateBatchResources", "read=body:SrcDsts.Src write=body:SrcDsts.Dst"},  // 128
    {"DELETE", "/v1/resources/batch-operation/{asyncId:%s}", false, "files", "cancelResourceBatchOperation", "meta=caller"},  // 129
    {"GET", "/v1/snapshots/mydrive", false, "snapshots", "getSnapshots", "meta=mydrive"},  // 130
    {"POST", "/v1/snapshots/mydrive", false, "snapshots", "takeSnapshot", "meta=mydrive"},  // 131
    {"DELETE", "/v1/snapshots/mydrive", false, "snapshots", "deleteSnapshots", "meta=mydrive"},  // 132
    {"PATCH", "/v1/snapshots/mydrive/{snapshotId:%s}", false, "snapshots", "updateSnapshot", "meta=mydrive"},  // 133
    {"DELETE", "/v1/snapshots/mydrive/{snapshotId:%s}", false, "snapshots", "deleteSnapshot", "meta=mydrive"},  // 134
    {"PUT", "/v1/snapshots/mydrive/{snapshotId:%s}/lock", false, "snapshots", "updateSnapshotLock", "meta=mydrive"},  // 135
    {"POST", "/v1/snapshots/mydrive/{snapshotId:%s}/restorations", false, "snapshots", "restoreSnapshot", "write=mydrive"},  // 136
    {"DELETE", "/v1/snapshots/personal/{userId:%s}", false, "snapshots", "deleteUserSnapshots", "meta=caller"},  // 137
    {"GET", "/v1/snapshots/shared/{sharedDriveName}", false, "snapshots", "getSnapshots", "meta=shared:sharedDriveName"},  // 138
    {"POST", "/v1/snapshots/shared/{sharedDriveName}", false, "snapshots", "takeSnapshot", "meta=shared:sharedDriveName"},  // 139
    {"DELETE", "/v1/snapshots/shared/{sharedDriveName}", false, "snapshots", "deleteSnapshots", "meta=shared:sharedDriveName"},  // 140
    {"PATCH", "/v1/snapshots/shared/{sharedDriveName}/{snapshotId:%s}", false, "snapshots", "updateSnapshot", "meta=shared:sharedDriveName"},  // 141
    {"DELETE", "/v1/snapshots/shared/{sharedDriveName}/{snapshotId:%s}", false, "snapshots", "deleteSnapshot", "meta=shared:sharedDriveName"},  // 142
    {"PUT", "/v1/snapshots/shared/{sharedDriveName}/{snapshotId:%s}/lock", false, "snapshots", "updateSnapshotLock", "meta=shared:sharedDriveName"},  // 143
    {"POST", "/v1/snapshots/shared/{sharedDriveName}/{snapshotId:%s}/restorations", false, "snapshots", "restoreSnapshot", "write=shared:sharedDriveName rights=handler"},  // 144
    {"GET", "/v1/snapshot-settings/mydrive", false, "snapshots", "getSnapshotSetting", "meta=mydrive"},  // 145
    {"PATCH", "/v1/snapshot-settings/mydrive", false, "snapshots", "updateSnapshotSetting", "meta=mydrive"},  // 146
    {"GET", "/v1/snapshot-settings/personal", false, "snapshots", "getUsersSnapshotSettings"},  // 147
    {"GET", "/v1/snapshot-settings/personal/{userId:%s}", false, "snapshots", "getUserSnapshotSetting"},  // 148
    {"PUT", "/v1/snapshot-settings/personal/{userId:%s}", false, "snapshots", "upsertUserSnapshotSetting"},  // 149
    {"PATCH", "/v1/snapshot-settings/personal/{userId:%s}", false, "snapshots", "updateUserSnapshotSetting"},  // 150
    {"DELETE", "/v1/snapshot-settings/personal/{userId:%s}", false, "snapshots", "deleteUserSnapshotSetting"},  // 151
    {"GET", "/v1/snapshot-settings/shared", false, "snapshots", "getSnapshotSettings"},  // 152
    {"GET", "/v1/snapshot-settings/shared/{sharedDriveName}", false, "snapshots", "getSnapshotSetting", "meta=shared:sharedDriveName"},  // 153
    {"PUT", "/v1/snapshot-settings/shared/{sharedDriveName}", false, "snapshots", "upsertSnapshotSetting", "meta=shared:sharedDriveName"},  // 154
    {"PATCH", "/v1/snapshot-settings/shared/{sharedDriveName}", false, "snapshots", "updateSnapshotSetting", "meta=shared:sharedDriveName"},  // 155
    {"DELETE", "/v1/snapshot-settings/shared/{sharedDriveName}", false, "snapshots", "deleteSnapshotSetting", "meta=shared:sharedDriveName"},  // 156
    {"GET", "/v1/snapshot-resources/{urlPath:.*}", false, "snapshots", "getResources", "read=url:urlPath rights=handler"},  // 157
    {"POST", "/v1/snapshot-resource-restorations", false, "snapshots", "restoreResource", "write=body:URLPath rights=handler"},  // 158
    {"GET", "/v1/snapshot-deletion", false, "snapshots", "getDeletion", "meta=caller"},  // 159
    {"POST", "/v1/cleanup", false, "system", "startCleanup"},  // 160
    {"POST", "/v1/remote-backup/tasks", false, "backup", "createTask"},  // 161
    {"GET", "/v1/remote-backup/tasks", false, "backup", "getTasks"},  // 162
    {"GET", "/v1/remote-backup/tasks/{taskId:%s}", false, "backup", "getTask"},  // 163
    {"POST", "/v1/remote-backup/check-task/{taskId:%s}", false, "backup", "checkTask"},  // 164
    {"POST", "/v1/remote-backup/run-task/{taskId:%s}", false, "backup", "runTask"},  // 165
    {"POST", "/v1/remote-backup/stop-task/{taskId:%s}", false, "backup", "stopTask"},  // 166
    {"PATCH", "/v1/remote-backup/tasks/{taskId:%s}", false, "backup", "patchTask"},  // 167
    {"DELETE", "/v1/remote-backup/tasks/{taskId:%s}", false, "backup", "deleteTask"},  // 168
    {"POST", "/v1/remote-backup/tasks-batch-operation", false, "backup", "operateBatchTasks"},  // 169
    {"DELETE", "/v1/remote-backup/tasks/{taskId:%s}/dst-dir-rename-required-alert", false, "backup", "removeDstDirRenameRequiredAlert"},  // 170
    {"GET", "/v1/remote-backup/error-lists/{taskRunId:%s}/{filename:.*}", false, "backup", "getErrorList"},  // 171
    {"POST", "/v2/remote-backup/xqs/decide-inheritance-complete", false, "backup", "decideInheritanceComplete"},  // 172
    {"GET", "/v2/remote-backup/xqs/inheritance-info", false, "backup", "inheritanceInfo"},  // 173
    {"GET", "/v1/remote-backup/accounts", false, "backup", "listAccounts"},  // 174
    {"DELETE", "/v1/remote-backup/accounts/{accountId:%s}", false, "backup", "deleteAccount"},  // 175
    {"POST", "/v1/remote-backup/check-account/{accountId:%s}", false, "backup", "checkAccountStatus"},  // 176
    {"POST", "/v1/encryption/password", false, "encryption", "setupPassword"},  // 177
    {"GET", "/v1/encryption/password", false, "encryption", "getPasswordInfo"},  // 178
    {"PATCH", "/v1/encryption/password", false, "encryption", "updatePassword"},  // 179
    {"DELETE", "/v1/encryption/password", false, "encryption", "deletePassword"},  // 180
    {"GET", "/v1/encryption/key", false, "encryption", "downloadKey"},  // 181
    {"POST", "/v1/encryption/drives", false, "encryption", "encryptDrives"},  // 182
    {"POST", "/v1/encryption/drive-decryptions", false, "encryption", "decryptDrives"},  // 183
    {"POST", "/v1/encryption/drive-error-deletions", false, "encryption", "clearDriveEncryptionErrors"},  // 184
    {"GET", "/v1/encryption/drives", false, "encryption", "getStorageEncryption"},  // 185
    {"GET", "/v1/encryption/mydrive", false, "encryption", "getMydriveEncryption"},  // 186
    {"POST", "/v1/encryption/query", false, "encryption", "queryStorageEncryption"},  // 187
    {"POST", "/v1/encryption/time-estimation", false, "encryption", "postTimeEstimation"},  // 188
    {"GET", "/v1/encryption/lock", false, "encryption", "getLockInfo"},  // 189
    {"POST", "/v1/encryption/unlock", false, "encryption", "unlock"},  // 190
    {"POST", "/v1/encryption/auth", false, "encryption", "auth"},  // 191
    {"GET", "/v1/encryption/passwords", false, "encryption", "getAllPasswordInfo"},  // 192
    {"POST", "/v1/encryption/storage/pools/{poolId}/password", false, "encryption", "setupPassword"},  // 193
    {"GET", "/v1/encryption/storage/pools/{poolId}/password", false, "encryption", "getPasswordInfo"},  // 194
    {"PATCH", "/v1/encryption/storage/pools/{poolId}/password", false, "encryption", "updatePassword"},  // 195
    {"DELETE", "/v1/encryption/storage/pools/{poolId}/password", false, "encryption", "deletePassword"},  // 196
    {"GET", "/v1/encryption/storage/pools/{poolId}/key", false, "encryption", "downloadKey"},  // 197
    {"GET", "/v1/encryption/locks", false, "encryption", "getAllLockInfo"},  // 198
    {"GET", "/v1/encryption/storage/pools/{poolId}/lock", false, "encryption", "getLockInfo"},  // 199
    {"POST", "/v1/encryption/storage/pools/{poolId}/unlock", false, "encryption", "unlock"},  // 200
    {"POST", "/v1/encryption/storage/pools/{poolId}/auth", false, "encryption", "auth"},  // 201
    {"GET", "/v1/encryption/personal-drive-err-list/{storageProfileId:%s}", false, "encryption", "downloadPDEncryptionErrList"},  // 202
    {"GET", "/v1/encryption/shared-drive-err-list/{sharedDriveId:%s}", false, "encryption", "downloadSDEncryptionErrList"},  // 203
    {"POST", "/v1/encryption/migration/drives", false, "snapshots", "startDriveMigration"},  // 204
    {"GET", "/v1/encryption/migration/drives", false, "snapshots", "getDriveMigrationInfo"},  // 205
    {"POST", "/v1/encryption/migration-restoration/snapshots/mydrive/{snapshotId:%s}", false, "snapshots", "startPDSnapshotMigrationAndRestoration"},  // 206
    {"GET", "/v1/encryption/migration/snapshots/mydrive/{snapshotId:%s}", false, "snapshots", "getPDSnapshotMigrationInfo"},  // 207
    {"POST", "/v1/encryption/migration-restoration/snapshots/shared/{sharedDriveName}/{snapshotId:%s}", false, "snapshots", "startSDSnapshotMigrationAndRestoration"},  // 208
    {"GET", "/v1/encryption/migration/snapshots/shared/{sharedDriveName}/{snapshotId:%s}", false, "snapshots", "getSDSnapshotMigrationInfo"},  // 209
    {"POST", "/v1/encryption/migration/drives/time-estimation", false, "snapshots", "getDriveMigrationEstimationTime"},  // 210
    {"POST", "/v1/encryption/migration/snapshots/mydrive/{snapshotId:%s}/time-estimation", false, "snapshots", "getPDSnapshotMigrationEstimationTime"},  // 211
    {"POST", "/v1/encryption/migration/snapshots/shared/{sharedDriveName}/{snapshotId:%s}/time-estimation", false, "snapshots", "getSDSnapshotMigrationEstimationTime"},  // 212
    {"POST", "/v1/storage/drives/restore", false, "system", "restoreDrivesAccess"},  // 213
  };
  // Callers get a reference to the one table, so rows can be pointed to for the life of the
  // program and cannot be changed through it. When adding rows, mind those that overlap: a single
  // UUID after "/v1/files/" fits row 111 and also the open pattern of row 112, so the narrower row
  // stands first. Rows 84 and 88 do not compete, since "me" is not a UUID.
  return rows;
}

// The legacy rows that a call without a signed-in user may reach, given as keys and not as
// positions, so that inserting a row into the table above cannot shift the meaning of this list.
// There are two kinds: the six rows marked public, and eight that are not public but are called by
// the console itself or its own processes. For the second kind being listed is only the first
// step, as their own guard or handler check still has to accept the caller.
const std::vector<LegacyRowKey>& LegacyRowsWithoutUser() {
  // Each key repeats the method, the path and the flag of a row letter for letter, with the
  // placeholder still in it, as in "{event}"; the path is the raw one of the table, not the result
  // of LegacyPath. A key that differs in a single character matches nothing and raises no error:
  // the row then simply counts as one that needs a user. So a path changed in the table has to be
  // changed here as well.
  static const std::vector<LegacyRowKey> rows = {
    {"GET", "/v1/health", true},
    {"POST", "/v1/unauthenticated-access", true},
    {"GET", "/v1/xqs/status", true},
    {"POST", "/tavcore/applicationEvents/{event}", false},  // the console itself, by its own guard
    // The console's own processes, each by the handler's own check of a local caller
    // without a user: the identity app's credentials, the cloud-storage adoption and the
    // directory status.
    {"GET", "/identity/global/credential", false},
    {"POST", "/identity/users/credential", false},
    {"POST", "/identity/users/credential/smb/rotate", false},
    {"PUT", "/v1/xqs/adopt", false},
    {"PUT", "/v1/xqs/unadopt", false},
    {"PUT", "/v1/xqs/migration", false},
    {"GET", "/v1/ad-integration/status", false},
    {"GET", "/v1/systems/info", true},
    {"POST", "/v1/user-activation", true},
    {"POST", "/v1/user-activation-token-validation", true},
  };
  // As with the full table, this is one list shared by all callers and never rebuilt.
  return rows;
}

// Whether a row may be reached without a user. The answer comes from the list alone and not from
// the row's public flag: a new public row yields false until its key is added above, and a
// non-public row yields true once its key is there. A row nobody listed is therefore kept for
// signed-in callers, which is the stricter of the two outcomes.
bool TakesCallerWithoutUser(const LegacyRow& row) {
  // A plain scan that stops at the first match; with fourteen keys no index is needed. The lambda
  // holds the row by reference, which is fine because it does not outlive this call.
  return std::ranges::any_of(LegacyRowsWithoutUser(), [&row](const LegacyRowKey& k) {
    // All three parts have to agree. For GET "/v1/xqs/status" the list holds only the public key,
    // so row 13 gives true and row 14, with the same method and path, gives false. Without the
    // comparison of the flag the signed-in variants of this path and of "/v1/systems/info" would
    // be opened along with the public ones.
    return k.method == row.method && k.path == row.path && k.is_public == row.is_public;
  });
}

// Turns the path of a row into the one to register, putting the router's UUID pattern wherever the
// table has "%s". The short mark keeps the table readable and leaves the pattern in one place. In
// row 3, "/v1/groups/{groupId:%s}", the placeholder keeps its name and gets the pattern behind the
// colon. A path with several marks, such as row 80 with a drive and a snapshot, has each of them
// filled in the same pass. The row itself is not changed.
std::string LegacyPath(const LegacyRow& row) {
  // Built up separately from the source, so an inserted pattern is never searched for "%s" itself.
  std::string out;
  // Only a view on the row's text, without a copy. It is used within this call alone; the result
  // owns its characters and does not depend on the row.
  std::string_view p = row.path;
  // Goes by index and not by character, because the body has to look one place ahead and sometimes
  // consume two places.
  for (std::size_t i = 0; i < p.size(); ++i) {
    // The length is tested before the next character is read, so a "%" at the very end is copied
    // as it is and nothing is read past the text. A "%" before any letter other than "s" is
    // ordinary text too. There is no way to escape the mark: "%%s" would give one "%" followed by
    // the pattern.
    if (p[i] == '%' && i + 1 < p.size() && p[i + 1] == 's') {
      // The pattern comes from the router's own constant, so the table and the router agree on
      // what counts as a UUID. It is what keeps "/v1/users/me" from being taken for
      // "/v1/users/{userId:%s}".
      out += pellix::http::router::kUUIDPattern;
      // Steps over the "s"; the loop's own increment then moves past it. In
      // "/v1/groups/{groupId:%s}" the "%" is at index 20: the pattern is added, i becomes 21 here
      // and 22 in the loop, and copying resumes with "}". Without this step a stray "s" would
      // follow the pattern and no UUID would match any more.
      ++i;
    } else {
      // All else passes through untouched, including the braces, patterns written out in the table
      // such as ".*" in row 24, and placeholders without a pattern such as "{sharedDriveName}".
      out += p[i];
    }
  }
  // For a row without a mark this equals the path of the table, so callers can send every legacy
  // row through here without looking first.
  return out;
}

// The newer table, built once and shared like the legacy one. Its paths are complete, with "/api"
// and the version in front, and hold no "%s", so LegacyPath has no part in them. Many drive routes
// stand twice, under v1 and v2: the fourteen v1 rows below "/drives/:driveId/files/:filePath" each
// have a v2 twin with the same guards, handler and access words. A guard added to one of them
// usually belongs on the other, or the older path stays open under the old rule.
const std::vector<TreeRow>& TreeRows() {
  // A row reads method, path, guard names, handler family, handler name, condition and, on some
  // rows, access words of the same form as in the legacy table. A part with ":" stands for a
  // segment; one with "*" is always the last of its path. Guards combine: UpdateTaskUserBackups
  // lists both "manager" and "task-pool-ready". An empty guard list means only that this table
  // names none. Rows may overlap, as ".../links/me" has the shape of ".../links/:linkId". One
  // handler can serve several rows: deletePool is named by a DELETE and by a POST ending in
  // "/delete".
  static const std::vector<TreeRow> rows = {
    {"GET", "/api/testing/fake-system-events", {"manager"}, "testing", "GetAllFakeSystemEvents", "testing"},
    {"POST", "/api/testing/system-events", {"manager"}, "testing", "PostSystemEvents", "testing"},
    {"GET", "/api/v1/file-sharing/info", {}, "filesharing", "fileSharingInfo", ""},
    {"GET", "/api/v1/file-sharing/settings", {}, "filesharing", "getFileSharingSettings", ""},
    {"POST", "/api/v1/file-sharing/enable", {"owner"}, "filesharing", "enableFileSharing", ""},
    {"DELETE", "/api/v1/file-sharing/disable", {"owner"}, "filesharing", "disableFileSharing", ""},
    {"PATCH", "/api/v1/file-sharing/settings", {"owner"}, "filesharing", "patchFileSharingSettings", ""},
    {"GET", "/api/v1/file-sharing/links", {"sharing-enabled"}, "filesharing", "getAllLinks", ""},
    {"POST", "/api/v1/file-sharing/links", {"sharing-enabled"}, "filesharing", "createLink", ""},
    {"GET", "/api/v1/file-sharing/links/me", {"sharing-enabled"}, "filesharing", "getLinksSharedWithUser", ""},
    {"GET", "/api/v1/file-sharing/links/:linkId", {"sharing-enabled"}, "filesharing", "getLink", ""},
    {"PATCH", "/api/v1/file-sharing/links/:linkId", {"sharing-enabled"}, "filesharing", "updateLink", ""},
    {"DELETE", "/api/v1/file-sharing/links/:linkId", {"sharing-enabled"}, "filesharing", "deleteLink", ""},
    {"GET", "/api/v1/file-sharing/resource-links/*urlPath", {"sharing-enabled"}, "filesharing", "getLinksByURLPath", ""},
    {"GET", "/api/v1/file-sharing/links/:linkId/resources/*resourcePath", {"sharing-enabled"}, "filesharing", "getLinkResource", ""},
    {"GET", "/api/v1/file-sharing/links/:linkId/files/*resourcePath", {"sharing-enabled"}, "filesharing", "downloadLinkResource", ""},
    {"POST", "/api/v1/file-sharing/links/:linkId/archives", {"sharing-enabled"}, "filesharing", "createArchive", ""},
    {"DELETE", "/api/v1/file-sharing/links/:linkId/archives/*archivePath", {"sharing-enabled"}, "filesharing", "deleteArchive", ""},
    {"GET", "/api/v1/file-sharing/links/:linkId/archives/*archivePath", {"sharing-enabled"}, "filesharing", "downloadArchive", ""},
    {"GET", "/api/v1/file-sharing/links/:linkId/streaming/*streamingPath", {"sharing-enabled"}, "filesharing", "getStreaming", ""},
    {"GET", "/api/v1/file-sharing/links/:linkId/search", {"sharing-enabled"}, "filesharing", "searchResources", ""},
    // The guests' rows are a family of their own: their handlers share names with the
    // signed-in ones above.
    {"GET", "/api/v1/file-sharing/public/drive-info", {"sharing-enabled"}, "filesharing-public", "getDriveInfo", ""},
    {"GET", "/api/v1/file-sharing/public/link-info", {"sharing-enabled"}, "filesharing-public", "getLink", ""},
    {"POST", "/api/v1/file-sharing/public/auth", {"sharing-enabled"}, "filesharing-public", "auth", ""},
    {"GET", "/api/v1/file-sharing/public/resources", {"sharing-enabled"}, "filesharing-public", "getLinkResource", ""},
    {"GET", "/api/v1/file-sharing/public/resources/*resourcePath", {"sharing-enabled"}, "filesharing-public", "getLinkResource", ""},
    {"GET", "/api/v1/file-sharing/public/files/*resourcePath", {"sharing-enabled"}, "filesharing-public", "downloadLinkResource", ""},
    {"POST", "/api/v1/file-sharing/public/uploads", {"sharing-enabled"}, "filesharing-public", "createGuestUpload", ""},
    {"PATCH", "/api/v1/file-sharing/public/uploads/:uploadId", {"sharing-enabled"}, "filesharing-public", "patchGuestUpload", ""},
    {"HEAD", "/api/v1/file-sharing/public/uploads/:uploadId", {"sharing-enabled"}, "filesharing-public", "checkGuestUpload", ""},
    {"POST", "/api/v1/file-sharing/public/archives", {"sharing-enabled"}, "filesharing-public", "createArchive", ""},
    {"DELETE", "/api/v1/file-sharing/public/archives/*archivePath", {"sharing-enabled"}, "filesharing-public", "deleteArchive", ""},
    {"GET", "/api/v1/file-sharing/public/archives/*archivePath", {"sharing-enabled"}, "filesharing-public", "downloadArchive", ""},
    {"GET", "/api/v1/file-sharing/public/archive-task-status/*archivePath", {"sharing-enabled"}, "filesharing-public", "checkArchiveTaskStatus", ""},
    {"GET", "/api/v1/file-sharing/public/streaming/*streamingPath", {"sharing-enabled"}, "filesharing-public", "getStreaming", ""},
    {"GET", "/api/v1/file-sharing/public/search", {"sharing-enabled"}, "filesharing-public", "searchResources", ""},
    {"POST", "/api/v2/m365-backup/applications", {"manager"}, "m365", "CreateApplication", ""},
    {"POST", "/api/v2/m365-backup/applications/device-code", {"manager"}, "m365", "CreateApplicationWithDeviceCode", ""},
    {"GET", "/api/v2/m365-backup/applications", {"manager"}, "m365", "GetApplications", ""},
    {"POST", "/api/v2/m365-backup/oauth2/initiate", {"manager"}, "m365", "InitiateEntraOAuth2", ""},
    {"POST", "/api/v2/m365-backup/tasks", {"manager"}, "m365", "CreateTask", ""},
    {"GET", "/api/v2/m365-backup/tasks", {"manager"}, "m365", "GetTasks", ""},
    {"POST", "/api/v2/m365-backup/tasks/encryption", {"manager"}, "m365", "UpdateTasksEncryption", ""},
    {"POST", "/api/v2/m365-backup/tasks/import", {"manager"}, "m365", "ImportCloudTask", ""},
    {"GET", "/api/v2/m365-backup/cloud-tasks", {"manager"}, "m365", "ListCloudTasks", ""},
    {"GET", "/api/v2/m365-backup/tenants", {"manager"}, "m365", "GetTenants", ""},
    {"GET", "/api/v2/m365-backup/tenants/:tenantID/users", {"manager"}, "m365", "GetTenantUsers", ""},
    {"DELETE", "/api/v2/m365-backup/tenants/:tenantID", {"manager"}, "m365", "DeleteTenant", ""},
    {"GET", "/api/v2/m365-backup/error-lists/*errorListPath", {"manager"}, "m365", "GetErrorList", ""},
    {"POST", "/api/v2/m365-backup/debug/console-restore", {"manager"}, "m365", "TriggerConsoleRestore", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId", {"manager"}, "m365", "GetTask", ""},
    {"PATCH", "/api/v2/m365-backup/tasks/:taskId", {"manager"}, "m365", "UpdateTask", ""},
    {"DELETE", "/api/v2/m365-backup/tasks/:taskId", {"manager"}, "m365", "DeleteTask", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users", {"manager"}, "m365", "GetTaskUsers", ""},
    {"PATCH", "/api/v2/m365-backup/tasks/:taskId/user-backups", {"manager", "task-pool-ready"}, "m365", "UpdateTaskUserBackups", ""},
    {"POST", "/api/v2/m365-backup/tasks/:taskId/run-backup", {"manager", "task-pool-ready"}, "m365", "TriggerTaskBackup", ""},
    {"POST", "/api/v2/m365-backup/tasks/:taskId/cancel-backup", {"manager", "task-pool-ready"}, "m365", "CancelTaskBackup", ""},
    {"DELETE", "/api/v2/m365-backup/tasks/:taskId/users/:userId/delete-data", {"manager", "task-pool-ready"}, "m365", "DeleteTaskUserData", ""},
    {"DELETE", "/api/v2/m365-backup/tasks/:taskId/users/:userId/delete-xqs-data", {"manager"}, "m365", "DeleteTaskUserXQSData", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/protection/time-points", {"manager"}, "m365", "GetProtectionTimePoints", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/protection/locks", {"manager"}, "m365", "GetProtectionLocks", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/protection/preview", {"manager"}, "m365", "PreviewProtectionLock", ""},
    {"POST", "/api/v2/m365-backup/tasks/:taskId/protection/locks", {"manager"}, "m365", "CreateProtectionLock", ""},
    {"DELETE", "/api/v2/m365-backup/tasks/:taskId/protection/locks/:lockId", {"manager"}, "m365", "DeleteProtectionLock", ""},
    {"DELETE", "/api/v2/m365-backup/tasks/:taskId/protection/locks", {"manager"}, "m365", "DeleteProtectionLock", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/protection/xqs-versions", {"manager"}, "m365", "GetXQSVersions", ""},
    {"POST", "/api/v2/m365-backup/tasks/:taskId/protection/xqs-versions", {"manager"}, "m365", "CreateXQSRestore", ""},
    {"DELETE", "/api/v2/m365-backup/tasks/:taskId/protection/xqs-versions", {"manager"}, "m365", "CancelXQSRestore", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/onedrive", {"manager"}, "m365", "GetOneDriveBrowseInfo", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/exchange", {"manager"}, "m365", "GetMailboxBrowseInfo", ""},
    {"POST", "/api/v2/m365-backup/tasks/:taskId/onedrive/restorations", {"manager", "task-pool-ready"}, "m365", "CreateOneDriveRestoration", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/onedrive/restorations", {"manager"}, "m365", "ListRestorations", ""},
    {"PATCH", "/api/v2/m365-backup/tasks/:taskId/onedrive/restorations/:restorationId", {"manager"}, "m365", "CancelRestoration", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/onedrive/restorations/:restorationId/errors", {"manager"}, "m365", "GetRestorationErrors", ""},
    {"POST", "/api/v2/m365-backup/restorations", {"manager"}, "m365", "CreateRestoration", ""},
    {"GET", "/api/v2/m365-backup/restorations", {"manager"}, "m365", "ListRestorations", ""},
    {"PATCH", "/api/v2/m365-backup/restorations/:restorationId", {"manager"}, "m365", "CancelRestoration", ""},
    {"GET", "/api/v2/m365-backup/restorations/:restorationId/errors", {"manager"}, "m365", "GetRestorationErrors", ""},
    {"GET", "/api/v2/m365-backup/users/:userId/:service/versions", {"manager"}, "m365", "GetServiceUserVersions", ""},
    {"GET", "/api/v2/m365-backup/archives/:archiveId", {"manager"}, "m365", "GetOneDriveArchiveStatus", ""},
    {"GET", "/api/v2/m365-backup/archives/:archiveId/download", {"manager"}, "m365", "DownloadOneDriveArchive", ""},
    {"DELETE", "/api/v2/m365-backup/archives/:archiveId", {"manager"}, "m365", "DeleteOneDriveArchive", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/onedrive/versions/:version/files", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "ListOneDriveFiles", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/onedrive/versions/:version/files/:itemId", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "GetOneDriveFileInfo", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/onedrive/versions/:version/files/:itemId/content", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "DownloadOneDriveFile", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/onedrive/versions/:version/files/:itemId/thumbnail", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "DownloadOneDriveThumbnail", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/onedrive/versions/:version/files/:itemId/preview", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "DownloadOneDrivePreview", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/onedrive/versions/:version/files/:itemId/streaming/vod.m3u8", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "GetOneDriveStreamingManifest", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/onedrive/versions/:version/files/:itemId/streaming/media.mp4", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "GetOneDriveStreamingMedia", ""},
    {"POST", "/api/v2/m365-backup/tasks/:taskId/users/:userId/onedrive/versions/:version/archives", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "CreateOneDriveArchive", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/exchange/versions/:version/folders", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "ListMailboxFolders", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/exchange/versions/:version/messages", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "ListMailboxMessages", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/exchange/versions/:version/messages/:messageId", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "GetMailboxMessage", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/exchange/versions/:version/messages/:messageId/content", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "DownloadMailboxMessage", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/exchange/versions/:version/messages/:messageId/attachments/:attachmentId/content", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "DownloadMailboxAttachment", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/exchange/versions/:version/messages/:messageId/attachments/:attachmentId/thumbnail", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "DownloadMailboxAttachmentThumbnail", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/exchange/versions/:version/messages/:messageId/attachments/:attachmentId/preview", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "DownloadMailboxAttachmentPreview", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/exchange/versions/:version/messages/:messageId/attachments/:attachmentId/streaming/vod.m3u8", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "GetMailboxAttachmentStreamingManifest", ""},
    {"GET", "/api/v2/m365-backup/tasks/:taskId/users/:userId/exchange/versions/:version/messages/:messageId/attachments/:attachmentId/streaming/media.mp4", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "GetMailboxAttachmentStreamingMedia", ""},
    {"POST", "/api/v2/m365-backup/tasks/:taskId/users/:userId/exchange/versions/:version/archives", {"manager", "task-pool-ready", "encryption-lock"}, "m365", "CreateMailboxArchive", ""},
    {"GET", "/api/v2/tavix-cloud-storage/offsite-notice", {"manager"}, "cloudstorage", "GetOffsiteNotice", ""},
    {"POST", "/api/v2/tavix-cloud-storage/offsite-notice/dismiss", {"manager"}, "cloudstorage", "DismissOffsiteNotice", ""},
    {"POST", "/api/v2/tavix-cloud-storage/backup/resume", {"owner"}, "cloudstorage", "resumeXQSBackup", ""},
    {"GET", "/api/v2/tavix-cloud-storage/:userId/info", {"manager"}, "cloudstorage", "GetXQSInfo", ""},
    {"GET", "/api/v2/remote-backup/tasks/:taskId/xqs/versions", {"cloud-service", "manager"}, "cloudbackup", "ListVersions", ""},
    {"GET", "/api/v2/remote-backup/tasks/:taskId/xqs/versions/:version/drives", {"cloud-service", "manager"}, "cloudbackup", "ListDrivesInVersion", ""},
    {"GET", "/api/v2/remote-backup/tasks/:taskId/xqs/versions/:version/drives/:driveId/files", {"cloud-service", "manager"}, "cloudbackup", "ListFiles", "", "meta=id:driveId"},
    {"GET", "/api/v2/remote-backup/tasks/:taskId/xqs/versions/:version/drives/:driveId/files/:itemId", {"cloud-service", "manager"}, "cloudbackup", "GetItem", "", "meta=id:driveId"},
    {"GET", "/api/v2/remote-backup/tasks/:taskId/xqs/versions/:version/drives/:driveId/files/:itemId/content", {"cloud-service", "manager"}, "cloudbackup", "DownloadFile", "", "meta=id:driveId"},
    {"POST", "/api/v2/remote-backup/tasks/:taskId/xqs/versions/:version/archives", {"cloud-service", "manager"}, "cloudbackup", "CreateArchive", ""},
    {"DELETE", "/api/v2/remote-backup/tasks/:taskId/xqs/data", {"cloud-service", "manager"}, "cloudbackup", "DeleteAllData", ""},
    {"GET", "/api/v2/remote-backup/archives", {"cloud-service", "manager"}, "cloudbackup", "ListArchives", ""},
    {"GET", "/api/v2/remote-backup/archives/:archiveId/download", {"cloud-service", "manager"}, "cloudbackup", "DownloadArchive", ""},
    {"DELETE", "/api/v2/remote-backup/archives/:archiveId", {"cloud-service", "manager"}, "cloudbackup", "DeleteArchive", ""},
    {"POST", "/api/v2/remote-backup/tasks/:taskId/xqs/restorations", {"cloud-service", "manager"}, "cloudbackup", "CreateRestoration", ""},
    {"DELETE", "/api/v2/remote-backup/restorations/:restorationId", {"cloud-service", "manager"}, "cloudbackup", "CancelRestoration", ""},
    {"GET", "/api/v2/remote-backup/restorations/:restorationId/error-lists", {"cloud-service", "manager"}, "cloudbackup", "GetRestorationErrorList", ""},
    {"GET", "/api/v2/restore/mismatches", {"manager"}, "restore", "GetMismatches", ""},
    {"POST", "/api/v2/restore/mismatches/resolve", {"manager"}, "restore", "Resolve", ""},
    {"GET", "/api/v2/storage", {}, "storage", "getStorage", ""},
    {"POST", "/api/v2/storage/pools", {"owner"}, "storage", "createPool", ""},
    {"PATCH", "/api/v2/storage/pools/:poolId", {"owner"}, "storage", "updatePool", ""},
    {"DELETE", "/api/v2/storage/pools/:poolId", {"owner"}, "storage", "deletePool", ""},
    {"POST", "/api/v2/storage/pools/:poolId/delete", {"owner"}, "storage", "deletePool", ""},
    {"PATCH", "/api/v2/storage/pools/:poolId/raid-groups/:raidGroupId", {"owner"}, "storage", "updateRaidGroup", ""},
    {"DELETE", "/api/v2/storage/pools/:poolId/raid-groups/:raidGroupId", {"owner"}, "storage", "deleteRaidGroup", ""},
    {"POST", "/api/v2/storage/pools/:poolId/disks/replace", {"owner"}, "storage", "replaceDisks", ""},
    {"POST", "/api/v2/storage/pools/:poolId/disks/:slotId/offline", {"owner"}, "storage", "offlineDisk", ""},
    {"POST", "/api/v2/storage/pools/:poolId/disks/:slotId/online", {"owner"}, "storage", "onlineDisk", ""},
    {"POST", "/api/v2/storage/disks/:slotId/hotspare", {"owner"}, "storage", "assignHotspare", ""},
    {"DELETE", "/api/v2/storage/disks/:slotId/hotspare", {"owner"}, "storage", "removeHotspare", ""},
    {"POST", "/api/v2/storage/disks/:slotId/hotspare/convert", {"owner"}, "storage", "convertHotspare", ""},
    {"POST", "/api/v2/storage/disks/:slotId/erase", {"owner"}, "storage", "eraseDisk", ""},
    {"PUT", "/api/v2/storage/pools/:poolId/data-scrubbing", {"owner"}, "storage", "updateDataScrubbing", ""},
    {"POST", "/api/v2/storage/pools/:poolId/data-scrubbing/start", {"owner"}, "storage", "startDataScrubbing", ""},
    {"POST", "/api/v2/storage/pools/:poolId/data-scrubbing/pause", {"owner"}, "storage", "pauseDataScrubbing", ""},
    {"POST", "/api/v2/storage/pools/:poolId/data-scrubbing/resume", {"owner"}, "storage", "resumeDataScrubbing", ""},
    {"POST", "/api/v2/storage/pools/:poolId/data-scrubbing/cancel", {"owner"}, "storage", "cancelDataScrubbing", ""},
    {"GET", "/api/v2/storage/pools/:poolId/data-scrubbing/error-lists/:runId/:filename", {"owner"}, "storage", "getDataScrubbingErrorList", ""},
    {"POST", "/api/v2/storage/pools/:poolId/cache", {"owner"}, "storage", "createCache", "not-zfs"},
    {"POST", "/api/v2/storage/zfs/pools/cache", {"owner"}, "storage", "createCache", "zfs"},
    {"PATCH", "/api/v2/storage/pools/:poolId/cache", {"owner"}, "storage", "updateCache", "not-zfs"},
    {"PATCH", "/api/v2/storage/zfs/pools/cache", {"owner"}, "storage", "updateCache", "zfs"},
    {"DELETE", "/api/v2/storage/pools/:poolId/cache", {"owner"}, "storage", "removeCache", "not-zfs"},
    {"DELETE", "/api/v2/storage/zfs/pools/cache", {"owner"}, "storage", "removeCache", "zfs"},
    {"POST", "/api/v2/storage/cache-slots/:slotId/erase", {"owner"}, "storage", "eraseCacheSlot", "not-zfs"},
    {"POST", "/api/v2/storage/zfs/cache-slots/:slotId/erase", {"owner"}, "storage", "eraseCacheSlot", "zfs"},
    {"GET", "/api/v2/storage/usage", {"manager"}, "storage", "getPoolUsage", ""},
    {"GET", "/api/v2/storage/pools/:poolId/restore-source", {"manager"}, "storage", "getPoolRestoreSource", ""},
    {"POST", "/api/v2/storage/disks/:slotId/smart-tests", {"manager"}, "storage", "createDiskSmartTest", ""},
    {"DELETE", "/api/v2/storage/disks/:slotId/smart-tests", {"manager"}, "storage", "cancelDiskSmartTest", ""},
    {"GET", "/api/v2/storage/disks/:slotId/smart-tests", {"manager"}, "storage", "getDiskSmartTestHistory", ""},
    {"POST", "/api/v2/storage/cache-slots/:slotId/smart-tests", {"manager"}, "storage", "createCacheSlotSmartTest", ""},
    {"DELETE", "/api/v2/storage/cache-slots/:slotId/smart-tests", {"manager"}, "storage", "cancelCacheSlotSmartTest", ""},
    {"GET", "/api/v2/storage/cache-slots/:slotId/smart-tests", {"manager"}, "storage", "getCacheSlotSmartTestHistory", ""},
    {"GET", "/api/v2/systems/device-info", {}, "system", "getDeviceInfo", ""},
    {"GET", "/api/v2/systems/active-connections", {}, "system", "getActiveConnections", ""},
    {"GET", "/api/v2/systems/fan-control", {}, "system", "getFanControl", ""},
    {"PUT", "/api/v2/systems/fan-control", {"manager"}, "system", "setFanControl", ""},
    {"GET", "/api/v2/systems/logs", {"manager"}, "system", "getSystemLogs", ""},
    {"GET", "/api/v2/systems/log-definitions", {"manager"}, "system", "getSystemLogDefinitions", ""},
    {"GET", "/api/v2/systems/disk-stats", {}, "system", "getDiskStats", ""},
    {"GET", "/api/v2/systems/storage-pool-io", {"manager"}, "system", "getStoragePoolIO", ""},
    {"GET", "/api/v2/systems/network-io", {}, "system", "getNetworkIO", ""},
    {"GET", "/api/v2/users/me/states", {}, "userstate", "GetAllState", ""},
    {"GET", "/api/v2/users/me/states/:key", {}, "userstate", "GetState", ""},
    {"PUT", "/api/v2/users/me/states/:key", {}, "userstate", "SetState", ""},
    {"DELETE", "/api/v2/users/me/states/:key", {}, "userstate", "DeleteState", ""},
    {"DELETE", "/api/v2/users/me/states", {}, "userstate", "DeleteAllState", ""},
    {"GET", "/api/v2/events/ws", {}, "events", "CreateConnection", ""},
    {"POST", "/api/v2/events/sessions/:sessionId/subscriptions", {}, "events", "CreateSubscription", ""},
    {"DELETE", "/api/v2/events/sessions/:sessionId/subscriptions/:subscriptionId", {}, "events", "DeleteSubscription", ""},
    {"GET", "/api/v1/drives", {}, "drives", "GetDrives", "", "meta=caller"},
    {"GET", "/api/v2/drives", {}, "drives", "GetDrives", "", "meta=caller"},
    {"POST", "/api/v2/file-batch-operation", {}, "files", "FileBatchOperation", "", "read=bodyid:paths.from.driveId write=bodyid:paths.to.driveId rights=handler"},
    {"GET", "/api/v2/file-batch-operation", {}, "files", "ListFileBatchOperations", "", "meta=caller"},
    {"DELETE", "/api/v2/file-batch-operation", {}, "files", "CancelFileBatchOperations", "", "meta=caller"},
    {"DELETE", "/api/v2/file-batch-operation/:asyncId", {}, "files", "CancelFileOperation", "", "meta=caller"},
    {"POST", "/api/v2/drive-content-copy", {"manager"}, "files", "DriveContentCopy", "", "meta=caller"},
    {"GET", "/api/v2/drive-content-copy", {"manager"}, "files", "ListDriveContentCopyOperations", "", "meta=caller"},
    {"GET", "/api/v2/drive-content-copy/error-lists/*errorListPath", {"manager"}, "files", "getDriveContentCopyErrorList", "", "meta=caller"},
    {"POST", "/api/v2/snapshot-items-copy", {"manager"}, "files", "CopySnapshotItems", "", "meta=caller"},
    {"DELETE", "/api/v2/file-operation/:asyncId", {}, "files", "CancelFileOperation", "", "meta=caller"},
    {"GET", "/api/v1/drives/:driveId", {}, "drives", "GetDrive", "", "meta=id:driveId"},
    {"PATCH", "/api/v1/drives/:driveId", {"pool-write"}, "drives", "PatchDrive", "", "meta=id:driveId"},
    {"POST", "/api/v1/drives/:driveId/members", {"perm:members", "pool-write", "not-acl-managed"}, "drives", "UpdateDriveMembers", "", "meta=id:driveId"},
    {"DELETE", "/api/v1/drives/:driveId/eject", {"manager"}, "drives", "EjectDrive", "", "meta=id:driveId"},
    {"POST", "/api/v1/drives/:driveId/format", {"perm:settings"}, "drives", "FormatDrive", "", "meta=id:driveId"},
    {"POST", "/api/v1/drives/:driveId/group-permissions", {"perm:group-permissions", "pool-write", "not-acl-managed"}, "drives", "UpdateGroupPermissions", "", "meta=id:driveId"},
    {"GET", "/api/v2/drives/:driveId", {}, "drives", "GetDrive", "", "meta=id:driveId"},
    {"PATCH", "/api/v2/drives/:driveId", {"pool-write"}, "drives", "PatchDrive", "", "meta=id:driveId"},
    {"POST", "/api/v2/drives/:driveId/members", {"perm:members", "pool-write", "not-acl-managed"}, "drives", "UpdateDriveMembers", "", "meta=id:driveId"},
    {"DELETE", "/api/v2/drives/:driveId/eject", {"manager"}, "drives", "EjectDrive", "", "meta=id:driveId"},
    {"POST", "/api/v2/drives/:driveId/format", {"perm:settings"}, "drives", "FormatDrive", "", "meta=id:driveId"},
    {"POST", "/api/v2/drives/:driveId/group-permissions", {"perm:group-permissions", "pool-write", "not-acl-managed"}, "drives", "UpdateGroupPermissions", "", "meta=id:driveId"},
    {"PUT", "/api/v2/drives/:driveId/acl", {"pool-write"}, "drives", "putDriveACL", "", "meta=id:driveId"},
    {"PUT", "/api/v2/drives/:driveId/files/:filePath/acl", {"pool-write"}, "files", "putFileACL", "", "write=id:driveId"},
    {"PATCH", "/api/v2/drives/:driveId/files/:filePath/acl", {"pool-write"}, "files", "patchFileACL", "", "write=id:driveId"},
    {"GET", "/api/v2/acl/settings", {}, "acl", "getACLSettings", ""},
    {"GET", "/api/v2/acl/jobs", {"manager"}, "acl", "getACLJobs", ""},
    {"GET", "/api/v2/acl/jobs/:jobId", {"manager"}, "acl", "getACLJob", ""},
    {"POST", "/api/v2/acl/jobs/batch-delete", {"manager"}, "acl", "batchDeleteACLJobs", ""},
    {"GET", "/api/v2/acl/jobs/:jobId/error-list", {"manager-or-job-owner"}, "acl", "getACLJobErrorList", ""},
    {"POST", "/api/v1/services/acl/migration", {"manager"}, "acl", "postACLMigration", ""},
    {"GET", "/api/v1/drives/:driveId/files/:filePath", {"perm:view"}, "files", "GetFileInfo", "", "read=id:driveId"},
    {"POST", "/api/v1/drives/:driveId/files/:filePath", {"perm:upload", "pool-write"}, "files", "PostFile", "", "write=id:driveId"},
    {"DELETE", "/api/v1/drives/:driveId/files/:filePath", {"perm:delete", "pool-write"}, "files", "DeleteFile", "", "delete=id:driveId"},
    {"GET", "/api/v1/drives/:driveId/files/:filePath/thumbnail", {"perm:view"}, "files", "DownloadThumbnail", "", "read=id:driveId"},
    {"POST", "/api/v1/drives/:driveId/files/:filePath/thumbnail", {"perm:upload", "pool-write"}, "files", "UploadThumbnail", "", "write=id:driveId"},
    {"POST", "/api/v1/drives/:driveId/files/:filePath/paired-video", {"perm:upload", "pool-write"}, "photos", "UploadPairedVideo", "", "write=id:driveId"},
    {"GET", "/api/v1/drives/:driveId/files/:filePath/content", {"perm:view"}, "files", "DownloadFiles", "", "read=id:driveId"},
    {"GET", "/api/v1/drives/:driveId/files/:filePath/children", {"perm:view"}, "files", "ListChildren", "", "read=id:driveId"},
    {"GET", "/api/v1/drives/:driveId/files/:filePath/activities", {"perm:view"}, "files", "ListFileActivities", "", "read=id:driveId"},
    {"POST", "/api/v1/drives/:driveId/files/:filePath/check-filenames", {"perm:view"}, "files", "CheckFilenames", "", "read=id:driveId"},
    {"GET", "/api/v1/drives/:driveId/files/:filePath/streaming/vod.m3u8", {"perm:view"}, "files", "GetStreamingVodM3u8", "", "read=id:driveId"},
    {"GET", "/api/v1/drives/:driveId/files/:filePath/streaming/media.mp4", {"perm:view"}, "files", "GetStreamingMediaMP4", "", "read=id:driveId"},
    {"POST", "/api/v1/drives/:driveId/files/:filePath/restore", {"perm:view", "pool-write", "limit50"}, "files", "RestoreFile", "", "write=id:driveId"},
    {"POST", "/api/v1/drives/:driveId/files/:filePath/size", {"perm:view"}, "files", "GetFolderSize", "", "read=id:driveId"},
    {"GET", "/api/v2/drives/:driveId/files/:filePath", {"perm:view"}, "files", "GetFileInfo", "", "read=id:driveId"},
    {"POST", "/api/v2/drives/:driveId/files/:filePath", {"perm:upload", "pool-write"}, "files", "PostFile", "", "write=id:driveId"},
    {"DELETE", "/api/v2/drives/:driveId/files/:filePath", {"perm:delete", "pool-write"}, "files", "DeleteFile", "", "delete=id:driveId"},
    {"GET", "/api/v2/drives/:driveId/files/:filePath/thumbnail", {"perm:view"}, "files", "DownloadThumbnail", "", "read=id:driveId"},
    {"POST", "/api/v2/drives/:driveId/files/:filePath/thumbnail", {"perm:upload", "pool-write"}, "files", "UploadThumbnail", "", "write=id:driveId"},
    {"POST", "/api/v2/drives/:driveId/files/:filePath/paired-video", {"perm:upload", "pool-write"}, "photos", "UploadPairedVideo", "", "write=id:driveId"},
    {"GET", "/api/v2/drives/:driveId/files/:filePath/content", {"perm:view"}, "files", "DownloadFiles", "", "read=id:driveId"},
    {"GET", "/api/v2/drives/:driveId/files/:filePath/children", {"perm:view"}, "files", "ListChildren", "", "read=id:driveId"},
    {"GET", "/api/v2/drives/:driveId/files/:filePath/activities", {"perm:view"}, "files", "ListFileActivities", "", "read=id:driveId"},
    {"POST", "/api/v2/drives/:driveId/files/:filePath/check-filenames", {"perm:view"}, "files", "CheckFilenames", "", "read=id:driveId"},
    {"GET", "/api/v2/drives/:driveId/files/:filePath/streaming/vod.m3u8", {"perm:view"}, "files", "GetStreamingVodM3u8", "", "read=id:driveId"},
    {"GET", "/api/v2/drives/:driveId/files/:filePath/streaming/media.mp4", {"perm:view"}, "files", "GetStreamingMediaMP4", "", "read=id:driveId"},
    {"POST", "/api/v2/drives/:driveId/files/:filePath/restore", {"perm:view", "pool-write", "limit50"}, "files", "RestoreFile", "", "write=id:driveId"},
    {"POST", "/api/v2/drives/:driveId/files/:filePath/size", {"perm:view"}, "files", "GetFolderSize", "", "read=id:driveId"},
    {"GET", "/api/v2/users/:userId/drive-permissions", {"manager"}, "users", "getV2UserDrivePermissions", ""},
    {"POST", "/api/v2/users/:userId/drive-permissions", {"manager"}, "users", "postV2UserDrivePermissions", ""},
    {"GET", "/api/v2/users/:userId/drive-acls", {"manager"}, "users", "getV2UserDriveACLs", ""},
    {"PUT", "/api/v2/users/:userId/drive-acls", {"manager"}, "users", "putV2UserDriveACLs", ""},
    {"PATCH", "/api/v2/users/:userId/drive-acls", {"manager"}, "users", "patchV2UserDriveACLs", ""},
    {"GET", "/api/v2/groups", {}, "groups", "getGroups", ""},
    {"GET", "/api/v2/groups/:groupId", {}, "groups", "getGroup", ""},
    {"POST", "/api/v2/groups/:groupId/drive-permissions", {"manager"}, "groups", "updateGroupDrivePermissions", ""},
    {"GET", "/api/v2/groups/:groupId/drive-acls", {"manager"}, "groups", "getGroupDriveACLs", ""},
    {"PUT", "/api/v2/groups/:groupId/drive-acls", {"manager"}, "groups", "putGroupDriveACLs", ""},
    {"PATCH", "/api/v2/groups/:groupId/drive-acls", {"manager"}, "groups", "patchGroupDriveACLs", ""},
    {"GET", "/api/v2/alarms/reset", {"manager"}, "alarms", "resetAlarms", ""},
    {"POST", "/api/v2/alarms/actions/notify", {}, "alarms", "notify", ""},
    {"POST", "/api/v2/speed-test/upload", {}, "speedtest", "upload", ""},
    {"GET", "/api/v2/speed-test/download", {}, "speedtest", "download", ""},
    {"GET", "/api/v2/instant-support-issues", {"manager"}, "instantsupport", "listIssues", "instant-support"},
    {"DELETE", "/api/v2/instant-support-issues/:key", {"manager"}, "instantsupport", "markSubmitted", "instant-support"},
    {"GET", "/api/v2/photo-backup/:deviceId/folder", {"device-id"}, "photos", "getBackupFolder", "", "meta=caller"},
    {"POST", "/api/v2/photo-backup/:deviceId/folder", {"device-id"}, "photos", "createBackupFolder", "", "meta=caller"},
    {"PATCH", "/api/v2/photo-backup/:deviceId/folder", {"device-id"}, "photos", "changeBackupFolder", "", "meta=caller"},
    {"GET", "/api/v2/photo-backup/:deviceId/query-files", {"device-id"}, "photos", "queryFiles", "", "meta=caller"},
    {"POST", "/api/v2/photo-backup/:deviceId/query-files", {"device-id"}, "photos", "batchQueryFiles", "", "meta=caller"},
    {"GET", "/api/v2/photo-backup/:deviceId/scan-ready", {"device-id"}, "photos", "isScanReady", "", "meta=caller"},
    {"POST", "/api/v2/photo-backup/:deviceId/organize", {"device-id"}, "photos", "triggerOrganize", "", "meta=caller"},
    {"GET", "/api/v2/photo-backup/:deviceId/organize", {"device-id"}, "photos", "getOrganizeProgress", "", "meta=caller"},
    {"DELETE", "/api/v2/photo-backup/:deviceId/organize", {"device-id"}, "photos", "stopOrganize", "", "meta=caller"},
    {"GET", "/api/v2/photo-backup/:deviceId/preferences", {"device-id"}, "photos", "getPreferences", "", "meta=caller"},
    {"PUT", "/api/v2/photo-backup/:deviceId/preferences", {"device-id"}, "photos", "putPreferences", "", "meta=caller"},
    {"GET", "/api/v2/services/rsync/settings", {"manager"}, "rsync", "getSettings", ""},
    {"PUT", "/api/v2/services/rsync/settings", {"manager"}, "rsync", "updateSettings", ""},
    {"PATCH", "/api/v2/services/rsync/settings", {"manager"}, "rsync", "patchSettings", ""},
    {"GET", "/api/v2/drives/deduplication-ratio-estimations", {"owner"}, "drives", "GetDeduplicationRatioEstimations", "zfs", "meta=caller"},
    {"POST", "/api/v2/drives/:driveId/deduplication-ratio-estimations", {"owner"}, "drives", "CreateDeduplicationRatioEstimation", "zfs", "meta=id:driveId"},
    {"GET", "/api/v2/drives/:driveId/deduplication-ratio-estimations", {"owner"}, "drives", "GetDeduplicationRatioEstimationsByDriveID", "zfs", "meta=id:driveId"},
    {"DELETE", "/api/v2/drives/:driveId/deduplication-ratio-estimations/:taskId", {"owner"}, "drives", "DeleteDeduplicationRatioEstimation", "zfs", "meta=id:driveId"},
    {"GET", "/api/v2/expansions/info", {}, "expansion", "getExpansionsInfo", "zfs"},
    {"POST", "/api/v2/iscsi/luns", {"iscsi", "manager"}, "iscsi", "createLUN", ""},
    {"GET", "/api/v2/iscsi/luns", {"iscsi", "manager"}, "iscsi", "listLUNs", ""},
    {"GET", "/api/v2/iscsi/luns/:lunId", {"iscsi", "manager"}, "iscsi", "getLUN", ""},
    {"PATCH", "/api/v2/iscsi/luns/:lunId", {"iscsi", "manager"}, "iscsi", "updateLUN", ""},
    {"DELETE", "/api/v2/iscsi/luns/:lunId", {"iscsi", "manager"}, "iscsi", "deleteLUN", ""},
    {"POST", "/api/v2/iscsi/host-groups", {"iscsi", "manager"}, "iscsi", "createHostGroup", ""},
    {"GET", "/api/v2/iscsi/host-groups", {"iscsi", "manager"}, "iscsi", "listHostGroups", ""},
    {"GET", "/api/v2/iscsi/host-groups/:hostGroupId", {"iscsi", "manager"}, "iscsi", "getHostGroup", ""},
    {"PATCH", "/api/v2/iscsi/host-groups/:hostGroupId", {"iscsi", "manager"}, "iscsi", "updateHostGroup", ""},
    {"DELETE", "/api/v2/iscsi/host-groups/:hostGroupId", {"iscsi", "manager"}, "iscsi", "deleteHostGroup", ""},
  };
  // The table is returned whole, including rows that do not apply to the present system; a caller
  // that registers routes has to ask Exists for each row.
  return rows;
}

// Decides whether a route is there at all under the given conditions, which is a different
// question from whether a caller may use it: guards and access words play no part here. It reads
// only its two arguments, so the same row and conditions give the same answer each time. The
// condition is a word in the table and is compared by exact text; a new word needs a branch here
// besides its place in the table.
bool Exists(const TreeRow& row, const Conditions& c) {
  // Rows that name no condition exist everywhere. Without this line they would run through to the
  // end and be dropped, and with them most of the table.
  if (row.condition.empty()) return true;
  // Covers the two routes for made-up and posted system events, which are there only when the
  // testing flag is set, even for a manager.
  if (row.condition == "testing") return c.testing;
  // Besides the cache routes under "/storage/zfs", this covers the deduplication estimates and the
  // expansion info, which have no counterpart for other systems.
  if (row.condition == "zfs") return c.zfs;
  // The exact opposite of the line above, so of each pair of cache rows one exists and never both.
  // With c.zfs set, createCache is reached by "/api/v2/storage/zfs/pools/cache"; without it, by
  // "/api/v2/storage/pools/:poolId/cache". The same holds for updateCache, removeCache and
  // eraseCacheSlot, and a change to one row of a pair needs a look at the other.
  if (row.condition == "not-zfs") return !c.zfs;
  // Applies to the two rows of the "instantsupport" family, which list issues and mark one as
  // submitted.
  if (row.condition == "instant-support") return c.instant_support;
  // An unknown or misspelled word hides the route instead of showing it everywhere. Nothing is
  // reported, so when a new route cannot be found, its condition is worth comparing with the words
  // above.
  return false;
}

}  // namespace tavix::api::routes
