// The snapshot run calendar, busy days, snapshot coverage, deletion progress and
// restore mismatches, as the snapshot manager hands them to the API and to clients.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/basic.h"
#include "internal/model/snapshot.h"
#include "internal/model/tavos_user.h"

namespace tavix::model {

struct SnapshotScheduleRunSharedDrive {
  Uuid id{};
  std::string name;
};

// One calendar entry: a recorded run or a planned one, of a personal or a shared drive.
struct SnapshotScheduleRun {
  std::optional<TaskRun> run;
  Uuid snapshot_id{};
  std::optional<UserFullName> user;
  std::optional<SnapshotScheduleRunSharedDrive> shared_drive;
  Time scheduled_at = kZeroTime;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

struct SnapshotScheduleOverview {
  std::vector<SnapshotScheduleRun> occurred_runs;
  std::vector<SnapshotScheduleRun> scheduled_runs;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

struct SnapshotScheduleBusyDay {
  std::string date;  // YYYY-MM-DD
  std::int32_t scheduled_runs = 0;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const {
    return boost::json::object{{"date", date}, {"scheduledRuns", scheduled_runs}};
  }
};

struct SnapshotStorageInfo {
  std::int64_t protected_bytes = 0;
  std::int64_t unprotected_bytes = 0;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const {
    return boost::json::object{{"protected", protected_bytes}, {"unprotected", unprotected_bytes}};
  }
};

struct UserIDName {
  Uuid id{};
  std::string first_name, last_name;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const UserIDName& x);
struct SharedDriveIDName {
  Uuid id{};
  std::string name;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SharedDriveIDName& x);
struct PDSnapshotDeletion {
  std::int32_t count = 0;
  std::int32_t total = 0;
  UserIDName user;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const PDSnapshotDeletion& x);
struct SDSnapshotDeletion {
  std::int32_t count = 0;
  std::int32_t total = 0;
  SharedDriveIDName shared_drive;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SDSnapshotDeletion& x);

struct SnapshotDeletion {
  std::optional<std::vector<PDSnapshotDeletion>> personal_drives;
  std::optional<std::vector<SDSnapshotDeletion>> shared_drives;
  std::int32_t system = 0;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

struct SnapshotDeletionNotif {
  Time timestamp = kZeroTime;
  std::optional<PDSnapshotDeletion> personal_drive;
  std::optional<SDSnapshotDeletion> shared_drive;
  std::optional<std::int32_t> system;
  [[nodiscard]] boost::json::object ToNotification() const;
};

struct SnapshotMismatchSnapshot {
  Uuid id{};
  Time created_at = kZeroTime;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SnapshotMismatchSnapshot& x);
// A drive that holds more snapshots than its settings allow after a configuration restore.
struct SnapshotMismatchDetails {
  std::string drive_type;
  Uuid drive_id{};
  std::string drive_name;
  std::vector<SnapshotMismatchSnapshot> snapshots;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SnapshotMismatchDetails& x);

}  // namespace tavix::model
