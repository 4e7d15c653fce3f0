#include "pellix/testing/join_guard.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "pellix/testing/gate.h"

namespace pellix::testing {
namespace {

// What a test body leaves behind: whether the guard ran its release and whether the
// thread had finished by the time the body was left.
struct Left {
  bool released = false;
  bool finished = false;
};

// A body whose thread waits at a gate that only the rest of the body would open.
void ThreadBody(bool fail, Left& left) {
  Gate release;
  std::thread worker([&] {
    release.Wait();
    left.finished = true;
  });
  JoinGuard join(worker, [&] {
    left.released = true;
    release.Open();
  });
  ASSERT_FALSE(fail) << "the check that fails";
  release.Open();
  worker.join();
}

TEST(JoinGuard, FatalFailureReleasesAndJoinsTheThread) {
  static Left left;
  EXPECT_FATAL_FAILURE(ThreadBody(true, left), "the check that fails");
  EXPECT_TRUE(left.released);
  EXPECT_TRUE(left.finished);
}

TEST(JoinGuard, ThreadJoinedByTheBodyIsNotReleasedAgain) {
  Left left;
  ThreadBody(false, left);
  EXPECT_FALSE(left.released);
  EXPECT_TRUE(left.finished);
}

TEST(JoinGuard, JoinsEveryThreadOfAListStillRunning) {
  std::atomic<int> finished = 0;
  bool released = false;
  {
    Gate release;
    std::vector<std::thread> workers;
    JoinGuard join(workers, [&] {
      released = true;
      release.Open();
    });
    for (int i = 0; i < 3; ++i) {
      workers.emplace_back([&] {
        release.Wait();
        ++finished;
      });
    }
  }
  EXPECT_TRUE(released);
  EXPECT_EQ(finished, 3);
}

TEST(JoinGuard, WaitsForAFutureNotYetReady) {
  std::atomic<bool> finished = false;
  bool released = false;
  {
    Gate release;
    auto done = std::async(std::launch::async, [&] {
      release.Wait();
      finished = true;
    });
    JoinGuard join(done, [&] {
      released = true;
      release.Open();
    });
  }
  EXPECT_TRUE(released);
  EXPECT_TRUE(finished);

  // A future already taken needs nothing.
  released = false;
  auto taken = std::async(std::launch::async, [] { return 1; });
  {
    JoinGuard join(taken, [&] { released = true; });
    EXPECT_EQ(taken.get(), 1);
  }
  EXPECT_FALSE(released);
}

}  // namespace
}  // namespace pellix::testing
