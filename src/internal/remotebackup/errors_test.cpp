// The remote backup error tables: rclone message translation, rsync client error
// translation, the error codes and the event types, each as a table of cases, and the
// rule that combined failures share one code or report multiple errors.
#include "internal/remotebackup/errors.h"

#include <gtest/gtest.h>

namespace tavix::remotebackup {
namespace {

pellix::Error Rclone(std::string msg, std::optional<pellix::Error> cause = std::nullopt) {
  pellix::Error e = cause ? pellix::Wrap(*cause, msg) : pellix::Error(msg);
  return pellix::WithDetail(std::move(e), RcloneError{.err_msg = std::move(msg), .status = 500, .path = "operations/list"});
}

TEST(ToErrCode, EveryTypedErrorHasItsCode) {
  struct Case {
    const Sentinel& err;
    std::string_view want;
  };
  const std::vector<Case> cases{
      {kErrConnFailed, "E_CONN_FAILED"},
      {kErrDstNotFound, "E_DST_NOT_FOUND"},
      {kErrSMBMountFailed, "E_DST_NOT_FOUND"},
      {kErrSMBSigningRequired, "E_SMB_SIGNING_REQUIRED"},
      {kErrSrcNotFound, "E_SRC_NOT_FOUND"},
      {kErrSrcLocked, "E_DRIVES_LOCKED"},
      {kErrDstDriveLocked, "E_DST_DRIVE_LOCKED"},
      {kErrDstDriveDeactivated, "E_DST_DRIVE_DEACTIVATED"},
      {kErrDstDriveEjected, "E_DST_DRIVE_EJECTED"},
      {kErrDriveMigrating, "E_DRIVE_MIGRATING"},
      {kErrEncryptedNameTooLong, "E_ENCRYPTED_NAME_TOO_LONG"},
      {kErrWormOverwriteNotAllowed, "E_WORM_OVERWRITE_NOT_ALLOWED"},
      {kErrMultiErrors, "E_MULTI_ERRORS"},
      {kErrNeedReauth, "E_NEED_REAUTH"},
      {kErrInvalidToken, "E_INVALID_TOKEN"},
      {kErrTokenExpired, "E_INVALID_TOKEN"},
      {kErrStorageQuotaExceeded, "E_STORAGE_QUOTA_EXCEEDED"},
      {kXQSQuotaExceeded, "E_XQS_QUOTA_EXCEEDED"},
      {kXQSInsufficientStorage, "E_XQS_INSUFFICIENT_STORAGE"},
      {kXQSNoSubscription, "E_XQS_NO_SUBSCRIPTION"},
      {kXQSSubscriptionExpired, "E_XQS_SUBSCRIPTION_EXPIRED"},
      {kXQSDeviceSuspended, "E_XQS_SUSPENDED"},
      {kErrRemoteAccessDisabled, "E_REMOTE_ACCESS_DISABLED"},
      {kErrTaskRunWhileRenaming, "E_TASK_RUN_WHILE_RENAMING"},
      {kErrTaskModifyWhileRunning, "E_TASK_MODIFY_WHILE_RUNNING"},
      {kErrTaskDeleted, "E_TASK_DELETED"},
      {kErrXQSTaskPaused, "E_XQS_TASK_PAUSED"},
      {kErrRemoteTypeImmutable, "E_REMOTE_TYPE_IMMUTABLE"},
      {kErrInvalidBucketName, "E_INVALID_BUCKET_NAME"},
      {kErrInvalidAccessKey, "E_INVALID_ACCESS_KEY"},
      {kErrInvalidSecretKey, "E_INVALID_SECRET_KEY"},
      {kErrInsufficientAccess, "E_INSUFFICIENT_ACCESS"},
      {kErrStorageCapExceeded, "E_STORAGE_CAP_EXCEEDED"},
      {kErrTransactionCapExceeded, "E_TRANSACTION_CAP_EXCEEDED"},
      {kErrBucketAlreadyExists, "E_BUCKET_ALREADY_EXISTS"},
      {kErrRateLimitExceeded, "E_RATE_LIMIT_EXCEEDED"},
      {kErrSrcDstOverlap, "E_SRC_DST_OVERLAP"},
      {kErrRsyncAuthFailed, "E_AUTH_FAILED"},
      {kErrRsyncSrcServerInaccessible, "E_RSYNC_SRC_SERVER_INACCESSIBLE"},
      {kErrSrcNFSIsolated, "E_SRC_NFS_ISOLATED"},
      {kErrDstNFSIsolated, "E_DST_NFS_ISOLATED"},
      {kErrXQSDriveLocked, "E_DRIVE_LOCKED"},
      {kErrXQSDriveNFSIsolated, "E_DRIVE_ISOLATED"},
      {kXQSCloudUnreachable, "E_CLOUD_UNREACHABLE"},
      // Kinds without a code of their own.
      {kErrDirNotFound, "E_FAILED"},
      {kErrLogonInvalid, "E_FAILED"},
      {kErrSMBConnFailed, "E_FAILED"},
      {kErrSrcNotDir, "E_FAILED"},
      {kErrDuplicatedResources, "E_FAILED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToErrCode(pellix::Error(c.err)), c.want) << c.err.text();
    // Context in front of the kind keeps the code.
    EXPECT_EQ(ToErrCode(pellix::Wrap(pellix::Error(c.err), "run task 1")), c.want) << c.err.text();
  }
}

// What the cloud-storage client itself reports is told apart: its codes, the cycles it
// ends, an unreachable cloud.
TEST(ToErrCode, TheCloudClientsOwnFailures) {
  struct Case {
    pellix::Error err;
    std::string_view code;
    bool terminal;
  };
  const std::vector<Case> cases{
      {pellix::Wrap(pellix::Error(xqs::kErrQuotaExceeded), "upload"), "E_XQS_QUOTA_EXCEEDED", true},
      {pellix::Error(xqs::kErrNoSubscription), "E_XQS_NO_SUBSCRIPTION", true},
      {xqs::ErrOwnerChanged(), "E_XQS_NO_SUBSCRIPTION", true},
      {pellix::Error(xqs::kErrSubscriptionExpired), "E_XQS_SUBSCRIPTION_EXPIRED", true},
      {pellix::Error(xqs::kErrDeviceSuspended), "E_XQS_SUSPENDED", true},
      {pellix::Error(xqs::kErrHostConflict), "E_FAILED", true},
      {pellix::Wrap(pellix::Error(xqs::kErrCloudUnreachable), "preflight"), "E_CLOUD_UNREACHABLE", false},
      {pellix::Error(xqs::kErrServerError), "E_FAILED", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToErrCode(c.err), c.code) << c.err.message();
    EXPECT_EQ(IsTerminalCloudErr(c.err), c.terminal) << c.err.message();
  }
  EXPECT_TRUE(IsCloudUnreachable(pellix::Wrap(pellix::Error(xqs::kErrCloudUnreachable), "list")));
}

TEST(ToErrCode, NoErrorUnknownErrorAndCombinations) {
  EXPECT_EQ(ToErrCode(std::nullopt), "");
  EXPECT_EQ(ToErrCode(pellix::Error("disk on fire")), "E_FAILED");
  EXPECT_EQ(ToErrCode(pellix::Wrap(pellix::Error(kErrSrcLocked), "check source")), "E_DRIVES_LOCKED");

  const auto nf = pellix::Error(kErrSrcNotFound);
  EXPECT_EQ(ToErrCode(pellix::Join({nf, pellix::Wrap(nf, "job 2")})), "E_SRC_NOT_FOUND");
  const auto mixed = pellix::Join({nf, pellix::Error(kErrSrcLocked)});
  EXPECT_EQ(ToErrCode(mixed), "E_MULTI_ERRORS");
  EXPECT_EQ(ToSysEventType(mixed, "smb"), "remoteBackupTaskRunMultiErrors");
  // A combination behind context is still taken member by member.
  EXPECT_EQ(ToErrCode(pellix::Wrap(mixed, "run")), "E_MULTI_ERRORS");
  EXPECT_EQ(ToErrCode(pellix::Wrap(pellix::Join({nf, nf}), "run")), "E_SRC_NOT_FOUND");
  // An unknown member differs from a known one.
  EXPECT_EQ(ToErrCode(pellix::Join({nf, pellix::Error("other")})), "E_MULTI_ERRORS");
}

TEST(ToErrCode, FirstRowWinsForAFailureOfTwoKinds) {
  // Destination-not-found comes before source-not-found in the table.
  auto both = pellix::Wrap(pellix::Error(kErrSrcNotFound), kErrDstNotFound, "check");
  EXPECT_EQ(ToErrCode(both), "E_DST_NOT_FOUND");
  EXPECT_EQ(ToSysEventType(both, "smb"), "remoteBackupTaskRunDstNotFound");
}

TEST(ToSysEventType, Table) {
  struct Case {
    const Sentinel& err;
    std::string_view remote_type;
    std::string_view want;
  };
  const std::vector<Case> cases{
      {kErrConnFailed, "smb", "remoteBackupTaskRunConnFailed"},
      {kErrDstNotFound, "smb", "remoteBackupTaskRunDstNotFound"},
      {kErrSMBMountFailed, "knav", "remoteBackupTaskRunDstNotFound"},
      {kErrSrcNotFound, "local", "remoteBackupTaskRunSrcNotFound"},
      {kErrSrcLocked, "local", "remoteBackupTaskRunDrivesLocked"},
      {kErrStorageQuotaExceeded, "googleDrive", "remoteBackupTaskRunDstStorageFull"},
      {kXQSQuotaExceeded, "xqs", "remoteBackupTaskRunDstStorageFull"},
      {kErrRateLimitExceeded, "googleDrive", "remoteBackupTaskRunRateLimitExceeded"},
      {kErrRemoteAccessDisabled, "knav", "remoteBackupTaskRunRemoteAccessDisabled"},
      {kErrInvalidToken, "dropbox", "remoteBackupTaskRunAuthFailed"},
      {kErrTokenExpired, "oneDrive", "remoteBackupTaskRunAuthFailed"},
      {kErrMultiErrors, "s3", "remoteBackupTaskRunMultiErrors"},
      {kErrStorageCapExceeded, "b2", "remoteBackupTaskRunB2LimitExceeded"},
      {kErrStorageCapExceeded, "smb", "remoteBackupTaskRunB2LimitExceeded"},
      {kErrTransactionCapExceeded, "b2", "remoteBackupTaskRunB2LimitExceeded"},
      {kErrDstDriveLocked, "local", "remoteBackupTaskRunDstDriveLocked"},
      {kErrDstDriveDeactivated, "local", "remoteBackupTaskRunDstDriveDeactivated"},
      {kErrDstDriveEjected, "local", "remoteBackupTaskRunDstDriveEjected"},
      {kErrRsyncAuthFailed, "rsync", "remoteBackupTaskRunAuthFailed"},
      {kErrRsyncSrcServerInaccessible, "rsync", "remoteBackupTaskRunRsyncSrcServerInaccessible"},
      {kErrSrcNFSIsolated, "local", "remoteBackupTaskRunDrivesNFSIsolated"},
      {kErrXQSDriveNFSIsolated, "xqs", "remoteBackupTaskRunDrivesNFSIsolated"},
      {kErrDstNFSIsolated, "local", "remoteBackupTaskRunDstDriveNFSIsolated"},
      {kErrEncryptedNameTooLong, "knav", "remoteBackupTaskRunEncryptedNameTooLong"},
      {kErrXQSDriveLocked, "xqs", "remoteBackupTaskRunDrivesLocked"},
      {kErrDriveMigrating, "knav", "remoteBackupTaskRunFailed"},
      {kXQSNoSubscription, "xqs", "remoteBackupTaskRunFailed"},
      // Reauthentication by remote type.
      {kErrNeedReauth, "b2", "remoteBackupTaskRunInvalidCloudCredentials"},
      {kErrNeedReauth, "s3", "remoteBackupTaskRunInvalidCloudCredentials"},
      {kErrNeedReauth, "xqs", "remoteBackupTaskRunInvalidCloudCredentials"},
      {kErrNeedReauth, "wasabi", "remoteBackupTaskRunInvalidCloudCredentials"},
      {kErrNeedReauth, "dropbox", "remoteBackupTaskRunInvalidCloudCredentials"},
      {kErrNeedReauth, "oneDrive", "remoteBackupTaskRunInvalidCloudCredentials"},
      {kErrNeedReauth, "googleDrive", "remoteBackupTaskRunInvalidCloudCredentials"},
      {kErrNeedReauth, "smb", "remoteBackupTaskRunInvalidServerCredentials"},
      {kErrNeedReauth, "rsync", "remoteBackupTaskRunInvalidServerCredentials"},
      {kErrNeedReauth, "knav", "remoteBackupTaskRunInvalidServerCredentials"},
      {kErrNeedReauth, "local", "remoteBackupTaskRunAuthFailed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToSysEventType(pellix::Error(c.err), c.remote_type), c.want) << c.err.text() << " on " << c.remote_type;
  }
  EXPECT_EQ(ToSysEventType(std::nullopt, "smb"), "remoteBackupTaskRunCompleted");
  EXPECT_EQ(ToSysEventType(pellix::Error("odd"), "smb"), "remoteBackupTaskRunFailed");
  EXPECT_EQ(ToErrCode(pellix::Error(kErrNeedReauth)), "E_NEED_REAUTH");
}

TEST(ParseRcloneError, MessageTable) {
  struct Case {
    std::string msg;
    const Sentinel* want;  // null: the error comes back unchanged
  };
  const std::vector<Case> cases{
      {"smb: the attempted logon is invalid. user or password wrong", &kErrLogonInvalid},
      {"couldn't connect SMB: dial tcp 10.0.0.1:445", &kErrSMBConnFailed},
      {"couldn't initialize SMB: share missing", &kErrSMBMountFailed},
      {"can not mount SMB share x", &kErrSMBMountFailed},
      {"error listing: directory not found", &kErrDirNotFound},
      {"open /mnt/x: permission denied", &kErrPermissionDenied},
      {"server: signing required", &kErrSMBSigningRequired},
      {"invalid authentication credentials", &kErrInvalidToken},
      {"token expired and there's no refresh token - manually refresh", &kErrInvalidToken},
      {"invalid_access_token/..", &kErrInvalidToken},
      {"InvalidAccessKeyId: The AWS Access Key Id", &kErrInvalidAccessKey},
      {"401 unauthorized", &kErrInvalidAccessKey},
      {"SignatureDoesNotMatch: bad", &kErrInvalidSecretKey},
      {"401 bad_auth_token", &kErrInvalidSecretKey},
      {"AccessDenied: no", &kErrInsufficientAccess},
      {"403 storage_cap_exceeded", &kErrStorageCapExceeded},
      {"403 transaction_cap_exceeded", &kErrTransactionCapExceeded},
      {"BucketAlreadyExists: taken", &kErrBucketAlreadyExists},
      {"400 duplicate_bucket_name", &kErrBucketAlreadyExists},
      {"StorageQuotaExceeded", &kErrStorageQuotaExceeded},
      {"googleapi: RATE_LIMIT_EXCEEDED", &kErrRateLimitExceeded},
      {"Error 403: rateLimitExceeded", &kErrRateLimitExceeded},
      {"Error 403: userRateLimitExceeded", nullptr},
      {"something else entirely", nullptr},
      // Earlier rows win: a logon failure that also mentions a directory.
      {"attempted logon is invalid; directory not found", &kErrLogonInvalid},
  };
  for (const auto& c : cases) {
    auto in = Rclone(c.msg);
    auto got = ParseRcloneError(in);
    if (c.want == nullptr) {
      EXPECT_EQ(got.message(), in.message()) << c.msg;
      EXPECT_NE(pellix::DetailOf<RcloneError>(got), nullptr) << c.msg;
    } else {
      EXPECT_TRUE(pellix::Is(got, *c.want)) << c.msg << " gave " << got.message();
    }
  }
}

TEST(ParseRcloneError, FetchTokenFailureIsTokenExpired) {
  auto got = ParseRcloneError(Rclone("couldn't fetch token: oauth2: 400", pellix::Error(kAccessTokenExpired)));
  EXPECT_TRUE(pellix::Is(got, kErrTokenExpired));
  EXPECT_EQ(ToErrCode(got), "E_INVALID_TOKEN");
  EXPECT_EQ(ToSysEventType(got, "googleDrive"), "remoteBackupTaskRunAuthFailed");
}

TEST(ParseRcloneError, BucketNameFailuresCarryTheirOwnCode) {
  struct Case {
    std::string msg;
    std::string want_msg;
    std::string want_code;
  };
  const std::vector<Case> cases{
      {"s3 upload: InvalidBucketName: The specified bucket is not valid.", "The specified bucket is not valid.",
       "E_INVALID_BUCKET_NAME"},
      {"failed to create bucket: 400 bad_request: name too short", "400 bad_request: name too short", "E_INVALID_BUCKET_NAME"},
      {"InvalidBucketName", "InvalidBucketName", "E_INTERNAL"},
  };
  for (const auto& c : cases) {
    auto got = ParseRcloneError(Rclone(c.msg));
    EXPECT_TRUE(pellix::Is(got, kS3CompatibleServerError)) << c.msg;
    EXPECT_EQ(got.message(), c.want_msg);
    const auto* info = pellix::DetailOf<S3CompatibleServerError>(got);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->code, c.want_code);
    ASSERT_TRUE(info->raw_err.has_value());
    EXPECT_EQ(info->raw_err->message(), c.msg);
    // It is not the typed invalid-bucket-name error.
    EXPECT_EQ(ToErrCode(got), "E_FAILED");
  }
}

TEST(ParseRcloneError, OtherErrorsPassUnchanged) {
  auto plain = pellix::Error(kErrSrcLocked, "source is locked: drive d1");
  auto got = ParseRcloneError(plain);
  EXPECT_EQ(got.message(), plain.message());
  EXPECT_TRUE(pellix::Is(got, kErrSrcLocked));
  // A message that would match, without the rclone detail, is not translated.
  EXPECT_FALSE(pellix::Is(ParseRcloneError(pellix::Error("directory not found")), kErrDirNotFound));
}

inline constexpr Sentinel kTestAuth{"auth failed"};
inline constexpr Sentinel kTestConn{"conn failed"};
inline constexpr Sentinel kTestSrcNotFound{"src not found"};
inline constexpr Sentinel kTestSrcLocked{"src locked"};

TEST(ClassifyRsyncClientError, Table) {
  const RsyncClientErrors kinds{
      .auth = &kTestAuth, .conn = &kTestConn, .src_not_found = &kTestSrcNotFound, .src_locked = &kTestSrcLocked};
  struct Case {
    pellix::Error in;
    const Sentinel* want;
  };
  const std::vector<Case> cases{
      {pellix::Wrap(pellix::Error(kTestAuth), "run rsync"), &kErrRsyncAuthFailed},
      {pellix::Error(kTestConn), &kErrRsyncSrcServerInaccessible},
      {pellix::Error(kTestSrcNotFound), &kErrSrcNotFound},
      {pellix::Error(kTestSrcLocked), &kErrSrcLocked},
      {pellix::Error("exit 23"), nullptr},
  };
  for (const auto& c : cases) {
    auto got = ClassifyRsyncClientError(c.in, kinds);
    if (c.want == nullptr) {
      EXPECT_EQ(got.message(), c.in.message());
    } else {
      EXPECT_TRUE(pellix::Is(got, *c.want)) << c.in.message();
    }
  }
}

TEST(ErrorGroups, DestinationDriveAndAuthentication) {
  for (const Sentinel* s :
       {&kErrDstNotFound, &kErrDstDriveLocked, &kErrDstDriveDeactivated, &kErrDstDriveEjected, &kErrDriveMigrating}) {
    EXPECT_TRUE(IsDestinationDriveError(pellix::Wrap(pellix::Error(*s), "check"))) << s->text();
  }
  for (const Sentinel* s : {&kErrSrcNotFound, &kErrDstNFSIsolated, &kErrConnFailed}) {
    EXPECT_FALSE(IsDestinationDriveError(pellix::Error(*s))) << s->text();
  }
  for (const Sentinel* s : {&kErrTokenExpired, &kErrInvalidToken, &kErrNeedReauth, &kErrInvalidAccessKey, &kErrInvalidSecretKey,
                            &kErrInsufficientAccess}) {
    EXPECT_TRUE(IsAuthenticationError(pellix::Error(*s))) << s->text();
  }
  for (const Sentinel* s : {&kErrRsyncAuthFailed, &kErrLogonInvalid, &kErrRateLimitExceeded}) {
    EXPECT_FALSE(IsAuthenticationError(pellix::Error(*s))) << s->text();
  }
}

}  // namespace
}  // namespace tavix::remotebackup
