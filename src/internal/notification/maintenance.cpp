// Storage maintenance and the file services: data scrubbing, deduplication estimates,
// services switched on, the deferred-deletion cleaner's load, remote access switched off
// and measured trash usage.
#include <boost/json/object.hpp>

#include "internal/model/records.h"
#include "internal/notification/manager.h"
#include "internal/tvpath/drivepath.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;

// Log prefix passed to ToAdmins. If the administrators can't be read, Admins writes it in front of
// the lookup error and the event is dropped.
constexpr std::string_view kAdminFailure = "failed to get drive admin IDs";

// Broadcasts with an empty recipient list and a null body. NotifyClients tests the to-all flag
// before the list, so the empty list does not mean that nobody is told.
NotificationPtr ToAll(const pellix::logger::LoggerPtr& log, std::string name) {
  return Defer(log, [name = std::move(name)](Base& b) { b.AddEvent(name, true, {}, nullptr); });
}

}  // namespace

NotificationPtr Manager::NewDataScrubbingStatusChangedNotification(std::int64_t pool_number, std::string pool_id,
                                                                   std::string old_status, std::string new_status) {
  return ToAdmins("DATA_SCRUBBING_STATUS_CHANGED",
                  json::object{{"poolNumber", pool_number},
                               {"poolId", std::move(pool_id)},
                               {"oldStatus", std::move(old_status)},
                               {"newStatus", std::move(new_status)}},
                  kAdminFailure);
}

NotificationPtr Manager::NewDataScrubbingScheduleSkippedNotification(std::int64_t pool_number, std::string pool_id) {
  return ToAdmins("DATA_SCRUBBING_SCHEDULE_SKIPPED",
                  json::object{{"poolNumber", pool_number}, {"poolId", std::move(pool_id)}}, kAdminFailure);
}

NotificationPtr Manager::NewDeduplicationRatioEstimationUpdatedNotification(
    const model::ZFSDeduplicationRatioEstimation& estimate) {
  // The DTO is built at the call and the owner is looked up when the lambda runs, so the body
  // keeps the figures the caller passed in. The lookup goes through this, so the Manager must
  // outlive the notification.
  return Defer(d_.log, [this, body = estimate.ToDTO()](Base& b) mutable {
    auto owners = GetConsoleOwnerIDList();
    if (!owners) {
      b.Log()->Error("failed to get console owner ID: {}", owners.error());
      return;
    }
    b.AddEvent("DRIVE_DEDUP_RATIO_ESTIMATION_UPDATED", false, std::move(*owners), std::move(body));
  });
}

NotificationPtr Manager::NewSMBEnabledNotification() { return ToAll(d_.log, "SMB_CONNECTIVITY_ENABLED"); }

NotificationPtr Manager::NewTimeMachineEnabledNotification() { return ToAll(d_.log, "TIME_MACHINE_ENABLED"); }

// Unlike the SMB and Time Machine events, this one is not a broadcast: the administrators are
// looked up when the events are asked for.
NotificationPtr Manager::NewNFSEnabledNotification() {
  return ToAdmins("NFS_CONNECTIVITY_ENABLED", nullptr, "failed to get drive manager");
}

NotificationPtr Manager::NewRemoteAccessOffNotif() { return ToAdmins("REMOTE_ACCESS_OFF", nullptr, kAdminFailure); }

// The event has a null body, so the busy state travels in the event name alone.
NotificationPtr Manager::NewSystemPerfFileOperationStatusNotif(bool busy) {
  return ToAdmins(busy ? "SYSTEM_PERF_FILE_OPERATION_STATUS_BUSY" : "SYSTEM_PERF_FILE_OPERATION_STATUS_OK", nullptr,
                  kAdminFailure);
}

NotificationPtr Manager::NewTrashUsageMeasuredNotification(const TrashUsageMeasuredEvent& measured) {
  // Unlike the other kinds, the recipients are read now: the measurement names a drive
  // that may be gone by the time the events are asked for.
  std::vector<std::string> to;
  // A path that doesn't parse leaves the recipient list empty. Nothing is thrown or returned
  // early; the deferred lambda sees the empty list and adds no event.
  if (auto path = tvpath::ParseDriveFilePath(measured.root_path); !path) {
    d_.log->Warn("trash usage measured: parse {} failed: {}", measured.root_path, path.error());
  } else {
    constexpr std::string_view kContext = "trash usage measured";
    if (auto admins = GetAdminUserIDs()) {
      to = std::move(*admins);
    } else {
      // Not fatal: the people with access to the drive are still added below.
      d_.log->Error("{}: failed to get admin user ids: {}", kContext, admins.error());
    }
    auto people = DriveFileRecipients(*path);
    // An administrator who also has access to the drive appears twice here; the overlap is left to
    // event::Unique in AddEvent.
    to.insert(to.end(), people.begin(), people.end());
  }
  // The measuring time is cut to whole seconds since the clock's epoch, so 1999 ms is sent as 1.
  json::object body{{"id", tvorm::ToString(measured.drive_id)},
                    {"usage", measured.bytes},
                    {"usageStatus",
                     json::object{{"calculating", false},
                                  {"measuredAt", std::chrono::duration_cast<std::chrono::seconds>(
                                                     measured.measured_at.time_since_epoch())
                                                     .count()}}}};
  return Defer(
      d_.log, [to = std::move(to), root = measured.root_path, body = std::move(body)](Base& b) mutable {
        // Reached with an empty list when the path didn't parse, or when neither lookup gave
        // anyone.
        if (to.empty()) {
          b.Log()->Warn("trash usage measured: no recipients for {}", root);
          return;
        }
        b.AddEvent("DRIVE_TRASH_USAGE_UPDATED", false, std::move(to), std::move(body));
      });
}

}  // namespace tavix::notification
