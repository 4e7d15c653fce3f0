// Run notifications: the notification that each final status gives, the order of
// delivery, and the queue that drops instead of waiting when pushing stalls.
#include "internal/remotebackup/notifier.h"

#include <gtest/gtest.h>

#include "internal/notification/manager.h"
#include "internal/remotebackup/fakes_test.h"
#include "pellix/testing/eventually.h"

namespace tavix::remotebackup {
namespace {

using testing::FakeNotifMgr;
using testing::RunWith;
using testing::LogLines;

// The daemon's notification manager fits the adapter the wiring uses.
static_assert(RunNotificationSource<notification::Manager>);
// Stops the build when the fake's signatures drift from those the adapter calls.
static_assert(RunNotificationSource<testing::FakeNotifMgr>);

RemoteBackupTask Task() {
  RemoteBackupTask t;
  t.id = tvorm::NewUuid();
  t.name = "Nightly";
  return t;
}

// Members initialise in this order, so `lines` has to stand before `log`, which writes into it.
struct NotifierFixture : ::testing::Test {
  std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();
  pellix::logger::LoggerPtr log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines);
  std::shared_ptr<BackgroundTasks> tasks = std::make_shared<BackgroundTasks>();
  std::shared_ptr<FakeNotifMgr> mgr = std::make_shared<FakeNotifMgr>();
  RemoteBackupTask task = Task();
};

TEST_F(NotifierFixture, FinalStatusPicksTheNotification) {
  struct Case {
    std::string_view status;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {model::kRunSucceeded, {"succeeded"}},
      {model::kRunPartiallySuccessful, {"partially successful"}},
      {model::kRunFailed, {"failed"}},
      {model::kRunInProgress, {}},
      {model::kRunPending, {}},
  };
  for (const auto& c : cases) {
    // A fresh manager for each case keeps the kinds of one status out of the next comparison.
    auto m = std::make_shared<FakeNotifMgr>();
    {
      TaskRunNotifier n(log, tasks, m, task);
      n.Finished(RunWith(c.status));
      n.Close();
    }
    // The delivery thread is detached, so the fake's record is complete only after Wait, and Wait
    // can return only because the queue was closed above.
    tasks->Wait();
    EXPECT_EQ(m->Kinds(), c.kinds) << c.status;
  }
  EXPECT_TRUE(lines->Contains("can not send notification, unexpected status: in-progress"));
}

TEST_F(NotifierFixture, DeliversInOrderWithTheFinalRecordLast) {
  auto run = RunWith(model::kRunPartiallySuccessful);
  {
    TaskRunNotifier n(log, tasks, mgr, task);
    n.Started();
    // Speed 2048 and progress 40 differ, so two swapped arguments would show in the checks below.
    n.Progress(SyncStats{.eta = std::chrono::seconds(5), .speed = 2048, .progress = 40, .bytes = 777, .current_item = "a.txt"});
    n.Finished(run);
    n.Close();
  }
  tasks->Wait();
  auto got = mgr->Snapshot();
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[0].kind, "started");
  EXPECT_EQ(got[0].body.at("taskID").as_string(), tvorm::ToString(task.id));
  EXPECT_EQ(got[0].body.at("taskName").as_string(), "Nightly");
  EXPECT_EQ(got[1].kind, "progress");
  EXPECT_EQ(got[1].body.at("progress").as_double(), 40);
  EXPECT_EQ(got[1].body.at("speed").as_double(), 2048);
  EXPECT_EQ(got[1].body.at("item").as_string(), "a.txt");
  // Five seconds arrive as the integer 5000000000, the nanosecond count of the duration.
  EXPECT_EQ(got[1].body.at("eta").as_int64(), std::chrono::nanoseconds(std::chrono::seconds(5)).count());
  EXPECT_EQ(got[2].kind, "partially successful");
  EXPECT_EQ(got[2].body.at("run").as_string(), tvorm::ToString(run.id));
}

// Accounts for 1002 notifications: one is stuck in the push, 1000 fill the queue and the last is
// dropped, so 1001 arrive.
TEST_F(NotifierFixture, StalledPushDropsBeyondTheQueueWithTheKind) {
  mgr->Hold();
  TaskRunNotifier n(log, tasks, mgr, task);
  n.Started();  // taken by the delivery task, which then stalls in the push
  // Without this wait "started" could still hold a slot of the queue, and the last of the 1000
  // progress notifications would be dropped.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    std::lock_guard l(mgr->mu);
    return mgr->entered == 1;
  }));
  for (std::size_t i = 0; i < kTaskRunNotifQueueCapacity; ++i) n.Progress(SyncStats{.progress = double(i % 100)});
  EXPECT_FALSE(lines->Contains("dropping"));
  n.Finished(RunWith(model::kRunFailed));
  EXPECT_TRUE(lines->Contains("task run notification queue is full, dropping failed notification"));
  // Closing while the queue is still full loses nothing that was queued: once released, the thread
  // pops the rest before it ends.
  n.Close();
  mgr->Release();
  tasks->Wait();
  auto kinds = mgr->Kinds();
  ASSERT_EQ(kinds.size(), kTaskRunNotifQueueCapacity + 1);
  EXPECT_EQ(kinds.front(), "started");
  // The failed notification was the one dropped, so a progress notification comes last.
  EXPECT_EQ(kinds.back(), "progress");
}

// Without a manager Started and Finished return before Offer, yet the thread was started all the
// same and has to end, or Wait would hang.
TEST_F(NotifierFixture, WithoutManagerNothingIsSentAndTheTaskEnds) {
  {
    TaskRunNotifier n(log, tasks, nullptr, task);
    n.Started();
    n.Finished(RunWith(model::kRunSucceeded));
  }  // closed by its destructor
  tasks->Wait();
  EXPECT_EQ(tasks->Pending(), 0);
}

}  // namespace
}  // namespace tavix::remotebackup
