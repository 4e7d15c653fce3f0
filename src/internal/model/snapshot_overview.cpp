#include "internal/model/snapshot_overview.h"

#include <boost/json/array.hpp>

#include "internal/model/file_item.h"

namespace tavix::model {

pellix::Result<boost::json::value> SnapshotScheduleRun::ToBrief() const {
  if (user.has_value() == shared_drive.has_value()) return pellix::Failf("invalid snapshot type");
  boost::json::object o = run ? run->ScheduleOverview() : boost::json::object{{"scheduledAt", FormatRFC3339(scheduled_at)}};
  o["snapshotId"] = UuidOrNull(snapshot_id);
  if (user) {
    o["snapshotType"] = "personal-drive";
    o["user"] = FullNameObject(*user);
  } else {
    o["snapshotType"] = "shared-drive";
    o["sharedDrive"] = boost::json::object{{"id", IdValue(shared_drive->id)}, {"name", shared_drive->name}};
  }
  return o;
}

pellix::Result<boost::json::value> SnapshotScheduleOverview::ToBrief() const {
  boost::json::array occurred, scheduled;
  for (const auto& r : occurred_runs) {
    PX_ASSIGN_OR_RETURN(auto v, r.ToBrief());
    occurred.push_back(std::move(v));
  }
  for (const auto& r : scheduled_runs) {
    PX_ASSIGN_OR_RETURN(auto v, r.ToBrief());
    scheduled.push_back(std::move(v));
  }
  return boost::json::object{{"occurredRuns", std::move(occurred)}, {"scheduledRuns", std::move(scheduled)}};
}

boost::json::object PDSnapshotDeletion::ToJson() const {
  return {{"count", count},
          {"total", total},
          {"user", boost::json::object{{"id", IdValue(user.id)},
                                       {"firstName", user.first_name},
                                       {"lastName", user.last_name}}}};
}

boost::json::object SDSnapshotDeletion::ToJson() const {
  return {{"count", count},
          {"total", total},
          {"sharedDrive", boost::json::object{{"id", IdValue(shared_drive.id)}, {"name", shared_drive.name}}}};
}

namespace {
template <typename T>
boost::json::value ListOrNull(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  boost::json::array out;
  for (const auto& e : *list) out.push_back(e.ToJson());
  return out;
}
}  // namespace

pellix::Result<boost::json::value> SnapshotDeletion::ToBrief() const {
  return boost::json::object{
      {"system", system}, {"personalDrives", ListOrNull(personal_drives)}, {"sharedDrives", ListOrNull(shared_drives)}};
}

boost::json::object SnapshotDeletionNotif::ToNotification() const {
  boost::json::object o{{"timestamp", FormatRFC3339(timestamp)}};
  if (personal_drive) o["personalDrive"] = personal_drive->ToJson();
  if (shared_drive) o["sharedDrive"] = shared_drive->ToJson();
  if (system) o["system"] = *system;
  return o;
}

boost::json::object SnapshotMismatchDetails::ToJson() const {
  boost::json::array list;
  for (const auto& s : snapshots) {
    list.push_back(boost::json::object{{"id", IdValue(s.id)}, {"createdAt", FormatRFC3339(s.created_at)}});
  }
  return {{"driveType", drive_type}, {"driveId", IdValue(drive_id)}, {"driveName", drive_name}, {"snapshots", std::move(list)}};
}

}  // namespace tavix::model
