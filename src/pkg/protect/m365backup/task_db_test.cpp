// The task-scoped view through a real PostgreSQL: users, the trigger queue of the task's
// backup states, snapshots, and that no operation reaches another task's rows.
#include "pkg/protect/m365backup/task_db.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/protect/m365backup/store_testing.h"

namespace tavix::m365backup {
namespace {

using testing::StoreTest;
using namespace std::chrono;

// Each test runs a task's view on a real PostgreSQL with a second task of the same tenant "t1"
// beside it, so the tenant id alone can't tell their rows apart. A test seeds rows through the
// store helpers or raw SQL, acts through a view, and mostly reads the rows back by id instead of
// relying on the view's own answer. Rows of the second task often share user and service with the
// first, which makes any statement that forgets the task id show up as a changed foreign row. Base
// set-up runs first, then the tasks, then the views that need their ids.
class TaskDBTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    task_ = MakeTask("t1", "Main", {1, 2});
    other_ = MakeTask("t1", "Other", {1, 2});
    view_ = std::make_unique<TaskDB>(Db(), task_.id);
    other_view_ = std::make_unique<TaskDB>(Db(), other_.id);
  }
  TaskDB& View() { return *view_; }
  TaskDB& OtherView() { return *other_view_; }
  // Counts by raw SQL instead of ListSnapshots, so the result doesn't depend on the view under
  // test and also works for states of the other task.
  static std::int64_t Snapshots(const BackupState& s) {
    return Count("SELECT count(*) FROM m365_snapshots WHERE backup_state_id = '" + tvorm::ToString(s.id) + "'");
  }
  // Writes the queue columns directly, which allows combinations the view's own calls wouldn't
  // produce. The time is taken from the database clock: a larger `seconds_ago` means an older
  // trigger, so 500 was queued before 10.
  void SetTrigger(const BackupState& s, Status status, int priority, int seconds_ago) {
    Exec("UPDATE m365_task_service_backup_states SET status = $1, trigger_priority = $2, "
         "trigger_time = now() - make_interval(secs => $3) WHERE id = $4::uuid",
         static_cast<int>(status), priority, seconds_ago, tvorm::ToString(s.id));
  }
  // Reloads the row by id with no task filter, so it can check foreign states too. A missing row
  // records a failure and yields a default state; the test goes on, and later expectations then
  // compare against defaults.
  BackupState Read(const BackupState& s) {
    auto conn = Db()->Acquire(Ctx());
    EXPECT_TRUE(conn);
    auto got = tvorm::First(*conn, BackupStateTable(), "WHERE id = $1", s.id);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : BackupState{};
  }

  M365BackupTask task_, other_;
  std::unique_ptr<TaskDB> view_, other_view_;
};

TEST_F(TaskDBTest, EnablingUsers) {
  InsertUser(MakeUser("t1", "u1", "u1@x"));
  InsertUser(MakeUser("t1", "u2", "u2@x"));
  InsertUser(MakeUser("t1", "gone", "gone@x", "Member", true));
  InsertUser(MakeUser("t2", "foreign", "foreign@x"));

  // An explicit list is filtered as well: a deleted user, a user of another tenant and an unknown
  // id are skipped without an error, and no state is created for them.
  ASSERT_TRUE(View().EnableUsers({"gone", "foreign", "nobody"}));
  EXPECT_TRUE(States(task_.id).empty());

  // An existing disabled state is only enabled again.
  auto old = InsertState(task_.id, "u1", M365Service::kDrive, /*enabled=*/false, Status::kFailed);
  // Non-default values in the existing row make it visible if enabling were to overwrite or
  // recreate it instead of only switching `enabled` on.
  Exec("UPDATE m365_task_service_backup_states SET latest_version = 4, data_deleting = true, item_count = 9 "
       "WHERE id = $1::uuid",
       tvorm::ToString(old.id));
  ASSERT_TRUE(View().EnableUsers({}));
  std::vector<std::string> got;
  for (const auto& s : States(task_.id)) got.push_back(s.entity_id + "/" + String(s.service) + (s.enabled ? "/on" : "/off"));
  // Two remaining users times the task's two services give four states. Three are new; u1/drive is
  // the row that was disabled before.
  EXPECT_EQ(got, (std::vector<std::string>{"u1/drive/on", "u1/mailbox/on", "u2/drive/on", "u2/mailbox/on"}));
  auto kept = Read(old);
  EXPECT_EQ(kept.status, Status::kFailed);
  EXPECT_EQ(kept.latest_version, 4u);
  EXPECT_TRUE(kept.data_deleting);
  EXPECT_EQ(kept.item_count, 9);
  EXPECT_TRUE(States(other_.id).empty());

  auto none = MakeTask("t1", "NoServices", {});
  ASSERT_TRUE(TaskDB(Db(), none.id).EnableUsers({}));
  EXPECT_TRUE(States(none.id).empty());
  // A task id with no row fails, unlike a task without services, which succeeds with nothing to
  // do. The message gains a prefix while the not-found kind stays detectable through the wrapping.
  auto missing = TaskDB(Db(), tvorm::NewUuid()).EnableUsers({});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), tvorm::kRecordNotFound));
  EXPECT_EQ(missing.error().message().rfind("get task: ", 0), 0u);
}

TEST_F(TaskDBTest, ListingUsersAndStatistics) {
  InsertUser(MakeUser("t1", "b", "b@x"));
  InsertUser(MakeUser("t1", "a", "a@x"));
  InsertUser(MakeUser("t1", "c", "c@x"));
  InsertUser(MakeUser("t1", "d", "d@x", "Member", true));
  InsertUser(MakeUser("t1", "e", "e@x"));
  InsertState(task_.id, "a", M365Service::kDrive, true);
  InsertState(task_.id, "a", M365Service::kMailbox, false);
  InsertState(task_.id, "b", M365Service::kDrive, false);
  InsertState(other_.id, "c", M365Service::kDrive, true);

  // Keeps the order of the result. A failed call is recorded as a failure here, so it can't pass
  // for an expected empty list.
  auto names = [](const pellix::Result<std::vector<User>>& users) {
    EXPECT_TRUE(users);
    std::vector<std::string> out;
    for (const auto& u : users ? *users : std::vector<User>{}) out.push_back(u.user_id);
    return out;
  };
  // The unfiltered list includes the deleted user "d", and its order isn't the insertion order,
  // which began with b.
  EXPECT_EQ(names(View().GetAllUsers()), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(names(View().GetEnabledUsers({})), (std::vector<std::string>{"a"}));
  // The flag is matched per state, not per user: "a" has one enabled and one disabled state and so
  // appears in both lists.
  EXPECT_EQ(names(View().GetUsers(false, {})), (std::vector<std::string>{"a", "b"}));
  // "b" is only disabled, and the enabled state of "c" belongs to the other task, so neither id
  // qualifies.
  EXPECT_EQ(names(View().GetEnabledUsers({"b", "c"})), (std::vector<std::string>{}));
  EXPECT_EQ(names(View().GetUsers(std::nullopt, {"c", "e"})), (std::vector<std::string>{"c", "e"}));

  auto stats = View().GetUserStatistics();
  ASSERT_TRUE(stats) << stats.error().message();
  // One enabled state is enough to count a user as enabled, so "a" isn't also counted as disabled.
  // "b" is disabled; "c" and "e" have no state in this task and count as never enabled; the
  // deleted "d" is left out. That makes 1 + 1 + 2 = 4 users.
  EXPECT_EQ(*stats, (UserStatistics{.enabled_count = 1, .disabled_count = 1, .never_enabled_count = 2}));

  ASSERT_TRUE(View().SetUserDataDeleting("b", true));
  EXPECT_EQ(names(View().GetDeletingUsers()), (std::vector<std::string>{"b"}));
  EXPECT_EQ(names(OtherView().GetDeletingUsers()), (std::vector<std::string>{}));

  auto by_mail = View().GetUserByEmail("e@x");
  ASSERT_TRUE(by_mail);
  EXPECT_EQ(by_mail->user_id, "e");
  EXPECT_TRUE(pellix::Is(View().GetUser("zz").error(), tvorm::kRecordNotFound));

  // The caller's tenant id is replaced by that of the task, so "ignored" is stored as "t1".
  ASSERT_TRUE(View().CreateUser(MakeUser("ignored", "f", "f@x")));
  auto created = View().GetUser("f");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->tenant_id, "t1");
}

TEST_F(TaskDBTest, DeletingAUserKeepsTheRowWhileAnotherTaskHoldsIt) {
  InsertUser(MakeUser("t1", "u1", "u1@x"));
  InsertState(task_.id, "u1", M365Service::kDrive);
  InsertState(other_.id, "u1", M365Service::kDrive);
  ASSERT_TRUE(View().DeleteUser("u1"));
  EXPECT_TRUE(States(task_.id).empty());
  EXPECT_EQ(States(other_.id).size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users"), 1);
  ASSERT_TRUE(OtherView().DeleteUser("u1"));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users"), 0);
}

TEST_F(TaskDBTest, ClaimOrderVersionsAndSnapshots) {
  auto low = InsertState(task_.id, "low", M365Service::kDrive);
  auto high = InsertState(task_.id, "high", M365Service::kDrive);
  auto older = InsertState(task_.id, "older", M365Service::kDrive);
  auto resumed = InsertState(task_.id, "resumed", M365Service::kDrive);
  auto foreign = InsertState(other_.id, "foreign", M365Service::kDrive);
  // A non-zero version shows whether a resumed run continues (5) or starts a new version (6).
  Exec("UPDATE m365_task_service_backup_states SET latest_version = 5 WHERE id = $1::uuid", tvorm::ToString(resumed.id));
  // The oldest trigger of this task gets the lowest priority, and two manual triggers differ only
  // in age, so priority and age are tested apart. The foreign state would win on both counts if
  // the queue weren't confined to the task.
  SetTrigger(low, Status::kIdle, kPriorityScheduled, 500);
  SetTrigger(high, Status::kSucceeded, kPriorityManual, 10);
  SetTrigger(older, Status::kFailed, kPriorityManual, 100);
  // In progress without a trigger is what an interrupted run looks like; ResumeBackups must turn
  // it into a queued one.
  SetTrigger(resumed, Status::kInProgress, 0, 0);
  SetTrigger(foreign, Status::kIdle, kPriorityResume, 1000);
  ASSERT_TRUE(View().ResumeBackups());
  EXPECT_EQ(Read(resumed).status, Status::kWaitingResume);
  EXPECT_EQ(Read(foreign).status, Status::kIdle);

  std::vector<std::string> order;
  // Drains the queue: each claim takes its state out of the waiting set, until the not-found error
  // ends the loop.
  for (;;) {
    auto claimed = View().FetchAndClaimBackup(nullptr);
    if (!claimed) {
      EXPECT_TRUE(pellix::Is(claimed.error(), tvorm::kRecordNotFound));
      EXPECT_EQ(claimed.error().message().rfind("fetch backup state failed: ", 0), 0u);
      break;
    }
    EXPECT_EQ(claimed->status, Status::kInProgress);
    EXPECT_EQ(claimed->trigger_priority, 0);
    order.push_back(claimed->entity_id + "@" + std::to_string(claimed->latest_version));
  }
  // Resume comes first and keeps version 5. Then the manual triggers follow, 100 seconds old
  // before 10, and the scheduled one is last despite its 500 seconds. Fresh claims raise the
  // version from 0 to 1.
  EXPECT_EQ(order, (std::vector<std::string>{"resumed@5", "older@1", "high@1", "low@1"}));
  // Only a claim that starts a new version inserts a snapshot row. The resumed run continues
  // version 5, for which this test seeded no row, so its count stays 0.
  EXPECT_EQ(Snapshots(resumed), 0);
  EXPECT_EQ(Snapshots(high), 1);
  EXPECT_EQ(Snapshots(foreign), 0);
  EXPECT_EQ(Read(foreign).trigger_priority, kPriorityResume);
  auto snaps = View().ListSnapshots(EntityType::kUser, "high", M365Service::kDrive);
  ASSERT_TRUE(snaps);
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ(snaps->front().version, 1u);
}

TEST_F(TaskDBTest, FailingHookLeavesTheClaimUndone) {
  auto s = InsertState(task_.id, "u1", M365Service::kDrive);
  SetTrigger(s, Status::kIdle, kPriorityManual, 5);
  // The hook's error reaches the caller without the "fetch backup state failed: " prefix. Status,
  // trigger, version and snapshot row must all roll back together, or the state would be lost to
  // the queue.
  auto failed = View().FetchAndClaimBackup([](const BackupState&) -> pellix::Status {
    return pellix::Failf("pool copy failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "pool copy failed");
  auto after = Read(s);
  EXPECT_EQ(after.status, Status::kIdle);
  EXPECT_EQ(after.trigger_priority, kPriorityManual);
  EXPECT_EQ(after.latest_version, 0u);
  EXPECT_EQ(Snapshots(s), 0);

  BackupState seen;
  // The rolled-back state is still queued, so it can be claimed again. The hook sees the same
  // values that the caller gets back, and the single snapshot belongs to this second attempt.
  auto ok = View().FetchAndClaimBackup([&](const BackupState& st) {
    seen = st;
    return pellix::Ok();
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(seen, *ok);
  EXPECT_EQ(Snapshots(s), 1);
}

TEST_F(TaskDBTest, EachTriggeredStateIsClaimedOnce) {
  std::vector<BackupState> states;
  for (int i = 0; i < 10; ++i) {
    states.push_back(InsertState(task_.id, "u" + std::to_string(i), M365Service::kDrive));
    SetTrigger(states.back(), Status::kIdle, kPriorityManual, 10 - i);
  }
  // An error of any kind becomes an empty result, so a claim lost to a failure shows up as fewer
  // than ten names.
  auto claimed = ClaimConcurrently([&]() -> std::optional<std::string> {
    auto got = View().FetchAndClaimBackup(nullptr);
    return got ? std::optional<std::string>(got->entity_id) : std::nullopt;
  });
  EXPECT_EQ(claimed.size(), 10u);
  EXPECT_EQ(std::unique(claimed.begin(), claimed.end()), claimed.end());
  // A second claim of the same state would start another version and leave two snapshots, so this
  // count exposes it whatever the order of the names.
  for (const auto& s : states) EXPECT_EQ(Snapshots(s), 1) << s.entity_id;
}

TEST_F(TaskDBTest, TriggeringAndCancelling) {
  // One state qualifies for a trigger; the other four each miss one condition: enabled, not being
  // deleted, not running, owned by this task. The foreign one shares the entity id "idle", so only
  // the task id separates them.
  auto idle = InsertState(task_.id, "idle", M365Service::kDrive);
  auto off = InsertState(task_.id, "off", M365Service::kDrive, false);
  auto deleting = InsertState(task_.id, "deleting", M365Service::kDrive);
  auto running = InsertState(task_.id, "running", M365Service::kDrive, true, Status::kInProgress);
  auto foreign = InsertState(other_.id, "idle", M365Service::kDrive);
  ASSERT_TRUE(View().SetUserDataDeleting("deleting", true));

  ASSERT_TRUE(View().TriggerEntityBackups(EntityType::kUser, kPriorityManual, {}));
  EXPECT_EQ(Read(idle).trigger_priority, kPriorityManual);
  EXPECT_TRUE(Read(idle).trigger_time.has_value());
  for (const auto* s : {&off, &deleting, &running, &foreign}) EXPECT_EQ(Read(*s).trigger_priority, 0) << s->entity_id;

  struct Case {
    Status status;
    int priority;
    Status want;
  };
  // Cancelling removes the trigger and changes the status only of a state waiting to resume, which
  // falls back to idle. A finished state keeps its last outcome, and a running one stays in
  // progress.
  for (const auto& c : std::vector<Case>{{Status::kWaitingResume, kPriorityResume, Status::kIdle},
                                         {Status::kSucceeded, kPriorityManual, Status::kSucceeded},
                                         {Status::kInProgress, 0, Status::kInProgress}}) {
    SetTrigger(idle, c.status, c.priority, 1);
    SetTrigger(foreign, c.status, c.priority, 1);
    ASSERT_TRUE(View().CancelBackup(EntityType::kUser, "idle", M365Service::kDrive));
    EXPECT_EQ(Read(idle).status, c.want);
    EXPECT_EQ(Read(idle).trigger_priority, 0);
    EXPECT_EQ(Read(foreign).status, c.status);
    EXPECT_EQ(Read(foreign).trigger_priority, c.priority);
  }
  SetTrigger(idle, Status::kWaitingResume, kPriorityResume, 1);
  ASSERT_TRUE(View().CancelEntityBackups(EntityType::kUser, {"idle"}));
  EXPECT_EQ(Read(idle).status, Status::kIdle);
  EXPECT_EQ(Read(foreign).trigger_priority, 0);  // left as the last case set it
  // An empty list disables nobody, whereas for EnableUsers and TriggerEntityBackups it means
  // everyone.
  ASSERT_TRUE(View().DisableUsers({}));
  EXPECT_TRUE(Read(idle).enabled);
  ASSERT_TRUE(View().DisableUsers({"idle"}));
  EXPECT_FALSE(Read(idle).enabled);
  EXPECT_TRUE(Read(foreign).enabled);
}

TEST_F(TaskDBTest, ProgressAndOutcomeStayInsideTheTask) {
  auto mine = InsertState(task_.id, "u1", M365Service::kDrive);
  auto theirs = InsertState(other_.id, "u1", M365Service::kDrive);

  BackupState progress = mine;
  progress.item_count = 12;
  progress.error_count = 1;
  ASSERT_TRUE(View().SaveProgress(progress));
  EXPECT_EQ(Read(mine).item_count, 12);

  // A state of another task, handed to this task's view, is never written.
  BackupState stray = theirs;
  stray.item_count = 99;
  stray.status = Status::kFailed;
  // Both calls report success although no row is written, so a caller can't tell from the status
  // that the state belonged to another task.
  ASSERT_TRUE(View().SaveProgress(stray));
  ASSERT_TRUE(View().FinalizeBackup(stray));
  EXPECT_EQ(Read(theirs).item_count, 0);
  EXPECT_EQ(Read(theirs).status, Status::kIdle);

  BackupState done = Read(mine);
  done.status = Status::kSucceeded;
  done.last_error = kErrCodeCancelled;
  // A leftover trigger value shows that finalising clears it in the caller's copy as well as in
  // the row.
  done.trigger_priority = 7;
  done.total_size = 2048;
  done.error_file_path = "/errors.log";
  ASSERT_TRUE(View().FinalizeBackup(done));
  EXPECT_EQ(done.trigger_priority, 0);
  ASSERT_TRUE(done.last_backup_time.has_value());
  auto stored = Read(mine);
  EXPECT_EQ(stored.status, Status::kSucceeded);
  EXPECT_EQ(stored.last_error, kErrCodeCancelled);
  // The stamp in the caller's copy must equal the stored one exactly, so it can't carry finer
  // precision than the microseconds PostgreSQL keeps.
  EXPECT_EQ(stored.last_backup_time, done.last_backup_time);
  EXPECT_EQ(stored.total_size, 2048);
  EXPECT_EQ(stored.error_file_path, "/errors.log");

  ASSERT_TRUE(View().UpdateTotalSize(EntityType::kUser, "u1", M365Service::kDrive, 4096));
  EXPECT_EQ(Read(mine).total_size, 4096);
  EXPECT_EQ(Read(theirs).total_size, 0);
}

TEST_F(TaskDBTest, ResettingStatesAndDeletingSnapshots) {
  auto on = InsertState(task_.id, "on", M365Service::kDrive, true, Status::kFailed, kPriorityManual);
  auto off = InsertState(task_.id, "off", M365Service::kDrive, false, Status::kSucceeded);
  Exec("UPDATE m365_task_service_backup_states SET latest_version = 3, total_size = 10, last_error = 'throttled', "
       "error_file_path = '/e' WHERE id = $1::uuid",
       tvorm::ToString(on.id));
  // Resetting an enabled state clears status, trigger, size and error but keeps the version
  // counter at 3, so numbering doesn't start over, and leaves the error file path.
  ASSERT_TRUE(View().ResetBackupState(EntityType::kUser, "on", M365Service::kDrive));
  auto reset = Read(on);
  EXPECT_EQ(reset.status, Status::kIdle);
  EXPECT_EQ(reset.trigger_priority, 0);
  EXPECT_EQ(reset.total_size, 0);
  EXPECT_EQ(reset.last_error, BackupErrorCode());
  EXPECT_EQ(reset.latest_version, 3u);
  EXPECT_EQ(reset.error_file_path, "/e");
  // A disabled state is deleted instead of being reset, and a state that doesn't exist is no
  // error.
  ASSERT_TRUE(View().ResetBackupState(EntityType::kUser, "off", M365Service::kDrive));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_task_service_backup_states WHERE id = '" + tvorm::ToString(off.id) + "'"), 0);
  ASSERT_TRUE(View().ResetBackupState(EntityType::kUser, "nobody", M365Service::kDrive));

  for (std::uint64_t v : {1, 2, 3}) {
    auto conn = Db()->Acquire(Ctx());
    ASSERT_TRUE(conn);
    Snapshot snap{.backup_state_id = on.id, .version = v, .created_at = tvorm::Now()};
    ASSERT_TRUE(tvorm::Insert(*conn, SnapshotTable(), snap));
  }
  // An empty version list deletes nothing: version 2 is still there after the next call removes 1
  // and 3.
  ASSERT_TRUE(View().DeleteSnapshotsByVersions(EntityType::kUser, "on", M365Service::kDrive, {}));
  ASSERT_TRUE(View().DeleteSnapshotsByVersions(EntityType::kUser, "on", M365Service::kDrive, {1, 3}));
  auto left = View().ListSnapshots(EntityType::kUser, "on", M365Service::kDrive);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().version, 2u);
  // Deleting chosen versions needs an existing state and reports not found without one; deleting
  // all snapshots of a missing state succeeds.
  auto absent = View().DeleteSnapshotsByVersions(EntityType::kUser, "nobody", M365Service::kDrive, {2});
  ASSERT_FALSE(absent);
  EXPECT_TRUE(pellix::Is(absent.error(), tvorm::kRecordNotFound));
  ASSERT_TRUE(View().DeleteSnapshots(EntityType::kUser, "nobody", M365Service::kDrive));
  // Another task's view does not see this task's state.
  ASSERT_TRUE(OtherView().DeleteSnapshots(EntityType::kUser, "on", M365Service::kDrive));
  EXPECT_EQ(Snapshots(on), 1);
  ASSERT_TRUE(View().DeleteSnapshots(EntityType::kUser, "on", M365Service::kDrive));
  EXPECT_EQ(Snapshots(on), 0);
}

}  // namespace
}  // namespace tavix::m365backup
