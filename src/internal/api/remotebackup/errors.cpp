/*
 * Turns failures into HTTP answers through two separate rule tables, one general and one for the
 * destination routes, and builds the names used to download a run's error list. Each table tests
 * the error against one rule after another, writes the answer of the first match and returns, so
 * moving a rule can change the answer of an error that matches several. Both write through two
 * small helpers, one for a plain body and one that adds a code for the client, and both end in a
 * generic internal error. The name functions keep no state and do not depend on the tables.
 */
#include "internal/api/remotebackup/errors.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/cloudbackup/cloudbackup.h"
#include "internal/api/failures.h"
#include "internal/remotebackup/account/account.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/knav_comm.h"
#include "internal/remotebackup/outcome_events.h"
#include "internal/remotebackup/smb_server.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/remotebackup/validation.h"
#include "internal/rsyncclient/rsyncclient.h"
#include "pkg/xqs/xqs.h"

namespace tavix::api::remotebackup {

namespace json = boost::json;
namespace resp = pellix::http::responses;
namespace rb = tavix::remotebackup;
using pellix::Is;
using pellix::http::router::Context;

namespace {

// Without meta the error body carries none, which is how a rule answers with a message but no
// code.
void Legacy(Context& c, int status, std::string msg, std::optional<json::object> meta = std::nullopt) {
  resp::BaseResponse body;
  body.type = std::string(resp::kSingle);
  body.err = resp::Error{std::move(msg), {}, std::move(meta)};
  c.JSON(status, std::move(body));
}

// The extra keys are written after "code", so an extra key of that name would replace it.
void Coded(Context& c, int status, std::string msg, std::string code, json::object extra = {}) {
  json::object meta{{"code", std::move(code)}};
  for (auto& [k, v] : extra) meta[k] = v;
  Legacy(c, status, std::move(msg), std::move(meta));
}

// Takes pointers so that the list refers to the sentinels themselves rather than to copies, since
// errors are recognised by identity. An empty list matches nothing.
bool IsAny(const pellix::Error& err, std::initializer_list<const pellix::Sentinel*> sentinels) {
  for (const auto* s : sentinels) {
    if (Is(err, *s)) return true;
  }
  return false;
}

// The cloud-storage access states: status, code and extra metadata. The cloud client's
// own failures are answered as the cloud backup routes answer them.
bool SendAccessState(Context& c, const pellix::Error& err) {
  const std::string text = err.message();
  // The dates come from the error's own detail when it has one, even if neither date is set; the
  // cloud client's record is consulted only when there is no detail. With neither source the
  // answer still goes out, just without dates.
  if (Is(err, rb::kXQSSubscriptionExpired)) {
    json::object extra;
    if (const auto* d = pellix::DetailOf<rb::SubscriptionExpiredErr>(err)) {
      if (d->expired_at) extra["expiredAt"] = *d->expired_at;
      if (d->data_will_be_deleted_at) extra["dataWillBeDeletedAt"] = *d->data_will_be_deleted_at;
    } else if (auto s = cloudbackup::XQSAccessStateRender(err)) {
      extra = s->meta;  // the cloud client's own record of the dates
    }
    Coded(c, 402, text, "ErrXQSSubscriptionExpired", std::move(extra));
    return true;
  }
  // Coded returns nothing, so the comma expression writes the answer first and then yields true,
  // telling the caller to stop.
  if (Is(err, rb::kXQSQuotaExceeded)) return Coded(c, 507, text, "ErrXQSQuotaExceeded"), true;
  if (Is(err, rb::kXQSNoSubscription)) return Coded(c, 402, text, "ErrXQSNoSubscription"), true;
  if (Is(err, rb::kXQSDeviceSuspended)) return Coded(c, 403, text, "ErrXQSSuspended"), true;
  if (Is(err, rb::kXQSHostConflict)) return Coded(c, 409, text, "ErrXQSTransferring"), true;
  // Tried last, so that an error matching one of the sentinels above keeps the status and code
  // fixed there.
  if (auto s = cloudbackup::XQSAccessStateRender(err)) return Coded(c, s->status, text, s->code, s->meta), true;
  return false;
}

// The failures answered 403 with the engine's code, in the order they are tried.
const std::initializer_list<const pellix::Sentinel*>& CodedForbidden() {
  // Being static matters: the array behind an initializer_list lives only as long as the list it
  // initialises, so a local one would leave the returned reference dangling.
  static const std::initializer_list<const pellix::Sentinel*> list = {
      &rb::kErrConnFailed,
      &rb::kErrRsyncAuthFailed,
      &rb::kErrRsyncSrcServerInaccessible,
      &rb::kErrDstNotFound,
      &rb::kErrSrcNotFound,
      &rb::kErrSrcLocked,
      &rb::kErrAccessDenied,
      &rb::kErrInvalidToken,
      &rb::kErrTokenExpired,
      &rb::kErrTaskRunWhileRenaming,
      &rb::kErrTaskModifyWhileRunning,
      &rb::kErrTaskDeleted,
      &rb::kErrXQSTaskPaused,
      &rb::kErrRemoteTypeImmutable,
      &rb::kErrDstDriveLocked,
      &rb::kErrDstDriveDeactivated,
      &rb::kErrDstDriveEjected,
      &rb::kErrWormOverwriteNotAllowed,
      &rb::kErrSrcDstOverlap,
      &rb::kErrInvalidAccessKey,
      &rb::kErrInvalidSecretKey,
      &rb::kErrInsufficientAccess,
      &rb::kErrStorageCapExceeded,
      &rb::kErrTransactionCapExceeded,
  };
  return list;
}

}  // namespace

void SendRemoteBackupError(Context& c, const pellix::Error& err) {
  // A true result from this call or the next ends the function, which keeps a second answer from
  // being written.
  if (SendError(c, err)) return;
  if (SendAccessState(c, err)) return;
  const std::string text = err.message();
  if (rb::IsCloudUnreachable(err) || tavix::xqs::IsCloudUnreachable(err)) return Coded(c, 503, text, "ErrCloudUnreachable");
  if (Is(err, pellix::kNotFound)) return c.NotFound(text);
  if (IsAny(err, {&rb::kErrNotSupported, &rb::kErrInvalidRemote})) return c.BadRequest(err);
  if (Is(err, rb::kErrConflictTaskName)) return c.BadRequest(pellix::Error("the name already exists"));
  if (IsAny(err, {&kErrTaskOwnerDeleted, &kErrTaskOwnerDeactivated})) return Legacy(c, 403, text);
  if (Is(err, rb::kErrTaskAlreadyRunning)) return Legacy(c, 409, text);
  if (Is(err, rb::account::kErrAccountHasLinkedTasks)) return Legacy(c, 409, text);
  if (Is(err, rb::kErrDirNotFound)) return c.NotFound(text);
  // The status depends on the table: an exceeded storage quota is 507 here but 403 in
  // SendDestinationError. A change to one does not carry over to the other.
  if (Is(err, rb::kErrStorageQuotaExceeded)) return Coded(c, 507, text, rb::ToErrCode(err));
  if (Is(err, rb::kErrRateLimitExceeded)) return Coded(c, 429, text, rb::ToErrCode(err));
  if (Is(err, rb::kErrInvalidBucketName)) return Coded(c, 400, text, rb::ToErrCode(err));
  if (Is(err, rb::kErrSMBMountFailed)) return c.NotFound("SMB share not found");
  if (IsAny(err, CodedForbidden())) return Coded(c, 403, text, rb::ToErrCode(err));
  if (Is(err, rb::kErrDestinationConflict)) return c.DuplicatedResource(pellix::Error("destination conflict"));
  // Source and destination share the message "Forbidden", so only the code tells the client which
  // drive is isolated.
  if (Is(err, kErrSrcNFSIsolated)) return Coded(c, 403, "Forbidden", "E_SRC_NFS_ISOLATED");
  if (Is(err, kErrDstNFSIsolated)) return Coded(c, 403, "Forbidden", "E_DST_NFS_ISOLATED");
  if (Is(err, rb::kErrNeedReauth)) return Coded(c, 403, text, rb::ToErrCode(err));
  // Sends the generic sentinel instead of err, so the text of an unmatched failure does not reach
  // the client.
  c.InternalError(pellix::Error(rb::kErrInternal));
}

// Does not go through SendError or SendAccessState, so an error matching only pellix::kNotFound,
// for example, ends as an internal error here.
void SendDestinationError(Context& c, const pellix::Error& err) {
  const std::string text = err.message();
  if (const auto* cred = pellix::DetailOf<rb::SMBCredentialError>(err)) {
    json::object meta{{"code", cred->code}};
    if (cred->code == "E_FORBIDDEN") return Legacy(c, 403, "prohibited", std::move(meta));
    if (cred->code == "E_SMB_DISABLED") return Legacy(c, 403, "smb service disabled", std::move(meta));
    // An unlisted code gets a neutral message, yet the code itself still travels in meta.
    return Legacy(c, 500, "internal error", std::move(meta));
  }
  // Needs both the detail and the sentinel; an error with the detail alone falls through to the
  // later rules.
  if (const auto* s3 = pellix::DetailOf<rb::S3CompatibleServerError>(err); s3 != nullptr && Is(err, rb::kS3CompatibleServerError)) {
    json::object meta{{"code", s3->code}};
    if (s3->code == "E_INVALID_BUCKET_NAME") return Legacy(c, 400, s3->msg, std::move(meta));
    return Legacy(c, 500, "internal error", std::move(meta));
  }
  // A bucket asked of a destination of another kind: the caller's mistake, in our words.
  if (Is(err, rb::kErrNoBuckets)) return c.BadRequest(pellix::Error(rb::kErrNoBuckets));
  if (IsAny(err, {&kInvalidValue, &kErrRemoteTypeMismatched, &rb::kErrUnsafeSMBValue, &pkg::rclone::ErrUnsafeConfigText})) {
    return Legacy(c, 400, text);
  }
  if (IsAny(err, {&rb::kErrSMBConnFailed, &rb::kErrLogonInvalid})) return Legacy(c, 403, text);
  if (Is(err, rb::kErrSMBSigningRequired)) return Coded(c, 403, text, rb::ToErrCode(err));
  namespace rc = tavix::rsyncclient;
  if (IsAny(err, {&rc::kAuthError, &rc::kConnError, &rc::kSrcNotFoundError, &rc::kSrcLockedError})) {
    // The rsync client's sentinels are translated into the engine's errors first, because both the
    // message and the code below are taken from the mapped error.
    const pellix::Error mapped = rb::ClassifyRsyncClientError(
        err, {.auth = &rc::kAuthError, .conn = &rc::kConnError, .src_not_found = &rc::kSrcNotFoundError,
              .src_locked = &rc::kSrcLockedError});
    json::object extra;
    if (Is(err, rc::kConnError)) {
      if (const auto* f = pellix::DetailOf<rc::RsyncFailure>(err); f != nullptr && !f->detected_transport.empty()) {
        extra["detectedTransport"] = f->detected_transport;
        extra["detectedPort"] = f->detected_port;
      }
    }
    // The status is chosen from the original error, not the mapped one: a missing source gives
    // 404, a locked one 423, and refused logins or connections 403.
    const int status = Is(err, rc::kSrcNotFoundError) ? 404 : Is(err, rc::kSrcLockedError) ? 423 : 403;
    return Coded(c, status, mapped.message(), rb::ToErrCode(mapped), std::move(extra));
  }
  if (Is(err, rc::kPartialTransferError)) return Coded(c, 403, "backup failed", "E_FAILED");
  if (Is(err, rb::kErrPersonalDriveUnavailable)) return Legacy(c, 403, text);
  if (Is(err, rb::kErrDirNotFound)) return c.NotFound(text);
  if (Is(err, pellix::kDeadlineExceeded)) return Legacy(c, 403, "connection timeout");
  if (Is(err, kNoPermission)) return Legacy(c, 403, text);
  if (Is(err, rb::kErrSMBMountFailed)) return c.NotFound("SMB share not found");
  if (Is(err, rb::kErrNeedReauth)) return Coded(c, 403, text, rb::ToErrCode(err));
  if (IsAny(err, {&rb::kErrInvalidToken, &rb::kErrTokenExpired})) return Coded(c, 403, text, rb::ToErrCode(err));
  if (Is(err, rb::kErrInvalidBucketName)) return Coded(c, 400, text, rb::ToErrCode(err));
  if (IsAny(err, {&rb::kErrInvalidAccessKey, &rb::kErrInvalidSecretKey, &rb::kErrInsufficientAccess,
                  &rb::kErrStorageCapExceeded, &rb::kErrTransactionCapExceeded, &rb::kErrStorageQuotaExceeded,
                  &rb::kErrDstDriveLocked, &rb::kErrDstDriveDeactivated, &rb::kErrDstDriveEjected})) {
    return Coded(c, 403, text, rb::ToErrCode(err));
  }
  if (Is(err, rb::kErrRateLimitExceeded)) return Coded(c, 429, text, rb::ToErrCode(err));
  if (Is(err, rb::kErrBucketAlreadyExists)) return Coded(c, 409, text, rb::ToErrCode(err));
  c.InternalError(pellix::Error(rb::kErrInternal));
}

// Refuses ".." anywhere in the name, so "a..b" fails as well as "..".
bool IsValidErrorListFilename(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// The download name of a run's error list: "Backup_<task>" cut to whole characters so
// that the name with its suffix stays within 222 bytes.
std::string ErrorListDownloadName(std::string_view task_name, std::chrono::system_clock::time_point created,
                                 std::string_view file) {
  // Fractions of a second are dropped first, because whether to_time_t rounds or truncates is left
  // to the implementation.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(created));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_mon counts from 0 and so indexes kMonths directly, while tm_year counts from 1900. The
  // fixed table keeps month names independent of the locale.
  const std::string suffix = fmt::format("_{}-{:02}-{:04}_{:02}-{:02}-{:02}_{}", kMonths[tm.tm_mon], tm.tm_mday,
                                         tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, file);
  constexpr std::size_t kMax = 222;
  std::string stem = "Backup_" + std::string(task_name);
  // The sizes are unsigned, so a plain subtraction would wrap for a long suffix; room 0 empties
  // the stem instead. With a 10-byte file name the suffix takes 32 bytes, leaving 190 for the
  // stem, 183 of them for the task name.
  const std::size_t room = suffix.size() >= kMax ? 0 : kMax - suffix.size();
  while (stem.size() > room) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, dropping one whole
    // character per pass. "Backup_é" is 9 bytes; with room for 8, cut moves from 8 (A9) to 7 (C3)
    // and "Backup_" remains.
    std::size_t cut = stem.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + suffix;
}

// Works byte by byte, so "é" becomes "%C3%A9" and "/" becomes "%2F", which keeps the result a
// single segment. "%" is escaped too, so text that is already encoded gets encoded again.
std::string EscapeFileNameSegment(std::string_view s) {
  std::string out;
  // Reading each byte as unsigned matters, since isalnum is undefined for negative values other
  // than EOF.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || std::string_view("-_.~$&+:=@").find(static_cast<char>(ch)) != std::string_view::npos) {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

}  // namespace tavix::api::remotebackup
