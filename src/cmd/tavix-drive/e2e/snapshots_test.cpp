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

}  // namespace
}  // namespace tavix::cmd
