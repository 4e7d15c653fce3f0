// The cloud backup engine's stores through the real database: wipe markers and the runs
// they stand for, pending cloud runs, the task's cloud usage, restorations and the drive
// lookups.
#include "internal/xqsbackup/stores.h"

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/xqsbackup/taskrows_test.h"
#include "pkg/tvorm/orm.h"

namespace tavix::xqsbackup {
namespace {

using pellix::Context;

// Fixture for tests that write rows with plain SQL and check them through the stores, or the other
// way round. Each test starts with the three task tables empty, so counts and whole-list
// comparisons hold without filtering.
class StoresTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The array deletes restorations and runs before tasks, so rows that refer to a task are gone
    // before the task itself.
    for (const char* sql : testing::kClearTaskTablesSQL) Exec(sql);
  }
  // Inserts a task created a day ago and returns its id. The name is "task-" plus the first 8
  // characters of the id, which the TaskName checks rebuild; the id also serves as the owner.
  Uuid Task(std::string type, bool deleted = false, bool inheritance = false) {
    const Uuid id = tvorm::NewUuid();
    Exec(testing::kInsertTaskSQL, S(id), "task-" + S(id).substr(0, 8), type, deleted, inheritance);
    return id;
  }
  // Inserts a run directly, so a test can set up any trigger and status pair without going through
  // the store's own transitions. The error codes start empty and finished_at is left unset.
  Uuid RunRow(const Uuid& task, std::string trigger, std::string status) {
    const Uuid id = tvorm::NewUuid();
    Exec("INSERT INTO remote_backup_task_runs (id, created_at, updated_at, trigger, status, error_codes, task_id) "
         "VALUES ($1::uuid, now(), now(), $2, $3, '', $4::uuid)",
         S(id), trigger, status, S(task));
    return id;
  }
  static std::string S(const Uuid& id) { return tvorm::ToString(id); }
  // First value of the first row as text. Numbers and booleans are therefore compared as strings,
  // such as "1" or "true", and the query has to yield a row.
  std::string Col(const std::string& sql) { return Strings(sql).at(0); }

  Context ctx = Context::Background();
  // The stores are built with the fixture object, before SetUp runs, so Db() must already work at
  // construction time.
  TaskRunsStore runs{Db()};
  RestoreStore restores{Db()};
  DriveLookupStore drives{Db()};
};

TEST_F(StoresTest, WipeMarkersMakeDeletionsResumable) {
  const auto task = Task("xqs", true);
  const auto marker = tvorm::NewUuid();
  const auto now = tvorm::Now();
  // The marker is itself a row in the runs table, stored under the id passed in, so later calls
  // can address it as a run.
  ASSERT_TRUE(runs.InsertMarker(ctx, task, marker, now));
  EXPECT_EQ(Col("SELECT trigger || '/' || status FROM remote_backup_task_runs WHERE id = '" + S(marker) + "'"), "wipe/deleting");
  EXPECT_TRUE(*runs.HasActiveOrStaleDeletion(ctx, task));
  EXPECT_EQ(*runs.ListResumableDeletions(ctx), (std::vector<InFlightDeletion>{{task, marker}}));

  // A failed wipe stays resumable; an update without a finish time keeps the one stored.
  ASSERT_TRUE(runs.UpdateMarker(ctx, marker, "failed", {"E_CLOUD_UNREACHABLE"}, now));
  ASSERT_TRUE(runs.UpdateMarker(ctx, marker, "failed", {"E_CLOUD_UNREACHABLE", "E_FAILED"}, std::nullopt));
  // The codes are kept as one CSV record in a text column, so the test decodes them instead of
  // comparing raw text. The second update replaced the list; it did not append to it.
  EXPECT_EQ(*tvorm::DecodeCsvRecord(Col("SELECT error_codes FROM remote_backup_task_runs WHERE id = '" + S(marker) + "'")),
            (std::vector<std::string>{"E_CLOUD_UNREACHABLE", "E_FAILED"}));
  EXPECT_EQ(Col("SELECT (finished_at IS NOT NULL)::text FROM remote_backup_task_runs WHERE id = '" + S(marker) + "'"), "true");
  EXPECT_TRUE(*runs.HasActiveOrStaleDeletion(ctx, task));

  // Removing the marker row is what ends the deletion: while the row exists, even as failed, the
  // task stays in the resumable list.
  ASSERT_TRUE(runs.HardDeleteRun(ctx, marker));
  EXPECT_FALSE(*runs.HasActiveOrStaleDeletion(ctx, task));
  EXPECT_TRUE(runs.ListResumableDeletions(ctx)->empty());
}

TEST_F(StoresTest, SoftDeletedCloudTasksWithoutWipeAreListed) {
  const auto candidate = Task("xqs", true);
  const auto waiting = Task("xqs", true, true);  // awaits an inheritance decision
  const auto wiping = Task("xqs", true);
  (void)RunRow(wiping, "wipe", "deleting");
  // A failed wipe still holds its task back from this list, because it is picked up again through
  // ListResumableDeletions.
  const auto failed_wipe = Task("xqs", true);
  (void)RunRow(failed_wipe, "wipe", "failed");
  const auto done_wipe = Task("xqs", true);
  (void)RunRow(done_wipe, "wipe", "succeeded");  // not in flight: listed again
  (void)Task("smb", true);
  (void)Task("xqs", false);
  auto got = runs.ListSoftDeletedTasksWithoutWipe(ctx);
  ASSERT_TRUE(got) << got.error().message();
  // The ids are random and the test expects no particular order, so both sides are sorted before
  // the comparison.
  std::sort(got->begin(), got->end());
  std::vector<Uuid> want{candidate, done_wipe};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*got, want);
  (void)waiting;
}

TEST_F(StoresTest, HardDeletesTouchOnlyWhatTheyShould) {
  const auto live = Task("xqs");
  const auto gone = Task("xqs", true);
  // The store checks the deleted flag itself: a live task yields false, not an error, and its row
  // stays. The repeat on an already removed task gives false too.
  EXPECT_FALSE(*runs.HardDeleteTaskIfSoftDeleted(ctx, live));
  EXPECT_TRUE(*runs.HardDeleteTaskIfSoftDeleted(ctx, gone));
  EXPECT_FALSE(*runs.HardDeleteTaskIfSoftDeleted(ctx, gone));
  EXPECT_EQ(Col("SELECT count(*) FROM remote_backup_tasks"), "1");

  const auto other = Task("xqs");
  const auto keep = RunRow(live, "wipe", "deleting");
  (void)RunRow(live, "manual", "succeeded");
  (void)RunRow(live, "schedule", "failed");
  const auto others = RunRow(other, "manual", "succeeded");
  ASSERT_TRUE(runs.DeleteOtherRunsForTask(ctx, live, keep));
  // string_agg joins all run ids of the task, so equality with the single id proves both that the
  // kept run survived and that nothing else did.
  EXPECT_EQ(Col("SELECT string_agg(id::text, ',') FROM remote_backup_task_runs WHERE task_id = '" + S(live) + "'"), S(keep));
  EXPECT_EQ(Col("SELECT count(*) FROM remote_backup_task_runs WHERE id = '" + S(others) + "'"), "1");
}

TEST_F(StoresTest, StorageUsageIsAbsentUntilMeasuredAndWrittenAlone) {
  const auto task = Task("xqs");
  // Task rows are dated a day back, so a write that touched updated_at would show up as a
  // different text.
  const std::string updated_before = Col("SELECT updated_at::text FROM remote_backup_tasks WHERE id = '" + S(task) + "'");
  auto none = runs.StorageUsage(ctx, task);
  ASSERT_TRUE(none) << none.error().message();
  // Not measured and measured as zero are distinct: the optional is empty here and holds 0 after
  // the next write.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(runs.SetStorageUsage(ctx, task, 0));
  EXPECT_EQ(runs.StorageUsage(ctx, task)->value(), 0);
  // Larger than 32 bits can hold, so a narrower column or conversion on the way would show.
  ASSERT_TRUE(runs.SetStorageUsage(ctx, task, 5'000'000'000'000));
  EXPECT_EQ(runs.StorageUsage(ctx, task)->value(), 5'000'000'000'000);
  EXPECT_EQ(Col("SELECT updated_at::text FROM remote_backup_tasks WHERE id = '" + S(task) + "'"), updated_before);
  EXPECT_FALSE(runs.StorageUsage(ctx, tvorm::NewUuid())->has_value());
  // The name, deleted or not; nothing for an unknown task.
  const auto deleted = Task("xqs", true);
  EXPECT_EQ(*runs.TaskName(ctx, deleted), "task-" + S(deleted).substr(0, 8));
  EXPECT_EQ(*runs.TaskName(ctx, tvorm::NewUuid()), "");
  EXPECT_EQ(*restores.TaskName(ctx, task), "task-" + S(task).substr(0, 8));
}

TEST_F(StoresTest, PendingCloudRunsAndTheirFinalStatus) {
  const auto cloud = Task("xqs");
  const auto smb = Task("smb");
  const auto pending = RunRow(cloud, "schedule", "pending");
  (void)RunRow(cloud, "manual", "in-progress");
  (void)RunRow(smb, "manual", "pending");
  // One of three runs qualifies: the in-progress run fails on status and the smb run on the remote
  // type of its task.
  EXPECT_EQ(*runs.ListPendingXQSRuns(ctx), (std::vector<InFlightRun>{{cloud, pending}}));
  ASSERT_TRUE(runs.UpdateRunStatus(ctx, pending, "failed", {"E_FAILED"}, tvorm::Now()));
  // The stored CSV record ends in a newline, which btrim strips so that the three columns can be
  // compared as one string.
  EXPECT_EQ(Col("SELECT status || '/' || btrim(error_codes, E'\\n') || '/' || (finished_at IS NOT NULL)::text "
                "FROM remote_backup_task_runs WHERE id = '" + S(pending) + "'"),
            "failed/E_FAILED/true");
  EXPECT_TRUE(runs.ListPendingXQSRuns(ctx)->empty());
  // An unknown run changes nothing and is no error.
  EXPECT_TRUE(runs.UpdateRunStatus(ctx, tvorm::NewUuid(), "failed", {}, tvorm::Now()));
}

TEST_F(StoresTest, RestorationsLifeCycle) {
  const auto task = Task("xqs");
  RestorationRow row;
  row.id = tvorm::NewUuid();
  row.task_id = task;
  // 2^40 does not fit in 32 bits, so the round trip checks that the version id keeps its full
  // width.
  row.source_version_id = 1ull << 40;
  row.source_snapshot_id = tvorm::NewUuid();
  row.scope_type = "items";
  row.scope_json = R"({"items":["/shared/Team/a"]})";
  row.conflict_resolution = "skip";
  row.status = "idle";
  row.triggered_by_user_id = tvorm::NewUuid();
  row.created_at = tvorm::Now();
  ASSERT_TRUE(restores.CreateRestoration(ctx, row));
  auto got = restores.GetRestoration(ctx, row.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->source_version_id, 1ull << 40);
  EXPECT_EQ(got->scope_type, "items");
  EXPECT_EQ(got->status, "idle");
  // From here on the fields were not set on the row: text comes back empty, optionals empty and
  // counters zero.
  EXPECT_EQ(got->error_log_path, "");
  EXPECT_FALSE(got->restore_path);
  EXPECT_FALSE(got->started_at);
  EXPECT_EQ(got->progress_total, 0);

  // An idle restoration counts as in flight although it has not started.
  EXPECT_EQ(*restores.ListInFlightRestorations(ctx), std::vector<Uuid>{row.id});
  // The arguments are total 10, processed 7 and failed 1. The status update that follows must
  // leave these counters and the log path as they are.
  ASSERT_TRUE(restores.UpdateRestorationProgress(ctx, row.id, 10, 7, 1));
  ASSERT_TRUE(restores.UpdateRestorationErrorLog(ctx, row.id, "restore/errors.csv"));
  ASSERT_TRUE(restores.UpdateRestorationStatus(ctx, row.id, "inProgress", std::nullopt));
  got = restores.GetRestoration(ctx, row.id);
  EXPECT_EQ(got->progress_processed, 7);
  EXPECT_EQ(got->progress_failed, 1);
  EXPECT_EQ(got->error_log_path, "restore/errors.csv");
  EXPECT_FALSE(got->finished_at);

  // The newest queued or running restoration's status.
  RestorationRow newer = row;
  newer.id = tvorm::NewUuid();
  newer.status = "idle";
  // Five seconds later makes this row the newest. The older one is inProgress by now, so the
  // answer "idle" shows that creation time decides, not how far a restoration has come.
  newer.created_at = row.created_at + std::chrono::seconds(5);
  ASSERT_TRUE(restores.CreateRestoration(ctx, newer));
  EXPECT_EQ(*restores.ActiveRestoreStatusForTask(ctx, task), "idle");

  // A crash is recorded as status failed with a finish time, which takes the row out of both the
  // active status and the in-flight list.
  ASSERT_TRUE(restores.MarkRestorationCrashed(ctx, newer.id, tvorm::Now()));
  ASSERT_TRUE(restores.UpdateRestorationStatus(ctx, row.id, "succeeded", tvorm::Now()));
  EXPECT_EQ(*restores.ActiveRestoreStatusForTask(ctx, task), "");
  EXPECT_TRUE(restores.ListInFlightRestorations(ctx)->empty());
  EXPECT_EQ(restores.GetRestoration(ctx, newer.id)->status, "failed");
  EXPECT_TRUE(restores.GetRestoration(ctx, newer.id)->finished_at);

  // The runs store clears restorations by task, so one call removes both rows, finished or not.
  ASSERT_TRUE(runs.DeleteRestorationsForTask(ctx, task));
  auto missing = restores.GetRestoration(ctx, row.id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kErrRestorationNotFound));
  EXPECT_EQ(missing.error().message(), "xqsbackup: restoration not found: " + S(row.id));
}

TEST_F(StoresTest, DriveLookups) {
  const auto team = tvorm::NewUuid(), media = tvorm::NewUuid();
  // SetUp does not empty this table, and the name lookups need exactly one drive called Team.
  Exec("DELETE FROM shared_drives");
  Exec("INSERT INTO shared_drives (id, created_at, updated_at, quota, name, worm) VALUES ($1::uuid, now(), now(), 0, 'Team', "
       "'{\"mode\":\"compliance\"}'::jsonb), ($2::uuid, now(), now(), 0, 'Media', NULL)",
       S(team), S(media));
  EXPECT_EQ(*drives.SharedDriveIDByName(ctx, "Team"), team);
  EXPECT_EQ(drives.SharedDriveIDByName(ctx, "team").value_or(Uuid{}), team) << "a name is one in any letter case";
  auto gone = drives.SharedDriveIDByName(ctx, "Teams");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(pellix::Is(gone.error(), tvorm::kRecordNotFound));
  EXPECT_EQ(gone.error().message(), "xqsbackup: resolve shared drive \"Teams\": record not found");

  auto worm = drives.LookupDriveWorm(ctx, {team, media, tvorm::NewUuid()});
  ASSERT_TRUE(worm) << worm.error().message();
  // Three ids go in and one comes out: the drive with a NULL worm column and the unknown id are
  // both left out of the map without an error.
  ASSERT_EQ(worm->size(), 1u);
  EXPECT_EQ(worm->at(team).mode, "compliance");
  EXPECT_TRUE(drives.LookupDriveWorm(ctx, {})->empty());

  const auto user = tvorm::NewUuid(), profile = tvorm::NewUuid();
  Exec("INSERT INTO users (id, created_at, updated_at, username, applied_policy_id) VALUES ($1::uuid, now(), now(), $2, $3::uuid)",
       S(user), "u" + S(user).substr(0, 8), S(profile));
  // The personal drive id is the value of the user's applied_policy_id column, not the id of the
  // user.
  EXPECT_EQ(*drives.PersonalDriveIDByUser(ctx, user), profile);
  auto nobody = drives.PersonalDriveIDByUser(ctx, tvorm::NewUuid());
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(pellix::Is(nobody.error(), tvorm::kRecordNotFound));
}

}  // namespace
}  // namespace tavix::xqsbackup
