#include "internal/wss/wss.h"

#include <atomic>
#include <condition_variable>
#include <map>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "brevane/pkg/notification/notification.h"
#include "brevane/pkg/ws/ws.h"
#include "internal/wss/rpc/metadata/metadata.h"

namespace tavix::wss {
namespace {

using namespace std::chrono_literals;
namespace yspv4 = brevane::yspv4;
namespace json = boost::json;
using rpc::server::Stream;

// Records every answer; tests wait for the ones they expect.
class FakeSender final : public rpc::server::Sender {
 public:
  pellix::Status Send(const std::string& key, std::string_view data) override {
    auto msg = yspv4::CreateMessage(data);
    EXPECT_TRUE(msg && msg->Header());
    std::lock_guard lock(mu_);
    sent_.push_back({key, *msg});
    cv_.notify_all();
    return pellix::Ok();
  }
  std::vector<std::pair<std::string, yspv4::Message>> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return sent_.size() >= n; })) << "got " << sent_.size();
    return sent_;
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, yspv4::Message>> sent_;
};

// The key the websocket server gives a client of user "user-of-<name>".
std::string Key(const std::string& name, std::string user = "") {
  brevane::ws::WSKey key{.user_id = user.empty() ? "user-of-" + name : user,
                         .forwarded_for = "10.0.0.1",
                         .platform = "web",
                         .created = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))};
  return key.String();
}

std::string RequestBytes(const std::string& id, const std::string& action, json::value payload = json::object()) {
  auto m = yspv4::New(yspv4::kRequest, {yspv4::WithID(id)});
  m.Header()->Add("action", json::string(action));
  m.SetBody(std::move(payload));
  return m.Bytes();
}
std::string CancelBytes(const std::string& id) { return yspv4::New("cancel", {yspv4::WithID(id)}).Bytes(); }

const json::value* H(const yspv4::Message& m, std::string_view key) { return m.Header()->Extra(key); }
std::int64_t Code(const yspv4::Message& m) { return H(m, "errorCode")->to_number<std::int64_t>(); }
std::string Error(const yspv4::Message& m) { return std::string(H(m, "error")->as_string()); }
std::string Body(const yspv4::Message& m) { return json::serialize(std::get<json::value>(m.Body())); }

// A latch the tests open from outside a handler.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait(const pellix::Context& ctx) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, ctx.token(), 10s, [&] { return open; });
  }
};

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<pellix::logger::MemoryWriter>();
    auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_);
    router_ = rpc::server::NewRouter(log);
    router_->Register({
        rpc::server::NewStreamingRPC("three",
                                     [](const pellix::Context&, const auto&, Stream& s) -> rpc::status::Result {
                                       for (int i = 1; i <= 3; ++i) s.Send(json::value{{"n", i}});
                                       return {};
                                     }),
        rpc::server::NewStreamingRPC("fail-after-two",
                                     [](const pellix::Context&, const auto& payload, Stream& s) -> rpc::status::Result {
                                       s.Send(json::value{{"n", 1}});
                                       s.Send(json::value{{"n", 2}});
                                       if (std::get<json::value>(payload).as_object().contains("plain")) {
                                         return std::unexpected(rpc::status::FromError(pellix::Error("disk gone")));
                                       }
                                       return std::unexpected(rpc::status::NewErrStatus(rpc::code::kNotFound, "no such drive", "E_NO_DRIVE"));
                                     }),
        rpc::server::NewStreamingRPC("whoami",
                                     [](const pellix::Context& ctx, const auto&, Stream& s) -> rpc::status::Result {
                                       s.Send(json::value{{"user", rpc::metadata::FromIncomingContext(ctx)->Get("userID")}});
                                       return {};
                                     }),
        rpc::server::NewStreamingRPC("until-cancelled",
                                     [this](const pellix::Context& ctx, const auto&, Stream& s) -> rpc::status::Result {
                                       const int now = ++running_;
                                       for (int seen = most_; now > seen && !most_.compare_exchange_weak(seen, now);) {
                                       }
                                       s.Send(json::value{{"n", 1}});
                                       gate_.Wait(ctx);
                                       --running_;
                                       s.Send(json::value{{"n", 2}});  // after a cancel: never sent
                                       return {};
                                     }),
    });
    sender_ = std::make_shared<FakeSender>();
    // The real source of user ids: the websocket server's client keys.
    handler_ = std::make_unique<MessageHandler>(
        rpc::server::NewHandler(log, router_, sender_, KeyUsers(brevane::notification::NewManager(nullptr)), 1 << 20), log,
        *pool_);
  }
  void TearDown() override {
    gate_.Open();
    handler_.reset();
  }

  bool Logged(std::string_view text) {
    for (const auto& l : logs_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void WaitLogged(std::string_view text) {
    for (int i = 0; i < 2000 && !Logged(text); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(Logged(text)) << text;
  }

  std::shared_ptr<pellix::logger::MemoryWriter> logs_;
  // Two requests at once, one waiting.
  std::unique_ptr<pellix::executor::Pool> pool_ =
      std::make_unique<pellix::executor::Pool>(pellix::executor::PoolOptions{.name = "wss-test", .workers = 2, .max_queued = 1});
  std::atomic<int> running_{0};
  std::atomic<int> most_{0};
  std::shared_ptr<rpc::server::Router> router_;
  std::shared_ptr<FakeSender> sender_;
  std::unique_ptr<MessageHandler> handler_;
  Gate gate_;
};

TEST_F(RpcTest, StreamOfThreeThenComplete) {
  handler_->Handle(Key("c1"), 2, RequestBytes("r1", "three"));
  const auto sent = sender_->WaitFor(4);
  ASSERT_EQ(sent.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].first, Key("c1"));
    EXPECT_EQ(sent[i].second.ID(), "r1");
    EXPECT_EQ(sent[i].second.Header()->type, "response");
    EXPECT_EQ(Code(sent[i].second), 0);
    EXPECT_EQ(Error(sent[i].second), "");
    EXPECT_EQ(Body(sent[i].second), fmt::format("{{\"n\":{}}}", i + 1));
    EXPECT_EQ(H(sent[i].second, "isComplete"), nullptr);
  }
  EXPECT_TRUE(H(sent[3].second, "isComplete")->as_bool());
  EXPECT_EQ(Body(sent[3].second), "{}");
}

TEST_F(RpcTest, FailuresCarryTheirStatus) {
  handler_->Handle(Key("c1"), 2, RequestBytes("r1", "fail-after-two"));
  auto sent = sender_->WaitFor(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Code(sent[2].second), 5);
  EXPECT_EQ(Error(sent[2].second), "no such drive");
  EXPECT_EQ(H(sent[2].second, "serviceErrCode")->as_string(), "E_NO_DRIVE");
  EXPECT_EQ(H(sent[2].second, "isComplete"), nullptr);
  EXPECT_EQ(Body(sent[2].second), "{}");

  handler_->Handle(Key("c1"), 2, RequestBytes("r2", "fail-after-two", json::object{{"plain", true}}));
  sent = sender_->WaitFor(6);
  EXPECT_EQ(Code(sent[5].second), 2);
  EXPECT_EQ(Error(sent[5].second), "disk gone");
  EXPECT_EQ(H(sent[5].second, "serviceErrCode"), nullptr);

  handler_->Handle(Key("c1"), 2, RequestBytes("r3", "nope"));
  sent = sender_->WaitFor(7);
  EXPECT_EQ(Code(sent[6].second), 12);
  EXPECT_EQ(Error(sent[6].second), "rpc not registered");
  WaitLogged("req r3 action nope not supported");
}

TEST_F(RpcTest, CallerWithoutUserIsRefusedBeforeItsMessageIsDecoded) {
  // A body that inflates past the handler's limit: a known caller's request is dropped as
  // unreadable; an unknown caller's is refused by its header alone.
  auto bomb = yspv4::New(yspv4::kRequest, {yspv4::WithID("r-bomb")});
  bomb.Header()->Add("action", json::string("three"));
  auto bomb_bytes = [&] {
    auto m = bomb.Binme();
    m.SetBody(brevane::binme::segment::ByteString{std::string(std::size_t{2} << 20, '\0')}, true);
    return m.Build();
  }();
  ASSERT_LT(bomb_bytes.size(), 64u * 1024);
  struct Case {
    const char* name;
    std::string key;
    std::string bytes;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"user not resolved at connection", Key("x", "unknown"), RequestBytes("r1", "three"), "r1"},
      {"key that does not parse", "not-a-key", RequestBytes("r2", "three"), "r2"},
      {"empty user", "_10.0.0.1_web_2026-01-01T00:00:00Z", RequestBytes("r3", "three"), "r3"},
      {"body never decoded", Key("x", "unknown"), bomb_bytes, "r-bomb"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    handler_->Handle(cases[i].key, 2, cases[i].bytes);
    auto sent = sender_->WaitFor(i + 1);
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent[i].first, cases[i].key);
    EXPECT_EQ(sent[i].second.ID(), cases[i].id);
    EXPECT_EQ(Code(sent[i].second), 16);
    EXPECT_EQ(Error(sent[i].second), "unkown user");
  }
  handler_->Handle(Key("c1"), 2, bomb_bytes);
  WaitLogged("unrecognizable payload, skip it");
  handler_.reset();  // every task done
  EXPECT_EQ(sender_->Count(), cases.size());
}

TEST_F(RpcTest, RequestsRunOnTheBoundedPoolAndCancelsOvertakeThem) {
  // Two run, one waits for a worker, the fourth is refused at once.
  handler_->Handle(Key("c1"), 2, RequestBytes("r1", "until-cancelled"));
  sender_->WaitFor(1);  // running: its worker no longer counts as waiting
  handler_->Handle(Key("c1"), 2, RequestBytes("r2", "until-cancelled"));
  sender_->WaitFor(2);
  for (const char* id : {"r3", "r4"}) handler_->Handle(Key("c1"), 2, RequestBytes(id, "until-cancelled"));
  auto sent = sender_->WaitFor(3);
  std::map<std::string, std::vector<std::int64_t>> codes;
  for (const auto& [key, m] : sent) codes[m.ID()].push_back(Code(m));
  EXPECT_EQ(codes["r4"], std::vector<std::int64_t>{8});
  EXPECT_EQ(codes["r1"].size() + codes["r2"].size(), 2u) << "the first item of each running request";
  EXPECT_TRUE(codes["r3"].empty());
  // Cancels are taken at once although no worker is free: the waiting request ends
  // before it starts, the running one at its cancel.
  handler_->Handle(Key("c1"), 2, CancelBytes("r3"));
  handler_->Handle(Key("c1"), 2, CancelBytes("r1"));
  sent = sender_->WaitFor(5);
  codes.clear();
  for (const auto& [key, m] : sent) codes[m.ID()].push_back(Code(m));
  EXPECT_EQ(codes["r1"], (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(codes["r3"], std::vector<std::int64_t>{1});
  gate_.Open();
  sent = sender_->WaitFor(7);

  EXPECT_TRUE(H(sent.back().second, "isComplete")->as_bool());
  EXPECT_EQ(sent.back().second.ID(), "r2");
  EXPECT_EQ(most_.load(), 2) << "never more requests at once than the pool's workers";
}

TEST_F(RpcTest, HandlerSeesTheCallersUser) {
  handler_->Handle(Key("c7"), 2, RequestBytes("r1", "whoami"));
  auto sent = sender_->WaitFor(2);
  EXPECT_EQ(Body(sent[0].second), R"({"user":"user-of-c7"})");
}

TEST_F(RpcTest, CancelEndsTheStreamWithCanceled) {
  handler_->Handle(Key("c1"), 2, RequestBytes("r1", "until-cancelled"));
  sender_->WaitFor(1);
  // Another connection using the same id cancels nothing.
  handler_->Handle(Key("c2"), 2, CancelBytes("r1"));
  handler_->Handle(Key("c1"), 2, CancelBytes("never-sent"));
  WaitLogged("receive cancel: never-sent");
  handler_->Handle(Key("c1"), 2, CancelBytes("r1"));
  const auto sent = sender_->WaitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Code(sent[1].second), 1);
  EXPECT_EQ(Error(sent[1].second), "");
  EXPECT_EQ(sent[1].first, Key("c1"));
  handler_.reset();
  EXPECT_EQ(sender_->Count(), 2u);  // the item produced after the cancel was dropped
}

TEST_F(RpcTest, ForeignCancelLeavesTheStreamRunning) {
  handler_->Handle(Key("c1"), 2, RequestBytes("r1", "until-cancelled"));
  sender_->WaitFor(1);
  handler_->Handle(Key("c2"), 2, CancelBytes("r1"));
  WaitLogged("receive cancel: r1");
  gate_.Open();
  const auto sent = sender_->WaitFor(3);
  EXPECT_EQ(Body(sent[1].second), "{\"n\":2}");
  EXPECT_TRUE(H(sent[2].second, "isComplete")->as_bool());
}

TEST_F(RpcTest, UnusableMessagesAreDropped) {
  auto no_id = yspv4::New(yspv4::kRequest, {yspv4::WithID("")});
  const std::vector<std::pair<std::pair<int, std::string>, std::string>> cases{
      {{1, RequestBytes("r1", "three")}, "not a binary message, ignore it, userID: user-of-c1"},
      {{2, "garbage"}, "unrecognizable payload, skip it, userID: user-of-c1"},
      {{2, no_id.Bytes()}, "Missing message id, userID: user-of-c1"},
      {{2, yspv4::New(yspv4::kEvent, {yspv4::WithID("e1")}).Bytes()}, "Unsupported message type: event"},
  };
  for (const auto& [msg, log] : cases) {
    handler_->Handle(Key("c1"), msg.first, msg.second);
    WaitLogged(log);
  }
  handler_.reset();
  EXPECT_EQ(sender_->Count(), 0u);
}

}  // namespace
}  // namespace tavix::wss
