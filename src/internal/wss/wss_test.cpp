#include "internal/wss/wss.h"

#include <condition_variable>
#include <map>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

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

class FakeUsers final : public rpc::server::MessageHelper {
 public:
  pellix::Result<std::string> GetUserIDFromKey(const std::string& key) const override {
    if (key.starts_with("anon")) return pellix::Fail(pellix::Error("user not found"));
    return "user-of-" + key;
  }
};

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
                                       s.Send(json::value{{"n", 1}});
                                       gate_.Wait(ctx);
                                       s.Send(json::value{{"n", 2}});  // after a cancel: never sent
                                       return {};
                                     }),
    });
    sender_ = std::make_shared<FakeSender>();
    handler_ = New(rpc::server::NewHandler(log, router_, sender_, std::make_shared<FakeUsers>()), log);
  }
  void TearDown() override { handler_.reset(); }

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
  std::shared_ptr<rpc::server::Router> router_;
  std::shared_ptr<FakeSender> sender_;
  std::unique_ptr<MessageHandler> handler_;
  Gate gate_;
};

TEST_F(RpcTest, StreamOfThreeThenComplete) {
  handler_->Handle("c1", 2, RequestBytes("r1", "three"));
  const auto sent = sender_->WaitFor(4);
  ASSERT_EQ(sent.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].first, "c1");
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
  handler_->Handle("c1", 2, RequestBytes("r1", "fail-after-two"));
  auto sent = sender_->WaitFor(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Code(sent[2].second), 5);
  EXPECT_EQ(Error(sent[2].second), "no such drive");
  EXPECT_EQ(H(sent[2].second, "serviceErrCode")->as_string(), "E_NO_DRIVE");
  EXPECT_EQ(H(sent[2].second, "isComplete"), nullptr);
  EXPECT_EQ(Body(sent[2].second), "{}");

  handler_->Handle("c1", 2, RequestBytes("r2", "fail-after-two", json::object{{"plain", true}}));
  sent = sender_->WaitFor(6);
  EXPECT_EQ(Code(sent[5].second), 2);
  EXPECT_EQ(Error(sent[5].second), "disk gone");
  EXPECT_EQ(H(sent[5].second, "serviceErrCode"), nullptr);

  handler_->Handle("c1", 2, RequestBytes("r3", "nope"));
  sent = sender_->WaitFor(7);
  EXPECT_EQ(Code(sent[6].second), 12);
  EXPECT_EQ(Error(sent[6].second), "rpc not registered");
  WaitLogged("req r3 action nope not supported");
}

TEST_F(RpcTest, CallerWithoutUserIsRefused) {
  handler_->Handle("anon-1", 2, RequestBytes("r1", "three"));
  auto sent = sender_->WaitFor(1);
  EXPECT_EQ(Code(sent[0].second), 16);
  EXPECT_EQ(Error(sent[0].second), "unkown user");
  handler_.reset();  // every thread done
  EXPECT_EQ(sender_->Count(), 1u);
}

TEST_F(RpcTest, HandlerSeesTheCallersUser) {
  handler_->Handle("c7", 2, RequestBytes("r1", "whoami"));
  auto sent = sender_->WaitFor(2);
  EXPECT_EQ(Body(sent[0].second), R"({"user":"user-of-c7"})");
}

TEST_F(RpcTest, CancelEndsTheStreamWithCanceled) {
  handler_->Handle("c1", 2, RequestBytes("r1", "until-cancelled"));
  sender_->WaitFor(1);
  // Another connection using the same id cancels nothing.
  handler_->Handle("c2", 2, CancelBytes("r1"));
  handler_->Handle("c1", 2, CancelBytes("never-sent"));
  WaitLogged("receive cancel: never-sent");
  handler_->Handle("c1", 2, CancelBytes("r1"));
  const auto sent = sender_->WaitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Code(sent[1].second), 1);
  EXPECT_EQ(Error(sent[1].second), "");
  EXPECT_EQ(sent[1].first, "c1");
  handler_.reset();
  EXPECT_EQ(sender_->Count(), 2u);  // the item produced after the cancel was dropped
}

TEST_F(RpcTest, ForeignCancelLeavesTheStreamRunning) {
  handler_->Handle("c1", 2, RequestBytes("r1", "until-cancelled"));
  sender_->WaitFor(1);
  handler_->Handle("c2", 2, CancelBytes("r1"));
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
    handler_->Handle("c1", msg.first, msg.second);
    WaitLogged(log);
  }
  handler_.reset();
  EXPECT_EQ(sender_->Count(), 0u);
}

}  // namespace
}  // namespace tavix::wss
