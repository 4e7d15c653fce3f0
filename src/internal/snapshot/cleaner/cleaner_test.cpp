/*
 * Runs the snapshot resource cleaner against a migrated database and a temporary host root, with a
 * recording deleter in place of the configuration service. The fixture plants real folders below
 * one pool's service directory, and the tests hand the cleaner a drive id and the path helper of
 * the shared drive Team. What counts afterwards is the deleter's recorded calls, the folders left
 * on disk and the removal list read back from the database. The host root and the metadata
 * directory are set through free functions and not through the cleaner, so TearDown resets both.
 */
#include "internal/snapshot/cleaner/cleaner.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/path/path.h"
#include "internal/tvdc/snapshot/snapshot.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::cleaner {
namespace {
namespace stdfs = std::filesystem;

constexpr std::string_view kPool = "p1";

// Records each deletion and removes the folder the way the service's deferred deletion
// eventually does.
class RecordingDeleter final : public SnapshotDeleter {
 public:
  struct Call {
    std::string dir;
    bool deferred;
    std::string name;
  };
  std::mutex mu;
  std::vector<Call> calls;
  // The folder whose deletion is refused. The whole string is compared, so a test has to spell the
  // path exactly as the cleaner does, starting with srv_.
  std::string fail_dir;
  pellix::Status DeleteSnapshot(const std::string& dir, bool deferred, const std::string& name) override {
    std::lock_guard lock(mu);
    // Recorded before the refusal, so a failed deletion shows up in calls as well.
    calls.push_back({dir, deferred, name});
    // Returning ahead of remove_all leaves the refused folder on disk for a later pass to find.
    if (dir == fail_dir) return pellix::Fail(pellix::Error("service refused"));
    stdfs::remove_all(dir);
    return pellix::Ok();
  }
};

class SnapshotCleanerTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Tests compare whole lists and GetSDSnapshotResourceTargets is not limited to one drive, so
    // leftover rows would upset the counts.
    ExecScript("DELETE FROM personal_drive_snapshot_removals; DELETE FROM shared_drive_snapshot_removals;");
    tvpath::SetHostRoot(tmp_.path().string());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    lookups->shared = {{"Team", {std::string(kPool), "team"}}};
    lookups->users = {{"alice", std::string(kPool)}};
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string(kPool)); });
    path::SetMetadataDir(".snapmeta");
    // With pool p1 this is volume/p1/.srv/.tavix-drive below the temporary directory; the planted
    // folders all hang off it.
    srv_ = (tmp_.path() / "volume" / std::string(kPool) / ".srv/.tavix-drive").string();
    deleter_ = std::make_shared<RecordingDeleter>();
    cleaner_ = NewResourceCleaner(Db(), deleter_, pellix::logger::Discard());
    auto ph = drivepath::NewPathHelperFromSharedDrive("Team", "/");
    ASSERT_TRUE(ph) << ph.error().message();
    ph_ = std::make_unique<drivepath::PathHelper>(*ph);
  }
  void TearDown() override {
    path::SetMetadataDir("");
    tvpath::SetHostRoot("/");
  }
  // A snapshot with its folder and its thumbnail, streaming and metadata folders.
  model::Uuid Planted(bool with_folder = true) {
    auto id = tvorm::NewUuid();
    const std::string s = tvorm::ToString(id);
    // Without the folder the three cache folders are still planted: the case of a snapshot whose
    // own folder has already gone.
    if (with_folder) stdfs::create_directories(srv_ + "/.snapshot/team/" + s + "/.data");
    for (const auto& d : {"/.thumbnails/.snapshot/team/", "/.streaming/.snapshot/team/", "/.snapmeta/team/"}) {
      // The nested file forces a recursive removal; removing just the id's directory would fail
      // because it is not empty.
      stdfs::create_directories(srv_ + d + s + "/x");
      std::ofstream(srv_ + d + s + "/x/f") << "data";
    }
    return id;
  }
  // True as soon as one of the four places still exists. exists() follows links, so a dangling
  // link would count as gone.
  bool Leftovers(const model::Uuid& id) {
    const std::string s = tvorm::ToString(id);
    for (const auto& d : {"/.snapshot/team/", "/.thumbnails/.snapshot/team/", "/.streaming/.snapshot/team/", "/.snapmeta/team/"}) {
      if (stdfs::exists(srv_ + d + s)) return true;
    }
    return false;
  }
  // Reads the shared list on a connection of its own, so it shows what was really stored. A failed
  // read marks the test as failed and yields an empty vector.
  std::vector<model::Uuid> Listed(const model::Uuid& drive) {
    auto conn = Db()->Acquire(pellix::Context::Background());
    EXPECT_TRUE(conn);
    auto ids = DriveRemovals(*conn, false, drive);
    EXPECT_TRUE(ids);
    return ids ? *ids : std::vector<model::Uuid>{};
  }

  pellix::testing::TempDir tmp_{"snapclean"};
  std::string srv_;
  std::shared_ptr<RecordingDeleter> deleter_;
  std::shared_ptr<ResourceCleaner> cleaner_;
  std::unique_ptr<drivepath::PathHelper> ph_;
  // The removal lists are keyed by this id, while the folder names come from ph_; nothing in the
  // fixture ties the two together.
  model::Uuid drive_ = tvorm::NewUuid();
};

TEST_F(SnapshotCleanerTest, RemovalListsIgnoreDuplicatesAndSpanBatches) {
  std::vector<model::Uuid> ids;
  for (int i = 0; i < 250; ++i) ids.push_back(tvorm::NewUuid());
  auto conn = Db()->Acquire(pellix::Context::Background());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(cleaner_->AddSDSnapshotResourceTargets(*conn, drive_, ids));
  // The first and the last id are added again, so duplicates are tried at both ends of the input.
  // The count must stay 250, not become 252.
  ASSERT_TRUE(cleaner_->AddSDSnapshotResourceTargets(*conn, drive_, {ids[0], ids[249]}));  // listed already
  EXPECT_EQ(Listed(drive_).size(), 250u);
  auto all = cleaner_->GetSDSnapshotResourceTargets(*conn);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 250u);
  // Personal and shared ids live in separate tables, so 250 shared ids leave this one empty.
  auto personal = cleaner_->GetPDSnapshotResourceTargets(*conn);
  ASSERT_TRUE(personal);
  EXPECT_TRUE(personal->empty());
}

TEST_F(SnapshotCleanerTest, DeferredRemovalNamesTheDriveAndClearsEveryFolder) {
  const auto present = Planted();
  const auto gone = Planted(false);  // its folder is gone already
  std::vector<std::string> hooked;
  cleaner_->AddSnapshotResourceDeleteHooks({[&](const std::string& dir) {
    hooked.push_back(dir);
    return pellix::Fail(pellix::Error("hook failed"));  // collected, but the deletion still runs
  }});
  std::vector<std::pair<std::string, int>> announced;
  cleaner_->SetPreAnnounceFn([&](const std::string& d, int n) { announced.emplace_back(d, n); });
  auto st = cleaner_->DeleteSDSnapshotResources(drive_, *ph_, true, true, {present, gone});
  ASSERT_FALSE(st);  // the hook's failure counts against its snapshot
  EXPECT_NE(st.error().message().find("delete snapshot " + tvorm::ToString(present) + " resources err: hook failed"),
            std::string::npos);
  // One announcement carries the number of ids passed in, 2, although just one folder exists and
  // one deletion is queued.
  EXPECT_EQ(announced, (std::vector<std::pair<std::string, int>>{{tvorm::ToString(drive_), 2}}));
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0], srv_ + "/.snapshot/team/" + tvorm::ToString(present));
  ASSERT_EQ(deleter_->calls.size(), 1u);  // no call for the folder that is gone
  EXPECT_TRUE(deleter_->calls[0].deferred);
  auto parsed = tvdc::snapshot::ParseDeferredDeletionName(deleter_->calls[0].name);
  EXPECT_TRUE(parsed.valid);
  EXPECT_TRUE(parsed.marked);
  // With start position 0, rfind can match at the front alone, which makes this a prefix check;
  // the rest of the name is left open.
  EXPECT_EQ(deleter_->calls[0].name.rfind("p_sd_" + tvorm::ToString(drive_) + "_", 0), 0u) << deleter_->calls[0].name;
  EXPECT_FALSE(Leftovers(present));
  EXPECT_FALSE(Leftovers(gone));
  // The failed one goes to the removal list for a later pass.
  EXPECT_EQ(Listed(drive_), std::vector<model::Uuid>{present});
}

TEST_F(SnapshotCleanerTest, ImmediateRemovalPassesNoOptionsAndDoesNotAnnounce) {
  const auto id = Planted();
  int announced = 0;
  cleaner_->SetPreAnnounceFn([&](const std::string&, int) { ++announced; });
  ASSERT_TRUE(cleaner_->DeleteSDSnapshotResources(drive_, *ph_, false, false, {id}));
  ASSERT_EQ(deleter_->calls.size(), 1u);
  EXPECT_FALSE(deleter_->calls[0].deferred);
  EXPECT_EQ(deleter_->calls[0].name, "");
  EXPECT_EQ(announced, 0);
  ASSERT_TRUE(cleaner_->DeleteSDSnapshotResources(drive_, *ph_, false, true, {}));
  EXPECT_EQ(announced, 0);  // nothing to announce
  EXPECT_TRUE(Listed(drive_).empty());
}

TEST_F(SnapshotCleanerTest, LinksPlantedInTheCacheFoldersAreRemovedNotFollowed) {
  const auto id = Planted(false);
  const std::string s = tvorm::ToString(id);
  stdfs::create_directories(tmp_.path() / "precious");
  std::ofstream(tmp_.path() / "precious" / "keep") << "keep";
  // The id's own streaming folder becomes a link. The cleaner must delete the link itself and
  // leave the content of precious alone.
  stdfs::remove_all(srv_ + "/.streaming/.snapshot/team/" + s);
  stdfs::create_directory_symlink(tmp_.path() / "precious", srv_ + "/.streaming/.snapshot/team/" + s);
  // A link in place of a parent folder is refused, never walked through.
  stdfs::remove_all(srv_ + "/.thumbnails/.snapshot/team");
  stdfs::create_directories(tmp_.path() / "other" / s);
  // This link sits one level higher, at team, so the way to the id's folder leads through it.
  // Refusing that makes the call fail and puts the id on the list, even though the streaming link
  // is removed.
  stdfs::create_directory_symlink(tmp_.path() / "other", srv_ + "/.thumbnails/.snapshot/team");
  auto st = cleaner_->DeleteSDSnapshotResources(drive_, *ph_, false, true, {id});
  EXPECT_FALSE(st);
  EXPECT_TRUE(stdfs::exists(tmp_.path() / "precious" / "keep"));
  EXPECT_TRUE(stdfs::exists(tmp_.path() / "other" / s));
  // exists() follows links and precious is still there, so false proves that the link itself is
  // gone.
  EXPECT_FALSE(stdfs::exists(srv_ + "/.streaming/.snapshot/team/" + s));
  EXPECT_EQ(Listed(drive_), std::vector<model::Uuid>{id});
}

TEST_F(SnapshotCleanerTest, LegacyPassEmptiesTheListAndKeepsFailures) {
  const auto a = Planted();
  const auto b = Planted();
  const auto c = Planted(false);
  {
    auto conn = Db()->Acquire(pellix::Context::Background());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(AddRemovals(*conn, false, drive_, {a, b, c}));
  }
  // b is refused while a and c succeed, so the pass reports failure yet drops the two finished
  // ids. One bad snapshot must not hold back the others.
  deleter_->fail_dir = srv_ + "/.snapshot/team/" + tvorm::ToString(b);
  EXPECT_FALSE(cleaner_->DeleteLegacySDSnapshotResources(drive_, *ph_));
  EXPECT_EQ(Listed(drive_), std::vector<model::Uuid>{b});
  deleter_->fail_dir.clear();
  // No id is added again: the entry for b that the first pass kept is enough for the second to
  // finish.
  EXPECT_TRUE(cleaner_->DeleteLegacySDSnapshotResources(drive_, *ph_));
  EXPECT_TRUE(Listed(drive_).empty());
  EXPECT_FALSE(Leftovers(a));
  EXPECT_FALSE(Leftovers(b));
  EXPECT_FALSE(Leftovers(c));
}

TEST_F(SnapshotCleanerTest, HelperWithoutSnapshotLocationFailsEveryID) {
  auto trash = drivepath::NewPathHelperFromSharedDriveTrash("Team", "/");
  ASSERT_TRUE(trash);
  const auto a = Planted();
  // The trash helper has no place for snapshots, so the failure comes before the deleter is called
  // or a folder is touched. The id is still listed, which leaves it for a pass with a usable
  // helper.
  EXPECT_FALSE(cleaner_->DeleteSDSnapshotResources(drive_, *trash, false, true, {a}));
  EXPECT_TRUE(deleter_->calls.empty());
  EXPECT_TRUE(Leftovers(a));
  EXPECT_EQ(Listed(drive_), std::vector<model::Uuid>{a});
}

}  // namespace
}  // namespace tavix::snapshot::cleaner
