// The service's forwarding to the restore, import and deletion components, over the real
// database and the in-memory object store: what the API reaches through the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"
#include "pkg/protect/m365backup/cloudcopy/service_fixture_test.h"
#include "pkg/protect/m365backup/cloudtasks/restore_tracker.h"

namespace tavix::m365backup::cloudcopy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ForwardTest : public testing::CloudCopyTest {};

// Reservations are keyed by the text form of the task id, which is why the tracker is asked with
// tvorm::ToString. The service is built but not started, so this path works from the components
// alone.
TEST_F(ForwardTest, TaskRestoresOfOneTaskExcludeEachOther) {
  auto task = CloudTask();
  service = NewCloudBackupService(Options());
  auto tracker = service->RestoreTracker();
  ASSERT_TRUE(tracker);
  // Both calls must give the same tracker, otherwise a reservation made through the service would
  // not show in the one held here.
  EXPECT_EQ(tracker, service->RestoreTracker());
  auto first = service->ReserveTaskRestore(Ctx(), task.id);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(tracker->Has(tvorm::ToString(task.id)));
  auto second = service->ReserveTaskRestore(Ctx(), task.id);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), HasSubstr("cloud restore already in progress for task"));
  // Releasing does two things the next lines check: it ends the context handed out with the
  // reservation and frees the task's entry in the tracker.
  first->release();
  EXPECT_TRUE(first->ctx.Done());
  EXPECT_FALSE(tracker->Has(tvorm::ToString(task.id)));
}

TEST_F(ForwardTest, CopiedVersionsAreListedForRestore) {
  auto task = CloudTask();
  LocalUser(task, "u1", 12);
  StartService();
  service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kDrive);
  // The copy runs on a thread of the service, so the listing below is only meaningful once one
  // sync has ended.
  ASSERT_TRUE(WaitEnded(1));
  auto snapshots = service->ListUserCloudSnapshots(Ctx(), task.id, "u1");
  ASSERT_TRUE(snapshots) << snapshots.error().message();
  ASSERT_EQ(snapshots->size(), 1U);
  EXPECT_EQ(snapshots->front().version_id, 12U);
  EXPECT_THAT(service->HasRestorableCloudUser(Ctx(), task.id, "u1"), pellix::testing::IsOkAndHolds(true));
  // A user without a copy is an ordinary answer of false, not an error.
  EXPECT_THAT(service->HasRestorableCloudUser(Ctx(), task.id, "u2"), pellix::testing::IsOkAndHolds(false));
}

TEST_F(ForwardTest, TaskObjectWrittenByTheCopyIsOfferedForImport) {
  auto task = CloudTask();
  StartService();
  ASSERT_TRUE(service->TriggerTaskLevelBackup(task.id, 10));
  ASSERT_TRUE(WaitMetadataEnded(1));
  auto listed = service->ListCloudTasks(Ctx());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().cloud_task_id, tvorm::ToString(task.id));
  EXPECT_EQ(listed->front().tenant_name, "Contoso");
  EXPECT_EQ(listed->front().services, (std::vector<int>{1, 2}));
}

// The request only has to leave a mark on the cloud state. Since the service is not started, the
// assertion reads that mark without the deletion worker running. An unknown user fails instead of
// passing silently.
TEST_F(ForwardTest, UserCloudDataIsMarkedForDeletion) {
  auto task = CloudTask();
  LocalUser(task, "u1", 12);
  service = NewCloudBackupService(Options());
  auto missing = service->DeleteUserCloudData(task.id, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("user not found"));
  ASSERT_TRUE(service->DeleteUserCloudData(task.id, "u1"));
  auto state = Cloud(task, "u1");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->data_deleting_at.has_value());
}

// The limit goes from 5 to 2, and the later 0 and -3 are dropped, so 2 is still read back.
TEST_F(ForwardTest, RestoreConcurrencyIgnoresValuesBelowOne) {
  service = NewCloudBackupService(Options());
  EXPECT_EQ(service->TaskRestoreConcurrency(), 5);
  service->SetTaskRestoreConcurrency(2);
  EXPECT_EQ(service->TaskRestoreConcurrency(), 2);
  service->SetTaskRestoreConcurrency(0);
  service->SetTaskRestoreConcurrency(-3);
  EXPECT_EQ(service->TaskRestoreConcurrency(), 2);
  // No reporter was registered, so the calls below must return quietly instead of dereferencing
  // null.
  EXPECT_FALSE(service->HasReporter());
  service->ReportAllTasks();  // without a reporter: nothing
  service->SyncEnded(Uuid{});
}

}  // namespace
}  // namespace tavix::m365backup::cloudcopy
