// The wait group: Wait returns at once at zero and only after the last piece is done.
#include "pellix/thread/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pellix::thread {
namespace {

TEST(WaitGroupTest, WaitReturnsOnlyAfterEveryPieceIsDone) {
  WaitGroup wg;
  wg.Wait();  // nothing added: no wait
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    wg.Add();
    threads.emplace_back([&] {
      finished.fetch_add(1);
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(wg.Pending(), 0);
  for (auto& t : threads) t.join();
}

TEST(WaitGroupTest, PendingCountsWhatIsUnderWay) {
  WaitGroup wg;
  wg.Add();
  wg.Add();
  EXPECT_EQ(wg.Pending(), 2);
  wg.Done();
  EXPECT_EQ(wg.Pending(), 1);
  wg.Done();
  wg.Wait();
}

}  // namespace
}  // namespace pellix::thread
