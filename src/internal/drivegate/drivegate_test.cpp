/*
 * Exercises the gate with real threads and with plain calls. Workers sleep on their job's context
 * for up to an hour, so a block that failed to cancel them would show as a hanging join. The other
 * cases check which paths a block covers, that finished work leaves the registry, that a job may
 * outlive its gate, and that a registration racing a block is either cancelled or refused.
 */
#include "internal/drivegate/drivegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/tvpath/tvpathtest.h"
#include "pellix/testing/matchers.h"

namespace tavix::drivegate {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;

constexpr std::string_view kPool = "0b6f0c3e-5f7a-4a4e-9d55-6d3c1a2b9e01";
// Carries the same id as kPool, the pool that the lookup set up below returns.
const tvpath::ServicePath kSrv("/volume/0b6f0c3e-5f7a-4a4e-9d55-6d3c1a2b9e01/.srv/.tavix-drive");

// Paths resolve against one pool under /volume; no lookups are needed.
class PoolPaths : public ::testing::Environment {
 public:
  void SetUp() override {
    tvpath::SetHostRoot("/");
    tvpath::InitMultiPool(std::make_shared<tvpath::tvpathtest::FakeLookups>(),
                          [] { return pellix::Result<std::string>(std::string(kPool)); });
  }
};
// Registered during static initialization, so its SetUp runs before the first test. The test
// framework takes ownership and deletes it.
[[maybe_unused]] const auto* const kPoolPaths = ::testing::AddGlobalTestEnvironment(new PoolPaths);

tvpath::DrivePath Personal(const std::string& user) { return {kSrv, tvpath::DriveType::kPersonal, user}; }
tvpath::DrivePath Shared(const std::string& dir) { return {kSrv, tvpath::DriveType::kShared, dir}; }

// A worker that holds a job until its context ends and then records the job's cause.
struct Worker {
  // Written by the worker thread without a lock, so it may be read only after the thread has been
  // joined.
  std::optional<pellix::Error> cause;
  // Atomic because the test reads it while the thread may still be running.
  std::atomic<bool> ended{false};
  // Declared last so that it is destroyed first: its destructor joins the thread before the two
  // fields that the thread writes go away.
  std::jthread thread;

  // Registers on the caller's thread, so the drive already holds the job when the constructor
  // returns. The thread keeps a pointer to this object, which must stay where it is until the
  // join.
  Worker(Gate& gate, const tvpath::DrivePath& drive, std::latch& started) {
    auto job = gate.Register(pellix::Context::Background(), drive);
    EXPECT_THAT(job, IsOk());
    thread = std::jthread([this, j = std::move(*job), &started]() mutable {
      started.count_down();
      (void)j.ctx().SleepFor(std::chrono::hours(1));  // woken by the block
      cause = j.Cause();
      ended = true;
    });
  }
};

TEST(DriveGate, BlockCancelsTheDrivesRunningWorkOnlyWithItsReason) {
  Gate gate;
  std::latch started(4);
  Worker bo(gate, Personal("bo"), started);
  Worker bo_again(gate, Personal("bo"), started);
  Worker bob(gate, Personal("bob"), started);
  Worker shared_bo(gate, Shared("bo"), started);
  started.wait();

  gate.CancelAndLockProcessingByDrive(Personal("bo"), "encrypting drive");
  // Returns only because the block woke the sleeping worker.
  bo.thread.join();
  bo_again.thread.join();
  for (auto* w : {&bo, &bo_again}) {
    ASSERT_TRUE(w->cause);
    EXPECT_EQ(w->cause->message(), "blocked by system operation: encrypting drive");
    EXPECT_THAT(*w->cause, ErrorIs(kErrBlocked));
  }
  // Neighbours by name and by kind keep running.
  EXPECT_FALSE(bob.ended);
  // The shared drive "bo" has the same name as the blocked personal drive but another folder, and
  // so another key.
  EXPECT_FALSE(shared_bo.ended);
  EXPECT_EQ(gate.BlockedReason(Personal("bo")), "encrypting drive");
  EXPECT_EQ(gate.BlockedReason(Personal("bob")), std::nullopt);

  // Blocks the two remaining drives as well, since otherwise their threads would sleep out the
  // hour when the workers are destroyed.
  gate.CancelAndLockProcessingByDrive(Personal("bob"), "decrypting drive");
  gate.CancelAndLockProcessingByDrive(Shared("bo"), "decrypting drive");
  bob.thread.join();
  shared_bo.thread.join();
  ASSERT_TRUE(bob.cause);
  EXPECT_EQ(bob.cause->message(), "blocked by system operation: decrypting drive");
}

TEST(DriveGate, BlockedDriveRefusesNewWorkUntilUnlocked) {
  Gate gate;
  const std::string drive = kSrv.String() + "/homes/bo";
  gate.CancelAndLockProcessingByDrive(Personal("bo"), "encrypting drive");
  // Twice: the second block replaces the reason, one unlock still lifts it.
  gate.CancelAndLockProcessingByDrive(Personal("bo"), "decrypting drive");

  struct Case {
    std::string path;
    bool refused;
  };
  // The names "bob" and "b" show that drives are matched as whole names: neither a longer nor a
  // shorter one is caught by the block on "bo".
  const std::vector<Case> cases = {
      {drive + "/.data/pics/a.jpg", true},
      {drive, true},
      {kSrv.String() + "/.snapshot/homes/bo/7c1d/.data/a.jpg", true},  // one of its snapshots
      {kSrv.String() + "/homes/bob/.data/a.jpg", false},
      {kSrv.String() + "/homes/b/.data/a.jpg", false},
      {kSrv.String() + "/bo/.data/a.jpg", false},  // the shared drive of that folder name
  };
  for (const auto& c : cases) {
    auto job = gate.Register(pellix::Context::Background(), c.path);
    if (c.refused) {
      ASSERT_THAT(job, ErrorIs(kErrBlocked)) << c.path;
      EXPECT_EQ(job.error().message(), "blocked by system operation: decrypting drive") << c.path;
    } else {
      EXPECT_THAT(job, IsOk()) << c.path;
    }
  }

  gate.UnlockProcessingByDrive(Personal("bo"));
  EXPECT_EQ(gate.BlockedReason(Personal("bo")), std::nullopt);
  // The path refused in the first case is accepted again after a single unlock.
  auto job = gate.Register(pellix::Context::Background(), drive + "/.data/pics/a.jpg");
  ASSERT_THAT(job, IsOk());
  EXPECT_FALSE(job->ctx().Done());
  EXPECT_EQ(job->Cause(), std::nullopt);
  // Unlocking a drive that is not blocked changes nothing.
  gate.UnlockProcessingByDrive(Personal("bob"));
  EXPECT_FALSE(job->ctx().Done());
}

TEST(DriveGate, PathOutsideEveryDriveIsRefusedWithTheParseError) {
  Gate gate;
  auto job = gate.Register(pellix::Context::Background(), std::string_view("/tmp/elsewhere/a.jpg"));
  ASSERT_FALSE(job);
  EXPECT_THAT(job.error().message(), ::testing::HasSubstr("parse service path failed"));
}

TEST(DriveGate, FinishedWorkLeavesTheRegistryAndJobsMayOutliveTheGate) {
  std::optional<Job> late;
  {
    Gate gate;
    {
      // This job ends with the inner scope, so the later block on "bo" finds no work there.
      auto done = gate.Register(pellix::Context::Background(), Personal("bo"));
      ASSERT_THAT(done, IsOk());
    }
    // The job left behind in the temporary result is empty after the move, so destroying it does
    // not end the registration that late now holds.
    late.emplace(std::move(*gate.Register(pellix::Context::Background(), Personal("bob"))));
    gate.CancelAndLockProcessingByDrive(Personal("bo"), "encrypting drive");
    EXPECT_FALSE(late->ctx().Done());
    gate.UnlockProcessingByDrive(Personal("bo"));
  }
  EXPECT_FALSE(late->ctx().Done());
  late.reset();  // releases against a registry its gate left behind
}

TEST(DriveGate, ParentContextEndsTheJob) {
  Gate gate;
  auto [parent, cancel] = pellix::WithCancel(pellix::Context::Background());
  auto job = gate.Register(parent, Personal("bo"));
  ASSERT_THAT(job, IsOk());
  cancel();
  EXPECT_TRUE(job->ctx().Done());
  EXPECT_EQ(job->Cause(), std::nullopt);  // not a block
}

// Registrations racing a block: whatever registered before the block returned is
// cancelled with its cause, whatever came after is refused; nothing slips between.
TEST(DriveGate, RegistrationsRacingABlockAreCancelledOrRefused) {
  Gate gate;
  constexpr int kThreads = 8;
  std::mutex mu;
  std::vector<Job> held;
  std::atomic<int> refused{0};
  std::atomic<bool> blocked{false};
  std::atomic<int> after_block_accepted{0};
  // Nine parties, the eight threads and the test itself, so that registrations and the block start
  // close together.
  std::latch go(kThreads + 1);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        for (int n = 0; n < 200; ++n) {
          // Read before registering: if the flag is already set, the block has returned and an
          // accepted job would be an error. Read afterwards, it could also count jobs that rightly
          // got in before the block.
          const bool was_blocked = blocked.load();
          auto job = gate.Register(pellix::Context::Background(), Personal("bo"));
          if (!job) {
            EXPECT_THAT(job, ErrorIs(kErrBlocked));
            ++refused;
            continue;
          }
          if (was_blocked) ++after_block_accepted;
          // Keeping the job alive keeps it registered, so a later block can still reach it.
          std::lock_guard lock(mu);
          held.push_back(std::move(*job));
        }
      });
    }
    go.arrive_and_wait();
    std::this_thread::yield();
    gate.CancelAndLockProcessingByDrive(Personal("bo"), "encrypting drive");
    blocked = true;
  }
  // The scope above has joined the threads, so the counters and the list are final and need no
  // lock.
  EXPECT_EQ(after_block_accepted, 0);
  // Each attempt ends one way or the other: 8 threads times 200 attempts make 1600 jobs held or
  // refused.
  EXPECT_EQ(static_cast<int>(held.size()) + refused, kThreads * 200);
  for (const auto& job : held) {
    EXPECT_TRUE(job.ctx().Done());
    ASSERT_TRUE(job.Cause());
    EXPECT_EQ(job.Cause()->message(), "blocked by system operation: encrypting drive");
  }
}

}  // namespace
}  // namespace tavix::drivegate
