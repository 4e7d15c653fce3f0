// The configuration-service schema against tables written from the protocol's
// description: the envelopes with every member's number, the operation and status codes,
// and the messages the drive operations send, rather than what the generated code says.
#include <gtest/gtest.h>

#include "tavix-protobufs/testing/schema_table.h"
#include "tavix/drive/tvdc/v1/tvdc.pb.h"

namespace {

namespace tvdc = tavix::drive::tvdc::v1;
using tavix::protobufs::testing::CheckSchemaTable;

constexpr const char* kEnvelopes = R"(
package tavix.drive.tvdc.v1
message Request
  1 op Op
  2 dfree DFreeTarget oneof:msg
  3 drive_create DriveCreate oneof:msg
  4 drive_delete DriveDelete oneof:msg
  5 drive_rename DriveRename oneof:msg
  6 drive_quota_get DriveQuotaGet oneof:msg
  7 drive_quota_set DriveQuotaSet oneof:msg
  8 user_del UserDel oneof:msg
  9 user_add UserAdd oneof:msg
  10 user_passwd UserPasswd oneof:msg
  11 user_on UserOn oneof:msg
  12 user_off UserOff oneof:msg
  13 samba_admin_add SambaAdminAdd oneof:msg
  14 samba_admin_delete SambaAdminDelete oneof:msg
  15 samba_drive_on SambaDriveOn oneof:msg
  16 samba_drive_off SambaDriveOff oneof:msg
  17 samba_share_update SambaShareUpdate oneof:msg
  18 samba_share_delete SambaShareDelete oneof:msg
  19 service_state ServiceStateRequest oneof:msg
  20 drive_workspace_init DriveWorkspaceInit oneof:msg
  21 drive_quota_group_get DriveQuotaGroupGet oneof:msg
  22 drive_backup DriveBackupRequest oneof:msg
  23 drive_restore DriveRestoreRequest oneof:msg
  24 qx_user_completion QXUserCompletion oneof:msg
  25 drive_snapshot_take DriveSnapshotTake oneof:msg
  26 drive_snapshot_delete DriveSnapshotDelete oneof:msg
  27 drive_snapshot_restore DriveSnapshotRestore oneof:msg
  28 drive_snapshot_coverage_get DriveSnapshotCoverageGet oneof:msg
  29 qx_user_rollback QXUserRollback oneof:msg
  30 drive_move_to_trash DriveMoveToTrash oneof:msg
  31 drive_empty_trash DriveEmptyTrash oneof:msg
  32 feature FeatureRequest oneof:msg
  33 samba_shadow_share SambaShadowShare oneof:msg
  34 drive_deletion_commit DriveDeletionCommit oneof:msg
  35 drive_ecryptfs_mount DriveEcryptfsMount oneof:msg
  36 drive_ecryptfs_unmount DriveEcryptfsUnmount oneof:msg
  37 drive_ecryptfs_mount_find DriveEcryptfsMountFind oneof:msg
  38 drive_encryption_lock DriveEncryptionLock oneof:msg
  39 drive_encryption_unlock DriveEncryptionUnlock oneof:msg
  40 drive_bind_mount DriveBindMount oneof:msg
  41 nfs_export_config NFSExportConfig oneof:msg
  42 replace_all_nfs_export_configs ReplaceAllNFSExportConfigsRequest oneof:msg
  43 samba_user_permission_list SambaUserPermissionList oneof:msg
  44 drive_workspace_close DriveWorkspaceClose oneof:msg
  45 samba_ad_enable SambaADEnable oneof:msg
  46 samba_ad_disable SambaADDisable oneof:msg
  47 samba_ad_username_map SambaADUsernameMap oneof:msg
  48 drive_prop_get DrivePropGet oneof:msg
  49 drive_prop_set DrivePropSet oneof:msg
  50 rsync_user_add RsyncUserAdd oneof:msg
  51 rsync_user_del RsyncUserDel oneof:msg
  52 rsync_user_passwd RsyncUserPasswd oneof:msg
  53 rsync_config_replace_all RsyncConfigReplaceAll oneof:msg
  54 samba_user_share SambaUserShare oneof:msg
  55 samba_sid_resolve SambaSidResolve oneof:msg
  56 samba_group_provision SambaGroupProvision oneof:msg
  57 samba_uid_resolve SambaUidResolve oneof:msg
  58 samba_get_local_sid SambaGetLocalSid oneof:msg
  59 user_add_with_sid UserAddWithSid oneof:msg
  60 samba_set_fullname SambaSetFullname oneof:msg
  61 samba_group_map SambaGroupMap oneof:msg
  62 samba_group_unmap SambaGroupUnmap oneof:msg
  63 samba_group_map_reconcile SambaGroupMapReconcile oneof:msg
  64 samba_group_deprovision SambaGroupDeprovision oneof:msg
  65 samba_exposure SambaExposure oneof:msg
  66 cgroup_attach CgroupAttach oneof:msg
  67 worm_seal WormSeal oneof:msg
  68 worm_extend WormExtend oneof:msg
  69 worm_convert_immutable WormConvertImmutable oneof:msg
  70 worm_autolock_roll_and_diff WormAutolockRollAndDiff oneof:msg
  71 worm_autolock_reset WormAutolockReset oneof:msg
  72 worm_snapshot_hold WormSnapshotHold oneof:msg
  73 worm_snapshot_hold_get WormSnapshotHoldGet oneof:msg
  74 rsync_uid_ensure RsyncUidEnsure oneof:msg
  75 nfs_export_config_delete_batch NFSExportConfigDeleteBatchRequest oneof:msg
  76 samba_share_update_batch SambaShareUpdateBatch oneof:msg
message Reply
  1 status_code StatusCode
  2 dfree DFreeStat oneof:msg
  3 drive_quota DriveQuotaGetResponse oneof:msg
  4 service_state ServiceStateResponse oneof:msg
  5 drive_snapshot_coverage DriveSnapshotCoverageGetResponse oneof:msg
  6 state FeatureStateResponse oneof:msg
  7 smaba_shadow_share_list SambaShadowShareListResponse oneof:msg
  8 drive_ecryptfs_mount_find DriveEcryptfsMountFindResponse oneof:msg
  9 nfs_export_config_list NFSExportConfigListResponse oneof:msg
  10 nfs_exportfs_result NFSExportfsResult oneof:msg
  11 samba_ad_test_result SambaADTestResult oneof:msg
  12 samba_ad_enable_result SambaADEnableResult oneof:msg
  13 drive_prop_response DrivePropResponse oneof:msg
  14 samba_user_share_list SambaUserShareListResponse oneof:msg
  15 samba_sid_resolve SambaSidResolveResponse oneof:msg
  16 samba_group_provision SambaGroupProvisionResponse oneof:msg
  17 samba_uid_resolve SambaUidResolveResponse oneof:msg
  18 samba_get_local_sid SambaGetLocalSidResponse oneof:msg
  19 samba_group_map_reconcile SambaGroupMapReconcileResponse oneof:msg
  20 worm_autolock_roll_and_diff WormAutolockRollAndDiffResponse oneof:msg
  21 worm_snapshot_hold_get WormSnapshotHoldGetResponse oneof:msg
  22 rsync_uid_ensure RsyncUidEnsureResponse oneof:msg
  23 nfs_active_connections NFSActiveConnectionsResult oneof:msg
enum Op = 0 OP_UNSPECIFIED, 1 OP_DISK_FREE_DEPRECATE, 2 OP_DRIVE_CREATE, 3 OP_DRIVE_DELETE, 4 OP_DRIVE_RENAME, 5 OP_DRIVE_QUOTA_SET, 6 OP_DRIVE_QUOTA_GET, 7 OP_SAMBA_ADMINADD, 8 OP_SAMBA_ADMINDEL, 9 OP_SAMBA_ACTIVATE, 10 OP_SAMBA_DEACTIVATE, 11 OP_SAMBA_DRIVEON, 12 OP_SAMBA_DRIVEOFF, 13 OP_SAMBA_START, 14 OP_SAMBA_STOP, 15 OP_SAMBA_RELOAD, 16 OP_SAMBA_RESTART, 17 OP_SAMBA_USERON, 18 OP_SAMBA_USEROFF, 19 OP_LINUX_USERADD, 20 OP_LINUX_USERDEL, 21 OP_LINUX_USERPASSWD, 22 OP_LINUX_USERRENAME, 23 OP_SAMBA_SHAREUPDATE, 24 OP_SAMBA_SHAREDELETE, 25 OP_LINUX_SERVICESTATE, 26 OP_SAMBA_SHAREREGEN, 27 OP_DRIVE_WORKSPACE_INIT, 28 OP_DRIVE_QUOTA_GROUP_GET, 29 OP_DRIVE_BACKUP, 30 OP_DRIVE_RESTORE, 31 OP_QX_USER_COMPLETE, 32 OP_DRIVE_SNAPSHOT_TAKE, 33 OP_DRIVE_SNAPSHOT_DELETE, 34 OP_DRIVE_SNAPSHOT_RESTORE, 35 OP_DRIVE_SNAPSHOT_COVERAGE_GET, 36 OP_QX_USER_ROLLBACK, 37 OP_SAMBA_TIME_MACHINE_ACTIVATE, 38 OP_SAMBA_TIME_MACHINE_DEACTIVATE, 39 OP_DRIVE_MOVE_TO_TRASH, 40 OP_DRIVE_EMPTY_TRASH, 41 OP_FEATURE_ACTIVATE, 42 OP_FEATURE_DEACTIVATE, 43 OP_FEATURE_STATE_GET, 44 OP_SAMBA_SHADOW_SHARE_LIST, 45 OP_SAMBA_SHADOW_SHARE_UPDATE, 46 OP_SAMBA_SHADOW_SHARE_DELETE, 47 OP_SAMBA_SHADOW_SHARE_REGEN, 48 OP_DRIVE_DELETION_COMMIT, 49 OP_DRIVE_ECRYPTFS_MOUNT, 50 OP_DRIVE_ECRYPTFS_UNMOUNT, 51 OP_DRIVE_ECRYPTFS_MOUNT_FIND, 52 OP_DRIVE_ENCRYPTION_LOCK, 53 OP_DRIVE_ENCRYPTION_UNLOCK, 54 OP_DRIVE_BIND_MOUNT, 55 OP_NFS_ACTIVATE, 56 OP_NFS_DEACTIVATE, 57 OP_NFS_EXPORT_CONFIG_LIST, 58 OP_NFS_EXPORT_CONFIG_UPDATE, 59 OP_NFS_EXPORT_CONFIG_DELETE, 60 OP_NFS_EXPORT_CONFIG_REGEN, 61 OP_NFS_EXPORT_CONFIG_REPLACE_ALL, 62 OP_SAMBA_USER_PERMISSION_SYNC, 63 OP_DRIVE_WORKSPACE_CLOSE, 64 OP_SAMBA_AD_TEST, 65 OP_SAMBA_AD_ENABLE, 66 OP_SAMBA_AD_DISABLE, 67 OP_SAMBA_AD_UPDATE_USERNAME_MAP, 68 OP_DRIVE_PROP_GET, 69 OP_DRIVE_PROP_SET, 70 OP_RSYNC_USER_ADD, 71 OP_RSYNC_USER_DEL, 72 OP_RSYNC_USER_PASSWD, 73 OP_RSYNC_CONFIG_REPLACE_ALL, 74 OP_SAMBA_USER_SHARE_LIST, 75 OP_SAMBA_USER_SHARE_UPDATE, 76 OP_SAMBA_USER_SHARE_DELETE, 77 OP_SAMBA_USER_SHARE_REGEN, 78 OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE, 79 OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE, 80 OP_SAMBA_SID_RESOLVE, 81 OP_SAMBA_GROUP_PROVISION, 82 OP_SAMBA_UID_RESOLVE, 83 OP_SAMBA_GET_LOCAL_SID, 84 OP_SAMBA_USER_ADD_WITH_SID, 85 OP_SAMBA_SET_FULLNAME, 86 OP_SAMBA_GROUP_MAP, 87 OP_SAMBA_GROUP_UNMAP, 88 OP_SAMBA_GROUP_MAP_RECONCILE, 89 OP_SAMBA_GROUP_DEPROVISION, 90 OP_SAMBA_EXPOSURE, 91 OP_CGROUP_ATTACH, 92 OP_WORM_SEAL, 93 OP_WORM_EXTEND, 94 OP_WORM_CONVERT_IMMUTABLE, 95 OP_WORM_AUTOLOCK_ROLL_AND_DIFF, 96 OP_WORM_AUTOLOCK_RESET, 97 OP_WORM_SNAPSHOT_HOLD, 98 OP_WORM_SNAPSHOT_HOLD_GET, 99 OP_RSYNC_UID_ENSURE, 100 OP_NFS_EXPORT_CONFIG_DELETE_BATCH, 101 OP_NFS_ACTIVE_CONNECTIONS, 102 OP_SAMBA_SHARE_UPDATE_BATCH, 1000 OP_FOR_ALL, 1001 OP_DISK_FREE
enum StatusCode = 0 STATUS_CODE_UNSPECIFIED, 100 STATUS_CODE_CONTINUE, 101 STATUS_CODE_SWITCHING_PROTOCOLS, 102 STATUS_CODE_PROCESSING, 200 STATUS_CODE_OK, 201 STATUS_CODE_CREATED, 202 STATUS_CODE_ACCEPTED, 203 STATUS_CODE_NONAUTHORITATIVE_INFORMATION, 204 STATUS_CODE_NO_CONTENT, 205 STATUS_CODE_RESET_CONTENT, 206 STATUS_CODE_PARTIAL_CONTENT, 207 STATUS_CODE_MULTI_STATUS, 208 STATUS_CODE_ALREADY_REPORTED, 226 STATUS_CODE_IM_USED, 300 STATUS_CODE_MULTIPLE_CHOICES, 301 STATUS_CODE_MOVED_PERMANENTLY, 302 STATUS_CODE_FOUND, 303 STATUS_CODE_SEE_OTHER, 304 STATUS_CODE_NOT_MODIFIED, 305 STATUS_CODE_USE_PROXY, 307 STATUS_CODE_TEMPORARY_REDIRECT, 308 STATUS_CODE_PERMANENT_REDIRECT, 400 STATUS_CODE_BAD_REQUEST, 401 STATUS_CODE_UNAUTHORIZED, 402 STATUS_CODE_PAYMENT_REQUIRED, 403 STATUS_CODE_FORBIDDEN, 404 STATUS_CODE_NOT_FOUND, 405 STATUS_CODE_METHOD_NOT_ALLOWED, 406 STATUS_CODE_NOT_ACCEPTABLE, 407 STATUS_CODE_PROXY_AUTHENTICATION_REQUIRED, 408 STATUS_CODE_REQUEST_TIMEOUT, 409 STATUS_CODE_CONFLICT, 410 STATUS_CODE_GONE, 411 STATUS_CODE_LENGTH_REQUIRED, 412 STATUS_CODE_PRECONDITION_FAILED, 413 STATUS_CODE_PAYLOAD_TOO_LARGE, 414 STATUS_CODE_REQUEST_URI_TOO_LONG, 415 STATUS_CODE_UNSUPPORTED_MEDIA_TYPE, 416 STATUS_CODE_REQUESTED_RANGE_NOT_SATISFIABLE, 417 STATUS_CODE_EXPECTATION_FAILED, 418 STATUS_CODE_IM_A_TEAPOT, 421 STATUS_CODE_MISDIRECTED_REQUEST, 422 STATUS_CODE_UNPROCESSABLE_ENTITY, 423 STATUS_CODE_LOCKED, 424 STATUS_CODE_FAILED_DEPENDENCY, 426 STATUS_CODE_UPGRADE_REQUIRED, 428 STATUS_CODE_PRECONDITION_REQUIRED, 429 STATUS_CODE_TOO_MANY_REQUESTS, 431 STATUS_CODE_REQUEST_HEADER_FIELDS_TOO_LARGE, 444 STATUS_CODE_CONNECTION_CLOSED_WITHOUT_RESPONSE, 451 STATUS_CODE_UNAVAILABLE_FOR_LEGAL_REASONS, 499 STATUS_CODE_CLIENT_CLOSED_REQUEST, 500 STATUS_CODE_INTERNAL_SERVER_ERROR, 501 STATUS_CODE_NOT_IMPLEMENTED, 502 STATUS_CODE_BAD_GATEWAY, 503 STATUS_CODE_SERVICE_UNAVAILABLE, 504 STATUS_CODE_GATEWAY_TIMEOUT, 505 STATUS_CODE_HTTP_VERSION_NOT_SUPPORTED, 506 STATUS_CODE_VARIANT_ALSO_NEGOTIATES, 507 STATUS_CODE_INSUFFICIENT_STORAGE, 508 STATUS_CODE_LOOP_DETECTED, 510 STATUS_CODE_NOT_EXTENDED, 511 STATUS_CODE_NETWORK_AUTHENTICATION_REQUIRED, 599 STATUS_CODE_NETWORK_CONNECT_TIMEOUT_ERROR
enum QuotaGroup = QUOTA_GROUP_UNSPECIFIED 0, QUOTA_GROUP_GLOBAL 1, QUOTA_GROUP_PERSONAL_DRIVE 2, QUOTA_GROUP_SHARE_DRIVE 3, QUOTA_GROUP_INTERNAL 4
message DriveCreate
  1 path string
  2 uid string
  3 gid string
  4 with_data_checksum bool
  5 prop Prop
  6 with_encryption_password string
message FeatureRequest
  1 feature Feature
message FeatureStateResponse
  1 state FeatureState
message SambaGroupProvisionResponse
  1 ok bool
)";

// The operations' own messages that the protocol's description gives as tables.
constexpr const char* kOperationMessages = R"(
package tavix.drive.tvdc.v1
message DriveSnapshotTake
  1 path string
  2 name string
  3 custom_destination string optional
  4 with_write_permission bool
message DriveSnapshotDelete
  1 path string
  2 with_deferred_deletion bool
  3 custom_deferred_deletion_name string optional
message DriveSnapshotRestore
  1 snapshot_path string
  2 restore_path string
  3 with_deferred_deletion bool
  4 with_readonly_permission bool
message DriveEcryptfsMount
  1 password string
  2 encrypted_dir string
  3 mount_point string
  4 mount_type EcryptfsMountType optional
message DriveEncryptionUnlock
  1 password string
  2 path string
  3 mount_type EcryptfsMountType optional
message DriveConfig
  1 configs Config repeated
message Config
  1 linux_config LinuxConfig oneof:oneof_config
  2 samba_config SambaConfig oneof:oneof_config
message SambaConfig
  1 db bytes
  2 machine_sid string
  3 passdb_tdb bytes
  4 group_mapping_tdb bytes
message LinuxConfig
  1 linux_user LinuxUser repeated
message LinuxUser
  1 username string
  2 password LinuxPassword
  3 permission LinuxPermission
  4 gecos string
  5 shell_path string
message LinuxPermission
  1 uid string
  2 gid string
  3 has_samba bool
  4 has_samba_admin bool
  5 has_policy bool
message LinuxPassword
  1 password string
  2 last_change string
  3 min_passed string
  4 max_passed string
  5 warn string
  6 inactive string
  7 expire string
  8 flag string
message UserAdd
  1 username string
  2 password string
  3 with_samba_access bool
  4 with_personal_drive_access bool
  5 root_path string
message UserAddWithSid
  1 username string
  2 password string
  3 rid uint32
  4 with_personal_drive_access bool
  5 root_path string
  6 login_disabled bool
message QXUserCompletion
  1 username string
  2 new_username string
  3 password string
  4 with_personal_drive_access bool
  5 root_path string
  6 additional_usernames_for_smb_session_kill string repeated
  7 rid uint32
message QXUserRollback
  1 username string
  2 qx_username string
  3 root_path string
  4 additional_usernames_for_smb_session_kill string repeated
message SambaADEnable
  1 domain string
  2 self_ip string
  3 username string
  4 password string
  5 workgroup string
message SambaADDisable
  3 username string
  4 password string
message SambaADUsernameMapEntry
  1 unix_name string
  2 client_name string
message SambaADTestResult
  1 winbind_installed bool
  2 winbind_active bool
  3 hosts_config SambaADConfigStatus
  4 krb5_config SambaADConfigStatus
  5 samba_config SambaADConfigStatus
  6 test_join bool
  7 winbind_ping bool
  8 domain string
  9 workgroup string
message SambaADEnableResult
  1 error_code SambaADErrorCode
  2 message string
message SambaDriveOn
  1 username string
  2 additional_usernames_for_smb_session_kill string repeated
message SambaShareUpdate
  1 uuid string
  2 payload_path string
message SambaShareUpdateBatch
  1 items SambaShareUpdate repeated
message SambaShadowShare
  1 name string
  2 valid_user string
  3 map_to_user string
  4 root_path string
  5 is_encrypted bool
  6 filesystem SambaShareFilesystem
message SambaUserShare
  1 username string
  2 root_path string
  3 is_encrypted bool
  4 filesystem SambaShareFilesystem
message SambaUserPermissionList
  1 samba_user_permissions SambaUserPermission repeated
message SambaUserPermission
  1 username string
  2 has_samba_access bool
  3 has_personal_drive bool
  4 is_admin bool
message ReplaceAllNFSExportConfigsRequest
  1 configs NFSExportConfig repeated
  2 max_protocol_version string optional
  3 domain_name string optional
message WormSeal
  1 path string
  2 append_only bool
  3 retention_atime_sec int64
message WormAutolockRollAndDiff
  1 data_root string
  2 advance_previous bool
message WormSnapshotHold
  1 path string
  2 name string
  3 expiry_sec int64
message WormAutolockRollAndDiffResponse
  1 changes WormDiffEntry repeated
  2 cold_seed_required bool
  3 not_mounted bool
message WormDiffEntry
  1 change_type string
  2 file_type string
  3 path string
  4 old_path string
)";

TEST(ConfigServiceSchema, EnvelopesAndCodesMatchTheirTable) { CheckSchemaTable(kEnvelopes); }

TEST(ConfigServiceSchema, OperationMessagesMatchTheirTable) { CheckSchemaTable(kOperationMessages); }

TEST(ConfigServiceSchema, WireFormOfTheEnvelopes) {
  // An operation without a member encodes its code alone; free space is 1001, not 1.
  tvdc::Request free_space;
  free_space.set_op(tvdc::OP_DISK_FREE);
  EXPECT_EQ(free_space.SerializeAsString(), std::string("\x08\xe9\x07", 3));
  tvdc::Request regen;
  regen.set_op(tvdc::OP_SAMBA_SHAREREGEN);
  EXPECT_EQ(regen.SerializeAsString(), std::string("\x08\x1a", 2));

  // Members of the oneof replace each other.
  tvdc::Request req;
  req.mutable_drive_create()->set_path("/volume/p/a");
  req.mutable_drive_delete();
  EXPECT_EQ(req.msg_case(), tvdc::Request::kDriveDelete);
  EXPECT_FALSE(req.has_drive_create());

  // A status without a name keeps its number.
  tvdc::Reply reply;
  ASSERT_TRUE(reply.ParseFromString(std::string("\x08\xab\x02", 3)));
  EXPECT_EQ(static_cast<int>(reply.status_code()), 299);
  EXPECT_EQ(tvdc::StatusCode_descriptor()->FindValueByNumber(299), nullptr);
}

}  // namespace
