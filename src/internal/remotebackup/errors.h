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
inline constexpr Sentinel kErrConnFailed{"can't establish the connection to destination server", Kind::kUnavailable};
inline constexpr Sentinel kErrDstNotFound{"destination folder not found", Kind::kNotFound};
inline constexpr Sentinel kErrSMBMountFailed{"can not mount SMB share", Kind::kUnavailable};
inline constexpr Sentinel kErrSMBConnFailed{"can not connect to SMB server", Kind::kUnavailable};
inline constexpr Sentinel kErrLogonInvalid{"the attempted logon is invalid", Kind::kUnauthenticated};
inline constexpr Sentinel kErrDirNotFound{"directory not found", Kind::kNotFound};
inline constexpr Sentinel kErrSMBSigningRequired{"SMB signing required", Kind::kUnavailable};
// Source.
inline constexpr Sentinel kErrSrcNotFound{"source folder not found", Kind::kNotFound};
inline constexpr Sentinel kErrSrcLocked{"source is locked", Kind::kConflict};
inline constexpr Sentinel kErrSrcNotDir{"source is not a folder", Kind::kInvalid};
inline constexpr Sentinel kErrEncryptedNameTooLong{"source name too long for encrypted destination", Kind::kInvalid};
inline constexpr Sentinel kErrSrcDstOverlap{"source and destination paths overlap", Kind::kInvalid};
// Destination drive.
inline constexpr Sentinel kErrDstDriveLocked{"destination drive is locked", Kind::kConflict};
inline constexpr Sentinel kErrDstDriveDeactivated{"destination drive is deactivated", Kind::kConflict};
inline constexpr Sentinel kErrDstDriveEjected{"destination USB drive is ejected", Kind::kUnavailable};
inline constexpr Sentinel kErrDriveMigrating{"destination drive is migrating to advanced ACL", Kind::kConflict};
inline constexpr Sentinel kErrWormOverwriteNotAllowed{"overwrite is not allowed on a WORM destination drive", Kind::kInvalid};
// NFS isolation and cloud-storage drives.
inline constexpr Sentinel kErrSrcNFSIsolated{"source drive is in NFS isolated mode", Kind::kConflict};
inline constexpr Sentinel kErrDstNFSIsolated{"destination drive is in NFS isolated mode", Kind::kConflict};
inline constexpr Sentinel kErrXQSDriveLocked{"xqs drive is locked", Kind::kConflict};
inline constexpr Sentinel kErrXQSDriveNFSIsolated{"xqs drive is in NFS isolated mode", Kind::kConflict};
// Credentials and accounts.
inline constexpr Sentinel kErrNeedReauth{"re-authentication required", Kind::kUnauthenticated};
inline constexpr Sentinel kErrInvalidToken{"invalid token", Kind::kUnauthenticated};
inline constexpr Sentinel kErrTokenExpired{"token expired", Kind::kUnauthenticated};
inline constexpr Sentinel kErrInvalidAccessKey{"invalid access key", Kind::kUnauthenticated};
inline constexpr Sentinel kErrInvalidSecretKey{"invalid secret key", Kind::kUnauthenticated};
inline constexpr Sentinel kErrInsufficientAccess{"insufficient access", Kind::kPermission};
inline constexpr Sentinel kErrRemoteAccessDisabled{"remote access disabled", Kind::kConflict};
// Object stores.
inline constexpr Sentinel kErrInvalidBucketName{"invalid bucket name", Kind::kInvalid};
inline constexpr Sentinel kErrBucketAlreadyExists{"bucket already exists", Kind::kConflict};
inline constexpr Sentinel kErrStorageQuotaExceeded{"storage quota exceeded", Kind::kTooMany};
inline constexpr Sentinel kErrStorageCapExceeded{"storage capacity exceeded", Kind::kTooMany};
inline constexpr Sentinel kErrTransactionCapExceeded{"transaction capacity exceeded", Kind::kTooMany};
inline constexpr Sentinel kErrRateLimitExceeded{"rate limit exceeded", Kind::kTooMany};
// rsync.
inline constexpr Sentinel kErrRsyncAuthFailed{"rsync auth failed", Kind::kUnauthenticated};
inline constexpr Sentinel kErrRsyncSrcServerInaccessible{"rsync source server inaccessible", Kind::kUnavailable};
// Tasks.
inline constexpr Sentinel kErrTaskRunWhileRenaming{"can't run task while renaming destination dir", Kind::kConflict};
inline constexpr Sentinel kErrTaskModifyWhileRunning{"can't change task name or destination while task is running", Kind::kConflict};
inline constexpr Sentinel kErrTaskDeleted{"backup task has been removed", Kind::kConflict};
inline constexpr Sentinel kErrXQSTaskPaused{"xqs backup task is paused", Kind::kConflict};
inline constexpr Sentinel kErrRemoteTypeImmutable{"backup task remote type is immutable", Kind::kInvalid};
// Run outcomes.
// A cloud-storage run cut short by the daemon's stop; its record stays "in-progress" so
// that the next start resumes it.
inline constexpr Sentinel kErrRunInterrupted{"run interrupted", Kind::kCanceled};
inline constexpr Sentinel kErrMultiErrors{"backup failed due to multiple errors"};
// A run (or a source folder of it) that failed without a more telling cause: a partial
// rsync transfer, an interrupted cloud run that cannot be resumed.
inline constexpr Sentinel kErrBackupFailed{"backup failed"};
inline constexpr Sentinel kErrDuplicatedResources{"duplicated resources found", Kind::kConflict};

// Failures of the cloud-storage client that the codes tell apart: the client's own
// (it raises them, or wraps its failures in them), so that what it reports is told
// apart here; an unreachable cloud service is reported by wrapping the cause in
// kXQSCloudUnreachable or in the client's own unreachable error.
inline constexpr const Sentinel& kXQSQuotaExceeded = xqs::kErrQuotaExceeded;
inline constexpr Sentinel kXQSInsufficientStorage{"xqs: insufficient storage", Kind::kTooMany};
inline constexpr const Sentinel& kXQSNoSubscription = xqs::kErrNoSubscription;
inline constexpr const Sentinel& kXQSSubscriptionExpired = xqs::kErrSubscriptionExpired;
inline constexpr const Sentinel& kXQSDeviceSuspended = xqs::kErrDeviceSuspended;
inline constexpr const Sentinel& kXQSHostConflict = xqs::kErrHostConflict;
inline constexpr Sentinel kXQSCloudUnreachable{"xqs: cloud storage unreachable", Kind::kUnavailable};
// The failure means that the cloud storage service cannot be reached.
[[nodiscard]] bool IsCloudUnreachable(const pellix::Error& err);
// The failure ends every cycle until the account changes: no subscription, a host
// conflict, the quota exceeded, the subscription expired or the device suspended.
[[nodiscard]] bool IsTerminalCloudErr(const pellix::Error& err);

// The operating system's refusal, passed on unchanged from rclone messages.
inline constexpr Sentinel kErrPermissionDenied{"permission denied", Kind::kPermission};

// What the rclone remote-control client reports about a failed request; it travels as
// the detail of the client's error. A message holding "couldn't fetch token" has the
// cause kAccessTokenExpired.
struct RcloneError {
  std::string err_msg;
  int status = 0;
  std::string path;
};
inline constexpr Sentinel kAccessTokenExpired{"access token expired", Kind::kUnauthenticated};

// A destination failure that carries a code of its own ("E_INVALID_BUCKET_NAME" or
// "E_INTERNAL"); its text is `msg` and its cause is the rclone error. It travels as
// the detail of the error it makes.
struct S3CompatibleServerError {
  std::string msg;
  std::string code;
  std::optional<pellix::Error> raw_err;
};
inline constexpr Sentinel kS3CompatibleServerError{"s3-compatible server error"};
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
inline constexpr Sentinel kErrInternal{"internal error", Kind::kInternal};
inline constexpr Sentinel kErrConflictTaskName{"conflict task name", Kind::kConflict};
inline constexpr Sentinel kErrInvalidRemote{"invalid remote", Kind::kInvalid};
// A bucket was asked of a destination that is no object store; the failure is an
// invalid remote too.
inline constexpr Sentinel kErrNoBuckets{"destination does not hold buckets", Kind::kInvalid};
inline constexpr Sentinel kErrDestinationConflict{"destination conflict", Kind::kConflict};
inline constexpr Sentinel kErrInvalidTaskID{"invalid task ID", Kind::kInvalid};
inline constexpr Sentinel kErrFailedToGetUserData{"failed to get user data", Kind::kUnavailable};
inline constexpr Sentinel kErrTaskStopped{"backup task stopped", Kind::kCanceled};

}  // namespace tavix::remotebackup
