#include "internal/api/snapshots/drives.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "internal/api/apitest/apitest.h"
#include "internal/drives/drives.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/facts_test.h"
#include "internal/snapshot/manager.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::snapshots {
namespace {

namespace fs = std::filesystem;
using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

class Pools final : public snapshot::PoolSource {
 public:
  pellix::Result<snapshot::PoolUsage> GetStoragePool(const std::string& id) const override {
    return snapshot::PoolUsage{id, 1000, 10};
  }
  pellix::Result<std::vector<snapshot::PoolUsage>> GetAllStoragePools() const override {
    return std::vector<snapshot::PoolUsage>{};
  }
  int ProvisionState(const std::string&) const override { return snapshot::kProvisioned; }
  pellix::Result<std::vector<std::string>> ServicePoolIDs() const override { return std::vector<std::string>{}; }
  pellix::Status CheckPoolNotStorageFound(const std::string&) const override { return pellix::Ok(); }
};

// What the routes told, one line each.
class Recorder final : public Reporter {
 public:
  void NotifyPDTake(const Uuid&, const model::PersonalDriveSnapshot& s, const std::string& code) override {
    Add("notify pd take " + S(s.id) + " " + code);
  }
  void NotifySDTake(const Uuid&, const model::SharedDriveSnapshot& s, const std::string& code) override {
    Add("notify sd take " + s.shared_drive_name + " " + code);
  }
  void NotifyPDRestore(const Uuid&, const Uuid&, const model::Snapshot& s, const pellix::Status&) override {
    Add("notify pd restore " + S(s.id));
  }
  void NotifySDRestore(const Uuid&, const model::Snapshot& s, const pellix::Status&) override {
    Add("notify sd restore " + S(s.id));
  }
  void Activity(const SnapshotActivity& a) override {
    Add("activity " + std::to_string(static_cast<int>(a.kind)) + " " + S(a.snapshot) + (a.shared ? " shared" : ""));
  }
  void Event(const SnapshotEvent& e) override { Add("event " + e.message + " " + e.user_text + " " + e.drive_text); }
  void ResourceUpdated(const drivepath::PathHelper&) override { Add("resource updated"); }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Una's personal drive with three snapshots, the shared drives Team (two snapshots, one
// under an expired immutable lock) and Vault (WORM), Mona in the managers group, Otto not.
class SnapshotRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    tvpath::SetHostRoot(host_.path().string());
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [] { return pellix::Result<std::string>("p1"); });
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid1') ON CONFLICT DO NOTHING");
    for (auto [id, name] : {std::pair{una_, "una"}, {mona_, "mona"}, {otto_, "otto"}}) {
      Exec("INSERT INTO users (id, created_at, updated_at, username, status) VALUES ($1::uuid, now(), now(), $2, 'active')",
           S(id), std::string(name));
    }
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type, created_at, updated_at) "
         "VALUES ($1::uuid, 'una', 5, 'p1', true, 'personal', now(), now())",
         S(profile_));
    Exec("UPDATE users SET applied_policy_id = $1::uuid WHERE id = $2::uuid", S(profile_), S(una_));
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(mona_));
    for (int i = 0; i < 3; ++i) {
      Exec("INSERT INTO personal_drive_snapshots (id, created_at, updated_at, name, description, locked, user_id) VALUES "
           "($1::uuid, $2::timestamptz, now(), $3, '', false, $4::uuid)",
           S(personal_[i]), "2026-01-0" + std::to_string(i + 1) + "T10:00:00Z", "p" + std::to_string(i + 1), S(una_));
    }
    Exec("INSERT INTO shared_drives (id, created_at, updated_at, quota, type, name, on_disk_name, status, storage_pool_id) "
         "VALUES ($1::uuid, now(), now(), 0, 'shared', 'Team', 'Team', 'active', 'p1')",
         S(team_));
    Exec("INSERT INTO shared_drives (id, created_at, updated_at, quota, type, name, on_disk_name, status, storage_pool_id, worm) "
         "VALUES ($1::uuid, now(), now(), 0, 'shared', 'Vault', 'Vault', 'active', 'p1', '{\"mode\":\"compliance\"}')",
         S(vault_));
    Exec("INSERT INTO shared_drive_snapshots (id, created_at, updated_at, name, description, locked, shared_drive_id) "
         "VALUES ($1::uuid, '2026-02-01T10:00:00Z', now(), 't1', 'first', false, $2::uuid)",
         S(shared_[0]), S(team_));
    Exec("INSERT INTO shared_drive_snapshots (id, created_at, updated_at, name, description, locked, shared_drive_id, worm) "
         "VALUES ($1::uuid, '2026-02-02T10:00:00Z', now(), 't2', '', true, $2::uuid, "
         "'{\"lockKind\":\"immutable\",\"retention\":null,\"expiresAt\":\"2026-02-03T10:00:00Z\"}')",
         S(shared_[1]), S(team_));
    Exec("INSERT INTO shared_drive_snapshots (id, created_at, updated_at, name, description, locked, shared_drive_id) "
         "VALUES ($1::uuid, '2026-02-05T10:00:00Z', now(), 'v1', '', false, $2::uuid)",
         S(vault_snapshot_), S(vault_));
    for (const char* dir : {"Team", "Vault"}) {
      fs::create_directories(host_.path() / "volume/p1/.srv/.tavix-drive" / dir);
    }
    snapshot::ManagerDeps md{.db = Db(),
                             .logger = pellix::logger::Discard(),
                             .cron = cron::New(pellix::logger::Discard()),
                             .system = std::make_shared<snapshot::testing::SetUpSystem>(),
                             .pools = std::make_shared<Pools>(),
                             .cleaner = snapshot::cleaner::NewResourceCleaner(Db(), nullptr, pellix::logger::Discard()),
                             .storage_kind = "Btrfs"};
    md.pool_of = [](bool, const std::string&) -> pellix::Result<std::string> { return std::string("p1"); };
    manager_ = std::make_shared<snapshot::Manager>(std::move(md));
    deps_ = std::make_shared<Deps>();
    deps_->log = pellix::logger::Discard();
    deps_->db = Db();
    deps_->drives = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
    deps_->controller = [m = manager_](const drivepath::PathHelper& ph) { return m->DriveController(ph); };
    deps_->storage_ready = [this] { return storage_ready_; };
    deps_->storage_kind = "Btrfs";
    deps_->reporter = recorder_;
    deps_->identity = [](const std::string& id) -> pellix::Result<Deps::Names> {
      return Deps::Names{"user " + id.substr(0, 4), "Full " + id.substr(0, 4)};
    };
    deps_->on_found_pool = [](const pellix::Context&, const std::string& name) { return name == "Found"; };
    router_ = pellix::http::router::New("");
    auto api = router_->SubRouter("/api");
    auto add = [&](const std::vector<NamedRoute>& routes) {
      for (const auto& r : routes) {
        if (r.api.method == "GET") api->GET(r.api.path, r.api.handler);
        if (r.api.method == "POST") api->POST(r.api.path, r.api.handler);
        if (r.api.method == "PUT") api->PUT(r.api.path, r.api.handler);
        if (r.api.method == "PATCH") api->PATCH(r.api.path, r.api.handler);
        if (r.api.method == "DELETE") api->DELETE(r.api.path, r.api.handler);
      }
    };
    add(PersonalDriveRoutes(deps_));
    add(SharedDriveRoutes(deps_));
  }
  void TearDown() override {
    manager_->TaskScheduler().Stop();
    tvpath::SetHostRoot("/");
  }

  std::map<std::string, std::string> Vars() const {
    std::map<std::string, std::string> v{{"una", S(una_)},     {"mona", S(mona_)},   {"otto", S(otto_)},
                                         {"team", S(team_)},   {"vault", S(vault_)}, {"profile", S(profile_)},
                                         {"v1", S(vault_snapshot_)}, {"other", S(tvorm::NewUuid())}};
    for (int i = 0; i < 3; ++i) v["p" + std::to_string(i + 1)] = S(personal_[i]);
    for (int i = 0; i < 2; ++i) v["t" + std::to_string(i + 1)] = S(shared_[i]);
    return v;
  }
  void RunFile(const std::string& name) {
    for (const auto& line : apitest::RunFileOf(fs::path(TAVIX_API_TESTDATA) / "snapshots", name, Vars(),
                                               router_->Router()->AsHandler())) {
      ADD_FAILURE() << line;
    }
  }

  pellix::testing::TempDir host_{"snapshots"};
  Uuid una_ = tvorm::NewUuid(), mona_ = tvorm::NewUuid(), otto_ = tvorm::NewUuid(), profile_ = tvorm::NewUuid();
  Uuid team_ = tvorm::NewUuid(), vault_ = tvorm::NewUuid(), vault_snapshot_ = tvorm::NewUuid();
  Uuid personal_[3] = {tvorm::NewUuid(), tvorm::NewUuid(), tvorm::NewUuid()};
  Uuid shared_[2] = {tvorm::NewUuid(), tvorm::NewUuid()};
  bool storage_ready_ = true;
  std::shared_ptr<snapshot::Manager> manager_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<Deps> deps_;
  std::shared_ptr<pellix::http::router::H> router_;
};

std::string Lock(const Uuid& id, bool shared) { return "activity 2 " + S(id) + (shared ? " shared" : ""); }

TEST_F(SnapshotRoutes, RouteCasesPersonal) {
  RunFile("personal.txt");
  // Only the lock that took is recorded.
  EXPECT_EQ(recorder_->Lines(), std::vector<std::string>{Lock(personal_[1], false)});
}

TEST_F(SnapshotRoutes, RouteCasesShared) {
  RunFile("shared.txt");
  EXPECT_EQ(recorder_->Lines(), (std::vector<std::string>{Lock(shared_[0], true), "activity 4 " + S(vault_snapshot_) + " shared"}));
}

TEST_F(SnapshotRoutes, RouteCasesWithoutStorage) {
  storage_ready_ = false;
  RunFile("no_storage.txt");
  EXPECT_TRUE(recorder_->Lines().empty());
}

}  // namespace
}  // namespace tavix::api::snapshots
