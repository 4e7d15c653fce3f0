#include "internal/shareddrive/fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "internal/shareddrive/fixture_test.h"
#include "internal/worm/store.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::shareddrive {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using model::Uuid;

class FieldUpdaterTest : public sdtest::SharedDriveTest {
 protected:
  void SetUp() override {
    SharedDriveTest::SetUp();
    auto [client, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    fields_ = std::make_unique<FieldUpdater>(
        FieldUpdater::Deps{.db = Db(), .tvdc = client, .drives = mgr_, .worm_store = std::make_shared<worm::Store>(Db())});
    auto d = mgr_->Create(ctx_, {.name = "Team", .quota = 5, .create_tvdc_drive = true, .storage_pool_id = "p1"});
    ASSERT_TRUE(d) << d.error().message();
    team_ = *d;
    Ctl({{"cmd", "configsvc.journal.clear"}});
  }

  // Name, folder name and quota of the stored row, the folders of the pool's shared
  // folder and the name the installed share description carries.
  struct State {
    std::string name, on_disk_name;
    std::int64_t quota = 0;
    std::vector<std::string> folders;
    std::string share_name, share_path;
    bool operator==(const State&) const = default;
  };
  State Now() {
    State s;
    auto row = Db()->QueryRow(ctx_, "SELECT name, on_disk_name, quota FROM shared_drives WHERE id = $1",
                              tvorm::ToString(team_.id));
    EXPECT_TRUE(row && *row);
    if (row && *row) {
      s.name = std::string((**row)[0].Text());
      s.on_disk_name = std::string((**row)[1].Text());
      s.quota = (**row)[2].Int().value_or(-99);
    }
    s.folders = Entries(SharedDir("p1"));
    std::ifstream in(Installed(team_.id));
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    auto v = json::parse(ss.str(), ec);
    if (!ec && v.is_object() && v.as_object().contains("share_drive")) {
      const auto& share = v.at("share_drive").as_object();
      s.share_name = std::string(share.at("name").as_string());
      if (const auto* p = share.if_contains("on_disk_name"); p != nullptr && p->is_string()) {
        s.share_path = std::string(p->as_string());
      }
    }
    return s;
  }
  std::vector<json::object> Journal(const std::string& op) {
    std::vector<json::object> out;
    const json::object reply = Ctl({{"cmd", "configsvc.journal"}});
    for (const auto& e : reply.at("entries").as_array()) {
      if (e.at("op") == json::value(op)) out.push_back(e.as_object());
    }
    return out;
  }

  std::unique_ptr<FieldUpdater> fields_;
  model::SharedDrive team_;
};

TEST_F(FieldUpdaterTest, QuotaGoesToTheDatasetThenTheRow) {
  // The same quota asks nothing of anybody.
  auto same = fields_->UpdateQuota(ctx_, team_, 5);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_FALSE(*same);
  EXPECT_TRUE(Journal("OP_DRIVE_QUOTA_SET").empty());

  struct Case {
    std::int64_t quota;
    std::string limit;
  };
  for (const Case& c : {Case{100, "100000000000"}, Case{-1, "none"}}) {
    SCOPED_TRACE(c.quota);
    Ctl({{"cmd", "configsvc.journal.clear"}});
    auto changed = fields_->UpdateQuota(ctx_, team_, c.quota);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_TRUE(*changed);
    auto sent = Journal("OP_DRIVE_QUOTA_SET");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(json::serialize(sent[0].at("request")).find(c.limit), std::string::npos) << json::serialize(sent[0]);
    EXPECT_EQ(team_.quota, c.quota);
    EXPECT_EQ(Now().quota, c.quota);
  }

  // A refused dataset quota leaves the row alone; so does one out of range.
  Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_QUOTA_SET"}, {"status", 500}});
  EXPECT_FALSE(fields_->UpdateQuota(ctx_, team_, 7));
  EXPECT_FALSE(fields_->UpdateQuota(ctx_, team_, std::int64_t{1} << 40));
  EXPECT_EQ(Now().quota, -1);
  EXPECT_EQ(team_.quota, -1);
}

TEST_F(FieldUpdaterTest, ARenameMovesFolderShareAndRow) {
  const State before = Now();
  ASSERT_EQ(before.folders, (std::vector<std::string>{"Team"}));
  ASSERT_EQ(before.share_name, "Team");
  auto renamed = fields_->Rename(ctx_, team_, "Projects");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_TRUE(*renamed);
  const State after = Now();
  EXPECT_EQ(after.name, "Projects");
  EXPECT_EQ(after.on_disk_name, "Projects");
  EXPECT_EQ(after.folders, (std::vector<std::string>{"Projects"}));
  EXPECT_EQ(after.share_name, "Projects");
  EXPECT_EQ(team_.name, "Projects");
  EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/Projects/.data"));

  // The same name again changes nothing; only the letter case is a rename in place.
  Ctl({{"cmd", "configsvc.journal.clear"}});
  auto same = fields_->Rename(ctx_, team_, "Projects");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_TRUE(Ops().empty());
  ASSERT_TRUE(fields_->Rename(ctx_, team_, "PROJECTS"));
  EXPECT_EQ(Now().folders, (std::vector<std::string>{"PROJECTS"}));
}

// Whichever step fails, folder, share description and row are as they were.
TEST_F(FieldUpdaterTest, AFailedRenameRestoresFolderShareAndRow) {
  const State before = Now();
  struct Case {
    std::string name;
    std::string fail_op;     // a configuration-service request that fails
    bool fail_row = false;   // the row update fails
  };
  const std::vector<Case> cases = {
      {"the share description cannot be written", "OP_SAMBA_SHAREUPDATE"},
      {"the folder cannot be renamed", "OP_DRIVE_RENAME"},
      {"the row cannot be updated", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fail_op.empty()) Ctl({{"cmd", "configsvc.fault"}, {"op", c.fail_op}, {"status", 500}});
    if (c.fail_row) {
      ASSERT_TRUE(Db()->Query(ctx_, "CREATE FUNCTION refuse_rename() RETURNS trigger AS $$ BEGIN "
                                    "RAISE EXCEPTION 'rename refused'; END $$ LANGUAGE plpgsql"));
      ASSERT_TRUE(Db()->Query(ctx_, "CREATE TRIGGER refuse_rename BEFORE UPDATE OF name ON shared_drives "
                                    "FOR EACH ROW EXECUTE FUNCTION refuse_rename()"));
    }
    EXPECT_FALSE(fields_->Rename(ctx_, team_, "Projects"));
    EXPECT_EQ(Now(), before);
    EXPECT_EQ(team_.name, "Team");
    Ctl({{"cmd", "configsvc.fault.clear"}});
    if (c.fail_row) {
      ASSERT_TRUE(Db()->Query(ctx_, "DROP TRIGGER refuse_rename ON shared_drives"));
      ASSERT_TRUE(Db()->Query(ctx_, "DROP FUNCTION refuse_rename()"));
    }
  }
  // The row failure came after the folder had moved: it was moved back.
  const auto renames = Journal("OP_DRIVE_RENAME");
  ASSERT_FALSE(renames.empty());
}

TEST_F(FieldUpdaterTest, HostileNamesStayOneFolderInsideTheSharedFolderOrAreRefused) {
  auto other = mgr_->Create(ctx_, {.name = "Lab", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
  ASSERT_TRUE(other) << other.error().message();
  fs::create_directories(SharedDir("p1") + "/Left over");
  const State before = Now();
  struct Case {
    std::string name;
    bool ok;
    std::string folder;  // the folder it lands in
  };
  const std::vector<Case> cases = {
      {"lab", false, ""},                       // another drive's folder, letter case aside
      {"Lab", false, ""},                       // another drive's name
      {"Left over", false, ""},                 // a folder on the pool that is no drive
      {std::string(300, 'x'), false, ""},       // longer than a folder name may be
      {"..", true, "_"},
      {"a/../../b", true, "a_.._.._b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    auto r = fields_->Rename(ctx_, team_, c.name);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (!c.ok) {
      EXPECT_EQ(Now(), before);
      continue;
    }
    EXPECT_EQ(Now().on_disk_name, c.folder);
    EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/" + c.folder + "/.data"));
    // Back for the next case.
    ASSERT_TRUE(fields_->Rename(ctx_, team_, "Team"));
    EXPECT_EQ(Now(), before);
  }
  EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/Left over")) << "a folder that is no drive is never replaced";
  EXPECT_FALSE(fs::exists(sim_->sandbox() + "/volume/p1/.srv/b"));
}

// A drive's name is one name whatever its letter case: a rename to a name another drive
// holds in another case is refused, on any pool. Two drives of an older state whose names
// differ only in case keep them; neither may take the other's in a third spelling.
TEST_F(FieldUpdaterTest, ARenameToANameTakenInAnotherCaseIsRefused) {
  auto lab = mgr_->Create(ctx_, {.name = "Lab", .on_disk_name = "Lab-2", .quota = 1, .create_tvdc_drive = true,
                                 .storage_pool_id = "p2"});
  ASSERT_TRUE(lab) << lab.error().message();
  const Uuid upper = tvorm::NewUuid(), lower = tvorm::NewUuid();
  ASSERT_TRUE(Db()->Query(ctx_,
                          "INSERT INTO shared_drives (id, quota, type, name, on_disk_name, storage_pool_id) VALUES "
                          "($1, 1, 'shared', 'Pair', 'pair-1', 'p2'), ($2, 1, 'shared', 'pair', 'pair-2', 'p2')",
                          tvorm::ToString(upper), tvorm::ToString(lower)));
  // A USB volume's label in another case is no drive name.
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO shared_drives (id, quota, type, name) VALUES ($1, -1, 'usb', 'Stick')",
                          tvorm::ToString(tvorm::NewUuid())));
  const State before = Now();
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"lab", false},  {"LAB", false},  {"lAb", false}, {"Pair", false},
      {"PAIR", false}, {"stick", true}, {"Labs", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fields_->Rename(ctx_, team_, c.name);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(pellix::Is(r.error(), kErrNameExists)) << r.error().message();
      EXPECT_EQ(Now(), before);
      EXPECT_EQ(team_.name, "Team");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Now().name, c.name);
    ASSERT_TRUE(fields_->Rename(ctx_, team_, "Team"));
    EXPECT_EQ(Now(), before);
  }
  // Each drive of the pair is found by its own spelling and keeps it.
  auto second = mgr_->GetSharedDrive(ctx_, "pair");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->id, lower);
  auto r = fields_->Rename(ctx_, *second, "PAIR");
  ASSERT_FALSE(r);
  EXPECT_TRUE(pellix::Is(r.error(), kErrNameExists)) << r.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE name IN ('Pair', 'pair')"), 2);
  EXPECT_EQ(mgr_->GetSharedDrive(ctx_, "Pair")->id, upper);
}

// Renames of one drive that race each other leave one name on the row, the folder and
// the share description.
TEST_F(FieldUpdaterTest, ConcurrentRenamesOfOneDriveAgree) {
  constexpr int kRenames = 8;
  std::vector<std::thread> threads;
  std::vector<int> ok(kRenames, 0);
  for (int i = 0; i < kRenames; ++i) {
    threads.emplace_back([&, i] {
      model::SharedDrive mine = team_;  // each caller read the drive before any rename
      ok[i] = fields_->Rename(ctx_, mine, "Name" + std::to_string(i)).has_value() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), kRenames);
  const State after = Now();
  EXPECT_EQ(after.on_disk_name, after.name);
  EXPECT_EQ(after.folders, std::vector<std::string>{after.name});
  EXPECT_EQ(after.share_name, after.name);
  EXPECT_EQ(after.share_path, after.name);
}

TEST_F(FieldUpdaterTest, PropertiesAndTheRecycleBin) {
  drive_config::client::Prop prop;
  prop.dedup = drive_config::client::PropDedup::kOn;
  ASSERT_TRUE(fields_->SetProp(ctx_, team_, prop));
  EXPECT_EQ(Journal("OP_DRIVE_PROP_SET").size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE deduplication_ever_enabled"), 1);

  auto on = fields_->SetSambaRecycle(ctx_, team_, true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(*on);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE samba_recycle_enabled"), 1);
  // A share description that cannot be written takes the row back.
  Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_SAMBA_SHAREUPDATE"}, {"status", 500}});
  EXPECT_FALSE(fields_->SetSambaRecycle(ctx_, team_, false));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE samba_recycle_enabled"), 1);
  EXPECT_TRUE(team_.samba_recycle_enabled);
}

}  // namespace
}  // namespace tavix::shareddrive

namespace tavix::shareddrive {
namespace {

TEST_F(FieldUpdaterTest, AutomaticLockChangesReachThePendingLocks) {
  auto store = std::make_shared<worm::Store>(Db());
  auto [client, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
  ASSERT_TRUE(st) << st.error().message();
  fields_ = std::make_unique<FieldUpdater>(FieldUpdater::Deps{.db = Db(), .tvdc = client, .drives = mgr_, .worm_store = store});
  team_.worm = model::WormDriveConfig{.mode = "compliance"};
  const model::Time ref = model::Time(std::chrono::sys_days(std::chrono::year(2027) / 1 / 31).time_since_epoch());
  auto pending = [&](std::int64_t ino) {
    model::WormPending p;
    p.drive_id = team_.id;
    p.ino = ino;
    p.path = "/f" + std::to_string(ino);
    p.lock_ref = ref;
    p.deadline = ref;
    return p;
  };
  auto lock = [](model::WormDuration d) {
    return model::AutoWriteLock{.lock_status = "immutable", .lock_after = {false, d}, .retention = {true, {}}};
  };
  // Switched on: the configuration service's state is reset and nothing waits.
  ASSERT_TRUE(store->UpsertPending(ctx_, pending(1)));
  ASSERT_TRUE(fields_->SetWormAutoWriteLock(ctx_, team_, lock({1, "hour"})));
  EXPECT_EQ(Journal("OP_WORM_AUTOLOCK_RESET").size(), 1u);
  EXPECT_EQ(Strings("SELECT count(*)::text FROM worm_pending"), std::vector<std::string>{"0"});
  // Changed: the deadlines follow the new delay (a calendar month from 31 January).
  ASSERT_TRUE(store->UpsertPending(ctx_, pending(2)));
  ASSERT_TRUE(fields_->SetWormAutoWriteLock(ctx_, team_, lock({1, "month"})));
  EXPECT_EQ(Strings("SELECT (deadline = '" + tvorm::FormatTimestamp(ref + std::chrono::days(31)) +
                    "')::text FROM worm_pending"),
            std::vector<std::string>{"true"});
  EXPECT_EQ(Journal("OP_WORM_AUTOLOCK_RESET").size(), 1u);
  // Switched off: reset again and purged.
  ASSERT_TRUE(fields_->SetWormAutoWriteLock(ctx_, team_, std::nullopt));
  EXPECT_EQ(Journal("OP_WORM_AUTOLOCK_RESET").size(), 2u);
  EXPECT_EQ(Strings("SELECT count(*)::text FROM worm_pending"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace tavix::shareddrive
