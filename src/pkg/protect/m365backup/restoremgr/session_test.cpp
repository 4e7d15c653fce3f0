/*
 * Checks the session's reports, waits and closing, and the worker pool's limit and its behaviour
 * after Close, with real threads. Reports collects what the notifier sends, and DoorTask holds its
 * workers at a shared door until the test opens it, so the tests wait for conditions rather than
 * sleep. Objects shared with a thread are declared before it, so that the thread is joined before
 * they go.
 */
#include "pkg/protect/m365backup/restoremgr/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/protect/m365backup/restoremgr/worker_pool.h"

namespace tavix::m365backup::restoremgr {
namespace {

using namespace std::chrono_literals;
namespace rs = protect::m365backup::restore;
constexpr auto kWait = 60s;
constexpr int kWorkers = 10;  // the restore workers shared by every restoration
constexpr std::size_t kQueue = 10;

// Every report of a tracker, awaited by the test.
class Reports {
 public:
  // The function keeps a pointer to this object, so a Reports must outlive the session it is given
  // to.
  ProgressFunc Func() {
    return [this](const pellix::Context&, const std::string& id, const RestorationProgress& p) {
      std::lock_guard lock(mu_);
      ids_.push_back(id);
      seen_.push_back(p);
      cv_.notify_all();
    };
  }
  bool WaitFor(const RestorationProgress& want) {
    std::unique_lock lock(mu_);
    // Only the newest report is compared, since a period may end between two changes and send a
    // partial count first.
    return cv_.wait_for(lock, kWait, [&] { return !seen_.empty() && seen_.back() == want; });
  }
  std::vector<std::string> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
  std::vector<RestorationProgress> seen_;
};

TEST(Session, CountersAreReportedWhileTheyChange) {
  Reports reports;
  Session s(pellix::Context::Background(), "r1", 5ms, reports.Func(), nullptr);
  s.SetTotalItems(5);
  s.IncrementProcessed();
  s.IncrementProcessed();
  s.AddFailed(2);
  s.IncrementFailed();
  // Two single increments make 2 processed; AddFailed(2) and one more make 3 failed.
  const RestorationProgress want{.total_items = 5, .processed_items = 2, .failed_items = 3};
  EXPECT_EQ(s.GetProgress(), want);
  ASSERT_TRUE(reports.WaitFor(want));
  s.IncrementProcessed();
  ASSERT_TRUE(reports.WaitFor({.total_items = 5, .processed_items = 3, .failed_items = 3}));
  s.Close();
  for (const auto& id : reports.Ids()) EXPECT_EQ(id, "r1");
}

TEST(Session, WaitForCompletionEndsWhenTheTasksAreDoneOrTheSessionIsCancelled) {
  {
    // With a period of an hour the notifier does not come round during the test, yet closing does
    // not take an hour, since a stop request wakes its wait.
    Session s(pellix::Context::Background(), "r1", 1h, nullptr, nullptr);
    s.AddTask(2);
    std::jthread worker([&] {
      s.TaskDone();
      s.TaskDone();
    });
    s.WaitForCompletion();
    EXPECT_EQ(s.Outstanding(), 0);
  }
  {
    auto [parent, cancel] = pellix::WithCancel(pellix::Context::Background());
    Session s(parent, "r2", 1h, nullptr, nullptr);
    s.AddTask(1);
    std::jthread canceller([&] { cancel(); });
    s.WaitForCompletion();  // returns with the task still outstanding
    EXPECT_TRUE(s.Context().Done());
    EXPECT_EQ(s.Outstanding(), 1);
    // Brings the count from 1 to 0; without it the destructor's Close would wait for ever.
    s.TaskDone();
  }
}

TEST(Session, CloseCancelsFirstThenWaitsForEveryOutstandingTask) {
  Session s(pellix::Context::Background(), "r1", 1h, nullptr, nullptr);
  s.AddTask(1);
  std::atomic<bool> finished{false};
  std::jthread task([&] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)pellix::Wait(s.Context(), cv, lock, [] { return false; });  // ends when Close cancels
    // Set before TaskDone, which is what lets Close return, so the check after Close cannot run
    // too early.
    finished = true;
    s.TaskDone();
  });
  // Would hang if it waited before cancelling, since the task ends only on cancellation.
  s.Close();
  EXPECT_TRUE(finished);
  s.Close();  // again: nothing
}

// A task that waits at a shared door and counts how many run at once.
class DoorTask final : public rs::RestoreTask {
 public:
  struct Door {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int running = 0;
    int max_running = 0;
    int done = 0;
    std::vector<std::thread::id> threads;
  };
  DoorTask(int n, Door* d) : n_(n), d_(d) {}
  std::string ID() const override { return "door-" + std::to_string(n_); }
  pellix::Status Process() override {
    std::unique_lock lock(d_->mu);
    d_->threads.push_back(std::this_thread::get_id());
    d_->max_running = std::max(d_->max_running, ++d_->running);
    d_->cv.notify_all();
    d_->cv.wait(lock, [&] { return d_->open; });
    --d_->running;
    ++d_->done;
    d_->cv.notify_all();
    // Odd tasks fail, so the pool also has to go on after a refusal: of the 21 tasks numbered 0 to
    // 20, ten do.
    return n_ % 2 == 0 ? pellix::Ok() : pellix::Status(pellix::Failf("odd task refused"));
  }

 private:
  int n_;
  Door* d_;
};

TEST(WorkerPool, RunsAtMostItsWorkersAtOnceAndEveryQueuedTask) {
  DoorTask::Door door;
  WorkerPool pool(kQueue, kWorkers, nullptr);
  pool.Start();
  // 10 run and 10 wait in the queue; the 21st submit waits for room.
  std::jthread submitter([&] {
    for (int i = 0; i < 21; ++i) pool.Submit(std::make_shared<DoorTask>(i, &door));
  });
  {
    std::unique_lock lock(door.mu);
    // Ten workers stand at the closed door at the same time, which a pool running fewer at once
    // could not reach.
    ASSERT_TRUE(door.cv.wait_for(lock, kWait, [&] { return door.running == kWorkers; }));
    door.open = true;
    door.cv.notify_all();
    ASSERT_TRUE(door.cv.wait_for(lock, kWait, [&] { return door.done == 21; }));
  }
  submitter.join();
  pool.Close();
  EXPECT_EQ(door.max_running, kWorkers);
}

TEST(WorkerPool, ATaskSubmittedAfterCloseRunsOnTheCallersThread) {
  DoorTask::Door door;
  // Open from the start, as the task will run on this thread and nobody else could open the door
  // for it.
  door.open = true;
  WorkerPool pool(kQueue, kWorkers, nullptr);
  pool.Start();
  pool.Close();
  pool.Submit(std::make_shared<DoorTask>(2, &door));
  ASSERT_EQ(door.threads.size(), 1u);
  EXPECT_EQ(door.threads.front(), std::this_thread::get_id());
}

}  // namespace
}  // namespace tavix::m365backup::restoremgr
