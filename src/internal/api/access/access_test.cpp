#include "internal/api/access/access.h"

#include <filesystem>
#include <limits>
#include <mutex>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/apitest/apitest.h"
#include "internal/filesharing/limits.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/sysevent/registry.h"
#include "pellix/clock/clock.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::access {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAnn = "0b6f2a1e-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kStranger = "7d8e9f00-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
constexpr const char* kWindows = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36";
constexpr const char* kLinux = "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/121.0";

struct Reply {
  int code = 0;
  std::string body;
};

// The sign-in routes over a migrated database (the local user "una"), an identity service
// that knows Ann Lee, an event center and a metric sink that keep what they are given.
class AccessTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM users");
    una_ = tvorm::ToString(tvorm::NewUuid());
    Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, 'una', 'active')", una_);
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    center_ = std::make_shared<userservice::RecordingEventCenter>();
    Build(nullptr);
  }

  void Build(std::shared_ptr<filesharing::Limiter> limiter) {
    auto d = std::make_shared<Deps>();
    d->log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
    d->db = Db();
    d->get_user = [](std::string_view id) -> pellix::Result<model::TavosUser> {
      if (id != kAnn) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "user not found"));
      return model::TavosUser{.id = *tvorm::ParseUuid(kAnn), .username = "ann", .first_name = " Ann", .last_name = "Lee "};
    };
    d->events = center_;
    d->send_metric = [this](json::value v) {
      std::lock_guard lock(mu_);
      metrics_.push_back(std::move(v));
    };
    // Without a limit of the test's own, an unbounded one.
    d->limiter = limiter ? std::move(limiter)
                         : std::make_shared<filesharing::Limiter>(
                               filesharing::Limiter::Options{.rate = std::numeric_limits<double>::infinity()},
                               pellix::clock::System());
    auto router = pellix::http::router::New("");
    auto api = router->SubRouter("/api");
    auto pub = router->SubRouter("/public/api");
    for (auto& r : Routes(d)) (r.is_public ? pub : api)->POST(r.path, r.handler);
    router_ = router;
  }

  Reply Post(const std::string& target, std::string body, std::vector<std::pair<std::string, std::string>> headers,
             const char* user = nullptr, std::string peer = "127.0.0.1") {
    auto r = pellix::http::httptest::NewRequest("POST", target, std::move(body));
    r.remote_ip = peer;
    r.remote_addr = peer + ":40000";
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    brevane::auth::User u;
    if (user != nullptr) u.UniqueID = user;
    r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, u);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, r);
    return {w.code(), w.body()};
  }
  std::vector<json::value> Metrics() {
    std::lock_guard lock(mu_);
    return metrics_;
  }

  std::string una_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::shared_ptr<userservice::RecordingEventCenter> center_;
  std::shared_ptr<pellix::http::router::H> router_;
  std::mutex mu_;
  std::vector<json::value> metrics_;
};

TEST_F(AccessTest, RouteFiles) {
  auto cases = apitest::Load(std::filesystem::path(TAVIX_API_TESTDATA) / "access",
                             {{"ann", kAnn}, {"stranger", kStranger}, {"name256", std::string(256, 'n')}});
  ASSERT_TRUE(cases) << cases.error().message();
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    std::string failure = apitest::Run(c, router_->Router()->AsHandler(), apitest::SignInFromHeader);
    EXPECT_TRUE(failure.empty()) << failure;
  }
}

// Which events and which metric each kind gives on each route.
TEST_F(AccessTest, EventsAndMetricsByKind) {
  struct Case {
    std::string kind;
    bool success;
    std::optional<std::string> legacy;  // nullopt: no legacy event
    std::string catalogue;              // "": no event at all
  };
  const std::vector<Case> cases{
      {"tavix", true, "webAccessSucceeded", "TavixDriveAccessedV1"},
      {"cloud_drive_portal", true, "webAccessSucceeded", "TavixDriveAccessedIdentityV1"},
      {"local_drive_portal", true, "webAccessSucceeded", "TavixDriveAccessedDirectV1"},
      {"local_tavos", true, "webAccessSucceeded", "TavixDriveAccessedDirectV1"},
      {"samba", true, "webAccessSucceeded", "TavixDriveAccessedDirectV1"},
      {"qvid", true, std::nullopt, ""},
      {"tavix", false, "webAccessUnauthenticated", "TavixDriveAccessFailedV1"},
      {"cloud_drive_portal", false, std::nullopt, "TavixDriveAccessFailedIdentityV1"},
      {"local_drive_portal", false, "webAccessUnauthenticated", "TavixDriveAccessFailedDirectV1"},
      {"local_tavos", false, "webAccessUnauthenticated", "TavixDriveAccessFailedDirectV1"},
      {"samba", false, "webAccessUnauthenticated", "TavixDriveAccessFailedDirectV1"},
      {"qvid", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + (c.success ? " success" : " failure"));
    const std::size_t before = center_->Entries().size(), metrics_before = Metrics().size();
    const json::object body{{"loginType", c.kind}, {"username", "una"}};
    auto got = c.success ? Post("/api/v1/access", json::serialize(body), {{"X-Forwarded-For", "10.1.1.1, 192.168.1.20"}, {"User-Agent", kWindows}}, kAnn)
                         : Post("/public/api/v1/unauthenticated-access", json::serialize(body),
                                {{"X-Forwarded-For", "192.168.1.20"}, {"User-Agent", kWindows}});
    ASSERT_EQ(got.code, 200) << got.body;
    const auto entries = center_->Entries();
    if (c.catalogue.empty()) {
      EXPECT_EQ(entries.size(), before);
    } else {
      ASSERT_EQ(entries.size(), before + 1);
      const auto& e = entries.back();
      EXPECT_EQ(e.catalogue.message, c.catalogue);
      ASSERT_EQ(e.legacy.has_value(), c.legacy.has_value());
      if (c.legacy) {
        EXPECT_EQ(e.legacy->type, *c.legacy);
      }
      EXPECT_EQ(e.catalogue.data.at("address"), "192.168.1.20");
      EXPECT_EQ(e.catalogue.data.at("platform"), "Windows");
      EXPECT_EQ(e.catalogue.data.at("user"), json::value(c.success ? "Ann Lee" : "una"));
      EXPECT_EQ(e.catalogue.panel_data.at("targetUser").at("id"), json::value(c.success ? std::string(kAnn) : una_));
    }
    const auto metrics = Metrics();
    ASSERT_EQ(metrics.size(), metrics_before + 1);
    const auto& m = metrics.back().as_object();
    EXPECT_EQ(m.at("event_name"), json::value(c.kind + (c.success ? "_login_success" : "_login_failure")));
    EXPECT_EQ(m.at("event_type"), "login");
    EXPECT_EQ(m.at("anonymous_user_id"), json::value(c.success ? std::string(kAnn) : una_));
    EXPECT_EQ(m.at("os"), "Windows");
    EXPECT_EQ(m.at("browser"), "chrome");
    EXPECT_EQ(m.at("error_type"), "");
  }
}

// The legacy parameters: the source label, the preposition and the source address.
TEST_F(AccessTest, LegacyParametersBySourceAndMissingAddress) {
  ASSERT_EQ(Post("/api/v1/access", R"({"loginType":"tavix"})", {{"X-Forwarded-For", "192.168.1.20"}, {"User-Agent", kLinux}}, kAnn).code, 200);
  ASSERT_EQ(Post("/api/v1/access", R"({"loginType":"cloud_drive_portal"})", {{"User-Agent", kLinux}}, kAnn).code, 200);
  ASSERT_EQ(Post("/public/api/v1/unauthenticated-access", R"({"loginType":"samba","username":"ghost"})",
                 {{"X-Forwarded-For", "not-an-address"}, {"User-Agent", kLinux}}).code, 200);
  const auto e = center_->Entries();
  ASSERT_EQ(e.size(), 3u);
  const auto& tavix = e[0].legacy->data;
  EXPECT_EQ(tavix.at("user").at("id"), kAnn);
  EXPECT_EQ(tavix.at("user").at("text"), "Ann Lee");
  EXPECT_EQ(tavix.at("preposition").at("text"), "via");
  EXPECT_EQ(tavix.at("address").at("id"), json::value(std::string("https://") + std::string(kCloudPortalHost)));
  EXPECT_EQ(tavix.at("address").at("text"), json::value(std::string(kCloudPortalHost)));
  EXPECT_EQ(tavix.at("extraAddressInfo").at("text"), ". Source IP: 192.168.1.20");
  // An agent naming no known system: "Other OS" in the success events.
  EXPECT_EQ(tavix.at("platform").at("text"), "Other OS");
  EXPECT_EQ(e[0].catalogue.data.at("platform"), "Other OS");
  // No forwarded address: empty in the events, and no source IP text.
  const auto& endpoint = e[1].legacy->data;
  EXPECT_EQ(endpoint.at("address").at("text"), "Tavix Endpoint");
  EXPECT_EQ(endpoint.at("extraAddressInfo"), json::object{}) << "an empty text";
  EXPECT_EQ(e[1].catalogue.data.at("address"), "");
  // A failure keeps "Others" in its legacy event, shows "Other OS" in its catalogue event;
  // a name no local user has leaves the target user without an id.
  const auto& failed = e[2].legacy->data;
  EXPECT_EQ(failed.at("platform").at("text"), "Others");
  EXPECT_EQ(failed.at("preposition").at("text"), "from");
  EXPECT_EQ(failed.at("user").at("text"), "ghost");
  EXPECT_EQ(e[2].catalogue.data.at("platform"), "Other OS");
  EXPECT_EQ(e[2].catalogue.data.at("address"), "");
  EXPECT_EQ(e[2].catalogue.panel_data.at("targetUser"), json::object{});
  EXPECT_EQ(Metrics().back().at("os"), "Others");
  EXPECT_EQ(Metrics().back().at("anonymous_user_id"), "");
}

// Every event the routes raise is one the catalogue builds, with or without a target user.
TEST_F(AccessTest, TheEventsBuildAsCatalogueMessages) {
  for (const char* kind : {"tavix", "cloud_drive_portal", "samba"}) {
    const std::string body = json::serialize(json::object{{"loginType", kind}, {"username", "ghost"}});
    ASSERT_EQ(Post("/api/v1/access", body, {{"X-Forwarded-For", "192.168.1.20"}}, kAnn).code, 200);
    ASSERT_EQ(Post("/public/api/v1/unauthenticated-access", body, {}).code, 200);
  }
  const auto entries = center_->Entries();
  ASSERT_EQ(entries.size(), 6u);
  for (const auto& e : entries) {
    auto msg = sysevent::BuildEvent(e.catalogue.message, e.catalogue.data, e.catalogue.panel_data, e.catalogue.mail_data);
    EXPECT_TRUE(msg) << e.catalogue.message << ": " << msg.error().message();
  }
}

TEST_F(AccessTest, TheErrorCodeTravelsInTheFailureMetric) {
  ASSERT_EQ(Post("/public/api/v1/unauthenticated-access", R"({"loginType":"samba","ErrorCode":"E_WRONG_PASSWORD"})", {}).code, 200);
  EXPECT_EQ(Metrics().back().at("error_msg"), "E_WRONG_PASSWORD");
  EXPECT_EQ(Metrics().back().at("anonymous_user_id"), "");
}

TEST_F(AccessTest, AnUnknownSignedInUserSendsNothing) {
  auto got = Post("/api/v1/access", R"({"loginType":"samba"})", {}, kStranger);
  EXPECT_EQ(got.code, 500);
  EXPECT_TRUE(center_->Entries().empty());
  EXPECT_TRUE(Metrics().empty());
}

TEST_F(AccessTest, RefusedBodiesSendNothing) {
  const std::string huge = R"({"loginType":"samba","pad":")" + std::string(kMaxBody, 'x') + "\"}";
  EXPECT_EQ(Post("/public/api/v1/unauthenticated-access", huge, {}).code, 400);
  EXPECT_EQ(Post("/api/v1/access", huge, {}, kAnn).code, 400);
  EXPECT_EQ(Post("/public/api/v1/unauthenticated-access", R"({"loginType":"samba","username":"a\u0000b"})", {}).code, 400);
  EXPECT_EQ(Post("/public/api/v1/unauthenticated-access", R"({"loginType":"samba","username":")" + std::string(300, 'u') + "\"}", {}).code, 400);
  EXPECT_TRUE(center_->Entries().empty());
  EXPECT_TRUE(Metrics().empty());
}

// The forwarded address is the client only behind the console's proxy.
TEST_F(AccessTest, TheForwardedAddressIsBelievedOnlyFromTheLoopbackPeer) {
  ASSERT_EQ(Post("/public/api/v1/unauthenticated-access", R"({"loginType":"samba"})", {{"X-Forwarded-For", "10.9.9.9"}}, nullptr,
                 "192.168.1.50").code, 200);
  EXPECT_EQ(center_->Entries().back().catalogue.data.at("address"), "192.168.1.50");
}

TEST_F(AccessTest, ABurstFromOneAddressIsRefusedPastItsBucket) {
  pellix::clock::FakeClock clock;
  auto limiter = std::make_shared<filesharing::Limiter>(
      filesharing::Limiter::Options{.rate = filesharing::Limiter::RateOf(std::chrono::seconds(10)), .burst = 3}, clock);
  Build(limiter);
  auto send = [&](const std::string& from) {
    return Post("/public/api/v1/unauthenticated-access", R"({"loginType":"samba","username":"una"})", {{"X-Forwarded-For", from}})
        .code;
  };
  EXPECT_EQ(send("192.168.1.20"), 200);
  EXPECT_EQ(send("192.168.1.20"), 200);
  EXPECT_EQ(send("192.168.1.20"), 200);
  EXPECT_EQ(send("192.168.1.20"), 429);
  EXPECT_EQ(send("192.168.1.21"), 200) << "another address has its own bucket";
  EXPECT_EQ(center_->Entries().size(), 4u) << "a refused report raises nothing";
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(send("192.168.1.20"), 200);
}

TEST_F(AccessTest, NoPasswordOrBodyReachesTheLog) {
  ASSERT_EQ(Post("/public/api/v1/unauthenticated-access", R"({"loginType":"samba","username":"una","password":"hunter2"})", {}).code,
            200);
  for (const auto& l : lines_->Lines()) EXPECT_THAT(l, Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace tavix::api::access
