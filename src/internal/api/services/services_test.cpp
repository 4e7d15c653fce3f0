/*
 * Drives the service routes through the real router, database and registry, with a simulator
 * standing in for the configuration service. The fixture seeds pools, drives and managers, wires
 * the dependencies and mounts the routes under "/api". The tests then send requests and check both
 * the answer and what was left behind: the rows of the services table, the drives reported as
 * isolated and the operations the simulator recorded. The simulator must start before the services
 * that connect to it and stop after them.
 */
#include "internal/api/services/services.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/api/apitest/apitest.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/service/kinds.h"
#include "internal/service/nfs/events.h"
#include "internal/service/nfs/nfs.h"
#include "internal/userservice/events.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pkg/tvorm/orm.h"
#include "sim/testing/sim.h"

namespace tavix::api::services {
namespace {

using model::Uuid;
std::string S(const Uuid& id) { return tvorm::ToString(id); }
// A domain of n bytes in labels of at most 50.
std::string Long(std::size_t n) {
  // With labels of 50 the dots fall on indexes 50, 101, 152, 203 and 254. Long(256) ends in a
  // one-letter label after the last dot. Long(255) would end in that dot, so it becomes 'b' and
  // closes a label of 51, still under the limit of 64. That way only the total length is put to
  // the test. n must be at least 1, since back() needs a character.
  std::string out;
  while (out.size() < n) out += (out.size() % 51 == 50) ? '.' : 'a';
  if (out.back() == '.') out.back() = 'b';
  return out;
}

// Lets the Advanced ACL service be switched on without any migration work: starting one just
// yields a fresh id, and both calls succeed.
class NoMigration final : public service::ACLMigrationStarter {
 public:
  pellix::Result<Uuid> EnableAll(const pellix::Context&) override { return tvorm::NewUuid(); }
  pellix::Status MarkEnabledByDefault(const pellix::Context&) override { return pellix::Ok(); }
};

// The switch routes on the framework's router over a migrated database, the registry's
// SMB, Time Machine, directory and Advanced ACL kinds and tavsim's configuration service.
class ServiceRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Rows made by the migrations would otherwise show up in Rows(), which the tests compare in
    // full.
    Exec("DELETE FROM services");
    ExecScript(
        "DELETE FROM nfs_shared_drive_rules; DELETE FROM nfs_clients; DELETE FROM nfs_settings; DELETE FROM shared_drive_encryptions;"
        "DELETE FROM shared_drives; DELETE FROM storage_pools;"
        "INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid1');");
    // Three drives for three situations: Team is an ordinary one on p1, Locked gets an encryption
    // row below, and Found names the pool p-found, for which no row is inserted.
    for (const auto& [id, name, pool] : {std::tuple{team_, "Team", "p1"}, {locked_, "Locked", "p1"}, {found_, "Found", "p-found"}}) {
      Exec("INSERT INTO shared_drives (id, quota, storage_pool_id, name) VALUES ($1::uuid, -1, $2, $3)", S(id), pool, name);
    }
    Exec("INSERT INTO shared_drive_encryptions (id, status, error_code, error_metadata, shared_drive_id) "
         "VALUES ($1::uuid, 'encrypted', '', '{}', $2)",
         S(tvorm::NewUuid()), S(locked_));
    Exec("DELETE FROM groups_users");
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(mona_));
    // gone_ is in the managers group, but user_of below fails for it, so its requests pass the
    // role check and stop at the user record. ulf_ is left out of the group and stands for a
    // caller without the role.
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(gone_));
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto [tvdc, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    // The simulator has to know p1 under the same path that root_of builds for the NFS service,
    // sandbox/volume/p1, or the two would disagree on where the drives are.
    ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.add"}, {"pool", {{"id", "p1"}, {"mountPoint", sim_->sandbox() + "/volume/p1"}}}}));
    // The routes' answers are what these tests read: the switches' reports go nowhere.
    auto unread = std::make_shared<userservice::RecordingEventCenter>(nullptr, false);
    service::KindDeps k{.db = Db(), .tvdc = tvdc, .events = unread, .notify_enabled = [](std::string_view) {}};
    // Kept in a member as well as in the registry, so that TearDown can stop it. The resolver is a
    // stub that knows only localhost, which keeps the host name results independent of the
    // machine's DNS.
    nfs_ = service::nfs::New({.db = Db(),
                              .tvdc = tvdc,
                              .events = service::nfs::NewCenterEvents(unread, pellix::logger::Discard(), [] {}),
                              .ids = {.nfs_user_id = 2001, .drive_user_id = 1000},
                              .root_of = [this](const std::string& pool) { return sim_->sandbox() + "/volume/" + pool + "/.srv/.tavix-drive"; },
                              .resolve = [](const std::string& name) {
                                return name == "localhost" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
                              }});
    registry_ = service::New(nullptr, nullptr,
                             {service::NewSambaService(k), service::NewTimeMachineService(k), nfs_, service::NewADIntegrationService(k),
                              service::NewAdvancedACLService(k, std::make_shared<NoMigration>())});
    auto d = std::make_shared<Deps>();
    d->log = pellix::logger::Discard();
    d->db = Db();
    d->services = registry_;
    d->user_of = [this](const std::string& id) -> pellix::Result<model::TavosUser> {
      if (id == S(gone_)) return pellix::Failf("user not found");
      return model::TavosUser{.id = *tvorm::ParseUuid(id), .username = "mona"};
    };
    // Records the drives instead of touching their shares, so a test can check which ones an
    // update isolated.
    d->apply_nfs_isolation = [this](const pellix::Context&, const std::vector<Uuid>& ids) -> pellix::Status {
      for (const auto& id : ids) isolated_.push_back(S(id));
      return pellix::Ok();
    };
    // The second port leaves connected, link speed and address unset, which covers a port without
    // a cable next to a working one.
    d->interfaces = [] {
      return std::vector<utils::NetworkInterface>{{.interface = "ethernet", .interface_name = "eth0", .connected = true,
                                                   .max_speed = "GbE", .link_speed = "GbE", .address = "192.168.1.9"},
                                                  {.interface = "ethernet", .interface_name = "eth1", .max_speed = "GbE"}};
    };
    recycle_ = recycle::New({.db = Db(),
                             .tvdc = tvdc,
                             .notify = [](std::vector<notification::event::Event>) {},  // nobody watches
                             .file_system = [] { return std::string("ZFS"); }});
    d->recycle = recycle_;
    auto r = pellix::http::router::New("");
    auto api = r->SubRouter("/api");
    // The routes carry paths relative to "/api" and are registered by method; a route with a
    // method other than these four would be dropped silently and its requests would not be served.
    for (auto& route : Routes(d)) {
      if (route.api.method == "GET") api->GET(route.api.path, route.api.handler);
      if (route.api.method == "PUT") api->PUT(route.api.path, route.api.handler);
      if (route.api.method == "PATCH") api->PATCH(route.api.path, route.api.handler);
      if (route.api.method == "POST") api->POST(route.api.path, route.api.handler);
    }
    router_ = r;
  }
  // GoogleTest calls TearDown even when an ASSERT in SetUp returned early, so each member may
  // still be null. The services are stopped before the simulator because they hold a client
  // connected to its socket.
  void TearDown() override {
    if (registry_) registry_->Stop();
    if (recycle_) recycle_->Stop();
    if (nfs_) nfs_->Stop();
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }
  // Gives each row as name and switch in one text, such as "samba false", sorted so that
  // comparisons don't depend on insertion order.
  std::vector<std::string> Rows() { return Strings("SELECT name || ' ' || enable::text FROM services ORDER BY name"); }

  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<service::Manager> registry_;
  std::shared_ptr<service::nfs::NFSService> nfs_;
  std::shared_ptr<recycle::Manager> recycle_;
  std::vector<std::string> isolated_;
  std::shared_ptr<pellix::http::router::H> router_;
  // GoogleTest builds a new fixture for each test, so these ids are fresh each time; the case
  // files refer to them by placeholder names.
  Uuid mona_ = tvorm::NewUuid(), ulf_ = tvorm::NewUuid(), gone_ = tvorm::NewUuid();
  Uuid team_ = tvorm::NewUuid(), locked_ = tvorm::NewUuid(), found_ = tvorm::NewUuid();
};

TEST_F(ServiceRoutes, Cases) {
  // The values sit on both sides of the limits: a label of 63 against 64 and a name of 255 against
  // 256 characters. "deep" is 200 nested arrays, for a body that is valid JSON but heavily nested.
  auto cases = apitest::Load(std::filesystem::path(TAVIX_API_TESTDATA) / "services",
                             {{"mona", S(mona_)}, {"ulf", S(ulf_)}, {"gone", S(gone_)}, {"team", S(team_)}, {"locked", S(locked_)}, {"found", S(found_)}, {"label63", std::string(63, 'a')},
                              {"label64", std::string(64, 'a')}, {"name256", Long(256)}, {"name255", Long(255)},
                              {"deep", std::string(200, '[') + std::string(200, ']')}});
  ASSERT_TRUE(cases) << cases.error().message();
  // Without this an empty case directory would run the loop zero times and hide that nothing was
  // sent.
  ASSERT_FALSE(cases->empty());
  // The cases share one router and database, so a switch made by one is seen by the next and their
  // order counts. EXPECT lets the rest run after a failure, with file and line naming the one that
  // failed.
  for (const auto& c : *cases) {
    std::string failure = apitest::Run(c, router_->Router()->AsHandler(), apitest::SignInFromHeader);
    EXPECT_TRUE(failure.empty()) << c.file << ":" << c.line << " " << failure;
  }
  // The switches the cases made, and nothing written by the reads.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"acl true", "nfs false", "samba false", "samba-recycle-personal-drive true",
                                              "time-machine false"}));
  // The one update that turned root squashing off isolated its drive.
  EXPECT_EQ(isolated_, std::vector<std::string>{S(team_)});
}

TEST_F(ServiceRoutes, ASuccessfulSwitchAnswersAnEmptyBody) {
  // The service is started, then stopped with the key in another case. Both requests name "smb",
  // while the stored row is named "samba"; the single row "samba false" at the end shows that the
  // second switch updated the first one's row.
  for (const char* body : {R"({"enable": true})", R"({"Enable": false})"}) {
    auto r = pellix::http::httptest::NewRequest("PUT", "/api/v1/services/smb/settings", body);
    r.headers.Set("X-UserId", S(mona_));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, r);
    EXPECT_EQ(w.code(), 200) << body;
    EXPECT_EQ(w.body(), "") << body;
  }
  EXPECT_EQ(Rows(), (std::vector<std::string>{"samba false"}));
}

TEST_F(ServiceRoutes, ThePersonalRecycleSwitchReachesTheConfigurationService) {
  // Drops what was recorded earlier, so ops() lists only what the requests below cause.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
  auto patch = [&](const char* body) {
    auto r = pellix::http::httptest::NewRequest("PATCH", "/api/v1/services/smb/advanced-settings", body);
    r.headers.Set("X-UserId", S(mona_));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, r);
    return w.code();
  };
  auto ops = [&] {
    auto got = sim_->Ctl({{"cmd", "configsvc.journal"}});
    std::vector<std::string> out;
    // If the journal can't be read the list stays empty, which makes the comparison below fail
    // instead of passing unnoticed.
    if (!got) return out;
    for (const auto& e : got->at("entries").as_array()) out.emplace_back(e.at("op").as_string());
    return out;
  };
  EXPECT_EQ(patch(R"({"personalDriveRecycleEnabled": true})"), 200);
  EXPECT_EQ(ops(), std::vector<std::string>{"OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE"});
  // Refused by the configuration service: 500, and the stored switch stays on.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE"}, {"status", 500}}));
  EXPECT_EQ(patch(R"({"personalDriveRecycleEnabled": false})"), 500);
  // The stored switch must not run ahead of the system: the refused change leaves the true written
  // by the first request.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"samba-recycle-personal-drive true"}));
}

}  // namespace
}  // namespace tavix::api::services
