// Run outcome events: the one system event recorded when a remote backup run ends (or
// is marked failed because nothing executes it any more). The outcome picks the event
// type; the catalogue message goes to the event log and, for most types, a legacy event
// goes to the alarm bridge, both through the event center.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/model/remote_backup.h"
#include "internal/model/sys_event.h"
#include "internal/remotebackup/events.h"
#include "internal/remotebackup/notifier.h"
#include "internal/sysevent/center.h"
#include "internal/sysevent/registry.h"
#include "pellix/error.h"

namespace tavix::remotebackup {

inline constexpr std::string_view kEventRunPartiallySuccessful = "remoteBackupTaskRunPartiallySuccessful";

// What the cloud-storage client tells about an expired subscription. It travels as the
// detail of an error that is kXQSSubscriptionExpired.
struct SubscriptionExpiredErr {
  std::optional<std::string> expired_at;
  std::optional<std::string> data_will_be_deleted_at;
  std::optional<std::string> data_deleted_at;
  std::string reason;  // "payment_failed", ...
};
[[nodiscard]] pellix::Error NewSubscriptionExpiredError(SubscriptionExpiredErr detail);

// The event type of a finished run: the partially successful type for a run recorded
// "partially-successful", otherwise the one its error gives.
[[nodiscard]] std::string RunOutcomeEventType(const std::optional<pellix::Error>& err, const RemoteBackupTask& task,
                                              const RemoteBackupTaskRun& run);

// The catalogue message of a failed cloud-storage run that has one of its own, or null.
[[nodiscard]] std::unique_ptr<const sysevent::Message> XQSFailureEvent(const std::optional<pellix::Error>& err,
                                                                       const RemoteBackupTask& task);
// The catalogue message of an event type, or null for a type without one.
[[nodiscard]] std::unique_ptr<const sysevent::Message> MapBackupTaskRunEventToProtobuf(std::string_view type,
                                                                                       const std::optional<pellix::Error>& err,
                                                                                       const RemoteBackupTask& task);

// Reports the outcome event of a finished run on a background task counted in `tasks`;
// returns at once.
void ReportFinishSysEvent(std::shared_ptr<EventReporter> reporter, const std::shared_ptr<BackgroundTasks>& tasks,
                          const std::optional<pellix::Error>& err, const RemoteBackupTask& task, const RemoteBackupTaskRun& run);

}  // namespace tavix::remotebackup
