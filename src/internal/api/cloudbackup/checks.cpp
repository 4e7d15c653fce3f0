// The error-list stamp, the access-state answers and the service-error mapping of the
// cloud backup routes.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/api/cloudbackup/cloudbackup.h"
#include "internal/xqsbackup/ids.h"
#include "internal/xqsbackup/layout.h"
#include "internal/xqsbackup/restore_reasons.h"
#include "internal/xqsbackup/restore_walk.h"
#include "internal/xqsbackup/scope.h"
#include "internal/xqsbackup/stores.h"
#include "internal/xqsbackup/wipe.h"
#include "pkg/xqs/xqs.h"

namespace tavix::api::cloudbackup {
// Works on the UTC calendar, since the time is cut into days without a zone. Month names come from
// the fixed table, not from a locale, so the stamp reads the same on each host. Each part after
// the month is zero-padded: 5 March 2025, 14:03:09 gives "Mar-05-2025_14-03-09".
std::string ErrorListStamp(model::Time t) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floor rounds towards the past, also before 1970, so t - day lies between zero and one day and
  // the clock parts below can't be negative.
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  // The fraction of a second is dropped, not rounded: 14:03:09.25 stays 14:03:09.
  std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - day)};
  // month() counts from 1 and the table from 0, so March, 3, reads index 2.
  return fmt::format("{}-{:02}-{:04}_{:02}-{:02}-{:02}", kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// Returns nullopt for an error that is no access state; MapServiceError then goes on to its later
// rows.
std::optional<AccessState> XQSAccessStateRender(const pellix::Error& err) {
  // Asked before the plain sentinels because this form carries the dates. An expired subscription
  // without the detail is caught further down and gets the same status and code with an empty
  // meta.
  if (const auto* exp = xqs::AsSubscriptionExpiredErr(err)) {
    AccessState s{402, "ErrXQSSubscriptionExpired", {}};
    // A date that is not known leaves its key out, so a client has to expect either key, both or
    // none.
    if (exp->expired_at) s.meta["expiredAt"] = *exp->expired_at;
    if (exp->data_will_be_deleted_at) s.meta["dataWillBeDeletedAt"] = *exp->data_will_be_deleted_at;
    return s;
  }
  if (pellix::Is(err, xqs::kErrQuotaExceeded)) return AccessState{507, "ErrXQSQuotaExceeded", {}};
  if (pellix::Is(err, xqs::kErrNoSubscription)) return AccessState{402, "ErrXQSNoSubscription", {}};
  if (pellix::Is(err, xqs::kErrSubscriptionExpired)) return AccessState{402, "ErrXQSSubscriptionExpired", {}};
  if (pellix::Is(err, xqs::kErrDeviceSuspended)) return AccessState{403, "ErrXQSSuspended", {}};
  if (pellix::Is(err, xqs::kErrHostConflict)) return AccessState{409, "ErrXQSTransferring", {}};
  // The cloud refused the console's credentials: the status of the failure's kind, with a
  // code that tells it from the end of the caller's own session.
  if (pellix::Is(err, xqs::kErrUnauthorized)) {
    // Not 401: a client reads that as the end of its own session and signs out, while
    // the fix is signing in to the cloud account again.
    return AccessState{403, "ErrXQSUnauthorized", {}};
  }
  return std::nullopt;
}

// The first matching row answers and returns, so the order decides for an error that matches
// several. A cloud answer of 503 wrapped in an "item not found" error becomes 503
// ErrCloudUnreachable, not 404, because the unreachable test comes first. A new row belongs above
// the broader ones it must win over.
void MapServiceError(const Aborter& a, tree::Context& c, std::string_view message, const pellix::Error& err) {
  namespace xb = xqsbackup;
  auto any = [&err](std::initializer_list<const pellix::Sentinel*> list) {
    for (const auto* s : list) {
      if (pellix::Is(err, *s)) return true;
    }
    return false;
  };
  if (xqs::IsCloudUnreachable(err)) return a.AbortWithErrorCode(c, 503, "ErrCloudUnreachable", message, &err);
  if (auto s = XQSAccessStateRender(err)) return a.AbortWithErrorCodeMeta(c, s->status, s->code, message, s->meta, &err);
  if (pellix::Is(err, xb::kErrFolderTooLarge)) return a.AbortWithErrorCode(c, 422, "E_FOLDER_TOO_LARGE", message, &err);
  if (any({&xb::kErrSnapshotNotFound, &xb::kErrItemNotFound, &xb::kErrDriveNotPresent, &xb::kErrArchiveNotFound})) {
    return a.AbortWithError(c, 404, message, &err);
  }
  if (pellix::Is(err, xb::kErrDriveFailed)) return a.AbortWithError(c, 422, message, &err);
  // These go out as an internal error with status 503: the body then holds the general status text
  // in place of `message`.
  if (any({&xb::kErrBlobIntegrity, &xb::kErrBlobTooLarge, &xb::kErrNoArchivePool})) {
    return a.AbortWithInternalError(c, 503, message, &err);
  }
  if (pellix::Is(err, xb::kErrInsufficientPoolStorage)) return a.AbortWithError(c, 507, message, &err);
  if (xb::IsConflictError(err)) return a.AbortWithError(c, 409, message, &err);
  if (any({&xb::kErrNotRegularFile, &xb::kErrInvalidScope, &xb::kErrInvalidItemID, &xb::kErrInvalidPath})) {
    return a.AbortWithError(c, 400, message, &err);
  }
  if (any({&xb::kErrRestorationNotFound, &xb::kErrRestoreTargetNotFound})) return a.AbortWithError(c, 404, message, &err);
  if (pellix::Is(err, xb::kErrOverwriteOnWorm)) {
    return a.AbortWithErrorCode(c, 403, "E_WORM_OVERWRITE_NOT_ALLOWED", message, &err);
  }
  if (pellix::Is(err, xb::kErrNoWritePermission)) return a.AbortWithErrorCode(c, 403, "E_PERMISSION_DENIED", message, &err);
  if (pellix::Is(err, xb::kErrDriveLocked)) return a.AbortWithErrorCode(c, 409, "E_DRIVE_LOCKED", message, &err);
  if (pellix::Is(err, xb::kErrDriveNFSIsolated)) return a.AbortWithErrorCode(c, 409, "E_DRIVE_NFS_ISOLATED", message, &err);
  // What no row knows ends as 500 with the general text; the error's own words do not reach the
  // body.
  a.AbortWithInternalError(c, 500, message, &err);
}

}  // namespace tavix::api::cloudbackup
