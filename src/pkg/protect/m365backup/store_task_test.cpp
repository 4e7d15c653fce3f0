// The task store's tasks, their two-step deletion, imported tasks and the task-level
// cloud-copy queue through a real PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/store_testing.h"

namespace tavix::m365backup {
namespace {

using testing::StoreTest;
using namespace std::chrono;

// Cloud only fills a value in memory, while InsertCloud writes it straight to the table, past the
// store's own methods. Tests can so start from statuses, errors and deletion marks that the store
// would otherwise reach only through several calls.
class TaskStoreTest : public StoreTest {
 protected:
  static CloudBackupState Cloud(const Uuid& task, std::string user, M365Service s, Status status = Status::kIdle) {
    CloudBackupState c;
    c.task_id = task;
    c.entity_id = std::move(user);
    c.service = s;
    c.status = status;
    return c;
  }
  // Returns void because the ASSERT macros leave the function with a plain return. A failed
  // assertion here therefore ends only this helper, and the calling test runs on. The row is
  // inserted from a local copy, so the caller's value stays as it was.
  static void InsertCloud(const CloudBackupState& c) {
    auto conn = Db()->Acquire(Ctx());
    ASSERT_TRUE(conn);
    CloudBackupState copy = c;
    auto st = tvorm::Insert(*conn, CloudBackupStateTable(), copy);
    ASSERT_TRUE(st) << st.error().message();
  }
};

TEST_F(TaskStoreTest, LocallyDeletedTasksAreHiddenFromOrdinaryReads) {
  auto task = MakeTask("t1");
  const std::string id = tvorm::ToString(task.id);
  ASSERT_TRUE(Store().GetTask(id));
  // With false only the local step is done: the row leaves ordinary reads, but a read with
  // WithLocalDeleted still finds it.
  ASSERT_TRUE(Store().MarkTaskLocalDeleted(id, false));

  auto hidden = Store().GetTask(id);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(pellix::Is(hidden.error(), tvorm::kRecordNotFound));
  auto seen = Store().GetTask(id, {WithLocalDeleted()});
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->local_deleted_at.has_value());
  EXPECT_FALSE(seen->cloud_backup_enabled);
  auto listed = Store().ListTasks();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto by_pool = Store().GetTasksByStoragePool("pool-1");
  ASSERT_TRUE(by_pool);
  EXPECT_TRUE(by_pool->empty());

  // The second step, with true, works on a task that is already deleted locally. From then on even
  // WithLocalDeleted does not bring the row back.
  ASSERT_TRUE(Store().MarkTaskLocalDeleted(id, true));
  auto after = Store().GetTask(id, {WithLocalDeleted()});
  ASSERT_FALSE(after);
  EXPECT_TRUE(pellix::Is(after.error(), tvorm::kRecordNotFound));

  // Malformed id text has to come back as the same not-found error as an unknown id, so callers
  // need just one check.
  auto bad = Store().GetTask("not-a-uuid");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(pellix::Is(bad.error(), tvorm::kRecordNotFound));
}

TEST_F(TaskStoreTest, LocalDeletionKeepsTheFirstTimeRenamesAndDropsStates) {
  const std::string long_name(130, 'n');
  // The two names cover both sides of the length limit. The deleted task is called "id(name)":
  // "Weekly" goes in whole, while the 130-character name keeps its first 100 characters inside the
  // parentheses.
  for (const auto& [name, want_inside] : std::vector<std::pair<std::string, std::string>>{
           {"Weekly", "Weekly"}, {long_name, long_name.substr(0, 100)}}) {
    auto task = MakeTask("t1", name);
    const std::string id = tvorm::ToString(task.id);
    InsertState(task.id, "u1", M365Service::kDrive);
    ASSERT_TRUE(Store().MarkTaskLocalDeleted(id, false));
    // Reading the time as text from the database compares the stored value itself, with no
    // conversion to a C++ time in between.
    const auto first = Strings("SELECT local_deleted_at::text FROM m365_backup_tasks WHERE id = '" + id + "'");
    ASSERT_TRUE(Store().MarkTaskLocalDeleted(id, true));
    EXPECT_EQ(Strings("SELECT local_deleted_at::text FROM m365_backup_tasks WHERE id = '" + id + "'"), first);
    EXPECT_EQ(Strings("SELECT name FROM m365_backup_tasks WHERE id = '" + id + "'"),
              (std::vector<std::string>{id + "(" + want_inside + ")"}));
    // The rename must happen once only. If it were applied again, the name would become
    // "id(id(Weekly))".
    ASSERT_TRUE(Store().MarkTaskLocalDeleted(id, true));  // a repeated deletion
    EXPECT_EQ(Strings("SELECT name FROM m365_backup_tasks WHERE id = '" + id + "'"),
              (std::vector<std::string>{id + "(" + want_inside + ")"}));
    EXPECT_TRUE(States(task.id).empty());
  }
}

// UpdateTask writes a task's settings but not its deletion marks, on either path. On an existing
// row the stored marks stay, and on an inserted row a mark carried by the argument is dropped.
TEST_F(TaskStoreTest, UpdateLeavesTheDeletionMarksAndInsertsAMissingTask) {
  auto task = MakeTask("t1");
  ASSERT_TRUE(Store().MarkTaskLocalDeleted(tvorm::ToString(task.id), true));
  auto stored = Store().GetTask(tvorm::ToString(task.id), {WithLocalDeleted()});
  EXPECT_FALSE(stored);  // cloud deletion requested: hidden

  // The edit stands for a copy of the task that knows nothing of the deletion. Saving it must not
  // bring the task back.
  M365BackupTask edit = task;
  edit.name = "Renamed";
  edit.local_deleted_at.reset();
  edit.xqs_data_deleting_at.reset();
  ASSERT_TRUE(Store().UpdateTask(edit));
  // Checked with plain SQL because GetTask hides this row in every mode used here.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks WHERE name = 'Renamed' AND local_deleted_at IS NOT NULL "
                  "AND xqs_data_deleting_at IS NOT NULL"),
            1);

  M365BackupTask fresh;
  fresh.id = tvorm::NewUuid();
  fresh.name = "New";
  fresh.tenant_id = "t1";
  fresh.services.items = {1};
  // Were this time stored by the insert, the GetTask below would report the new task as not found.
  fresh.local_deleted_at = tvorm::Now();
  ASSERT_TRUE(Store().UpdateTask(fresh));
  auto got = Store().GetTask(tvorm::ToString(fresh.id));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name, "New");
  EXPECT_FALSE(got->local_deleted_at.has_value());
}

// Covers both ends of a cloud data deletion: the task that lives on afterwards and the task whose
// row goes with its data.
TEST_F(TaskStoreTest, CloudDataDeletionOfATask) {
  auto active = MakeTask("t1");
  active.cloud_backup_enabled = true;
  ASSERT_TRUE(Store().UpdateTask(active));
  // u1 has only a local state and u2 only a cloud state. Marking must reach both, so it has to
  // create the missing cloud state for u1, which gives the two rows counted below.
  InsertState(active.id, "u1", M365Service::kDrive);
  auto done = Cloud(active.id, "u2", M365Service::kMailbox, Status::kSucceeded);
  done.last_error = kErrCodeThrottled;
  done.storage_usage = 99;
  InsertCloud(done);

  ASSERT_TRUE(Store().MarkTaskXQSDataDeleting(active.id));
  auto marked = CloudStates(active.id);
  ASSERT_EQ(marked.size(), 2u);
  for (const auto& c : marked) {
    // A new state is idle; an existing one keeps its status.
    EXPECT_EQ(c.status, c.entity_id == "u2" ? Status::kSucceeded : Status::kIdle) << c.entity_id;
    EXPECT_TRUE(c.data_deleting_at.has_value()) << c.entity_id;
  }

  // A queued state of a task whose cloud copy is still on stays, reset; the rest goes.
  Exec("UPDATE m365_task_service_cloud_backup_states SET trigger_priority = 10 WHERE entity_id = 'u2'");
  // The result tells whether the task row survived. Here it is true, u1's unqueued state is
  // removed and u2's is kept because of its trigger priority of 10.
  auto kept = Store().FinishTaskCloudDataDeletion(active.id);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
  auto left = CloudStates(active.id);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].entity_id, "u2");
  EXPECT_EQ(left[0].status, Status::kIdle);
  // A default-constructed code means no error, so the earlier throttling error must be gone
  // together with the succeeded status.
  EXPECT_EQ(left[0].last_error, BackupErrorCode());
  EXPECT_EQ(left[0].storage_usage, std::optional<std::int64_t>(0));  // wiped: measured empty
  EXPECT_FALSE(left[0].data_deleting_at.has_value());
  auto task = Store().GetTask(tvorm::ToString(active.id));
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->xqs_data_deleting_at.has_value());
  EXPECT_FALSE(task->cloud_sync_at.has_value());

  auto deleted = MakeTask("t1");
  ASSERT_TRUE(Store().MarkTaskLocalDeleted(tvorm::ToString(deleted.id), false));
  // Marking goes by the ordinary view of tasks: one deleted locally is refused as not found, and
  // the refusal leaves no cloud states behind.
  auto refused = Store().MarkTaskXQSDataDeleting(deleted.id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), tvorm::kRecordNotFound));
  EXPECT_TRUE(CloudStates(deleted.id).empty());
  // For a task that is already deleted locally, finishing the deletion removes the row itself and
  // answers false. The count of 0 confirms that the row is really gone and not merely hidden.
  auto gone = Store().FinishTaskCloudDataDeletion(deleted.id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks WHERE id = '" + tvorm::ToString(deleted.id) + "'"), 0);
}

TEST_F(TaskStoreTest, ImportedTaskIsCreatedWholeOrNotAtAll) {
  M365BackupTask t;
  t.id = tvorm::NewUuid();
  t.name = "Imported";
  t.tenant_id = "t1";
  t.services.items = {1};
  // The bundle names u2 as "new-name@x" on purpose. A different principal name is stored for u2
  // before the second attempt, which shows which of the two wins.
  ImportedTaskBundle bundle{.task = t,
                            .missing_users = {MakeUser("t1", "u1", "u1@x"), MakeUser("t1", "u2", "new-name@x")},
                            .backup_states = {},
                            .cloud_backup_states = {Cloud(t.id, "u1", M365Service::kDrive, Status::kSucceeded)}};
  BackupState s;
  s.task_id = t.id;
  s.entity_id = "u1";
  s.enabled = true;
  bundle.backup_states.push_back(s);

  auto no_app = Store().CreateImportedTaskAtomic(Ctx(), bundle);
  ASSERT_FALSE(no_app);
  EXPECT_TRUE(pellix::Is(no_app.error(), kErrNoApplicationForTenant));
  EXPECT_EQ(no_app.error().message(), "no M365 application registered for tenant: t1");
  // The refused import must leave no trace, so neither of the bundle's two users may be in the
  // table.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users"), 0);

  ASSERT_TRUE(Store().CreateApplication(App("t1", "app-1")));
  InsertUser(MakeUser("t1", "u2", "kept@x"));  // created meanwhile by another import
  // A user that exists already is no error and is not overwritten, so u2 keeps "kept@x" while u1
  // and both kinds of state are created.
  ASSERT_TRUE(Store().CreateImportedTaskAtomic(Ctx(), bundle));
  EXPECT_EQ(Strings("SELECT user_principal_name FROM m365_users WHERE user_id = 'u2'"),
            (std::vector<std::string>{"kept@x"}));
  EXPECT_EQ(States(t.id).size(), 1u);
  EXPECT_EQ(CloudStates(t.id).size(), 1u);

  // The task id is taken now, but u9 is new. If users were kept despite the duplicate task, u9
  // would show up in the count below.
  ImportedTaskBundle again = bundle;
  again.missing_users = {MakeUser("t1", "u9", "u9@x")};
  auto dup = Store().CreateImportedTaskAtomic(Ctx(), again);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(pellix::Is(dup.error(), kErrImportedTaskAlreadyExists));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users WHERE user_id = 'u9'"), 0);

  auto empty = Store().CreateImportedTaskAtomic(Ctx(), ImportedTaskBundle{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "ImportedTaskBundle requires a Task");
}

TEST_F(TaskStoreTest, RecoveredCloudStatesOverwriteOnlyIdleOnes) {
  auto task = MakeTask("t1");
  InsertState(task.id, "idle", M365Service::kDrive);
  InsertState(task.id, "ok", M365Service::kDrive);
  InsertState(task.id, "failed", M365Service::kDrive);
  InsertState(task.id, "deleting", M365Service::kDrive);
  // Local states alone do not count as cloud results, so the answer is true until cloud rows
  // exist.
  auto lacks = Store().LacksCloudBackupResults(task.id);
  ASSERT_TRUE(lacks);
  EXPECT_TRUE(*lacks);

  InsertCloud(Cloud(task.id, "idle", M365Service::kDrive, Status::kIdle));
  InsertCloud(Cloud(task.id, "ok", M365Service::kDrive, Status::kSucceeded));
  InsertCloud(Cloud(task.id, "failed", M365Service::kDrive, Status::kFailed));
  // This row is idle like the first one but carries a deletion mark. It shows that the idle status
  // alone does not allow overwriting.
  auto deleting = Cloud(task.id, "deleting", M365Service::kDrive, Status::kIdle);
  deleting.data_deleting_at = tvorm::Now();
  InsertCloud(deleting);

  const Time sync = tvorm::Now() - hours(1);
  std::vector<CloudBackupState> recovered;
  for (const char* u : {"idle", "ok", "failed", "deleting"}) {
    auto c = Cloud(task.id, u, M365Service::kDrive, Status::kSucceeded);
    // The error code tells the recovered rows from the stored ones. "ok" is succeeded both before
    // and after, so only its empty code proves that it was left alone.
    c.last_error = kErrCodeXQSSync;
    recovered.push_back(c);
  }
  ASSERT_TRUE(Store().RecoverCloudBackupStates(Ctx(), recovered, sync, task.id));
  std::map<std::string, std::pair<Status, std::string>> got;
  for (const auto& c : CloudStates(task.id)) got[c.entity_id] = {c.status, c.last_error.String()};
  EXPECT_EQ(got["idle"], std::make_pair(Status::kSucceeded, std::string("xqsSync")));
  EXPECT_EQ(got["ok"], std::make_pair(Status::kSucceeded, std::string("")));
  EXPECT_EQ(got["failed"], std::make_pair(Status::kFailed, std::string("")));
  EXPECT_EQ(got["deleting"], std::make_pair(Status::kIdle, std::string("")));
  lacks = Store().LacksCloudBackupResults(task.id);
  ASSERT_TRUE(lacks);
  EXPECT_FALSE(*lacks);

  auto read = Store().GetTask(tvorm::ToString(task.id));
  ASSERT_TRUE(read && read->cloud_sync_at);
  EXPECT_EQ(*read->cloud_sync_at, sync);
  // The sync time never moves back: with one already stored, a recovery dated five hours earlier
  // leaves the later value in place.
  ASSERT_TRUE(Store().RecoverCloudBackupStates(Ctx(), recovered, sync - hours(5), task.id));
  read = Store().GetTask(tvorm::ToString(task.id));
  ASSERT_TRUE(read && read->cloud_sync_at);
  EXPECT_EQ(*read->cloud_sync_at, sync);
}

// Each task has a different kind of cloud trace: none at all, the copy switched on, a cloud state
// on a locally deleted task, and a past sync with the copy off.
TEST_F(TaskStoreTest, CloudUseOfTasks) {
  auto unused = MakeTask("t1");
  auto enabled = MakeTask("t1");
  enabled.cloud_backup_enabled = true;
  ASSERT_TRUE(Store().UpdateTask(enabled));
  auto deleted = MakeTask("t1");
  InsertCloud(Cloud(deleted.id, "u1", M365Service::kDrive));
  ASSERT_TRUE(Store().MarkTaskLocalDeleted(tvorm::ToString(deleted.id), false));
  auto synced_off = MakeTask("t1");
  ASSERT_TRUE(Store().MarkCloudSynced(tvorm::ToString(synced_off.id)));

  auto none = Store().FilterCloudUsedTasks({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto used = Store().FilterCloudUsedTasks({unused.id, enabled.id, deleted.id, synced_off.id});
  ASSERT_TRUE(used);
  // A task without any cloud use is missing from the map, not mapped to false. False is the answer
  // for synced_off, which was synced once but has neither the copy switched on nor a cloud state.
  EXPECT_EQ(*used, (std::map<Uuid, bool>{{enabled.id, true}, {deleted.id, true}, {synced_off.id, false}}));

  // This question is broader than the map's value: synced_off was false there, yet a past sync is
  // enough for it to possibly hold data.
  for (const auto& [id, want] : std::vector<std::pair<Uuid, bool>>{
           {unused.id, false}, {deleted.id, true}, {synced_off.id, true}}) {
    auto may = Store().MayHoldXQSData(id);
    ASSERT_TRUE(may);
    EXPECT_EQ(*may, want) << tvorm::ToString(id);
  }
}

TEST_F(TaskStoreTest, TaskLevelCloudCopyQueue) {
  auto a = MakeTask("t1", "A");
  auto b = MakeTask("t1", "B");
  auto running = MakeTask("t1", "Running");
  ASSERT_TRUE(Store().TriggerTaskCloudBackup(tvorm::ToString(a.id), kPriorityManual));
  ASSERT_TRUE(Store().TriggerTaskCloudBackup(tvorm::ToString(b.id), kPriorityManual));
  const auto a_time = Strings("SELECT cloud_backup_trigger_time::text FROM m365_backup_tasks WHERE name = 'A'");
  // Triggering A again at the same priority must keep its first trigger time. A refreshed time
  // would put A behind B and change the order checked below.
  ASSERT_TRUE(Store().TriggerTaskCloudBackup(tvorm::ToString(a.id), kPriorityManual));
  EXPECT_EQ(Strings("SELECT cloud_backup_trigger_time::text FROM m365_backup_tasks WHERE name = 'A'"), a_time);
  // A trigger for an unknown task succeeds without effect, and the drained queue below shows that
  // it added nothing.
  ASSERT_TRUE(Store().TriggerTaskCloudBackup(tvorm::ToString(tvorm::NewUuid()), 10));

  // A copy that a stop cut off goes first after the restart.
  Exec("UPDATE m365_backup_tasks SET cloud_backup_status = 2, cloud_backup_trigger_priority = 0 "
       "WHERE name = 'Running'");
  // Resuming turns the interrupted row into kWaitingResume with kPriorityResume, which puts it
  // ahead of A and B although they were triggered first.
  ASSERT_TRUE(Store().ResumeTaskCloudBackups());
  auto first = Store().FetchAndClaimTaskCloudBackup(Ctx());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "Running");
  EXPECT_EQ(first->cloud_backup_status, Status::kWaitingResume);  // as read before the claim
  EXPECT_EQ(first->cloud_backup_trigger_priority, kPriorityResume);
  // Queued again while its copy runs, it is not claimed until that copy completes.
  ASSERT_TRUE(Store().TriggerTaskCloudBackup(tvorm::ToString(running.id), 50));

  std::vector<std::string> order;
  // Drains the queue. Any error ends the loop, but only not-found counts as an empty queue.
  // "Running" must not appear, since its copy has not completed yet.
  for (;;) {
    auto next = Store().FetchAndClaimTaskCloudBackup(Ctx());
    if (!next) {
      EXPECT_TRUE(pellix::Is(next.error(), tvorm::kRecordNotFound)) << next.error().message();
      break;
    }
    order.push_back(next->name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));

  // Completion records success and the sync time but keeps the trigger that arrived meanwhile, so
  // the task can be claimed again at once.
  ASSERT_TRUE(Store().CompleteTaskCloudBackup(Ctx(), tvorm::ToString(running.id), true));
  auto next = Store().FetchAndClaimTaskCloudBackup(Ctx());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name, "Running");
  EXPECT_EQ(next->cloud_backup_status, Status::kSucceeded);
  EXPECT_TRUE(next->cloud_sync_at.has_value());
  // A failed copy sets the failed status and leaves the sync time unset.
  ASSERT_TRUE(Store().CompleteTaskCloudBackup(Ctx(), tvorm::ToString(b.id), false));
  auto failed = Store().GetTask(tvorm::ToString(b.id));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->cloud_backup_status, Status::kFailed);
  EXPECT_FALSE(failed->cloud_sync_at.has_value());
}

TEST_F(TaskStoreTest, OneClaimerPerQueuedCloudCopy) {
  for (int i = 0; i < 8; ++i) {
    auto t = MakeTask("t1", "T" + std::to_string(i));
    ASSERT_TRUE(Store().TriggerTaskCloudBackup(tvorm::ToString(t.id), kPriorityManual));
  }
  // Any failed fetch becomes nullopt, whatever its error, so the list below carries the proof: a
  // double claim would repeat a name and a lost one would leave a gap.
  const auto claimed = ClaimConcurrently([&]() -> std::optional<std::string> {
    auto got = Store().FetchAndClaimTaskCloudBackup(Ctx());
    return got ? std::optional<std::string>(got->name) : std::nullopt;
  });
  EXPECT_EQ(claimed, (std::vector<std::string>{"T0", "T1", "T2", "T3", "T4", "T5", "T6", "T7"}));
}

TEST_F(TaskStoreTest, ScheduledAndEncryptedTasks) {
  auto plain = MakeTask("t1", "Plain");
  auto scheduled = MakeTask("t1", "Scheduled");
  // A default schedule is enough: what counts is that the task has one, not what it contains.
  scheduled.schedule = Schedule{};
  scheduled.encryption_enabled = true;
  ASSERT_TRUE(Store().UpdateTask(scheduled));
  auto loaded = Store().LoadScheduledTasks();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front().name, "Scheduled");
  auto enc = Store().HasEncryptedTasks("pool-1");
  ASSERT_TRUE(enc);
  EXPECT_TRUE(*enc);
  // Deleting the task locally must take it out of both answers, the pool's encryption check and
  // the list of scheduled tasks.
  ASSERT_TRUE(Store().MarkTaskLocalDeleted(tvorm::ToString(scheduled.id), false));
  enc = Store().HasEncryptedTasks("pool-1");
  ASSERT_TRUE(enc);
  EXPECT_FALSE(*enc);
  loaded = Store().LoadScheduledTasks();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());

  // A time three minutes back shows that the given value is stored and not the time of the call.
  const Time when = tvorm::Now() - minutes(3);
  ASSERT_TRUE(Store().UpdateLastTriggerTime(plain.id, when));
  auto got = Store().GetTask(tvorm::ToString(plain.id));
  ASSERT_TRUE(got && got->last_trigger_time);
  EXPECT_EQ(*got->last_trigger_time, when);
  // DeleteTask needs no earlier deletion mark.
  ASSERT_TRUE(Store().DeleteTask(tvorm::ToString(plain.id)));
  EXPECT_FALSE(Store().GetTask(tvorm::ToString(plain.id)));
}

}  // namespace
}  // namespace tavix::m365backup
