#include "internal/api/systemapi/systemapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "internal/api/apitest/apitest.h"
#include "internal/model/basic.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::systemapi {
namespace {

namespace json = boost::json;
using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }
Uuid U(std::string_view s) { return *tvorm::ParseUuid(s); }

// The console as the framework's system manager reports it.
class FakeSystem final : public brevane::system::Manager {
 public:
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
  void SetHook(brevane::system::Hook) override {}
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
  std::optional<brevane::network::Network> Network() const override { return std::nullopt; }
  bool SFPAggregation() const override { return false; }
  void SetHook(brevane::network::Hook) override {}
};

// The system routes over a migrated database: "boss" administers, "ann" does not. The
// console is of the model with the USB port (profile E) unless a case says otherwise.
class SystemRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    for (auto [id, name] : {std::pair{boss_, "boss"}, {ann_, "ann"}}) {
      Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active') ON CONFLICT DO NOTHING", S(id), name);
    }
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid) ON CONFLICT DO NOTHING",
         S(model::kManagerGroupID), S(boss_));
    Exec("UPDATE settings SET invoked = false, created_users = false, created_policies = false, created_shared_drives = false");
    Exec("UPDATE preferences SET show_hidden_files = true");
    char tmpl[] = "/tmp/system-routes-XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/usr/share/tavix-assets/images");
    std::filesystem::create_directories(root_ + "/usr/share/tavix-assets-bundle/tvb2a/images");
    std::ofstream(root_ + "/usr/share/tavix-assets/images/1024.png") << "generic";
    std::ofstream(root_ + "/usr/share/tavix-assets-bundle/tvb2a/images/1024.png") << "bundled";
    auto models = ModelTable::Parse(R"({"models": [{"sysid": 100, "profile": "E", "model": "M6"},
        {"sysid": 200, "profile": "B", "model": "M3", "assetBundle": "tvb2a"}]})");
    ASSERT_TRUE(models);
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
          for (const auto& p : pools_) {
            if (p.id == id) return pellix::Ok();
          }
          return pellix::Fail(pellix::Error(kPoolNotFound));
        },
        .qxdb = [](const pellix::Context&, std::int64_t sysid) -> pellix::Result<json::value> {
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
    router_ = pellix::http::router::New("");
    auto api = router_->SubRouter("/api");
    auto pub = router_->SubRouter("/public/api");
    for (auto& r : LegacyRoutes(deps_)) {
      auto& sub = r.is_public ? pub : api;
      if (r.method == "GET") sub->GET(r.path, r.handler);
      if (r.method == "PUT") sub->PUT(r.path, r.handler);
    }
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void RunFile(const std::string& name) {
    auto cases = apitest::Load(std::filesystem::path(TAVIX_API_TESTDATA) / "system",
                               {{"boss", S(boss_)}, {"ann", S(ann_)}});
    ASSERT_TRUE(cases) << cases.error().message();
    int ran = 0;
    for (const auto& c : *cases) {
      if (std::filesystem::path(c.file).filename() != name) continue;
      ++ran;
      std::string failure = apitest::Run(c, router_->Router()->AsHandler(), apitest::SignInFromHeader);
      EXPECT_TRUE(failure.empty()) << failure;
    }
    EXPECT_GT(ran, 0) << name;
  }

  // The system information as "ann" reads it.
  json::value Info() {
    auto req = pellix::http::httptest::NewRequest("GET", "/api/v1/systems/info", "");
    req.headers.Set("X-UserId", S(ann_));
    apitest::SignInFromHeader(req);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, req);
    EXPECT_EQ(w.code(), 200);
    return json::parse(w.body()).at("data");
  }

  const Uuid boss_ = U("30000000-0000-4000-8000-000000000001"), ann_ = U("30000000-0000-4000-8000-000000000002");
  FakeSystem system_;
  FakeNetwork network_;
  std::optional<brevane::hardware::Hardware> hardware_ =
      brevane::hardware::Hardware{.SysID = 100, .ShortName = "E1", .FWVersion = "1.2.0"};
  std::vector<PoolRef> pools_ = {{"p10", 10}, {"p1", 1}, {"p1b", 1}};
  bool usb_attached_ = true;
  std::string root_;
  std::shared_ptr<Deps> deps_;
  std::shared_ptr<pellix::http::router::H> router_;
};

TEST_F(SystemRoutes, Information) { RunFile("info.txt"); }

TEST_F(SystemRoutes, UnknownModelAndNoHardwareRecord) {
  hardware_ = brevane::hardware::Hardware{.SysID = 999, .ShortName = "X", .FWVersion = "1.2.0"};
  RunFile("unknown_model.txt");
  auto info = Info();
  EXPECT_EQ(info.at("modelSpecs"), ModelSpecs(std::nullopt));
  EXPECT_TRUE(info.at("deviceLayout").is_null());
  EXPECT_TRUE(info.at("qxdb").is_null()) << "a failed device-database lookup leaves it null";
  EXPECT_EQ(info.at("console").at("sysId"), "999");
  EXPECT_EQ(info.at("console").at("model"), "X");
  hardware_.reset();
  RunFile("no_hardware.txt");
  info = Info();
  EXPECT_EQ(info.at("console").at("sysId"), "0");
  EXPECT_EQ(info.at("firmwareVersion"), "");
  EXPECT_EQ(info.at("features").at("storage").at("setup"), json::parse(R"({"supported": false, "unsupportedCode": "E_INTERNAL"})"));
}

TEST_F(SystemRoutes, DeviceInfoWithoutPoolsOrUSB) {
  pools_.clear();
  usb_attached_ = false;
  RunFile("device_bare.txt");
}

TEST_F(SystemRoutes, AssetsOfTheBundledModel) {
  hardware_ = brevane::hardware::Hardware{.SysID = 200, .ShortName = "B1", .FWVersion = "1.2.0"};
  RunFile("assets_bundle.txt");
}

TEST_F(SystemRoutes, SettingsAndPreference) { RunFile("settings.txt"); }

TEST_F(SystemRoutes, SettingsNeverTouchTheInstallationID) {
  Exec("UPDATE settings SET application_id = '11111111-1111-4111-8111-111111111111'");
  RunFile("settings.txt");
  EXPECT_EQ(Strings("SELECT application_id::text FROM settings"),
            std::vector<std::string>{"11111111-1111-4111-8111-111111111111"});
  EXPECT_EQ(Strings("SELECT count(*)::text FROM settings"), std::vector<std::string>{"1"});
}

TEST_F(SystemRoutes, EmptyTablesAnswer500AndPutCreatesNoRow) {
  Exec("DELETE FROM settings");
  Exec("DELETE FROM preferences");
  RunFile("settings_empty.txt");
  EXPECT_EQ(Strings("SELECT count(*)::text FROM settings"), std::vector<std::string>{"0"});
  Exec("INSERT INTO settings (application_id) VALUES ('00000000-0000-0000-0000-000000000000')");
  Exec("INSERT INTO preferences (show_hidden_files) VALUES (false)");
}

TEST_F(SystemRoutes, StorageIOStats) {
  RunFile("io_stats.txt");
  pools_.clear();
  RunFile("io_stats_no_pool.txt");
}

TEST(MinPool, SmallestNumberFirstOnATie) {
  auto got = GetMinPool(std::vector<PoolRef>{{"b", 3}, {"a", 2}, {"c", 2}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "a");
  EXPECT_TRUE(pellix::Is(GetMinPool(std::vector<PoolRef>{}).error(), kNoPools));
  auto failed = GetMinPool(pellix::Result<std::vector<PoolRef>>(pellix::Failf("listing broke")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "listing broke");
}

}  // namespace
}  // namespace tavix::api::systemapi
