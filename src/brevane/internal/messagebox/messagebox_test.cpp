#include "brevane/internal/messagebox/messagebox.h"

#include <algorithm>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"

#include "sim/testing/sim.h"

namespace brevane::messagebox {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using pellix::testing::Eventually;

constexpr auto kWait = 20s;  // bound for conditions that normally hold in milliseconds

template <typename T>
pellix::Result<T> Next(const SubscriptionPtr<T>& sub) {
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kWait);
  return sub->Recv(ctx);
}

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto info = sim_->Ctl({{"cmd", "msgbox.info"}});
    ASSERT_TRUE(info) << info.error().message();
    host_ = fmt::format("127.0.0.1:{}", info->at("port").to_number<int>());
  }

  std::unique_ptr<Manager> Make(std::string host) {
    auto cfg = application::Config::Parse(
        json::serialize(json::object{{"messageBox", {{"host", host}}}, {"tavcore", {{"host", host_}}}}));
    return New([cfg = *cfg](std::string_view section) { return cfg.Section(section); },
               pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_));
  }

  std::size_t Feeds() const {
    auto info = sim_->Ctl({{"cmd", "msgbox.info"}});
    return info ? info->at("feeds").to_number<std::size_t>() : 0;
  }

  bool Logged(std::string_view text) const {
    for (const auto& line : log_->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::string host_;
  std::shared_ptr<pellix::logger::MemoryWriter> log_ = std::make_shared<pellix::logger::MemoryWriter>();
};

TEST_F(MessageBoxTest, DeletedUserReachesTheSubscriber) {
  auto mb = Make(host_);
  auto deletes = mb->SubscribeUserDelete(10);
  mb->Connect();
  ASSERT_TRUE(Eventually([&] { return Feeds() == 1; }));

  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"}, {"user", {{"id", "7d2c3c1e-0000-4000-8000-000000000001"}, {"username", "ann"}}}}));
  auto removed = sim_->Ctl({{"cmd", "user.remove"}, {"id", "7d2c3c1e-0000-4000-8000-000000000001"}});
  ASSERT_TRUE(removed) << removed.error().message();
  auto got = Next(deletes);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->UniqueID, "7d2c3c1e-0000-4000-8000-000000000001");
  EXPECT_EQ(got->Username, "ann");
  EXPECT_TRUE(Logged("receive message, type: event, namespace: common:controller, name: user_delete"));
  EXPECT_TRUE(Logged("broker(user_delete) publish event"));
  mb->Close();
  EXPECT_TRUE(Logged("message box manager closed"));
}

TEST_F(MessageBoxTest, GroupRecordsAreDecodedOrDropped) {
  auto mb = Make(host_);
  auto adds = mb->SubscribeUserGroupAdd(10);
  auto updates = mb->SubscribeUserGroupUpdate(10);
  mb->Connect();
  ASSERT_TRUE(Eventually([&] { return Feeds() == 1; }));
  auto publish = [&](std::string_view name, json::object data) {
    auto r = sim_->Ctl({{"cmd", "msgbox.publish"}, {"name", name}, {"data", std::move(data)}});
    ASSERT_TRUE(r) << r.error().message();
  };
  // Numbers where times are due: dropped without a trace; the next one arrives.
  publish("user_group_add", {{"unique_id", "g1"}, {"create_time", 1709277330}});
  publish("user_group_add", {{"unique_id", "g2"},
                             {"name", "staff"},
                             {"up_ids", json::array{"a", "b"}},
                             {"create_time", "2026-03-01T08:15:30+01:00"},
                             {"color", "blue"}});
  publish("user_group_update", {{"unique_id", "g2"}, {"name", "all staff"}, {"updated_time", "2026-03-02T00:00:00Z"}});

  auto add = Next(adds);
  ASSERT_TRUE(add) << add.error().message();
  EXPECT_EQ(add->UniqueID, "g2");
  EXPECT_EQ(add->Name, "staff");
  EXPECT_EQ(add->UpIDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(add->CreateTime, util::ParseRFC3339("2026-03-01T07:15:30Z").value());
  auto update = Next(updates);
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_EQ(update->Name, "all staff");

  // Groups changed on the console arrive the same way.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "group.add"}, {"group", {{"id", "g3"}, {"name", "ops"}, {"system_name", "ops"}}}}));
  auto console_add = Next(adds);
  ASSERT_TRUE(console_add) << console_add.error().message();
  EXPECT_EQ(console_add->UniqueID, "g3");
  EXPECT_EQ(console_add->SystemName, "ops");
  EXPECT_NE(console_add->CreateTime, util::Time{});
  mb->Close();
}

TEST(HandlerTest, UnknownNamesAndMalformedMessagesAreLoggedAndDropped) {
  auto log = std::make_shared<pellix::logger::MemoryWriter>();
  Handler handler(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, log));
  auto deletes = handler.UserDelete().Subscribe(4);
  handler.Handle(1, R"({"type":"event","namespace":"ns","name":"user_rename","payload":{"data":{}}})");
  handler.Handle(1, "{not json");
  handler.Handle(1, R"({"name":"user_delete","payload":{"data":{"unique_id":"u1","create_time":"yesterday"}}})");
  handler.Handle(1, R"({"name":"user_delete","payload":{"data":{"unique_id":"u2","roles":["admin"]}}})");
  auto got = deletes->Recv(pellix::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UniqueID, "u2");  // u1's text time does not fit
  auto lines = log->Lines();
  auto has = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("unhandled event: user_rename"));
  EXPECT_TRUE(has("unmarshal message failed:"));
}

TEST(HandlerTest, DeeplyNestedEventDataIsPassedOn) {
  auto log = std::make_shared<pellix::logger::MemoryWriter>();
  Handler handler(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, log));
  auto deletes = handler.UserDelete().Subscribe(4);
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  handler.Handle(1, R"({"name":"user_delete","payload":{"data":{"unique_id":"u1","extras":{"tags":)" + deep + "}}}}");
  auto got = deletes->Recv(pellix::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UniqueID, "u1");
  EXPECT_EQ(json::serialize(got->Extras.at("tags")), deep);
}

TEST(HandlerTest, DatesOutsideTheClocksRangeAreRefused) {
  auto log = std::make_shared<pellix::logger::MemoryWriter>();
  Handler handler(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, log));
  auto adds = handler.UserGroupAdd().Subscribe(16);
  for (std::string_view key : {"create_time", "updated_time"}) {
    for (std::string_view date : {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "2262-04-12T00:00:00Z",
                                  "1677-09-21T00:00:00Z"}) {
      handler.Handle(
          1, fmt::format(R"({{"name":"user_group_add","payload":{{"data":{{"unique_id":"far","{}":"{}"}}}}}})", key, date));
    }
  }
  handler.Handle(1, R"({"name":"user_group_add","payload":{"data":{"unique_id":"near","create_time":"2262-04-11T00:00:00Z",)"
                    R"("updated_time":"1678-01-01T00:00:00Z"}}})");
  auto group = adds->Recv(pellix::Context::Background());
  ASSERT_TRUE(group);
  EXPECT_EQ(group->UniqueID, "near");  // the far ones were dropped
  EXPECT_EQ(group->CreateTime, util::ParseRFC3339("2262-04-11T00:00:00Z").value());
}

TEST_F(MessageBoxTest, EveryAttemptTakesAFreshToken) {
  auto mb = Make(host_);
  auto deletes = mb->SubscribeUserDelete(10);
  mb->Connect();
  ASSERT_TRUE(Eventually([&] { return Feeds() == 1; }));
  // A restarted message box forgets its tokens: the feed comes back only with a new one.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "module.stop"}, {"name", "msgbox"}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "module.start"}, {"name", "msgbox"}}));
  ASSERT_TRUE(Eventually([&] { return Feeds() == 1; }));
  EXPECT_TRUE(Logged("retry websocket connect after 3s"));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "msgbox.publish"}, {"name", "user_delete"}, {"data", {{"unique_id", "u9"}}}}));
  auto got = Next(deletes);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->UniqueID, "u9");
  mb->Close();
}

TEST_F(MessageBoxTest, UnreachableMessageBoxIsRetriedAndCloseEndsIt) {
  // A port nobody listens on: the message box of the test, stopped.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "module.stop"}, {"name", "msgbox"}}));
  auto mb = Make(host_);
  mb->Connect();
  ASSERT_TRUE(Eventually([&] { return Logged("websocket url provider get url failed: get end point failed: get token failed: do request failed"); }));
  mb->Close();
  EXPECT_TRUE(Logged("websocket connection terminated"));
}

TEST_F(MessageBoxTest, SendEventPostsThePayloadThroughTheCore) {
  auto mb = Make(host_);
  auto event = NewEvent(std::string(kEventType), std::string(kEventNamespace), "drive_created");
  event.SetData(json::object{{"id", "d1"}});
  ASSERT_TRUE(mb->SendEvent(event));
  auto published = sim_->Ctl({{"cmd", "msgbox.published"}});
  ASSERT_TRUE(published);
  ASSERT_EQ(published->at("events").as_array().size(), 1u);
  EXPECT_EQ(published->at("events").as_array()[0], event.Payload());
  mb->Close();
}

TEST(MessageTest, ParsesTheLayoutAndRefusesOthers) {
  auto m = ParseMessage(R"({"type":"event","namespace":"ns","name":"user_delete","payload":{"data":{"unique_id":"u"}}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "user_delete");
  EXPECT_EQ(m->Data, (json::value{{"unique_id", "u"}}));
  for (std::string_view bad : {"", "[]", "not json", R"({"name": 5})", R"({"payload": []})"}) {
    EXPECT_FALSE(ParseMessage(bad)) << bad;
  }
}

}  // namespace
}  // namespace brevane::messagebox
