// Short, stable codes of failed backups, cloud copies and restorations: stored in the
// last_error columns, carried in cloud metadata and shown to clients. Classification
// looks through wrapping: an error that wraps a recognised cause gets the cause's code.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace tavix::m365backup {

class BackupErrorCode {
 public:
  BackupErrorCode() = default;
  explicit BackupErrorCode(std::string code) : code_(std::move(code)) {}
  [[nodiscard]] const std::string& String() const { return code_; }
  [[nodiscard]] bool Empty() const { return code_.empty(); }
  // One of the twelve codes a stored state may carry.
  [[nodiscard]] bool IsKnown() const;
  // unauthorized, forbidden or unauthorizedClient.
  [[nodiscard]] bool IsAuthError() const;
  bool operator==(const BackupErrorCode&) const = default;

 private:
  std::string code_;
};

inline const BackupErrorCode kErrCodeInternal{"internal"};
inline const BackupErrorCode kErrCodeUnlicensed{"unlicensed"};
inline const BackupErrorCode kErrCodeThrottled{"throttled"};
inline const BackupErrorCode kErrCodeUnauthorized{"unauthorized"};
inline const BackupErrorCode kErrCodeForbidden{"forbidden"};
inline const BackupErrorCode kErrCodeUnauthorizedClient{"unauthorizedClient"};
inline const BackupErrorCode kErrCodeStorageFull{"storageFull"};
inline const BackupErrorCode kErrCodeStorageLocked{"storageLocked"};
inline const BackupErrorCode kErrCodeMalwareDetected{"malwareDetected"};
inline const BackupErrorCode kErrCodeXQSSync{"xqsSync"};
inline const BackupErrorCode kErrCodeXQSStorageFull{"xqsStorageFull"};
inline const BackupErrorCode kErrCodeXQSSubscriptionExpired{"xqsSubscriptionExpired"};
inline const BackupErrorCode kErrCodeXQSNoSubscription{"xqsNoSubscription"};
inline const BackupErrorCode kErrCodeXQSQuotaExceeded{"xqsQuotaExceeded"};
inline const BackupErrorCode kErrCodeXQSSuspended{"xqsSuspended"};
inline const BackupErrorCode kErrCodeXQSUnauthorized{"xqsUnauthorized"};
inline const BackupErrorCode kErrCodeCloudUnreachable{"cloudUnreachable"};
// The error of a run cancelled by hand (stored with status succeeded); not a known code.
inline const BackupErrorCode kErrCodeCancelled{"cancelled"};

// How Microsoft Graph failures are recognised. The Graph client registers its own tests
// at start; until then (and for any test left empty) nothing is a Graph failure.
struct GraphErrorTests {
  // The error carries the Graph error code in its own code, a detail or a nested inner error.
  std::function<bool(const pellix::Error&, std::string_view code)> has_code;
  // The error carries one of the HTTP statuses (Graph, sign-in or unexpected-response error).
  std::function<bool(const pellix::Error&, std::span<const int> statuses)> has_status;
  // The error is a sign-in error of the identity platform with this error name.
  std::function<bool(const pellix::Error&, std::string_view name)> is_sign_in_error;
};
void SetGraphErrorTests(GraphErrorTests tests);

// The code of a failed backup or restore run; never empty ("internal" when nothing matches).
[[nodiscard]] BackupErrorCode GetBackupErrorCode(const pellix::Error& err);
// The cloud-access code of an error, or the empty code when it is no cloud-access failure.
[[nodiscard]] BackupErrorCode XQSAccessCode(const pellix::Error& err);
// The code of a failed cloud copy: the cloud-access code, else GetBackupErrorCode.
[[nodiscard]] BackupErrorCode CloudBackupErrorCode(const pellix::Error& err);
// The reason a failed cloud restore reports for a cloud-access code ("XQSQuotaExceeded"...).
[[nodiscard]] std::optional<std::string_view> RestoreFailureReason(const BackupErrorCode& code);

}  // namespace tavix::m365backup
