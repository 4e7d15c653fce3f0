/*
 * Sends GET, PUT and PATCH for the rsync settings through the routed handler and checks each
 * answer against what lies behind it: the database rows, the requests the simulated configuration
 * service journalled, and the captured log. SetUp clears the tables, starts the simulator, then
 * builds the service, the registry and the engine over one another. A test runs a file of cases or
 * sends single requests as mona, then reads the effects back. Reading the journal also empties it,
 * so each look covers only what came since the last.
 */
#include "internal/api/rsyncsettings/rsyncsettings.h"

#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/api/apitest/apitest.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/http/httptest/httptest.h"
#include "pkg/tvorm/orm.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::api::rsyncsettings {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty list is a success and not an error, so whatever in the service asks for shared drives
// carries on with none, and the tests need no drive rows.
class NoSharedDrives final : public rsync::SharedDriveSource {
 public:
  pellix::Result<std::vector<model::SharedDrive>> GetSharedDrives(const pellix::Context&) override {
    return std::vector<model::SharedDrive>{};
  }
};

// The rsync settings routes on the daemon's router over a migrated database, the console
// rsync service registered with the file-service registry, and tavsim's configuration
// service behind the service.
class RsyncSettingsRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM services");
    Exec("DELETE FROM users");
    Exec("DELETE FROM rsync_service_settings");
    // The empty name stands for no account. The row must exist, because StoredName() takes the
    // first row with at(0), which throws when there is none.
    Exec("INSERT INTO rsync_service_settings (username) VALUES ('')");
    Exec("DELETE FROM groups_users");
    // gone_ is made a manager too, so that its requests pass the guard and fail only at the user
    // look-up. ulf_ is left out, which gives the case files a user outside the manager group.
    for (const auto& id : {mona_, gone_}) {
      Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(id));
    }
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto [tvdc, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    // The log is kept in memory from debug level up, so the check that no password is logged
    // covers the low levels as well.
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
    // Only "root" is reported as an existing system user and no drive as locked, so results do not
    // depend on the accounts of the machine running the tests.
    rsyncd_ = rsync::NewRsyncService({.db = Db(),
                                      .script_exec = rsync::NewTvdcExecutor(tvdc),
                                      .config_mgr = rsync::NewTvdcConfigManager(tvdc),
                                      .shared_drives = std::make_shared<NoSharedDrives>(),
                                      .log = log,
                                      .system_user_exists = [](const std::string& name) { return name == "root"; },
                                      .drive_locked = [](const std::string&) { return false; }});
    // The registry and the routes get the same rsyncd_, so switching through the one and setting
    // the account through the other act on a single service.
    registry_ = service::New(nullptr, nullptr, {rsyncd_});
    auto filters = std::make_shared<const Filters>(FilterDeps{.log = log, .db = Db()});
    Deps d{.filters = filters, .rsync = rsyncd_, .services = registry_};
    d.user_of = [this](const std::string& id) -> pellix::Result<model::TavosUser> {
      if (id == S(gone_)) return pellix::Failf("user not found");
      return model::TavosUser{.id = *tvorm::ParseUuid(id), .username = "mona", .first_name = "Mona"};
    };
    engine_ = NewTree(filters, {}, Handlers(std::make_shared<const Deps>(std::move(d))));
    // Drops whatever the set-up itself asked of the configuration service, so that the exact lists
    // expected from Requests() hold the test's own requests only.
    ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
  }
  void TearDown() override {
    // TearDown also runs after a fatal assertion has ended SetUp early, so registry_ and sim_ may
    // still be null. The simulator is stopped last, after the objects that talk to it are let go.
    if (registry_) registry_->Stop();
    registry_.reset();
    engine_.reset();
    rsyncd_.reset();
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }

  static std::string S(const model::Uuid& id) { return tvorm::ToString(id); }
  std::map<std::string, std::string> Vars() const {
    std::string wide;
    // Each turn adds one character of two UTF-8 bytes: 64 characters, but 128 bytes. A length
    // limit of 64 counted in bytes would refuse this password, one counted in characters takes it;
    // pw65 is one character too long either way.
    for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";
    return {{"mona", S(mona_)}, {"ulf", S(ulf_)}, {"gone", S(gone_)}, {"pw65", std::string(65, 'p')}, {"pw64wide", wide}};
  }
  std::vector<std::string> RunFile(const std::string& name) {
    return apitest::RunFileOf(std::filesystem::path(TAVIX_API_TESTDATA) / "rsyncsettings", name, Vars(), engine_->AsHandler());
  }
  // One request as mona; the status and the body.
  std::pair<int, std::string> Send(const std::string& method, const std::string& body) {
    auto r = pellix::http::httptest::NewRequest(method, "/api/v2/services/rsync/settings", body);
    r.headers.Set("X-UserId", S(mona_));
    // The sign-in is taken from the request's header, so X-UserId has to be set before this call.
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    engine_->AsHandler()(w, r);
    return {w.code(), w.body()};
  }
  // The rsync requests served since the last call: "OP_..." and the account's name, if any.
  std::vector<std::string> Requests() {
    auto got = sim_->Ctl({{"cmd", "configsvc.journal"}});
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (!got) return out;
    for (const auto& e : got->at("entries").as_array()) {
      std::string op(e.at("op").as_string());
      if (!op.starts_with("OP_RSYNC")) continue;
      // An add request for "backup" becomes "OP_RSYNC_USER_ADD backup". An entry without a request
      // gives a null pointer here, which UsernameIn answers with no name.
      if (auto name = UsernameIn(e.as_object().if_contains("request"))) op += " " + *name;
      out.push_back(std::move(op));
    }
    EXPECT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
    return out;
  }
  // The first "username" text anywhere in a request.
  static std::optional<std::string> UsernameIn(const json::value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_object()) {
      // Goes depth first in member order: {"a": {"username": "x"}, "username": "y"} gives x. A
      // "username" that is not a string is searched like any other member.
      for (const auto& kv : v->as_object()) {
        if (kv.key() == "username" && kv.value().is_string()) return std::string(kv.value().as_string());
        if (auto found = UsernameIn(&kv.value())) return found;
      }
    }
    return std::nullopt;
  }
  std::vector<std::string> Rows() { return Strings("SELECT name || ' ' || enable::text FROM services ORDER BY name"); }
  std::string StoredName() { return Strings("SELECT coalesce(username, '') FROM rsync_service_settings").at(0); }
  // Matches part of a line, so an expected text can stop before the cause, whose wording belongs
  // to the database or the configuration service.
  bool Logged(std::string_view text) const {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::shared_ptr<rsync::RsyncService> rsyncd_;
  std::shared_ptr<service::Manager> registry_;
  std::shared_ptr<tree::Engine> engine_;
  model::Uuid mona_ = tvorm::NewUuid(), ulf_ = tvorm::NewUuid(), gone_ = tvorm::NewUuid();
};

TEST_F(RsyncSettingsRoutes, TheGuardComesFirst) {
  EXPECT_THAT(RunFile("guard.txt"), IsEmpty());
  // A refused request must also have no effect: no service row written and nothing asked of the
  // configuration service.
  EXPECT_THAT(Rows(), IsEmpty());
  EXPECT_THAT(Requests(), IsEmpty());
}

TEST_F(RsyncSettingsRoutes, SwitchingTheService) {
  EXPECT_THAT(RunFile("settings.txt"), IsEmpty());
  // The last case left the service on, and each switch rewrote the daemon's configuration.
  EXPECT_THAT(Rows(), ElementsAre("rsync true"));
  EXPECT_THAT(Requests(), ElementsAre("OP_RSYNC_CONFIG_REPLACE_ALL", "OP_RSYNC_CONFIG_REPLACE_ALL", "OP_RSYNC_CONFIG_REPLACE_ALL"));
  EXPECT_TRUE(Logged("API aborted (400)'[PUT] /api/v2/services/rsync/settings': invalid request body"));
  // The cause is user_of's failure for gone_.
  EXPECT_TRUE(Logged("Internal Server Error: get admin from zulm-go: user not found"));
}

TEST_F(RsyncSettingsRoutes, SettingTheAccount) {
  EXPECT_THAT(RunFile("account.txt"), IsEmpty());
  EXPECT_EQ(StoredName(), "backup");
  // One system account was made; the second password went to the same account.
  EXPECT_THAT(Requests(), ElementsAre("OP_RSYNC_USER_ADD backup", "OP_RSYNC_USER_PASSWD backup"));
  // The refused name is logged but is missing from the requests above, so it was turned down
  // before the configuration service was asked.
  EXPECT_TRUE(Logged("invalid rsync account: invalid rsync username: \"Admin\""));
}

TEST_F(RsyncSettingsRoutes, SuccessfulChangesAnswerNoBody) {
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", R"({"enable": true})"},
           {"PATCH", R"({"rsyncAccount": {"username": "backup", "password": "correct-horse"}})"},
           {"PATCH", "{}"},
           {"PUT", "null"}}) {
    auto [code, text] = Send(method, body);
    EXPECT_EQ(code, 204) << method << " " << body;
    EXPECT_EQ(text, "") << method << " " << body;
  }
  // The last body, null, counts as "enable" being absent, which means off. The row written by the
  // first PUT is therefore kept and set to false, not deleted.
  EXPECT_THAT(Rows(), ElementsAre("rsync false"));
}

TEST_F(RsyncSettingsRoutes, ARenamedAccountReplacesTheSystemUser) {
  ASSERT_EQ(Send("PATCH", R"({"rsyncAccount": {"username": "backup", "password": "first-password"}})").first, 204);
  ASSERT_EQ(Send("PATCH", R"({"rsyncAccount": {"username": "backup", "password": "second-password"}})").first, 204);
  ASSERT_EQ(Send("PATCH", R"({"rsyncAccount": {"username": "mirror", "password": "third-password"}})").first, 204);
  // The first PATCH adds the user, the second keeps the name and so only changes the password, and
  // the third removes "backup" before adding "mirror".
  EXPECT_THAT(Requests(), ElementsAre("OP_RSYNC_USER_ADD backup", "OP_RSYNC_USER_PASSWD backup", "OP_RSYNC_USER_DEL backup",
                                      "OP_RSYNC_USER_ADD mirror"));
  EXPECT_EQ(StoredName(), "mirror");
  auto [code, body] = Send("GET", "");
  EXPECT_EQ(code, 200);
  // Comparing whole parsed objects ignores member order but fails on any extra member, so a
  // password in the answer would be caught. The service was never switched on, hence false.
  EXPECT_EQ(json::parse(body), json::parse(R"({"enable": false, "rsyncAccount": {"username": "mirror"}})"));
  // The passwords went to the configuration service only: the log never holds them.
  for (const auto& line : lines_->Lines()) {
    for (const char* pw : {"first-password", "second-password", "third-password"}) EXPECT_EQ(line.find(pw), std::string::npos) << line;
  }
}

TEST_F(RsyncSettingsRoutes, FailuresBehindTheRoutesAreInternal) {
  const json::value internal = json::parse(R"({"err": {"msg": "Internal Server Error", "code": "ErrInternalServerError"}})");
  // The configuration service refuses the new system account: 500, and no name is stored.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_RSYNC_USER_ADD"}, {"status", 5}}));
  auto [code, body] = Send("PATCH", R"({"rsyncAccount": {"username": "backup", "password": "first-password"}})");
  EXPECT_EQ(code, 500);
  EXPECT_EQ(json::parse(body), internal);
  // The name may be stored only once the system account exists; otherwise the settings would show
  // an account that the refusal kept from being made.
  EXPECT_EQ(StoredName(), "");
  EXPECT_TRUE(Logged("Internal Server Error: upsert rsync account: "));

  // The stores cannot be read: GET and the switch answer 500 with the cause only logged.
  Exec("ALTER TABLE rsync_service_settings RENAME TO rsync_service_settings_away");
  std::tie(code, body) = Send("GET", "");
  // The table gets its name back before the answer is checked, because json::parse throws on a
  // body that is not JSON and would leave the test early.
  Exec("ALTER TABLE rsync_service_settings_away RENAME TO rsync_service_settings");
  EXPECT_EQ(code, 500);
  EXPECT_EQ(json::parse(body), internal);
  EXPECT_TRUE(Logged("Internal Server Error: get rsync settings: "));

  // GET reads two stores. With only this one away, the log text differs from the one above, which
  // tells which read failed.
  Exec("ALTER TABLE services RENAME TO services_away");
  std::tie(code, body) = Send("GET", "");
  EXPECT_EQ(code, 500);
  EXPECT_TRUE(Logged("Internal Server Error: get rsync service settings: "));
  std::tie(code, body) = Send("PUT", R"({"enable": true})");
  EXPECT_EQ(code, 500);
  EXPECT_EQ(json::parse(body), internal);
  EXPECT_TRUE(Logged("Internal Server Error: activate rsync: "));
  std::tie(code, body) = Send("PUT", R"({"enable": false})");
  Exec("ALTER TABLE services_away RENAME TO services");
  EXPECT_EQ(code, 500);
  EXPECT_TRUE(Logged("Internal Server Error: deactivate rsync: "));
}

}  // namespace
}  // namespace tavix::api::rsyncsettings
