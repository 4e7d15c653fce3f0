/*
 * Reduces an error chain to one short code by trying recognisers in a fixed order, the first match
 * deciding. Graph failures are recognised through callbacks in a mutex-guarded global, so
 * SetGraphErrorTests has to run before they get codes of their own; no-space and cloud-access
 * causes are tested directly. CloudBackupErrorCode tries the cloud-access codes first and falls
 * back to the general ones, and RestoreFailureReason looks a code up in a fixed table.
 */
#include "pkg/protect/m365backup/errcode.h"

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "pkg/osext/classify.h"
#include "pkg/safesqlite/safesqlite.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup {
namespace {

// The size must equal the number of entries: a larger one would pad the array with empty views,
// and the empty code would then count as known.
constexpr std::array<std::string_view, 12> kKnownCodes{
    "internal",    "unlicensed",    "throttled",       "unauthorized", "forbidden",      "unauthorizedClient",
    "storageFull", "storageLocked", "malwareDetected", "xqsSync",      "xqsStorageFull", "xqsSubscriptionExpired"};
constexpr std::array<std::string_view, 3> kAuthCodes{"unauthorized", "forbidden", "unauthorizedClient"};

// Has a row for each non-empty code XQSAccessCode can return; a code added there without a row
// here would give a failed restore no reason.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRestoreReasons{{
    {"xqsNoSubscription", "XQSNoSubscription"},
    {"xqsSubscriptionExpired", "XQSSubscriptionExpired"},
    {"xqsQuotaExceeded", "XQSQuotaExceeded"},
    {"xqsSuspended", "XQSSuspended"},
    {"xqsUnauthorized", "XQSUnauthorized"},
    {"cloudUnreachable", "CloudUnreachable"},
}};

std::mutex graph_tests_mu;
std::shared_ptr<const GraphErrorTests> graph_tests;  // guarded by graph_tests_mu

// The lock covers only the pointer copy. The caller's own reference keeps the tests alive if
// SetGraphErrorTests replaces them meanwhile, and the callbacks run unlocked.
std::shared_ptr<const GraphErrorTests> CurrentGraphTests() {
  std::lock_guard lock(graph_tests_mu);
  return graph_tests;
}

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view code) {
  for (auto c : set) {
    if (c == code) return true;
  }
  return false;
}

bool MessageHas(const pellix::Error& err, std::string_view text) {
  return err.message().find(text) != std::string::npos;
}

// The operating system's no-space error anywhere in the chain.
bool IsNoSpace(const pellix::Error& err) {
  if (pellix::Is(err, safesqlite::kNoSpace)) return true;
  // ENOSPC is accepted in both the generic category (std::errc values) and the system one (raw
  // errno values); in another category the same number may mean something else.
  if (const auto* ec = pellix::DetailOf<std::error_code>(err); ec != nullptr && ec->value() == ENOSPC &&
                                                               (ec->category() == std::generic_category() ||
                                                                ec->category() == std::system_category())) {
    return true;
  }
  return osext::IsNoSpaceLeftOnDevice(&err);
}

}  // namespace

bool BackupErrorCode::IsKnown() const { return Contains(kKnownCodes, code_); }
bool BackupErrorCode::IsAuthError() const { return Contains(kAuthCodes, code_); }

void SetGraphErrorTests(GraphErrorTests tests) {
  auto next = std::make_shared<const GraphErrorTests>(std::move(tests));
  std::lock_guard lock(graph_tests_mu);
  graph_tests = std::move(next);
}

BackupErrorCode GetBackupErrorCode(const pellix::Error& err) {
  // One snapshot serves the whole classification, so a concurrent registration cannot mix two sets
  // of tests.
  const auto tests = CurrentGraphTests();
  const auto has_code = [&](std::string_view code) { return tests && tests->has_code && tests->has_code(err, code); };
  const auto has_status = [&](int status) {
    const std::array<int, 1> one{status};
    return tests && tests->has_status && tests->has_status(err, one);
  };
  // Specific Graph codes precede the statuses: a 403 that carries malwareDetected gives
  // malwareDetected, not forbidden.
  if (has_code("malwareDetected")) return kErrCodeMalwareDetected;
  // ResourceNotFound alone also fits an ordinary missing item, so the message text has to match as
  // well.
  if (has_code("ResourceNotFound") && MessageHas(err, "User's mysite not found.")) return kErrCodeUnlicensed;
  if (has_code("MailboxNotEnabledForRESTAPI")) return kErrCodeUnlicensed;
  // Must stay ahead of the 401 test, or a sign-in failure with that status would come out as
  // unauthorized.
  if (tests && tests->is_sign_in_error && tests->is_sign_in_error(err, "unauthorized_client")) {
    return kErrCodeUnauthorizedClient;
  }
  if (has_status(401)) return kErrCodeUnauthorized;
  if (has_status(403)) return kErrCodeForbidden;
  if (has_status(429)) return kErrCodeThrottled;
  if (IsNoSpace(err)) return kErrCodeStorageFull;
  return kErrCodeInternal;
}

BackupErrorCode XQSAccessCode(const pellix::Error& err) {
  // The order decides for joined errors: one holding both quota and no-subscription causes reports
  // the quota.
  if (pellix::Is(err, xqs::kErrQuotaExceeded)) return kErrCodeXQSQuotaExceeded;
  if (pellix::Is(err, xqs::kErrNoSubscription)) return kErrCodeXQSNoSubscription;
  if (pellix::Is(err, xqs::kErrSubscriptionExpired)) return kErrCodeXQSSubscriptionExpired;
  if (pellix::Is(err, xqs::kErrDeviceSuspended)) return kErrCodeXQSSuspended;
  if (pellix::Is(err, xqs::kErrUnauthorized)) return kErrCodeXQSUnauthorized;
  if (pellix::Is(err, xqs::kErrServerError) || xqs::IsCloudUnreachable(err)) return kErrCodeCloudUnreachable;
  return {};
}

BackupErrorCode CloudBackupErrorCode(const pellix::Error& err) {
  if (auto code = XQSAccessCode(err); !code.Empty()) return code;
  return GetBackupErrorCode(err);
}

// The returned view points at a string literal, so it stays valid after the code passed in is
// gone.
std::optional<std::string_view> RestoreFailureReason(const BackupErrorCode& code) {
  for (const auto& [c, reason] : kRestoreReasons) {
    if (c == code.String()) return reason;
  }
  return std::nullopt;
}

}  // namespace tavix::m365backup
