/*
 * Runs the cloud copy service against a fake uploader, storage and task manager, while the state
 * rows live in a store the tests can also query with SQL. A typical test seeds a local version and
 * cloud records, starts the service, triggers a copy and blocks in WaitEnded before it looks at
 * the uploader calls, records, state row and published state object. The counts given to WaitEnded
 * and the recorded calls build up over a whole test, so a second copy is awaited with 2 and its
 * calls follow the first ones. Seeding comes before the start, because a started service picks up
 * queued requests by itself. Tests of concurrency, stop and progress hold copies inside uploader
 * hooks, using a mutex and condition variable local to the test.
 */
#include "pkg/protect/m365backup/cloudcopy/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "pellix/required.h"
#include "pellix/testing/matchers.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/metadata.h"
#include "pkg/protect/m365backup/cloudcopy/service_fixture_test.h"

namespace tavix::m365backup::cloudcopy {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class CopyTest : public testing::CloudCopyTest {
 protected:
  // Keeps the order of the calls, so ElementsAre on the result also checks which version was
  // copied first. An entry reads "Sync", the version copied from, the version copied to and the
  // target prefix.
  std::vector<std::string> SyncCalls() {
    std::vector<std::string> out;
    for (const auto& c : uploader->Calls()) {
      if (c.starts_with("Sync ")) out.push_back(c);
    }
    return out;
  }
  // The tree rewrites and rebuilds the copies asked of the uploader.
  std::vector<std::string> TreeCalls() {
    std::vector<std::string> out;
    for (const auto& c : uploader->Calls()) {
      if (c.starts_with("RewriteTrees") || c.starts_with("Rebuild")) out.push_back(c);
    }
    return out;
  }
  // Stale records 10 (full) and, optionally, 20 before a current 30; `before` runs once the
  // user's state exists; then one copy of the user.
  void CopyWithStaleRecords(const M365BackupTask& task, bool with_20, std::string_view status_30 = "completed",
                            const std::function<void()>& before = {}) {
    // The local version equals the newest cloud record, 30, so the copy has no newer version to
    // upload and the tests can look at what happens to the older records alone.
    LocalUser(task, "u1", 30);
    if (before) before();
    // Schema version 1 is what makes a record stale here; the record of 30 carries 2, the number
    // the tests expect on 10 and 20 after a rewrite.
    PutMeta(task, "u1", {.schema_version = 1, .version_id = 10, .created_at = "a", .status = "completed",
                         .type = "full", .size = 5});
    if (with_20) {
      PutMeta(task, "u1", {.schema_version = 1, .version_id = 20, .created_at = "b", .status = "completed",
                           .type = "incremental", .size = 5});
    }
    PutMeta(task, "u1", {.schema_version = 2, .version_id = 30, .created_at = "c", .status = std::string(status_30),
                         .type = "incremental", .size = 5});
    StartService();
    service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kDrive);
    // Fatal assertions need a function returning void, and a failure here leaves only this helper,
    // not the test that called it.
    ASSERT_TRUE(WaitEnded(1));
  }
  // Reads the status from the published object rather than from the database row. An empty string
  // means that no object was published, and "unparsable" keeps a broken body apart from that case.
  std::string XQSStatusOfObject(const M365BackupTask& task, const std::string& user,
                                M365Service service = M365Service::kDrive) {
    auto body = StateObject(task, user, service);
    if (body.empty()) return "";
    auto parsed = cloudmeta::ParseCloudBackupStateMetadata(body);
    return parsed ? parsed->xqs_backup_status.status : "unparsable";
  }
};

// ---- Copies of versions ------------------------------------------------------------------

// A daemon that hands the cloud copy no storage resync, task manager or event sink does
// not start: the service is refused naming the struct and the member.
TEST_F(CopyTest, ACollaboratorLeftUnsetIsRefusedByName) {
  // The lambdas capture nothing, so they convert to plain function pointers and the table needs no
  // std::function.
  const std::pair<const char*, void (*)(CloudBackupOptions&)> cases[] = {
      {"storage", [](CloudBackupOptions& o) { o.storage = nullptr; }},
      {"resync_storage", [](CloudBackupOptions& o) { o.resync_storage = nullptr; }},
      {"store", [](CloudBackupOptions& o) { o.store = nullptr; }},
      {"task_manager", [](CloudBackupOptions& o) { o.task_manager = nullptr; }},
      {"events", [](CloudBackupOptions& o) { o.events = nullptr; }},
  };
  for (const auto& [member, drop] : cases) {
    SCOPED_TRACE(member);
    // Fresh options on each pass leave exactly one member null, so the refusal can only be about
    // that member.
    auto o = Options();
    drop(o);
    try {
      auto refused = NewCloudBackupService(std::move(o));
      // Reached only when the constructor function did not throw. ADD_FAILURE is not fatal, so the
      // remaining members are still tried.
      ADD_FAILURE() << "built without " << member;
    } catch (const pellix::MissingDependency& e) {
      // The dot before the member name matters: a message about
      // "CloudBackupOptions.resync_storage" does not satisfy the case for "storage".
      EXPECT_NE(std::string(e.what()).find(std::string("cloudcopy::CloudBackupOptions.") + member + " is required"),
                std::string::npos)
          << e.what();
    }
  }
}

// A sync covers the versions after its base up to and including its target. The first one, from 0
// to 12, takes the items of 5 and 12, and the item of 14 is left for the second copy.
TEST_F(CopyTest, FirstCopyIsFullThenIncremental) {
  auto task = CloudTask();
  LocalUser(task, "u1", 12);
  uploader->items[5] = {{"a", "aaaa"}};
  uploader->items[12] = {{"b", "bb"}};
  uploader->items[14] = {{"c", "c"}};
  StartService();
  service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kDrive);
  ASSERT_TRUE(WaitEnded(1));

  const std::string p12 = Prefix(task, "u1") + "data/versions/12/";
  // One sync spans both local versions with changes, so 5 gets no folder of its own in the cloud.
  // Base 0 stands for no earlier cloud version, which is also why the record is "full".
  EXPECT_THAT(SyncCalls(), ElementsAre("Sync 0 12 " + p12));
  auto m12 = Meta(task, "u1", 12);
  ASSERT_TRUE(m12);
  EXPECT_EQ(m12->type, "full");
  EXPECT_EQ(m12->status, "completed");
  // "aaaa" and "bb" give 6 bytes of content and the two item records 2 bytes each, 10 in all.
  EXPECT_EQ(m12->size, 4 + 2 + 4);  // the fake counts 2 bytes of item record per item
  EXPECT_EQ(m12->created_at, "2026-03-01T02:12:00Z");
  EXPECT_EQ(m12->schema_version, 2);
  // The record was first written in progress.
  EXPECT_THAT(storage->Calls(), Contains(HasSubstr("Upload " + Prefix(task, "u1") + "snapshot_versions/12.json")));

  auto state = Cloud(task, "u1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, Status::kSucceeded);
  EXPECT_TRUE(state->last_error.Empty());
  EXPECT_EQ(state->item_count, 2);
  EXPECT_EQ(state->total_item_count, 2);
  EXPECT_EQ(state->storage_usage, m12->size);
  EXPECT_EQ(XQSStatusOfObject(task, "u1"), "success");
  EXPECT_TRUE(Store().GetTask(tvorm::ToString(task.id))->cloud_sync_at.has_value());
  EXPECT_THAT(storage->Calls(), Contains("RemoveIncompleteUploads " + Prefix(task, "u1")));

  // Version 15 has no items itself. The change of 14 falls between 12 and 15 and is therefore
  // stored under 15.
  SetLatest(task, "u1", 15);
  service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kDrive);
  ASSERT_TRUE(WaitEnded(2));
  const std::string p15 = Prefix(task, "u1") + "data/versions/15/";
  // The first entry is still the one from the earlier copy, since the fake's call list is not
  // cleared in between.
  EXPECT_THAT(SyncCalls(), ElementsAre("Sync 0 12 " + p12, "Sync 12 15 " + p15));
  auto m15 = Meta(task, "u1", 15);
  ASSERT_TRUE(m15);
  EXPECT_EQ(m15->type, "incremental");
  EXPECT_EQ(m15->status, "completed");
  EXPECT_EQ(m15->size, 1 + 2);
  // Usage is the sum over the kept versions: 10 bytes for 12 and 3 for 15, giving 13.
  EXPECT_EQ(Cloud(task, "u1")->storage_usage, *m12->size + *m15->size);
}

TEST_F(CopyTest, NothingNewUploadsNothingAndMeasuresAgain) {
  auto task = CloudTask();
  LocalUser(task, "u1", 15);
  // The record has no size, which lets the test see that a copy with nothing to upload still
  // measures the version.
  PutMeta(task, "u1", {.version_id = 15, .created_at = "x", .status = "completed", .type = "full"});
  // Six bytes of content under version 15 are the only data object, so both the usage and the
  // record's size must come out as 6.
  storage->Put(Prefix(task, "u1") + "data/versions/15/contents/a", "123456");
  StartService();
  service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kDrive);
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_TRUE(SyncCalls().empty());
  EXPECT_TRUE(Logged("cloud backup: no local versions to sync after cloud version 15"));
  auto state = Cloud(task, "u1");
  EXPECT_EQ(state->status, Status::kSucceeded);
  EXPECT_EQ(state->storage_usage, 6);
  EXPECT_EQ(Meta(task, "u1", 15)->size, 6);  // measured and kept
}

TEST_F(CopyTest, InterruptedHeadIsFinishedFirst) {
  auto task = CloudTask();
  LocalUser(task, "u1", 18);
  PutMeta(task, "u1", {.version_id = 12, .created_at = "a", .status = "completed", .type = "full", .size = 1});
  // An in_progress record at the head is what a copy leaves behind when it ends before completing
  // the version.
  PutMeta(task, "u1", {.version_id = 15, .created_at = "b", .status = "in_progress", .type = "incremental"});
  StartService();
  service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kDrive);
  ASSERT_TRUE(WaitEnded(1));
  const std::string p = Prefix(task, "u1") + "data/versions/";
  // Version 15 is synced again from its predecessor 12, and only then does 18 follow with 15 as
  // its base. Going straight from 12 to 18 would leave the record of 15 unfinished.
  EXPECT_THAT(SyncCalls(), ElementsAre("Sync 12 15 " + p + "15/", "Sync 15 18 " + p + "18/"));
  EXPECT_EQ(Meta(task, "u1", 15)->status, "completed");
  EXPECT_EQ(Meta(task, "u1", 18)->type, "incremental");
  EXPECT_EQ(Cloud(task, "u1")->status, Status::kSucceeded);
}

TEST_F(CopyTest, MissingLocalSnapshotCopiesNothing) {
  auto task = CloudTask();
  LocalUser(task, "u1", 12);
  {
    // The fake task's snapshots are shared with the service's threads, so they are changed under
    // its mutex. LocalUser's state row still names version 12, which now has no snapshot behind
    // it.
    std::lock_guard lock(tasks->task->mu);
    tasks->task->snapshots.clear();
  }
  StartService();
  service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kDrive);
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_TRUE(SyncCalls().empty());
  EXPECT_TRUE(Logged("cloud backup: local snapshot 12 not found for entity=u1 service=drive, nothing to sync"));
  // A missing local snapshot counts as nothing to do, not as a failure, so the copy ends as
  // succeeded with no sync call.
  EXPECT_EQ(Cloud(task, "u1")->status, Status::kSucceeded);
}

TEST_F(CopyTest, RetentionRunsAfterANewVersion) {
  auto task = CloudTask();
  LocalUser(task, "u1", 80);
  PutMeta(task, "u1", {.version_id = 10, .created_at = "a", .status = "completed", .type = "full", .size = 1});
  // Adds 20, 30, 40, 50, 60 and 70 after the full version 10. With the new copy of 80 there are
  // eight records when retention runs.
  for (std::uint64_t v = 20; v <= 70; v += 10) {
    PutMeta(task, "u1", {.version_id = v, .created_at = "b", .status = "completed", .type = "incremental", .size = 1});
  }
  StartService();
  service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kDrive);
  ASSERT_TRUE(WaitEnded(1));
  // The oldest incremental is folded into the full version: the record of 20 disappears and 10
  // keeps its own id while noting 20 as the version merged into it.
  EXPECT_FALSE(Meta(task, "u1", 20));  // merged into 10
  EXPECT_EQ(Meta(task, "u1", 10)->merged_version_id, 20U);
  EXPECT_TRUE(Meta(task, "u1", 80));
}

// ---- Failures ----------------------------------------------------------------------------

TEST_F(CopyTest, UploadFailureIsRecordedPublishedAndReported) {
  auto task = CloudTask();
  LocalUser(task, "u1", 12);
  // A storage error with status 0 and a transport message has to surface as the code
  // "cloudUnreachable", both in the state row and in the published object.
  uploader->sync_error = xqs::MakeCloudStorageError(0, "connection reset");
  StartService();
  service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kDrive);
  ASSERT_TRUE(WaitEnded(1));
  auto state = Cloud(task, "u1");
  EXPECT_EQ(state->status, Status::kFailed);
  EXPECT_EQ(state->last_error.String(), "cloudUnreachable");
  EXPECT_EQ(XQSStatusOfObject(task, "u1"), "failed");
  EXPECT_THAT(StateObject(task, "u1"), HasSubstr(R"("error_code":"cloudUnreachable")"));
  ASSERT_EQ(tasks->Errors().size(), 1U);
  EXPECT_THAT(tasks->Errors()[0], HasSubstr("sync version 12: "));
  EXPECT_EQ(Meta(task, "u1", 12)->status, "in_progress");  // resumed by the next copy
  // The uploader is closed on the failure path too.
  EXPECT_TRUE(uploader->closed());
  // Clearing incomplete uploads belongs to a copy that succeeded, as the first-copy test expects.
  // After a failure they stay, next to the record that is still in progress.
  EXPECT_THAT(storage->Calls(), Not(Contains(HasSubstr("RemoveIncompleteUploads"))));
}

TEST_F(CopyTest, CloudAccessFailuresGiveTheirCodes) {
  struct Case {
    pellix::Error err;
    std::string code;
  };
  const std::vector<Case> cases{
      {pellix::Error(xqs::kErrNoSubscription), "xqsNoSubscription"},
      {pellix::Error(xqs::kErrSubscriptionExpired), "xqsSubscriptionExpired"},
      {pellix::Error(xqs::kErrQuotaExceeded), "xqsQuotaExceeded"},
      {pellix::Error("disk on fire"), "internal"},
  };
  auto task = CloudTask();
  LocalUser(task, "u1", 12);
  StartService();
  // Counts the ended copies over all cases, because WaitEnded takes a total and not a number per
  // trigger.
  std::size_t n = 0;
  for (const auto& c : cases) {
    // Removes the error of the previous case first, so that the one set next is the only one in
    // force.
    storage->fail.clear();
    // Listing the version records comes before any upload, so each case fails while the cloud
    // state is being fetched.
    storage->fail.emplace("ListPrefixWithMetadata", c.err);
    service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kDrive);
    ASSERT_TRUE(WaitEnded(++n));
    auto state = Cloud(task, "u1");
    EXPECT_EQ(state->status, Status::kFailed) << c.code;
    EXPECT_EQ(state->last_error.String(), c.code);
  }
  // Only the code goes into the state row. The reported error keeps the full chain of steps, here
  // with the text of the last case, "disk on fire".
  EXPECT_THAT(tasks->Errors().back(), HasSubstr("fetch cloud state: list snapshot versions: disk on fire"));
}

TEST_F(CopyTest, MailboxHasNoUploaderSoNoCopyIsRequested) {
  auto task = CloudTask();
  LocalUser(task, "u1", 3, M365Service::kMailbox);
  LocalUser(task, "u2", 12);
  StartService();
  service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kMailbox);
  service->TriggerBackup(task.id, EntityType::kUser, "u2", M365Service::kDrive);
  ASSERT_TRUE(WaitEnded(1));  // the drive's copy; the mailbox asked for none
  // Not even a state row appears for the mailbox, which shows that the request was dropped at the
  // trigger and not failed later.
  EXPECT_FALSE(Cloud(task, "u1", M365Service::kMailbox).has_value());
  EXPECT_EQ(Cloud(task, "u2")->status, Status::kSucceeded);
  EXPECT_TRUE(tasks->Errors().empty());
}

TEST_F(CopyTest, MailboxRequestLeftFromBeforeFailsWithoutAnUploader) {
  auto task = CloudTask();
  LocalUser(task, "u1", 3, M365Service::kMailbox);
  // Writes the request straight into the store, past the service's own trigger, which queues no
  // copy for a mailbox.
  ASSERT_TRUE(Store().TriggerCloudBackup(tvorm::ToString(task.id), EntityType::kUser, "u1", M365Service::kMailbox));
  StartService();
  // No trigger is needed after the start: the service finds the queued request in the store.
  ASSERT_TRUE(WaitEnded(1));
  auto state = Cloud(task, "u1", M365Service::kMailbox);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, Status::kFailed);
  EXPECT_EQ(state->last_error.String(), "internal");
  EXPECT_EQ(XQSStatusOfObject(task, "u1", M365Service::kMailbox), "failed");
  ASSERT_EQ(tasks->Errors().size(), 1U);
  EXPECT_THAT(tasks->Errors()[0], HasSubstr("open sync manager: unsupported service: mailbox"));
}

TEST_F(CopyTest, CopySwitchedOffIsCancelled) {
  auto task = CloudTask();
  LocalUser(task, "u1", 12);
  // The request is queued while the copy is still enabled and the switch goes off before the
  // start, so the service meets a claim that is no longer wanted.
  ASSERT_TRUE(Store().TriggerCloudBackup(tvorm::ToString(task.id), EntityType::kUser, "u1", M365Service::kDrive));
  task.cloud_backup_enabled = false;
  ASSERT_TRUE(Store().UpdateTask(task));
  StartService();
  ASSERT_TRUE(WaitEnded(1));
  auto state = Cloud(task, "u1");
  // A cancelled copy ends as succeeded, and only last_error tells it apart from one that ran.
  // Nothing is uploaded or published for it.
  EXPECT_EQ(state->status, Status::kSucceeded);
  EXPECT_EQ(state->last_error.String(), "cancelled");
  EXPECT_TRUE(SyncCalls().empty());
  EXPECT_TRUE(StateObject(task, "u1").empty());
}

TEST_F(CopyTest, FailedPauseCheckFailsTheClaim) {
  auto task = CloudTask();
  LocalUser(task, "u1", 12);
  ASSERT_TRUE(Store().TriggerCloudBackup(tvorm::ToString(task.id), EntityType::kUser, "u1", M365Service::kDrive));
  // The pause check fails when the queued request is claimed. A trigger meeting the same error
  // queues anyway, whereas a claim ends as failed, because copying could go against a pause that
  // could not be read.
  pause_error = pellix::Error("kv down");
  StartService();
  ASSERT_TRUE(WaitEnded(1));
  auto state = Cloud(task, "u1");
  EXPECT_EQ(state->status, Status::kFailed);
  EXPECT_EQ(state->last_error.String(), "internal");
  EXPECT_TRUE(StateObject(task, "u1").empty());  // nothing published
  EXPECT_TRUE(tasks->Errors().empty());          // and no event
}

// ---- Triggers ----------------------------------------------------------------------------

TEST_F(CopyTest, TriggersFollowThePause) {
  auto task = CloudTask();
  LocalUser(task, "u1", 12);
  LocalUser(task, "u2", 12);
  service = NewCloudBackupService(Options());  // not started: requests stay queued
  paused = {tvorm::ToString(task.id)};
  service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kDrive);
  // A paused task gets no queued row at all, so nothing is left over to run once the pause ends.
  EXPECT_FALSE(Cloud(task, "u1"));
  paused.clear();
  pause_error = pellix::Error("kv down");
  service->TriggerBackup(task.id, EntityType::kUser, "u2", M365Service::kDrive);
  auto queued = Cloud(task, "u2");
  ASSERT_TRUE(queued);
  // A triggered copy is queued with priority 1; one resumed after a stop gets 100, as the stop
  // test checks.
  EXPECT_EQ(queued->trigger_priority, 1);
  EXPECT_TRUE(Logged("cloud backup: pause check failed for entity=u2 service=drive: load paused XQS tasks: kv down, "
                     "queueing anyway"));
  // A task that does not exist asks for nothing.
  service->TriggerBackup(Uuid{}, EntityType::kUser, "u3", M365Service::kDrive);
}

TEST_F(CopyTest, PauseCheckAndPausedRunReport) {
  auto task = CloudTask();
  service = NewCloudBackupService(Options());
  EXPECT_THAT(service->UploadsToXQS(Ctx(), task), pellix::testing::IsOkAndHolds(true));
  paused = {tvorm::ToString(task.id)};
  EXPECT_THAT(service->UploadsToXQS(Ctx(), task), pellix::testing::IsOkAndHolds(false));
  service->ReportRunPaused(task);
  EXPECT_EQ(events->count, 1);
  // A copy of the task with the switch off. For it the answer is false even while the pause check
  // is failing, since the switch decides before the pause is read.
  auto off = task;
  off.cloud_backup_enabled = false;
  pause_error = pellix::Error("kv down");
  EXPECT_THAT(service->UploadsToXQS(Ctx(), off), pellix::testing::IsOkAndHolds(false));  // no read
  service->ReportRunPaused(off);
  auto failed = service->UploadsToXQS(Ctx(), task);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "load paused XQS tasks: kv down");
  service->ReportRunPaused(task);
  // The count stays at 1: neither the switched-off task nor the failed pause check raised an
  // event, and the latter is only logged.
  EXPECT_EQ(events->count, 1);
  EXPECT_TRUE(Logged("failed to check XQS pause for task " + tvorm::ToString(task.id)));
}

// ---- Concurrency and stop ----------------------------------------------------------------

TEST_F(CopyTest, FiveCopiesRunAtOnce) {
  auto task = CloudTask();
  // Six users for five slots, so exactly one copy has to wait.
  for (int i = 1; i <= 6; ++i) LocalUser(task, fmt::format("u{}", i), 3);
  std::mutex gate_mu;
  std::condition_variable_any gate_cv;
  int running = 0;
  int max_running = 0;
  int released = 0;
  // Every sync stops here until it gets a release. `released` counts permits: each waiter that
  // wakes up takes one and lowers `running` under the same lock.
  uploader->on_sync = [&](const pellix::Context& ctx) {
    std::unique_lock lock(gate_mu);
    const int my_turn = ++running;
    max_running = std::max(max_running, running);
    gate_cv.notify_all();
    (void)my_turn;
    (void)pellix::Wait(ctx, gate_cv, lock, [&] { return released > 0; });
    if (released > 0) --released;
    --running;
  };
  StartService();
  for (int i = 1; i <= 6; ++i) {
    service->TriggerBackup(task.id, EntityType::kUser, fmt::format("u{}", i), M365Service::kDrive);
  }
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(60), [&] { return running == 5; }));
    // the sixth waits for a slot
  }
  // The database agrees with the gate: five rows are in the running status while the sixth copy is
  // still queued.
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM m365_task_service_cloud_backup_states WHERE task_id = '{}' AND "
                              "status = 2",
                              tvorm::ToString(task.id))),
            5);
  {
    std::lock_guard lock(gate_mu);
    // One permit lets one copy finish, which takes `running` from 5 to 4 and frees a slot.
    released = 1;
    gate_cv.notify_all();
  }
  {
    std::unique_lock lock(gate_mu);
    // Taking the permit and leaving the count happen under one lock, so five running with no
    // permit left can only mean that the sixth copy has entered.
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(60), [&] { return running == 5 && released == 0; }));
    released = 5;
    gate_cv.notify_all();
  }
  ASSERT_TRUE(WaitEnded(6));
  // Six copies ran in total, yet the peak recorded inside the hook never passed the limit.
  EXPECT_EQ(max_running, 5);
}

TEST_F(CopyTest, StopDuringACopyLeavesItForTheResume) {
  auto task = CloudTask();
  LocalUser(task, "u1", 12);
  std::mutex m;
  std::condition_variable_any c;
  bool in_sync = false;
  uploader->on_sync = [&](const pellix::Context& ctx) {
    {
      // The flag is set under the mutex the test waits with, so the wake-up cannot be lost between
      // its check and its wait.
      std::lock_guard lock(m);
      in_sync = true;
    }
    c.notify_all();
    std::unique_lock lock(m);
    (void)pellix::Wait(ctx, c, lock, [] { return false; });  // until the stop
  };
  StartService();
  service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kDrive);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(c.wait_for(lock, std::chrono::seconds(60), [&] { return in_sync; }));
  }
  // The hook's predicate is always false, so only the cancelled context can end its wait. The
  // state is read after the stop has returned.
  service->Stop();
  auto state = Cloud(task, "u1");
  // An interrupted copy is neither failed nor finished. Row and object stay in progress, which is
  // what ResumeCloudBackups picks up.
  EXPECT_EQ(state->status, Status::kInProgress);
  EXPECT_TRUE(Logged("cloud backup: sync interrupted by shutdown for entity=u1 service=drive"));
  EXPECT_EQ(XQSStatusOfObject(task, "u1"), "inProgress");

  // Without this the resumed copy would enter the hook again and wait for another stop.
  uploader->on_sync = nullptr;
  // A second service over the same store and storage plays the part of the daemon after a restart.
  service = NewCloudBackupService(Options());
  ASSERT_TRUE(Store().ResumeCloudBackups());  // what the next start does first
  auto resumed = Cloud(task, "u1");
  EXPECT_EQ(resumed->status, Status::kWaitingResume);
  EXPECT_EQ(resumed->trigger_priority, 100);
  service->Start();
  // The interrupted run was the first to end, so the resumed one is the second.
  ASSERT_TRUE(WaitEnded(2));
  EXPECT_EQ(Cloud(task, "u1")->status, Status::kSucceeded);
  EXPECT_EQ(Meta(task, "u1", 12)->status, "completed");
}

TEST_F(CopyTest, SecondStartIsRefusedAndStopsAreIdempotent) {
  StartService();
  // Starting a running service only logs a message; the service goes on as before.
  service->Start();
  EXPECT_TRUE(Logged("cloud backup service already running"));
  service->Stop();
  service->Stop();
  EXPECT_TRUE(Logged("cloud backup service stopped"));
  // Started again, it copies again.
  auto task = CloudTask();
  LocalUser(task, "u1", 2);
  // Stop is not final: the same object can be started again and takes new requests.
  service->Start();
  service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kDrive);
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_EQ(Cloud(task, "u1")->status, Status::kSucceeded);
}

// ---- Progress ----------------------------------------------------------------------------

TEST_F(CopyTest, ProgressOfARunningCopy) {
  auto task = CloudTask();
  auto other = CloudTask();
  LocalUser(task, "u1", 12);
  LocalUser(task, "u2", 12);
  LocalUser(other, "u3", 12);
  // A single item of 100 bytes makes the streamed totals easy to predict: 100 for each copy held
  // inside it.
  uploader->items[12] = {{"report.docx", std::string(100, 'x')}};
  std::mutex m;
  std::condition_variable_any c;
  int inside = 0;
  bool go = false;
  // Blocks within the item, not just within the sync, so the progress shows a current item and
  // streamed bytes while the test reads it.
  uploader->on_item = [&](const pellix::Context& ctx, const std::string&) {
    std::unique_lock lock(m);
    ++inside;
    c.notify_all();
    (void)pellix::Wait(ctx, c, lock, [&] { return go; });
  };
  StartService();
  // The first element names std::pair so that the type of the list can be deduced; the others then
  // convert to it.
  for (const auto& [t, u] : {std::pair{task, "u1"}, {task, "u2"}, {other, "u3"}}) {
    service->TriggerBackup(t.id, EntityType::kUser, u, M365Service::kDrive);
  }
  {
    std::unique_lock lock(m);
    // Three copies fit within the five slots, so all of them reach the hook together. The progress
    // is steady from here until `go` is set.
    ASSERT_TRUE(c.wait_for(lock, std::chrono::seconds(60), [&] { return inside == 3; }));
  }
  const auto now = std::chrono::steady_clock::now();
  auto p = service->SyncProgress(task.id, EntityType::kUser, "u1", M365Service::kDrive, now);
  EXPECT_EQ(p.current_item, "report.docx");
  // An entity with no running copy gives an empty progress instead of an error.
  EXPECT_EQ(service->SyncProgress(task.id, EntityType::kUser, "nobody", M365Service::kDrive, now), CopyProgress{});
  EXPECT_EQ(service->TaskStreamed(task.id), 200);  // both users of the task, not the other task's
  EXPECT_EQ(service->TaskStreamed(other.id), 100);
  {
    std::lock_guard lock(m);
    go = true;
  }
  c.notify_all();
  ASSERT_TRUE(WaitEnded(3));
  // Progress belongs to running copies only. Once they have ended, both the entity's progress and
  // the task's total fall back to empty and 0.
  EXPECT_EQ(service->SyncProgress(task.id, EntityType::kUser, "u1", M365Service::kDrive, now), CopyProgress{});
  EXPECT_EQ(service->TaskStreamed(task.id), 0);
}

// ---- Stale trees -------------------------------------------------------------------------

TEST_F(CopyTest, StaleTreesAreRewrittenFromTheLocalDatabase) {
  auto task = CloudTask();
  // The callback stores local snapshots for 10 and 20 before the copy runs; these make a rewrite
  // from the local database possible.
  CopyWithStaleRecords(task, /*with_20=*/true, "completed", [&] {
    for (std::uint64_t v : {10, 20}) {
      ASSERT_TRUE(Store().InsertCloudRestoreSnapshot(tvorm::ToString(task.id), EntityType::kUser, "u1",
                                                     M365Service::kDrive, v, tvorm::Now()));
    }
  });
  const std::string p = Prefix(task, "u1") + "data/versions/";
  // The oldest goes first and each version is rewritten against the one before it: 0 to 10, then
  // 10 to 20. Version 30 already has the current schema and is left out.
  EXPECT_THAT(TreeCalls(), ElementsAre("RewriteTrees 0 10 " + p + "10/", "RewriteTrees 10 20 " + p + "20/"));
  EXPECT_EQ(Meta(task, "u1", 10)->schema_version, 2);
  EXPECT_EQ(Meta(task, "u1", 10)->size, 0);  // dropped by the rewrite, measured again (no data here)
  EXPECT_EQ(Meta(task, "u1", 20)->schema_version, 2);
  EXPECT_TRUE(Logged("cloud backup: rewrote trees of version 10 from local DB"));
}

TEST_F(CopyTest, FailedRewriteLeavesTheRecordStaleAndTheCopySucceeds) {
  auto task = CloudTask();
  uploader->rewrite_error = pellix::Error("tree write refused");
  CopyWithStaleRecords(task, /*with_20=*/false, "completed", [&] {
    ASSERT_TRUE(Store().InsertCloudRestoreSnapshot(tvorm::ToString(task.id), EntityType::kUser, "u1",
                                                   M365Service::kDrive, 10, tvorm::Now()));
  });
  // The record keeps schema version 1 when its trees could not be written. That number marks it as
  // still to do, so raising it here would end the retries.
  EXPECT_EQ(Meta(task, "u1", 10)->schema_version, 1);
  EXPECT_TRUE(Logged("cloud backup: failed to rewrite trees of version 10 for entity=u1: tree write refused, "
                     "retrying next sync"));
  EXPECT_EQ(Cloud(task, "u1")->status, Status::kSucceeded);
}

TEST_F(CopyTest, StaleBaseWithoutLocalSnapshotIsRebuiltFromTheCloud) {
  auto task = CloudTask();
  CopyWithStaleRecords(task, /*with_20=*/false);
  // Version 10 is full and thus holds every item itself, so its trees can be built from the cloud
  // alone when no local snapshot exists.
  EXPECT_THAT(TreeCalls(), ElementsAre("RebuildTreesFromCloud " + Prefix(task, "u1") + "data/versions/10/"));
  EXPECT_EQ(Meta(task, "u1", 10)->schema_version, 2);
  EXPECT_TRUE(Logged("from XQS items"));
}

TEST_F(CopyTest, StaleVersionWithoutLocalSnapshotStaysStale) {
  auto task = CloudTask();
  CopyWithStaleRecords(task, /*with_20=*/true);
  // With the incremental 20 stale as well and no local snapshots, neither version is touched, not
  // even the full 10 that is rebuilt when it is the only stale one.
  EXPECT_THAT(TreeCalls(), ::testing::IsEmpty());
  EXPECT_EQ(Meta(task, "u1", 10)->schema_version, 1);
}

TEST_F(CopyTest, RetainingRecordSuppressesTheRewrite) {
  auto task = CloudTask();
  CopyWithStaleRecords(task, /*with_20=*/false, "retaining");
  // The setup matches the one in which 10 is rebuilt, apart from the "retaining" status of 30.
  // While retention is unfinished, trees are left alone.
  EXPECT_THAT(TreeCalls(), ::testing::IsEmpty());
}

// ---- Task-level metadata -----------------------------------------------------------------

TEST_F(CopyTest, TaskLevelCopyWritesTheTaskAndDisabledUsers) {
  auto task = CloudTask();
  LocalUser(task, "u1", 12);
  LocalUser(task, "u2", 7, M365Service::kDrive, /*enabled=*/false);
  // Latest version 0 means that this user has no local version, unlike u2 with version 7.
  LocalUser(task, "u3", 0, M365Service::kDrive, /*enabled=*/false);
  // u2 had a copy that succeeded; u3 never had one but a stale object lies in the cloud.
  ASSERT_TRUE(Store().TriggerCloudBackup(tvorm::ToString(task.id), EntityType::kUser, "u2", M365Service::kDrive));
  // Turns u2's queued request into a finished copy. It has to happen before the start, or the
  // service would claim the request; u2's row is the only one of this task at that point.
  ExecScript(fmt::format("UPDATE m365_task_service_cloud_backup_states SET status = 3, trigger_priority = 0, "
                         "updated_at = '2026-03-01T02:00:00Z' WHERE task_id = '{}'",
                         tvorm::ToString(task.id)));
  const auto u3_key = *MetadataTaskBackupStateKey(task.id, EntityType::kUser, "u3", M365Service::kDrive);
  storage->Put(u3_key, "{}");
  StartService();
  ASSERT_TRUE(service->TriggerTaskLevelBackup(task.id, 10));
  // Task-level copies are counted apart from entity copies, hence the separate wait.
  ASSERT_TRUE(WaitMetadataEnded(1));

  auto task_obj = storage->Get(TaskMetadataKey(task.id));
  ASSERT_TRUE(task_obj);
  auto body = cloudmeta::ParseCloudTaskMetadata(task_obj->body);
  ASSERT_THAT(body, pellix::testing::IsOk());
  EXPECT_EQ(body->tenant_name, "Contoso");
  EXPECT_EQ(body->services, (std::vector<int>{1, 2}));
  EXPECT_TRUE(task_obj->meta.contains("content-sha256"));

  EXPECT_EQ(XQSStatusOfObject(task, "u2"), "success");
  // Matches raw text, so the order of the fields in the published object is checked as well as
  // their values.
  EXPECT_THAT(StateObject(task, "u2"), HasSubstr(R"("enabled":false,"latest_version":7,)"));
  EXPECT_FALSE(storage->Get(u3_key));  // no version left: the object goes
  EXPECT_TRUE(StateObject(task, "u1").empty());  // enabled users are written by their copies

  auto stored = Store().GetTask(tvorm::ToString(task.id));
  EXPECT_EQ(stored->cloud_backup_status, Status::kSucceeded);
  EXPECT_TRUE(stored->cloud_sync_at.has_value());

  // Again with nothing changed: only lookups.
  const int uploads = storage->CallCount("Upload");
  ASSERT_TRUE(service->TriggerTaskLevelBackup(task.id, 10));
  ASSERT_TRUE(WaitMetadataEnded(2));
  EXPECT_EQ(storage->CallCount("Upload"), uploads);
}

TEST_F(CopyTest, TaskLevelCopyOfAPausedTaskCompletesWithoutWriting) {
  auto task = CloudTask();
  paused = {tvorm::ToString(task.id)};
  StartService();
  ASSERT_TRUE(service->TriggerTaskLevelBackup(task.id, 10));
  ASSERT_TRUE(WaitMetadataEnded(1));
  // A pause stops the write but not the request, which is closed as succeeded so that it does not
  // stay pending.
  EXPECT_FALSE(storage->Get(TaskMetadataKey(task.id)));
  EXPECT_EQ(Store().GetTask(tvorm::ToString(task.id))->cloud_backup_status, Status::kSucceeded);
}

TEST_F(CopyTest, TaskLevelCopyFailureIsRecorded) {
  auto task = CloudTask();
  // The object is looked up before it is written, so a failing lookup is enough to fail the
  // task-level copy at its first step, the task config.
  storage->fail.emplace("StatObject", pellix::Error("down"));
  StartService();
  ASSERT_TRUE(service->TriggerTaskLevelBackup(task.id, 10));
  ASSERT_TRUE(WaitMetadataEnded(1));
  EXPECT_EQ(Store().GetTask(tvorm::ToString(task.id))->cloud_backup_status, Status::kFailed);
  EXPECT_TRUE(Logged("task cloud backup sync failed: taskID=" + tvorm::ToString(task.id) +
                     ": sync task-config: stat " + TaskMetadataKey(task.id) + ": down"));
}

// ---- Cloud users -------------------------------------------------------------------------

TEST_F(CopyTest, CloudUsersAreTheNamesUnderTheTask) {
  auto task = CloudTask();
  // u1 has only a version record and u2 only a data object; either is enough for a name to be
  // listed.
  storage->Put(Prefix(task, "u1") + "snapshot_versions/1.json", "{}");
  storage->Put(Prefix(task, "u2") + "data/versions/1/items/a.json", "{}");
  // This key lies in the task's metadata folder and not under a user's prefix, so u9 must not show
  // up in the list.
  storage->Put(fmt::format("m365backup/tasks/{}/metadata/backup-states/user|u9|drive.json", tvorm::ToString(task.id)),
               "{}");
  // Listing reads the storage directly and works on a service that was never started.
  service = NewCloudBackupService(Options());
  EXPECT_THAT(service->ListCloudUsers(Ctx(), task.id), pellix::testing::IsOkAndHolds(ElementsAre("u1", "u2")));
}

}  // namespace
}  // namespace tavix::m365backup::cloudcopy
