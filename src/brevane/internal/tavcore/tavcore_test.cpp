#include "brevane/internal/tavcore/tavcore.h"

#include <condition_variable>
#include <map>

#include <boost/json/parse.hpp>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "brevane/pkg/yspv4/message/event/event.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"
#include "pellix/websocket/wstest/server.h"
#include "tavix/core/console/v1/api.grpc.pb.h"

namespace brevane::tavcore {
namespace {

namespace json = boost::json;
namespace console = tavix::core::console::v1;
namespace response = yspv4::message::response;
using namespace std::chrono_literals;
using pellix::websocket::wstest::Mode;
using pellix::websocket::wstest::Server;

constexpr auto kWait = 20s;

// The stand-in core: answers YSP4 requests by action.
class FakeCore {
 public:
  explicit FakeCore(std::string name = "Office", unsigned short port = 0)
      : name_(std::move(name)), server_(Mode::kRespond, [this](std::string_view bytes) { return Answer(bytes); }, port) {}

  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  unsigned short port() const { return server_.port(); }
  void SetName(std::string name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
  }
  // Leaves "info" unanswered.
  void SilenceInfo() {
    std::lock_guard lock(mu_);
    silent_info_ = true;
  }
  // Waits until `n` "info" requests have come in.
  bool WaitInfoRequests(int n) {
    std::unique_lock lock(mu_);
    return info_cv_.wait_for(lock, kWait, [&] { return info_requests_ >= n; });
  }
  // Makes "info" answer with an uptime the client cannot decode.
  void BreakInfo() {
    std::lock_guard lock(mu_);
    broken_ = true;
  }

 private:
  std::vector<std::string> Answer(std::string_view bytes) {
    auto m = yspv4::CreateMessage(bytes);
    if (!m || !m->Header()) return {};
    const auto* action = m->Header()->Extra("action");
    std::string what = action && action->is_string() ? std::string(action->get_string()) : "";
    const std::string id = m->ID();
    if (what == "info") {
      auto r = response::New(id, 0, "");
      std::lock_guard lock(mu_);
      ++info_requests_;
      info_cv_.notify_all();
      if (silent_info_) return {};
      if (broken_) {
        r.SetResult(json::object{{"name", "Broken"}, {"uptime", "12"}});
        return {r.Bytes()};
      }
      r.SetResult(json::object{{"name", name_},
                               {"mac", "00:11:22:33:44:55"},
                               {"isSetup", true},
                               {"timezone", "Europe/Zurich"},
                               {"owner", json::object{{"id", "5e8a2e60-7b4e-4c8a-9a57-0d6f3c1e2b11"}}},
                               {"firmware", json::object{{"token", "t"}, {"releaseChannel", "release"}}}});
      return {r.Bytes()};
    }
    if (what == "fail") return {response::New(id, 2, "not found").Bytes()};
    if (what == "getUserById") return {response::New(id, 2, "user not found").Bytes()};
    if (what == "twice") {
      auto first = response::New(id, 0, "");
      first.SetResult(std::string("first"));
      auto second = response::New(id, 0, "");
      second.SetResult(std::string("second"));
      return {first.Bytes(), second.Bytes()};
    }
    if (what == "emit") {
      auto e = yspv4::message::event::New("userChanged");
      e.SetPayload(json::object{{"id", "u1"}});
      auto other = yspv4::message::event::New("nobodyListens");
      return {e.Bytes(), e.Bytes(), other.Bytes(), "not a message", response::New(id, 0, "ignored error text").Bytes()};
    }
    return {};  // "silent": no reply
  }

  std::mutex mu_;
  std::condition_variable info_cv_;
  std::string name_;
  bool broken_ = false;
  bool silent_info_ = false;
  int info_requests_ = 0;
  Server server_;
};

// Streams one status and ends; the client re-opens the stream.
class StatusService final : public console::ConsoleAPI::Service {
  grpc::Status ConsoleStatus(grpc::ServerContext*, const console::ConsoleStatusRequest*,
                             grpc::ServerWriter<console::ConsoleStatusResponse>* writer) override {
    console::ConsoleStatusResponse status;
    status.set_state(console::STATE_RUNNING);
    status.mutable_networking()->set_mac("00:11:22:33:44:55");
    writer->Write(status);
    return grpc::Status::OK;
  }
};

// Values a feed delivered, awaitable.
template <typename T>
class Seen {
 public:
  explicit Seen(const Feed<T>& feed) {
    feed->Register(pellix::observer::subscriber::New<T>([this](const T& v) {
      {
        std::lock_guard lock(mu_);
        values_.push_back(v);
      }
      cv_.notify_all();
    }));
  }
  bool WaitCount(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return values_.size() >= n; });
  }
  std::vector<T> values() {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

class TavCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpc_port_);
    builder.RegisterService(&status_service_);
    grpc_server_ = builder.BuildAndStart();
    events_["userChanged"] = pellix::observer::subject::New<EventBody>(std::nullopt);
  }
  void TearDown() override { grpc_server_->Shutdown(); }

  std::unique_ptr<TavCore> Make(std::string host, pellix::logger::LoggerPtr log = pellix::logger::Discard()) {
    Settings s;
    s.host = std::move(host);
    s.grpc_address = "127.0.0.1:" + std::to_string(grpc_port_);
    s.retry_interval = 50ms;
    s.websocket.retry_delay = 100ms;
    auto lookup = [this](const std::string& name) -> std::shared_ptr<EventSubject> {
      auto it = events_.find(name);
      return it == events_.end() ? nullptr : it->second;
    };
    return New(s, lookup, std::move(log));
  }

  StatusService status_service_;
  int grpc_port_ = 0;
  std::unique_ptr<grpc::Server> grpc_server_;
  std::map<std::string, std::shared_ptr<EventSubject>> events_;
};

TEST_F(TavCoreTest, WithoutConnectionRequestsFailAtOnce) {
  auto core = Make("127.0.0.1:1");
  auto outcome = core->SendYSP4Request(yspv4::message::request::New("info"))->Wait();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "websocket is not connected");
  EXPECT_EQ(core->SysInfoSnapshot(), system::Info{});
  core->Disconnect();  // before Connect: nothing to do
}

TEST_F(TavCoreTest, FeedsRequestsAndEvents) {
  FakeCore fake;
  auto core = Make(fake.host());
  Seen<system::System> systems(core->SystemPublic());
  Seen<system::Firmware> firmware(core->Firmware());
  Seen<ConsoleStatus> statuses(core->ConsoleStatusFeed());
  Seen<EventBody> user_changes(events_["userChanged"]);
  core->Connect();

  ASSERT_TRUE(systems.WaitCount(1));
  EXPECT_EQ(systems.values()[0], (system::System{"Office", "Europe/Zurich", ""}));
  auto facts = core->SysInfoSnapshot();
  EXPECT_EQ(facts.mac, "00:11:22:33:44:55");
  EXPECT_TRUE(facts.is_setup);
  EXPECT_FALSE(facts.owner.id.is_nil());
  ASSERT_TRUE(firmware.WaitCount(1));
  EXPECT_EQ(firmware.values()[0].release_channel, "release");

  ASSERT_TRUE(statuses.WaitCount(1));
  EXPECT_EQ(statuses.values()[0].status->networking().mac(), "00:11:22:33:44:55");

  auto failed = core->SendYSP4Request(yspv4::message::request::New("fail"));
  auto failure = failed->Wait();
  ASSERT_FALSE(failure);
  EXPECT_TRUE(failure.error().message().starts_with("YSPv4 Request ")) << failure.error().message();
  EXPECT_TRUE(failure.error().message().ends_with(" failed, not found")) << failure.error().message();

  auto twice = core->SendYSP4Request(yspv4::message::request::New("twice"))->Wait();
  ASSERT_TRUE(twice);
  EXPECT_EQ(std::get<std::string>(twice->Result()), "first");

  auto silent = core->SendYSP4Request(yspv4::message::request::New("silent"), {.callback_timeout = 100ms})->Wait();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "Request timeout");

  // The same event body twice notifies once; the reply with a non-empty error text and
  // code 0 still resolves.
  auto emitted = core->SendYSP4Request(yspv4::message::request::New("emit"))->Wait();
  ASSERT_TRUE(emitted) << emitted.error().message();
  ASSERT_TRUE(user_changes.WaitCount(1));
  EXPECT_EQ(user_changes.values().size(), 1u);
  EXPECT_EQ(*user_changes.values()[0], json::parse(R"({"id":"u1"})"));

  // A changed console fact reaches the feed once; unchanged polls notify nothing.
  fake.SetName("Renamed");
  ASSERT_TRUE(systems.WaitCount(2));
  EXPECT_EQ(systems.values()[1].name, "Renamed");
  EXPECT_EQ(statuses.values().size(), 1u);

  // An undecodable reply keeps the previous record.
  fake.BreakInfo();
  auto kept = core->Info(pellix::Context::Background());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "Renamed");
  EXPECT_EQ(core->SysInfoSnapshot().name, "Renamed");

  core->Disconnect();
  core->Disconnect();
  auto after = core->SendYSP4Request(yspv4::message::request::New("info"))->Wait();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "websocket is not connected");
}

// A user id the service does not know came from a request's header: the caller's mistake,
// written below the error level so that anyone reaching the API cannot fill the error log;
// any other rejection is the daemon's and stays an error.
TEST_F(TavCoreTest, AnUnknownUserIsNoErrorOfTheDaemonsAnotherRejectionIs) {
  FakeCore fake;
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  auto core = Make(fake.host(), pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines));
  Seen<system::System> systems(core->SystemPublic());
  core->Connect();
  ASSERT_TRUE(systems.WaitCount(1)) << "the service answered no request";
  auto user = core->GetUserById(pellix::Context::Background(), "6b0f5a52-0000-4000-8000-000000000001");
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().message().ends_with(" failed, user not found")) << user.error().message();
  ASSERT_FALSE(core->SendYSP4Request(yspv4::message::request::New("fail"))->Wait());
  int unknown_user = 0, other = 0;
  for (const auto& l : lines->Lines()) {
    if (l.find("Reject: ") == std::string::npos) continue;
    const bool at_error = l.find("[error]") != std::string::npos;
    if (l.find("user not found") != std::string::npos) {
      ++unknown_user;
      EXPECT_FALSE(at_error) << l;
      EXPECT_NE(l.find("[info]"), std::string::npos) << l;
    } else {
      ++other;
      EXPECT_TRUE(at_error) << l;
    }
  }
  EXPECT_EQ(unknown_user, 1);
  EXPECT_EQ(other, 1);
  core->Disconnect();
}

TEST_F(TavCoreTest, ReconnectsAfterTheCoreRestarts) {
  // The port stays held between the two cores, so no other test's socket can take it.
  pellix::testing::HeldPort held;
  const auto port = held.port();
  auto fake = std::make_unique<FakeCore>("First", port);
  auto core = Make(fake->host());
  Seen<system::System> systems(core->SystemPublic());
  EXPECT_FALSE(core->Events().live) << "no events before the first connection";
  core->Connect();
  ASSERT_TRUE(systems.WaitCount(1));
  EXPECT_EQ(systems.values()[0].name, "First");
  const auto first = core->Events();
  EXPECT_TRUE(first.live);

  // Events sent while the connection was down are lost: the link's epoch moves on.
  fake.reset();
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !core->Events().live; }));
  fake = std::make_unique<FakeCore>("Second", port);
  ASSERT_TRUE(systems.WaitCount(2));
  EXPECT_EQ(systems.values()[1].name, "Second");
  const auto second = core->Events();
  EXPECT_TRUE(second.live);
  EXPECT_GT(second.epoch, first.epoch);
  core->Disconnect();
  EXPECT_FALSE(core->Events().live);
}

TEST_F(TavCoreTest, InfoWaitEndsWithTheContext) {
  FakeCore fake;
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  auto core = Make(fake.host(), pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, lines));
  // Cancelled (the stop): an ordinary line. Past its deadline: an error.
  auto [stopped, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  EXPECT_FALSE(core->Info(stopped));
  auto [late, unused] = pellix::WithTimeout(pellix::Context::Background(), 0ms);
  EXPECT_FALSE(core->Info(late));
  auto all = lines->Lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].find("[info] - Info() terminated: context canceled"), std::string::npos) << all[0];
  EXPECT_NE(all[1].find("[error] - Info() terminated: context deadline exceeded"), std::string::npos) << all[1];
}

// The stop cuts short a poll whose request the core never answered: the request is taken
// off the books, so it is not rejected (and logged as an error) when the client goes.
TEST_F(TavCoreTest, StopDuringAnUnansweredPollLeavesNoRequestBehind) {
  FakeCore fake;
  fake.SilenceInfo();
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  auto core = Make(fake.host(), pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, lines));
  core->Connect();
  ASSERT_TRUE(fake.WaitInfoRequests(1));
  core->Disconnect();
  core.reset();
  bool terminated = false;
  for (const auto& l : lines->Lines()) {
    EXPECT_EQ(l.find("request manager closed"), std::string::npos) << l;
    terminated = terminated || l.find("[info] - Info() terminated: context canceled") != std::string::npos;
  }
  EXPECT_TRUE(terminated);
}

}  // namespace
}  // namespace brevane::tavcore

namespace brevane::tavcore {
namespace {

TEST(DecodeUserTest, FieldsOfTheWrongKindStayEmpty) {
  auto user = DecodeUser(boost::json::parse(
      R"({"isOwner": "yes", "isSuperAdmin": true, "permissions": {"drive": ["read", "write"], "bad": [1]},
          "scopes": ["a", "b"], "sso_uuid": 7, "unique_id": "u1"})"));
  EXPECT_FALSE(user.IsOwner);
  EXPECT_TRUE(user.IsSuperAdmin);
  EXPECT_EQ(user.Permissions["drive"], (std::vector<std::string>{"read", "write"}));
  EXPECT_TRUE(user.Permissions["bad"].empty());
  EXPECT_EQ(user.Scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(user.SsoUUID, "");
  EXPECT_EQ(user.UniqueID, "u1");
  EXPECT_EQ(DecodeUser(boost::json::parse("[1]")).UniqueID, "");
}

}  // namespace
}  // namespace brevane::tavcore
