/*
 * Checks the slot and the decryption count in memory, with a null logger and short-lived threads.
 * The slot tests cover waiting, re-entry by the owner, cancelled contexts and release by a task
 * that is not the holder. The decryption tests follow who must finish a pool: the waiter if one
 * was handed out, else the last task to complete.
 */
#include "pellix/testing/join_guard.h"
#include "pkg/protect/m365backup/task/migration_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavix::m365backup {
namespace {

pellix::Context Bg() { return pellix::Context::Background(); }

TEST(MigrationSlot, SecondTaskWaitsUntilFirstReleasesAndCancelledWaitGivesUp) {
  MigrationLocker slot(nullptr);
  ASSERT_TRUE(slot.AcquireMigrationSlotBlocking("t1", Bg()));
  // The owner asking again returns at once.
  ASSERT_TRUE(slot.AcquireMigrationSlotBlocking("t1", Bg()));

  std::atomic<bool> second_has{false};
  std::thread second([&] {
    ASSERT_TRUE(slot.AcquireMigrationSlotBlocking("t2", Bg()));
    second_has = true;
  });
  // The guard is given a release of t1's slot, because joining `second` while t1 still holds it
  // would not end.
  pellix::testing::JoinGuard join(second, [&] { slot.ReleaseMigrationSlot("t1"); });
  // A third task whose context is already cancelled gets "migration cancelled".
  auto [ctx, cancel] = pellix::WithCancel(Bg());
  // Cancelled before the call, so t3 meets a taken slot and an ended context together.
  cancel();
  auto third = slot.AcquireMigrationSlotBlocking("t3", ctx);
  ASSERT_FALSE(third);
  EXPECT_TRUE(pellix::Is(third.error(), kErrMigrationCancelled));
  EXPECT_EQ(third.error().message(), "migration cancelled");
  // Holds whether or not the second thread has begun to wait, since t1 still has the token.
  EXPECT_FALSE(second_has.load());
  EXPECT_EQ(slot.CurrentTaskID(), "t1");

  slot.ReleaseMigrationSlot("t1");
  second.join();
  EXPECT_TRUE(second_has.load());
  EXPECT_EQ(slot.CurrentTaskID(), "t2");
  // A release by a task that does not hold the slot changes nothing.
  slot.ReleaseMigrationSlot("t1");
  EXPECT_EQ(slot.CurrentTaskID(), "t2");
  slot.ReleaseMigrationSlot("t2");
  EXPECT_EQ(slot.CurrentTaskID(), "");
}

TEST(MigrationSlot, WaitEndsWhenContextIsCancelledLater) {
  MigrationLocker slot(nullptr);
  ASSERT_TRUE(slot.AcquireMigrationSlotBlocking("t1", Bg()));
  auto [ctx, cancel] = pellix::WithCancel(Bg());
  pellix::Status got;
  // The cancel may land before or during the wait; both must give the same error and leave t1 as
  // owner.
  std::thread waiter([&, c = ctx] { got = slot.AcquireMigrationSlotBlocking("t2", c); });
  cancel();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kErrMigrationCancelled));
  EXPECT_EQ(slot.CurrentTaskID(), "t1");
}

TEST(MigrationSlot, ClosedTaskGivesItsSlotBack) {
  MigrationLocker slot(nullptr);
  ASSERT_TRUE(slot.AcquireMigrationSlotBlocking("t1", Bg()));
  slot.ReleaseIfHeldBy("t2");
  EXPECT_EQ(slot.CurrentTaskID(), "t1");
  slot.ReleaseIfHeldBy("t1");
  auto [ctx, cancel] = pellix::WithCancel(Bg());
  // Succeeds without waiting, because the release above returned the token along with the owner
  // id.
  ASSERT_TRUE(slot.AcquireMigrationSlotBlocking("t3", ctx));
  EXPECT_EQ(slot.CurrentTaskID(), "t3");
}

TEST(DecryptionWait, WaiterWokenOnceAfterLastTaskCompletes) {
  MigrationLocker slot(nullptr);
  for (auto t : {"a", "b", "c"}) slot.StartDecryption(t, "pool");
  auto waiter = slot.WaitForDecryption("pool");
  ASSERT_NE(waiter, nullptr);
  EXPECT_EQ(slot.WaitForDecryption("pool"), waiter);  // the same channel
  EXPECT_FALSE(slot.CompleteDecryption("a", "pool"));
  EXPECT_FALSE(slot.CompleteDecryption("b", "pool"));
  EXPECT_FALSE(waiter->TryGet().has_value());
  // The last completion still returns false, as the waiter existed when it was called and now
  // carries the result.
  EXPECT_FALSE(slot.CompleteDecryption("c", "pool"));
  auto value = waiter->TryGet();
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(*value);
  // TryGet did not use up the value, so waiting afterwards returns it again at once.
  EXPECT_TRUE(waiter->Wait(Bg()));
  EXPECT_EQ(slot.WaitForDecryption("pool"), nullptr);
}

TEST(DecryptionWait, WithoutWaiterLastCompletionFinishesItself) {
  MigrationLocker slot(nullptr);
  for (auto t : {"a", "b", "c"}) slot.StartDecryption(t, "pool");
  EXPECT_FALSE(slot.CompleteDecryption("a", "pool"));
  EXPECT_FALSE(slot.CompleteDecryption("b", "pool"));
  EXPECT_TRUE(slot.CompleteDecryption("c", "pool"));
  EXPECT_EQ(slot.WaitForDecryption("pool"), nullptr);
  // A lone task decrypted without any count also finishes itself.
  EXPECT_TRUE(slot.CompleteDecryption("x", "other"));
}

TEST(DecryptionWait, CancelDeliversAbortAndForgetsCount) {
  MigrationLocker slot(nullptr);
  slot.StartDecryption("a", "pool");
  slot.StartDecryption("b", "pool");
  auto waiter = slot.WaitForDecryption("pool");
  ASSERT_NE(waiter, nullptr);
  slot.CancelDecryptionWait("pool");
  auto got = waiter->Wait(Bg());
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kErrDecryptionWaitAborted));
  EXPECT_EQ(got.error().message(), "decryption wait aborted: encryption re-enabled");
  // The cancel removed both the waiter and the set {a, b}, so a is no longer counted and nobody
  // waits.
  EXPECT_TRUE(slot.CompleteDecryption("a", "pool"));
}

TEST(DecryptionWait, WaitIsBoundedByItsContext) {
  MigrationLocker slot(nullptr);
  slot.StartDecryption("a", "pool");
  auto waiter = slot.WaitForDecryption("pool");
  auto [ctx, cancel] = pellix::WithCancel(Bg());
  pellix::Status got;
  std::thread t([&, c = ctx] { got = waiter->Wait(c); });
  cancel();
  t.join();
  ASSERT_FALSE(got);
  // The error comes from the context itself and not from kErrDecryptionWaitAborted, since no value
  // was delivered.
  EXPECT_TRUE(pellix::Is(got.error(), pellix::kCanceled));
}

}  // namespace
}  // namespace tavix::m365backup
