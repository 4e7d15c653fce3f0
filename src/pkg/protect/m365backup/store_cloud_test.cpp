// The task store's per-user cloud-copy states and pending cloud restores through a real
// PostgreSQL: requests, the claim order and its exclusions, outcomes, the resume, the
// counts and sums, deletion marks and their completion.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "pellix/testing/matchers.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/store_testing.h"

namespace tavix::m365backup {
namespace {

using pellix::testing::IsOk;
using testing::StoreTest;
using namespace std::chrono;

// Tests seed rows with raw SQL through Local and Cloud, which lets them start from states such as
// a half-finished copy, then act through Store() and read the result back with Row or ClaimText. A
// copy needs both a local and a cloud row to be claimable, so most tests call the two helpers in
// pairs.
class CloudStoreTest : public StoreTest {
 protected:
  // The base set-up must run first. The pending restores are emptied here because
  // GetPendingCloudRestores reads the whole table, so rows left by another test would upset the
  // row counts.
  void SetUp() override {
    StoreTest::SetUp();
    ExecScript("TRUNCATE m365_cloud_pending_restores");
  }

  // Each call makes a task with its own id, which the tests with a second task rely on. The cloud
  // flag is set on the object and then stored with UpdateTask.
  M365BackupTask CloudTask(bool cloud_enabled = true) {
    auto t = MakeTask("t1");
    t.cloud_backup_enabled = cloud_enabled;
    EXPECT_TRUE(Store().UpdateTask(t));
    return t;
  }

  // A local state that has been backed up (latest version 5) unless told otherwise.
  static void Local(const Uuid& task, std::string_view user, M365Service s, Status status = Status::kIdle,
                    std::uint64_t latest = 5, bool enabled = true, std::int32_t priority = 0) {
    // Entity type 1 is what the store calls look up as EntityType::kUser. last_backup_time is not
    // set, so a seeded state counts as never run even though it has a latest version.
    Exec("INSERT INTO m365_task_service_backup_states (task_id, entity_type, entity_id, service, enabled, status, "
         "latest_version, trigger_priority) VALUES ($1::uuid, 1, $2, $3, $4, $5, $6, $7)",
         tvorm::ToString(task), std::string(user), static_cast<std::int64_t>(s), enabled,
         static_cast<std::int64_t>(status), static_cast<std::int64_t>(latest), static_cast<std::int64_t>(priority));
  }

  // An empty trigger_time becomes NULL, an absent usage is stored as NULL, and deleting puts the
  // mark one hour in the past. The counts are fixed at 3 of 4, not zero, so that a test can see
  // when a claim or a finished deletion resets them.
  static void Cloud(const Uuid& task, std::string_view user, M365Service s, Status status, std::int32_t priority = 0,
                    std::string_view trigger_time = "", std::string_view last_error = "", bool deleting = false,
                    std::optional<std::int64_t> usage = std::nullopt) {
    Exec("INSERT INTO m365_task_service_cloud_backup_states (task_id, entity_type, entity_id, service, status, "
         "trigger_priority, trigger_time, last_error, data_deleting_at, storage_usage, item_count, total_item_count) "
         "VALUES ($1::uuid, 1, $2, $3, $4, $5, NULLIF($6, '')::timestamptz, $7, "
         "CASE WHEN $8 THEN now() - interval '1 hour' END, $9, 3, 4)",
         tvorm::ToString(task), std::string(user), static_cast<std::int64_t>(s), static_cast<std::int64_t>(status),
         static_cast<std::int64_t>(priority), std::string(trigger_time), std::string(last_error), deleting, usage);
  }

  // Returns a copy of the row as it is at this moment, so a test must call it again after each
  // store call. No matching row gives nullopt, which tests use to check that a row was not created
  // or was deleted.
  static std::optional<CloudBackupState> Row(const Uuid& task, std::string_view user, M365Service s) {
    for (auto& c : CloudStates(task)) {
      if (c.entity_id == user && c.service == s) return c;
    }
    return std::nullopt;
  }

  // This is a real claim: it moves the row to in progress, so two calls in a row give different
  // answers. Only kRecordNotFound counts as nothing to claim. Any other error fails the test, so a
  // broken query cannot pass for an expected nullopt.
  std::optional<std::string> ClaimText() {
    auto got = Store().FetchAndClaimCloudBackup(Ctx());
    if (!got) {
      EXPECT_TRUE(pellix::Is(got.error(), tvorm::kRecordNotFound)) << got.error().message();
      return std::nullopt;
    }
    return got->entity_id + "/" + String(got->service);
  }
};

// The expected order is resumed, early, late. Priority 100 beats 1 although its request is the
// newest, and between the two rows of priority 1 the request of 09:00 goes before that of 10:00.
TEST_F(CloudStoreTest, ClaimTakesTheHighestPriorityThenTheOldestRequest) {
  auto task = CloudTask();
  // The latest version is 7 instead of the default 5, so the local_version checked below must come
  // from the local state.
  for (auto u : {"late", "early", "resumed"}) Local(task.id, u, M365Service::kDrive, Status::kIdle, 7);
  // This row is given an error and a usage as well, so the test can later tell what a claim keeps
  // from what it resets.
  Cloud(task.id, "late", M365Service::kDrive, Status::kSucceeded, 1, "2026-06-01T10:00:00Z", "throttled", false, 42);
  Cloud(task.id, "early", M365Service::kDrive, Status::kIdle, 1, "2026-06-01T09:00:00Z");
  Cloud(task.id, "resumed", M365Service::kDrive, Status::kWaitingResume, 100, "2026-06-01T11:00:00Z");

  auto first = Store().FetchAndClaimCloudBackup(Ctx());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->entity_id, "resumed");
  // The returned state already shows the claim's own changes: the priority falls from 100 to 0 and
  // the counts from 3 and 4 to 0.
  EXPECT_EQ(first->status, Status::kInProgress);
  EXPECT_EQ(first->trigger_priority, 0);
  EXPECT_EQ(first->item_count, 0);
  EXPECT_EQ(first->total_item_count, 0);
  EXPECT_EQ(first->local_version, 7u);
  EXPECT_EQ(ClaimText(), "early/drive");

  auto late = Store().FetchAndClaimCloudBackup(Ctx());
  ASSERT_TRUE(late);
  EXPECT_EQ(late->entity_id, "late");
  // The claim keeps the last error, the request time and the measured usage.
  auto stored = Row(task.id, "late", M365Service::kDrive);
  // Reads the row back from the table, since the returned object alone would not prove that the
  // claim was stored.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, Status::kInProgress);
  EXPECT_EQ(stored->trigger_priority, 0);
  EXPECT_EQ(stored->item_count, 0);
  EXPECT_EQ(stored->last_error, kErrCodeThrottled);
  EXPECT_EQ(stored->storage_usage, std::optional<std::int64_t>(42));
  EXPECT_TRUE(stored->trigger_time.has_value());

  // All three copies are now in progress. An empty-handed claim must also write nothing, so the
  // full rows are compared and not just the result.
  const auto before = CloudStates(task.id);
  EXPECT_EQ(ClaimText(), std::nullopt);
  EXPECT_EQ(CloudStates(task.id), before);
}

// The six rows share one priority and one request time, so the claimers compete for the same
// candidates. A copy taken twice would show up as a duplicate and a lost one as a gap.
TEST_F(CloudStoreTest, TwoClaimsNeverTakeOneCopy) {
  auto task = CloudTask();
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    const std::string user = "u" + std::to_string(i);
    Local(task.id, user, M365Service::kDrive);
    Cloud(task.id, user, M365Service::kDrive, Status::kIdle, 1, "2026-06-01T09:00:00Z");
    want.push_back(user + "/drive");
  }
  // Unlike ClaimText, this callback turns every error into nullopt without reporting it, so a
  // failing claim can only show in the comparison with the wanted list.
  auto claimed = ClaimConcurrently([&]() -> std::optional<std::string> {
    auto got = Store().FetchAndClaimCloudBackup(Ctx());
    if (!got) return std::nullopt;
    return got->entity_id + "/" + String(got->service);
  });
  EXPECT_EQ(claimed, want);
}

// The held row has priority 2 and the free one priority 1. A claim that returns "second/drive" has
// therefore skipped the better candidate because of the lock and not because of the order.
TEST_F(CloudStoreTest, ClaimPassesOverARowAnotherClaimHolds) {
  auto task = CloudTask();
  for (const char* u : {"first", "second"}) Local(task.id, u, M365Service::kDrive);
  Cloud(task.id, "first", M365Service::kDrive, Status::kIdle, 2, "2026-06-01T09:00:00Z");
  Cloud(task.id, "second", M365Service::kDrive, Status::kIdle, 1, "2026-06-01T09:00:00Z");
  // Another claimer's transaction holds the first row and has not committed yet.
  auto holder = Db()->Begin(Ctx());
  ASSERT_THAT(holder, IsOk());
  // FOR UPDATE locks the row until the holder's transaction ends, which leaves the test in control
  // of how long the claim meets it.
  ASSERT_THAT(holder->Query("SELECT 1 FROM m365_task_service_cloud_backup_states WHERE entity_id = 'first' FOR UPDATE"),
              IsOk());
  // Runs on its own thread so that the test can stop waiting and release the lock. Called
  // directly, a blocked claim would hang the test.
  auto claim = std::async(std::launch::async, [&] { return ClaimText(); });
  // A claim that waits for the held row instead of taking the next one would not end
  // while the holder is open.
  const bool ended = claim.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The rollback must come before claim.get(). If the claim is waiting for the lock, get() would
  // otherwise wait for a claim that cannot end. That is also why ended is checked with EXPECT and
  // only after the rollback.
  EXPECT_THAT(holder->Rollback(), IsOk());
  EXPECT_TRUE(ended) << "the claim waited for the held row";
  EXPECT_EQ(claim.get(), "second/drive");
  // Passing over the held row did not change it, so it can be claimed as soon as the lock is gone.
  EXPECT_EQ(ClaimText(), "first/drive");
}

// Every case starts from one copy that could be claimed and then changes one thing, so the empty
// claim is due to that change alone.
TEST_F(CloudStoreTest, ClaimLeavesOutWhatMayNotBeCopiedNow) {
  struct Case {
    std::string name;
    std::string sql;  // $1 is the task id
  };
  // Exclusions reach beyond the copy's own row. The local backup's status and the marks on the
  // task count too, and a deletion mark on the user's mailbox row also holds back the drive copy,
  // so that exclusion is per user and not per service.
  const std::vector<Case> cases{
      {"local backup running", "UPDATE m365_task_service_backup_states SET status = 2 WHERE task_id = $1::uuid"},
      {"local backup waiting to resume",
       "UPDATE m365_task_service_backup_states SET status = 6 WHERE task_id = $1::uuid"},
      {"copy in progress", "UPDATE m365_task_service_cloud_backup_states SET status = 2 WHERE task_id = $1::uuid"},
      {"mailbox of the same user being deleted",
       "INSERT INTO m365_task_service_cloud_backup_states (task_id, entity_type, entity_id, service, status, "
       "data_deleting_at) VALUES ($1::uuid, 1, 'u1', 2, 1, now())"},
      {"task deleted locally", "UPDATE m365_backup_tasks SET local_deleted_at = now() WHERE id = $1::uuid"},
      {"task cloud data being wiped", "UPDATE m365_backup_tasks SET xqs_data_deleting_at = now() WHERE id = $1::uuid"},
      {"no local state", "DELETE FROM m365_task_service_backup_states WHERE task_id = $1::uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases leave their rows behind. Without the truncation, a later case would run beside the
    // tasks and states of the earlier ones.
    ExecScript("TRUNCATE m365_backup_tasks, m365_task_service_backup_states, m365_task_service_cloud_backup_states");
    auto task = CloudTask();
    Local(task.id, "u1", M365Service::kDrive);
    // A finished copy with priority 1 is a new request for a copy, so without the case's statement
    // this row would be claimed.
    Cloud(task.id, "u1", M365Service::kDrive, Status::kSucceeded, 1, "2026-06-01T09:00:00Z");
    Exec(c.sql, tvorm::ToString(task.id));
    EXPECT_EQ(ClaimText(), std::nullopt);
  }
}

// Follows one copy through request, claim, a second request during the run, the outcome and the
// next claim. The point is that the outcome must not swallow the request made while the copy was
// running.
TEST_F(CloudStoreTest, RequestsDuringARunAndTheRunsOutcome) {
  auto task = CloudTask();
  const std::string id = tvorm::ToString(task.id);
  Local(task.id, "u1", M365Service::kDrive);
  // There is only a local state so far, so the request has to create the cloud row.
  ASSERT_TRUE(Store().TriggerCloudBackup(id, EntityType::kUser, "u1", M365Service::kDrive));
  auto fresh = Row(task.id, "u1", M365Service::kDrive);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, Status::kIdle);
  EXPECT_EQ(fresh->trigger_priority, 1);
  EXPECT_TRUE(fresh->trigger_time.has_value());

  auto run = Store().FetchAndClaimCloudBackup(Ctx());
  ASSERT_TRUE(run) << run.error().message();
  // A request while the copy runs keeps it in progress and out of the claim.
  ASSERT_TRUE(Store().TriggerCloudBackup(id, EntityType::kUser, "u1", M365Service::kDrive));
  auto during = Row(task.id, "u1", M365Service::kDrive);
  ASSERT_TRUE(during);
  // The two columns work apart: the status stays in progress while priority 1 records that another
  // run is wanted. The claim goes by the status first and finds nothing.
  EXPECT_EQ(during->status, Status::kInProgress);
  EXPECT_EQ(during->trigger_priority, 1);
  EXPECT_EQ(ClaimText(), std::nullopt);

  // The outcome is built from the state returned by the claim, as a worker would do, so its
  // priority is the old 0 while the table already holds 1.
  CloudBackupState outcome = *run;
  outcome.status = Status::kSucceeded;
  outcome.item_count = 10;
  outcome.total_item_count = 12;
  outcome.storage_usage = 2048;
  // A succeeded status can carry an error code, and both must be stored as given.
  outcome.last_error = kErrCodeCancelled;
  outcome.trigger_priority = 0;  // not written back
  outcome.updated_at = tvorm::Now();
  ASSERT_TRUE(Store().UpdateCloudBackupState(outcome));
  auto after = Row(task.id, "u1", M365Service::kDrive);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, Status::kSucceeded);
  EXPECT_EQ(after->item_count, 10);
  EXPECT_EQ(after->total_item_count, 12);
  EXPECT_EQ(after->storage_usage, std::optional<std::int64_t>(2048));
  EXPECT_EQ(after->last_error, kErrCodeCancelled);
  // Had the outcome's 0 been written, the second request would be lost. Because the 1 is kept and
  // the status is no longer in progress, the next claim takes the copy again.
  EXPECT_EQ(after->trigger_priority, 1);
  EXPECT_EQ(ClaimText(), "u1/drive");

  // An outcome without a usage clears it.
  outcome.storage_usage.reset();
  // The claim just above put the row back in progress. This write ends that run too, and the
  // absent usage replaces the stored 2048 instead of leaving it there.
  ASSERT_TRUE(Store().UpdateCloudBackupState(outcome));
  EXPECT_FALSE(Row(task.id, "u1", M365Service::kDrive)->storage_usage.has_value());

  auto bad = Store().TriggerCloudBackup("nope", EntityType::kUser, "u1", M365Service::kDrive);
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix, so the parser's own wording after the colon is left
  // open.
  EXPECT_EQ(bad.error().message().rfind("invalid task ID 'nope': ", 0), 0u) << bad.error().message();
}

// One row for each status that matters at a restart. Only the interrupted copy may change.
TEST_F(CloudStoreTest, ResumeAfterARestartAndALaterRequest) {
  auto task = CloudTask();
  const std::string id = tvorm::ToString(task.id);
  for (auto u : {"running", "done", "idle"}) Local(task.id, u, M365Service::kDrive);
  Cloud(task.id, "running", M365Service::kDrive, Status::kInProgress);
  Cloud(task.id, "done", M365Service::kDrive, Status::kSucceeded);
  Cloud(task.id, "idle", M365Service::kDrive, Status::kIdle, 1, "2026-06-01T09:00:00Z");

  // An interrupted copy becomes kWaitingResume with priority 100 and a request time. As ordinary
  // requests have priority 1, it is claimed ahead of them.
  ASSERT_TRUE(Store().ResumeCloudBackups());
  auto resumed = Row(task.id, "running", M365Service::kDrive);
  EXPECT_EQ(resumed->status, Status::kWaitingResume);
  EXPECT_EQ(resumed->trigger_priority, 100);
  EXPECT_TRUE(resumed->trigger_time.has_value());
  EXPECT_EQ(Row(task.id, "done", M365Service::kDrive)->status, Status::kSucceeded);
  EXPECT_EQ(Row(task.id, "done", M365Service::kDrive)->trigger_priority, 0);
  EXPECT_EQ(Row(task.id, "idle", M365Service::kDrive)->trigger_priority, 1);

  // A plain request overwrites the priority instead of keeping the higher one, so 100 drops to 1
  // and the copy loses its lead. It still counts as waiting to resume.
  ASSERT_TRUE(Store().TriggerCloudBackup(id, EntityType::kUser, "running", M365Service::kDrive));
  EXPECT_EQ(Row(task.id, "running", M365Service::kDrive)->trigger_priority, 1);
  EXPECT_EQ(Row(task.id, "running", M365Service::kDrive)->status, Status::kWaitingResume);
}

// Covers who gets a request when a whole task is triggered: copies that are finished or do not
// exist yet do, while states that are disabled or have no version to copy do not.
TEST_F(CloudStoreTest, RequestOfAWholeTaskKeepsWaitingRequests) {
  auto task = CloudTask();
  Local(task.id, "waiting", M365Service::kDrive);
  Local(task.id, "done", M365Service::kDrive);
  // A latest version of 0 means no local backup has produced anything to copy.
  Local(task.id, "never", M365Service::kDrive, Status::kIdle, /*latest=*/0);
  Local(task.id, "off", M365Service::kDrive, Status::kIdle, 5, /*enabled=*/false);
  Local(task.id, "new", M365Service::kMailbox);
  Cloud(task.id, "waiting", M365Service::kDrive, Status::kIdle, 1, "2026-06-01T09:00:00Z");
  Cloud(task.id, "done", M365Service::kDrive, Status::kSucceeded);
  // The full row is kept, so the comparison also covers trigger_time. A waiting request that got a
  // new time would lose its place behind older ones.
  const auto waiting_before = Row(task.id, "waiting", M365Service::kDrive);

  ASSERT_TRUE(Store().TriggerCloudBackupAll(tvorm::ToString(task.id)));
  EXPECT_EQ(Row(task.id, "waiting", M365Service::kDrive), waiting_before);
  auto done = Row(task.id, "done", M365Service::kDrive);
  EXPECT_EQ(done->trigger_priority, 1);
  // The request only adds a priority. The last result stays visible until the copy is claimed.
  EXPECT_EQ(done->status, Status::kSucceeded);
  EXPECT_EQ(Row(task.id, "new", M365Service::kMailbox)->trigger_priority, 1);
  // For skipped states no cloud row may appear at all, not even an idle one.
  EXPECT_FALSE(Row(task.id, "never", M365Service::kDrive));
  EXPECT_FALSE(Row(task.id, "off", M365Service::kDrive));
}

// Users, not rows, are counted, and each one falls into a single group even with two services. Ten
// users are set up in the first task and nine are expected in the counts, as "off" is disabled
// locally.
TEST_F(CloudStoreTest, UsersCountedByTheirCloudCopy) {
  auto task = CloudTask();
  auto other = CloudTask(/*cloud_enabled=*/false);
  // drive succeeded, mailbox failed: one partial success
  Local(task.id, "partial", M365Service::kDrive);
  Local(task.id, "partial", M365Service::kMailbox);
  Cloud(task.id, "partial", M365Service::kDrive, Status::kSucceeded);
  Cloud(task.id, "partial", M365Service::kMailbox, Status::kFailed, 0, "", "forbidden");
  // the only row succeeded with "cancelled"
  Local(task.id, "cancelled", M365Service::kDrive);
  Cloud(task.id, "cancelled", M365Service::kDrive, Status::kSucceeded, 0, "", "cancelled");
  // no cloud row, local backup queued, cloud copy on
  Local(task.id, "queued", M365Service::kDrive, Status::kIdle, 5, true, /*priority=*/1);
  // failed without a code, and failed on both services: the drive's code wins
  Local(task.id, "nocode", M365Service::kDrive);
  // With no error code stored, the failure is counted under "internal".
  Cloud(task.id, "nocode", M365Service::kDrive, Status::kFailed);
  Local(task.id, "both", M365Service::kDrive);
  Local(task.id, "both", M365Service::kMailbox);
  // Two codes for one user still make one failure, so "unlicensed" must not appear in the result.
  Cloud(task.id, "both", M365Service::kDrive, Status::kFailed, 0, "", "throttled");
  Cloud(task.id, "both", M365Service::kMailbox, Status::kFailed, 0, "", "unlicensed");
  // running, being deleted (wins over running), succeeded, never copied, disabled
  Local(task.id, "running", M365Service::kDrive);
  // A copy waiting to resume counts as in progress, as a running one does.
  Cloud(task.id, "running", M365Service::kDrive, Status::kWaitingResume);
  Local(task.id, "deleting", M365Service::kDrive);
  Local(task.id, "deleting", M365Service::kMailbox);
  Cloud(task.id, "deleting", M365Service::kDrive, Status::kInProgress);
  Cloud(task.id, "deleting", M365Service::kMailbox, Status::kIdle, 0, "", "", /*deleting=*/true);
  Local(task.id, "ok", M365Service::kDrive);
  Cloud(task.id, "ok", M365Service::kDrive, Status::kSucceeded);
  Local(task.id, "never", M365Service::kDrive);
  Local(task.id, "off", M365Service::kDrive, Status::kIdle, 5, /*enabled=*/false);
  // The failed copy is there on purpose: if disabled states were counted, "internal" would be 2
  // instead of 1.
  Cloud(task.id, "off", M365Service::kDrive, Status::kFailed);
  // in a task without the cloud copy a queued local backup is no queued copy
  Local(other.id, "queued", M365Service::kDrive, Status::kIdle, 5, true, 1);

  // No task IDs means an empty map, not the counts of all tasks.
  auto none = Store().GetCloudBackupStatusCount({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto counts = Store().GetCloudBackupStatusCount({task.id, other.id});
  ASSERT_TRUE(counts) << counts.error().message();
  UserStatusCount want;
  // The 2 are "partial", with one service succeeded and one failed, and "cancelled", whose only
  // row succeeded but carries that code.
  want.partial_success = 2;
  want.queued = 1;
  want.failed = {{"internal", 1}, {"throttled", 1}};
  want.in_progress = 1;
  want.data_deleting = 1;
  want.success = 1;
  want.no_backup_yet = 1;
  UserStatusCount other_want;
  // The user "queued" of this task has the same local state as the one above. With the cloud copy
  // off, it moves from queued to no backup yet.
  other_want.no_backup_yet = 1;
  // Whole maps are compared, so an extra task or a count in a group left at its default fails the
  // test too.
  EXPECT_EQ(*counts, (std::map<std::string, UserStatusCount>{{tvorm::ToString(task.id), want},
                                                             {tvorm::ToString(other.id), other_want}}));
}

// Two checks on the same rows: the usage sum of a task, and whether it still has a copy to wait
// for.
TEST_F(CloudStoreTest, StorageSumAndPendingCheck) {
  auto task = CloudTask();
  const std::string id = tvorm::ToString(task.id);
  Local(task.id, "u1", M365Service::kDrive);
  Cloud(task.id, "u1", M365Service::kDrive, Status::kSucceeded);
  // The only row has a NULL usage. The sum is then absent rather than 0, which keeps "not
  // measured" apart from "nothing stored".
  auto unmeasured = Store().SumCloudStorageUsage(id);
  ASSERT_TRUE(unmeasured) << unmeasured.error().message();
  EXPECT_FALSE(unmeasured->has_value());
  Cloud(task.id, "u1", M365Service::kMailbox, Status::kSucceeded, 0, "", "", false, 100);
  Cloud(task.id, "u2", M365Service::kDrive, Status::kSucceeded, 0, "", "", false, 23);
  // 100 + 23 = 123: the unmeasured drive row is skipped and does not make the sum absent. The two
  // measured rows have no local state and count all the same.
  EXPECT_EQ(*Store().SumCloudStorageUsage(id), std::optional<std::int64_t>(123));

  struct Case {
    std::string name;
    std::string sql;  // applied to the task's rows before the check
    bool want;
  };
  // A queued or running local backup also counts as pending. The two cases with a deletion mark
  // differ on purpose: a mark on the user's mailbox cancels a mere request for the drive, but a
  // copy that is already running is still pending until it ends.
  const std::vector<Case> cases{
      {"all copied", "", false},
      {"copy requested", "UPDATE m365_task_service_cloud_backup_states SET trigger_priority = 1 WHERE entity_id = 'u1' "
                         "AND service = 1",
       true},
      {"copy running", "UPDATE m365_task_service_cloud_backup_states SET status = 2 WHERE entity_id = 'u1' AND service = 1",
       true},
      {"copy waiting to resume",
       "UPDATE m365_task_service_cloud_backup_states SET status = 6 WHERE entity_id = 'u1' AND service = 1", true},
      {"local backup queued", "UPDATE m365_task_service_backup_states SET trigger_priority = 1", true},
      {"local backup running", "UPDATE m365_task_service_backup_states SET status = 2", true},
      {"request of a user being deleted",
       "UPDATE m365_task_service_cloud_backup_states SET trigger_priority = 1 WHERE entity_id = 'u1' AND service = 1; "
       "UPDATE m365_task_service_cloud_backup_states SET data_deleting_at = now() WHERE entity_id = 'u1' AND service = 2",
       false},
      {"running copy of a user being deleted",
       "UPDATE m365_task_service_cloud_backup_states SET status = 2 WHERE entity_id = 'u1' AND service = 1; "
       "UPDATE m365_task_service_cloud_backup_states SET data_deleting_at = now() WHERE entity_id = 'u1' AND service = 2",
       true},
      {"disabled state", "UPDATE m365_task_service_backup_states SET trigger_priority = 1, enabled = false", false},
      {"cloud copy off", "UPDATE m365_task_service_backup_states SET trigger_priority = 1; "
                         "UPDATE m365_backup_tasks SET cloud_backup_enabled = false",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts every column that a case may change back to the finished state, since the cases share
    // one set of rows. A case that changes a further column needs it reset here as well.
    ExecScript("UPDATE m365_task_service_cloud_backup_states SET status = 3, trigger_priority = 0, "
               "data_deleting_at = NULL; UPDATE m365_task_service_backup_states SET status = 1, trigger_priority = 0, "
               "enabled = true; UPDATE m365_backup_tasks SET cloud_backup_enabled = true");
    if (!c.sql.empty()) ExecScript(c.sql);
    auto got = Store().HasPendingCloudBackup(id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Only the users asked for come back. "u3" has a row but was not asked for, and "u9" was asked for
// but has no row, so it is missing from the map instead of having an empty entry.
TEST_F(CloudStoreTest, StatesOfAPageOfUsers) {
  auto task = CloudTask();
  Cloud(task.id, "u1", M365Service::kDrive, Status::kSucceeded);
  Cloud(task.id, "u2", M365Service::kMailbox, Status::kFailed);
  Cloud(task.id, "u3", M365Service::kDrive, Status::kSucceeded);
  auto got = Store().GetCloudBackupStatesForUsers(task.id, EntityType::kUser, {"u1", "u2", "u9"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("u1").status, Status::kSucceeded);
  EXPECT_EQ(got->at("u2").service, M365Service::kMailbox);
}

// Walks from marking one user, through marking all entities of the task, to wiping the task. Each
// step builds on the rows of the one before, so the order of the blocks matters.
TEST_F(CloudStoreTest, DeletionMarksOfOneEntityAndOfAWholeTask) {
  auto task = CloudTask();
  Local(task.id, "u1", M365Service::kDrive);
  Local(task.id, "u1", M365Service::kMailbox);
  Local(task.id, "u2", M365Service::kDrive);
  Cloud(task.id, "u1", M365Service::kDrive, Status::kInProgress);
  Cloud(task.id, "gone", M365Service::kDrive, Status::kSucceeded);  // only a cloud row

  // The mailbox has a local state but no cloud row yet, so marking has to create one. Without it,
  // only the drive would carry the mark.
  ASSERT_TRUE(Store().MarkCloudDataDeleting(task.id, EntityType::kUser, "u1"));
  auto drive = Row(task.id, "u1", M365Service::kDrive);
  ASSERT_TRUE(drive && drive->data_deleting_at);
  EXPECT_EQ(drive->status, Status::kInProgress);  // a running copy shows as syncing
  auto mailbox = Row(task.id, "u1", M365Service::kMailbox);
  ASSERT_TRUE(mailbox && mailbox->data_deleting_at);
  EXPECT_EQ(mailbox->status, Status::kIdle);
  EXPECT_FALSE(Row(task.id, "u2", M365Service::kDrive));
  // The times are compared as text straight from the database, so no conversion can hide a small
  // shift.
  const auto first = Strings("SELECT data_deleting_at::text FROM m365_task_service_cloud_backup_states "
                             "WHERE entity_id = 'u1' ORDER BY service");
  // Marking again must keep the first time, so repeating the request does not make the deletion
  // look newer.
  ASSERT_TRUE(Store().MarkCloudDataDeleting(task.id, EntityType::kUser, "u1"));
  EXPECT_EQ(Strings("SELECT data_deleting_at::text FROM m365_task_service_cloud_backup_states "
                    "WHERE entity_id = 'u1' ORDER BY service"),
            first);

  // The empty name matters most: in MarkCloudDataDeletingTx it stands for every entity of the
  // task, so here it must be refused or one missing name would mark the whole task. An unknown
  // user gets the same error.
  for (std::string_view who : {"", "nobody"}) {
    auto refused = Store().MarkCloudDataDeleting(task.id, EntityType::kUser, who);
    ASSERT_FALSE(refused) << who;
    EXPECT_TRUE(pellix::Is(refused.error(), kErrUserNotFound));
    EXPECT_EQ(refused.error().message(), "user not found");
  }

  auto users = Store().CloudDataDeletingUsers({task.id});
  ASSERT_TRUE(users);
  // Two marked rows of one user give one entry.
  EXPECT_EQ(*users, (std::set<TaskUser>{{task.id, "u1"}}));
  auto deletions = Store().ListCloudDataDeletions();
  ASSERT_TRUE(deletions) << deletions.error().message();
  ASSERT_EQ(deletions->size(), 1u);
  EXPECT_EQ((*deletions)[0].entity_id, "u1");
  // The drive copy is still in progress, so the deletion is reported as syncing although the
  // mailbox row is idle.
  EXPECT_TRUE((*deletions)[0].syncing);

  // With no entity, every entity of the task, a cloud-only one included.
  auto conn = Db()->Acquire(Ctx());
  ASSERT_TRUE(conn);
  auto n = TaskStore::MarkCloudDataDeletingTx(*conn, task.id, EntityType::kUser, "");
  ASSERT_TRUE(n) << n.error().message();
  // The four rows are the drive and mailbox of "u1", the drive of "u2", created by this call, and
  // the drive of "gone". Rows that were marked before are counted again, but keep their first
  // time, as the comparison below shows.
  EXPECT_EQ(*n, 4);
  for (const auto& c : CloudStates(task.id)) EXPECT_TRUE(c.data_deleting_at) << c.entity_id;
  EXPECT_EQ(Strings("SELECT data_deleting_at::text FROM m365_task_service_cloud_backup_states "
                    "WHERE entity_id = 'u1' ORDER BY service"),
            first);
  // Three entities from four rows: "u1", "u2" and "gone".
  ASSERT_EQ(Store().ListCloudDataDeletions()->size(), 3u);

  // The wipe of the whole task covers its entities.
  EXPECT_TRUE(Store().ListTaskCloudDataDeletions()->empty());
  // Once the task itself is marked, its entities leave the per-entity list although their own
  // marks are still set. The same data is thus not listed for deletion twice.
  ASSERT_TRUE(Store().MarkTaskXQSDataDeleting(task.id));
  EXPECT_TRUE(Store().ListCloudDataDeletions()->empty());
  auto tasks = Store().ListTaskCloudDataDeletions();
  ASSERT_TRUE(tasks) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].id, task.id);
  EXPECT_TRUE((*tasks)[0].syncing);
  // Ends the running copy without touching the marks, so only syncing may change in the task's
  // entry.
  Exec("UPDATE m365_task_service_cloud_backup_states SET status = 3");
  EXPECT_FALSE(Store().ListTaskCloudDataDeletions()->front().syncing);
}

// Finishing a deletion removes the user's cloud rows, except one that was requested again after
// the mark. That row starts over as if it had never been copied.
TEST_F(CloudStoreTest, FinishedDeletionKeepsOnlyRequestsMadeMeanwhile) {
  auto task = CloudTask();
  auto other = CloudTask();
  Local(task.id, "u1", M365Service::kDrive);
  Local(task.id, "u1", M365Service::kMailbox);
  // All four rows carry a deletion mark and none has a request yet. The error codes, counts and
  // usages give the reset something to clear.
  Cloud(task.id, "u1", M365Service::kDrive, Status::kSucceeded, 0, "", "throttled", true, 500);
  Cloud(task.id, "u1", M365Service::kMailbox, Status::kFailed, 0, "", "forbidden", true, 70);
  Cloud(task.id, "u2", M365Service::kDrive, Status::kSucceeded, 0, "", "", true, 9);
  Cloud(other.id, "u1", M365Service::kDrive, Status::kSucceeded, 0, "", "", true, 9);
  // Made while the mark is set, so the mailbox has priority 1 when the deletion finishes and the
  // drive still has 0. That difference decides which row is kept.
  ASSERT_TRUE(Store().TriggerCloudBackup(tvorm::ToString(task.id), EntityType::kUser, "u1", M365Service::kMailbox));

  ASSERT_TRUE(Store().FinishCloudDataDeletion(task.id, EntityType::kUser, "u1"));
  EXPECT_FALSE(Row(task.id, "u1", M365Service::kDrive));
  auto kept = Row(task.id, "u1", M365Service::kMailbox);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, Status::kIdle);
  EXPECT_EQ(kept->last_error, BackupErrorCode());
  EXPECT_EQ(kept->item_count, 0);
  EXPECT_EQ(kept->total_item_count, 0);
  // The usage is set to 0 and not to NULL: after the deletion it is known that nothing is stored.
  EXPECT_EQ(kept->storage_usage, std::optional<std::int64_t>(0));
  EXPECT_FALSE(kept->data_deleting_at);
  EXPECT_EQ(kept->trigger_priority, 1);
  // With the mark gone, the request that was held back during the deletion can be claimed.
  EXPECT_EQ(ClaimText(), "u1/mailbox");
  // Other entities and tasks are left alone.
  EXPECT_TRUE(Row(task.id, "u2", M365Service::kDrive)->data_deleting_at);
  // Same user name in another task: the deletion has to match the task as well as the user.
  EXPECT_TRUE(Row(other.id, "u1", M365Service::kDrive)->data_deleting_at);
}

// Checks the key of the pending rows from both sides, first by what counts as the same restore and
// then by what each of the two deletes takes away.
TEST_F(CloudStoreTest, PendingRestoresOfTaskUsers) {
  auto task = CloudTask();
  auto other = CloudTask();
  const std::string id = tvorm::ToString(task.id);
  // Two hours back, so that a row whose time was replaced is clearly different from one that kept
  // t0.
  const Time t0 = tvorm::Now() - hours(2);
  // The four rows differ in one part of the key at a time: the version, the user or the task. None
  // of them may replace another.
  ASSERT_TRUE(Store().SaveCloudPendingRestore({.task_id = task.id, .user_id = "u1", .target_version = 3, .created_at = t0}));
  ASSERT_TRUE(Store().SaveCloudPendingRestore({.task_id = task.id, .user_id = "u1", .target_version = 4, .created_at = t0}));
  ASSERT_TRUE(Store().SaveCloudPendingRestore({.task_id = task.id, .user_id = "u2", .target_version = 4, .created_at = t0}));
  ASSERT_TRUE(Store().SaveCloudPendingRestore({.task_id = other.id, .user_id = "u1", .target_version = 4, .created_at = t0}));
  // The same key again replaces the row, its time included.
  const Time t1 = tvorm::Now();
  ASSERT_TRUE(Store().SaveCloudPendingRestore({.task_id = task.id, .user_id = "u2", .target_version = 4, .created_at = t1}));
  auto rows = Store().GetPendingCloudRestores();
  ASSERT_TRUE(rows) << rows.error().message();
  // Five saves, four rows: the last one hit an existing key.
  ASSERT_EQ(rows->size(), 4u);
  for (const auto& r : *rows) {
    if (r.task_id == task.id && r.user_id == "u2") {
      // Compared in whole seconds, because PostgreSQL keeps microseconds and the clock may be
      // finer.
      EXPECT_EQ(floor<seconds>(r.created_at), floor<seconds>(t1));
    }
  }

  ASSERT_TRUE(Store().DeleteCloudPendingRestore(id, "u1"));  // both target versions
  rows = Store().GetPendingCloudRestores();
  // What remains is "u2" of the first task and "u1" of the other one, so the delete is bound to
  // both user and task.
  ASSERT_EQ(rows->size(), 2u);
  ASSERT_TRUE(Store().DeleteCloudPendingRestoresByTask(id));
  rows = Store().GetPendingCloudRestores();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().task_id, other.id);
  EXPECT_TRUE(Store().DeleteCloudPendingRestoresByTask(id));  // nothing left: no error
}

// The state has latest version 0, so the snapshots found here can only come from the restores.
TEST_F(CloudStoreTest, RestoredVersionBecomesASnapshotOfTheState) {
  auto task = CloudTask();
  const std::string id = tvorm::ToString(task.id);
  Local(task.id, "u1", M365Service::kDrive, Status::kIdle, 0);
  const Time when = tvorm::Now() - hours(30);
  ASSERT_TRUE(Store().InsertCloudRestoreSnapshot(id, EntityType::kUser, "u1", M365Service::kDrive, 7, when));
  // Version 7 again, but with the current time. The first row must win: there is still one
  // snapshot, and it is older than 29 hours because it keeps the time of 30 hours ago.
  ASSERT_TRUE(Store().InsertCloudRestoreSnapshot(id, EntityType::kUser, "u1", M365Service::kDrive, 7, tvorm::Now()));
  auto has = Store().HasUserSnapshot(task.id, "u1", M365Service::kDrive, 7);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots WHERE created_at < now() - interval '29 hours'"), 1);
  // A zero time is replaced by the current one, so the snapshot must be less than an hour old.
  ASSERT_TRUE(Store().InsertCloudRestoreSnapshot(id, EntityType::kUser, "u1", M365Service::kDrive, 8, tvorm::kZeroTime));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots WHERE version = 8 AND created_at > now() - interval '1 hour'"),
            1);

  // The user exists but has no mailbox state. The call must fail and add nothing, so the count
  // stays at 2, for versions 7 and 8.
  auto missing = Store().InsertCloudRestoreSnapshot(id, EntityType::kUser, "u1", M365Service::kMailbox, 7, when);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("find backup state: ", 0), 0u) << missing.error().message();
  // The added prefix must not hide the cause, since callers test for this error.
  EXPECT_TRUE(pellix::Is(missing.error(), tvorm::kRecordNotFound));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots"), 2);
}

// Five calls that all succeed, of which only one may change a row. As the return value does not
// tell them apart, the stored states are compared at the end.
TEST_F(CloudStoreTest, OnlyANeverRunStateTakesTheRestoreAsItsBackup) {
  auto task = CloudTask();
  const std::string id = tvorm::ToString(task.id);
  Local(task.id, "never", M365Service::kDrive);
  Local(task.id, "zero", M365Service::kDrive);
  Local(task.id, "failed", M365Service::kDrive, Status::kFailed);
  Local(task.id, "ran", M365Service::kDrive);
  // Gives "ran" a backup time but leaves it idle, so only the check on last_backup_time can
  // exclude it. "failed" is the reverse: it has no time and is excluded by its status alone.
  Exec("UPDATE m365_task_service_backup_states SET last_backup_time = '2026-01-01T00:00:00Z' WHERE entity_id = 'ran'");
  const Time when = tvorm::Now() - hours(5);
  for (auto u : {"never", "failed", "ran"}) {
    ASSERT_TRUE(Store().MarkRestoredAsBackedUp(id, EntityType::kUser, u, M365Service::kDrive, when)) << u;
  }
  // This state would qualify in every other way, so it stays idle only because of the zero time.
  ASSERT_TRUE(Store().MarkRestoredAsBackedUp(id, EntityType::kUser, "zero", M365Service::kDrive, tvorm::kZeroTime));
  // No such state exists. The call is still Ok and must not create one, which the comparison below
  // would show as a fifth entry.
  ASSERT_TRUE(Store().MarkRestoredAsBackedUp(id, EntityType::kUser, "absent", M365Service::kDrive, when));
  std::map<std::string, std::pair<Status, bool>> got;
  for (const auto& s : States(task.id)) got[s.entity_id] = {s.status, s.last_backup_time.has_value()};
  EXPECT_EQ(got, (std::map<std::string, std::pair<Status, bool>>{{"never", {Status::kSucceeded, true}},
                                                                 {"zero", {Status::kIdle, false}},
                                                                 {"failed", {Status::kFailed, false}},
                                                                 {"ran", {Status::kIdle, true}}}));
}

}  // namespace
}  // namespace tavix::m365backup
