/*
 * Checks the deleter against a real main database and an in-memory cloud store. Most tests seed a
 * user, mark the deletion, run single passes by hand with ProcessCloudDeletions and compare the
 * returned flags, the cloud objects, the database rows and the sink's notices; the last one runs
 * the real worker. Running copies and old requests are simulated by SQL updates on the state rows,
 * running restores through the shared tracker, and storage errors through the store's fail hook.
 */
#include "pkg/protect/m365backup/cloudtasks/deleter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"
#include "pkg/protect/m365backup/cloudtasks/fixture_test.h"

namespace tavix::m365backup::cloudtasks {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a deleter on the fixture's store, cloud, log and sink. The tracker is shared with it, so
// a test can start and end a restore between two passes.
class CloudDataDeletionTest : public testing::CloudTasksTest {
 protected:
  void SetUp() override {
    CloudTasksTest::SetUp();
    deleter_ = std::make_unique<CloudDataDeleter>(CloudDataDeleterOptions{
        .storage = cloud_ptr_, .store = store_, .restores = tracker_, .logger = logger_, .reports = sink_});
  }
  void TearDown() override {
    // Destroying the deleter stops its worker, which must happen before the base class takes down
    // the database and files. This also covers a worker test that leaves early on a failed ASSERT.
    deleter_.reset();
    CloudTasksTest::TearDown();
  }

  static std::string StateKey(const Uuid& task, const std::string& user, M365Service service) {
    return *MetadataTaskBackupStateKey(task, EntityType::kUser, user, service);
  }
  // Version 7 and status "success" differ from what a wipe publishes, so a test can tell a patched
  // object from an untouched one.
  void PutStateObject(const Uuid& task, const std::string& user, M365Service service, bool enabled) {
    boost::json::object o{{"task_id", tvorm::ToString(task)},
                          {"entity_type", "user"},
                          {"entity_id", user},
                          {"service", String(service)},
                          {"enabled", enabled},
                          {"latest_version", 7},
                          {"user", boost::json::object{{"user_principal_name", user + "@x"},
                                                       {"display_name", user},
                                                       {"deleted", false}}},
                          {"xqs_backup_status", boost::json::object{{"status", "success"},
                                                                    {"time", "2026-03-01T02:00:00Z"}}}};
    cloud_.Put(StateKey(task, user, service), boost::json::serialize(o));
  }
  // A missing object gives an empty one, on which a later at() throws and so fails the test.
  boost::json::object StateObject(const Uuid& task, const std::string& user, M365Service service) {
    auto o = cloud_.Get(StateKey(task, user, service));
    if (!o) return {};
    return boost::json::parse(o->body).as_object();
  }
  // A user with a drive (enabled) and a mailbox (disabled) state, data and state objects.
  void SeedUser(const Uuid& task, const std::string& user) {
    InsertState(task, user, M365Service::kDrive, true);
    // The row says disabled while the object put below says enabled. The mailbox's object can
    // therefore only be dropped if the patch takes the value from the database.
    InsertState(task, user, M365Service::kMailbox, false);
    cloud_.Put(*EntityPrefix(task, EntityType::kUser, user) + "services/drive/data/versions/1/items/a.json", "{}");
    PutStateObject(task, user, M365Service::kDrive, true);
    PutStateObject(task, user, M365Service::kMailbox, true);
  }
  static pellix::Context Ctx() { return pellix::Context::Background(); }

  std::shared_ptr<CloudRestoreTracker> tracker_ = std::make_shared<CloudRestoreTracker>();
  std::unique_ptr<CloudDataDeleter> deleter_;
};

// Covers the doubling, the cap and both ways back to the start, after a pending and after a clean
// pass.
TEST(DeletionBackoff, WaitsAfterPasses) {
  DeletionBackoff b;
  using std::chrono::minutes;
  const DeletionPass failed{.failed = true}, pending{.pending = true}, clean{};
  EXPECT_EQ(b.After(failed), minutes(5));
  EXPECT_EQ(b.After(failed), minutes(10));
  EXPECT_EQ(b.After(failed), minutes(20));
  EXPECT_EQ(b.After(pending), minutes(5));
  // Five minutes again, although the third failure had moved the next wait to 40: the pending pass
  // in between set it back.
  EXPECT_EQ(b.After(failed), minutes(5));
  // Uses up the waits of 10, 20, 40 and 60 minutes, so the next check sees the cap hold a second
  // time.
  for (int i = 0; i < 4; ++i) (void)b.After(failed);
  EXPECT_EQ(b.After(failed), minutes(60));  // 5, 10, 20, 40, 60, 60
  EXPECT_EQ(b.After(clean), std::nullopt);
  EXPECT_EQ(b.After(failed), minutes(5));
}

// A refused request must leave no marks: the pass that follows is clean and makes no cloud call at
// all.
TEST_F(CloudDataDeletionTest, RequestForUnknownUserFails) {
  auto t = MakeTask("tenant-a");
  EXPECT_THAT(deleter_->DeleteUserCloudData(t.id, "nobody"), pellix::testing::ErrorIs(kErrUserNotFound));
  EXPECT_EQ(deleter_->ProcessCloudDeletions(Ctx()), DeletionPass{});
  EXPECT_TRUE(cloud_.Calls().empty());
}

// The full path of one user's wipe, with a second user in the same task to show that nothing
// beyond the marked one is touched.
TEST_F(CloudDataDeletionTest, EntityWipePublishesStatesAndCompletesBookkeeping) {
  auto t = MakeTask("tenant-a");
  SeedUser(t.id, "u1");
  SeedUser(t.id, "u2");
  ASSERT_THAT(deleter_->DeleteUserCloudData(t.id, "u1"), pellix::testing::IsOk());

  EXPECT_EQ(deleter_->ProcessCloudDeletions(Ctx()), DeletionPass{});
  // u1's data is gone, u2's stays.
  EXPECT_FALSE(cloud_.Get(*EntityPrefix(t.id, EntityType::kUser, "u1") + "services/drive/data/versions/1/items/a.json"));
  EXPECT_TRUE(cloud_.Get(*EntityPrefix(t.id, EntityType::kUser, "u2") + "services/drive/data/versions/1/items/a.json"));
  // The enabled drive keeps its object with no version and no backup; the disabled
  // mailbox's object goes.
  auto drive = StateObject(t.id, "u1", M365Service::kDrive);
  EXPECT_EQ(drive.at("latest_version").as_int64(), 0);
  EXPECT_TRUE(drive.at("enabled").as_bool());
  // Comparing the whole text also proves that the time is gone, not just that the status changed.
  EXPECT_EQ(boost::json::serialize(drive.at("xqs_backup_status")), R"({"status":"noBackupYet"})");
  EXPECT_EQ(drive.at("user").at("display_name").as_string(), "u1");
  EXPECT_FALSE(cloud_.Get(StateKey(t.id, "u1", M365Service::kMailbox)));
  EXPECT_TRUE(cloud_.Get(StateKey(t.id, "u2", M365Service::kMailbox)));
  // Between the two patches the objects said "dataDeleting".
  int uploads = 0;
  // The six objects seeded with Put are not among these calls, or the total could not be 3.
  for (const auto& c : cloud_.Calls()) uploads += c.starts_with("Upload ") ? 1 : 0;
  EXPECT_EQ(uploads, 3);  // both objects marked, then the drive's final state
  // Finishing removes the user's rows; leftover marks would bring the same wipe back in the next
  // pass.
  for (const auto& s : CloudStates(t.id)) EXPECT_NE(s.entity_id, "u1");
  EXPECT_THAT(sink_->Calls(), ElementsAre("synced " + tvorm::ToString(t.id)));
  EXPECT_TRUE(Logged("deleted xqs data of entity u1 in task " + tvorm::ToString(t.id) + " successfully"));
}

// The first update touches the rows of one service only, yet the user's whole wipe waits. Once
// copy and restore are both over, the same marks are worked off without a new request.
TEST_F(CloudDataDeletionTest, EntityWithRunningCopyWaits) {
  auto t = MakeTask("tenant-a");
  SeedUser(t.id, "u1");
  ASSERT_THAT(deleter_->DeleteUserCloudData(t.id, "u1"), pellix::testing::IsOk());
  ExecScript("UPDATE m365_task_service_cloud_backup_states SET status = 2 WHERE service = 2");
  EXPECT_EQ(deleter_->ProcessCloudDeletions(Ctx()), DeletionPass{.pending = true});
  EXPECT_TRUE(cloud_.Get(*EntityPrefix(t.id, EntityType::kUser, "u1") + "services/drive/data/versions/1/items/a.json"));

  // A running restore of the task holds it back as well.
  ExecScript("UPDATE m365_task_service_cloud_backup_states SET status = 1");
  ASSERT_TRUE(tracker_->Add(tvorm::ToString(t.id), [] {}));
  EXPECT_EQ(deleter_->ProcessCloudDeletions(Ctx()), DeletionPass{.pending = true});
  tracker_->Remove(tvorm::ToString(t.id));
  EXPECT_EQ(deleter_->ProcessCloudDeletions(Ctx()), DeletionPass{});
}

// Deletes a whole task in two passes: the first is held back by a restore and may only write the
// marker, the second wipes.
TEST_F(CloudDataDeletionTest, TaskWipeWaitsForRestoreThenDeletesInOrder) {
  auto t = MakeTask("tenant-a");
  const auto id = tvorm::ToString(t.id);
  SeedUser(t.id, "u1");
  cloud_.Put(TaskMetadataKey(t.id), "{}");
  ASSERT_THAT(store_->MarkTaskLocalDeleted(id, /*delete_cloud_data=*/true), pellix::testing::IsOk());
  ASSERT_TRUE(tracker_->Add(id, [] {}));

  EXPECT_EQ(deleter_->ProcessCloudDeletions(Ctx()), DeletionPass{.pending = true});
  ASSERT_TRUE(cloud_.Get(TaskDeletionMarkerKey(t.id)));  // written while it waits
  EXPECT_EQ(cloud_.Get(TaskDeletionMarkerKey(t.id))->body, "");

  tracker_->Remove(id);
  // Remembers where the second pass begins, so that calls of the waiting pass stay out of the
  // order check.
  const auto before = cloud_.Calls().size();
  EXPECT_EQ(deleter_->ProcessCloudDeletions(Ctx()), DeletionPass{});
  auto calls = cloud_.Calls();
  std::vector<std::string> wipes;
  for (auto i = before; i < calls.size(); ++i) {
    if (calls[i].starts_with("Delete")) wipes.push_back(calls[i]);
  }
  // The marker has to come last, so that it outlives a wipe that stops half way.
  EXPECT_THAT(wipes, ElementsAre("DeletePrefix " + TaskUsersPrefix(t.id), "DeletePrefix " + TaskRootKey(t.id),
                                 "DeleteObject " + TaskMetadataKey(t.id), "DeleteObject " + TaskDeletionMarkerKey(t.id)));
  EXPECT_FALSE(cloud_.Get(TaskDeletionMarkerKey(t.id)));
  EXPECT_FALSE(cloud_.Get(StateKey(t.id, "u1", M365Service::kDrive)));
  // The task row went with its cloud data; the reporter forgot it.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks WHERE id = '" + id + "'"), 0);
  // No "synced" notice follows, because the task's row is gone and there is no state left to
  // report.
  EXPECT_THAT(sink_->Calls(), ElementsAre("forget " + id));
}

TEST_F(CloudDataDeletionTest, NoSubscriptionWaitsUpTo190DaysThenDrops) {
  auto t = MakeTask("tenant-a");
  SeedUser(t.id, "u1");
  ASSERT_THAT(deleter_->DeleteUserCloudData(t.id, "u1"), pellix::testing::IsOk());
  // The error is wrapped to show that it is recognised below added context. It stays in force for
  // both passes; only the age of the request changes between them.
  cloud_.fail.emplace("DeletePrefix", pellix::Wrap(pellix::Error(xqs::kErrNoSubscription), "delete prefix"));

  ExecScript("UPDATE m365_task_service_cloud_backup_states SET data_deleting_at = now() - interval '189 days'");
  // One day short of the limit the pass counts as failed, which puts the worker on its back-off,
  // and both state rows keep their marks.
  EXPECT_EQ(deleter_->ProcessCloudDeletions(Ctx()), DeletionPass{.failed = true});
  EXPECT_TRUE(Logged("1 xqs data deletion(s) wait for a subscription"));
  EXPECT_EQ(CloudStates(t.id).size(), 2u);

  ExecScript("UPDATE m365_task_service_cloud_backup_states SET data_deleting_at = now() - interval '191 days'");
  // Past the limit the pass is clean although the storage still refuses: a drop completes the
  // bookkeeping like a wipe.
  EXPECT_EQ(deleter_->ProcessCloudDeletions(Ctx()), DeletionPass{});
  EXPECT_TRUE(Logged("dropped: no subscription since"));
  EXPECT_TRUE(CloudStates(t.id).empty());
  // Dropped, not wiped: the state objects keep what the first patch published.
  EXPECT_EQ(StateObject(t.id, "u1", M365Service::kDrive).at("xqs_backup_status").at("status").as_string(),
            "dataDeleting");
}

// An error other than a missing subscription keeps both rows marked, and once the storage works
// again the next pass finishes without a new request.
TEST_F(CloudDataDeletionTest, OtherFailureLeavesMarksForNextPass) {
  auto t = MakeTask("tenant-a");
  SeedUser(t.id, "u1");
  ASSERT_THAT(deleter_->DeleteUserCloudData(t.id, "u1"), pellix::testing::IsOk());
  cloud_.fail.emplace("DeletePrefix", xqs::MakeCloudStorageError(500, "busy"));
  EXPECT_EQ(deleter_->ProcessCloudDeletions(Ctx()), DeletionPass{.failed = true});
  EXPECT_TRUE(Logged("failed to delete xqs data of entity u1"));
  EXPECT_EQ(CloudStates(t.id).size(), 2u);
  cloud_.fail.clear();
  EXPECT_EQ(deleter_->ProcessCloudDeletions(Ctx()), DeletionPass{});
  EXPECT_TRUE(CloudStates(t.id).empty());
}

TEST_F(CloudDataDeletionTest, WorkerPassesAtStartAndOnWake) {
  auto t = MakeTask("tenant-a");
  SeedUser(t.id, "u1");
  SeedUser(t.id, "u2");
  // Marked through the store, not the deleter, so no wake-up is sent and only the pass at Start
  // can find it.
  ASSERT_THAT(store_->MarkCloudDataDeleting(t.id, EntityType::kUser, "u1"), pellix::testing::IsOk());
  deleter_->Start(Ctx());
  // Two users with two services each make four rows; two are left once u1 is wiped.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return CloudStates(t.id).size() == 2u; }));
  // This request goes through the deleter, whose wake-up must bring the next pass: the one before
  // was clean and set no timer.
  ASSERT_THAT(deleter_->DeleteUserCloudData(t.id, "u2"), pellix::testing::IsOk());
  EXPECT_TRUE(pellix::testing::Eventually([&] { return CloudStates(t.id).empty(); }));
  deleter_->Stop();
}

}  // namespace
}  // namespace tavix::m365backup::cloudtasks
