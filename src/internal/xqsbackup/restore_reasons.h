// How a restoration from a cloud snapshot tells what happened: the upper-case reason
// codes ("E_CLOUD_UNREACHABLE", ...) that notifications carry and outcomes are decided
// by, the sentence for the user in each failed row of an error list, the restoration's
// system events (started, completed, failed in its four forms), and the drive-level
// notifications of the web clients. Pure functions and thin senders, safe from any
// thread; none of them ever changes a restoration's outcome.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "internal/model/basic.h"
#include "internal/xqsbackup/layout.h"
#include "internal/xqsbackup/notifier.h"
#include "internal/xqsbackup/restore_walk.h"
#include "internal/xqsbackup/stores.h"
#include "internal/xqsbackup/restore_gates.h"
#include "pellix/error.h"

namespace tavix::sysevent {
class Center;
}

namespace tavix::xqsbackup {

// Failures other parts of the engine raise and the reason codes recognise.
inline constexpr pellix::Sentinel kErrInsufficientPoolStorage{"xqsbackup: insufficient storage on default pool",
                                                          pellix::Kind::kTooMany};

// E_DRIVE_NOT_FOUND, E_CLOUD_UNREACHABLE, E_UNKNOWN and E_DST_FOLDER_NOT_FOUND come with the
// restore walk.
inline constexpr std::string_view kReasonDriveLocked = "E_DRIVE_LOCKED";
inline constexpr std::string_view kReasonDriveIsolated = "E_DRIVE_ISOLATED";
inline constexpr std::string_view kReasonStorageFull = "E_STORAGE_FULL";
inline constexpr std::string_view kReasonQuotaExceeded = "E_XQS_QUOTA_EXCEEDED";
inline constexpr std::string_view kReasonNoSubscription = "E_XQS_NO_SUBSCRIPTION";
inline constexpr std::string_view kReasonSubscriptionExpired = "E_XQS_SUBSCRIPTION_EXPIRED";
inline constexpr std::string_view kReasonSuspended = "E_XQS_SUSPENDED";
inline constexpr std::string_view kReasonSnapshotDropped = "E_SNAPSHOT_DROPPED";
inline constexpr std::string_view kReasonFolderTooLarge = "E_FOLDER_TOO_LARGE";
inline constexpr std::string_view kReasonArchiveTooManyFiles = "E_ARCHIVE_TOO_MANY_FILES";

// Restoration statuses.
inline constexpr std::string_view kRestoreIdle = "idle";
inline constexpr std::string_view kRestoreInProgress = "inProgress";
inline constexpr std::string_view kRestoreSuccessful = "successful";
inline constexpr std::string_view kRestorePartiallySuccessful = "partiallySuccessful";
inline constexpr std::string_view kRestoreFailed = "failed";
inline constexpr std::string_view kRestoreCancelled = "cancelled";

// Restoration scope types.
inline constexpr std::string_view kScopeItems = "items";
inline constexpr std::string_view kScopeDrives = "drives";
inline constexpr std::string_view kScopeTask = "task";

// The codes that turn a partial outcome into a failed one.
[[nodiscard]] const std::vector<std::string_view>& HardFailReasons();
[[nodiscard]] bool HasHardFailReason(const std::vector<std::string>& reasons);

// The reason code of a failure; "E_UNKNOWN" for anything unrecognised and for no error.
// The archive side and the warnings of error lists use this form.
[[nodiscard]] std::string ClassifyXQSReason(const std::optional<pellix::Error>& err);
// As ClassifyXQSReason, but a lost drive or folder at the destination reads
// "E_DST_FOLDER_NOT_FOUND": failed items, walks, preflights and drive causes use it.
[[nodiscard]] std::string RestoreReasonCode(const std::optional<pellix::Error>& err);
// The sentence for the user in a failed row of an error list.
[[nodiscard]] std::string RestoreFailureReason(const pellix::Error& err);

// True when the errno is anywhere in the error's chain (a system-call error of this
// package, or the file toolkit's matching identity).
[[nodiscard]] bool HasErrno(const pellix::Error& err, int value);

// ---- system events ----

using EventMessage = std::unique_ptr<const google::protobuf::Message>;

// Where the restorations' catalogue events go (the event center in the daemon).
class EventReporter {
 public:
  virtual ~EventReporter() = default;
  // Files the catalogue event alone.
  virtual void ReportNewEventOnly(EventMessage message) = 0;
};
[[nodiscard]] std::shared_ptr<EventReporter> CenterEventReporter(std::shared_ptr<sysevent::Center> center);

// The events, each with the task panel ("id" the task id, "taskType" "remoteBackup").
[[nodiscard]] EventMessage RestoreStartedEvent(const std::string& user, const std::string& task_name,
                                               const Uuid& task_id);
[[nodiscard]] EventMessage RestoreCompletedEvent(const std::string& task_name, const Uuid& task_id);
// Destination not found before connection interrupted before the plain failure, whose
// "outcome" reads "was partially successful" when partial, else "failed".
[[nodiscard]] EventMessage RestoreFailureEvent(const std::string& task_name, const Uuid& task_id,
                                               const std::vector<std::string>& reasons, bool partial);
// A restoration that a restart interrupted.
[[nodiscard]] EventMessage RestoreCrashedEvent(const std::string& task_name, const Uuid& task_id);

// ---- drive-level notifications ----

// A drive's display label and type in the snapshot; two empty strings without a
// snapshot or when the snapshot lacks the drive.
using DriveLabeler = std::function<std::string(const DriveEntry&)>;
[[nodiscard]] std::pair<std::string, std::string> LookupDriveNameAndType(const Snapshot* snapshot,
                                                                         const Uuid& drive_id,
                                                                         const DriveLabeler& label = {});

// A drive's end status and its reason codes.
struct DriveOutcome {
  RestoreStatus status;
  std::vector<std::string> reasons;
};
using DriveOutcomeFn = std::function<DriveOutcome(const Uuid& drive_id)>;
using ErrorListPathFn = std::function<std::string(const Uuid& drive_id)>;

// Who the drive notifications of one restoration go to. Nothing is sent without a
// notifier, and nothing drive-level for an "items" scope.
struct DriveNotices {
  RestoreNotifier* notifier = nullptr;
  const RestorationRow* row = nullptr;
  DriveLabeler label;  // empty: the drive names stored in the snapshot

  // The end of one drive: failed (with the code of its failure cause when it has one,
  // else the reasons given), partially successful, successful or cancelled; any other
  // status sends nothing.
  void Terminal(const std::string& drive_type, const std::string& drive_name, const RestoreStatus& status,
                const std::vector<std::string>& reasons, const std::optional<pellix::Error>& cause,
                const std::string& error_list_path, const Uuid& drive_id) const;
  // The end of the given drives (one nil drive when none is given), each with its label
  // and type from the snapshot and, when given, its own outcome and error-list path.
  void Drives(const Snapshot* snapshot, const std::vector<Uuid>& drive_ids, const RestoreStatus& status,
              const std::vector<std::string>& reasons, const std::map<Uuid, pellix::Error>& causes,
              const ErrorListPathFn& path, const DriveOutcomeFn& outcome) const;
  void InProgress(int percentage, const Uuid& drive_id, const std::string& drive_type,
                  const std::string& drive_name) const;
  // A restoration without drives: the nil drive at 0.
  void EmptyScopeProgress() const;

 private:
  [[nodiscard]] bool On() const;
};

}  // namespace tavix::xqsbackup
