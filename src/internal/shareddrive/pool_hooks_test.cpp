/*
 * Drives PoolHooks, DefaultDrive and the manager against the fixture's database and pool folders,
 * then checks rows, folders, installed share descriptions and journaled requests. The fixture's
 * collaborators record their call or answer success. A test that wants to watch one replaces it in
 * more_ and builds hooks_ again, because the constructor takes its collaborators by value. Pools
 * p1 and p2 stand for two pools of one console, and tests that loop over cases clear or rename
 * what the previous case left behind.
 */
#include "internal/shareddrive/pool_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "internal/shareddrive/default_drive.h"
#include "internal/shareddrive/env_fixture_test.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/orm.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::shareddrive {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// A retention sweep that never runs: nothing to wait for, nothing to resume.
struct NoSweeps final : WormQuiescer {
  pellix::Status QuiesceAndReset(const pellix::Context&, const std::string&, const std::string&) override { return pellix::Ok(); }
  void Resume(const std::string&) override {}
};
using model::Uuid;
using pellix::testing::Eventually;

// Adds a default drive, recording collaborators and a PoolHooks to the base environment. Both
// projection callbacks write to projected_ under mu_, since hooks may run on several threads at
// once.
class PoolHooksTest : public sdtest::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would go on with a half-built environment.
    if (HasFatalFailure()) return;
    default_drive_ = std::make_shared<DefaultDrive>(env_);
    // The words "recreated" and "default" tell the two projection callbacks apart in the one list.
    // A test that compares the whole list therefore also proves that the other callback did not
    // run.
    more_.project_recreated = [this](const Uuid& id) {
      std::lock_guard lock(mu_);
      projected_.push_back("recreated " + tvorm::ToString(id));
      return pellix::Status(pellix::Ok());
    };
    more_.project_drive = [this](const Uuid& id) {
      std::lock_guard lock(mu_);
      projected_.push_back("default " + tvorm::ToString(id));
      return pellix::Status(pellix::Ok());
    };
    // No retention sweeps to wait for, nobody told of a reset, no share links to remove,
    // unless a test says otherwise.
    more_.quiescer = std::make_shared<NoSweeps>();
    more_.worm_settings_reset = [](const model::SharedDrive&) {};
    more_.delete_share_links = [](const std::vector<std::string>&) { return pellix::Status(pellix::Ok()); };
    // The hooks keep their own copy of more_. Setting a member of more_ after this line has no
    // effect until hooks_ is built again.
    hooks_ = std::make_unique<PoolHooks>(env_, default_drive_, more_);
  }
  void TearDown() override {
    // The hooks share ownership of the default drive, and both were built from env_, so they are
    // let go in this order before the base class takes the environment down.
    hooks_.reset();
    default_drive_.reset();
    EnvTest::TearDown();
  }

  model::SharedDrive Row(const std::string& name) {
    auto d = mgr_->GetSharedDrive(ctx_, name);
    // A helper that returns a value cannot use ASSERT, so a missing row is reported here and an
    // empty drive is returned for the test to go on with. The streamed text is evaluated only on
    // failure, when there is an error to read.
    EXPECT_TRUE(d) << name << ": " << d.error().message();
    return d ? *d : model::SharedDrive{};
  }
  // Writes the row past the manager: no dataset, folder or share is made, and the pool id need not
  // belong to a known pool. That is how tests set up states the manager itself would not produce.
  void InsertRow(const std::string& name, const std::string& pool, const std::string& on_disk = "") {
    ASSERT_TRUE(Db()->Query(ctx_,
                            "INSERT INTO shared_drives (id, created_at, updated_at, quota, storage_pool_id, name, "
                            "on_disk_name) VALUES ($1, now(), now(), 5, $2, $3, $4)",
                            tvorm::ToString(tvorm::NewUuid()), pool, name, on_disk));
  }
  // The limit of the last quota request for the path.
  std::string QuotaSet(const std::string& path) {
    // Stays empty when no request named the path, which is distinct from "none", the limit sent
    // for a drive without one. Each later match overwrites the earlier one.
    std::string limit;
    for (const auto& req : Requests("OP_DRIVE_QUOTA_SET")) {
      if (req.contains("path") && req.at("path").as_string() == path) limit = std::string(req.at("limit").as_string());
    }
    return limit;
  }
  // Returns a copy made under the lock, so the caller can compare it while callbacks may still be
  // adding entries.
  std::vector<std::string> Projected() {
    std::lock_guard lock(mu_);
    return projected_;
  }

  std::shared_ptr<DefaultDrive> default_drive_;
  PoolCollaborators more_;
  std::unique_ptr<PoolHooks> hooks_;
  std::mutex mu_;
  std::vector<std::string> projected_;
};

TEST_F(PoolHooksTest, AConsoleNotSetUpGetsTheDefaultDriveOnTheFirstReadyPool) {
  // Set up already: nothing.
  CreateDefaultSharedDrive(*pellix::logger::Discard(), [] { return true; }, *default_drive_);
  // The first function passed in answers whether the console is set up; answering true must leave
  // the table untouched.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  // Not set up: the row alone, once however often the step runs.
  CreateDefaultSharedDrive(*pellix::logger::Discard(), [] { return false; }, *default_drive_);
  CreateDefaultSharedDrive(*pellix::logger::Discard(), [] { return false; }, *default_drive_);
  // Quota -1 is the drive without a limit; the same drive shows up further down as the limit
  // "none" once it has a dataset.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE name = 'Shared_Drive' AND quota = -1 "
                  "AND storage_pool_id = '' AND status = 'active'"),
            1);
  // Creating the default drive touches only the database; its folder has to wait for a pool.
  EXPECT_TRUE(Entries(SharedDir("p1")).empty());

  // A pool holding found storage does not get it.
  ASSERT_TRUE(hooks_->EnsureSharedDrives(ctx_, "p2", true));
  // The third argument says that the pool came with found storage. The call succeeds all the same,
  // and the drive stays without a pool for a later one.
  EXPECT_EQ(Row("Shared_Drive").storage_pool_id, "");

  // The first pool without found storage gets the drive, and the same call makes its dataset,
  // quota and share.
  ASSERT_TRUE(hooks_->EnsureSharedDrives(ctx_, "p1", false));
  const model::SharedDrive d = Row("Shared_Drive");
  EXPECT_EQ(d.storage_pool_id, "p1");
  const std::string path = SharedDir("p1") + "/Shared_Drive";
  EXPECT_TRUE(fs::is_directory(path + "/.data"));
  EXPECT_TRUE(fs::exists(Installed(d.id)));
  EXPECT_EQ(QuotaSet(path), "none");
  // The action may be recorded after the hook has returned, hence the wait. Comparing the whole
  // list also shows that the two earlier Create steps recorded no creation of their own.
  ASSERT_TRUE(Eventually([&] { return Actions() == std::vector<std::string>{"create Shared_Drive"}; }));

  // A second pool's provisioning leaves it where it is.
  ASSERT_TRUE(hooks_->EnsureSharedDrives(ctx_, "p2", false));
  EXPECT_EQ(Row("Shared_Drive").storage_pool_id, "p1");
}

TEST_F(PoolHooksTest, TwoPoolsReadyAtOnceGiveTheDefaultDriveOnlyOneDataset) {
  ASSERT_TRUE(default_drive_->Create(ctx_));
  // Both pools' hooks read the drive without pool before either assigns it.
  const model::SharedDrive seen = Row("Shared_Drive");
  // Both calls pass the same record, read while the drive had no pool. The first assignment gives
  // it to p2; the second must find that out from the stored row, because the record it holds still
  // says there is no pool.
  default_drive_->AssignToStoragePool(ctx_, seen, "p2");
  default_drive_->AssignToStoragePool(ctx_, seen, "p1");
  EXPECT_EQ(Row("Shared_Drive").storage_pool_id, "p2");
  // And when they really run at once.
  ASSERT_TRUE(Db()->Query(ctx_, "DELETE FROM shared_drives"));
  // Clears what the first half may have left on p2, since a leftover folder would fail the check
  // below that the losing pool has none.
  fs::remove_all(SharedDir("p2") + "/Shared_Drive");
  ASSERT_TRUE(default_drive_->Create(ctx_));
  {
    // The threads join when the block ends, so everything after it reads the settled state. Which
    // pool wins is left open.
    std::jthread a([&] { EXPECT_TRUE(hooks_->EnsureSharedDrives(ctx_, "p1", false)); });
    std::jthread b([&] { EXPECT_TRUE(hooks_->EnsureSharedDrives(ctx_, "p2", false)); });
  }
  const std::string pool = Row("Shared_Drive").storage_pool_id;
  ASSERT_TRUE(pool == "p1" || pool == "p2") << pool;
  const std::string other = pool == "p1" ? "p2" : "p1";
  EXPECT_TRUE(fs::is_directory(SharedDir(pool) + "/Shared_Drive"));
  // The loser must not create a dataset before learning that it lost, or one drive would have
  // folders on two pools.
  EXPECT_FALSE(fs::exists(SharedDir(other) + "/Shared_Drive"));
  // The pending projection follows the winning assignment; the losing pool has nothing to take.
  EXPECT_TRUE(default_drive_->TakeProjection(pool).second);
  EXPECT_FALSE(default_drive_->TakeProjection(other).second);
}

// Each case starts from one row in an older shape and provisions p1. The row must be changed in
// place, never doubled.
TEST_F(PoolHooksTest, EarlierDefaultDrivesAreBroughtInLine) {
  const std::string legacy(kLegacyPoolID);
  struct Case {
    std::string name;
    std::string row_name;
    bool legacy_pool_exists;
    std::string want_name;
    std::string want_pool;
  };
  const std::vector<Case> cases = {
      {"legacy name on the legacy pool, which is gone", "Shared_Drive_Example", false, "Shared_Drive", "p1"},
      {"legacy name without pool", "Shared_Drive_Example", false, "Shared_Drive", "p1"},
      {"legacy pool still present keeps the drive", "Shared_Drive_Example", true, "Shared_Drive_Example", legacy},
      {"current name on the legacy pool", "Shared_Drive", false, "Shared_Drive", "p1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Db()->Query(ctx_, "DELETE FROM shared_drives"));
    fs::remove_all(SharedDir("p1") + "/Shared_Drive_Example");
    fs::remove_all(SharedDir("p1") + "/Shared_Drive");
    // The starting pool is read from the case's description: only a name containing "without pool"
    // begins with an empty pool id. Rewording a description can therefore change what its case
    // tests.
    const std::string pool = c.name.find("without pool") != std::string::npos ? "" : legacy;
    // The folder name is stored explicitly as the old name, so a renamed drive keeps its folder.
    // In the first case the row becomes Shared_Drive while the folder on p1 is still
    // Shared_Drive_Example.
    InsertRow(c.row_name, pool, c.row_name);
    {
      std::lock_guard lock(pools_->mu);
      pools_->pools.erase(legacy);
      // Being listed in the fixture's pools is what makes the legacy pool exist for the code under
      // test; the previous case's entry is erased first.
      if (c.legacy_pool_exists) pools_->pools[legacy] = {.provisioned = true};
    }
    ASSERT_TRUE(hooks_->EnsureSharedDrives(ctx_, "p1", false));
    const model::SharedDrive d = Row(c.want_name);
    EXPECT_EQ(d.storage_pool_id, c.want_pool);
    // Looks for the folder under the starting name, not the wanted one. When the drive stays on
    // the legacy pool, p1 must have no such folder.
    EXPECT_EQ(fs::is_directory(SharedDir("p1") + "/" + c.row_name), c.want_pool == "p1");
    EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
  }
  // At set-up, a row left on the legacy pool id loses it.
  ASSERT_TRUE(Db()->Query(ctx_, "DELETE FROM shared_drives"));
  InsertRow("Shared_Drive_Example", legacy);
  ASSERT_TRUE(default_drive_->Create(ctx_));
  // Set-up by itself clears the pool id but leaves the old name; in the cases above the rename
  // came with provisioning. The existing row also counts as the default drive, so no second one is
  // inserted.
  EXPECT_EQ(Row("Shared_Drive_Example").storage_pool_id, "");
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
}

TEST_F(PoolHooksTest, TheDefaultDriveProjectionGoesToExactlyOneTakerOfItsPool) {
  ASSERT_TRUE(default_drive_->Create(ctx_));
  ASSERT_TRUE(hooks_->EnsureSharedDrives(ctx_, "p1", false));
  const Uuid id = Row("Shared_Drive").id;

  // A refused taker must leave the projection pending, otherwise none of the takers of p1 below
  // could succeed.
  EXPECT_FALSE(default_drive_->TakeProjection("p2").second) << "another pool's callback";
  constexpr int kTakers = 8;
  std::atomic<int> taken{0};
  // Sized before the threads start and written by each taker only at its own index, so the slots
  // need no lock.
  std::vector<Uuid> got(kTakers);
  {
    // The vector goes out of scope at the end of this block and joins every taker before the
    // counts are read.
    std::vector<std::jthread> takers;
    for (int i = 0; i < kTakers; ++i) {
      takers.emplace_back([&, i] {
        auto [drive, ok] = default_drive_->TakeProjection("p1");
        if (ok) {
          ++taken;
          got[i] = drive;
        }
      });
    }
  }
  EXPECT_EQ(taken.load(), 1);
  // Takers that came away empty leave a default id in their slot, so finding the drive's id once
  // shows that the one winner got the right drive.
  EXPECT_EQ(std::count(got.begin(), got.end(), id), 1);
  EXPECT_FALSE(default_drive_->TakeProjection("p1").second);

  // The ready callback of a later assignment projects once.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE shared_drives SET storage_pool_id = ''"));
  // The earlier takers called TakeProjection directly, past the hooks, so projected_ is still
  // empty here. The drive without a pool can be assigned again, now to p2.
  fs::remove_all(SharedDir("p2") + "/Shared_Drive");
  ASSERT_TRUE(hooks_->EnsureSharedDrives(ctx_, "p2", false));
  hooks_->ProjectDefaultSharedDrive(ctx_, "p2");
  // The second call finds the projection already taken and adds nothing: one entry after two
  // callbacks.
  hooks_->ProjectDefaultSharedDrive(ctx_, "p2");
  EXPECT_EQ(Projected(), std::vector<std::string>{"default " + tvorm::ToString(id)});
}

// Three drives separate the cases: Kept is whole, Lost is missing its dataset and share, and Other
// belongs to a pool that is not being provisioned.
TEST_F(PoolHooksTest, DrivesOfTheProvisionedPoolGetTheirDatasetQuotaAndShareBack) {
  auto kept = mgr_->Create(ctx_, {.name = "Kept", .quota = 3, .create_tvdc_drive = true, .storage_pool_id = "p1"});
  auto lost = mgr_->Create(ctx_, {.name = "Lost", .quota = 2, .create_tvdc_drive = true, .storage_pool_id = "p1"});
  auto other = mgr_->Create(ctx_, {.name = "Other", .quota = 2, .create_tvdc_drive = true, .storage_pool_id = "p2"});
  ASSERT_TRUE(kept && lost && other);
  // The dataset and the share of Lost went away behind the daemon's back.
  ASSERT_TRUE(env_.tvdc->DriveDelete(ctx_, SharedDir("p1") + "/Lost"));
  // Goes straight to the drive service, so the manager's row for Lost stays and only the storage
  // side is missing.
  ASSERT_TRUE(env_.tvdc->SambaShareDelete(ctx_, tvorm::ToString(lost->id)));
  ASSERT_FALSE(fs::exists(Installed(lost->id)));

  auto ensured = hooks_->EnsureSharedDrives(ctx_, "p1", false);
  ASSERT_TRUE(ensured) << ensured.error().message();
  EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/Lost/.data"));
  EXPECT_TRUE(fs::exists(Installed(lost->id)));
  // The quota counts decimal gigabytes: 2 becomes 2 * 1000000000 = 2000000000 bytes.
  EXPECT_EQ(QuotaSet(SharedDir("p1") + "/Lost"), "2000000000");
  // Only a drive whose dataset had to be made anew needs its roles projected again. Kept had its
  // dataset and Other is on p2, so neither appears.
  EXPECT_EQ(Projected(), std::vector<std::string>{"recreated " + tvorm::ToString(lost->id)});

  // A dataset that cannot be made fails the provisioning.
  ASSERT_TRUE(env_.tvdc->DriveDelete(ctx_, SharedDir("p1") + "/Lost"));
  // The dataset was deleted again just above, so provisioning has to create it and runs into the
  // injected status 500.
  Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_CREATE"}, {"status", 500}});
  EXPECT_FALSE(hooks_->EnsureSharedDrives(ctx_, "p1", false));
  Ctl({{"cmd", "configsvc.fault.clear"}});
}

// A link in place of a drive's folder could lead quota and share requests to storage outside the
// pool, so the drive is passed over while provisioning as a whole still succeeds.
TEST_F(PoolHooksTest, ADriveFolderReplacedByALinkGetsNoQuotaOrShare) {
  auto d = mgr_->Create(ctx_, {.name = "Team", .quota = 3, .create_tvdc_drive = true, .storage_pool_id = "p1"});
  ASSERT_TRUE(d) << d.error().message();
  // With the share gone beforehand, a description found at the end could only have been installed
  // by the hook.
  ASSERT_TRUE(env_.tvdc->SambaShareDelete(ctx_, tvorm::ToString(d->id)));
  const fs::path outside = fs::path(sim_->sandbox()) / "outside";
  // The target has a .data folder, so anything that followed the link would take it for a complete
  // drive.
  fs::create_directories(outside / ".data");
  fs::remove_all(SharedDir("p1") + "/Team");
  fs::create_directory_symlink(outside, SharedDir("p1") + "/Team");
  // Creating the drive already requested a quota. Clearing the journal leaves only what the hook
  // sends.
  Ctl({{"cmd", "configsvc.journal.clear"}});

  ASSERT_TRUE(hooks_->EnsureSharedDrives(ctx_, "p1", false));
  EXPECT_TRUE(Requests("OP_DRIVE_QUOTA_SET").empty());
  EXPECT_FALSE(fs::exists(Installed(d->id)));
  // The link is neither removed nor replaced by a new dataset.
  EXPECT_TRUE(fs::is_symlink(SharedDir("p1") + "/Team"));
}

// The folder of a creation cut short whose undo has not succeeded yet is no found drive:
// it stays the creation's, to be undone, and is not adopted with the pool's quota and no
// members.
TEST_F(PoolHooksTest, TheFolderOfAnUnfinishedCreationIsNotAdopted) {
  // Apart from the creation record below, this is a folder like the ones adopted in the next test.
  fs::create_directories(SharedDir("p1") + "/Half/.data");
  ASSERT_TRUE(Db()->Query(ctx_,
                          "INSERT INTO shared_drive_creations (drive_id, storage_pool_id, dir_name, dir_key, created_dataset) "
                          "VALUES ($1::uuid, 'p1', 'Half', 'half', true)",
                          tvorm::ToString(tvorm::NewUuid())));
  hooks_->EnsureSharedDriveConsistency(ctx_, "p1");
  // Checks both columns, because a folder adopted under a suffixed name would still show Half as
  // its folder name.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE on_disk_name = 'Half' OR name = 'Half'"), 0);
  ASSERT_TRUE(Db()->Query(ctx_, "DELETE FROM shared_drive_creations"));
}

// Drive names are unique across pools while folder names belong to one pool, which is why an
// adopted drive's name and folder can differ.
TEST_F(PoolHooksTest, FoundFoldersBecomeDrivesUnderAFreeName) {
  ASSERT_TRUE(mgr_->Create(ctx_, {.name = "Projects", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p2"}));
  ASSERT_TRUE(mgr_->Create(ctx_, {.name = "Mine", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"}));
  // Projects clashes with the drive on p2, Fresh is free, and the last two are names the recovery
  // map leaves out.
  for (const std::string dir : {"Projects", "Fresh", ".snapshot", "homes"}) {
    fs::create_directories(SharedDir("p1") + "/" + dir + "/.data");
  }
  hooks_->EnsureSharedDriveConsistency(ctx_, "p1");
  // The name is taken by p2's drive, so the first suffix is used, while on_disk_name must keep
  // pointing at the folder as it was found.
  const model::SharedDrive projects = Row("Projects_1");
  EXPECT_EQ(projects.on_disk_name, "Projects");
  EXPECT_EQ(projects.storage_pool_id, "p1");
  EXPECT_TRUE(fs::exists(Installed(projects.id)));
  EXPECT_EQ(Row("Fresh").storage_pool_id, "p1");
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 4) << "Projects, Mine, Projects_1, Fresh";
  // Once adopted, nothing more at the next provisioning.
  hooks_->EnsureSharedDriveConsistency(ctx_, "p1");
  // The folder Projects is now claimed through on_disk_name, though its drive is called
  // Projects_1. Matching by drive name would adopt it again on each run.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 4);

  // With Projects_1 taken too, a folder Projects that p2's drive left unclaimed becomes
  // Projects_2.
  ASSERT_TRUE(Db()->Query(ctx_, "DELETE FROM shared_drives WHERE name = 'Projects'"));
  // Keeps the name Projects taken from a pool that is not involved, while p2's folder no longer
  // has a drive. With Projects_1 on p1, the search passes two taken names and ends at Projects_2.
  InsertRow("Projects", "p9");
  hooks_->EnsureSharedDriveConsistency(ctx_, "p2");
  const model::SharedDrive second = Row("Projects_2");
  EXPECT_EQ(second.on_disk_name, "Projects");
  EXPECT_EQ(second.storage_pool_id, "p2");
}

TEST_F(PoolHooksTest, TheFreeNameSearchIsBounded) {
  fs::create_directories(SharedDir("p1"));
  // The folder name differs from the drive name on purpose, so that only the drive name can cause
  // the conflict.
  InsertRow("Full", "p2", "full-elsewhere");
  // Fills exactly the names the search tries, Full_1 to Full_100. With one row fewer, Full_100
  // would be free and the search would succeed.
  for (int i = 1; i <= kRecoverySuffixes; ++i) InsertRow("Full_" + std::to_string(i), "p2", "f" + std::to_string(i));
  auto made = RecoverUnderFreeName(*pellix::logger::Discard(), *mgr_, {.name = "Full", .storage_pool_id = "p1"});
  ASSERT_FALSE(made);
  EXPECT_TRUE(pellix::Is(made.error(), kErrNameConflict));
  EXPECT_NE(made.error().message().find("no free name for [Full] after 100 attempts"), std::string::npos)
      << made.error().message();
  // Another failure ends the search at once.
  auto other = RecoverUnderFreeName(*pellix::logger::Discard(), *mgr_, {.name = "X", .storage_pool_id = "nowhere"});
  ASSERT_FALSE(other);
  // The unknown pool makes creation fail for a reason other than the name. Going through the
  // suffixes regardless would hide that reason behind a name conflict.
  EXPECT_FALSE(pellix::Is(other.error(), kErrNameConflict)) << other.error().message();
}

// One usable folder among the entries shows that the hook did run, so the absence of the others
// means they were refused.
TEST_F(PoolHooksTest, LinksFilesAndUnusableNamesAreNeverAdopted) {
  const fs::path outside = fs::path(sim_->sandbox()) / "outside";
  fs::create_directories(outside / ".data");
  fs::create_directories(SharedDir("p1"));
  // Seen through the link this is a directory with .data, so only a check of the entry itself can
  // leave it out.
  fs::create_directory_symlink(outside, SharedDir("p1") + "/Linked");
  std::ofstream(SharedDir("p1") + "/plain-file") << "x";
  // The two names beginning with a dash are real folders, refused for their names alone; a command
  // given such a name could read it as an option.
  for (const std::string dir : {"-rf", "--", "Good"}) fs::create_directories(SharedDir("p1") + "/" + dir);
  hooks_->EnsureSharedDriveConsistency(ctx_, "p1");
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
  EXPECT_EQ(Row("Good").on_disk_name, "Good");
  EXPECT_TRUE(fs::is_directory(outside / ".data")) << "the link's target is left alone";
}

TEST_F(PoolHooksTest, AFoundDatasetKeepsItsRetentionModeOnZfsOnly) {
  // Made through the drive service without the manager, so the datasets exist with their
  // properties but no row claims them.
  ASSERT_TRUE(env_.tvdc->DriveCreate(ctx_, SharedDir("p1") + "/Vault", "tavix-drive", "tavix-drive"));
  ASSERT_TRUE(env_.tvdc->DriveCreate(ctx_, SharedDir("p1") + "/Audit", "tavix-drive", "tavix-drive"));
  drive_config::client::Prop compliance;
  compliance.worm = drive_config::client::PropWorm::kCompliance;
  ASSERT_TRUE(env_.tvdc->DrivePropSet(ctx_, SharedDir("p1") + "/Vault", &compliance));
  drive_config::client::Prop enterprise;
  enterprise.worm = drive_config::client::PropWorm::kEnterprise;
  ASSERT_TRUE(env_.tvdc->DrivePropSet(ctx_, SharedDir("p1") + "/Audit", &enterprise));
  std::vector<std::string> reset;
  // Has to be in place before hooks_ is rebuilt on the next line. The list is captured by
  // reference and outlives the calls made here.
  more_.worm_settings_reset = [&](const model::SharedDrive& d) { reset.push_back(d.name); };
  hooks_ = std::make_unique<PoolHooks>(env_, default_drive_, more_);

  hooks_->EnsureSharedDriveConsistency(ctx_, "p1");
  ASSERT_TRUE(Row("Vault").worm);
  EXPECT_EQ(Row("Vault").worm->mode, "compliance");
  // Only the mode can be recovered from the dataset; the other retention settings start from their
  // defaults, and the reset callback reports that.
  EXPECT_FALSE(Row("Vault").worm->auto_write_lock);
  ASSERT_TRUE(Row("Audit").worm);
  EXPECT_EQ(Row("Audit").worm->mode, "enterprise");
  // The order of adoption is not part of the contract, so the names are sorted before comparing.
  std::sort(reset.begin(), reset.end());
  EXPECT_EQ(reset, (std::vector<std::string>{"Audit", "Vault"}));

  Env btrfs = env_;
  btrfs.storage_kind = "Btrfs";
  // Vault still carries its compliance property; the changed storage kind alone makes the answer
  // empty.
  EXPECT_FALSE(RecoverWormConfig(btrfs, "p1", "Vault"));
}

TEST(RecoveryMapTest, LeavesOutHiddenEntriesHomesAndKnownFolders) {
  struct Case {
    std::vector<std::string> known, entries;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{"A"}, {"A", "B", ".snapshot", ".deleted", "homes"}, {"B"}},
      {{"a"}, {"A"}, {"A"}},  // exact comparison
      {{"X"}, {"Homes", "homes2"}, {"Homes", "homes2"}},
  };
  // Both lists go in unsorted and the result is a set, so the order of entries plays no part.
  // EXPECT lets the remaining cases run after one fails.
  for (const auto& c : cases) EXPECT_EQ(GetRecoveryMap(c.known, c.entries), c.want);
}

}  // namespace
}  // namespace tavix::shareddrive

namespace tavix::shareddrive {
namespace {

namespace fs = std::filesystem;

// Crosses both starting statuses with the four operations. A refused operation must leave row,
// share and folder as they were.
TEST_F(PoolHooksTest, LifecycleOfADrive) {
  enum class Op { kActivate, kDeactivate, kDelete, kPoolRemoved };
  struct Case {
    std::string from;
    Op op;
    std::string to;  // "" when the drive is gone
    // Null means the operation is expected to succeed.
    const pellix::Sentinel* err;
    bool share;   // installed description afterwards
    bool folder;  // folder afterwards
  };
  // Deletion and pool removal end differently on disk: deleting a deactivated drive removes its
  // folder, while pool removal drops the row and the share and leaves the folder. Pool removal
  // also takes active drives, which a plain deletion refuses.
  const std::vector<Case> cases = {
      {"active", Op::kActivate, "active", &kErrSharedDriveNotDeactivated, true, true},
      {"active", Op::kDeactivate, "deactivated", nullptr, false, true},
      {"active", Op::kDelete, "active", &kErrSharedDriveNotDeactivated, true, true},
      {"active", Op::kPoolRemoved, "", nullptr, false, true},
      {"deactivated", Op::kActivate, "active", nullptr, true, true},
      {"deactivated", Op::kDeactivate, "deactivated", &kErrSharedDriveNotActive, false, true},
      {"deactivated", Op::kDelete, "", nullptr, false, false},
      {"deactivated", Op::kPoolRemoved, "", nullptr, false, true},
  };
  std::vector<std::string> unlinked;
  more_.delete_share_links = [&](const std::vector<std::string>& ids) {
    unlinked.insert(unlinked.end(), ids.begin(), ids.end());
    return pellix::Status(pellix::Ok());
  };
  hooks_ = std::make_unique<PoolHooks>(env_, default_drive_, more_);
  int pre = 0;
  mgr_->AddPreDeleteFn([&](const tvpath::DrivePathPtr&) { ++pre; });
  int n = 0;
  for (const auto& c : cases) {
    // A new name for each case, because folders outlive pool removal: D4's folder is still on p1
    // when D5 is created.
    const std::string name = "D" + std::to_string(++n);
    SCOPED_TRACE(name + ": " + c.from + " -> " + c.to);
    auto made = mgr_->Create(ctx_, {.name = name, .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
    ASSERT_TRUE(made) << made.error().message();
    if (c.from == "deactivated") {
      ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {name}).status);
    }
    // The clean-up at the end of the previous case also reports its drive's id, which must not
    // count towards this one.
    unlinked.clear();
    const int pre_before = pre;
    pellix::Status st = pellix::Ok();
    model::SharedDrive rec;
    rec.name = name;
    switch (c.op) {
      case Op::kActivate:
        st = mgr_->OperateSharedDrives(ctx_, "activate", {name}).status;
        break;
      case Op::kDeactivate:
        st = mgr_->OperateSharedDrives(ctx_, "deactivate", {name}).status;
        break;
      case Op::kDelete:
        st = mgr_->Delete(ctx_, rec);
        break;
      case Op::kPoolRemoved:
        hooks_->DeleteSharedDrivesOnStoragePoolRemoved(ctx_, "p1");
        // The list holds exactly this drive's id, so the share links of no other drive are
        // deleted. The hook returns nothing, and st keeps its initial success for the check below.
        EXPECT_EQ(unlinked, std::vector<std::string>{tvorm::ToString(made->id)});
        break;
    }
    if (c.err) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(pellix::Is(st.error(), *c.err)) << st.error().message();
      // The status check has to come before the pre-delete hooks, since what they do would not be
      // undone by a refusal.
      EXPECT_EQ(pre, pre_before) << "a refused deletion runs no hook";
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
    auto got = mgr_->GetSharedDrive(ctx_, name);
    if (c.to.empty()) {
      ASSERT_FALSE(got);
      // Gone means the lookup reports a missing resource, not just some failure.
      EXPECT_TRUE(pellix::Is(got.error(), pellix::database::kResourceNotFound));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->status, c.to);
    }
    EXPECT_EQ(fs::exists(Installed(made->id)), c.share);
    EXPECT_EQ(fs::is_directory(SharedDir("p1") + "/" + name), c.folder);
    // Each case leaves the pool empty for the next one's pool removal.
    hooks_->DeleteSharedDrivesOnStoragePoolRemoved(ctx_, "p1");
  }
}

TEST_F(PoolHooksTest, AFailedDatasetDeletionRestoresRowAndMembersAndRunsThePostHooksOnce) {
  const Uuid ann = AddUser("ann");
  const Uuid bob = AddUser("bob");
  ASSERT_TRUE(mgr_->Create(ctx_, {.name = "Team", .quota = 1, .members = {{ann, "editor"}, {bob, "viewer"}},
                                  .create_tvdc_drive = true, .storage_pool_id = "p1"}));
  // Deletion refuses an active drive, so without this step the test would not reach the dataset.
  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"Team"}).status);
  int pre = 0, post = 0;
  mgr_->AddPreDeleteFn([&](const tvpath::DrivePathPtr&) { ++pre; });
  // The post-delete hook runs even though the deletion fails, which lets whatever the pre-delete
  // hook began be ended. It must still receive the drive's path.
  mgr_->AddPostDeleteFn([&](const tvpath::DrivePathPtr& p) {
    ++post;
    EXPECT_EQ(p->String(), SharedDir("p1") + "/Team");
  });
  // The failure is placed at the dataset, after the pre-delete hooks have run.
  Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_DELETE"}, {"status", 500}});
  model::SharedDrive del;
  del.name = "Team";
  EXPECT_FALSE(mgr_->Delete(ctx_, del));
  Ctl({{"cmd", "configsvc.fault.clear"}});
  EXPECT_EQ(pre, 1);
  EXPECT_EQ(post, 1);
  // The status comes back as deactivated too, so the drive is not put back into service by the
  // failure.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE name = 'Team' AND status = 'deactivated'"), 1);
  // Each user is tied to their own role: ann as editor and bob as viewer give 2, while swapped
  // roles would give 0.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles sur JOIN roles ON roles.id = sur.role_id "
                  "WHERE (roles.name = 'editor' AND sur.user_id = '" + tvorm::ToString(ann) +
                  "') OR (roles.name = 'viewer' AND sur.user_id = '" + tvorm::ToString(bob) + "')"),
            2);
  EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/Team"));
}

}  // namespace
}  // namespace tavix::shareddrive
