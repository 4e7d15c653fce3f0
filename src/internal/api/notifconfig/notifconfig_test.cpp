/*
 * Runs the notification routes through a real router on a migrated test database, then checks the
 * documented body against the parser without either. The fixture seeds one manager and one
 * ordinary user and clears stored settings, so each test starts from the defaults. Its two
 * hardware flags are read by the routes at request time, which lets a test switch them between
 * requests.
 */
#include "internal/api/notifconfig/notifconfig.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json.hpp>

#include "internal/api/apitest/apitest.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::notifconfig {
namespace {

namespace json = boost::json;
using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }
// Dereferences the parse result unchecked, so it is meant for well-formed literals only.
Uuid U(std::string_view s) { return *tvorm::ParseUuid(s); }

// The routes only read and write settings: no event reaches the alarm manager.
class UnusedAlarms final : public usernotification::AlarmEventSender {
 public:
  pellix::Status SendEvent(const pellix::Context&, const boost::json::value&) override {
    return pellix::Failf("no alarms in this test");
  }
};

class NotifConfigRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the statements below already need the database.
    MigratedTest::SetUp();
    for (auto [id, name] : {std::pair{manager_, "boss"}, {ann_, "ann"}}) {
      Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active') ON CONFLICT DO NOTHING", S(id), name);
    }
    // With the memberships cleared, the row inserted next makes "boss" the only member of the
    // manager group; "ann" stays a user whom the manager check turns down.
    Exec("DELETE FROM groups_users");
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(manager_));
    Exec("DELETE FROM user_notification_configs");
    bridge_ = std::make_shared<usernotification::Manager>(usernotification::Options{
        .db = Db(), .alarms = std::make_shared<UnusedAlarms>(), .log = pellix::logger::Discard()});
    router_ = pellix::http::router::New("");
    auto api = router_->SubRouter("/api");
    // The lambdas capture this, not the values of the flags, so setting hot_spare_ or ssd_cache_
    // later changes the next answer without building the routes again.
    auto deps = std::make_shared<const Deps>(Deps{.log = pellix::logger::Discard(),
                                                  .db = Db(),
                                                  .configs = bridge_,
                                                  .has_global_hot_spare = [this] { return hot_spare_; },
                                                  .has_ssd_cache = [this] { return ssd_cache_; }});
    // Only GET and PUT are registered; a route with another method would be passed over silently
    // and needs a line of its own here.
    for (auto& r : Routes(deps)) {
      if (r.method == "GET") api->GET(r.path, r.handler);
      if (r.method == "PUT") api->PUT(r.path, r.handler);
    }
  }

  json::value Get(const Uuid& as) {
    auto req = pellix::http::httptest::NewRequest("GET", "/api/v1/users/me/notification-config", "");
    req.headers.Set("X-UserId", S(as));
    // Signing in reads the request's header, so X-UserId has to be set before this call.
    apitest::SignInFromHeader(req);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, req);
    // This is EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // wrong status the body is still parsed, and json::parse throws if it is not JSON.
    EXPECT_EQ(w.code(), 200) << w.body();
    return json::parse(w.body());
  }

  const Uuid manager_ = U("10000000-0000-4000-8000-000000000001"), ann_ = U("10000000-0000-4000-8000-000000000002");
  bool hot_spare_ = true, ssd_cache_ = true;
  std::shared_ptr<usernotification::Manager> bridge_;
  std::shared_ptr<pellix::http::router::H> router_;
};

TEST_F(NotifConfigRoutes, Cases) {
  auto cases = apitest::Load(std::filesystem::path(TAVIX_API_TESTDATA) / "notifconfig",
                             {{"manager", S(manager_)}, {"ann", S(ann_)}});
  ASSERT_TRUE(cases) << cases.error().message();
  // Without this check an empty case folder would let the test pass with nothing run.
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    std::string failure = apitest::Run(c, router_->Router()->AsHandler(), apitest::SignInFromHeader);
    EXPECT_TRUE(failure.empty()) << failure;
  }
}

TEST_F(NotifConfigRoutes, SwitchesOfMissingHardwareAreLeftOut) {
  const std::vector<std::string> spare{"storageGlobalSpareAtRisk", "storageGlobalSpareFailed", "storageGlobalSpareRemoved"};
  const std::vector<std::string> cache{"storagePoolCacheRemoved", "storageCacheRemoved"};
  struct Case {
    bool hot_spare, ssd_cache;
  };
  for (auto c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(std::to_string(c.hot_spare) + std::to_string(c.ssd_cache));
    hot_spare_ = c.hot_spare;
    ssd_cache_ = c.ssd_cache;
    // The object is copied on purpose: Get returns a temporary, and a reference into it would
    // dangle after this statement.
    const auto data = Get(manager_).at("data").as_object();
    for (const auto& k : spare) EXPECT_EQ(data.contains(k), c.hot_spare) << k;
    for (const auto& k : cache) EXPECT_EQ(data.contains(k), c.ssd_cache) << k;
    // A switch tied to neither kind of hardware serves as the control: it must stay in all four
    // combinations.
    EXPECT_TRUE(data.contains("storagePoolFailed"));
  }
  // The stored row keeps the switches the answer leaves out.
  ASSERT_TRUE(bridge_->UpdateNotificationConfig(pellix::Context::Background(), model::UserNotificationConfig::Default(manager_)));
  // Both flags are still false from the last round of the loop, so the "1" shows that missing
  // hardware does not switch off what is stored. Comparing with a one-element list also shows that
  // there is exactly one row.
  EXPECT_EQ(Strings("SELECT storage_cache_removed::text FROM user_notification_configs"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace tavix::api::notifconfig

namespace tavix::api::notifconfig {
namespace {

// The documented body is what the update reads: every switch the schema names, sent on,
// comes back on, and "enable" with it.
TEST(NotifConfigSchema, NamesEverySwitchTheUpdateReads) {
  const auto schema = RequestSchema();
  const auto& props = schema.at("properties").as_object();
  // The extra one is "enable". Two switches with the same key would collapse into one property,
  // and this count would show it.
  ASSERT_EQ(props.size(), model::NotificationSwitches().size() + 1);
  boost::json::object body;
  for (const auto& [k, v] : props) {
    body[k] = k == "enable" ? boost::json::value(true) : boost::json::value(boost::json::object{{"email", true}});
  }
  auto cfg = FromRequest(body, tvorm::NewUuid());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->enable);
  // The comparison goes by index because sets follows the order of the switch table; the key is
  // printed so that a failure names its switch.
  for (std::size_t i = 0; i < model::NotificationSwitches().size(); ++i) {
    EXPECT_EQ(cfg->sets[i], model::NotificationMethod{true}.Set()) << model::NotificationSwitches()[i].key;
  }
}

}  // namespace
}  // namespace tavix::api::notifconfig
