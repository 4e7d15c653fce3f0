#include "internal/remotebackup/errors.h"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "pkg/rclone/answers.h"

namespace tavix::remotebackup {
namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The errors a combined failure holds, wherever the combination sits in the chain;
// a failure that combines nothing is its own single member.
std::vector<const pellix::Error*> Members(const pellix::Error& err) {
  for (const pellix::Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->joined().empty()) {
      std::vector<const pellix::Error*> out;
      for (const auto& j : e->joined()) {
        auto inner = Members(j);
        out.insert(out.end(), inner.begin(), inner.end());
      }
      return out;
    }
  }
  return {&err};
}

struct Row {
  std::array<const Sentinel*, 2> errs;
  std::string_view value;
};

const std::vector<Row>& CodeRows() {
  static const std::vector<Row> rows{
      {{&kErrConnFailed}, "CONN_FAILED"},
      {{&kErrDstNotFound, &kErrSMBMountFailed}, "DST_NOT_FOUND"},
      {{&kErrSMBSigningRequired}, "SMB_SIGNING_REQUIRED"},
      {{&kErrSrcNotFound}, "SRC_NOT_FOUND"},
      {{&kErrSrcLocked}, "DRIVES_LOCKED"},
      {{&kErrDstDriveLocked}, "DST_DRIVE_LOCKED"},
      {{&kErrDstDriveDeactivated}, "DST_DRIVE_DEACTIVATED"},
      {{&kErrDstDriveEjected}, "DST_DRIVE_EJECTED"},
      {{&kErrDriveMigrating}, "DRIVE_MIGRATING"},
      {{&kErrEncryptedNameTooLong}, "ENCRYPTED_NAME_TOO_LONG"},
      {{&kErrWormOverwriteNotAllowed}, "WORM_OVERWRITE_NOT_ALLOWED"},
      {{&kErrMultiErrors}, "MULTI_ERRORS"},
      {{&kErrNeedReauth}, "NEED_REAUTH"},
      {{&kErrInvalidToken, &kErrTokenExpired}, "INVALID_TOKEN"},
      {{&kErrStorageQuotaExceeded}, "STORAGE_QUOTA_EXCEEDED"},
      {{&kXQSQuotaExceeded}, "XQS_QUOTA_EXCEEDED"},
      {{&kXQSInsufficientStorage}, "XQS_INSUFFICIENT_STORAGE"},
      {{&kXQSNoSubscription}, "XQS_NO_SUBSCRIPTION"},
      {{&kXQSSubscriptionExpired}, "XQS_SUBSCRIPTION_EXPIRED"},
      {{&kXQSDeviceSuspended}, "XQS_SUSPENDED"},
      {{&kErrRemoteAccessDisabled}, "REMOTE_ACCESS_DISABLED"},
      {{&kErrTaskRunWhileRenaming}, "TASK_RUN_WHILE_RENAMING"},
      {{&kErrTaskModifyWhileRunning}, "TASK_MODIFY_WHILE_RUNNING"},
      {{&kErrTaskDeleted}, "TASK_DELETED"},
      {{&kErrXQSTaskPaused}, "XQS_TASK_PAUSED"},
      {{&kErrRemoteTypeImmutable}, "REMOTE_TYPE_IMMUTABLE"},
      {{&kErrInvalidBucketName}, "INVALID_BUCKET_NAME"},
      {{&kErrInvalidAccessKey}, "INVALID_ACCESS_KEY"},
      {{&kErrInvalidSecretKey}, "INVALID_SECRET_KEY"},
      {{&kErrInsufficientAccess}, "INSUFFICIENT_ACCESS"},
      {{&kErrStorageCapExceeded}, "STORAGE_CAP_EXCEEDED"},
      {{&kErrTransactionCapExceeded}, "TRANSACTION_CAP_EXCEEDED"},
      {{&kErrBucketAlreadyExists}, "BUCKET_ALREADY_EXISTS"},
      {{&kErrRateLimitExceeded}, "RATE_LIMIT_EXCEEDED"},
      {{&kErrSrcDstOverlap}, "SRC_DST_OVERLAP"},
      {{&kErrRsyncAuthFailed}, "AUTH_FAILED"},
      {{&kErrRsyncSrcServerInaccessible}, "RSYNC_SRC_SERVER_INACCESSIBLE"},
      {{&kErrSrcNFSIsolated}, "SRC_NFS_ISOLATED"},
      {{&kErrDstNFSIsolated}, "DST_NFS_ISOLATED"},
      {{&kErrXQSDriveLocked}, "DRIVE_LOCKED"},
      {{&kErrXQSDriveNFSIsolated}, "DRIVE_ISOLATED"},
  };
  return rows;
}

// The reauthentication row is decided by the remote type, outside this table.
const std::vector<Row>& EventRows() {
  static const std::vector<Row> rows{
      {{&kErrConnFailed}, "remoteBackupTaskRunConnFailed"},
      {{&kErrDstNotFound, &kErrSMBMountFailed}, "remoteBackupTaskRunDstNotFound"},
      {{&kErrSrcNotFound}, "remoteBackupTaskRunSrcNotFound"},
      {{&kErrSrcLocked}, "remoteBackupTaskRunDrivesLocked"},
      {{&kErrStorageQuotaExceeded, &kXQSQuotaExceeded}, "remoteBackupTaskRunDstStorageFull"},
      {{&kErrRateLimitExceeded}, "remoteBackupTaskRunRateLimitExceeded"},
      {{&kErrRemoteAccessDisabled}, "remoteBackupTaskRunRemoteAccessDisabled"},
      {{&kErrNeedReauth}, ""},
      {{&kErrInvalidToken, &kErrTokenExpired}, "remoteBackupTaskRunAuthFailed"},
      {{&kErrMultiErrors}, "remoteBackupTaskRunMultiErrors"},
      {{&kErrStorageCapExceeded, &kErrTransactionCapExceeded}, "remoteBackupTaskRunB2LimitExceeded"},
      {{&kErrDstDriveLocked}, "remoteBackupTaskRunDstDriveLocked"},
      {{&kErrDstDriveDeactivated}, "remoteBackupTaskRunDstDriveDeactivated"},
      {{&kErrDstDriveEjected}, "remoteBackupTaskRunDstDriveEjected"},
      {{&kErrRsyncAuthFailed}, "remoteBackupTaskRunAuthFailed"},
      {{&kErrRsyncSrcServerInaccessible}, "remoteBackupTaskRunRsyncSrcServerInaccessible"},
      {{&kErrSrcNFSIsolated, &kErrXQSDriveNFSIsolated}, "remoteBackupTaskRunDrivesNFSIsolated"},
      {{&kErrDstNFSIsolated}, "remoteBackupTaskRunDstDriveNFSIsolated"},
      {{&kErrEncryptedNameTooLong}, "remoteBackupTaskRunEncryptedNameTooLong"},
      {{&kErrXQSDriveLocked}, "remoteBackupTaskRunDrivesLocked"},
  };
  return rows;
}

const Row* FirstRow(const std::vector<Row>& rows, const pellix::Error& err) {
  for (const auto& r : rows) {
    for (const Sentinel* s : r.errs) {
      if (s != nullptr && pellix::Is(err, *s)) return &r;
    }
  }
  return nullptr;
}

std::string_view MemberCode(const pellix::Error& err) {
  if (const Row* r = FirstRow(CodeRows(), err)) return r->value;
  if (IsCloudUnreachable(err)) return "CLOUD_UNREACHABLE";
  return "FAILED";
}

std::string_view ReauthEventType(std::string_view remote_type) {
  static constexpr std::array<std::string_view, 7> cloud{"b2", "s3", "xqs", "wasabi", "dropbox", "oneDrive", "googleDrive"};
  static constexpr std::array<std::string_view, 3> server{"smb", "rsync", "knav"};
  for (auto t : cloud) {
    if (t == remote_type) return "remoteBackupTaskRunInvalidCloudCredentials";
  }
  for (auto t : server) {
    if (t == remote_type) return "remoteBackupTaskRunInvalidServerCredentials";
  }
  return "remoteBackupTaskRunAuthFailed";
}

std::string_view MemberEventType(const pellix::Error& err, std::string_view remote_type) {
  const Row* r = FirstRow(EventRows(), err);
  if (r == nullptr) return "remoteBackupTaskRunFailed";
  if (r->errs[0] == &kErrNeedReauth) return ReauthEventType(remote_type);
  return r->value;
}

// The common value of all members, or `multi` as soon as two differ.
template <typename F>
std::string Common(const pellix::Error& err, std::string_view multi, F&& of) {
  std::optional<std::string_view> found;
  for (const pellix::Error* m : Members(err)) {
    std::string_view v = of(*m);
    if (found && *found != v) return std::string(multi);
    found = v;
  }
  return std::string(found.value_or(""));
}

}  // namespace

S3CompatibleServerError ParseInvalidBucketNameError(const pellix::Error& rclone_err) {
  const RcloneError* rc = pellix::DetailOf<RcloneError>(rclone_err);
  const pkg::rclone::RcloneError* client = rc == nullptr ? pellix::DetailOf<pkg::rclone::RcloneError>(rclone_err) : nullptr;
  const std::string whole = rclone_err.message();
  const std::string_view msg = rc != nullptr ? std::string_view(rc->err_msg)
                               : client != nullptr ? std::string_view(client->err_msg)
                                                   : std::string_view(whole);
  static constexpr std::string_view kInvalidBucket = "InvalidBucketName: ";
  static constexpr std::string_view kCreateFailed = "failed to create bucket: ";
  S3CompatibleServerError info;
  if (auto at = msg.find(kInvalidBucket); at != std::string_view::npos) {
    info.msg = std::string(msg.substr(at + kInvalidBucket.size()));
    info.code = "E_INVALID_BUCKET_NAME";
  } else if (auto at2 = msg.find(kCreateFailed); at2 != std::string_view::npos) {
    info.msg = std::string(msg.substr(at2 + kCreateFailed.size()));
    info.code = "E_INVALID_BUCKET_NAME";
  } else {
    info.msg = std::string(msg);
    info.code = "E_INTERNAL";
  }
  info.raw_err = rclone_err;
  return info;
}

bool IsCloudUnreachable(const pellix::Error& err) {
  return pellix::Is(err, kXQSCloudUnreachable) || pellix::Is(err, xqs::kErrCloudUnreachable);
}

bool IsTerminalCloudErr(const pellix::Error& err) {
  for (const auto* s : {&kXQSNoSubscription, &kXQSHostConflict, &kXQSQuotaExceeded, &kXQSSubscriptionExpired, &kXQSDeviceSuspended}) {
    if (pellix::Is(err, *s)) return true;
  }
  return false;
}

pellix::Error ParseRcloneError(pellix::Error err) {
  // The remote-control client's failures carry its own record of the daemon's answer.
  const RcloneError* rc = pellix::DetailOf<RcloneError>(err);
  const pkg::rclone::RcloneError* client = rc == nullptr ? pellix::DetailOf<pkg::rclone::RcloneError>(err) : nullptr;
  if (rc == nullptr && client == nullptr) return err;
  const std::string_view m = rc != nullptr ? std::string_view(rc->err_msg) : std::string_view(client->err_msg);
  struct Test {
    std::string_view part;
    const Sentinel* result;
  };
  static const std::array<Test, 7> first{{
      {"attempted logon is invalid", &kErrLogonInvalid},
      {"couldn't connect SMB", &kErrSMBConnFailed},
      {"couldn't initialize SMB", &kErrSMBMountFailed},
      {"can not mount SMB share", &kErrSMBMountFailed},
      {"directory not found", &kErrDirNotFound},
      {"permission denied", &kErrPermissionDenied},
      {"signing required", &kErrSMBSigningRequired},
  }};
  for (const auto& t : first) {
    if (Contains(m, t.part)) return *t.result;
  }
  if (pellix::Is(err, kAccessTokenExpired)) return kErrTokenExpired;
  if (Contains(m, "invalid authentication credentials") || Contains(m, "token expired and there's no refresh token") ||
      Contains(m, "invalid_access_token")) {
    return kErrInvalidToken;
  }
  if (Contains(m, "InvalidBucketName") || (Contains(m, "failed to create bucket") && Contains(m, "400 bad_request"))) {
    S3CompatibleServerError info = ParseInvalidBucketNameError(err);
    pellix::Error out(kS3CompatibleServerError, info.msg);
    return pellix::WithDetail(std::move(out), std::move(info));
  }
  static const std::array<Test, 10> second{{
      {"InvalidAccessKeyId", &kErrInvalidAccessKey},
      {"401 unauthorized", &kErrInvalidAccessKey},
      {"SignatureDoesNotMatch", &kErrInvalidSecretKey},
      {"401 bad_auth_token", &kErrInvalidSecretKey},
      {"AccessDenied", &kErrInsufficientAccess},
      {"403 storage_cap_exceeded", &kErrStorageCapExceeded},
      {"403 transaction_cap_exceeded", &kErrTransactionCapExceeded},
      {"BucketAlreadyExists", &kErrBucketAlreadyExists},
      {"400 duplicate_bucket_name", &kErrBucketAlreadyExists},
      {"StorageQuotaExceeded", &kErrStorageQuotaExceeded},
  }};
  for (const auto& t : second) {
    if (Contains(m, t.part)) return *t.result;
  }
  if (Contains(m, "RATE_LIMIT_EXCEEDED")) return kErrRateLimitExceeded;
  if (Contains(m, "rateLimitExceeded") && !Contains(m, "userRateLimitExceeded")) return kErrRateLimitExceeded;
  return err;
}

pellix::Error ClassifyRsyncClientError(pellix::Error err, const RsyncClientErrors& kinds) {
  const std::array<std::pair<const Sentinel*, const Sentinel*>, 4> map{{
      {kinds.auth, &kErrRsyncAuthFailed},
      {kinds.conn, &kErrRsyncSrcServerInaccessible},
      {kinds.src_not_found, &kErrSrcNotFound},
      {kinds.src_locked, &kErrSrcLocked},
  }};
  for (const auto& [from, to] : map) {
    if (from != nullptr && pellix::Is(err, *from)) return *to;
  }
  return err;
}

bool IsDestinationDriveError(const pellix::Error& err) {
  for (const Sentinel* s :
       {&kErrDstNotFound, &kErrDstDriveLocked, &kErrDstDriveDeactivated, &kErrDstDriveEjected, &kErrDriveMigrating}) {
    if (pellix::Is(err, *s)) return true;
  }
  return false;
}

bool IsAuthenticationError(const pellix::Error& err) {
  for (const Sentinel* s : {&kErrTokenExpired, &kErrInvalidToken, &kErrNeedReauth, &kErrInvalidAccessKey, &kErrInvalidSecretKey,
                            &kErrInsufficientAccess}) {
    if (pellix::Is(err, *s)) return true;
  }
  return false;
}

std::string ToErrCode(const std::optional<pellix::Error>& err) {
  if (!err) return "";
  return "E_" + Common(*err, "MULTI_ERRORS", [](const pellix::Error& m) { return MemberCode(m); });
}

std::string ToSysEventType(const std::optional<pellix::Error>& err, std::string_view remote_type) {
  if (!err) return "remoteBackupTaskRunCompleted";
  return Common(*err, "remoteBackupTaskRunMultiErrors", [&](const pellix::Error& m) { return MemberEventType(m, remote_type); });
}

}  // namespace tavix::remotebackup
