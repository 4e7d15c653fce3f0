// The handle of a running restoration: cancel reaches the execution, the end is signalled
// once, and waiters see it.
#include "pkg/protect/m365backup/models_restore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavix::m365backup {
namespace {

TEST(RestorationHandle, CancelAndASingleEnd) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  RestorationHandle h("r1", [c = cancel] { c(); });
  EXPECT_EQ(h.ID(), "r1");
  EXPECT_FALSE(h.Done());
  h.Cancel();
  EXPECT_TRUE(ctx.Done());

  std::atomic<bool> seen = false;
  std::thread waiter([&] { seen = h.Wait(pellix::Context::Background()); });
  h.Finish();
  h.Finish();  // a second end is no failure
  waiter.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(h.Done());
  EXPECT_TRUE(h.Wait(pellix::Context::Background()));
}

TEST(RestorationHandle, WaitEndsWithItsContext) {
  RestorationHandle h("r2", nullptr);
  h.Cancel();  // no cancel operation: nothing happens
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  EXPECT_FALSE(h.Wait(ctx));
  EXPECT_FALSE(h.Done());
}

}  // namespace
}  // namespace tavix::m365backup
