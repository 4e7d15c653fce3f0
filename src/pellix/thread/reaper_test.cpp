#include "pellix/thread/reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>

namespace pellix::thread {
namespace {

using namespace std::chrono_literals;

// Calls step until it returns true or a generous bound passes.
template <typename Step>
bool Eventually(Step step) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (step()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Reaper, RunsEachJobOnAThreadOfItsOwn) {
  Reaper r;
  std::thread::id ran_on;
  std::latch ran(1);
  r.Start([&] {
    ran_on = std::this_thread::get_id();
    ran.count_down();
  });
  ran.wait();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  r.JoinAll();
  EXPECT_EQ(r.Size(), 0u);
}

TEST(Reaper, ReapJoinsFinishedJobsAndLeavesRunningOnes) {
  Reaper r;
  std::latch release(1);
  std::atomic<bool> finished = false;
  r.Start([&] {
    release.wait();
    finished = true;
  });
  r.Start([] {});
  r.Start([] {});
  EXPECT_TRUE(Eventually([&] {
    r.Reap();
    return r.Size() == 1;
  }));
  EXPECT_FALSE(finished);
  release.count_down();
  EXPECT_TRUE(Eventually([&] {
    r.Reap();
    return r.Size() == 0;
  }));
  EXPECT_TRUE(finished);
}

// Without the join in Start, every job would stay counted until JoinAll.
TEST(Reaper, StartJoinsTheJobsThatHaveFinished) {
  Reaper r;
  r.Start([] {});
  EXPECT_TRUE(Eventually([&] {
    r.Start([] {});
    return r.Size() == 1;
  }));
}

// The job is let go a little after the wait has begun.
TEST(Reaper, JoinAllWaitsForRunningJobsWithoutHoldingTheReaper) {
  Reaper r;
  std::atomic<bool> finished = false;
  std::latch release(1);
  r.Start([&] {
    release.wait();
    r.Start([] {});  // would deadlock if JoinAll held the lock while joining
    finished = true;
  });
  std::jthread opener([&] {
    std::this_thread::sleep_for(50ms);
    release.count_down();
  });
  r.JoinAll();
  EXPECT_TRUE(finished);
  EXPECT_EQ(r.Size(), 1u);  // the job started during the wait
  r.JoinAll();
  EXPECT_EQ(r.Size(), 0u);
}

TEST(Reaper, DestructorWaitsForRunningJobs) {
  std::atomic<bool> finished = false;
  std::latch release(1);
  std::jthread opener;
  {
    Reaper r;
    r.Start([&] {
      release.wait();
      finished = true;
    });
    opener = std::jthread([&] {
      std::this_thread::sleep_for(50ms);
      release.count_down();
    });
  }
  EXPECT_TRUE(finished);
}

// An owner whose own job stops it (JoinAll from inside a job) must neither throw nor hang:
// the calling job is let go, the others are joined, and the reaper can be reused.
TEST(Reaper, JoinAllFromInsideAJobLetsThatJobGoAndJoinsTheRest) {
  Reaper r;
  std::atomic<bool> other_done = false;
  std::latch other_started(1);
  auto joined = std::make_shared<std::latch>(1);  // outlives the job let go
  r.Start([&] {
    other_started.count_down();
    std::this_thread::sleep_for(20ms);
    other_done = true;
  });
  other_started.wait();
  r.Start([&r, joined] {
    r.JoinAll();  // from the job's own thread
    joined->count_down();
  });
  joined->wait();
  EXPECT_TRUE(other_done);
  EXPECT_EQ(r.Size(), 0u);
  std::atomic<bool> again = false;
  r.Start([&] { again = true; });
  r.JoinAll();
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace pellix::thread
