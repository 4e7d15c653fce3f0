/*
 * Checks order, capacity, closing and the ends of a wait, first on one thread where the outcome is
 * fixed, then with writers and readers in jthreads where one side waits for the other. What a
 * thread stores is read only after it is joined, so the results need no lock. The threaded tests
 * expect the same result whichever side reaches the queue first.
 */
#include "pellix/queue/bounded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace pellix::queue {
namespace {

using namespace std::chrono_literals;

// Differs from the default kClosed, which shows that the sentinel given to the constructor is the
// one reported. The queue keeps a reference to it, so it has to outlive the queue.
inline constexpr Sentinel kGone{"gone"};

// Waits until a reader is blocked in Pop: a capacity-0 queue then takes one item.
void AwaitReader(Bounded<int>& q) {
  while (!q.TryPush(7)) std::this_thread::yield();
}

TEST(BoundedTest, HoldsCapacityItemsInOrder) {
  Bounded<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(*q.Pop(Context::Background()), 1);
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_EQ(*q.Pop(Context::Background()), 2);
  EXPECT_EQ(*q.Pop(Context::Background()), 3);
}

TEST(BoundedTest, ZeroCapacityHandsOverOnlyToAWaitingReader) {
  Bounded<int> q(0);
  EXPECT_FALSE(q.TryPush(1));
  std::optional<Result<int>> got;
  std::jthread reader([&] { got = q.Pop(Context::Background()); });
  // The reader raises the waiting count to 1, so room becomes 0 < 0 + 1 and the 7 goes in. Before
  // that, each TryPush fails and leaves nothing behind.
  AwaitReader(q);
  reader.join();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, 7);
  EXPECT_FALSE(q.TryPush(2));  // the reader has gone
}

TEST(BoundedTest, ZeroCapacityWriterWaitingFirstMeetsALaterReader) {
  Bounded<int> q(0);
  for (int round = 0; round < 50; ++round) {
    std::optional<Status> pushed;
    std::jthread writer([&] { pushed = q.Push(Context::Background(), round); });
    // The writer is (most likely) already waiting for room when the reader comes.
    std::this_thread::sleep_for(1ms);
    // The deadline turns a missed wake-up into a failed round instead of a hang. Pop must notify
    // after it counts itself as waiting, or a writer already blocked would not look for room
    // again.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto got = q.Pop(ctx);
    cancel();
    if (!got) q.Close();  // frees the writer so the test ends
    ASSERT_TRUE(got) << "round " << round << ": " << got.error().message();
    EXPECT_EQ(*got, round);
    writer.join();
    ASSERT_TRUE(pushed && *pushed);
  }
}

TEST(BoundedTest, CloseDrainsThenReportsWhy) {
  struct Case {
    std::optional<Error> err;
    const Sentinel* want;
  };
  // Closed without an error, the queue reports its own sentinel kGone; closed with one, it reports
  // that error, which Is matches to kFull.
  const std::vector<Case> cases{{std::nullopt, &kGone}, {Error(kFull, "dropped"), &kFull}};
  for (const auto& c : cases) {
    Bounded<std::string> q(4, kGone);
    ASSERT_TRUE(q.TryPush("a"));
    EXPECT_TRUE(q.Close(c.err));
    EXPECT_FALSE(q.Close(Error(kClosed)));  // the first close's error stays
    EXPECT_FALSE(q.TryPush("b"));
    // One of four places is taken, so the refusal comes from the close and not from a lack of
    // room.
    auto push = q.Push(Context::Background(), "b");
    ASSERT_FALSE(push);
    EXPECT_TRUE(Is(push.error(), *c.want));
    EXPECT_EQ(*q.Pop(Context::Background()), "a");
    auto end = q.Pop(Context::Background());
    ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), *c.want)) << end.error().message();
  }
}

TEST(BoundedTest, CloseWakesBlockedReaderAndWriter) {
  Bounded<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  std::optional<Status> pushed;
  std::jthread writer([&] { pushed = q.Push(Context::Background(), 2); });
  Bounded<int> empty(1);
  std::optional<Result<int>> popped;
  std::jthread reader([&] { popped = empty.Pop(Context::Background()); });
  // Both waits test the closed flag in their condition, so a thread that arrives after its queue's
  // Close gets the same error as one already blocked.
  q.Close();
  empty.Close();
  writer.join();
  reader.join();
  EXPECT_TRUE(Is(pushed->error(), kClosed));
  EXPECT_TRUE(Is(popped->error(), kClosed));
}

TEST(BoundedTest, WaitsEndAtTheContextOrTheLimit) {
  Bounded<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // Nobody pops, so the wait lasts until the 20 ms deadline, and the context's error is reported
  // rather than kFull.
  auto full = q.Push(ctx, 2);
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), kDeadlineExceeded));

  auto limited = q.Push(Context::Background(), 2, Context::Clock::now() + 10ms);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(Is(limited.error(), kFull));

  Bounded<int> empty(1);
  auto [c2, cancel2] = WithCancel(Context::Background());
  // Canceled before Pop starts: with no item and no close, the context's error is all that is left
  // to return.
  cancel2();
  auto none = empty.Pop(c2);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kCanceled));
}

TEST(BoundedTest, WriterWaitsForRoom) {
  Bounded<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  std::optional<Status> pushed;
  std::jthread writer([&] { pushed = q.Push(Context::Background(), 2); });
  // The 2 cannot enter before the 1 has left, so the order holds even if the writer starts late;
  // the second Pop then waits for it.
  EXPECT_EQ(*q.Pop(Context::Background()), 1);
  EXPECT_EQ(*q.Pop(Context::Background()), 2);
  writer.join();
  EXPECT_TRUE(*pushed);
}

TEST(BoundedTest, ManyWritersAndReadersLoseAndRepeatNothing) {
  constexpr int kWriters = 4, kEach = 500;
  Bounded<int> q(8);
  // One counter for each value: writer w sends w * 500 + i, so the four ranges do not overlap and
  // run from 0 to 1999.
  std::vector<std::atomic<int>> seen(kWriters * kEach);
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (auto v = q.Pop(Context::Background())) ++seen[*v];
    });
  }
  {
    // The end of this scope joins the writers, so no Push can meet the closed queue.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.Push(Context::Background(), w * kEach + i));
      });
    }
  }
  // Readers take what is left, then Pop's error ends their loops; without the close, joining them
  // would block forever.
  q.Close();
  readers.clear();
  for (int i = 0; i < kWriters * kEach; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
}

}  // namespace
}  // namespace pellix::queue
