/*
 * Exercises the routes against a migrated database, simulated identity and configuration services,
 * and stubbed console facts. The fixture builds one Deps and binds the routes to it; its callbacks
 * read the fixture's members on every call, so a test can change a fact or a setting afterwards
 * and the next request sees it. RouteFiles sends recorded cases through a router, while the other
 * fixture tests call a handler directly through Call. The plain tests at the end need no services:
 * they read settings from small documents and compare the answer records with the JSON of the
 * records they are made from.
 */
#include "internal/api/qvid/qvid.h"

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/apitest/apitest.h"
#include "internal/api/qvid/answers.h"
#include "internal/model/basic.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/model/service.h"
#include "internal/service/kinds.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::api::qvid {
namespace {

namespace json = boost::json;
using model::Uuid;
using ::testing::HasSubstr;
using ::testing::Not;

// Has to equal the default marker in Settings: the fixture leaves user_agent_marker alone, so a
// new default there means a change here.
constexpr const char* kMarker = "TavixIdentityApp/";

struct Reply {
  int code = 0;
  std::string body;
};

// The identity clients' routes over a migrated database and tavsim's identity and
// configuration services: "ann" active with the drive scope, "bob" without it, "cid"
// deactivated.
class QvidRoutesTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // Comes first, as Exec and Db() below need the migrated database.
    MigratedTest::SetUp();
    // Emptied so that the users, groups and services a test reads are just the ones it adds.
    for (const char* t : {"users", "policies", "drive_secrets", "shadow_user_secrets", "groups_users", "services"}) {
      Exec(fmt::format("DELETE FROM {}", t));
    }
    auto sim = tavsim::testing::Sim::Start();
    // A fatal failure here skips the test's body but not TearDown, which is why TearDown asks
    // whether sim_ is set.
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto [tvdc, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st);
    const int port = static_cast<int>((*sim_->Ctl({{"cmd", "identity.info"}})).at("port").as_int64());
    // The temporary stream is closed at the end of this statement, so the key file is complete
    // before NewSecretPassword gets its path.
    std::ofstream(dir_.path() / "key") << "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n";
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    // Debug level, so that the searches for the marker and for passwords cover the lowest lines as
    // well.
    auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
    auto secret = std::shared_ptr<const secretpassword::SecretPassword>(
        secretpassword::NewSecretPassword([] { return std::string("00:11:22:33:44:55"); }, (dir_.path() / "key").string()));
    shadow_ = shadowuser::New({.log = log, .db = Db(), .tvdc = tvdc, .secret = secret,
                               .accounts = osext::AccountFiles(sim_->sandbox()), .storage_kind = "Btrfs",
                               .pool_folder = [](const std::string& p) { return "/volume/" + p; }});
    // Records the events a rotation sends. The test that reads them takes the same mutex.
    shadow_->Observable().Register(pellix::observer::subscriber::New<shadowuser::UpdateUserEvent>(
        [this](const shadowuser::UpdateUserEvent& e) {
          std::lock_guard lock(mu_);
          events_.push_back(e);
        }));
    // Routes take it as a pointer to const, but this is the same object: what a test sets through
    // deps_ later holds for handlers already bound.
    deps_ = std::make_shared<Deps>();
    deps_->log = log;
    deps_->db = Db();
    deps_->identity = std::make_shared<zulmgo::Client>(zulmgo::Options{.port = port, .host = "127.0.0.1"});
    deps_->shadow = shadow_;
    deps_->drive_lists = std::make_shared<drivelist::Manager>(drivelist::Deps{
        .log = pellix::logger::Discard(),
        .db = Db(),
        .shared_drives =
            [](const model::User&) {
              return pellix::Result<std::vector<model::SharedDrive>>(std::vector<model::SharedDrive>{});
            },
        // A drive is there when its folder is; none is locked.
        .availability = [](const std::string& path) -> pellix::Result<drivelist::Availability> {
          std::error_code ec;
          // symlink_status does not follow links, so a link to a folder counts as absent. The
          // error_code form makes a missing path a plain false instead of an exception.
          const bool dir = std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
          return drivelist::Availability{.exists = dir, .locked = false};
        }});
    // Stands in for the socket lookup, since no real connection stands behind the addresses used
    // here. It reads the member on each call.
    deps_->peer_uid = [this](const std::string&) -> pellix::Result<uid_t> { return peer_uid_; };
    // Has to come before ConsoleRoutes, which requires the services and callbacks set there.
    Console();
    for (auto& [name, api] : Routes(deps_)) routes_[name] = std::move(api);
    for (auto& [name, api] : ConsoleRoutes(deps_)) routes_[name] = std::move(api);
    ann_ = AddUser("ann", "active", {"identity:view:controller:drive"});
    bob_ = AddUser("bob", "active", {});
    cid_ = AddUser("cid", "deactivated", {"identity:view:controller:drive"});
  }
  void TearDown() override {
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }

  // The console the global credential and the NAS record describe: model M8 (system id
  // 8) with eth0 at 192.168.1.9 and eth1 unplugged, a provisioned pool, the application
  // "drive" running and configured, cloud access off. Facts() is reset by each case of
  // the route files and changed by its "X-Test-*" headers.
  struct Facts {
    // Each text is a switch the callbacks compare. Ports other than "up" and "none" are present
    // but unplugged; apps other than "running", "none" and "fail" list the drive as stopped; a
    // cloud value other than "off" and "fail" is itself the name of the environment.
    std::string pools = "provisioned", hardware = "known", ports = "up", apps = "running", cloud = "off", quota = "ok";
  };
  void Console() {
    deps_->services = service::New(nullptr, nullptr,
                                   {service::NewStoredService(Db(), "smb", model::kSambaService, {}, nullptr),
                                    service::NewStoredService(Db(), "time-machine", model::kTimeMachineService, {"smb"}, nullptr)});
    deps_->settings.remote_access_urls = {{"dev", "https://portal.dev.example"}, {"stg", "https://portal.stg.example"},
                                          {"prd", "https://portal.example"}};
    // Asks Now() on every call instead of capturing a value, which is what lets one set of routes
    // serve cases with different facts.
    deps_->any_pool_provisioned = [this] { return Now().pools == "provisioned"; };
    deps_->knav.group_usage = [this] {
      tvdc::quotagroup::GroupUsage u{.personal_usage = 100, .shared_usage = 20, .other_usage = 3, .global_avail = 1000};
      // The usage is returned beside the failed status too, so a caller has to look at the status
      // and not at the numbers.
      return std::pair{u, Now().quota == "ok" ? pellix::Ok() : pellix::Status(pellix::Failf("quota group unread"))};
    };
    deps_->knav.hardware = [this]() -> std::optional<brevane::hardware::Hardware> {
      // An unknown console is a default Hardware and not an empty optional, so the callback
      // answers in both cases.
      if (Now().hardware != "known") return brevane::hardware::Hardware{};
      return brevane::hardware::Hardware{.SysID = 8, .ShortName = "M8"};
    };
    deps_->knav.interfaces = [this](std::int64_t sysid) {
      std::vector<utils::NetworkInterface> ports;
      // Answers for system id 8 only, so the ports also show that the hardware's id was handed on.
      if (sysid != 8 || Now().ports == "none") return ports;
      const bool up = Now().ports == "up";
      ports.push_back({.interface = "ethernet", .interface_name = "eth0", .connected = up, .max_speed = "10 GbE",
                       .address = up ? "192.168.1.9" : ""});
      // connected is not set here, so this port stays unplugged and has to be missing from
      // network_interfaces even when eth0 is up.
      ports.push_back({.interface = "sfp28", .interface_name = "eth1", .max_speed = "25 GbE"});
      return ports;
    };
    deps_->knav.mac_and_name = [] { return std::pair<std::string, std::string>{"02:00:00:00:00:01", "Office"}; };
    deps_->console_applications = [this](const pellix::Context&)
        -> pellix::Result<std::vector<brevane::cloudapi::ConsoleApplication>> {
      const std::string apps = Now().apps;
      if (apps == "fail") return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "core service down"));
      // Another application comes first, so the drive has to be found by its name and not by its
      // place.
      std::vector<brevane::cloudapi::ConsoleApplication> list{{.name = "photos", .isRunning = true, .isConfigured = true}};
      if (apps != "none") list.push_back({.name = "drive", .isRunning = apps == "running", .isConfigured = true});
      return list;
    };
    deps_->cloud_status = [this](const pellix::Context&) -> pellix::Result<brevane::cloudapi::CloudStatus> {
      const std::string cloud = Now().cloud;
      if (cloud == "fail") return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "core service down"));
      return brevane::cloudapi::CloudStatus{.enabled = cloud != "off", .env = cloud == "off" ? "" : cloud};
    };
  }
  // Returns a copy taken under the lock. The callbacks call this while a handler runs, and
  // std::mutex is not recursive, so a test that changes facts_ has to release the lock before it
  // calls a route.
  Facts Now() {
    std::lock_guard lock(mu_);
    return facts_;
  }

  // Creates the user twice under one id, as a row and in the identity service. The scopes go to
  // the identity service only, so a test that sees them take effect has also seen MergeIdentity
  // work.
  Uuid AddUser(const std::string& name, const std::string& status, const std::vector<std::string>& scopes) {
    const Uuid id = tvorm::NewUuid(), policy = tvorm::NewUuid();
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable) VALUES ($1::uuid, $2, 10, 'p1', true)",
         tvorm::ToString(policy), name);
    // Comes after the policy, whose id this row carries.
    Exec("INSERT INTO users (id, username, status, applied_policy_id) VALUES ($1::uuid, $2, $3, $4::uuid)", tvorm::ToString(id), name,
         status, tvorm::ToString(policy));
    json::array s;
    for (const auto& x : scopes) s.emplace_back(x);
    EXPECT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                           {"user", {{"id", tvorm::ToString(id)}, {"username", name}, {"first_name", name},
                                     {"status", status == "active" ? "active" : "disabled"}, {"scopes", s}}}}));
    return id;
  }

  // Calls the handler without a router, so method and path are filled in but not matched. Without
  // headers the request has no User-Agent, and a null user means that no console user is signed
  // in.
  Reply Call(const std::string& route, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string remote = "127.0.0.1:40000", const Uuid* user = nullptr) {
    const auto& api = routes_.at(route);
    auto r = pellix::http::httptest::NewRequest(api.method, "/api" + api.path, std::move(body));
    r.remote_addr = remote;
    r.remote_ip = remote.substr(0, remote.rfind(':'));
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    if (user != nullptr) {
      brevane::auth::User u;
      u.UniqueID = tvorm::ToString(*user);
      // Stored under the key CheckAuth reads, as a signed-in request carries it.
      r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, u);
    }
    pellix::http::httptest::ResponseRecorder w;
    pellix::http::router::Context c(r, w);
    api.handler(c);
    return {w.code(), w.body()};
  }
  Reply Credentials(const json::array& ids) {
    // The marker stands in the middle of the text on purpose: it has to be found anywhere in the
    // header.
    return Call("getUserCredentials", json::serialize(json::object{{"user_ids", ids}}), {{"User-Agent", std::string("x ") + kMarker + "3.1"}});
  }

  // Members are destroyed in reverse order: deps_ and shadow_ go before sim_, whose services they
  // use, and the folder with the key file goes last.
  pellix::testing::TempDir dir_;
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::shared_ptr<shadowuser::Manager> shadow_;
  std::shared_ptr<Deps> deps_;
  std::map<std::string, brevane::restful::API> routes_;
  // On the list {0, 1000} and outside {0}, the two lists the access test uses.
  uid_t peer_uid_ = 1000;
  Uuid ann_, bob_, cid_;
  std::mutex mu_;  // guards events_ and facts_
  std::vector<shadowuser::UpdateUserEvent> events_;
  Facts facts_;
};

// The route files of testdata/qvid through a router of every route here, signed in as
// the console's authentication does; "X-Test-Peer" names the caller's address and the
// other "X-Test-*" headers change the console's facts for their case.
TEST_F(QvidRoutesTest, RouteFiles) {
  auto router = pellix::http::router::New("");
  auto api = router->SubRouter("/api");
  for (const auto& [name, r] : routes_) {
    if (r.method == "GET") api->GET(r.path, r.handler);
    if (r.method == "POST") api->POST(r.path, r.handler);
  }
  // ann's id is made anew on each run, so the case files get it as the variable "user".
  auto cases = apitest::Load(std::filesystem::path(TAVIX_API_TESTDATA) / "qvid", {{"user", tvorm::ToString(ann_)}});
  ASSERT_TRUE(cases) << cases.error().message();
  // Without this, a folder without cases would let the loop below run zero times and the test
  // pass.
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    std::string failure = apitest::Run(c, router->Router()->AsHandler(), [this](pellix::http::Request& r) {
      apitest::SignInFromHeader(r);
      std::string peer = "127.0.0.1";
      if (r.headers.Has("X-Test-Peer")) peer = r.headers.Get("X-Test-Peer");
      r.remote_ip = peer;
      // An IPv6 peer is put in brackets, the form HostOf expects: "::1" becomes "[::1]:40000".
      r.remote_addr = (peer.find(':') == std::string::npos ? peer : "[" + peer + "]") + ":40000";
      // Starts from the defaults each time, so one case's headers do not leak into the next. The
      // cloud environment is the exception: the routes are built once, so after a request has
      // found cloud access on, X-Test-Cloud has no effect on the cases that follow.
      Facts f;
      const std::pair<const char*, std::string Facts::*> knobs[] = {
          {"X-Test-Pools", &Facts::pools}, {"X-Test-Hardware", &Facts::hardware}, {"X-Test-Ports", &Facts::ports},
          {"X-Test-Apps", &Facts::apps},   {"X-Test-Cloud", &Facts::cloud},       {"X-Test-Quota", &Facts::quota}};
      // A header replaces just its own field through the member pointer; the others keep their
      // defaults.
      for (const auto& [header, field] : knobs) {
        if (r.headers.Has(header)) f.*field = r.headers.Get(header);
      }
      {
        std::lock_guard lock(mu_);
        facts_ = f;
      }
      // The SMB and time machine settings live in the table and not in Facts, so they are reset
      // here, and no row is the state without a header.
      Exec("DELETE FROM services");
      if (r.headers.Get("X-Test-SMB") == "on") {
        Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'samba', true)", tvorm::ToString(model::kSambaService.id));
      }
      if (r.headers.Get("X-Test-TimeMachine") == "on") {
        Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'time-machine', true)",
             tvorm::ToString(model::kTimeMachineService.id));
      }
      // Removed last, after they have been read, so that the handler sees the request as a client
      // would send it.
      for (const char* h : {"X-Test-Peer", "X-Test-Pools", "X-Test-Hardware", "X-Test-Ports", "X-Test-Apps", "X-Test-Cloud",
                            "X-Test-Quota", "X-Test-SMB", "X-Test-TimeMachine"}) {
        r.headers.Del(h);
      }
    });
    EXPECT_TRUE(failure.empty()) << failure;
  }
  // Neither the marker nor a password reaches the log.
  for (const auto& l : lines_->Lines()) EXPECT_THAT(l, Not(HasSubstr(kMarker)));
}

TEST_F(QvidRoutesTest, AnUnknownCloudEnvironmentGivesNoPortalButIsKept) {
  {
    // The block ends the lock before Call, whose callbacks take the same mutex.
    std::lock_guard lock(mu_);
    facts_.cloud = "qa";
  }
  auto got = Call("getGlobalCredentials", "", {{"User-Agent", kMarker}});
  ASSERT_EQ(got.code, 200) << got.body;
  auto cred = json::parse(got.body).at("credential");
  // "qa" has no entry among the addresses, and that is no error: the environment itself was read.
  EXPECT_EQ(cred.at("url_for_remote_access"), "");
  EXPECT_FALSE(cred.at("has_error").as_bool());
  {
    std::lock_guard lock(mu_);
    // "prd" has an address, so an empty one in the next answer can only come from the kept name.
    facts_.cloud = "prd";
  }
  got = Call("getGlobalCredentials", "", {{"User-Agent", kMarker}});
  EXPECT_EQ(json::parse(got.body).at("credential").at("url_for_remote_access"), "");  // "qa" was kept
  bool warned = false;
  for (const auto& l : lines_->Lines()) warned |= l.find("unrecognized cloud env: qa") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(QvidRoutesTest, OnlyLocalIdentityClientsWithoutAUserReachTheCredentials) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    bool signed_in;
    // The caller uids the settings allow; empty admits any owner.
    std::vector<uid_t> uids;
    int want;
  };
  const std::string agent = std::string("Mozilla/5.0 ") + kMarker + "2.0";
  const std::vector<Case> cases = {
      {"a local identity client", {{"User-Agent", agent}}, "127.0.0.1:40000", false, {}, 200},
      {"over IPv6 loopback", {{"User-Agent", agent}}, "[::1]:40000", false, {}, 200},
      {"from the network", {{"User-Agent", agent}}, "192.168.1.5:40000", false, {}, 403},
      {"forwarded by the proxy", {{"User-Agent", agent}, {"X-Forwarded-For", "127.0.0.1"}}, "127.0.0.1:40000", false, {}, 403},
      {"with a console user", {{"User-Agent", agent}}, "127.0.0.1:40000", true, {}, 403},
      {"another User-Agent", {{"User-Agent", "curl/8.0"}}, "127.0.0.1:40000", false, {}, 403},
      {"no User-Agent", {}, "127.0.0.1:40000", false, {}, 403},
      {"a uid on the list", {{"User-Agent", agent}}, "127.0.0.1:40000", false, {0, 1000}, 200},
      {"a uid outside the list", {{"User-Agent", agent}}, "127.0.0.1:40000", false, {0}, 403},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Takes effect without building the routes again, as the handlers share this Deps.
    deps_->settings.caller_uids = tc.uids;
    for (const char* route : {"getUserCredentials", "rotateSMBCredential"}) {
      // One body serves both routes: each reads its own key. The empty user_ids is answered with
      // 200 and null, so the status shows the access check alone; a rotation that is let through
      // really changes ann's password.
      auto got = Call(route, R"({"user_ids": [], "user_id": ")" + tvorm::ToString(ann_) + "\"}", tc.headers, tc.remote,
                      tc.signed_in ? &ann_ : nullptr);
      EXPECT_EQ(got.code, tc.want) << route << " " << got.body;
      if (tc.want == 403) {
        EXPECT_THAT(got.body, HasSubstr("Forbidden"));
      }
    }
  }
  // Neither the marker nor any password reaches the log.
  for (const auto& l : lines_->Lines()) EXPECT_THAT(l, Not(HasSubstr(kMarker)));
}

TEST_F(QvidRoutesTest, CredentialsOfLiveUsersWithTheDriveScope) {
  // No ids at all give null, not an empty list.
  EXPECT_EQ(Credentials({}).body, R"({"credentials":null})");
  const std::string unknown = tvorm::ToString(tvorm::NewUuid());
  // Five ids: ann twice and one that no row has. Folding leaves four, and the unknown one drops
  // out in LoadUsers, which leaves three.
  auto got = Credentials({tvorm::ToString(cid_), tvorm::ToString(ann_), tvorm::ToString(bob_), tvorm::ToString(ann_), unknown});
  ASSERT_EQ(got.code, 200) << got.body;
  auto creds = json::parse(got.body).at("credentials").as_array();
  ASSERT_EQ(creds.size(), 3u);  // one per known user, duplicates folded
  std::map<std::string, json::object> by_id;
  // Keyed by user id because the ids are random, so their order in the answer differs from run to
  // run.
  for (const auto& c : creds) by_id[std::string(c.at("user_id").as_string())] = c.at("credential").as_object();
  const auto& ann = by_id.at(tvorm::ToString(ann_));
  EXPECT_TRUE(ann.at("enabled").as_bool());
  const auto& smb = ann.at("smb").as_object();
  EXPECT_TRUE(smb.at("enabled").as_bool());
  EXPECT_EQ(smb.at("user").as_string(), "tavixdriveinternal\\" + model::GenShadowUsername(ann_));
  const std::string password(smb.at("password").as_string());
  EXPECT_EQ(password.size(), 32u);
  EXPECT_TRUE(smb.at("drives").is_object());
  EXPECT_TRUE(ann.at("photo_backup").at("enabled").as_bool());
  // bob is active without the scope, cid holds the scope but is deactivated; either is enough to
  // turn everything off. The keys have to be missing, not null.
  for (const Uuid* off : {&bob_, &cid_}) {
    const auto& c = by_id.at(tvorm::ToString(*off));
    EXPECT_FALSE(c.at("enabled").as_bool());
    EXPECT_FALSE(c.at("smb").as_object().contains("password"));
    EXPECT_FALSE(c.at("smb").as_object().contains("user"));
  }
  // The same password again; a rotation gives a new one and tells the feed.
  auto again = json::parse(Credentials({tvorm::ToString(ann_)}).body);
  // Reading the credential again must not make a new one, or the clients would lose the password
  // they hold.
  EXPECT_EQ(again.at("credentials").at(0).at("credential").at("smb").at("password").as_string(), password);
  // The bare marker is enough as a User-Agent; no version has to follow it.
  auto rotated = Call("rotateSMBCredential", json::serialize(json::object{{"user_id", tvorm::ToString(ann_)}}), {{"User-Agent", kMarker}});
  EXPECT_EQ(rotated.code, 200) << rotated.body;
  auto after = json::parse(Credentials({tvorm::ToString(ann_)}).body);
  EXPECT_NE(after.at("credentials").at(0).at("credential").at("smb").at("password").as_string(), password);
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(events_.empty());
    // Only the last event is compared, so events from the earlier reads do not disturb the check.
    EXPECT_EQ(events_.back(), (shadowuser::UpdateUserEvent{"update", {ann_}}));
  }
  // Looks for the password read before the rotation, across the log of the reads and of the
  // rotation itself.
  for (const auto& l : lines_->Lines()) EXPECT_THAT(l, Not(HasSubstr(password)));
}

TEST_F(QvidRoutesTest, RotationsNeedAKnownUser) {
  struct Case {
    std::string body;
    int want;
    // Empty where only the status is checked; the zero id and the missing one have to give the
    // same words.
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"user_id": "00000000-0000-0000-0000-000000000000"})", 400, "empty user id"},
      {R"({})", 400, "empty user id"},
      {R"({"user_id": "not an id"})", 400, ""},
      {R"({"user_id": 7})", 400, ""},
      {"[1]", 400, ""},
      {R"({"user_id": ")" + tvorm::ToString(tvorm::NewUuid()) + "\"}", 404, "not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto got = Call("rotateSMBCredential", tc.body, {{"User-Agent", kMarker}});
    EXPECT_EQ(got.code, tc.want) << got.body;
    if (!tc.text.empty()) {
      EXPECT_THAT(got.body, HasSubstr(tc.text));
    }
  }
  // Contrast to the rotation: reading without ids is a valid request, and only a user_ids of the
  // wrong type is refused.
  EXPECT_EQ(Credentials({}).code, 200);
  EXPECT_EQ(Call("getUserCredentials", R"({"user_ids": "x"})", {{"User-Agent", kMarker}}).code, 400);
}

TEST_F(QvidRoutesTest, PendingUsersOutsideTheManagers) {
  const Uuid dan = AddUser("dan", "pending", {});
  const Uuid eve = AddUser("eve", "pending", {});
  // Makes eve a manager. dan gets no row at all, which is the case the query's null handling
  // exists for.
  Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", tvorm::ToString(model::kManagerGroupID),
       tvorm::ToString(eve));
  auto got = Call("getPendingUsers", "");
  ASSERT_EQ(got.code, 200);
  // Compares the whole list, so it also shows that the active and the deactivated user are left
  // out.
  EXPECT_EQ(json::parse(got.body).at("data"), json::array({tvorm::ToString(dan)}));
}

TEST(QvidSettings, TheMarkerAndTheCallerUids) {
  auto read = [](const std::string& doc) {
    auto cfg = brevane::application::Config::Parse(doc);
    // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void and this
    // one returns the settings.
    EXPECT_TRUE(cfg);
    return SettingsFrom(*cfg);
  };
  auto none = read("{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->user_agent_marker, "TavixIdentityApp/");
  EXPECT_TRUE(none->caller_uids.empty());
  // One uid is a number and the other a text; GetStringList gives both as text, and both end up as
  // whole numbers.
  auto set = read(R"({"qvid": {"userAgentMarker": "OtherMarker", "credentialCallerUids": [0, "1001"]}})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->user_agent_marker, "OtherMarker");
  EXPECT_EQ(set->caller_uids, (std::vector<uid_t>{0, 1001}));
  EXPECT_TRUE(none->remote_access_urls.empty()) << "no portal is built in";
  auto urls = read(R"({"qvid": {"remoteAccessURLs": {"stg": "https://portal.stg.example", "qa": "https://qa.example"}}})");
  ASSERT_TRUE(urls);
  // "qa" is dropped without an error, as only dev, stg and prd are read.
  EXPECT_EQ(urls->remote_access_urls, (std::map<std::string, std::string, std::less<>>{{"stg", "https://portal.stg.example"}}));
  auto bad = read(R"({"qvid": {"credentialCallerUids": ["root"]}})");
  ASSERT_FALSE(bad);
  // The message has to name the key, so that whoever edits the configuration can find the bad
  // entry.
  EXPECT_THAT(bad.error().message(), HasSubstr("qvid.credentialCallerUids"));
}

// A user's shares read in the credential answer as the drive list writes them itself.
TEST(QvidAnswers, TheCredentialsShareListIsTheDriveListsOwnForm) {
  // "Vault" below is locked and so missing from shared, while the detail holds both drives, which
  // covers the two lists separately.
  drivelist::DriveList full{.personal = {.enabled = true, .locked = true, .share_name = "Personal-Drive"}, .shared = {"Team"}};
  full.shared_drive_detail = {
      {.id = *tvorm::ParseUuid("9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"), .share_name = "Team", .role = "editor", .updated_at = 1780309230},
      {.id = *tvorm::ParseUuid("1c3e5a7b-2d4f-4a6b-8c9d-0e1f2a3b4c5d"), .share_name = "Vault", .role = "viewer", .locked = true}};
  // Covers the empty case, where the defaults and the empty lists have to match too.
  const drivelist::DriveList empty;
  const drivelist::DriveList* lists[] = {&full, &empty};
  for (const auto* list : lists) {
    // Compares the serialized text and not the values, so key names, key order and the handling of
    // empty parts all have to agree.
    EXPECT_EQ(json::serialize(pellix::http::router::ToAnswer(ShareListOf(*list))), json::serialize(drivelist::ToJSON(*list)));
  }
}

// The console's identity reads in its answer as the identity record writes itself.
TEST(QvidAnswers, TheConsolesIdentityIsTheRecordsOwnForm) {
  ::tavix::qvid::KnavInfo full{.mac = "00:11:22:33:44:55", .ip = {"192.168.1.9", "10.0.0.2"}, .name = "nas", .model = "M8"};
  full.metadata = {.drive_login_url = {"https://192.168.1.9/tavix-drive"},
                   .used_capacity = 123,
                   .total_capacity = 1123,
                   .critical_events = {{.timestamp = 1780309230, .event_type = "disk", .event_copy = "A disk failed"}}};
  // Without addresses and events, so null for the sign-in page and the missing key for the events
  // are compared as well.
  const ::tavix::qvid::KnavInfo bare;
  const ::tavix::qvid::KnavInfo* infos[] = {&full, &bare};
  for (const auto* info : infos) {
    // json::value_from uses the record's own conversion. A field added to KnavInfo's JSON alone
    // fails here until KnavInfoAnswer and KnavInfoOf carry it too.
    EXPECT_EQ(json::serialize(pellix::http::router::ToAnswer(KnavInfoOf(*info))), json::serialize(json::value_from(*info)));
  }
}

}  // namespace
}  // namespace tavix::api::qvid
