#include "internal/model/snapshot_overview.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace tavix::model {
namespace {

TEST(SnapshotCalendar, EntriesAndKinds) {
  SnapshotScheduleRun planned{.user = UserFullName{.first_name = "Ann"}, .scheduled_at = tvorm::Now()};
  auto o = planned.ToBrief()->as_object();
  EXPECT_TRUE(o.contains("scheduledAt"));
  EXPECT_FALSE(o.contains("status"));
  EXPECT_TRUE(o.at("snapshotId").is_null());
  EXPECT_EQ(o.at("snapshotType").as_string(), "personal-drive");

  TaskRun started;
  started.created_at = started.updated_at = tvorm::Now();
  started.status = "pending";
  SnapshotScheduleRun recorded{.run = started, .shared_drive = SnapshotScheduleRunSharedDrive{kAdminRoleID, "Docs"}};
  o = recorded.ToBrief()->as_object();
  EXPECT_FALSE(o.contains("scheduledAt"));
  EXPECT_TRUE(o.at("startedAt").is_null());
  EXPECT_TRUE(o.at("createdAt").is_string());
  EXPECT_EQ(o.at("snapshotType").as_string(), "shared-drive");

  SnapshotScheduleRun both{.user = UserFullName{}, .shared_drive = SnapshotScheduleRunSharedDrive{}};
  SnapshotScheduleOverview bad{.occurred_runs = {recorded}, .scheduled_runs = {both}};
  auto failed = bad.ToBrief();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid snapshot type");
  EXPECT_EQ(SnapshotScheduleRun{}.ToBrief().error().message(), "invalid snapshot type");
  EXPECT_EQ(boost::json::serialize(*SnapshotScheduleOverview{}.ToBrief()), R"({"occurredRuns":[],"scheduledRuns":[]})");
}

TEST(SnapshotDeletion, ProgressAndNotification) {
  EXPECT_EQ(boost::json::serialize(*SnapshotDeletion{}.ToBrief()),
            R"({"system":0,"personalDrives":null,"sharedDrives":null})");
  SnapshotDeletion d{.personal_drives = std::vector<PDSnapshotDeletion>{}, .shared_drives = std::vector<SDSnapshotDeletion>{{2, 5, {}}}};
  auto o = d.ToBrief()->as_object();
  EXPECT_TRUE(o.at("personalDrives").as_array().empty());
  EXPECT_EQ(o.at("sharedDrives").as_array()[0].as_object().at("total").as_int64(), 5);

  SnapshotDeletionNotif n{.system = 0};
  auto p = n.ToNotification();
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(p.at("system").as_int64(), 0);
}

}  // namespace
}  // namespace tavix::model
