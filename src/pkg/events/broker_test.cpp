/*
 * Follows subscriptions through the ways they end: closed by their owner, dropped for a full
 * queue, ended with an error, or left behind by a destroyed broker. What was queued before the end
 * must come out first, then the reason. Many steps publish and drain on one thread, which works
 * because Publish does not wait for a reader. Where waiting itself is tested, futures and latches
 * bring in a second thread.
 */
#include "pkg/events/broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavix::events {
namespace {

using namespace std::chrono_literals;

struct ShareLinkEvent {
  std::string action;
  int n = 0;
};

const pellix::Context kBg = pellix::Context::Background();

// Receives every event still queued, then the ending error.
std::pair<std::vector<int>, pellix::Error> Drain(Subscription<ShareLinkEvent>& sub) {
  std::vector<int> got;
  // Only an error leaves the loop, so the subscription must have ended or be about to; on one that
  // stays open, Recv would wait for good once the queue is empty.
  for (;;) {
    auto e = sub.Recv(kBg);
    if (!e) return {got, e.error()};
    got.push_back(e->n);
  }
}

// Both ends are included: Range(1, 3) gives 1, 2, 3. A start above the end gives an empty list.
std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(BrokerTest, FullQueueDropsTheSubscriberAfterItsQueuedEvents) {
  auto broker = NewBroker<ShareLinkEvent>();
  auto sub = broker->Subscribe(32);
  // Events 1 to 32 fill the queue; the 33rd finds no room, is lost and ends the subscription.
  for (int i = 1; i <= 33; ++i) broker->Publish({"create", i});
  EXPECT_EQ(broker->Len(), 0u);
  broker->Publish({"create", 34});  // no longer offered

  auto [got, err] = Drain(*sub);
  EXPECT_EQ(got, Range(1, 32));
  EXPECT_TRUE(pellix::Is(err, kSlowConsumer));
  EXPECT_EQ(err.message(), "slow consumer");
  // Closing a dropped subscription does not replace the reason, and asking twice gives the same
  // answer.
  for (int i = 0; i < 2; ++i) {
    auto st = sub->Close();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(pellix::Is(st.error(), kSlowConsumer));
  }
}

TEST(BrokerTest, QueuelessSubscriptionIsDroppedWhenNobodyWaits) {
  auto broker = NewBroker<ShareLinkEvent>();
  // With no queue an event is taken only while a reader waits in Recv, and here everything runs on
  // one thread.
  auto sub = broker->Subscribe(0);
  broker->Publish({"delete", 1});
  auto [got, err] = Drain(*sub);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(pellix::Is(err, kSlowConsumer));
}

TEST(BrokerTest, HowSubscriptionsEnd) {
  auto broker = NewBroker<ShareLinkEvent>();
  broker->Publish({"update", 0});  // nobody subscribed: nothing happens

  auto plain = broker->Subscribe(4);
  auto dropped = broker->Subscribe(4);
  EXPECT_EQ(plain->id(), 1u);
  EXPECT_EQ(dropped->id(), 2u);
  EXPECT_EQ(broker->Len(), 2u);

  broker->Publish({"update", 1});
  EXPECT_TRUE(plain->Close().has_value());
  EXPECT_TRUE(plain->Close().has_value());  // the same result again
  auto [got, err] = Drain(*plain);
  EXPECT_EQ(got, std::vector<int>{1});  // queued before the close
  EXPECT_TRUE(pellix::Is(err, kSubscriptionClosed));
  EXPECT_EQ(err.message(), "subscription closed");

  static const pellix::Sentinel kShuttingDown{"shutting down"};
  broker->CloseWithError(pellix::Error(kShuttingDown));
  EXPECT_EQ(broker->Len(), 0u);
  auto st = dropped->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(pellix::Is(st.error(), kShuttingDown));
  // Event 1 is still queued and comes out of Drain first; only the error matters here.
  EXPECT_TRUE(pellix::Is(Drain(*dropped).second, kShuttingDown));

  // Ids are not reused; destroying a subscription closes it.
  auto next = broker->Subscribe(1);
  EXPECT_EQ(next->id(), 3u);
  EXPECT_EQ(broker->Len(), 1u);
  next.reset();
  EXPECT_EQ(broker->Len(), 0u);
}

TEST(BrokerTest, RecvWaitsForAnEventOrItsContext) {
  auto broker = NewBroker<ShareLinkEvent>();
  // Room for one event makes the order of the two threads irrelevant: the event is either handed
  // to the waiting reader or queued until it arrives. With capacity 0 an early publish would drop
  // the subscription.
  auto first = broker->Subscribe(1);
  auto reader = std::async(std::launch::async, [&] { return first->Recv(kBg); });
  broker->Publish({"create", 5});
  auto got = reader.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->n, 5);
  EXPECT_TRUE(first->Close().has_value());

  auto sub = broker->Subscribe(0);

  auto [ctx, cancel] = pellix::WithCancel(kBg);
  auto waiting = std::async(std::launch::async, [&] { return sub->Recv(ctx); });
  // Whether this comes before or after the reader starts to wait, Recv ends with kCanceled, as no
  // event is ever published meanwhile.
  cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(pellix::Is(r.error(), pellix::kCanceled));

  auto [short_ctx, c2] = pellix::WithTimeout(kBg, 10ms);
  r = sub->Recv(short_ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(pellix::Is(r.error(), pellix::kDeadlineExceeded));
  EXPECT_EQ(broker->Len(), 1u);  // still open
  broker->Publish({"create", 7});  // nobody waits on a queueless subscription: dropped
  EXPECT_EQ(broker->Len(), 0u);
}

TEST(BrokerTest, PublisherNeverWaitsForAStuckSubscriber) {
  constexpr int kEvents = 200;
  auto broker = NewBroker<ShareLinkEvent>();
  auto stuck = broker->Subscribe(8);
  // Room for all the events, so this subscription cannot be dropped however late its thread gets
  // to run.
  auto keen = broker->Subscribe(kEvents);

  // The first latch tells that event 1 has been taken, the second holds the reader back from then
  // on.
  std::latch stuck_holding(1);
  std::latch unstick(1);
  std::jthread stuck_reader([&] {
    auto first = stuck->Recv(kBg);
    EXPECT_TRUE(first.has_value());
    stuck_holding.count_down();
    unstick.wait();  // a consumer that stopped reading
  });
  std::vector<int> keen_got;
  std::jthread keen_reader([&] {
    for (auto e = keen->Recv(kBg); e; e = keen->Recv(kBg)) keen_got.push_back(e->n);
  });

  broker->Publish({"create", 1});
  // From here the stuck queue is known to be empty with nobody waiting, so events 2 to 9 fill its
  // eight places and event 10 drops it.
  stuck_holding.wait();
  for (int i = 2; i <= kEvents; ++i) broker->Publish({"create", i});  // returns although `stuck` reads nothing
  EXPECT_EQ(broker->Len(), 1u);
  unstick.count_down();
  stuck_reader.join();
  auto st = stuck->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(pellix::Is(st.error(), kSlowConsumer));

  // Ends the reader's loop, which would otherwise wait for good and block the join. Events still
  // queued reach it first, so the list is complete.
  EXPECT_TRUE(keen->Close().has_value());
  // The list has no lock; joining is what makes it right to read it here.
  keen_reader.join();
  EXPECT_EQ(keen_got, Range(1, kEvents));
}

TEST(BrokerTest, ConcurrentPublishersAndSubscribers) {
  auto broker = NewBroker<ShareLinkEvent>();
  // Holds the two publishers and two subscribers back until all four have started, so that their
  // work overlaps.
  std::latch go(4);
  std::vector<std::jthread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 0; i < 500; ++i) broker->Publish({"update", i});
    });
  }
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 0; i < 100; ++i) {
        // Each round opens a subscription, waits at most 1 ms and closes it by leaving the scope,
        // so opening, dropping and closing compete with Publish.
        auto sub = broker->Subscribe(4);
        auto [ctx, cancel] = pellix::WithTimeout(kBg, 1ms);
        (void)sub->Recv(ctx);
      }
    });
  }
  // Destroying the threads joins them, after which no subscription is left.
  threads.clear();
  EXPECT_EQ(broker->Len(), 0u);
}

// A reader that drains with TryRecv when told instead of waiting in Recv.
TEST(BrokerTest, ReadyTellsADrainingReaderOfEachEventAndOfItsEnd) {
  auto broker = NewBroker<ShareLinkEvent>();
  // A plain int is enough: the callback runs on the thread that publishes or ends, which is this
  // one.
  int told = 0;
  auto sub = broker->Subscribe(2, [&] { ++told; });
  // An empty queue on an open subscription is a success without a value, not an error.
  auto none = sub->TryRecv();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(told, 0);

  // Two calls for queued events and one for the drop make three.
  for (int i = 1; i <= 3; ++i) broker->Publish({"create", i});  // the third finds it full
  EXPECT_EQ(told, 3);
  EXPECT_EQ(broker->Len(), 0u);
  broker->Publish({"create", 4});  // no longer offered nor told
  EXPECT_EQ(told, 3);
  std::vector<int> got;
  pellix::Result<std::optional<ShareLinkEvent>> next;
  while ((next = sub->TryRecv()) && next->has_value()) got.push_back((*next)->n);
  EXPECT_EQ(got, Range(1, 2));
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(pellix::Is(next.error(), kSlowConsumer));

  // Ended by its owner: not told; TryRecv then gives "subscription closed".
  auto own = broker->Subscribe(2, [&] { ++told; });
  EXPECT_TRUE(own->Close().has_value());
  EXPECT_EQ(told, 3);
  auto closed = own->TryRecv();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "subscription closed");

  // Ended by the broker: told.
  auto ended = broker->Subscribe(2, [&] { ++told; });
  broker->CloseWithError(pellix::Error("shutting down"));
  EXPECT_EQ(told, 4);
  auto why = ended->TryRecv();
  ASSERT_FALSE(why.has_value());
  EXPECT_EQ(why.error().message(), "shutting down");
}

TEST(BrokerTest, DestroyingTheBrokerEndsOpenSubscriptions) {
  auto broker = NewBroker<ShareLinkEvent>();
  auto sub = broker->Subscribe(4);
  broker->Publish({"create", 1});
  // Releases the only owner, so the broker is destroyed here. The subscription shares ownership of
  // the hub, which keeps its own later close valid.
  broker.reset();
  auto [got, err] = Drain(*sub);
  EXPECT_EQ(got, std::vector<int>{1});
  EXPECT_TRUE(pellix::Is(err, kSubscriptionClosed));
}

}  // namespace
}  // namespace tavix::events
