// The operation lock (bounded and unbounded waits, busy and cancelled waiters, order of
// service) and the rollback manager (newest first, every step, post-rollback functions,
// the error it reports).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/oplock.h"

namespace tavix::iscsi {
namespace {

using namespace std::chrono_literals;

// The second attempt passes 50ms to avoid the default wait of two seconds.
TEST(ISCSIOpLock, SecondUserChangeIsBusyWhileTheFirstHoldsIt) {
  OpLock lock;
  auto first = lock.AcquireTry(pellix::Context::Background());
  ASSERT_TRUE(first);
  auto second = lock.AcquireTry(pellix::Context::Background(), 50ms);
  ASSERT_FALSE(second);
  EXPECT_TRUE(pellix::Is(second.error(), kErrISCSIBusy));
  EXPECT_EQ(second.error().message(), "iSCSI configuration is being changed, please retry");
  (*first)();
  (*first)();  // a second call gives nothing back twice
  auto third = lock.AcquireTry(pellix::Context::Background(), 50ms);
  ASSERT_TRUE(third) << "free again after release";
  // Checks the double release from the other side: while third holds the lock, a fourth attempt
  // must still fail.
  auto fourth = lock.AcquireTry(pellix::Context::Background(), 10ms);
  EXPECT_FALSE(fourth) << "a double release must not free the lock twice";
  (*third)();
}

// The lock is held and the context is already cancelled, so both errors could apply. The caller's
// cancellation must win over busy, because a retry hint is of no use to a request that has ended.
TEST(ISCSIOpLock, CancelledRequestGetsItsOwnError) {
  OpLock lock;
  auto held = lock.AcquireBlocking(pellix::Context::Background());
  ASSERT_TRUE(held);
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  auto r = lock.AcquireTry(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(pellix::Is(r.error(), pellix::kCanceled));
  EXPECT_FALSE(pellix::Is(r.error(), kErrISCSIBusy));
  (*held)();
}

TEST(ISCSIOpLock, BlockingWaiterWaitsUntilReleaseOrCancel) {
  OpLock lock;
  auto held = lock.AcquireBlocking(pellix::Context::Background());
  ASSERT_TRUE(held);
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  // A Result needs some initial value; this error would show up in the message check if the thread
  // never stored its own.
  pellix::Result<OpLock::Release> got = pellix::Fail(pellix::Error("not run"));
  std::thread waiter([&, c = ctx] { got = lock.AcquireBlocking(c); });
  // May come before or after the waiter starts to wait; both orders must end in the same error.
  // The join makes it safe to read the result afterwards.
  cancel();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), pellix::kCanceled));
  EXPECT_EQ(got.error().message(), "acquire iscsi op lock: context canceled");

  std::atomic<bool> acquired{false};
  // No cancellation this time: the thread either waits for the release or finds the lock already
  // free, and must get it in both cases.
  std::thread second([&] {
    auto r = lock.AcquireBlocking(pellix::Context::Background());
    acquired = r.has_value();
    if (r) (*r)();
  });
  (*held)();
  second.join();
  EXPECT_TRUE(acquired);
}

// Steps are added as A, B, C and so run as C, B, A. C succeeds, B fails first and its error is
// kept, and the later failure of A does not replace it. The null logger also checks that logging
// is optional.
TEST(ISCSIRollback, RunsNewestFirstEveryStepAndReportsLatestFailure) {
  RollbackManager m(nullptr);
  std::vector<std::string> ran;
  std::vector<std::string> post;
  m.post_rollback_fns.push_back([&](const pellix::Context& ctx) {
    // Records whether the context is still usable, which holds because it is cancelled after these
    // functions have run.
    post.push_back(ctx.Done() ? "done" : "live");
  });
  m.AddStep("A", [&](const pellix::Context&) -> pellix::Status {
    ran.push_back("A");
    return pellix::Fail(pellix::Error("A failed"));
  });
  m.AddStep("B", [&](const pellix::Context&) -> pellix::Status {
    ran.push_back("B");
    return pellix::Fail(pellix::Error("B failed"));
  });
  m.AddStep("C", [&](const pellix::Context&) -> pellix::Status {
    ran.push_back("C");
    return pellix::Ok();
  });
  auto st = m.Rollback();
  EXPECT_EQ(ran, (std::vector<std::string>{"C", "B", "A"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "B failed");
  EXPECT_EQ(post, std::vector<std::string>{"live"}) << "post-rollback functions run once after the steps";
}

// With no steps the rollback succeeds at once and skips the post-rollback functions too.
TEST(ISCSIRollback, NoStepsRunsNothing) {
  RollbackManager m(nullptr);
  bool post = false;
  m.post_rollback_fns.push_back([&](const pellix::Context&) { post = true; });
  EXPECT_TRUE(m.Rollback());
  EXPECT_FALSE(post);
}

TEST(ISCSIRollback, StepsGetAFreshContextWithTheRollbackTimeout) {
  RollbackManager m(nullptr);
  bool had_deadline = false, live = false;
  m.AddStep("check", [&](const pellix::Context& ctx) -> pellix::Status {
    live = !ctx.Done();
    auto left = ctx.Remaining();
    // The remaining time shrinks from 60 seconds as the code runs, so a range is accepted: above
    // 50 leaves room for a slow machine, and the upper bound rules out a longer deadline. The
    // presence test comes first because a context without a deadline has no value to compare.
    had_deadline = left.has_value() && *left > 50s && *left <= kRollbackTimeout;
    return pellix::Ok();
  });
  EXPECT_TRUE(m.Rollback());
  EXPECT_TRUE(live);
  EXPECT_TRUE(had_deadline);
}

}  // namespace
}  // namespace tavix::iscsi
