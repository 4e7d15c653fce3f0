/*
 * These tests drive the dispatcher mostly through direct pushes with no event manager, and one
 * goes through a real event manager subscription. Handlers write to a locked recorder or an
 * atomic, and gates hold a lane busy at a known point, so order, parallelism, time-out and close
 * can be checked without relying on sleeps. Recorders, gates and the event manager are declared
 * before the dispatcher because its handlers refer to them and its destructor still closes the
 * lanes when an assertion ends a test early.
 */
#include "internal/userevent/userevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "brevane/application/event_manager.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/join_guard.h"
#include "pellix/testing/matchers.h"
#include "pkg/tvorm/codec.h"

namespace tavix::userevent {
namespace {

using namespace std::chrono_literals;
using pellix::testing::Eventually;
using pellix::testing::Gate;

// Sets user_id directly because Push does no decoding. The seq number lets a handler tell events
// of the same user apart.
UserChangedEventBody Event(const Uuid& id, std::string action, int seq = 0) {
  UserChangedEventBody e;
  e.action = std::move(action);
  e.user_id = id;
  e.user = {{"id", tvorm::ToString(id)}, {"seq", seq}};
  return e;
}

// Two ids whose lanes differ among `lanes`.
std::pair<Uuid, Uuid> IdsInDifferentLanes(std::size_t lanes) {
  // Needs at least 2 lanes: with one, both ids map to lane 0 and the loop would never end. With 4
  // lanes about three tries in four succeed.
  Uuid a = tvorm::NewUuid();
  for (;;) {
    Uuid b = tvorm::NewUuid();
    if (LaneOf(a, lanes) != LaneOf(b, lanes)) return {a, b};
  }
}

// Lane threads add while the test thread polls, so both sides lock, and Get returns a copy that
// stays stable during a comparison.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;  // "<handler>:<user>:<seq>"
  void Add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(LaneOf, NilGoesToLaneZeroAndOthersHashOverTheBytes) {
  struct Case {
    std::string id;
    std::size_t lanes;
    std::size_t want;
  };
  // FNV-1a of 6b6a37e5-... is 3305086322.
  for (const Case& c : std::vector<Case>{{"00000000-0000-0000-0000-000000000000", 4, 0},
                                         {"6b6a37e5-d7f6-4316-98d1-93dab88a9472", 4, 2},
                                         {"6b6a37e5-d7f6-4316-98d1-93dab88a9472", 7, 6},
                                         {"6b6a37e5-d7f6-4316-98d1-93dab88a9472", 1, 0}}) {
    // 3305086322 is 4 * 826271580 + 2 and 7 * 472155188 + 6, hence lanes 2 and 6. A single lane
    // gives 0 without hashing.
    EXPECT_EQ(LaneOf(*tvorm::ParseUuid(c.id), c.lanes), c.want) << c.id << " over " << c.lanes;
  }
}

// The record has no "_actor" and an empty "meta", so the actor comes from "user_id". The
// "unique_id" is there to show that it is not taken for the id.
TEST(DecodeEventBody, ReadsTheRecordsIdAndTheActor) {
  const std::string id = "6b6a37e5-d7f6-4316-98d1-93dab88a9472";
  auto body = DecodeEventBody(boost::json::value{
      {"action", "add"}, {"user", {{"id", id}, {"unique_id", "other"}, {"meta", ""}, {"user_id", "actor-1"}}}});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->action, "add");
  EXPECT_EQ(tvorm::ToString(body->user_id), id);
  EXPECT_EQ(body->ActorID(), "actor-1");

  // An empty action and a record without an id are accepted; only values of the wrong kind are
  // refused.
  auto empty = DecodeEventBody(boost::json::value{{"action", ""}, {"user", boost::json::object()}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->user_id.is_nil());

  // One case for each refusal: a payload that is no object, a numeric action, an id that is no
  // UUID and a user that is a text.
  for (const auto& bad : {boost::json::value("text"), boost::json::value{{"action", 1}},
                          boost::json::value{{"user", {{"id", "not-a-uuid"}}}}, boost::json::value{{"user", "x"}}}) {
    EXPECT_FALSE(DecodeEventBody(bad)) << boost::json::serialize(bad);
  }
}

// The user has a single lane, so 50 events through 3 handlers must give exactly 150 entries, with
// all three handlers done with one event before the next begins.
TEST(Dispatcher, OneUsersEventsRunInOrderThroughEveryHandlerInRegistrationOrder) {
  Recorder rec;
  auto d = New(nullptr, nullptr, 4);
  for (std::string name : {"group", "acl", "userService"}) {
    d->Register(name, [&rec, name](const UserChangedEventBody& e) {
      rec.Add(name + ":" + std::to_string(e.user.at("seq").as_int64()));
    });
  }
  const Uuid user = tvorm::NewUuid();
  for (int i = 0; i < 50; ++i) d->Push(Event(user, "update", i));
  ASSERT_TRUE(Eventually([&] { return rec.Get().size() == 150; }));
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    for (std::string name : {"group", "acl", "userService"}) want.push_back(name + ":" + std::to_string(i));
  }
  EXPECT_EQ(rec.Get(), want);
  d->Close();
}

TEST(Dispatcher, UsersOfDifferentLanesRunInParallel) {
  // The ids must hash to different lanes, or b's event would queue behind a's handler and could
  // not open the gate it waits for.
  auto [a, b] = IdsInDifferentLanes(4);
  Gate b_ran;
  std::atomic<bool> a_saw_b{false};
  auto d = New(nullptr, nullptr, 4);
  d->Register("h", [&, a = a](const UserChangedEventBody& e) {
    if (e.user_id == a) {
      // Waits for b's event, which only a second lane can deliver meanwhile.
      a_saw_b = b_ran.Wait(20s);
    } else {
      b_ran.Open();
    }
  });
  d->Push(Event(a, "update"));
  d->Push(Event(b, "update"));
  ASSERT_TRUE(Eventually([&] { return a_saw_b.load(); }));
  d->Close();
}

// Both events meet the throwing handler first, so "1" shows that the next handler still ran and
// "2" that the lane went on.
TEST(Dispatcher, AThrowingHandlerDoesNotStopTheNextOneOrTheLane) {
  Recorder rec;
  auto d = New(nullptr, nullptr, 2);
  d->Register("bad", [](const UserChangedEventBody&) { throw std::runtime_error("boom"); });
  d->Register("good", [&](const UserChangedEventBody& e) { rec.Add(std::to_string(e.user.at("seq").as_int64())); });
  const Uuid user = tvorm::NewUuid();
  d->Push(Event(user, "add", 1));
  d->Push(Event(user, "delete", 2));
  ASSERT_TRUE(Eventually([&] { return rec.Get().size() == 2; }));
  EXPECT_EQ(rec.Get(), (std::vector<std::string>{"1", "2"}));
  d->Close();
}

TEST(Dispatcher, DoRunsAfterTheUsersQueuedEventsAndReturnsTheTasksResult) {
  Recorder rec;
  Gate release;
  auto d = New(nullptr, nullptr, 4);
  d->Register("h", [&](const UserChangedEventBody& e) {
    release.Wait();
    rec.Add("event" + std::to_string(e.user.at("seq").as_int64()));
  });
  const Uuid user = tvorm::NewUuid();
  d->Push(Event(user, "update", 1));
  d->Push(Event(user, "update", 2));
  // The handler is held until this thread opens the gate, so the main thread can reach Do while
  // events may still be queued. The expected order holds however the two threads interleave.
  std::thread opener([&] { release.Open(); });
  // A timeout of 0 waits without limit, so the outcome does not depend on how fast the lane is.
  auto st = d->Do(user, 0ms, [&]() -> pellix::Status {
    rec.Add("task");
    return pellix::Failf("task failed");
  });
  opener.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "task failed");
  EXPECT_EQ(rec.Get(), (std::vector<std::string>{"event1", "event2", "task"}));
  d->Close();
}

TEST(Dispatcher, DoTimesOutWhileTheLaneIsBusyAndTheAbandonedTaskNeverRuns) {
  Gate busy, release;
  std::atomic<int> runs{0};
  auto d = New(nullptr, nullptr, 1);
  d->Register("h", [&](const UserChangedEventBody&) {
    busy.Open();
    release.Wait();
  });
  const Uuid user = tvorm::NewUuid();
  d->Push(Event(user, "update"));
  // Waits until the handler occupies the only lane. Without this the task could not be relied on
  // to stay queued for the whole 20 ms.
  ASSERT_TRUE(busy.Wait());
  auto st = d->Do(user, 20ms, [&] {
    ++runs;
    return pellix::Ok();
  });
  EXPECT_THAT(st, pellix::testing::ErrorIs(kTimedOut));
  release.Open();
  // The lane reaches the abandoned task before this one, and skips it.
  EXPECT_TRUE(d->Do(user, 0ms, [] { return pellix::Ok(); }));
  // The second Do shares the lane and has returned, so the abandoned item has already been passed
  // and the count can no longer change.
  EXPECT_EQ(runs.load(), 0);
  d->Close();
}

// The exception becomes a status carrying its text, and the caller is not left waiting. After
// Close, Do refuses before it queues anything.
TEST(Dispatcher, DoReportsAThrowingTaskAndAClosedDispatcher) {
  auto d = New(nullptr, nullptr, 2);
  auto st = d->Do(tvorm::NewUuid(), 0ms, []() -> pellix::Status { throw std::runtime_error("bad"); });
  EXPECT_THAT(st, pellix::testing::ErrorIs(kTaskPanicked));
  EXPECT_EQ(st.error().message(), "userevent: task panicked: bad");
  d->Close();
  EXPECT_THAT(d->Do(tvorm::NewUuid(), 0ms, [] { return pellix::Ok(); }), pellix::testing::ErrorIs(kDispatcherClosed));
}

TEST(Dispatcher, CloseWakesAWaitingDoJoinsTheRunningItemAndDropsThePendingOnes) {
  Gate busy, release;
  std::atomic<int> delivered{0};
  auto d = New(nullptr, nullptr, 1);
  d->Register("h", [&](const UserChangedEventBody&) {
    busy.Open();
    release.Wait();
    ++delivered;
  });
  const Uuid user = tvorm::NewUuid();
  for (int i = 0; i < 3; ++i) d->Push(Event(user, "update", i));
  ASSERT_TRUE(busy.Wait());
  pellix::Status waited;
  std::thread doer([&] { waited = d->Do(user, 0ms, [] { return pellix::Ok(); }); });
  // If an assertion leaves the test early, these two calls let doer finish: the handler is
  // released and the close wakes the waiting Do.
  pellix::testing::JoinGuard join(doer, [&] {
    release.Open();
    d->Close();
  });
  // The first of the 3 events is in the handler, so 2 events plus Do's task make 3. Reaching that
  // count shows the task is queued before the close starts.
  ASSERT_TRUE(Eventually([&] { return d->Pending() == 3; }));
  // Close runs on its own thread because it waits for the handler, which is blocked until the main
  // thread opens release below.
  std::thread closer([&] { d->Close(); });
  doer.join();  // woken by Close while the lane is still busy
  EXPECT_THAT(waited, pellix::testing::ErrorIs(kDispatcherClosed));
  release.Open();
  closer.join();
  // Only the item that was running is delivered. The 2 events and the task are never taken and
  // still count as pending.
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_EQ(d->Pending(), 3u);
}

TEST(Dispatcher, ReceivesTheUserChangedEventAndFoldsAnEqualBody) {
  brevane::application::EventManager events;
  Recorder rec;
  auto d = New(&events, nullptr, 4);
  d->Register("h", [&](const UserChangedEventBody& e) { rec.Add(e.action); });
  auto subject = events.Subject(std::string(brevane::application::kUserChangedEvent));
  ASSERT_NE(subject, nullptr);
  const std::string id = tvorm::ToString(tvorm::NewUuid());
  subject->Update(boost::json::value{{"action", "add"}, {"user", {{"id", id}}}});
  subject->Update(boost::json::value{{"action", "add"}, {"user", {{"id", id}}}});  // equal: folded
  subject->Update(boost::json::value{{"action", "update"}, {"user", {{"id", id}, {"first_name", "A"}}}});
  subject->Update(boost::json::value{{"action", "update"}, {"user", {{"id", "bad"}}}});  // refused, logged
  // Four updates yield two deliveries: the equal one is folded and the one with a bad id fails to
  // decode. Both remaining events share an id and therefore a lane, so their order is fixed.
  ASSERT_TRUE(Eventually([&] { return rec.Get().size() == 2; }));
  d->Close();
  subject->Update(boost::json::value{{"action", "delete"}, {"user", {{"id", id}}}});  // after Close: not received
  EXPECT_EQ(rec.Get(), (std::vector<std::string>{"add", "update"}));
}

}  // namespace
}  // namespace tavix::userevent
