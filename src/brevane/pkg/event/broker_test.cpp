/*
 * Exercises the broker with a small record type, reading subscriptions directly and checking
 * dropped events through the text the broker logs. Each test gets a fresh broker and log, so ids
 * start at 1 and counts at 0. Most receives use a background context, which has no deadline: an
 * event that fails to arrive makes the test hang, not fail.
 */
#include "brevane/pkg/event/broker.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace brevane::event {
namespace {

struct Record {
  int n = 0;
};

class BrokerTest : public ::testing::Test {
 protected:
  std::shared_ptr<pellix::logger::MemoryWriter> mem_ = std::make_shared<pellix::logger::MemoryWriter>();
  // The level has to let Info lines through, because the tests count the publish line as well as
  // the warnings.
  std::shared_ptr<Broker<Record>> broker_ =
      NewBroker<Record>(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, mem_), "user_delete");

  // Counts matching lines, not occurrences: a line that holds the text twice still adds 1.
  std::size_t Count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : mem_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

TEST_F(BrokerTest, PublishWithoutSubscribersOnlyLogs) {
  broker_->Publish({1});
  EXPECT_EQ(Count("broker(user_delete) publish event"), 1u);
  EXPECT_EQ(broker_->Len(), 0u);
}

TEST_F(BrokerTest, FullQueueDropsTheEventForThatSubscriberOnly) {
  auto slow = broker_->Subscribe(2);
  auto roomy = broker_->Subscribe(10);
  // Nobody receives while these five go out, so the queue of 2 keeps events 1 and 2 and misses 3,
  // 4 and 5, which gives the three warnings counted below.
  for (int i = 1; i <= 5; ++i) broker_->Publish({i});
  auto ctx = pellix::Context::Background();
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(slow->Recv(ctx)->n, i);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(roomy->Recv(ctx)->n, i);
  // One warning per missed event, naming the subscription and the subscription count.
  EXPECT_EQ(Count("cannot publish event to subscription(1) of broker(user_delete), len: 2"), 3u);
}

TEST_F(BrokerTest, ZeroCapacityReachesOnlyAWaitingReceiver) {
  auto sub = broker_->Subscribe(0);
  broker_->Publish({1});  // nobody waits: missed
  // 0 means nothing received yet. The offers start at 2 and a failed receive stores -1, so either
  // outcome ends the loop, and only a real event passes the final check. A kept event 1 would fail
  // it too.
  std::atomic<int> got{0};
  // Declared after the subscription and the flag it uses, so the thread is joined before they are
  // destroyed.
  std::jthread receiver([&] {
    auto r = sub->Recv(pellix::Context::Background());
    got = r ? r->n : -1;
  });
  // Offered until the receiver is waiting and takes one.
  for (int i = 2; got == 0; ++i) {
    broker_->Publish({i});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(got.load(), 2);
}

TEST_F(BrokerTest, CloseDrainsQueuedEventsThenReportsClosure) {
  auto sub = broker_->Subscribe(4);
  broker_->Publish({1});
  broker_->Publish({2});
  EXPECT_TRUE(sub->Close());
  // The first call removed the map entry, so this one only asks the queue for a closing error and
  // finds none.
  EXPECT_TRUE(sub->Close());  // harmless twice
  auto ctx = pellix::Context::Background();
  EXPECT_EQ(sub->Recv(ctx)->n, 1);
  EXPECT_EQ(sub->Recv(ctx)->n, 2);
  auto end = sub->Recv(ctx);
  ASSERT_FALSE(end);
  EXPECT_TRUE(pellix::Is(end.error(), kSubscriptionClosed));
  broker_->Publish({3});  // closed: not offered
  EXPECT_EQ(broker_->Len(), 0u);
}

TEST_F(BrokerTest, CloseWithErrorIsReportedByCloseAndRecv) {
  auto sub = broker_->Subscribe(4);
  broker_->Publish({1});
  broker_->CloseWithError(pellix::Error("message box gone"));
  // The broker has already emptied its map, so Close skips its own closing step and returns the
  // error stored in the queue.
  auto closed = sub->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "message box gone");
  auto ctx = pellix::Context::Background();
  EXPECT_EQ(sub->Recv(ctx)->n, 1);
  auto end = sub->Recv(ctx);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "message box gone");
  // The broker stays usable.
  auto next = broker_->Subscribe(1);
  broker_->Publish({7});
  EXPECT_EQ(next->Recv(ctx)->n, 7);
}

TEST_F(BrokerTest, RecvEndsWithTheContext) {
  auto sub = broker_->Subscribe(1);
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  // The cancel may land before or during the Recv below; both orders must give the same error.
  std::jthread canceller([cancel = cancel] { cancel(); });
  auto got = sub->Recv(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), pellix::kCanceled));
  // The same subscription is used again: a canceled Recv does not close it.
  auto [timed, stop] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::milliseconds(20));
  auto late = sub->Recv(timed);
  ASSERT_FALSE(late);
  EXPECT_TRUE(pellix::Is(late.error(), pellix::kDeadlineExceeded));
}

TEST_F(BrokerTest, IdsAreNeverReused) {
  auto a = broker_->Subscribe(1);
  auto b = broker_->Subscribe(1);
  auto c = broker_->Subscribe(1);
  EXPECT_EQ(a->id(), 1);
  EXPECT_EQ(b->id(), 2);
  EXPECT_EQ(c->id(), 3);
  ASSERT_TRUE(b->Close());
  auto d = broker_->Subscribe(1);
  // The id comes from a counter, not from the map's size, so closing 2 does not free it. Ids 1, 3
  // and 4 remain open.
  EXPECT_EQ(d->id(), 4);
  EXPECT_EQ(broker_->Len(), 3u);
}

}  // namespace
}  // namespace brevane::event
