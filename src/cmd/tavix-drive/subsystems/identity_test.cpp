#include "cmd/tavix-drive/subsystems/identity.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "sim/testing/sim.h"

namespace tavix::cmd::subsystems {
namespace {

namespace json = boost::json;
namespace app = brevane::application;
using namespace std::chrono_literals;

app::Config Parse(std::string_view text) {
  auto c = app::Config::Parse(text);
  EXPECT_TRUE(c) << text;
  return c ? *c : app::Config();
}

TEST(IdentitySettingsTest, ReadsTheSectionAndTheManifest) {
  struct Case {
    const char* name;
    const char* config;
    int port;
    const char* agent;
    std::chrono::nanoseconds expiry;
  };
  const Case cases[] = {
      {"absent", "{}", 0, "/", 0ns},
      {"full",
       R"({"manifest": {"name": "tavix-drive", "version": "1.2.3"},
           "zulmgo": {"port": 16184, "getUsersCacheExpiration": "1m30s"}})",
       16184, "tavix-drive/1.2.3", 90s},
      {"letter case and a bare number of nanoseconds", R"({"ZULMGO": {"Port": 80, "getuserscacheexpiration": 2000}})", 80,
       "/", 2000ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = IdentitySettings::From(Parse(c.config));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->agent, c.agent);
    EXPECT_EQ(s->cache_expiry, c.expiry);
    auto o = s->ClientOptions();
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.agent, c.agent);
    EXPECT_EQ(o.cache_expiry, c.expiry);
  }
}

TEST(IdentitySettingsTest, RefusesBadValuesNamingTheKey) {
  struct Case {
    const char* config;
    const char* key;
  };
  const Case cases[] = {
      {R"({"zulmgo": {"port": "x"}})", "zulmgo.port"},
      {R"({"zulmgo": {"port": 70000}})", "zulmgo.port"},
      {R"({"zulmgo": {"getUsersCacheExpiration": "soon"}})", "zulmgo.getUsersCacheExpiration"},
      {R"({"zulmgo": {"getUsersCacheExpiration": "-5s"}})", "zulmgo.getUsersCacheExpiration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto s = IdentitySettings::From(Parse(c.config));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.key), std::string::npos) << s.error().message();
  }
}

// The client built from the settings reaches the service at the configured port, says
// who it is, and keeps the user list for the configured time.
TEST(IdentitySettingsTest, TheClientSpeaksToTheConfiguredService) {
  constexpr char kAlice[] = "6f1c2e4a-9b3d-4c5e-8f70-112233445566";
  auto sim = tavsim::testing::Sim::Start(
      {.state = json::object{{"users", json::array{json::object{{"id", kAlice}, {"username", "alice"}}}}}});
  ASSERT_TRUE(sim) << sim.error().message();
  auto info = (*sim)->Ctl({{"cmd", "identity.info"}});
  ASSERT_TRUE(info) << info.error().message();
  auto port = info->at("port").as_int64();

  auto s = IdentitySettings::From(Parse(fmt::format(
      R"({{"manifest": {{"name": "tavix-drive", "version": "0.1.0"}}, "zulmgo": {{"port": {}, "getUsersCacheExpiration": "1h"}}}})",
      port)));
  ASSERT_TRUE(s) << s.error().message();
  zulmgo::Client client(s->ClientOptions());

  auto alice = client.GetUser(kAlice);
  ASSERT_TRUE(alice) << alice.error().message();
  EXPECT_EQ(alice->username, "alice");
  for (int i = 0; i < 2; ++i) {
    auto all = client.GetAllUsersWithCache();
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ((*all)->size(), 1u);
  }

  auto requests = (*sim)->Ctl({{"cmd", "identity.requests"}});
  ASSERT_TRUE(requests) << requests.error().message();
  const auto& list = requests->at("requests").as_array();
  ASSERT_EQ(list.size(), 2u);  // one user, then the list once: the second read came from the cache
  for (const auto& r : list) EXPECT_EQ(r.at("headers").at("user-agent"), "tavix-drive/0.1.0");
}

// A personal drive's archive is named after the first name the identity service holds
// now, even while the cached user list still has the old one; the user name stands in
// when the first name is empty.
TEST(IdentitySettingsTest, PersonalDriveArchivesAreNamedAfterTheCurrentFirstName) {
  constexpr char kAnn[] = "6f1c2e4a-9b3d-4c5e-8f70-112233445566";
  constexpr char kBob[] = "0b5e7a9c-1d2e-4f30-8a41-aabbccddeeff";
  auto sim = tavsim::testing::Sim::Start({.state = json::object{
                                              {"users", json::array{json::object{{"id", kAnn}, {"username", "ann.lee"}},
                                                                    json::object{{"id", kBob}, {"username", "bob"}}}}}});
  ASSERT_TRUE(sim) << sim.error().message();
  auto info = (*sim)->Ctl({{"cmd", "identity.info"}});
  ASSERT_TRUE(info) << info.error().message();
  auto client = std::make_shared<zulmgo::Client>(
      zulmgo::Options{.port = static_cast<int>(info->at("port").as_int64()), .cache_expiry = std::chrono::hours(1)});
  ASSERT_TRUE(client->GetAllUsersWithCache());  // the list is cached without a first name
  ASSERT_TRUE((*sim)->Ctl({{"cmd", "user.update"}, {"id", kAnn}, {"fields", json::object{{"first_name", "Ann"}}}}));

  auto first_name = IdentityFirstName(client);
  ASSERT_TRUE(first_name);
  auto ann = first_name(kAnn);
  ASSERT_TRUE(ann) << ann.error().message();
  EXPECT_EQ(PersonalDriveArchiveName(*ann, "ann.lee"), "Ann's Drive");
  auto bob = first_name(kBob);
  ASSERT_TRUE(bob) << bob.error().message();
  EXPECT_EQ(PersonalDriveArchiveName(*bob, "bob"), "bob's Drive");
  EXPECT_FALSE(first_name("9a9a9a9a-0000-4000-8000-000000000000")) << "an unknown user is a failure, not a name";
  EXPECT_FALSE(IdentityFirstName(nullptr)) << "no service, no lookup";
}

}  // namespace
}  // namespace tavix::cmd::subsystems
