/*
 * Checks delivery from the manager to connected clients: who receives an event, how the message is
 * laid out, and how often connections are listed. A fake client registry takes the place of real
 * connections and records the bytes sent under each connection key, which the tests count or
 * decode. Two tests at the end need no connections: one covers how a notification drops repeated
 * recipients, the other the status texts given to clients.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/notification/manager.h"
#include "internal/notification/notificationtest/clients.h"
#include "internal/notification/notificationtest/quiet_deps.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;

using notificationtest::Decode;
using notificationtest::FakeClients;

// Fixed ids of three users, in the same text form in which recipients are listed in events.
const std::string kAnn = "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a";
const std::string kBob = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
const std::string kCid = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";

// Gives each test a fresh registry and a manager working on it. clients_ must be declared before
// m_, because members are initialized in order of declaration and m_ is built from it.
class DeliveryTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClients> clients_ = std::make_shared<FakeClients>();
  Manager m_{notificationtest::Quiet(Deps{.clients = clients_})};

  // Counts the messages sent to a connection. It uses find rather than the index operator, so that
  // asking about a connection that got nothing yields 0 and adds no entry to the record.
  std::size_t Got(const std::string& key) const {
    auto it = clients_->sent.find(key);
    return it == clients_->sent.end() ? 0 : it->second.size();
  }
};

// Runs each case on a registry and manager of its own, so counts do not carry over from one case
// to the next.
TEST_F(DeliveryTest, WhoReceivesWhat) {
  struct Case {
    std::string name;
    bool to_all;
    std::vector<std::string> to;
    // Messages per connection of ann (two), bob (one), cid (one) and an anonymous one.
    std::vector<std::size_t> want;
  };
  // In the case with a user named twice, ann, bob, ann gives {1, 1, 1, 0, 0}: one message on each
  // of ann's two connections and one on bob's, none doubled by the second mention.
  const std::vector<Case> cases = {
      {"for all: every connection, recipients or not", true, {}, {1, 1, 1, 1, 1}},
      {"empty list and not for all: nobody", false, {}, {0, 0, 0, 0, 0}},
      {"one user with two connections: both", false, {kAnn}, {1, 1, 0, 0, 0}},
      {"a user named twice: one copy per connection", false, {kAnn, kBob, kAnn}, {1, 1, 1, 0, 0}},
      {"a recipient without a connection: nothing to anyone else", false, {"9b3c2d1e-0000-4000-8000-000000000001"},
       {0, 0, 0, 0, 0}},
      {"the anonymous user part never matches a recipient", false, {"unknown"}, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced in the fixture because Got reads clients_. The fixture's m_ still holds the old
    // registry, hence the local manager below.
    clients_ = std::make_shared<FakeClients>();
    Manager m{notificationtest::Quiet(Deps{.clients = clients_})};
    const std::vector<std::string> keys = {clients_->Connect(kAnn), clients_->Connect(kAnn), clients_->Connect(kBob),
                                           clients_->Connect(kCid), clients_->Connect("unknown")};
    // A connection whose key does not have the usual form. It can match no recipient, yet an event
    // for all must reach it too, which the last check of the loop expects.
    clients_->ConnectRaw("not-a-key");
    Base b(pellix::logger::Discard());
    b.AddEvent("SOME_EVENT", c.to_all, c.to, json::object{{"k", 1}});
    m.NotifyClients(b.Take());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(Got(keys[i]), c.want[i]) << "connection " << i;
    EXPECT_EQ(Got("not-a-key"), c.to_all ? 1u : 0u);
  }
}

TEST_F(DeliveryTest, TheMessageIsAnEventWithTheBodyAsJSON) {
  const auto key = clients_->Connect(kAnn);
  // Goes through a builder and Publish, whereas the other delivery tests call NotifyClients with
  // ready events.
  m_.Publish(m_.NewUserNotification(kAnn, "RESOURCE_BATCH_OP_COMPLETED", json::object{{"asyncID", "op"}, {"failed", json::array()}}));
  ASSERT_EQ(Got(key), 1u);
  auto d = Decode(clients_->sent[key][0]);
  std::vector<std::string> keys;
  for (const auto& kv : d.header) keys.emplace_back(kv.key());
  // The comparison is on a vector, so it fixes the order of the header fields as well as their
  // names, and an added field fails it.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "timestamp", "type"}));
  EXPECT_EQ(d.header.at("type"), "event");
  EXPECT_EQ(d.header.at("name"), "RESOURCE_BATCH_OP_COMPLETED");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The timestamp is in whole seconds. Five seconds of difference either way are allowed, since
  // the clock moves on between sending and checking.
  EXPECT_LE(std::abs(d.header.at("timestamp").to_number<std::int64_t>() - now), 5);
  EXPECT_EQ(d.body, (json::object{{"asyncID", "op"}, {"failed", json::array()}}));
}

TEST_F(DeliveryTest, AnAbsentBodyArrivesAsAnEmptyObject) {
  const auto key = clients_->Connect(kAnn);
  // The null body stands for an event without data; clients are still to get an object that they
  // can read fields from.
  m_.NotifyClients({event::Event("AD_SMB_SETUP", false, {kAnn}, nullptr)});
  ASSERT_EQ(Got(key), 1u);
  auto d = Decode(clients_->sent[key][0]);
  EXPECT_EQ(d.body, json::object());
}

TEST_F(DeliveryTest, EveryMessageHasANewID) {
  const auto key = clients_->Connect(kAnn);
  const event::Event e("X", false, {kAnn}, json::object());
  // The same event twice in one call and once more in another, so an id tied to the event or to
  // the call would show up as a repeat: three messages must give three ids.
  m_.NotifyClients({e, e});
  m_.NotifyClients({e});
  ASSERT_EQ(Got(key), 3u);
  std::set<std::string> ids;
  for (const auto& bytes : clients_->sent[key]) ids.insert(std::string(Decode(bytes).header.at("id").as_string()));
  EXPECT_EQ(ids.size(), 3u);
}

// Guards the cost of delivery: listing the connections for each recipient would give 100 calls
// instead of 2.
TEST_F(DeliveryTest, ConnectionsAreListedOncePerEventHoweverManyRecipients) {
  std::vector<std::string> to;
  for (int i = 0; i < 50; ++i) {
    // The number is padded to twelve digits, so 7 gives 00000000-0000-4000-8000-000000000007 and
    // each recipient has a distinct id.
    to.push_back(fmt::format("00000000-0000-4000-8000-{:012}", i));
    clients_->Connect(to.back());
  }
  m_.NotifyClients({event::Event("X", false, to, json::object()), event::Event("Y", false, to, json::object())});
  EXPECT_EQ(clients_->clients_calls, 2);
  std::size_t total = 0;
  for (const auto& [k, v] : clients_->sent) total += v.size();
  // Two events for 50 users with one connection each make 100 messages, which shows that the low
  // call count did not come from skipped recipients.
  EXPECT_EQ(total, 100u);
}

TEST(BaseNotification, RepeatedRecipientsAreDroppedKeepingTheFirstOrder) {
  Base b(pellix::logger::Discard());
  // bob, ann, bob, cid, ann must become bob, ann, cid: the later mentions go, and the order is not
  // sorted.
  b.AddEvent("X", false, {kBob, kAnn, kBob, kCid, kAnn}, nullptr);
  auto events = b.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].To(), (std::vector<std::string>{kBob, kAnn, kCid}));
}

// The first three texts are translated and the last two pass through unchanged, so a test of the
// changed ones alone would miss a damaged default.
TEST(JobStatus, ClientsGetTheirOwnStatusTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"in-progress", "running"},
                                                                  {"partially-successful", "partiallySucceeded"},
                                                                  {"skipped", "skip"},
                                                                  {"succeeded", "succeeded"},
                                                                  {"failed", "failed"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(ClientJobStatus(in), want) << in;
}

}  // namespace
}  // namespace tavix::notification
