// End to end: a snapshot setting of a shared drive (every day, every minute, the whole day,
// at most 3) gives scheduled snapshots on tavsim's pool: each run is recorded as
// succeeded, and the drive keeps no more than its maximum.
#include <chrono>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/database/database.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {
using namespace std::chrono_literals;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

class SnapshotsE2E : public e2e::DrivesE2E {
 protected:
  SnapshotsE2E() : DrivesE2E("e2e_snapshots") {}
  std::int64_t Count(const std::string& sql, const std::string& id) {
    auto row = sql_->QueryRow(pellix::Context::Background(), sql, id);
    if (!row || !*row) return -1;
    return *(**row)[0].Int();
  }
};

TEST_F(SnapshotsE2E, AScheduledSnapshotOfASharedDriveIsTakenAndRecorded) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("pool1"));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna("pool1", &team));
  ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                          "INSERT INTO shared_drive_snapshot_settings (id, created_at, updated_at, schedule_interval, "
                          "schedule_weekdays, schedule_monthdays, schedule_first_run_time, schedule_last_run_time, "
                          "schedule_enable, paused, max_snapshots, shared_drive_id) VALUES (gen_random_uuid(), now(), "
                          "now(), 1, '*', '', '00:00', '23:59', true, false, 3, $1::uuid)",
                          team));
  // The schedules are read when the manager starts.
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Spawn());
  const std::string runs = "SELECT count(*) FROM shared_drive_snapshot_runs WHERE shared_drive_id = $1::uuid AND status = 'succeeded'";
  ASSERT_TRUE(Eventually([&] { return Count(runs, team) >= 1; }, 150s))
      << ReadFile(dir_ / "logs" / "snapshotManager.log") << Stacks();
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drive_snapshot_runs WHERE shared_drive_id = $1::uuid AND trigger <> 'schedule'",
                  team),
            0);
  ASSERT_TRUE(Eventually([&] { return Count(runs, team) >= 4; }, 300s)) << ReadFile(dir_ / "logs" / "snapshotManager.log");
  EXPECT_LE(Count("SELECT count(*) FROM shared_drive_snapshots WHERE shared_drive_id = $1::uuid", team), 3);
}

// The snapshot settings, views, resources, deletion progress and restore mismatches are
// served by the daemon (none answers 501): a manager stores and reads a shared drive's
// setting, a user is refused, and the views answer.
TEST_F(SnapshotsE2E, SnapshotSettingsAndViewsAreServed) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("pool1"));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna("pool1", &team));
  auto put = Http("PUT", "/v1/snapshot-settings/shared/Team", e2e::kMona,
                  R"({"MaxSnapshots": 7, "Schedule": {"Interval": 60, "Weekdays": "*", "FirstRunTime": "00:00",
                      "LastRunTime": "23:00", "Enable": false}})");
  ASSERT_TRUE(put && put->status == 200) << (put ? put->body : put.error().message());
  auto got = Http("GET", "/v1/snapshot-settings/shared/Team", e2e::kMona);
  ASSERT_TRUE(got && got->status == 200) << (got ? got->body : got.error().message());
  const auto data = boost::json::parse(got->body).at("data");
  EXPECT_EQ(data.at("maxSnapshots"), 7);
  EXPECT_EQ(data.at("sharedDrive").at("id"), boost::json::value(team));
  auto refused = Http("GET", "/v1/snapshot-settings/shared/Team", e2e::kUna);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;
  // The test's configuration sets no day counts: their ceilings are 0.
  for (const char* path : {"/v1/systems/snapshot", "/v1/systems/snapshot/schedule-overview?pastDays=0&futureDays=0",
                           "/v1/systems/snapshot/schedule-overview/busy-days?futureDays=0", "/v1/snapshot-deletion",
                           "/v1/snapshot-settings/shared", "/v1/snapshot-settings/personal", "/v2/restore/mismatches"}) {
    auto r = Http("GET", path, e2e::kMona);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path << " " << r->body;
  }
  auto beyond = Http("GET", "/v1/systems/snapshot/schedule-overview/busy-days", e2e::kMona);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 500) << "30 days ahead are beyond the ceiling: " << beyond->body;
  auto none = Http("GET", "/v2/restore/mismatches", e2e::kMona);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "[]");
  // A snapshot that does not exist: answered by the route, not the stub.
  auto missing = Http("GET", "/v1/snapshot-resources/snapshot/shared/Team/60000000-0000-4000-8000-000000000001/x", e2e::kMona);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->status, 501) << missing->body;
  auto resolve = Http("POST", "/v2/restore/mismatches/resolve", e2e::kMona, R"({"service": "snapshot", "action": "dismiss"})");
  ASSERT_TRUE(resolve);
  EXPECT_EQ(resolve->status, 404) << resolve->body;
}

}  // namespace
}  // namespace tavix::cmd
