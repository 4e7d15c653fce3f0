#include "internal/model/snapshot_overview.h"

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "internal/model/file_item.h"

namespace tavix::model {

using brevane::jsonwire::Writer;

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

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const UserIDName& x) {
  Writer(v).Id("id", x.id).Always("firstName", x.first_name).Always("lastName", x.last_name);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SharedDriveIDName& x) {
  Writer(v).Id("id", x.id).Always("name", x.name);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const PDSnapshotDeletion& x) {
  Writer(v).Always("count", x.count).Always("total", x.total).Always("user", x.user);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SDSnapshotDeletion& x) {
  Writer(v).Always("count", x.count).Always("total", x.total).Always("sharedDrive", x.shared_drive);
}

pellix::Result<boost::json::value> SnapshotDeletion::ToBrief() const {
  boost::json::value v;
  Writer(v).Always("system", system).NullIfAbsent("personalDrives", personal_drives).NullIfAbsent("sharedDrives", shared_drives);
  return v;
}

boost::json::object SnapshotDeletionNotif::ToNotification() const {
  boost::json::object o{{"timestamp", FormatRFC3339(timestamp)}};
  Writer(o).OmitEmpty("personalDrive", personal_drive).OmitEmpty("sharedDrive", shared_drive).OmitEmpty("system", system);
  return o;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SnapshotMismatchSnapshot& x) {
  Writer(v).Id("id", x.id).Always("createdAt", FormatRFC3339(x.created_at));
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SnapshotMismatchDetails& x) {
  Writer(v)
      .Always("driveType", x.drive_type)
      .Id("driveId", x.drive_id)
      .Always("driveName", x.drive_name)
      .Always("snapshots", x.snapshots);
}

}  // namespace tavix::model
