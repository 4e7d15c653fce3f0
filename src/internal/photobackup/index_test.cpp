/*
 * Exercises the per-pool index database against a real temporary store: when it may open, how
 * records are paged, matched and removed, and what unreadable data does to a read. The fixture
 * builds an IndexDB whose pool state, free space and disk usage come from its own fields, so a
 * test steers the next open by changing a field. Operations open the pool's store on demand. Tests
 * that need raw records take the store handle from Open and write past the IndexDB checks.
 */
#include "internal/photobackup/index.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/photobackup/photobackuptest.h"
#include "pellix/testing/matchers.h"
#include "pkg/kvstore/kvstore.h"

namespace tavix::photobackup {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;
using testing::Ctx;
using testing::kPool;

class IndexDBTest : public testing::Console {
 protected:
  // The callbacks capture the fixture, not copies of its fields, so a change to provisioned_,
  // apparent_ or actual_ after this call still takes effect. The fixture must therefore outlive
  // the returned database. The default transaction limit is 32 MiB.
  std::unique_ptr<IndexDB> NewDB(std::size_t max_txn = 32 << 20) {
    return std::make_unique<IndexDB>(IndexDB::Deps{
        .quota = quota_,
        .pool_provisioned = [this](const std::string& id) { return provisioned_ && id == kPool; },
        .max_txn_bytes = max_txn,
        .du = [this](const pellix::Context&, const std::string&, bool apparent) -> pellix::Result<std::int64_t> {
          return apparent ? apparent_ : actual_;
        }});
  }
  std::string Dir() const { return srv_ + "/.photoBackup"; }
  const std::string pool_{kPool};
  bool provisioned_ = true;
  // Fake disk usage in bytes: apparent_ is the size the files claim, actual_ is what they occupy.
  // Sparse growth is the excess of the first over the second.
  std::int64_t apparent_ = 0, actual_ = 0;
};

// Entry 5 becomes path "/f000005.jpg", size 5, mtime 1700000005 and hash "0000000000abc005". The
// six-digit padding makes path order equal numeric order for the counts used here, so a list
// sorted by path can be compared with a fresh Entries(n).
std::vector<FileHashEntry> Entries(int n, std::string_view prefix = "/f") {
  std::vector<FileHashEntry> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({{.mtime = 1700000000 + i, .size = i, .create_time = 0}, fmt::format("{}{:06}.jpg", prefix, i),
                   fmt::format("{:016x}", 0xabc000 + i)});
  }
  return out;
}

TEST_F(IndexDBTest, FirstOpenNeedsRoomForANewDatabase) {
  // 268435456 bytes short of the 2415919104 that a new database asks for.
  quota_->avail = 2147483648;
  auto db = NewDB();
  auto st = db->GetBackupFolder(Ctx(), "u", pool_, "devAAAAA");
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kInsufficientStorage));
  EXPECT_EQ(st.error().message(),
            fmt::format("check before opening db: insufficient storage in pool {}: available 2147483648 bytes, need "
                        "2415919104 bytes",
                        kPool));
  // The space check comes before anything is created, so a refused open leaves no folder behind.
  EXPECT_FALSE(fs::exists(Dir()));
  // Exactly the needed amount is enough: the comparison is inclusive. The same object recovers, as
  // a refused open is not remembered.
  quota_->avail = 2415919104;
  EXPECT_THAT(db->SetBackupFolder(Ctx(), "u", pool_, "devAAAAA", "Pixel"), IsOk());
  EXPECT_TRUE(fs::exists(Dir()));
}

TEST_F(IndexDBTest, ExistingDatabaseWithoutSparseGrowthOpensWithoutAskingForQuota) {
  {
    // The inner scope creates the database and closes it, so that the later NewDB meets existing
    // files and takes the other branch of the space check.
    auto db = NewDB();
    ASSERT_THAT(db->SetBackupFolder(Ctx(), "u", pool_, "devAAAAA", "Pixel"), IsOk());
    ASSERT_THAT(db->CloseAll(), IsOk());
  }
  // Creating the database may have consulted the quota, so the counter starts again from zero
  // here.
  quota_->calls = 0;
  quota_->avail = 0;
  // Apparent 1000 is below actual 4096, so nothing is left to grow into and the open succeeds even
  // with no space available.
  apparent_ = 1000;
  actual_ = 4096;
  auto db = NewDB();
  EXPECT_THAT(db->GetBackupFolder(Ctx(), "u", pool_, "devAAAAA"), IsOkAndHolds(std::string("Pixel")));
  EXPECT_EQ(quota_->calls.load(), 0);
  // Grown sparse beyond what it holds: the difference must fit.
  ASSERT_THAT(db->Close(pool_), IsOk());
  // Now 10000 - 4096 = 5904 bytes could still be claimed while 0 are available. The Close just
  // before matters: the check runs at open, and a store still open would not repeat it.
  apparent_ = 10000;
  auto st = db->GetBackupFolder(Ctx(), "u", pool_, "devAAAAA");
  EXPECT_THAT(st, ErrorIs(kInsufficientStorage));
}

TEST_F(IndexDBTest, PoolNotProvisionedCreatesNothing) {
  provisioned_ = false;
  auto db = NewDB();
  // Even a plain listing opens the store, so the provisioning check has to run before the folder
  // is made.
  auto st = db->ListBackupFolder(Ctx(), pool_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("{}: storage pool not ready", kPool));
  EXPECT_TRUE(pellix::Is(st.error(), kPoolNotReady));
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(IndexDBTest, StoppedRefusesEveryOperationAndReopensAfterAPoolClose) {
  auto db = NewDB();
  ASSERT_THAT(db->SetLastScan(Ctx(), "u", pool_, "devAAAAA", LocalNow()), IsOk());
  // Closing one pool is temporary: the next operation opens it again. CloseAll below is final, and
  // reads and writes alike then fail with kDBStopped.
  ASSERT_THAT(db->Close(pool_), IsOk());
  EXPECT_FALSE(db->IsOpen(pool_));
  EXPECT_THAT(db->GetLastScan(Ctx(), "u", pool_, "devAAAAA"), IsOk());  // reopened
  ASSERT_THAT(db->CloseAll(), IsOk());
  EXPECT_THAT(db->GetLastScan(Ctx(), "u", pool_, "devAAAAA"), ErrorIs(kDBStopped));
  EXPECT_THAT(db->SetDevicePreferences(Ctx(), "u", pool_, "devAAAAA", true), ErrorIs(kDBStopped));
}

TEST_F(IndexDBTest, HasLooksForTheStoresMarkerFile) {
  auto db = NewDB();
  EXPECT_THAT(db->Has(pool_), IsOkAndHolds(false));
  // The bare folder does not count as a database; Has turns true only once the store has written
  // its files.
  fs::create_directories(Dir());
  EXPECT_THAT(db->Has(pool_), IsOkAndHolds(false));
  ASSERT_THAT(db->SetBackupFolder(Ctx(), "u", pool_, "devAAAAA", "Pixel"), IsOk());
  EXPECT_THAT(db->Has(pool_), IsOkAndHolds(true));
}

TEST_F(IndexDBTest, BackupFolderRecordsAndTheirRemoval) {
  auto db = NewDB();
  EXPECT_THAT(db->GetBackupFolder(Ctx(), "u", pool_, "devAAAAA"), ErrorIs(kKeyNotFound));
  EXPECT_THAT(db->GetLastScan(Ctx(), "u", pool_, "devAAAAA"), ErrorIs(kKeyNotFound));
  ASSERT_THAT(db->SetBackupFolder(Ctx(), "u", pool_, "devAAAAA", "Pixel"), IsOk());
  ASSERT_THAT(db->SetBackupFolder(Ctx(), "v", pool_, "devBBBBB", "Tab"), IsOk());
  const auto t = LocalNow();
  ASSERT_THAT(db->SetLastScan(Ctx(), "u", pool_, "devAAAAA", t), IsOk());
  EXPECT_THAT(db->GetLastScan(Ctx(), "u", pool_, "devAAAAA"), IsOkAndHolds(t));
  EXPECT_THAT(db->ListBackupFolder(Ctx(), pool_),
              IsOkAndHolds(std::vector<BackupFolderEntry>{{"u", "devAAAAA", "Pixel"}, {"v", "devBBBBB", "Tab"}}));
  // Removes the folder name and the last-scan time in one call; the two reads below check both.
  // Repeating it on absent records succeeds, so callers need not check first.
  ASSERT_THAT(db->UnsetBackupFolder(Ctx(), "u", pool_, "devAAAAA"), IsOk());
  EXPECT_THAT(db->GetBackupFolder(Ctx(), "u", pool_, "devAAAAA"), ErrorIs(kKeyNotFound));
  EXPECT_THAT(db->GetLastScan(Ctx(), "u", pool_, "devAAAAA"), ErrorIs(kKeyNotFound));
  EXPECT_THAT(db->UnsetBackupFolder(Ctx(), "u", pool_, "devAAAAA"), IsOk());
}

TEST_F(IndexDBTest, FileHashPagesOf101) {
  auto db = NewDB();
  ASSERT_THAT(db->AddFileHash(Ctx(), "u", pool_, "abcdefgh", Entries(250)), IsOk());
  // This device id starts with the scanned one, so a key prefix that did not end the id with a
  // separator would let these 7 entries leak into the scan.
  ASSERT_THAT(db->AddFileHash(Ctx(), "u", pool_, "abcdefgh1", Entries(7, "/other")), IsOk());
  std::vector<std::size_t> sizes;
  std::vector<FileHashEntry> all;
  std::string next;
  do {
    auto page = db->ScanFileHash(Ctx(), "u", pool_, "abcdefgh", next);
    ASSERT_THAT(page, IsOk());
    sizes.push_back(page->entries.size());
    all.insert(all.end(), page->entries.begin(), page->entries.end());
    next = page->next;
    if (sizes.size() < 3) {
      EXPECT_FALSE(next.empty());
    }
  } while (!next.empty() && sizes.size() < 10);
  // 250 entries split as 101 + 101 + 48; the last page is short and carries no continuation key.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{101, 101, 48}));
  for (const auto& e : all) EXPECT_TRUE(e.path.starts_with("/f")) << e.path;  // none of abcdefgh1's
  // Sorting first keeps the comparison independent of the order in which the store returns keys.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(all, Entries(250));
}

TEST_F(IndexDBTest, ContinuationKeyThatVanishedEndsThePass) {
  auto db = NewDB();
  auto entries = Entries(150);
  ASSERT_THAT(db->AddFileHash(Ctx(), "u", pool_, "devAAAAA", entries), IsOk());
  auto page = db->ScanFileHash(Ctx(), "u", pool_, "devAAAAA", "");
  ASSERT_THAT(page, IsOk());
  auto parts = ParseFileHashKey(page->next);
  // Path and hash are enough to identify a record for deletion; the attributes are left at their
  // defaults.
  ASSERT_THAT(db->DeleteFileHash(Ctx(), "u", pool_, "devAAAAA", {{{}, parts.path, parts.hash}}), IsOk());
  auto second = db->ScanFileHash(Ctx(), "u", pool_, "devAAAAA", page->next);
  ASSERT_THAT(second, IsOk());
  // 49 entries were still unread before the deletion, yet the pass ends with an empty page and no
  // error. A caller must not take an empty next as proof that it has seen every entry.
  EXPECT_TRUE(second->entries.empty());
  EXPECT_TRUE(second->next.empty());
}

TEST_F(IndexDBTest, ManyEntriesCommitInSeveralTransactionsAndAllArrive) {
  // The limit is 64 KiB, while hash and path text alone come to 28 bytes for each of 100000
  // entries, about 2.8 MB. One transaction could not hold them.
  auto db = NewDB(64 << 10);  // a small limit: many commits
  auto entries = Entries(100000);
  ASSERT_THAT(db->AddFileHash(Ctx(), "u", pool_, "devAAAAA", entries), IsOk());
  std::size_t n = 0;
  std::string next;
  do {
    auto page = db->ScanFileHash(Ctx(), "u", pool_, "devAAAAA", next);
    ASSERT_THAT(page, IsOk());
    n += page->entries.size();
    next = page->next;
  } while (!next.empty());
  EXPECT_EQ(n, 100000u);
  // Deletion has to be split under the same limit; a batch left out would show in the scan below.
  ASSERT_THAT(db->DeleteFileHash(Ctx(), "u", pool_, "devAAAAA", entries), IsOk());
  auto page = db->ScanFileHash(Ctx(), "u", pool_, "devAAAAA", "");
  ASSERT_THAT(page, IsOk());
  EXPECT_TRUE(page->entries.empty());
}

TEST_F(IndexDBTest, GetFileHashMatchesWholeHashesOnly) {
  auto db = NewDB();
  std::vector<FileHashEntry> e{{{1, 2, 3}, "/a.jpg", "00000000000000aa"},
                               {{1, 2, 3}, "/b:c.jpg", "00000000000000aa"},
                               {{4, 5, 6}, "/d.jpg", "00000000000000ab"}};
  ASSERT_THAT(db->AddFileHash(Ctx(), "u", pool_, "devAAAAA", e), IsOk());
  EXPECT_THAT(db->GetFileHash(Ctx(), "u", pool_, "devAAAAA", {"00000000000000aa"}),
              IsOkAndHolds(std::vector<FileHashEntry>{e[0], e[1]}));
  // Fifteen digits, a prefix of all three stored hashes, match nothing. A miss is an empty list,
  // not an error.
  EXPECT_THAT(db->GetFileHash(Ctx(), "u", pool_, "devAAAAA", {"00000000000000a"}), IsOkAndHolds(std::vector<FileHashEntry>{}));
  EXPECT_THAT(db->GetFileHash(Ctx(), "u", pool_, "devBBBBB", {"00000000000000aa"}), IsOkAndHolds(std::vector<FileHashEntry>{}));
}

TEST_F(IndexDBTest, PreferencesDefaultToOff) {
  auto db = NewDB();
  // An absent record reads as false here, unlike the backup folder and last scan, which report
  // kKeyNotFound.
  EXPECT_THAT(db->GetDevicePreferences(Ctx(), "u", pool_, "devAAAAA"), IsOkAndHolds(false));
  ASSERT_THAT(db->SetDevicePreferences(Ctx(), "u", pool_, "devAAAAA", true), IsOk());
  EXPECT_THAT(db->GetDevicePreferences(Ctx(), "u", pool_, "devAAAAA"), IsOkAndHolds(true));
}

PendingIndexEntry Marker(std::string id) {
  return {.upload_id = std::move(id),
          .final_path = "/x/Pixel/a.jpg",
          .size = 3,
          .created_at = std::chrono::system_clock::now()};
}

TEST_F(IndexDBTest, PendingMarkers) {
  auto db = NewDB();
  // No database: deleting a marker makes none.
  EXPECT_THAT(db->DeletePendingIndex(Ctx(), pool_, "up-1"), IsOk());
  EXPECT_FALSE(fs::exists(Dir()));
  // The id is validated before the store is opened, which is why the folder is still absent
  // afterwards.
  auto bad = Marker("");
  auto st = db->SetPendingIndex(Ctx(), pool_, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid pending index entry: empty or too long upload id");
  EXPECT_FALSE(fs::exists(Dir()));

  ASSERT_THAT(db->SetPendingIndex(Ctx(), pool_, Marker("up-1")), IsOk());
  ASSERT_THAT(db->SetPendingIndex(Ctx(), pool_, Marker("up-2")), IsOk());
  // A marker stored under another upload's key, and a value that is no marker.
  auto store = db->Open(Ctx(), pool_);
  ASSERT_THAT(store, IsOk());
  ASSERT_THAT((*store)->Update([](Txn& t) -> pellix::Status {
    // Key and value disagree on the upload id, so the marker cannot be trusted to describe up-3.
    PX_TRY(t.Set("pending-index:up-3", EncodePendingIndex(Marker("up-4"))));
    return t.Set("pending-index:up-5", std::string(100000, '{'));
  }),
              IsOk());
  auto list = db->ListPendingIndex(Ctx(), pool_);
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->valid.size(), 2u);
  EXPECT_EQ(list->valid[0].upload_id, "up-1");
  // Bad markers do not fail the listing. They are reported by the id in their key, hence up-3 and
  // not the up-4 inside the value.
  EXPECT_EQ(list->invalid, (std::vector<std::string>{"up-3", "up-5"}));

  auto changed = Marker("up-1");
  changed.attempts = 3;
  EXPECT_THAT(db->UpdatePendingIndexIfExists(Ctx(), pool_, changed), IsOkAndHolds(true));
  // An update never creates a marker: up-9 yields false, and the final count of one confirms that
  // nothing was stored for it.
  EXPECT_THAT(db->UpdatePendingIndexIfExists(Ctx(), pool_, Marker("up-9")), IsOkAndHolds(false));
  ASSERT_THAT(db->DeletePendingIndex(Ctx(), pool_, "up-2"), IsOk());
  list = db->ListPendingIndex(Ctx(), pool_);
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->valid.size(), 1u);
  EXPECT_EQ(list->valid[0].attempts, 3);
}

TEST_F(IndexDBTest, UploadCommitWritesEveryDeviceAndDropsTheMarkerTogether) {
  auto db = NewDB();
  ASSERT_THAT(db->SetPendingIndex(Ctx(), pool_, Marker("up-1")), IsOk());
  // One call stores the same attributes, path and hash under both devices and removes marker up-1,
  // so a finished upload leaves nothing to replay.
  ASSERT_THAT(db->CommitUploadIndex(Ctx(), pool_, "u", {"devAAAAA", "devBBBBB"}, {10, 20, 30}, "/a.jpg",
                                    "0123456789abcdef", "up-1"),
              IsOk());
  for (const char* d : {"devAAAAA", "devBBBBB"}) {
    EXPECT_THAT(db->GetFileHash(Ctx(), "u", pool_, d, {"0123456789abcdef"}),
                IsOkAndHolds(std::vector<FileHashEntry>{{{10, 20, 30}, "/a.jpg", "0123456789abcdef"}}));
  }
  auto list = db->ListPendingIndex(Ctx(), pool_);
  ASSERT_THAT(list, IsOk());
  EXPECT_TRUE(list->valid.empty());
}

TEST_F(IndexDBTest, CorruptRecordIsAnErrorOfTheRead) {
  auto db = NewDB();
  auto store = db->Open(Ctx(), pool_);
  ASSERT_THAT(store, IsOk());
  ASSERT_THAT((*store)->Update([](Txn& t) {
    // The key is well formed and only the value is unreadable. Both reads must then fail as a
    // whole instead of skipping the record, in contrast to the listing of pending markers.
    return t.Set(FileHashKey("u", "devAAAAA", "0123456789abcdef", "/a.jpg"), std::string(1 << 20, '\xf8'));
  }),
              IsOk());
  EXPECT_FALSE(db->ScanFileHash(Ctx(), "u", pool_, "devAAAAA", ""));
  EXPECT_FALSE(db->GetFileHash(Ctx(), "u", pool_, "devAAAAA", {"0123456789abcdef"}));
  // An unreadable preference is an error, not the "off" that a missing record gives.
  ASSERT_THAT((*store)->Update([](Txn& t) { return t.Set(DeviceKey(kPreferencesPrefix, "u", "devAAAAA"), "junk"); }),
              IsOk());
  EXPECT_FALSE(db->GetDevicePreferences(Ctx(), "u", pool_, "devAAAAA"));
}

TEST_F(IndexDBTest, AssetRecords) {
  auto db = NewDB();
  auto store = db->Open(Ctx(), pool_);
  ASSERT_THAT(store, IsOk());
  // Asset functions work on the store itself, not through IndexDB, and have their own sentinel for
  // a missing record.
  EXPECT_THAT(GetAsset(**store, "5f0c0a4e-1b2c-4d3e-8f90-112233445566"), ErrorIs(kMediaAssetNotFound));
  AssetValue a{.type = "ios_live_photo", .primary_path = "/a.heic", .resources = {{"paired_video", "/v.mov", 9}}};
  ASSERT_THAT(PutAsset(**store, "5f0c0a4e-1b2c-4d3e-8f90-112233445566", a), IsOk());
  auto got = GetAsset(**store, "5f0c0a4e-1b2c-4d3e-8f90-112233445566");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->primary_path, "/a.heic");
  EXPECT_EQ(got->resources, a.resources);
}

TEST_F(IndexDBTest, AHandleUsedAfterItsCloseReportsTheClosedStore) {
  auto db = NewDB();
  auto store = db->Open(Ctx(), pool_);
  ASSERT_THAT(store, IsOk());
  ASSERT_THAT(db->Close(pool_), IsOk());
  // The handle stays usable as an object after the close. Unlike calls through IndexDB, it does
  // not reopen the store, so its holder gets kStoreClosed and must call Open again.
  EXPECT_TRUE((*store)->IsClosed());
  EXPECT_THAT((*store)->View([](Txn&) { return pellix::Ok(); }), ErrorIs(kStoreClosed));
}

// The store's engine is a module loaded at the first open: without it the open is an
// error that names the module, and nothing is made in the index folder.
TEST_F(IndexDBTest, AStoreWhoseEngineModuleIsMissingFailsToOpenWithTheReason) {
  // The "absent" folder is never created, so loading the engine from this path has to fail.
  const std::string module = (fs::path(srv_) / "absent" / std::string(pkg::kvstore::kModuleName)).string();
  auto store = Store::Open(Dir(), nullptr, 1 << 20, module);
  ASSERT_FALSE(store);
  EXPECT_THAT(store, ErrorIs(pkg::kvstore::kErrModuleUnavailable));
  // The message must name both the index folder and the module path, so that a failed open can be
  // traced to its cause.
  EXPECT_THAT(store.error().message(), ::testing::HasSubstr(Dir()));
  EXPECT_THAT(store.error().message(), ::testing::HasSubstr(module));
  EXPECT_FALSE(fs::exists(Dir()));

  // The build's module (the default) opens it.
  auto opened = Store::Open(Dir(), nullptr, 1 << 20);
  ASSERT_THAT(opened, IsOk());
  // A write proves that the engine really works, beyond Open returning a handle, and that the
  // failed attempt on the same folder left nothing in its way.
  EXPECT_THAT((*opened)->Update([](Txn& t) { return t.Set("k", "v"); }), IsOk());
  EXPECT_THAT((*opened)->Close(), IsOk());
}

}  // namespace
}  // namespace tavix::photobackup
