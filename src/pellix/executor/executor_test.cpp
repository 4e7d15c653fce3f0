#include "pellix/executor/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pellix/testing/eventually.h"
#include "pellix/testing/threads.h"

namespace pellix::executor {
namespace {

using namespace std::chrono_literals;

// Tasks that hold their worker until released, counting how many run at once. Declared
// before the pool: its tasks use it until the pool's groups have joined them. Every wait
// is bounded, so that a failed assertion ends the test instead of leaving tasks held.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  int running = 0;
  int most = 0;
  int finished = 0;
  bool open = false;

  Task Hold() {
    return [this](const Context&) {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait_for(lock, 60s, [this] { return open; });
      --running;
      ++finished;
    };
  }
  bool AwaitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return running == n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A task that runs until its context ends, then counts itself.
Task UntilDone(std::atomic<int>& started, std::atomic<int>& ended) {
  return [&started, &ended](const Context& ctx) {
    ++started;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    Wait(ctx, cv, lock, [] { return false; });
    ++ended;
  };
}

TEST(PoolTest, NeverRunsMoreThanItsSize) {
  Gate gate;
  Pool pool({.name = "test", .workers = 3, .max_queued = 100});
  TaskGroup group(pool);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(group.Go(gate.Hold()));
  ASSERT_TRUE(gate.AwaitRunning(3));
  EXPECT_EQ(pool.Queued(), 17u);
  EXPECT_EQ(pool.Running(), 3u);
  EXPECT_EQ(pool.Threads(), 3u);
  gate.Open();
  group.Wait();
  EXPECT_EQ(gate.finished, 20);
  EXPECT_EQ(gate.most, 3);
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(group.Pending(), 0u);
  EXPECT_EQ(pool.Running(), 0u);  // counted out before Wait returned
}

TEST(PoolTest, FullQueueRefusesWork) {
  Gate gate;
  Pool pool({.name = "test", .workers = 1, .max_queued = 2});
  TaskGroup group(pool);
  ASSERT_TRUE(group.Go(gate.Hold()));
  ASSERT_TRUE(gate.AwaitRunning(1));
  ASSERT_TRUE(group.Go(gate.Hold()));
  ASSERT_TRUE(group.Go(gate.Hold()));
  auto st = group.Go(gate.Hold());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kPoolFull));
  gate.Open();
  group.Wait();
  EXPECT_EQ(gate.finished, 3);
  EXPECT_TRUE(group.Go(gate.Hold()));  // room again
}

TEST(TaskGroupTest, StopEndsRunningTasksAndDropsQueuedOnes) {
  std::atomic<int> started = 0, ended = 0;  // outlive the pool, whose tasks count on them
  Pool pool({.name = "test", .workers = 2});
  TaskGroup group(pool);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(group.Go(UntilDone(started, ended)));
  while (started.load() < 2) std::this_thread::yield();
  group.Stop();
  EXPECT_EQ(started.load(), 2);  // the three queued never ran
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(group.Pending(), 0u);
  EXPECT_TRUE(group.context().Done());
  EXPECT_TRUE(Is(group.context().Err(), kCanceled));
  auto st = group.Go(UntilDone(started, ended));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kStopped));
}

TEST(TaskGroupTest, CancelTouchesOnlyItsOwnGroup) {
  std::atomic<int> a_started = 0, a_ended = 0, b_started = 0, b_ended = 0;
  Pool pool({.name = "test", .workers = 4});
  TaskGroup a(pool), b(pool);
  ASSERT_TRUE(a.Go(UntilDone(a_started, a_ended)));
  ASSERT_TRUE(b.Go(UntilDone(b_started, b_ended)));
  while (a_started.load() < 1 || b_started.load() < 1) std::this_thread::yield();
  a.Stop();
  EXPECT_EQ(a_ended.load(), 1);
  EXPECT_EQ(b_ended.load(), 0);
  EXPECT_FALSE(b.context().Done());
  b.Stop();
  EXPECT_EQ(b_ended.load(), 1);
}

TEST(TaskGroupTest, ParentContextEndsTheTasks) {
  std::atomic<int> started = 0, ended = 0;
  Pool pool({.name = "test", .workers = 1});
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(pool, parent);
  ASSERT_TRUE(group.Go(UntilDone(started, ended)));
  cancel();
  group.Wait();
  EXPECT_EQ(ended.load(), 1);
}

TEST(TaskGroupTest, ThrowingTaskLeavesThePoolWorking) {
  std::atomic<int> ran = 0;
  Pool pool({.name = "test", .workers = 1});
  TaskGroup group(pool);
  ASSERT_TRUE(group.Go([](const Context&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(group.Go([&](const Context&) { ++ran; }));
  group.Wait();
  EXPECT_EQ(ran.load(), 1);
}

TEST(TaskGroupTest, CapturesAreReleasedBeforeWaitReturns) {
  Pool pool({.name = "test", .workers = 1});
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> weak = owned;
  {
    TaskGroup group(pool);
    ASSERT_TRUE(group.Go([p = std::move(owned)](const Context&) {}));
    group.Wait();
    EXPECT_TRUE(weak.expired());
  }
}

TEST(PoolTest, StoppedPoolDropsQueuedWorkAndRefusesMore) {
  Gate gate;
  std::atomic<int> queued_ran = 0;
  auto pool = std::make_unique<Pool>(PoolOptions{.name = "test", .workers = 1});
  TaskGroup running(*pool), waiting(*pool);
  ASSERT_TRUE(running.Go(gate.Hold()));
  ASSERT_TRUE(gate.AwaitRunning(1));
  ASSERT_TRUE(waiting.Go([&](const Context&) { ++queued_ran; }));
  // The only worker is held until Stop has dropped the queue: let go any earlier, it
  // would take the queued task first.
  std::jthread stopper([&] { pool->Stop(); });
  for (int i = 0; i < 60000 && pool->Queued() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool->Queued(), 0u);
  gate.Open();
  stopper.join();
  waiting.Wait();
  EXPECT_EQ(queued_ran.load(), 0);
  auto st = waiting.Go([&](const Context&) { ++queued_ran; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kStopped));
}

TEST(PoolTest, IdleWorkersEndAndNewOnesStartWithWork) {
  Gate gate;
  std::atomic<int> later = 0;
  Pool pool({.name = "test", .workers = 3, .idle_timeout = 10ms});
  TaskGroup group(pool);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(group.Go(gate.Hold()));
  ASSERT_TRUE(gate.AwaitRunning(3));
  EXPECT_EQ(pool.Threads(), 3u);
  gate.Open();
  group.Wait();
  // Nothing to do: every worker ends on its own.
  ASSERT_TRUE(testing::Eventually([&] { return pool.Threads() == 0; }, 60s));
  ASSERT_TRUE(group.Go([&](const Context&) { ++later; }));
  group.Wait();
  EXPECT_EQ(later.load(), 1);
  EXPECT_LE(pool.Threads(), 1u);
}

TEST(PoolTest, WorkersThatEndedAreJoinedWithoutNewWork) {
  // After a burst the workers end one by one; no task comes after it to start a worker
  // (which joined the ended ones). Each ending worker joins those that ended before it,
  // so at most the last one is left unjoined: 24 ended workers do not hold 24 stacks.
  constexpr int kWorkers = 24;
  const int before = testing::ThreadStacks();
  Gate gate;
  Pool pool({.name = "test", .workers = kWorkers, .idle_timeout = 10ms});
  TaskGroup group(pool);
  for (int i = 0; i < kWorkers; ++i) ASSERT_TRUE(group.Go(gate.Hold()));
  ASSERT_TRUE(gate.AwaitRunning(kWorkers));
  ASSERT_GE(testing::ThreadStacks() - before, kWorkers) << "the workers' stacks are not told apart in /proc/self/maps";
  gate.Open();
  group.Wait();
  ASSERT_TRUE(testing::Eventually([&] { return pool.Threads() == 0; }, 60s));
  // Those the C library keeps, and one unjoined.
  EXPECT_TRUE(testing::Eventually([&] { return testing::ThreadStacks() - before <= testing::kCachedStacks + 1; }, 60s))
      << testing::ThreadStacks() - before << " stacks held after every worker ended";
}

TEST(PoolTest, TrickleOfWorkKeepsOneWorker) {
  // Four workers once ran at once; then one task at a time comes, more often than the
  // idle time-out divided among them. One worker takes them all and the others end. The
  // time-out is long enough that a slow machine still finds all four after the first wait.
  Gate gate;
  Pool pool({.name = "test", .workers = 4, .idle_timeout = 1s});
  TaskGroup group(pool);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(group.Go(gate.Hold()));
  ASSERT_TRUE(gate.AwaitRunning(4));
  gate.Open();
  group.Wait();
  ASSERT_EQ(pool.Threads(), 4u);
  int ran = 0, given = 0;
  const bool one_left = testing::Eventually(
      [&] {
        ++given;
        EXPECT_TRUE(group.Go([&ran](const Context&) { ++ran; }));
        group.Wait();
        return pool.Threads() == 1;
      },
      60s, 20ms);
  EXPECT_TRUE(one_left) << pool.Threads() << " workers still alive";
  EXPECT_EQ(ran, given);
}

TEST(PoolTest, WorkersWithoutIdleTimeoutStay) {
  Pool pool({.name = "test", .workers = 2, .idle_timeout = 0ms});
  TaskGroup group(pool);
  ASSERT_TRUE(group.Go([](const Context&) {}));
  group.Wait();
  // A timed pool on the side ends its worker: by then the kept one would have ended too.
  Pool timed({.name = "timed", .workers = 1, .idle_timeout = 10ms});
  TaskGroup other(timed);
  ASSERT_TRUE(other.Go([](const Context&) {}));
  other.Wait();
  ASSERT_TRUE(testing::Eventually([&] { return timed.Threads() == 0; }, 60s));
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(SharedTest, OnePoolPerNameSizedByConfigure) {
  static int run = 0;  // shared pools live for the process: a fresh name per repetition
  const std::string name = "shared-" + std::to_string(run++);
  EXPECT_TRUE(Configure({.name = name, .workers = 2}));
  Pool& pool = Shared(name);
  EXPECT_EQ(&pool, &Shared(name));
  EXPECT_EQ(pool.workers(), 2u);
  EXPECT_EQ(pool.name(), name);
  EXPECT_FALSE(Configure({.name = name, .workers = 8}));  // sized once
  EXPECT_EQ(Shared(name).workers(), 2u);
  EXPECT_EQ(Shared("unconfigured-" + name).workers(), 4u);
}

}  // namespace
}  // namespace pellix::executor
