#include "pkg/protect/m365backup/cloudtasks/restorer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>

#include "pellix/testing/matchers.h"
#include "pkg/protect/m365backup/cloudtasks/fixture_test.h"
#include "pkg/protect/m365backup/errcode.h"
#include "pkg/protect/m365backup/onedrive/db.h"
#include "pkg/protect/repository/v2/bucket.h"
#include "pkg/protect/repository/v2/reader.h"
#include "pkg/protect/repository/v2/repository.h"
#include "settings_tavixCloudStorage.pb.h"

namespace tavix::m365backup::cloudtasks {
namespace {

namespace pb = ::tavix::drive::sysevent;
namespace od = ::tavix::protect::m365backup::onedrive;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every status a run reported, in order, per user.
struct Recorder {
  struct Call {
    std::string user;
    std::string status;
    CloudRestoreResult result;
    std::vector<std::string> reasons;
  };
  // Guards calls in the callback and in the readers below, so statuses may arrive from several
  // threads during a whole-task run.
  std::mutex mu;
  std::vector<Call> calls;

  // The returned callback captures this, so the Recorder has to outlive the run and stay where it
  // is. User and status come in as views and are copied into strings, because the views need not
  // be valid after the call returns.
  CloudRestoreStatusCallback Callback() {
    return [this](std::string_view, std::string_view user, std::string_view status, const CloudRestoreResult& r,
                  const std::vector<std::string>& reasons) {
      std::lock_guard lock(mu);
      calls.push_back({std::string(user), std::string(status), r, reasons});
    };
  }
  std::vector<std::string> Statuses(const std::string& user) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.user == user) out.push_back(c.status);
    }
    return out;
  }
  // Searches from the newest call backwards. A user without a call yields a default Call with an
  // empty status and no reasons, so an empty reasons list alone does not show that something was
  // reported; ChainFailures checks the statuses first.
  Call Last(const std::string& user) {
    std::lock_guard lock(mu);
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->user == user) return *it;
    }
    return {};
  }
};

// Reads the object in 4096-byte pieces until a read returns zero bytes or fails, so a failed read
// looks like the end of the data. An absent object gives "<missing>", which keeps it apart from a
// stored object without content, such as a folder's.
std::string ReadObject(const repository::v2::Bucket& b, std::string_view id) {
  auto reader = b.GetObjectReader(id);
  if (!reader) return "<missing>";
  std::string out;
  std::string buf(4096, '\0');
  for (;;) {
    auto n = (*reader)->Read(std::as_writable_bytes(std::span(buf)));
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

class CloudRestoreTest : public testing::CloudTasksTest {
 protected:
  // The base part is set up before the restorer takes its storage, store and task manager from it.
  void SetUp() override {
    CloudTasksTest::SetUp();
    restorer_ = std::make_unique<CloudRestorer>(CloudRestorerOptions{
        .storage = cloud_ptr_, .store = store_, .tasks = manager_, .events = events_});
  }
  // The restorer goes first, because it works on the store, task manager and storage that belong
  // to the base fixture.
  void TearDown() override {
    restorer_.reset();
    CloudTasksTest::TearDown();
  }

  // Opens the task anew and derives the bucket name from entity type, user and service, so the
  // tests look where the restore wrote without repeating the naming scheme. The checks are EXPECT_
  // because ASSERT_ macros need a function that returns void.
  repository::v2::Bucket UserBucket(const M365BackupTask& t, const std::string& user) {
    auto task = manager_->OpenTask(tvorm::ToString(t.id));
    EXPECT_TRUE(task);
    auto b = (*task)->Repo()->Bucket(Ctx(), (*task)->GetRepoBackupBucketName(EntityType::kUser, user,
                                                                               M365Service::kDrive));
    EXPECT_TRUE(b);
    return *b;
  }

  std::vector<std::string> ObjectIDs(const M365BackupTask& t, const std::string& user) {
    auto ids = UserBucket(t, user).ListObjectIDs(Ctx());
    EXPECT_TRUE(ids);
    return ids ? *ids : std::vector<std::string>{};
  }

  // Counts the rows of all tasks together. Tests that leave a row behind on purpose must filter by
  // task or count that row in.
  std::int64_t PendingRows() { return Count("SELECT count(*) FROM m365_cloud_pending_restores"); }

  // u1's drive: v1 full {A file "a1", B folder, C file "c1"}, v2 incremental {A "a2"},
  // v3 full but still in progress, v4 incremental {C deleted}.
  void SeedChain(const M365BackupTask& t) {
    PutSnapshot(t.id, "u1", 1, kCloudSnapshotFull);
    PutItem(t.id, "u1", 1, "A", 1, "file", "a1");
    PutItem(t.id, "u1", 1, "B", 1, "folder");
    PutItem(t.id, "u1", 1, "C", 1, "file", "c1");
    PutSnapshot(t.id, "u1", 2, kCloudSnapshotIncremental);
    PutItem(t.id, "u1", 2, "A", 2, "file", "a2");
    // Being in progress, v3 must not take part. If it did, it would be the newest full snapshot at
    // or below target 4 and would start the chain: A would come back as "a3" at version 3, and B,
    // listed only in v1, would be lost.
    PutSnapshot(t.id, "u1", 3, kCloudSnapshotFull, kCloudSnapshotInProgress);
    PutItem(t.id, "u1", 3, "A", 3, "file", "a3");
    // The explicit time is what the full-chain test expects back, both as the result's created_at
    // and as the state's last_backup_time.
    PutSnapshot(t.id, "u1", 4, kCloudSnapshotIncremental, kCloudSnapshotCompleted, "2026-03-04T05:06:07Z");
    PutTombstone(t.id, "u1", 4, "C", 4);
  }

  static pellix::Context Ctx() { return pellix::Context::Background(); }

  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  std::unique_ptr<CloudRestorer> restorer_;
};

// Follows one successful run from the reported statuses through the repository to the databases.
// With target 4 the chain is v1, v2, v4: v2 replaces A, v4 turns C into a tombstone, and B stays
// as v1 listed it.
TEST_F(CloudRestoreTest, RestoresFinalStateOfChainIntoRepositoryAndDatabases) {
  auto t = NewTask();
  InsertState(t.id, "u1", M365Service::kDrive);
  SeedChain(t);
  Recorder rec;

  auto out = restorer_->ExecuteCloudRestore(Ctx(), tvorm::ToString(t.id), "u1", 4, rec.Callback());
  ASSERT_THAT(out.status, pellix::testing::IsOk());
  ASSERT_TRUE(out.result);
  // The result names the target version alone, not the versions 1 and 2 that the chain also went
  // through.
  EXPECT_THAT(out.result->versions, ElementsAre(4u));
  // A at its latest listed version (v2; v3 is not completed), B empty, C only a tombstone.
  EXPECT_EQ(out.result->total_items, 3);
  EXPECT_EQ(out.result->processed_items, 3);
  EXPECT_THAT(rec.Statuses("u1"), ElementsAre("idle", "in_progress", "successful"));
  EXPECT_EQ(rec.Last("u1").result.created_at, out.result->created_at);
  // The first 19 characters are the date and the time down to the second, so the check does not
  // depend on how fractions or a zone are printed.
  EXPECT_EQ(tvorm::FormatTimestamp(out.result->created_at).substr(0, 19), "2026-03-04 05:06:07");

  auto bucket = UserBucket(t, "u1");
  EXPECT_THAT(ObjectIDs(t, "u1"), ElementsAre(od::ItemObjectID("A", 2), od::ItemObjectID("B", 1)));
  EXPECT_EQ(ReadObject(bucket, od::ItemObjectID("A", 2)), "a2");
  // A folder is stored as an object with empty content. ReadObject would give "<missing>" if the
  // restore had skipped it.
  EXPECT_EQ(ReadObject(bucket, od::ItemObjectID("B", 1)), "");
  auto meta = bucket.GetMetadata(Ctx(), od::ItemObjectID("A", 2));
  ASSERT_TRUE(meta);
  EXPECT_EQ(boost::json::parse(*meta).at("id").as_string(), "A");

  // The restored version is a local snapshot and the never-run state counts as backed up
  // at the target snapshot's time; the pending row is gone.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots WHERE version = 4"), 1);
  auto states = States(t.id);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].status, Status::kSucceeded);
  ASSERT_TRUE(states[0].last_backup_time);
  EXPECT_EQ(tvorm::FormatTimestamp(*states[0].last_backup_time).substr(0, 19), "2026-03-04 05:06:07");
  EXPECT_EQ(PendingRows(), 0);

  // The per-user database holds the restored versions and the tombstone.
  auto task = manager_->OpenTask(tvorm::ToString(t.id));
  ASSERT_TRUE(task);
  auto db = od::OpenDatabase((*task)->GetBackupDatabasePath(EntityType::kUser, "u1", M365Service::kDrive));
  ASSERT_TRUE(db) << db.error().message();
  auto a = (*db)->ListVersions("A");
  ASSERT_TRUE(a) << a.error().message();
  // One entry, because version 1 of A was superseded inside the chain and is not written to the
  // database.
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].version, 2u);
  EXPECT_EQ((*a)[0].parent_id, "root");
  auto c = (*db)->ListVersions("C");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->size(), 1u);
  // The tombstone carries version 4, where the deletion was recorded. C's version 1 is not listed,
  // just as its content is not in the bucket.
  EXPECT_EQ((*c)[0].version, 4u);
  EXPECT_EQ((*c)[0].change_type, od::ChangeType::kDeleted);
  (void)(*db)->Close();
}

// Target 2 takes v1 and v2 from the seeded chain. C is still present at version 1, because its
// deletion comes with v4, past the target. The null callback shows that a run needs no listener.
TEST_F(CloudRestoreTest, ChainStartsAtNewestFullSnapshotAtOrBelowTarget) {
  auto t = NewTask();
  InsertState(t.id, "u1", M365Service::kDrive);
  SeedChain(t);
  // A completed full v5 after the target does not start the chain of v2.
  PutSnapshot(t.id, "u1", 5, kCloudSnapshotFull);
  PutItem(t.id, "u1", 5, "Z", 5, "file", "z");
  auto out = restorer_->ExecuteCloudRestore(Ctx(), tvorm::ToString(t.id), "u1", 2, nullptr);
  ASSERT_THAT(out.status, pellix::testing::IsOk());
  EXPECT_THAT(ObjectIDs(t, "u1"),
              ElementsAre(od::ItemObjectID("A", 2), od::ItemObjectID("B", 1), od::ItemObjectID("C", 1)));
}

TEST_F(CloudRestoreTest, ChainFailures) {
  struct Case {
    std::string name;
    std::function<void(const M365BackupTask&)> seed;
    std::uint64_t target;
    std::string want;
  };
  const std::vector<Case> cases{
      {"below first full",
       [this](const M365BackupTask& t) {
         // The one full snapshot is v3, above target 2, so the search finds nothing to start from.
         PutSnapshot(t.id, "u1", 3, kCloudSnapshotFull);
         PutItem(t.id, "u1", 3, "A", 3, "file", "a");
       },
       2, "find restore chain: no full snapshot found for version 2"},
      {"only incremental",
       [this](const M365BackupTask& t) { PutSnapshot(t.id, "u1", 1, kCloudSnapshotIncremental); }, 1,
       "find restore chain: no full snapshot found for version 1"},
      {"item without version header",
       [this](const M365BackupTask& t) {
         // The item record has its version in the body but lacks the version header. The listing
         // has to fail on it rather than fall back to the body or leave the item out of the
         // restore without notice.
         PutSnapshot(t.id, "u1", 1, kCloudSnapshotFull);
         cloud_.Put(*Drive(t.id, "u1").ItemMetadataKey(1, "A"), R"({"version":1,"item_type":"file"})",
                    {{"item-type", "file"}});
       },
       1, "list v1 items: item "},
  };
  for (const auto& c : cases) {
    auto t = NewTask(c.name);
    InsertState(t.id, "u1", M365Service::kDrive);
    c.seed(t);
    Recorder rec;
    auto out = restorer_->ExecuteCloudRestore(Ctx(), tvorm::ToString(t.id), "u1", c.target, rec.Callback());
    ASSERT_FALSE(out.status) << c.name;
    EXPECT_THAT(out.status.error().message(), HasSubstr(c.want)) << c.name;
    // The chain is looked up after the run has been announced, so "idle" and "in_progress" come
    // before "failed". A task that cannot be opened reports "failed" alone, as
    // EarlyFailureReportsOnlyFinalStatus shows.
    EXPECT_THAT(rec.Statuses("u1"), ElementsAre("idle", "in_progress", "failed")) << c.name;
    EXPECT_TRUE(rec.Last("u1").reasons.empty()) << c.name;
    // Both counts cover the whole database, so a row left by one case would also show up in the
    // cases after it.
    EXPECT_EQ(PendingRows(), 0) << c.name;
    EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots"), 0) << c.name;
  }
}

// The first run processes three items, the second one. A and B are already in the bucket at the
// versions wanted, while C has no object there and its tombstone is handled again.
TEST_F(CloudRestoreTest, SecondRestoreOfSameVersionProcessesOnlyTombstones) {
  auto t = NewTask();
  InsertState(t.id, "u1", M365Service::kDrive);
  SeedChain(t);
  ASSERT_THAT(restorer_->ExecuteCloudRestore(Ctx(), tvorm::ToString(t.id), "u1", 4, nullptr).status,
              pellix::testing::IsOk());
  // The first run downloads from the same store, so its calls are subtracted below. The record of
  // v3 counts among the second run's downloads although that snapshot is not used.
  const int downloads = cloud_.CallCount("DownloadTo");
  auto again = restorer_->ExecuteCloudRestore(Ctx(), tvorm::ToString(t.id), "u1", 4, nullptr);
  ASSERT_THAT(again.status, pellix::testing::IsOk());
  EXPECT_EQ(again.result->total_items, 1);
  // Snapshot records (four) and the tombstone's record; no item record or content of A or B.
  EXPECT_EQ(cloud_.CallCount("DownloadTo") - downloads, 5);
}

TEST_F(CloudRestoreTest, FailedItemEndsRunKeepsStoredObjectsAndReportsReason) {
  auto t = NewTask();
  InsertState(t.id, "u1", M365Service::kDrive);
  PutSnapshot(t.id, "u1", 1, kCloudSnapshotFull);
  // The folder A needs no content and can be restored, so the failure comes from F alone.
  PutItem(t.id, "u1", 1, "A", 1, "folder");
  // A file whose content is missing is refused by the store as 403.
  cloud_.Put(*Drive(t.id, "u1").ItemMetadataKey(1, "F"),
             R"({"version":1,"item_type":"file","deleted":false,"drive_item":{"id":"F","size":3}})",
             xqs::ItemObjectMetadata(1, "file", 3));
  Recorder rec;
  auto out = restorer_->ExecuteCloudRestore(Ctx(), tvorm::ToString(t.id), "u1", 1, rec.Callback());
  ASSERT_FALSE(out.status);
  // The message names the item and the step that failed, which tells a content failure from one in
  // listing or in the chain search.
  EXPECT_THAT(out.status.error().message(), HasSubstr("restore F: download content"));
  EXPECT_EQ(rec.Statuses("u1").back(), "failed");
  // A failed item still yields a result next to the failed status, with the error set in it.
  ASSERT_TRUE(out.result);
  ASSERT_TRUE(out.result->error);
  EXPECT_EQ(PendingRows(), 0);
  // Without a snapshot row, version 1 does not pass for a local snapshot after a run that ended
  // part way.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots"), 0);
}

TEST_F(CloudRestoreTest, EarlyFailureReportsOnlyFinalStatus) {
  Recorder rec;
  // A well-formed id that belongs to no task, so the run gets as far as opening the task and fails
  // there.
  const std::string missing = tvorm::ToString(tvorm::NewUuid());
  auto out = restorer_->ExecuteCloudRestore(Ctx(), missing, "u1", 1, rec.Callback());
  ASSERT_FALSE(out.status);
  EXPECT_THAT(out.status.error().message(), HasSubstr("open task: "));
  EXPECT_THAT(rec.Statuses("u1"), ElementsAre("failed"));

  // The same unknown id with a context that has already ended reports "cancelled" instead of
  // "failed": cancellation decides the final status even where opening the task could not succeed.
  auto [ctx, cancel] = pellix::WithCancel(Ctx());
  cancel();
  Recorder rec2;
  (void)restorer_->ExecuteCloudRestore(ctx, missing, "u1", 1, rec2.Callback());
  EXPECT_THAT(rec2.Statuses("u1"), ElementsAre("cancelled"));
}

TEST(CloudRestoreTracker, OneEntryPerTask) {
  CloudRestoreTracker tracker;
  int cancelled = 0;
  ASSERT_THAT(tracker.Add("t1", [&] { ++cancelled; }), pellix::testing::IsOk());
  auto again = tracker.Add("t1", [] {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "cloud restore already in progress for task t1");
  EXPECT_TRUE(tracker.Has("t1"));
  EXPECT_FALSE(tracker.Has("t2"));
  // Remove drops the entry without calling its cancel function, so the counter stays at zero. A
  // Cancel after that finds nothing and returns false, and the id can be added again.
  tracker.Remove("t1");
  EXPECT_EQ(cancelled, 0);
  EXPECT_FALSE(tracker.Cancel("t1"));
  ASSERT_THAT(tracker.Add("t1", [&] { ++cancelled; }), pellix::testing::IsOk());
  // Cancel calls the stored function once and drops the entry as well.
  EXPECT_TRUE(tracker.Cancel("t1"));
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(tracker.Has("t1"));
}

// A task id is one task however its letters are cased: the delete route cancels with the
// id of the request, the deletion worker asks with the stored one.
TEST(CloudRestoreTracker, TaskIdsInAnyCaseNameOneTask) {
  CloudRestoreTracker tracker;
  int cancelled = 0;
  const std::string lower = "0b9c1f6e-2a44-4c1b-9a51-3f2e8d7c6b5a";
  const std::string upper = "0B9C1F6E-2A44-4C1B-9A51-3F2E8D7C6B5A";
  ASSERT_THAT(tracker.Add(lower, [&] { ++cancelled; }), pellix::testing::IsOk());
  // Refused, since the entry made with the lower-case id covers this spelling too. The cancel
  // function given here is not kept, so the later Cancel reaches the first one.
  EXPECT_FALSE(tracker.Add(upper, [] {}));
  EXPECT_TRUE(tracker.Has(upper));
  EXPECT_TRUE(tracker.Cancel(upper));
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(tracker.Has(lower));
}

// ExecuteTaskCloudRestore makes its own reservation and is refused while the caller holds one.
// Code that already has a reservation calls the variants ending in Locked with the reservation's
// context.
TEST_F(CloudRestoreTest, ReservationExcludesSecondRestoreUntilReleased) {
  auto t = NewTask();
  const auto id = tvorm::ToString(t.id);
  auto r = restorer_->ReserveTaskRestore(Ctx(), id);
  ASSERT_TRUE(r);
  auto second = restorer_->ExecuteTaskCloudRestore(Ctx(), id, 1, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "cloud restore already in progress for task " + id);
  // Cancelling through the tracker ends the reservation's context. The holder still calls release
  // afterwards, which has to work although Cancel has already dropped the entry.
  EXPECT_TRUE(restorer_->RestoreTracker().Cancel(id));
  EXPECT_TRUE(r->ctx.Done());
  r->release();
  EXPECT_FALSE(restorer_->RestoreTracker().Has(id));
}

TEST_F(CloudRestoreTest, WholeTaskEventByOutcome) {
  struct Case {
    std::string name;
    std::set<std::string> failing;
    int events;
    std::string outcome;
    std::string is_failed;
  };
  const std::vector<Case> cases{
      {"all fail", {"u1", "u2"}, 1, "failed", "true"},
      {"some fail", {"u2"}, 1, "was partially successful", "false"},
      {"none fail", {}, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto t = NewTask(c.name);
    // One object below a user's drive prefix is enough for the whole-task run to list that user.
    for (const auto* u : {"u1", "u2"}) cloud_.Put(TaskUsersPrefix(t.id) + u + "/services/drive/x", "");
    restorer_->SetExecuteUserRestoreFn([&](const pellix::Context&, std::string_view, std::string_view user,
                                           std::uint64_t, const CloudRestoreStatusCallback&) -> UserRestoreOutcome {
      if (c.failing.contains(std::string(user))) return {std::nullopt, pellix::Failf("boom {}", user)};
      return {CloudRestoreResult{}, pellix::Ok()};
    });
    {
      // The events object is shared by the cases, so earlier messages are cleared. The inner block
      // gives up the mutex before the run, because the run may need it to record its event.
      std::lock_guard lock(events_->mu);
      events_->messages.clear();
    }
    auto st = restorer_->ExecuteTaskCloudRestore(Ctx(), tvorm::ToString(t.id), 1, nullptr);
    // A partial failure also returns an error. With u2 failing and u1 restored the status is
    // false, although the event calls the outcome partially successful.
    EXPECT_EQ(static_cast<bool>(st), c.failing.empty()) << c.name;
    std::lock_guard lock(events_->mu);
    ASSERT_EQ(static_cast<int>(events_->messages.size()), c.events) << c.name;
    // The case without failures has no message, and reading the first one below would go past the
    // end.
    if (c.events == 0) continue;
    const auto* m = dynamic_cast<const pb::BackupTaskRestorationFailedV1*>(events_->messages[0].get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->data().task(), c.name);
    EXPECT_EQ(m->data().outcome(), c.outcome);
    // The flag is text and is "true" when both users failed; a partial success sends "false". The
    // event gives the task's name in its data and the task's id in the mail data.
    EXPECT_EQ(m->mail_data().is_failed(), c.is_failed);
    EXPECT_EQ(m->mail_data().task_id(), tvorm::ToString(t.id));
    EXPECT_EQ(m->panel_data().backuptask().tasktype(), "m365");
  }
}

// The users a whole-task restore ran, each restored with success at once.
class UsersRun {
 public:
  // The function captures this, so the UsersRun has to live as long as the restorer may call it.
  // The mutex covers user runs that overlap.
  ExecuteUserRestoreFn Fn() {
    return [this](const pellix::Context&, std::string_view, std::string_view user, std::uint64_t,
                  const CloudRestoreStatusCallback&) -> UserRestoreOutcome {
      std::lock_guard lock(mu_);
      users_.emplace_back(user);
      return {CloudRestoreResult{}, pellix::Ok()};
    };
  }
  std::vector<std::string> Users() {
    std::lock_guard lock(mu_);
    return users_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> users_;
};

TEST_F(CloudRestoreTest, WholeTaskSkipsUsersBeingDeletedAndDoesNothingWithoutUsers) {
  auto t = NewTask();
  // Both users have a local backup state but nothing in the cloud yet. The first run finds nobody,
  // succeeds and reports nothing, so users come from the cloud listing and not from the states.
  InsertState(t.id, "u1", M365Service::kDrive);
  InsertState(t.id, "u2", M365Service::kDrive);
  UsersRun ran;
  restorer_->SetExecuteUserRestoreFn(ran.Fn());
  Recorder rec;
  ASSERT_THAT(restorer_->ExecuteTaskCloudRestore(Ctx(), tvorm::ToString(t.id), 1, rec.Callback()),
              pellix::testing::IsOk());
  EXPECT_TRUE(ran.Users().empty());
  EXPECT_TRUE(rec.calls.empty());

  for (const auto* u : {"u1", "u2"}) cloud_.Put(TaskUsersPrefix(t.id) + u + "/services/drive/x", "");
  ASSERT_THAT(store_->MarkCloudDataDeleting(t.id, EntityType::kUser, "u2"), pellix::testing::IsOk());
  // The single-user check has to agree with the whole-task listing: u2 still has its cloud object,
  // but the deletion mark rules it out in both.
  EXPECT_THAT(restorer_->HasRestorableCloudUser(Ctx(), t.id, "u2"), pellix::testing::IsOkAndHolds(false));
  EXPECT_THAT(restorer_->HasRestorableCloudUser(Ctx(), t.id, "u1"), pellix::testing::IsOkAndHolds(true));
  ASSERT_THAT(restorer_->ExecuteTaskCloudRestore(Ctx(), tvorm::ToString(t.id), 1, nullptr), pellix::testing::IsOk());
  EXPECT_THAT(ran.Users(), ElementsAre("u1"));
}

TEST_F(CloudRestoreTest, ListedUserIdsThatCannotNameTheirFilesAreSkipped) {
  auto t = NewTask();
  // The length is given because the constructor for C strings would stop at the zero byte and
  // yield "bad". The six characters are b, a, d, the zero byte, i and d.
  const std::string bad("bad\0id", 6);
  // The list holds std::string rather than char pointers, so the zero byte survives into the
  // object key.
  for (const std::string& u : {std::string("u1"), bad}) cloud_.Put(TaskUsersPrefix(t.id) + u + "/services/drive/x", "");
  UsersRun ran;
  restorer_->SetExecuteUserRestoreFn(ran.Fn());
  ASSERT_THAT(restorer_->ExecuteTaskCloudRestore(Ctx(), tvorm::ToString(t.id), 1, nullptr), pellix::testing::IsOk());
  EXPECT_THAT(ran.Users(), ElementsAre("u1"));
  EXPECT_THAT(restorer_->HasRestorableCloudUser(Ctx(), t.id, bad), pellix::testing::IsOkAndHolds(false));
  // The version list reads no snapshot of it either.
  PutSnapshot(t.id, "u1", 2, kCloudSnapshotFull);
  cloud_.Put(TaskUsersPrefix(t.id) + bad + "/services/drive/snapshots/x", "");
  auto versions = restorer_->ListCloudVersions(Ctx(), t.id);
  ASSERT_TRUE(versions) << versions.error().message();
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ(versions->front().RestoreVersion(), 2u);
}

TEST_F(CloudRestoreTest, UsersNotStartedAfterCancellationReportCancelled) {
  auto t = NewTask();
  for (const auto* u : {"u1", "u2", "u3"}) cloud_.Put(TaskUsersPrefix(t.id) + u + "/services/drive/x", "");
  // With one user at a time, the other two are still waiting when the first run cancels. With
  // more, they could have started already and would not show the case under test.
  restorer_->SetTaskRestoreConcurrency(1);
  auto r = restorer_->ReserveTaskRestore(Ctx(), tvorm::ToString(t.id));
  ASSERT_TRUE(r);
  restorer_->SetExecuteUserRestoreFn([&](const pellix::Context& ctx, std::string_view task, std::string_view,
                                         std::uint64_t, const CloudRestoreStatusCallback&) -> UserRestoreOutcome {
    // Cancel returns true just once, as it drops the entry, so this check would also fail if a
    // second user were started afterwards.
    EXPECT_TRUE(restorer_->RestoreTracker().Cancel(task));
    return {std::nullopt, ctx.Check()};
  });
  Recorder rec;
  auto st = restorer_->ExecuteTaskCloudRestoreLocked(r->ctx, tvorm::ToString(t.id), 1, rec.Callback());
  r->release();
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), pellix::kCanceled));
  EXPECT_THAT(rec.Statuses("u2"), ElementsAre("cancelled"));
  EXPECT_THAT(rec.Statuses("u3"), ElementsAre("cancelled"));
  // The run returns an error, yet a cancelled restore sends no failure event.
  std::lock_guard lock(events_->mu);
  EXPECT_TRUE(events_->messages.empty());
}

TEST_F(CloudRestoreTest, PanickingUserIsCaughtAndReported) {
  auto t = NewTask();
  cloud_.Put(TaskUsersPrefix(t.id) + "u1/services/drive/x", "");
  restorer_->SetExecuteUserRestoreFn([](const pellix::Context&, std::string_view, std::string_view, std::uint64_t,
                                        const CloudRestoreStatusCallback&) -> UserRestoreOutcome {
    // An exception from the per-user step must not escape the run. It becomes that user's error,
    // with the exception's text in the message and a reason code of its own.
    throw std::runtime_error("bad state");
  });
  Recorder rec;
  auto st = restorer_->ExecuteTaskCloudRestore(Ctx(), tvorm::ToString(t.id), 1, rec.Callback());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "user u1 panicked: bad state");
  EXPECT_THAT(rec.Last("u1").reasons, ElementsAre("PanicRecovered"));
}

TEST_F(CloudRestoreTest, VersionListHasDistinctRestoreVersionsOfCompletedSnapshots) {
  auto t = NewTask();
  // The trailing 3 makes snapshot 1 restore as version 3, the same as u2's snapshot 3. The two
  // collapse into one entry, the in-progress v4 is dropped, and 3 and 5 remain.
  PutSnapshot(t.id, "u1", 1, kCloudSnapshotFull, kCloudSnapshotCompleted, "", 3);
  PutSnapshot(t.id, "u1", 4, kCloudSnapshotIncremental, kCloudSnapshotInProgress);
  PutSnapshot(t.id, "u2", 3, kCloudSnapshotFull);
  PutSnapshot(t.id, "u2", 5, kCloudSnapshotIncremental);
  auto got = restorer_->ListCloudVersions(Ctx(), t.id);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::uint64_t> versions;
  for (const auto& s : *got) versions.push_back(s.RestoreVersion());
  EXPECT_THAT(versions, ElementsAre(3u, 5u));
}

// Rows for u1 and u2 share a task, and a task has one reservation. While the run of the first row
// holds it, the second cannot start, and its row has to stay for a later resume.
TEST_F(CloudRestoreTest, ResumeRunsFirstRowOfTaskAndKeepsSecond) {
  auto t = NewTask();
  const auto id = tvorm::ToString(t.id);
  ASSERT_TRUE(store_->SaveCloudPendingRestore({.task_id = t.id, .user_id = "u1", .target_version = 4}));
  ASSERT_TRUE(store_->SaveCloudPendingRestore({.task_id = t.id, .user_id = "u2", .target_version = 4}));
  // An id without a task, so that resuming meets a row whose task cannot be opened.
  auto gone = tvorm::NewUuid();
  ASSERT_TRUE(store_->SaveCloudPendingRestore({.task_id = gone, .user_id = "u9", .target_version = 1}));

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> ran;
  restorer_->SetExecuteUserRestoreFn([&](const pellix::Context&, std::string_view, std::string_view user,
                                         std::uint64_t v, const CloudRestoreStatusCallback& cb) -> UserRestoreOutcome {
    // A resumed run has no listener, so the callback is empty and has to be tested before use. The
    // target version comes from the saved row.
    EXPECT_FALSE(cb);
    EXPECT_EQ(v, 4u);
    std::unique_lock lock(mu);
    ran.emplace_back(user);
    // Holds the run, and with it the reservation, until the test lets go. The flag makes the wait
    // correct when the notification comes first or the thread wakes without one.
    cv.wait(lock, [&] { return release; });
    return {CloudRestoreResult{}, pellix::Ok()};
  });
  auto [lifetime, stop] = pellix::WithCancel(Ctx());
  // Must return while the run is still blocked, since the flag is set after this call; a resume
  // that waited for its runs would hang here.
  restorer_->ResumeCloudRestores(lifetime);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The run is released before Stop, because a Stop that waits for it could not finish otherwise.
  // The list of users is read after this without the lock.
  restorer_->Stop();
  stop();
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_FALSE(restorer_->RestoreTracker().Has(id));
  // The task that cannot be opened lost its row; the second row of the task stays.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_cloud_pending_restores WHERE task_id = '" + tvorm::ToString(gone) + "'"),
            0);
  EXPECT_EQ(PendingRows(), 2);  // the stand-in run deletes nothing
}

// A store that cancels the run as the first file content is fetched.
class CancellingStore : public xqsbackup::testing::MemStore {
 public:
  // Has to be set before a run fetches content, because calling an empty std::function throws. It
  // can be called several times in a run, once for each content fetch.
  std::function<void()> cancel;
  pellix::Status DownloadTo(const pellix::Context& ctx, std::string_view key,
                            const xqs::DownloadConsumer& consumer) override {
    // Cancels before the download is passed on, so the base store is called with a context that
    // has already ended. Snapshot and item records have no "/contents/" in their keys and are
    // fetched as usual.
    if (key.find("/contents/") != std::string_view::npos) cancel();
    return MemStore::DownloadTo(ctx, key, consumer);
  }
};

TEST_F(CloudRestoreTest, CancelledRunIsNotRecordedAsRestored) {
  auto t = NewTask();
  InsertState(t.id, "u1", M365Service::kDrive);
  auto store = std::make_shared<CancellingStore>();
  // A restorer of its own, because the fixture's reads from cloud_. For the same reason the
  // snapshot and its items are put into this store by hand.
  CloudRestorer restorer(CloudRestorerOptions{.storage = store, .store = store_, .tasks = manager_, .events = events_});
  auto keys = Drive(t.id, "u1");
  CloudSnapshotMeta m{.version_id = 1, .created_at = "2026-03-01T00:00:00Z", .status = "completed", .type = "full"};
  store->Put(*keys.SnapshotVersionMetaKey(1), EncodeCloudSnapshotMeta(m));
  // Six files, so that work is left over when the first content fetch cancels the run.
  for (const auto* id : {"A", "B", "C", "D", "E", "F"}) {
    store->Put(*keys.ItemMetadataKey(1, id),
               fmt::format(R"({{"version":1,"item_type":"file","deleted":false,"drive_item":{{"id":"{}","size":1}}}})", id),
               xqs::ItemObjectMetadata(1, "file", 1));
    store->Put(*keys.ItemContentKey(1, id), "x");
  }
  auto [ctx, cancel] = pellix::WithCancel(Ctx());
  store->cancel = cancel;
  Recorder rec;
  auto out = restorer.ExecuteCloudRestore(ctx, tvorm::ToString(t.id), "u1", 1, rec.Callback());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(rec.Statuses("u1").back(), "cancelled");
  // No snapshot row, the state is not marked as backed up, and the pending row is gone.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots"), 0);
  // A completed restore would have set this state to succeeded, as the full-chain test shows.
  EXPECT_EQ(States(t.id)[0].status, Status::kIdle);
  EXPECT_EQ(PendingRows(), 0);
}

// A reserved restore cut off by a stop (its context ends, its task still reserved) keeps
// its pending row for the next start; one cancelled by a user through the tracker does not.
TEST_F(CloudRestoreTest, RestoreCutOffByStopKeepsItsPendingRow) {
  for (const bool by_user : {false, true}) {
    SCOPED_TRACE(by_user ? "cancelled by a user" : "cut off by a stop");
    auto t = NewTask();
    const std::string id = tvorm::ToString(t.id);
    auto store = std::make_shared<CancellingStore>();
    CloudRestorer restorer(CloudRestorerOptions{.storage = store, .store = store_, .tasks = manager_, .events = events_});
    auto keys = Drive(t.id, "u1");
    CloudSnapshotMeta m{.version_id = 1, .created_at = "2026-03-01T00:00:00Z", .status = "completed", .type = "full"};
    store->Put(*keys.SnapshotVersionMetaKey(1), EncodeCloudSnapshotMeta(m));
    store->Put(*keys.ItemMetadataKey(1, "A"),
               R"({"version":1,"item_type":"file","deleted":false,"drive_item":{"id":"A","size":1}})",
               xqs::ItemObjectMetadata(1, "file", 1));
    store->Put(*keys.ItemContentKey(1, "A"), "x");
    auto [lifetime, stop] = pellix::WithCancel(Ctx());
    auto reservation = restorer.ReserveTaskRestore(lifetime, id);
    ASSERT_TRUE(reservation);
    // Both ways end the reservation's context and report "cancelled". What differs is the tracker:
    // Cancel drops the task's entry, while ending the parent context leaves it there, and that
    // decides whether the pending row is kept.
    if (by_user) {
      store->cancel = [&restorer, id] { (void)restorer.RestoreTracker().Cancel(id); };
    } else {
      store->cancel = [stop] { stop(); };
    }
    Recorder rec;
    auto st = restorer.ExecuteUserCloudRestoreLocked(reservation->ctx, id, "u1", 1, rec.Callback());
    // Released after the run, because the run has to find the entry still in place to know that it
    // was a stop.
    reservation->release();
    ASSERT_FALSE(st);
    EXPECT_EQ(rec.Statuses("u1").back(), "cancelled");
    EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots"), 0);
    // Filtered by task, since the row kept by the first pass is still in the table during the
    // second.
    EXPECT_EQ(Count("SELECT count(*) FROM m365_cloud_pending_restores WHERE task_id = '" + id +
                    "' AND user_id = 'u1' AND target_version = 1"),
              by_user ? 0 : 1);
  }
}

TEST_F(CloudRestoreTest, DisplayNameThroughOpenTask) {
  auto t = NewTask();
  InsertUser(MakeUser("tenant-a", "u1", "ann@contoso.com"));
  EXPECT_EQ(restorer_->GetCloudUserDisplayName(tvorm::ToString(t.id), "u1"), "ann@contoso.com");
  // An unknown user and an id that is not a task both give an empty name rather than an error, so
  // callers need their own fallback for display.
  EXPECT_EQ(restorer_->GetCloudUserDisplayName(tvorm::ToString(t.id), "nobody"), "");
  EXPECT_EQ(restorer_->GetCloudUserDisplayName("not-a-task", "u1"), "");
}

TEST(ClassifyRestoreError, Table) {
  struct Case {
    std::string name;
    pellix::Error err;
    // Empty means that the error maps to no reason code.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {"storage 401", pellix::Wrap(xqs::MakeCloudStorageError(401, "no"), "download x"), "CloudAuthFailed"},
      {"storage 403", xqs::MakeCloudStorageError(403, "no"), "CloudAuthFailed"},
      {"storage 404", xqs::MakeCloudStorageError(404, "no"), std::nullopt},
      {"quota", pellix::Wrap(pellix::Error(xqs::kErrQuotaExceeded), "upload"), "XQSQuotaExceeded"},
      {"plain", pellix::Error("something else"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyRestoreError(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace tavix::m365backup::cloudtasks
