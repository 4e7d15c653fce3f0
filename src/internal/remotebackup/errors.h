// Remote backup failures: the typed errors passed between the engine's parts, the
// translation of rclone and rsync client failures into them, and the codes and event
// types that runs, clients and the event log see.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pellix/error.h"
#include "pkg/xqs/xqs.h"

namespace tavix::remotebackup {

using pellix::Kind;
using pellix::Sentinel;

// Connection and destination.
inline const Sentinel kErrConnFailed{"can't establish the connection to destination server", Kind::kUnavailable};
inline const Sentinel kErrDstNotFound{"destination folder not found", Kind::kNotFound};
inline const Sentinel kErrSMBMountFailed{"can not mount SMB share", Kind::kUnavailable};
inline const Sentinel kErrSMBConnFailed{"can not connect to SMB server", Kind::kUnavailable};
inline const Sentinel kErrLogonInvalid{"the attempted logon is invalid", Kind::kUnauthenticated};
inline const Sentinel kErrDirNotFound{"directory not found", Kind::kNotFound};
inline const Sentinel kErrSMBSigningRequired{"SMB signing required", Kind::kUnavailable};
// Source.
inline const Sentinel kErrSrcNotFound{"source folder not found", Kind::kNotFound};
inline const Sentinel kErrSrcLocked{"source is locked", Kind::kConflict};
inline const Sentinel kErrSrcNotDir{"source is not a folder", Kind::kInvalid};
inline const Sentinel kErrEncryptedNameTooLong{"source name too long for encrypted destination", Kind::kInvalid};
inline const Sentinel kErrSrcDstOverlap{"source and destination paths overlap", Kind::kInvalid};
// Destination drive.
inline const Sentinel kErrDstDriveLocked{"destination drive is locked", Kind::kConflict};
inline const Sentinel kErrDstDriveDeactivated{"destination drive is deactivated", Kind::kConflict};
inline const Sentinel kErrDstDriveEjected{"destination USB drive is ejected", Kind::kUnavailable};
inline const Sentinel kErrDriveMigrating{"destination drive is migrating to advanced ACL", Kind::kConflict};
inline const Sentinel kErrWormOverwriteNotAllowed{"overwrite is not allowed on a WORM destination drive", Kind::kInvalid};
// NFS isolation and cloud-storage drives.
inline const Sentinel kErrSrcNFSIsolated{"source drive is in NFS isolated mode", Kind::kConflict};
inline const Sentinel kErrDstNFSIsolated{"destination drive is in NFS isolated mode", Kind::kConflict};
inline const Sentinel kErrXQSDriveLocked{"xqs drive is locked", Kind::kConflict};
inline const Sentinel kErrXQSDriveNFSIsolated{"xqs drive is in NFS isolated mode", Kind::kConflict};
// Credentials and accounts.
inline const Sentinel kErrNeedReauth{"re-authentication required", Kind::kUnauthenticated};
inline const Sentinel kErrInvalidToken{"invalid token", Kind::kUnauthenticated};
inline const Sentinel kErrTokenExpired{"token expired", Kind::kUnauthenticated};
inline const Sentinel kErrInvalidAccessKey{"invalid access key", Kind::kUnauthenticated};
inline const Sentinel kErrInvalidSecretKey{"invalid secret key", Kind::kUnauthenticated};
inline const Sentinel kErrInsufficientAccess{"insufficient access", Kind::kPermission};
inline const Sentinel kErrRemoteAccessDisabled{"remote access disabled", Kind::kConflict};
// Object stores.
inline const Sentinel kErrInvalidBucketName{"invalid bucket name", Kind::kInvalid};
inline const Sentinel kErrBucketAlreadyExists{"bucket already exists", Kind::kConflict};
inline const Sentinel kErrStorageQuotaExceeded{"storage quota exceeded", Kind::kTooMany};
inline const Sentinel kErrStorageCapExceeded{"storage capacity exceeded", Kind::kTooMany};
inline const Sentinel kErrTransactionCapExceeded{"transaction capacity exceeded", Kind::kTooMany};
inline const Sentinel kErrRateLimitExceeded{"rate limit exceeded", Kind::kTooMany};
// rsync.
inline const Sentinel kErrRsyncAuthFailed{"rsync auth failed", Kind::kUnauthenticated};
inline const Sentinel kErrRsyncSrcServerInaccessible{"rsync source server inaccessible", Kind::kUnavailable};
// Tasks.
inline const Sentinel kErrTaskRunWhileRenaming{"can't run task while renaming destination dir", Kind::kConflict};
inline const Sentinel kErrTaskModifyWhileRunning{"can't change task name or destination while task is running", Kind::kConflict};
inline const Sentinel kErrTaskDeleted{"backup task has been removed", Kind::kConflict};
inline const Sentinel kErrXQSTaskPaused{"xqs backup task is paused", Kind::kConflict};
inline const Sentinel kErrRemoteTypeImmutable{"backup task remote type is immutable", Kind::kInvalid};
// Run outcomes.
// A cloud-storage run cut short by the daemon's stop; its record stays "in-progress" so
// that the next start resumes it.
inline const Sentinel kErrRunInterrupted{"run interrupted", Kind::kCanceled};
inline const Sentinel kErrMultiErrors{"backup failed due to multiple errors"};
// A run (or a source folder of it) that failed without a more telling cause: a partial
// rsync transfer, an interrupted cloud run that cannot be resumed.
inline const Sentinel kErrBackupFailed{"backup failed"};
inline const Sentinel kErrDuplicatedResources{"duplicated resources found", Kind::kConflict};

// Failures of the cloud-storage client that the codes tell apart: the client's own
// (it raises them, or wraps its failures in them), so that what it reports is told
// apart here; an unreachable cloud service is reported by wrapping the cause in
// kXQSCloudUnreachable or in the client's own unreachable error.
inline const Sentinel& kXQSQuotaExceeded = xqs::kErrQuotaExceeded;
inline const Sentinel kXQSInsufficientStorage{"xqs: insufficient storage", Kind::kTooMany};
inline const Sentinel& kXQSNoSubscription = xqs::kErrNoSubscription;
inline const Sentinel& kXQSSubscriptionExpired = xqs::kErrSubscriptionExpired;
inline const Sentinel& kXQSDeviceSuspended = xqs::kErrDeviceSuspended;
inline const Sentinel& kXQSHostConflict = xqs::kErrHostConflict;
inline const Sentinel kXQSCloudUnreachable{"xqs: cloud storage unreachable", Kind::kUnavailable};
// The failure means that the cloud storage service cannot be reached.
[[nodiscard]] bool IsCloudUnreachable(const pellix::Error& err);
// The failure ends every cycle until the account changes: no subscription, a host
// conflict, the quota exceeded, the subscription expired or the device suspended.
[[nodiscard]] bool IsTerminalCloudErr(const pellix::Error& err);

// The operating system's refusal, passed on unchanged from rclone messages.
inline const Sentinel kErrPermissionDenied{"permission denied", Kind::kPermission};

// What the rclone remote-control client reports about a failed request; it travels as
// the detail of the client's error. A message holding "couldn't fetch token" has the
// cause kAccessTokenExpired.
struct RcloneError {
  std::string err_msg;
  int status = 0;
  std::string path;
};
inline const Sentinel kAccessTokenExpired{"access token expired", Kind::kUnauthenticated};

// A destination failure that carries a code of its own ("E_INVALID_BUCKET_NAME" or
// "E_INTERNAL"); its text is `msg` and its cause is the rclone error. It travels as
// the detail of the error it makes.
struct S3CompatibleServerError {
  std::string msg;
  std::string code;
  std::optional<pellix::Error> raw_err;
};
inline const Sentinel kS3CompatibleServerError{"s3-compatible server error"};
// An rclone failure about a bucket name as the destination's own error: the reason
// after "InvalidBucketName: " (or after "failed to create bucket: ") with the code
// "E_INVALID_BUCKET_NAME", else the whole message with "E_INTERNAL"; the rclone error
// is kept as the cause.
[[nodiscard]] S3CompatibleServerError ParseInvalidBucketNameError(const pellix::Error& rclone_err);

// An rclone client failure as the engine's typed error; any other error unchanged.
[[nodiscard]] pellix::Error ParseRcloneError(pellix::Error err);

// The typed failures of the rsync client, as that client declares them.
struct RsyncClientErrors {
  const Sentinel* auth = nullptr;
  const Sentinel* conn = nullptr;
  const Sentinel* src_not_found = nullptr;
  const Sentinel* src_locked = nullptr;
};
// An rsync client failure as the engine's typed error; any other error unchanged.
[[nodiscard]] pellix::Error ClassifyRsyncClientError(pellix::Error err, const RsyncClientErrors& kinds);

// The destination drive cannot take the backup now (missing, locked, deactivated,
// ejected or migrating).
[[nodiscard]] bool IsDestinationDriveError(const pellix::Error& err);
// The destination refused the account's credentials.
[[nodiscard]] bool IsAuthenticationError(const pellix::Error& err);

// "E_" and the failure's code: the code shared by every member of a combined failure,
// "E_MULTI_ERRORS" as soon as two differ, "E_FAILED" for failures of no known kind;
// the empty text for no failure.
[[nodiscard]] std::string ToErrCode(const std::optional<pellix::Error>& err);
[[nodiscard]] inline std::string ToErrCode(const pellix::Error& err) { return ToErrCode(std::optional(err)); }

// The event type of a finished run of a task of that remote type, by the same rule.
[[nodiscard]] std::string ToSysEventType(const std::optional<pellix::Error>& err, std::string_view remote_type);

}  // namespace tavix::remotebackup

namespace tavix::remotebackup {

// Failures of the task operations that callers tell apart.
inline const Sentinel kErrInternal{"internal error", Kind::kInternal};
inline const Sentinel kErrConflictTaskName{"conflict task name", Kind::kConflict};
inline const Sentinel kErrInvalidRemote{"invalid remote", Kind::kInvalid};
inline const Sentinel kErrDestinationConflict{"destination conflict", Kind::kConflict};
inline const Sentinel kErrInvalidTaskID{"invalid task ID", Kind::kInvalid};
inline const Sentinel kErrFailedToGetUserData{"failed to get user data", Kind::kUnavailable};
inline const Sentinel kErrTaskStopped{"backup task stopped", Kind::kCanceled};

}  // namespace tavix::remotebackup
