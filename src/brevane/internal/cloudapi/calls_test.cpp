#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/internal/cloudapi/cloudapi.h"
#include "brevane/internal/tavcore/http_api.h"
#include "sim/testing/sim.h"

namespace brevane::cloudapi {
namespace {

namespace json = boost::json;

// The cloud calls against the simulator's core-service endpoints.
class CloudCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto info = sim_->Ctl({{"cmd", "tavcore.info"}});
    ASSERT_TRUE(info) << info.error().message();
    http_ = std::make_unique<tavcore::HTTPAPI>(
        tavcore::HTTPSettings{.host = json::value_to<std::string>(info->at("host")), .app_name = "tavix-drive"},
        pellix::logger::Discard());
    manager_ = std::make_unique<Manager>(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_), http_.get());
  }
  void TearDown() override {
    if (sim_) {
      auto stopped = sim_->Stop();
      EXPECT_TRUE(stopped) << stopped.error().message();
    }
  }
  void Fault(std::string method, std::string path, int status, std::string body) {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.http.fault"}, {"method", method}, {"path", path}, {"status", status}, {"body", body}}));
  }
  bool Logged(std::string_view text) const {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  const pellix::Context ctx_ = pellix::Context::Background();
  std::shared_ptr<pellix::logger::MemoryWriter> lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::unique_ptr<tavcore::HTTPAPI> http_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(CloudCallsTest, CloudStatusDecoded) {
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.set"},
                         {"key", "cloudStatus"},
                         {"value", {{"ssoId", "sso-1"}, {"deviceId", "dev-1"}, {"enabled", true}, {"connected", true},
                                    {"direct_connect_domain", "d.example"}, {"env", "prod"}}}}));
  auto status = manager_->GetCloudStatus(ctx_);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->ssoId, "sso-1");
  EXPECT_EQ(status->deviceId, "dev-1");
  EXPECT_TRUE(status->enabled);
  EXPECT_TRUE(status->connected);
  EXPECT_EQ(status->direct_connect_domain, "d.example");
  EXPECT_EQ(status->env, "prod");
  EXPECT_TRUE(Logged("got cloud status successfully"));
}

TEST_F(CloudCallsTest, CoreRefusalsCarryTheCoresMessage) {
  struct Case {
    std::string name, body, want_text;
  };
  const std::vector<Case> cases{
      {"errors list first", R"({"message":"m","errors":["first","second"],"error":"e"})", "503: first"},
      {"then error", R"({"message":"m","errors":[],"error":"e"})", "503: e"},
      {"then message", R"({"message":"m","errors":[],"error":""})", "503: m"},
      {"not json: the whole body", "upstream down", "503: upstream down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault("GET", "/api/cloud/status", 503, c.body);
    auto got = manager_->GetCloudStatus(ctx_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(pellix::Is(got.error(), kCloudRefused));
    EXPECT_EQ(got.error().message(), c.want_text);
    const auto* detail = pellix::DetailOf<CloudError>(got.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->status_code, 503);
  }
  EXPECT_TRUE(Logged("failed to get cloud status, response code = 503, err: first"));
  EXPECT_TRUE(Logged("unrecognized tavcore error response"));
}

TEST_F(CloudCallsTest, ABadlyTypedStatusIsADecodingFailure) {
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.set"}, {"key", "cloudStatus"}, {"value", {{"connected", "yes"}}}}));
  auto got = manager_->GetCloudStatus(ctx_);
  ASSERT_FALSE(got);
  EXPECT_FALSE(pellix::Is(got.error(), kCloudRefused));
  EXPECT_NE(got.error().message().find("connected"), std::string::npos) << got.error().message();
  EXPECT_TRUE(Logged("failed to decode cloud status response: "));
}

TEST_F(CloudCallsTest, AppEventsWithAndWithoutBody) {
  auto none = manager_->SendAppEvent(ctx_, "usage", json::object{{"n", 1}}, false);  // the simulator answers 204
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->HasBody());
  Fault("POST", "/api/cloud/applicationEvent/tavix-drive/usage", 200, "");
  auto empty = manager_->SendAppEvent(ctx_, "usage", json::object{}, true);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->HasBody());
  EXPECT_EQ(*empty->body, "");
  Fault("POST", "/api/cloud/applicationEvent/tavix-drive/usage", 400, R"({"error":"bad event"})");
  auto refused = manager_->SendAppEvent(ctx_, "usage", json::object{}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "400: bad event");
  EXPECT_TRUE(Logged("failed to send app event usage, response code = 400, err: bad event"));
}

TEST_F(CloudCallsTest, DirectMessages) {
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.set"}, {"key", "cloudDMResult"}, {"value", "pong"}}));
  auto sent = manager_->SendDM(ctx_, "peer-device", "sso-1", json::object{{"Type", "ping"}, {"Data", {}}});
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->result, "pong");
  // The core service gone: a transport failure, returned as it came.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "module.stop"}, {"name", "tavcore"}}));
  auto down = manager_->SendDM(ctx_, "peer-device", "sso-1", json::object{});
  ASSERT_FALSE(down);
  EXPECT_FALSE(pellix::Is(down.error(), kCloudRefused));
  EXPECT_TRUE(Logged("failed to send cloud DM: "));
}

TEST(CloudCallsWithoutCore, Unavailable) {
  Manager m(pellix::logger::Discard());
  EXPECT_TRUE(pellix::Is(m.GetCloudStatus(pellix::Context::Background()).error(), kNoCoreService));
}

}  // namespace
}  // namespace brevane::cloudapi
