// The configuration sync's reader of task rows and runs through the real database.
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/xqsbackup/configsync.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {
namespace {

// Writes rows with plain SQL against the migrated schema, so the reader is checked against real
// column names and types.
class SyncTasksTest : public model::modeltest::MigratedTest {
 protected:
  // Runs are deleted before the tasks their task_id names, so no run is left without its task in
  // between.
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM remote_backup_task_runs");
    Exec("DELETE FROM remote_backup_tasks");
  }
  // `age` is a PostgreSQL interval taken off now() for created_at: "2 days" makes a task two days
  // old. The new id also serves as the user id and as the end of the name.
  Uuid Task(std::string type, bool deleted, std::string age) {
    const Uuid id = tvorm::NewUuid();
    Exec("INSERT INTO remote_backup_tasks (id, created_at, updated_at, name, user_id, remote_type, remote_ip, remote_port, "
         "remote_username, schedule_interval, schedule_weekdays, schedule_monthdays, schedule_first_run_time, "
         "schedule_last_run_time, schedule_enable, keep_destination_data, source_dirs, destination_dir, "
         "destination_dir_conflicted, destination_dir_rename_required, destination_dir_rename_skipped, deleted_at, "
         "xqs_inheritance_pending) VALUES ($1::uuid, now() - $4::interval, now(), 'task-' || $1, $1::uuid, $2, '', "
         "0, '', 30, '1,5', '', '08:00', '20:00', true, false, '/Photos', '', false, false, false, "
         "CASE WHEN $3::boolean THEN now() ELSE NULL END, false)",
         tvorm::ToString(id), type, deleted, age);
    return id;
  }
  // `age` sets created_at in the same way, and the one error code comes back as a one-element
  // list.
  void RunRow(const Uuid& task, const char* trigger, const char* status, const char* age) {
    Exec("INSERT INTO remote_backup_task_runs (id, created_at, updated_at, trigger, status, error_codes, task_id) "
         "VALUES ($1::uuid, now() - $5::interval, now(), $2, $3, 'E_ONE', $4::uuid)",
         tvorm::ToString(tvorm::NewUuid()), trigger, status, tvorm::ToString(task), age);
  }
  pellix::Context ctx = pellix::Context::Background();
};

// The newer task is inserted first, so the expected order cannot come from insertion order.
TEST_F(SyncTasksTest, ListsLiveCloudTasksOldestFirstAndReadsRowsAndRuns) {
  auto src = SyncTasksOf(Db());
  const auto newer = Task("xqs", false, "1 hour");
  const auto older = Task("xqs", false, "2 days");
  (void)Task("xqs", true, "3 days");
  (void)Task("smb", false, "4 days");
  // The deleted and the smb task are older than both others, so either would lead the list if it
  // were not filtered out.
  EXPECT_EQ(*src->ListXQSTasks(ctx), (std::vector<Uuid>{older, newer}));

  auto row = src->Task(ctx, older);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->remote_type, "xqs");
  EXPECT_EQ((*row)->schedule.interval, 30);
  EXPECT_EQ((*row)->schedule.weekdays, "1,5");
  EXPECT_EQ((*row)->schedule.first_run_time, "08:00");
  EXPECT_TRUE((*row)->schedule.enable);
  EXPECT_EQ((*row)->source_dirs, std::vector<std::string>{"/Photos"});
  EXPECT_FALSE((*row)->deleted);
  // An unknown id is a successful result holding an empty optional, not an error.
  EXPECT_FALSE(src->Task(ctx, tvorm::NewUuid())->has_value());

  EXPECT_FALSE(src->NewestRun(ctx, older)->has_value());
  RunRow(older, "schedule", "succeeded", "2 hours");
  RunRow(older, "wipe", "failed", "1 hour");       // wipe markers do not count
  RunRow(older, "schedule", "canceled", "1 minute");  // nor other statuses
  // The succeeded run is the oldest of the three, so it is found only when trigger and status are
  // filtered before the newest is picked.
  auto run = src->NewestRun(ctx, older);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->status, "succeeded");
  EXPECT_EQ((*run)->error_codes, std::vector<std::string>{"E_ONE"});
}

}  // namespace
}  // namespace tavix::xqsbackup
