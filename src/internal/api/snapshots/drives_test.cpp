#include "internal/snapshot/testing/quiet_deps.h"
#include "internal/api/snapshots/drives.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/api/apitest/apitest.h"
#include "internal/api/snapshots/core.h"
#include "internal/api/snapshots/quiet_deps_test.h"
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

// The events alone, with what tells them apart: the count, or the snapshot's name.
class EventRecorder final : public Reporter {
 public:
  void NotifyPDTake(const Uuid&, const model::PersonalDriveSnapshot&, const std::string&) override {}
  void NotifySDTake(const Uuid&, const model::SharedDriveSnapshot&, const std::string&) override {}
  void NotifyPDRestore(const Uuid&, const Uuid&, const model::Snapshot&, const pellix::Status&) override {}
  void NotifySDRestore(const Uuid&, const model::Snapshot&, const pellix::Status&) override {}
  void Activity(const SnapshotActivity&) override {}
  void Event(const SnapshotEvent& e) override {
    std::string tail = e.count > 0 ? "count " + std::to_string(e.count) : e.snapshots.at(0).name;
    if (e.count > 0) {
      EXPECT_EQ(e.snapshots.size(), static_cast<std::size_t>(e.count));
    } else {
      EXPECT_EQ(e.panel_snapshot, e.snapshots.at(0).id);
    }
    std::lock_guard l(mu_);
    lines.push_back("event " + e.message + " " + e.user_text + " " + e.drive_text + " " + tail);
    events.push_back(e);
  }
  void ResourceUpdated(const drivepath::PathHelper&) override {}
  // The events so far, waiting up to 10 s for the first.
  std::vector<SnapshotEvent> Events() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard l(mu_);
        if (!events.empty()) return events;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard l(mu_);
    return events;
  }
  std::mutex mu_;
  std::vector<std::string> lines;
  std::vector<SnapshotEvent> events;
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
    deps_ = std::make_shared<Deps>();
    deps_->log = pellix::logger::Discard();
    deps_->db = Db();
    deps_->drives = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
    UseStorage("Btrfs");
    deps_->storage_ready = [this] { return storage_ready_; };
    deps_->reporter = recorder_;
    deps_->identity = [](const std::string& id) -> pellix::Result<Deps::Names> {
      return Deps::Names{"user " + id.substr(0, 4), "Full " + id.substr(0, 4)};
    };
    deps_->on_found_pool = [](const pellix::Context&, const std::string& name) { return name == "Found"; };
    snapshotstest::QuietCollaborators(*deps_);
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
  // The snapshot manager of a pool of that file system ("ZFS" or "Btrfs").
  void UseStorage(const std::string& kind) {
    if (manager_) manager_->TaskScheduler().Stop();
    snapshot::ManagerDeps md{.db = Db(),
                             .logger = pellix::logger::Discard(),
                             .cron = cron::New(pellix::logger::Discard()),
                             .system = std::make_shared<snapshot::testing::SetUpSystem>(),
                             .pools = std::make_shared<Pools>(),
                             .cleaner = snapshot::cleaner::NewResourceCleaner(Db(), nullptr, pellix::logger::Discard()),
                             .storage_kind = kind};
    md.pool_of = [](bool, const std::string&) -> pellix::Result<std::string> { return std::string("p1"); };
    ::tavix::snapshot::snapshottest::QuietCollaborators(md);
    manager_ = std::make_shared<snapshot::Manager>(std::move(md));
    deps_->controller = [m = manager_](const drivepath::PathHelper& ph) { return m->DriveController(ph); };
    deps_->storage_kind = kind;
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
  // One request signed in as `user`; the status and the body.
  std::pair<int, std::string> Call(const std::string& method, const std::string& target, const Uuid& user) {
    auto r = pellix::http::httptest::NewRequest(method, target);
    r.headers.Set("X-UserId", S(user));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, r);
    return {w.code(), w.body()};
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

std::vector<model::Snapshot> Snaps(int n) {
  std::vector<model::Snapshot> out(n);
  for (int i = 0; i < n; ++i) {
    out[i].id = tvorm::NewUuid();
    out[i].name = "s" + std::to_string(i);
  }
  return out;
}

TEST_F(SnapshotRoutes, DeletionEventsOfASharedDrive) {
  const auto failed = pellix::Status(pellix::Fail(pellix::Errorf("boom")));
  struct Case {
    std::string what;
    int snapshots;
    bool bulk;
    pellix::Status outcome;
    std::vector<std::string> want;
  } cases[] = {
      {"three at once: one event with the count", 3, true, pellix::Ok(),
       {"event SnapshotDeletedMultipleV1 user mona Team count 3"}},
      {"two at once: one each", 2, true, pellix::Ok(),
       {"event SnapshotDeletedV2 user mona Team s0", "event SnapshotDeletedV2 user mona Team s1"}},
      {"a single deletion: the first", 2, false, pellix::Ok(), {"event SnapshotDeletedV2 user mona Team s0"}},
      {"nothing deleted", 0, true, pellix::Ok(), {}},
      {"a failed deletion", 3, true, failed, {}},
  };
  deps_->identity = [](const std::string&) -> pellix::Result<Deps::Names> { return Deps::Names{"user mona", "Mona Full"}; };
  for (const auto& c : cases) {
    auto rec = std::make_shared<EventRecorder>();
    deps_->reporter = rec;
    internal::ReportSharedDeletion(*deps_, mona_, "Team", c.outcome, Snaps(c.snapshots), c.bulk);
    EXPECT_EQ(rec->lines, c.want) << c.what;
  }
  // Without the caller's names from the identity service no event is raised.
  deps_->identity = [](const std::string&) -> pellix::Result<Deps::Names> { return pellix::Fail(pellix::Errorf("down")); };
  auto rec = std::make_shared<EventRecorder>();
  deps_->reporter = rec;
  internal::ReportSharedDeletion(*deps_, mona_, "Team", pellix::Ok(), Snaps(1), false);
  EXPECT_TRUE(rec->lines.empty());
}

TEST_F(SnapshotRoutes, SingleDeletionEventNamesTheStoredSnapshot) {
  deps_->identity = [](const std::string&) -> pellix::Result<Deps::Names> { return Deps::Names{"user mona", "Mona Full"}; };
  auto rec = std::make_shared<EventRecorder>();
  deps_->reporter = rec;
  auto [code, body] = Call("DELETE", "/api/v1/snapshots/shared/Team/" + S(shared_[0]), mona_);
  ASSERT_EQ(code, 200) << body;
  auto events = rec->Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events.front();
  EXPECT_EQ(e.message, "SnapshotDeletedV2");
  ASSERT_EQ(e.snapshots.size(), 1u);
  EXPECT_EQ(e.snapshots[0].id, shared_[0]);
  EXPECT_EQ(e.snapshots[0].name, "t1");
  EXPECT_EQ(e.snapshots[0].description, "first");
  EXPECT_TRUE(e.snapshots[0].created_at == *tvorm::ParseTimestamp("2026-02-01T10:00:00Z"));
  EXPECT_EQ(e.time_text, "t1");  // a named snapshot is told by its name
}

// What a restore leaves behind: the drive locked once and given back once, and its file
// activity only once it has succeeded.
TEST_F(SnapshotRoutes, RestoreGivesTheDriveBackOnceAndRecordsOnlyASuccess) {
  // A snapshot the drive does not have: the restore task runs and fails.
  const Uuid gone = tvorm::NewUuid();
  struct Case {
    std::string what, storage, target;
    Uuid caller, snapshot;
  } cases[] = {
      {"personal", "Btrfs", "/api/v1/snapshots/mydrive/" + S(gone) + "/restorations", una_, gone},
      {"shared", "Btrfs", "/api/v1/snapshots/shared/Team/" + S(gone) + "/restorations", mona_, gone},
      {"personal", "ZFS", "/api/v1/snapshots/mydrive/" + S(gone) + "/restorations", una_, gone},
      {"shared", "ZFS", "/api/v1/snapshots/shared/Team/" + S(gone) + "/restorations", mona_, gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " on " + c.storage);
    UseStorage(c.storage);
    auto locks = std::make_shared<std::atomic<int>>(0), unlocks = std::make_shared<std::atomic<int>>(0);
    deps_->locker.lock_drive = [locks](const pellix::Context&, const drivepath::PathHelper&) {
      ++*locks;
      return pellix::Status(pellix::Ok());
    };
    deps_->locker.check_and_unlock_drive = [unlocks](const pellix::Context&, const drivepath::PathHelper&) {
      ++*unlocks;
      return pellix::Status(pellix::Ok());
    };
    auto rec = std::make_shared<Recorder>();
    deps_->reporter = rec;
    auto [code, body] = Call("POST", c.target, c.caller);
    const bool zfs = c.storage == "ZFS";
    // On Btrfs the restore has run, and failed, by the answer; on ZFS it goes on after a 202.
    if (zfs) {
      EXPECT_EQ(code, 202) << body;
    } else {
      EXPECT_NE(code, 200) << body;
    }
    const std::string notified = (c.what == "shared" ? "notify sd restore " : "notify pd restore ") + S(c.snapshot);
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) {
      lines = rec->Lines();
      if (std::count(lines.begin(), lines.end(), notified) > 0 && unlocks->load() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    manager_->TaskScheduler().Stop();  // the restore task is over
    lines = rec->Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), notified), 1) << body;
    const std::string restored = "activity " + std::to_string(static_cast<int>(SnapshotActivity::Kind::kRestore)) + " " +
                                 S(c.snapshot) + (c.what == "shared" ? " shared" : "");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), restored), 0) << body;
    EXPECT_EQ(locks->load(), zfs ? 0 : 1);
    EXPECT_EQ(unlocks->load(), 1);
  }
  deps_->locker = {};
}

// A restore refused because another restore of the drive is running leaves the drive to
// that restore, which locked it and gives it back.
TEST_F(SnapshotRoutes, ARestoreRefusedAsConcurrentLeavesTheDriveToTheRunningOne) {
  const std::string target = "/api/v1/snapshots/shared/Team/" + S(tvorm::NewUuid()) + "/restorations";
  std::atomic<int> locks = 0, unlocks = 0;
  int second = 0;
  std::string second_body;
  deps_->locker.lock_drive = [&](const pellix::Context&, const drivepath::PathHelper&) {
    ++locks;
    return pellix::Status(pellix::Ok());
  };
  // The first restore's callback runs while its task still holds the drive: a second
  // restore then is refused as concurrent.
  deps_->locker.check_and_unlock_drive = [&](const pellix::Context&, const drivepath::PathHelper&) {
    if (++unlocks == 1) std::tie(second, second_body) = Call("POST", target, mona_);
    return pellix::Status(pellix::Ok());
  };
  auto [code, body] = Call("POST", target, mona_);
  EXPECT_NE(code, 200) << body;
  EXPECT_EQ(second, 409) << second_body;
  EXPECT_EQ(locks.load(), 2);
  EXPECT_EQ(unlocks.load(), 1);  // the running restore's own
  deps_->locker = {};
}

TEST_F(SnapshotRoutes, DeletionEventsOfAPersonalDrive) {
  const Deps::Names mona{"Mona M", "Mona Maria M"}, una{"Una U", "Una Ute U"};
  struct Case {
    std::string what;
    int snapshots;
    bool own;
    std::vector<std::string> want;
  } cases[] = {
      {"three: one event", 3, false, {"event SnapshotDeletedMultipleV1 Mona Maria M Una U's personal drive count 3"}},
      {"two: one each", 2, false,
       {"event SnapshotDeletedV1 Mona Maria M Una U's personal drive s0",
        "event SnapshotDeletedV1 Mona Maria M Una U's personal drive s1"}},
      {"the manager's own snapshots: none", 3, true, {}},
      {"nothing deleted", 0, false, {}},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<EventRecorder>();
    deps_->reporter = rec;
    internal::ReportPersonalDeletion(*deps_, mona_, mona, c.own ? mona_ : una_, una, S(profile_), pellix::Ok(),
                                     Snaps(c.snapshots));
    EXPECT_EQ(rec->lines, c.want) << c.what;
  }
}

}  // namespace
}  // namespace tavix::api::snapshots
