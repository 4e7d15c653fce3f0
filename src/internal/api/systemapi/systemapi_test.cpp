/*
 * Drives the system API routes through their HTTP handlers and checks status, body and side
 * effects, mostly from recorded case files. SystemRoutes seeds a migrated database, builds one
 * Deps over fake managers and a temporary host root, and mounts the first version's routes.
 * Handlers hold that same Deps, and several callbacks read fixture members, so a test alters the
 * console by changing a member before it sends a request. SystemV2Routes adds a second set of
 * collaborators, which its tests fill in before Build() mounts those handlers on an engine. The
 * tests without a fixture call parsers and helpers directly.
 */
#include "internal/api/systemapi/systemapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/apitest/apitest.h"
#include "internal/api/systemapi/quiet_v2_test.h"
#include "internal/api/systemapi/v2.h"
#include "internal/api/tree/tree.h"
#include "internal/model/basic.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pkg/tvorm/codec.h"
#include "sim/testing/sim.h"

namespace tavix::api::systemapi {
namespace {

namespace json = boost::json;
using model::Uuid;

// Text form of an id, as needed by SQL parameters, the X-UserId header and the expected JSON.
std::string S(const Uuid& id) { return tvorm::ToString(id); }
// Takes well-formed literals: the parse result is dereferenced without a check.
Uuid U(std::string_view s) { return *tvorm::ParseUuid(s); }

// The console as the framework's system manager reports it.
class FakeSystem final : public brevane::system::Manager {
 public:
  // Fixed readings keep the responses the same from run to run.
  brevane::system::CPU CPU() const override { return {.current_load = 3.5, .temperature = 45}; }
  std::string ConsoleMac() const override { return "02:00:00:00:00:01"; }
  std::string ConsoleName() const override { return "den"; }
  std::string DeviceID() const override { return "dev-1"; }
  bool HasInternet() const override { return true; }
  bool IsRemoteAccessEnabled() const override { return true; }
  bool IsSSHEnabled() const override { return false; }
  bool IsSetup() const override { return true; }
  brevane::system::Memory Memory() const override { return {.free = 1, .total = 8, .available = 4}; }
  brevane::system::Owner Owner() const override { return {}; }
  // Drops the hook, so this fake notifies no subscriber of a change.
  void SetHook(brevane::system::Hook) override {}
  // Starts from the default feature set and turns on a single flag; the others keep their
  // defaults.
  brevane::system::Features SupportedFeatures() const override {
    brevane::system::Features f;
    f.cloud.application_events_http = true;
    return f;
  }
  std::string Timezone() const override { return "UTC"; }
  double Uptime() const override { return 10; }
};

// A network whose ports report nothing yet.
class FakeNetwork final : public brevane::network::Manager {
 public:
  std::vector<brevane::network::ClientNetwork> ClientNetworks() const override { return {}; }
  // Absent rather than an empty record, so handlers have to cope with having no network
  // description at all.
  std::optional<brevane::network::Network> Network() const override { return std::nullopt; }
  bool SFPAggregation() const override { return false; }
  void SetHook(brevane::network::Hook) override {}
};

// The system routes over a migrated database: "boss" administers, "ann" does not. The
// console is of the model with the USB port (profile E) unless a case says otherwise.
class SystemRoutes : public model::modeltest::MigratedTest {
 protected:
  // The order matters: the base migrates the schema before rows go in, the asset files and model
  // table exist before Deps refers to them, and the collaborators are complete before the routes
  // are built.
  void SetUp() override {
    MigratedTest::SetUp();
    // ON CONFLICT DO NOTHING lets the same fixed ids be inserted again when an earlier test has
    // left the rows behind.
    for (auto [id, name] : {std::pair{boss_, "boss"}, {ann_, "ann"}}) {
      Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active') ON CONFLICT DO NOTHING", S(id), name);
    }
    // Membership in the manager group is what makes "boss" an administrator. "ann" gets no such
    // row, which is why routes for managers answer 403 to her.
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid) ON CONFLICT DO NOTHING",
         S(model::kManagerGroupID), S(boss_));
    // An UPDATE changes nothing in an empty table, so these resets rely on the rows being there. A
    // test that empties the tables has to put a row back.
    Exec("UPDATE settings SET invoked = false, created_users = false, created_policies = false, created_shared_drives = false");
    Exec("UPDATE preferences SET show_hidden_files = true");
    // mkdtemp writes the generated name over the X characters, so the template must be a writable
    // array and not a pointer to a literal. Each test gets a directory of its own.
    char tmpl[] = "/tmp/system-routes-XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/usr/share/tavix-assets/images");
    std::filesystem::create_directories(root_ + "/usr/share/tavix-assets-bundle/tvb2a/images");
    // The two images have the same name but different contents, so a response body shows which
    // directory it was served from.
    std::ofstream(root_ + "/usr/share/tavix-assets/images/1024.png") << "generic";
    std::ofstream(root_ + "/usr/share/tavix-assets-bundle/tvb2a/images/1024.png") << "bundled";
    // Sysid 100 has no asset bundle, while 200 names "tvb2a", the directory created above. Any
    // other sysid has no entry, which the unknown-model test uses.
    auto models = ModelTable::Parse(R"({"models": [{"sysid": 100, "profile": "E", "model": "M6"},
        {"sysid": 200, "profile": "B", "model": "M3", "assetBundle": "tvb2a"}]})");
    ASSERT_TRUE(models);
    // system_ and network_ are borrowed by address and outlive deps_, which is declared after
    // them. The lambdas capturing this read hardware_, pools_ and usb_attached_ at call time, so
    // later changes show without rebuilding. The identity callbacks mix outcomes: features and
    // settings fail, the service check says yes to "drive", and the enterprise query succeeds.
    deps_ = std::make_shared<Deps>(Deps{
        .log = pellix::logger::Discard(),
        .db = Db(),
        .system = &system_,
        .network = &network_,
        .hardware = [this] { return hardware_; },
        .console = [] { return ConsoleFacts{.state = "STATE_RUNNING", .startup_time = "2026-01-02T03:04:05Z"}; },
        .models = *models,
        .config = {.version = "0.1.0", .ios_min = "1.0", .ui_dir = "ui", .ui_index = "index.html", .ui_swai_version = 2},
        .feature_dep = {.file_sharing_ip_tracking = "1.0.0", .local_portal_auto_login = "1.0.0", .storage_setup = "2.0.0"},
        .storage_kind = "Btrfs",
        .host_root = root_,
        .pools = [this] { return pellix::Result<std::vector<PoolRef>>(pools_); },
        .pool_exists = [this](const std::string& id) -> pellix::Status {
          // Searches the current pools_, so a pool exists here exactly as long as the list above
          // would return it; an unknown id gives kPoolNotFound.
          for (const auto& p : pools_) {
            if (p.id == id) return pellix::Ok();
          }
          return pellix::Fail(pellix::Error(kPoolNotFound));
        },
        .qxdb = [](const pellix::Context&, std::int64_t sysid) -> pellix::Result<json::value> {
          // The device database knows sysid 100 and fails for the rest, which exercises the path
          // where the lookup's error leaves a null in the answer.
          if (sysid != 100) return pellix::Failf("no entry");
          return json::parse(R"({"guid": "g-100", "id": "e1", "images": {"default": "d.png", "nopadding": "n.png",
              "topology": "t.png"}, "product": {"abbrev": "E1", "name": "Console E"}})");
        },
        .external_storage_attached = [this](const pellix::Context&) { return pellix::Result<bool>(usb_attached_); },
        .identity_features = [] { return pellix::Result<FeatureInputs::IdentityFeatures>(pellix::Failf("unreachable")); },
        .identity_service_enabled = [](std::string_view s) { return pellix::Result<bool>(s == "drive"); },
        .identity_setting = [](std::string_view) { return pellix::Result<bool>(pellix::Failf("timed out")); },
        .identity_enterprise = [] { return pellix::Result<std::pair<bool, std::string>>(std::pair{true, "https://portal"}); },
    });
    // The two sub-routers differ in prefix: a route marked public is reached under /public/api,
    // the others under /api.
    router_ = pellix::http::router::New("");
    auto api = router_->SubRouter("/api");
    auto pub = router_->SubRouter("/public/api");
    // Has to run before LegacyRoutes, which throws for a missing required collaborator. It
    // supplies members the initializer above leaves out, such as cleanup, sys_logs and
    // activity_log.
    systemapitest::QuietCollaborators(*deps_);
    // Mounts GET, PUT and POST routes; a route with another method would be passed over here
    // without an error.
    for (auto& r : LegacyRoutes(deps_)) {
      auto& sub = r.is_public ? pub : api;
      if (r.method == "GET") sub->GET(r.path, r.handler);
      if (r.method == "PUT") sub->PUT(r.path, r.handler);
      if (r.method == "POST") sub->POST(r.path, r.handler);
    }
  }
  // Removes the whole temporary tree, including block lists that tests write into it.
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Runs the recorded cases of one file. The whole "system" folder is loaded and then filtered by
  // file name, so a folder that fails to load fails each test using this helper, whichever file it
  // names.
  void RunFile(const std::string& name) {
    auto cases = apitest::Load(std::filesystem::path(TAVIX_API_TESTDATA) / "system",
                               {{"boss", S(boss_)}, {"ann", S(ann_)}});
    ASSERT_TRUE(cases) << cases.error().message();
    int ran = 0;
    for (const auto& c : *cases) {
      if (std::filesystem::path(c.file).filename() != name) continue;
      ++ran;
      // Run returns a description of the mismatch, or an empty string on success. EXPECT rather
      // than ASSERT lets the remaining cases of the file run after a failure.
      std::string failure = apitest::Run(c, router_->Router()->AsHandler(), apitest::SignInFromHeader);
      EXPECT_TRUE(failure.empty()) << failure;
    }
    // Without this count, a renamed or misspelt file would match no case and the test would pass
    // having checked nothing.
    EXPECT_GT(ran, 0) << name;
  }

  // The system information as "ann" reads it.
  json::value Info() {
    auto req = pellix::http::httptest::NewRequest("GET", "/api/v1/systems/info", "");
    // The header must be set before SignInFromHeader reads it.
    req.headers.Set("X-UserId", S(ann_));
    apitest::SignInFromHeader(req);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, req);
    // ASSERT cannot be used in a function that returns a value, so a wrong status is recorded and
    // execution goes on. The next line then throws if the body is not JSON or has no "data".
    EXPECT_EQ(w.code(), 200);
    return json::parse(w.body()).at("data");
  }

  const Uuid boss_ = U("30000000-0000-4000-8000-000000000001"), ann_ = U("30000000-0000-4000-8000-000000000002");
  FakeSystem system_;
  FakeNetwork network_;
  // The default console has sysid 100, which both the model table and the device database know.
  // Resetting the optional stands for a console without a hardware record.
  std::optional<brevane::hardware::Hardware> hardware_ =
      brevane::hardware::Hardware{.SysID = 100, .ShortName = "E1", .FWVersion = "1.2.0"};
  // The highest number comes first and two pools share number 1, so a route that wants the lowest
  // pool must compare numbers and cannot just take the front of the list.
  std::vector<PoolRef> pools_ = {{"p10", 10}, {"p1", 1}, {"p1b", 1}};
  bool usb_attached_ = true;
  std::string root_;
  // Shared with the mounted handlers, so a test may replace a callback here after SetUp and the
  // next request uses it.
  std::shared_ptr<Deps> deps_;
  // A GET by the signed-in user `who`: the status and the body.
  std::pair<int, std::string> Get(const std::string& target, const Uuid& who) {
    // Returns the status unchecked, so callers can test refusals as well as successes; Info() by
    // contrast expects 200.
    auto req = pellix::http::httptest::NewRequest("GET", target, "");
    req.headers.Set("X-UserId", S(who));
    apitest::SignInFromHeader(req);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, req);
    return std::pair{w.code(), w.body()};
  }
  std::shared_ptr<pellix::http::router::H> router_;
};

TEST_F(SystemRoutes, Information) { RunFile("info.txt"); }

// A wiring that forgets a collaborator the routes need is refused when they are built,
// naming the struct and the member.
TEST_F(SystemRoutes, BuildingWithoutARequiredCollaboratorIsRefusedByName) {
  // Pairs the name expected in the exception with the change that takes that member away.
  struct Case {
    std::string member;
    std::function<void(Deps&)> unset;
  } cases[] = {
      {"api::systemapi::Deps.db", [](Deps& d) { d.db = nullptr; }},
      {"api::systemapi::Deps.cleanup", [](Deps& d) { d.cleanup = nullptr; }},
      {"api::systemapi::Deps.sys_logs", [](Deps& d) { d.sys_logs = nullptr; }},
      {"api::systemapi::Deps.activity_log", [](Deps& d) { d.activity_log = nullptr; }},
      {"api::systemapi::ActivityLogDeps.user", [](Deps& d) {
         // Copying Deps copies just the pointer to the activity log collaborators. They are cloned
         // here before user is cleared; otherwise deps_ would lose its user too and the final
         // check of this test would throw.
         auto a = std::make_shared<ActivityLogDeps>(*d.activity_log);
         a->user = nullptr;
         d.activity_log = a;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // Each case starts from a fresh copy of the complete set, so one missing member is tested at a
    // time.
    auto d = std::make_shared<Deps>(*deps_);
    c.unset(*d);
    try {
      (void)LegacyRoutes(d);
      // Reached when LegacyRoutes returns normally, which for these cases is the failure.
      ADD_FAILURE() << "built without " << c.member;
    } catch (const pellix::MissingDependency& e) {
      // For the first case the text must contain "api::systemapi::Deps.db is required".
      EXPECT_NE(std::string(e.what()).find(c.member + " is required"), std::string::npos) << e.what();
    }
  }
  // The control: the untouched set still builds, so the refusals above came from the cleared
  // members.
  EXPECT_NO_THROW((void)LegacyRoutes(deps_));
}

TEST_F(SystemRoutes, UnknownModelAndNoHardwareRecord) {
  // Sysid 999 is in neither the model table nor the device database, yet the hardware record
  // itself is present, so its own values can still be reported.
  hardware_ = brevane::hardware::Hardware{.SysID = 999, .ShortName = "X", .FWVersion = "1.2.0"};
  RunFile("unknown_model.txt");
  auto info = Info();
  EXPECT_EQ(info.at("modelSpecs"), ModelSpecs(std::nullopt));
  EXPECT_TRUE(info.at("deviceLayout").is_null());
  EXPECT_TRUE(info.at("qxdb").is_null()) << "a failed device-database lookup leaves it null";
  // The id is sent as a string, and with no table entry the model shown is the record's ShortName.
  EXPECT_EQ(info.at("console").at("sysId"), "999");
  EXPECT_EQ(info.at("console").at("model"), "X");
  // Now the record itself is gone: the id falls back to "0", the firmware version to an empty
  // string, and storage setup is unsupported with an internal error code.
  hardware_.reset();
  RunFile("no_hardware.txt");
  info = Info();
  EXPECT_EQ(info.at("console").at("sysId"), "0");
  EXPECT_EQ(info.at("firmwareVersion"), "");
  EXPECT_EQ(info.at("features").at("storage").at("setup"), json::parse(R"({"supported": false, "unsupportedCode": "E_INTERNAL"})"));
}

TEST_F(SystemRoutes, DeviceInfoWithoutPoolsOrUSB) {
  // The callbacks read both members when a request arrives, so changing them here is enough and
  // the routes need no rebuilding.
  pools_.clear();
  usb_attached_ = false;
  RunFile("device_bare.txt");
}

TEST_F(SystemRoutes, AssetsOfTheBundledModel) {
  // Sysid 200 is the table entry with an asset bundle, so the bundle's image, "bundled", is
  // available beside the "generic" one.
  hardware_ = brevane::hardware::Hardware{.SysID = 200, .ShortName = "B1", .FWVersion = "1.2.0"};
  RunFile("assets_bundle.txt");
}

TEST_F(SystemRoutes, SettingsAndPreference) { RunFile("settings.txt"); }

TEST_F(SystemRoutes, SettingsNeverTouchTheInstallationID) {
  // Plants a recognisable id, then replays the ordinary settings cases, whose writes must leave it
  // alone.
  Exec("UPDATE settings SET application_id = '11111111-1111-4111-8111-111111111111'");
  RunFile("settings.txt");
  EXPECT_EQ(Strings("SELECT application_id::text FROM settings"),
            std::vector<std::string>{"11111111-1111-4111-8111-111111111111"});
  // A single row shows that saving updates the existing settings in place and does not add a
  // second record.
  EXPECT_EQ(Strings("SELECT count(*)::text FROM settings"), std::vector<std::string>{"1"});
}

TEST_F(SystemRoutes, EmptyTablesAnswer500AndPutCreatesNoRow) {
  Exec("DELETE FROM settings");
  Exec("DELETE FROM preferences");
  RunFile("settings_empty.txt");
  // Still zero after the file's requests: saving to an empty table does not create the row it
  // failed to find.
  EXPECT_EQ(Strings("SELECT count(*)::text FROM settings"), std::vector<std::string>{"0"});
  // Puts one row back in each table, because SetUp resets them with UPDATE and would otherwise
  // find nothing to change.
  Exec("INSERT INTO settings (application_id) VALUES ('00000000-0000-0000-0000-000000000000')");
  Exec("INSERT INTO preferences (show_hidden_files) VALUES (false)");
}

TEST_F(SystemRoutes, StorageIOStats) {
  RunFile("io_stats.txt");
  // The same fixture is asked again with no pool left, covering the statistics route's empty case.
  pools_.clear();
  RunFile("io_stats_no_pool.txt");
}

TEST_F(SystemRoutes, FileOperationsAreNeverBusyWithoutTheCleaner) { RunFile("file_operations.txt"); }

TEST_F(SystemRoutes, HousekeepingProbesBlockListAndCleanUp) {
  // Mixes upper case, both kinds of line ending and a blank line, the forms that ParseBlacklist
  // has to normalise.
  std::ofstream(root_ + "/blacklist.txt") << "Admin\r\nROOT\n\nguest\n";
  deps_->blacklist_path = root_ + "/blacklist.txt";
  std::vector<bool> forced;
  // Records the force flag of each call, then refuses an unforced run as too soon and answers a
  // forced one with a completed run, so one recorded file can reach both outcomes.
  deps_->cleanup = [&](const pellix::Context&, bool force) -> pellix::Result<std::optional<CleanupRun>> {
    forced.push_back(force);
    if (!force) return pellix::Fail(pellix::Error(kCleanupTooSoon));
    return std::optional<CleanupRun>(CleanupRun{.started_at = "2026-12-19T10:00:00Z", .finished_at = "2026-12-19T10:00:05Z"});
  };
  std::vector<std::string> events;
  deps_->application_event = [&](const std::string& e) {
    events.push_back(e);
    return false;
  };
  // Storage is not ready for the first file and ready for the second, so the readiness probe is
  // seen in both states.
  deps_->storage_ready = [] { return false; };
  RunFile("housekeeping.txt");
  // "yes" is no boolean: the too-soon check applies; "true" skips it.
  EXPECT_EQ(forced, (std::vector<bool>{false, true}));
  EXPECT_EQ(events, std::vector<std::string>{"someEvent"});

  // A forwarded or remote caller never reaches the event handler.
  for (auto [addr, forwarded] : {std::pair{"10.0.0.5:4000", ""}, std::pair{"127.0.0.1:4000", "10.0.0.5"}}) {
    auto req = pellix::http::httptest::NewRequest("POST", "/api/tavcore/applicationEvents/x", "");
    apitest::SignInFromHeader(req);
    // The first pair is a direct caller from another address. The second connects over loopback
    // but carries a forwarding header, so a loopback peer address alone is not enough to be let
    // in.
    req.remote_addr = addr;
    req.remote_ip = std::string(addr).substr(0, std::string(addr).find(':'));
    // Tests the first character of the C string, so the empty case sends no header at all instead
    // of an empty one.
    if (*forwarded) req.headers.Set("X-Forwarded-For", forwarded);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, req);
    EXPECT_EQ(w.code(), 403) << addr << " " << forwarded;
  }
  // The count is still one, so both refusals came before the event callback was called.
  EXPECT_EQ(events.size(), 1u);

  deps_->storage_ready = [] { return true; };
  // A success without a run, which is a different outcome from the kCleanupTooSoon error used
  // above.
  deps_->cleanup = [](const pellix::Context&, bool) { return pellix::Result<std::optional<CleanupRun>>(std::nullopt); };
  // Opening the stream truncates the earlier list. The second line is one byte over the 4096
  // limit, so the whole list fails to parse although "ok" is a valid entry.
  std::ofstream(root_ + "/blacklist.txt") << "ok\n" << std::string(4097, 'x') << "\n";
  RunFile("housekeeping_ready.txt");
}

TEST_F(SystemRoutes, OnlineUsersAndTheLastDaysSignInsByPlatform) {
  Exec("TRUNCATE sys_logs, sys_log_keywords");
  // One instant serves all rows, so their ages are exact relative to each other.
  const auto now = std::chrono::system_clock::now();
  auto add = [&](const std::string& type, const std::string& data, std::chrono::hours ago) {
    // The time is floored to microseconds, the precision PostgreSQL keeps in a timestamp. The
    // event is stored as a JSON object holding the type and its data.
    Exec("INSERT INTO sys_logs (id, category, event, template_revision, message, created_at) VALUES "
         "(gen_random_uuid(), 'activity', jsonb_build_object('type', $1::text, 'data', $2::jsonb), 1, 'x', $3)",
         type, data, std::chrono::floor<std::chrono::microseconds>(now - ago));
  };
  // The preposition tells remote from local: "via" counts as remote and "from" as local. Doubled
  // braces are how fmt writes a literal brace.
  const auto web = [](const char* platform, const char* preposition) {
    // As the sign-in route stores them: text parameters.
    return fmt::format(R"({{"platform": {{"text": "{}"}}, "preposition": {{"text": "{}"}}}})", platform, preposition);
  };
  // Of the ten rows, seven count: three Windows, one iOS, one Others and two SMB sign-ins. The
  // unknown platform, the row 25 hours old and the failed attempt drop out.
  add("webAccessSucceeded", web("Windows", "via"), std::chrono::hours(1));
  add("webAccessSucceeded", web("Windows", "from"), std::chrono::hours(2));
  add("webAccessSucceeded", web("Windows", "from"), std::chrono::hours(3));
  add("webAccessSucceeded", web("iOS", "via"), std::chrono::hours(23));
  add("webAccessSucceeded", web("Others", "from"), std::chrono::hours(4));
  add("webAccessSucceeded", web("Linux", "from"), std::chrono::hours(1));   // no such platform: counted nowhere
  add("webAccessSucceeded", web("macOS", "via"), std::chrono::hours(25));   // older than a day
  // SMB sign-ins carry no platform or preposition and are counted as local "others": together with
  // the one web row that gives the total of 3.
  add("smbAccessSucceeded", "{}", std::chrono::hours(5));
  add("smbAccessSucceeded", "{}", std::chrono::hours(6));
  add("webAccessFailed", web("Android", "via"), std::chrono::hours(1));
  // Replaces the quiet log with a real one over this database, so the mounted route reads the rows
  // just inserted.
  deps_->sys_logs = sysevent::NewLogCenter(Db(), pellix::logger::Discard());
  deps_->online_users = [this] { return std::vector<std::string>{S(ann_), S(boss_)}; };
  auto get = [this](const std::string& target, const Uuid& who) { return Get(target, who); };
  auto [code, body] = get("/api/v1/systems/recent-signins", boss_);
  ASSERT_EQ(code, 200) << body;
  EXPECT_EQ(json::parse(body).at("data"), json::parse(R"({"count": 7, "statistics": [
      {"type": "windows", "total": 3, "remote": 1, "local": 2},
      {"type": "macos", "total": 0, "remote": 0, "local": 0},
      {"type": "ios", "total": 1, "remote": 1, "local": 0},
      {"type": "android", "total": 0, "remote": 0, "local": 0},
      {"type": "others", "total": 3, "remote": 0, "local": 3}]})")) << body;
  auto online = get("/api/v1/systems/online-users", boss_);
  ASSERT_EQ(online.first, 200) << online.second;
  // JSON arrays compare by position, so this also checks that the callback's order, "ann" before
  // "boss", is kept.
  EXPECT_EQ(json::parse(online.second).at("data"), (json::object{{"users", json::array{S(ann_), S(boss_)}}}));
  // Managers only.
  EXPECT_EQ(get("/api/v1/systems/recent-signins", ann_).first, 403);
  EXPECT_EQ(get("/api/v1/systems/online-users", ann_).first, 403);
  // No sign-in in the last day: five zero rows in their order.
  Exec("TRUNCATE sys_logs");
  // Platforms with no sign-ins are still listed with zeros, so a client can rely on five rows
  // being there.
  EXPECT_EQ(json::parse(get("/api/v1/systems/recent-signins", boss_).second).at("data"), json::parse(R"({"count": 0, "statistics": [
      {"type": "windows", "total": 0, "remote": 0, "local": 0}, {"type": "macos", "total": 0, "remote": 0, "local": 0},
      {"type": "ios", "total": 0, "remote": 0, "local": 0}, {"type": "android", "total": 0, "remote": 0, "local": 0},
      {"type": "others", "total": 0, "remote": 0, "local": 0}]})"));
}

// The category "fileActivity" reads the shared drives' file activities, not the older log.
TEST_F(SystemRoutes, FileActivitiesAreTheirOwnCategory) {
  namespace fa = fileactivity;
  auto a = std::make_shared<ActivityLogDeps>();
  a->log = pellix::logger::Discard();
  // Supplies both the name to display and the permission: "boss" manages drives and "ann" does
  // not, which goes with the 200 and the 403 below.
  a->user = [this](const std::string& id) -> pellix::Result<ActivityLogUser> {
    return ActivityLogUser{.full_name = id == S(boss_) ? "Bo Boss" : "Ann", .manages_drives = id == S(boss_)};
  };
  a->drive = [](const std::string&) -> pellix::Result<std::optional<ActivityLogDrive>> {
    return ActivityLogDrive{.name = "Team", .type = "shared"};
  };
  // Ignores the query options and returns one fixed activity, so this test covers permissions,
  // argument checks and the shape of the answer, not filtering.
  a->list = [this](const pellix::Context&, const fa::SysLogQueryOptions&) -> pellix::Result<std::vector<fa::FileActivity>> {
    fa::FileActivity r;
    r.ID = 7;
    // These seconds since the epoch are 2025-12-19T10:00:00Z, the createdAt value expected below.
    r.CreatedAt = std::chrono::sys_seconds(std::chrono::seconds(1766138400));
    r.UserID = S(boss_);
    r.action = fa::ACTION_CREATE;
    r.SubAction = fa::Create_Action_UPLOAD;
    r.DriveID = "11111111-1111-1111-1111-111111111111";
    r.IsSharedDrive = true;
    r.Path = "/docs/report.pdf";
    return std::vector<fa::FileActivity>{r};
  };
  deps_->activity_log = a;
  auto get = [this](const std::string& target, const Uuid& who) { return Get(target, who); };
  auto [code, body] = get("/api/v1/systems/logs?category=fileActivity", boss_);
  ASSERT_EQ(code, 200) << body;
  // The ids stay in the event while "Bo Boss" and "Team" come from the user and drive lookups
  // above. The raw string is split in two places so that the id of "boss" can be joined in.
  EXPECT_EQ(json::parse(body), json::parse(R"({"type": "collection", "data": [{"category": "fileActivity",
      "createdAt": "2025-12-19T10:00:00Z", "event": {"data": {
        "user": {"id": ")" + S(boss_) + R"(", "text": "Bo Boss"},
        "drive": {"id": "11111111-1111-1111-1111-111111111111", "text": "Team"},
        "path": {"text": "/docs/report.pdf"}}},
      "template": "{user} uploaded an item: {drive}{path}.", "templateRevision": 1}]})"))
      << body;
  EXPECT_EQ(get("/api/v1/systems/logs?category=fileActivity", ann_).first, 403);
  // One above the largest page of 1000. The token on the next line decodes to "*", which is
  // refused as well.
  EXPECT_EQ(get("/api/v1/systems/logs?category=fileActivity&limit=1001", boss_).first, 400);
  EXPECT_EQ(get("/api/v1/systems/logs?category=fileActivity&nextToken=%2A", boss_).first, 400);
}

TEST_F(SystemRoutes, TheOlderLogPageByPageAndItsKeywordSuggestions) {
  Exec("TRUNCATE sys_logs, sys_log_keywords");
  // Row i is created i minutes after this instant. Row 29 is therefore the newest, at 10:29, and
  // the one in category "activity"; the other 29 are "storage".
  const auto base = std::chrono::sys_seconds(std::chrono::seconds(1766138400));
  for (int i = 0; i < 30; ++i) {
    Exec("INSERT INTO sys_logs (id, category, event, template_revision, message, created_at) VALUES "
         "(gen_random_uuid(), $1, jsonb_build_object('type', 'poolCreated', 'data', '{}'::jsonb), 2, $2, $3)",
         i == 29 ? "activity" : "storage", fmt::format("pool {} created", i), base + std::chrono::minutes(i));
  }
  deps_->sys_logs = sysevent::NewLogCenter(Db(), pellix::logger::Discard());
  auto get = [this](const std::string& target, const Uuid& who) { return Get(target, who); };
  auto [code, body] = get("/api/v1/systems/logs", boss_);
  ASSERT_EQ(code, 200) << body;
  auto a = json::parse(body).as_object();
  // With no parameters the page starts at 0 and holds 25 rows, while total still counts all 30.
  EXPECT_EQ(a.at("offset"), 0);
  EXPECT_EQ(a.at("limit"), 25);
  EXPECT_EQ(a.at("total"), 30);
  ASSERT_EQ(a.at("data").as_array().size(), 25u);
  // Newest first: the page opens with row 29, recognisable by its category and its time.
  const auto& first = a.at("data").at(0).as_object();
  EXPECT_EQ(first.at("category"), "activity");
  EXPECT_EQ(first.at("event"), json::parse(R"({"type": "poolCreated", "data": {}})"));
  EXPECT_EQ(first.at("templateRevision"), 2);
  EXPECT_TRUE(first.contains("template"));
  EXPECT_EQ(first.at("createdAt"), "2025-12-19T10:29:00Z");
  // Unreadable numbers read as 0; 0 keeps the default page.
  EXPECT_EQ(json::parse(get("/api/v1/systems/logs?limit=many&before=0&after=0", boss_).second).at("data").as_array().size(), 25u);
  // Of the 29 storage rows, offset 20 leaves nine and the limit cuts those to five. The total is
  // counted after filtering but before paging.
  a = json::parse(get("/api/v1/systems/logs?offset=20&limit=5&category=storage", boss_).second).as_object();
  EXPECT_EQ(a.at("total"), 29);
  EXPECT_EQ(a.at("offset"), 20);
  EXPECT_EQ(a.at("data").as_array().size(), 5u);
  // Keywords are separated by commas, all must occur in the message, and case is ignored. "%20"
  // decodes to a space, so the first keyword is "POOL 1".
  a = json::parse(get("/api/v1/systems/logs?keywords=POOL%201,created", boss_).second).as_object();
  EXPECT_EQ(a.at("total"), 11);  // pool 1, pool 10 ... pool 19
  // Row 25 was created at exactly this second and is counted, so the bound is inclusive: rows 25
  // to 29 make five.
  const std::string after = std::to_string(1766138400 + 25 * 60);
  EXPECT_EQ(json::parse(get("/api/v1/systems/logs?after=" + after, boss_).second).at("total"), 5);
  // The largest page is a thousand rows; one more is refused, not read.
  a = json::parse(get("/api/v1/systems/logs?limit=1000", boss_).second).as_object();
  EXPECT_EQ(a.at("limit"), 1000);
  EXPECT_EQ(a.at("data").as_array().size(), 30u);
  for (std::string q : {"offset=-1&limit=-1", "limit=-1", "limit=1001", "limit=99999999999", "before=-5",
                        "after=-1"}) {
    auto [bad, text] = get("/api/v1/systems/logs?" + q, boss_);
    EXPECT_EQ(bad, 400) << q;
    // Picks the expected message from the query's first parameter. With both offset and limit
    // negative the answer names offset, so offset is checked first.
    const std::string want = q.starts_with("offset") ? "invalid offset" : q.starts_with("limit") ? "invalid limit"
                             : q.starts_with("before") ? "invalid before" : "invalid after";
    EXPECT_NE(text.find(want), std::string::npos) << q << " " << text;
  }
  EXPECT_EQ(get("/api/v1/systems/logs", ann_).first, 403);

  // Suggestions: a word the keyword table lacks is still counted.
  auto [scode, sbody] = get("/api/v1/systems/logs/keyword-recommendations?keyword=pool", boss_);
  ASSERT_EQ(scode, 200) << sbody;
  EXPECT_EQ(json::parse(sbody).at("data"), json::parse(R"([{"keyword": "pool", "count": 30}])"));
  // Once the table holds "pools", it is suggested beside the word asked for. One activity row
  // contains "pool"; none contains "pools", and that entry comes without a count rather than with
  // 0.
  Exec("INSERT INTO sys_log_keywords (word) VALUES ('pools')");
  auto s = json::parse(get("/api/v1/systems/logs/keyword-recommendations?keyword=pool&category=activity", boss_).second);
  EXPECT_EQ(s.at("data"), json::parse(R"([{"keyword": "pool", "count": 1}, {"keyword": "pools"}])"));
  auto [missing, mtext] = get("/api/v1/systems/logs/keyword-recommendations", boss_);
  EXPECT_EQ(missing, 400);
  EXPECT_NE(mtext.find("missing keyword"), std::string::npos) << mtext;
  EXPECT_EQ(get("/api/v1/systems/logs/keyword-recommendations?keyword=pool&before=-1", boss_).first, 400);
  // Texts no row can hold: filters that match nothing, a word that cannot be suggested.
  for (std::string q : {"category=%FF", "category=storage%00x", "keywords=%FF", "keywords=pool,%C0%AF",
                        "keywords=pool%00", "eventTypes=%FF", "eventTypes=poolCreated%00"}) {
    // %FF and %C0%AF are not valid UTF-8, and PostgreSQL text cannot hold a zero byte, so no
    // stored row could match. Because all keywords must match, one impossible keyword empties the
    // result even beside "pool".
    auto [c, text] = get("/api/v1/systems/logs?" + q, boss_);
    ASSERT_EQ(c, 200) << q << " " << text;
    EXPECT_EQ(json::parse(text).at("total"), 0) << q;
    EXPECT_EQ(json::parse(text).at("data"), json::array()) << q;
  }
  // Event types are alternatives, so an impossible one adds nothing and "poolCreated" still finds
  // all 30 rows.
  EXPECT_EQ(json::parse(get("/api/v1/systems/logs?eventTypes=%FF,poolCreated", boss_).second).at("total"), 30);
  for (std::string q : {"keyword=%FF", "keyword=pool%00", "keyword=%ED%A0%80"}) {
    auto [c, text] = get("/api/v1/systems/logs/keyword-recommendations?" + q, boss_);
    // Here the word itself would be suggested back, so it is refused instead of matching nothing.
    // %ED%A0%80 would encode a surrogate, which UTF-8 does not allow.
    EXPECT_EQ(c, 400) << q;
    EXPECT_NE(text.find("invalid keyword"), std::string::npos) << q << " " << text;
  }
  // An impossible category is just a filter that matches no row: both words are still suggested,
  // without counts.
  auto [in_bad, in_bad_text] = get("/api/v1/systems/logs/keyword-recommendations?keyword=pool&category=%FF", boss_);
  ASSERT_EQ(in_bad, 200) << in_bad_text;
  EXPECT_EQ(json::parse(in_bad_text).at("data"), json::parse(R"([{"keyword": "pool"}, {"keyword": "pools"}])"));
  EXPECT_EQ(get("/api/v1/systems/logs/keyword-recommendations?keyword=pool", ann_).first, 403);
}

TEST(Blacklist, LinesAreLowerCasedAndALongLineFailsTheList) {
  // The carriage return is stripped, the blank line stays as an empty entry, and a last line
  // without a newline still counts.
  auto got = ParseBlacklist("Admin\r\nROOT\n\nlast");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"admin", "root", "", "last"}));
  // Empty input gives no entries at all, not one empty entry.
  EXPECT_TRUE(ParseBlacklist("")->empty());
  // A line of exactly 4096 bytes is accepted. On the next line one more byte fails the whole list,
  // even with short entries before and after it.
  EXPECT_EQ(ParseBlacklist(std::string(4096, 'a'))->size(), 1u);
  EXPECT_FALSE(ParseBlacklist("a\n" + std::string(4097, 'a') + "\nb\n"));
}

TEST(SpeedTest, TheDownloadIsFiveMebibytesAndTheUploadIsDropped) {
  auto h = SpeedTestHandlers(pellix::logger::Discard());
  // These handlers are looked up by group and name and need a route engine, so the test mounts
  // just the two it uses instead of taking the fixture.
  auto engine = std::make_shared<tree::Engine>();
  engine->AddRoute("GET", "/api/v2/speed-test/download", {}, h.at({"speedtest", "download"}));
  engine->AddRoute("POST", "/api/v2/speed-test/upload", {}, h.at({"speedtest", "upload"}));
  auto req = pellix::http::httptest::NewRequest("GET", "/api/v2/speed-test/download", "");
  pellix::http::httptest::ResponseRecorder w;
  engine->AsHandler()(w, req);
  EXPECT_EQ(w.code(), 200);
  // Five times 1048576 bytes.
  EXPECT_EQ(w.body().size(), 5242880u);
  EXPECT_EQ(w.sent_headers().Get("Content-Length"), "5242880");
  // This header asks nginx not to buffer the response, and no-store keeps caches from keeping it;
  // either could make the measured speed differ from that of the connection.
  EXPECT_EQ(w.sent_headers().Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(w.sent_headers().Get("Cache-Control"), "no-store");
  // The 1 MiB buffer repeats.
  EXPECT_EQ(w.body().substr(0, 1u << 20), w.body().substr(4u << 20, 1u << 20));
  // Sends 3 MiB; the reply is a plain JSON null whatever was uploaded.
  auto up = pellix::http::httptest::NewRequest("POST", "/api/v2/speed-test/upload", std::string(3u << 20, 'u'));
  pellix::http::httptest::ResponseRecorder uw;
  engine->AsHandler()(uw, up);
  EXPECT_EQ(uw.code(), 200);
  EXPECT_EQ(uw.body(), "null");
}

// The second version's routes on the daemon's router, the fan profile through tavsim's
// hardware tool.
class SystemV2Routes : public SystemRoutes {
 protected:
  // Call it after setting callbacks on v2_ and before sending a request. Callbacks a test has set
  // stay in effect, and the quiet collaborators cover those it left out.
  void Build() {
    engine_ = std::make_shared<tree::Engine>();
    systemapitest::QuietCollaborators(*v2_);
    auto h = V2Handlers(deps_, v2_);
    // Joins a path to the handler of that name in the "system" group. The same path can be added
    // twice with different methods, as fan-control is.
    auto add = [&](std::string method, std::string path, std::string name) {
      engine_->AddRoute(method, "/api/v2/systems/" + path, {}, h.at({"system", name}));
    };
    add("GET", "device-info", "getDeviceInfo");
    add("GET", "active-connections", "getActiveConnections");
    add("GET", "fan-control", "getFanControl");
    add("PUT", "fan-control", "setFanControl");
    add("GET", "storage-pool-io", "getStoragePoolIO");
    add("GET", "network-io", "getNetworkIO");
    add("GET", "disk-stats", "getDiskStats");
  }
  // The ASSERT macros return from this function alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test when the simulator does not start.
  void StartSim(json::object state = {}) {
    auto sim = tavsim::testing::Sim::Start({.state = std::move(state)});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto tools = sim_->Ctl({{"cmd", "tools.info"}});
    ASSERT_TRUE(tools) << tools.error().message();
    // Points the hardware tool at the folder the simulator reports, so fan commands reach the
    // simulated tool and show up in its list of calls.
    v2_->fan_tool = HardwareTool({std::string(tools->at("folder").as_string())});
  }
  // The counterpart of RunFile for the second version: requests go to engine_, so Build() must
  // have run. Each mismatch is reported as a failure of its own.
  void RunV2(const std::string& name) {
    for (const auto& f : apitest::RunFileOf(std::filesystem::path(TAVIX_API_TESTDATA) / "system", name,
                                            {{"boss", S(boss_)}, {"ann", S(ann_)}}, engine_->AsHandler())) {
      ADD_FAILURE() << f;
    }
  }
  // The calls of the hardware tool, each as its words after "fan".
  std::vector<std::string> FanCalls() {
    std::vector<std::string> out;
    auto calls = sim_->Ctl({{"cmd", "tools.calls"}});
    // A failed control call gives an empty list, the same as no recorded calls.
    if (!calls) return out;
    for (const auto& c : calls->at("calls").as_array()) {
      const auto& argv = c.at("argv").as_array();
      if (argv.empty() || argv[0] != "tavhardware") continue;
      std::string words;
      // The first five words, from the tool's name on, are skipped. The rest are joined with
      // single spaces, giving for example "set quiet".
      for (std::size_t i = 5; i < argv.size(); ++i) words += (words.empty() ? "" : " ") + std::string(argv[i].as_string());
      out.push_back(words);
    }
    return out;
  }

  // Created together with the fixture, so a test can assign callbacks before Build() hands the
  // object to the handlers.
  std::shared_ptr<V2Deps> v2_ = std::make_shared<V2Deps>();
  std::shared_ptr<tree::Engine> engine_;
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::vector<std::string> events_;
};

TEST_F(SystemV2Routes, FanProfilesAreReadAndSetThroughTheHardwareTool) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  // Knows just "boss" and fails for other ids; the name found here is the one that appears in the
  // recorded event.
  v2_->user_name = [this](const std::string& id) -> pellix::Result<std::string> {
    if (id == S(boss_)) return std::string("Boss Person");
    return pellix::Failf("no user {}", id);
  };
  v2_->fan_mode_changed = [this](const std::string& profile, const std::string& user, const std::string& id) {
    events_.push_back(profile + " " + user + " " + id);
  };
  Build();
  RunV2("v2_fan.txt");
  // One event, for the profile that was set; nothing is set before a profile is checked.
  EXPECT_EQ(events_, std::vector<std::string>{"quiet Boss Person " + S(boss_)});
  // There is one "set" among the seven calls, and it comes right after a "list": the offered
  // profiles are read before a profile is applied.
  EXPECT_EQ(FanCalls(), (std::vector<std::string>{"get", "list", "list", "list", "set quiet", "get", "list"}));
}

TEST_F(SystemV2Routes, AConsoleWithoutFanProfilesAnswers501BeforeSettingAnything) {
  // The simulator takes this state when it starts, so the tool reports no profile support from its
  // first call.
  ASSERT_NO_FATAL_FAILURE(StartSim({{"fan", {{"supportsProfiles", false}}}}));
  v2_->user_name = [](const std::string&) { return pellix::Result<std::string>(std::string("Boss")); };
  Build();
  RunV2("v2_fan_unsupported.txt");
  // Reading calls are allowed here; what must not appear is a "set".
  for (const auto& words : FanCalls()) EXPECT_FALSE(words.starts_with("set")) << words;
}

TEST_F(SystemV2Routes, FanToolAnswersThatAreNoSuccess) {
  // Adds "turbo" to the offered profiles, one that can be applied but has no event belonging to
  // it.
  ASSERT_NO_FATAL_FAILURE(StartSim({{"fan", {{"available", json::array{"default", "quiet", "cooling", "turbo"}}}}}));
  v2_->user_name = [](const std::string&) { return pellix::Result<std::string>(std::string("Boss")); };
  v2_->fan_mode_changed = [this](const std::string& profile, const std::string&, const std::string&) {
    events_.push_back(profile);
  };
  Build();
  auto put = [&](std::string_view profile) {
    // Sends the user header without the SignInFromHeader step that Get() performs.
    auto req = pellix::http::httptest::NewRequest("PUT", "/api/v2/systems/fan-control",
                                                  fmt::format(R"({{"profile": "{}"}})", profile));
    req.headers.Set("X-UserId", S(boss_));
    pellix::http::httptest::ResponseRecorder w;
    engine_->AsHandler()(w, req);
    return std::pair{w.code(), w.body()};
  };
  // A profile the tool offers that has no meaning here is set without an event.
  EXPECT_EQ(put("turbo"), (std::pair<int, std::string>{200, R"({"profile":"turbo"})"}));
  EXPECT_TRUE(events_.empty());
  // The tool says no: 500, nothing reported.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tools.fault"}, {"tool", "tavhardware"}, {"subcommand", "set"}, {"exit", 0},
                         {"stdout", R"({"status": "failure", "message": "fan busy", "profile": "turbo"})"}}));
  // The tool exits with 0 here, so the status inside its JSON decides, not the exit code alone.
  EXPECT_EQ(put("cooling").first, 500);
  // The tool fails or prints no JSON.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tools.fault"}, {"tool", "tavhardware"}, {"subcommand", "set"}, {"exit", 1},
                         {"stderr", "no fan"}}));
  EXPECT_EQ(put("cooling").first, 500);
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tools.fault"}, {"tool", "tavhardware"}, {"subcommand", "list"}, {"exit", 0},
                         {"stdout", "not json"}}));
  // The list is read before anything is set, so unreadable list output ends the request early.
  EXPECT_EQ(put("cooling").first, 500);
  EXPECT_TRUE(events_.empty());
  // It works again: "cooling" is reported.
  EXPECT_EQ(put("cooling").first, 200);
  // Exactly one entry: the three failed attempts at the same profile reported nothing, and the
  // last one succeeded without the faults being cleared by hand.
  EXPECT_EQ(events_, std::vector<std::string>{"cooling"});
}

TEST_F(SystemV2Routes, DiskStatisticsAreLaidOutPerSlotForTheWindowAsked) {
  std::vector<std::string> asked;  // pool and window of each query
  deps_->stats.query_disks = [&asked](const pellix::Context&, const std::string& pool, std::int64_t interval,
                                      std::int64_t start,
                                      std::int64_t end) -> pellix::Result<std::vector<DiskStatRow>> {
    // Writes down the arguments as received. An empty pool name leaves a leading space, which is
    // why one expected entry reads " 60 0 120".
    asked.push_back(fmt::format("{} {} {} {}", pool, interval, start, end));
    // One pool name stands for a failing query, and names other than "p1" give no rows, so the
    // case file chooses the outcome by the pool it asks for.
    if (pool == "broken") return pellix::Failf("database gone");
    if (pool != "p1") return std::vector<DiskStatRow>{};
    // Slot 1 changes from serial OLD to NEW between 0 and 60, and the cache slot has a sample at 0
    // but none at 60 or 120. The layout must cope with a replaced disk and with gaps in a slot's
    // series.
    return std::vector<DiskStatRow>{
        {.timestamp = 0, .slot_id = "1", .type = "HDD", .serial = "OLD", .temperature = 30, .read_kbps = 300,
         .bad_sector_count = 5},
        {.timestamp = 0, .slot_id = "c1", .is_cache_slot = true, .type = "SSD", .serial = "S1", .temperature = 30,
         .life_span = 97},
        {.timestamp = 60, .slot_id = "1", .type = "HDD", .serial = "NEW", .temperature = 40, .read_kbps = 400,
         .bad_sector_count = 0},
        {.timestamp = 120, .slot_id = "1", .type = "HDD", .serial = "NEW", .temperature = 41, .read_kbps = 410,
         .write_kbps = 1, .bad_sector_count = 2},
    };
  };
  Build();
  RunV2("v2_disk_stats.txt");
  // Refused callers and windows ask nothing; no pool named asks for every pool's disks.
  EXPECT_EQ(asked, (std::vector<std::string>{"p1 60 0 180", " 60 0 120", "broken 60 0 120"}));
}

TEST_F(SystemV2Routes, DeviceSummaryThroughputAndConnections) {
  // Gives figures for "p1" alone although the fixture lists three pools, so the others have no
  // sample.
  deps_->stats.latest_io = [](const pellix::Context&) {
    return std::map<std::string, IOStatRow>{{"p1", {.timestamp = 1700000000, .read_kbps = 1.5, .write_kbps = 2.5}}};
  };
  v2_->active_connections = [] { return json::object{{"web", 2}, {"identity", 1}, {"fileServices", 3}}; };
  Build();
  RunV2("v2_device.txt");
  RunV2("v2_io.txt");
  // The record is read on each request, so the routes built above can be asked again without it.
  hardware_.reset();
  RunV2("v2_no_hardware.txt");
}

TEST_F(SystemV2Routes, NetworkThroughputOrItsFailure) {
  bool fail = true;
  // Captures fail by reference, so changing the flag later changes the answer of the handler
  // already mounted.
  v2_->network_io = [&]() -> pellix::Result<json::object> {
    if (fail) return pellix::Failf("timeout waiting for network stats");
    return json::object{{"receiveKBPS", 1.0}, {"transmitKBPS", 0.5}, {"timestamp", "2026-12-19T18:00:00.000Z"}};
  };
  Build();
  auto get = [&] {
    auto req = pellix::http::httptest::NewRequest("GET", "/api/v2/systems/network-io", "");
    pellix::http::httptest::ResponseRecorder w;
    engine_->AsHandler()(w, req);
    return std::pair{w.code(), w.body()};
  };
  EXPECT_EQ(get().first, 500);
  fail = false;
  auto ok = get();
  EXPECT_EQ(ok.first, 200);
  // Comparing parsed values leaves key order and number formatting out of the check.
  EXPECT_EQ(json::parse(ok.second), json::parse(R"({"receiveKBPS": 1.0, "transmitKBPS": 0.5, "timestamp": "2026-12-19T18:00:00.000Z"})"));
}

TEST(FanOutput, DecodersTakeTheKeysTheyReadAndRefuseWrongTypes) {
  // A key the decoder does not read is ignored, so extra output from the tool does not break it.
  auto g = DecodeFanGet(R"({"current_profile": "quiet", "supports_profiles": true, "extra": 1})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->current_profile, "quiet");
  EXPECT_TRUE(g->supports_profiles);
  auto l = DecodeFanList(R"({"available_profiles": ["a", "b"], "supports_profiles": false})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->available_profiles, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(l->supports_profiles);
  auto s = DecodeFanSet(R"({"status": "success", "message": "", "profile": "b"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->profile, "b");
  // Covers empty text, valid JSON that is not an object, text that is not JSON, and known keys
  // holding the wrong type.
  for (std::string_view bad : {"", "[]", "not json", R"({"supports_profiles": "yes"})", R"({"current_profile": 3})"}) {
    auto got = DecodeFanGet(bad);
    ASSERT_FALSE(got) << bad;
    // Decoding errors share this prefix, whichever way the input was bad.
    EXPECT_TRUE(got.error().message().starts_with("unmarshal output (")) << got.error().message();
  }
  EXPECT_FALSE(DecodeFanList(R"({"available_profiles": "a"})"));
  // The elements are checked too: being an array is not enough when an entry is not a string.
  EXPECT_FALSE(DecodeFanList(R"({"available_profiles": [1]})"));
}

TEST(MinPool, SmallestNumberFirstOnATie) {
  // "b" comes first but has number 3; "a" and "c" tie on 2, and "a" is returned.
  auto got = GetMinPool(std::vector<PoolRef>{{"b", 3}, {"a", 2}, {"c", 2}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "a");
  // An empty list is an error of its own kind, which callers can tell from a failed listing.
  EXPECT_TRUE(pellix::Is(GetMinPool(std::vector<PoolRef>{}).error(), kNoPools));
  auto failed = GetMinPool(pellix::Result<std::vector<PoolRef>>(pellix::Failf("listing broke")));
  ASSERT_FALSE(failed);
  // A listing that failed passes its own error through instead of being reported as having no
  // pools.
  EXPECT_EQ(failed.error().message(), "listing broke");
}

}  // namespace
}  // namespace tavix::api::systemapi
