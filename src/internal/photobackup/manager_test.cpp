/*
 * Runs a PhotoBackup manager against real files, extended attributes and its database, and checks
 * that the three agree. The fixtures build on one another: ManagerTest makes the manager and
 * plants files, UploadTest adds upload events and index reads, and QueryTest and ReplayTest start
 * from a tagged folder whose first scan has ended. An upload goes from BeforeFinalize, which
 * writes a marker, through OnFileUploadAsync to an index record; lookups then read that index, and
 * a replay settles markers an earlier run left. Scans, indexing and replay run in the background,
 * so the tests poll for their end before they compare.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/photobackup/internal.h"
#include "internal/photobackup/photobackuptest.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"

namespace tavix::photobackup {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;
using testing::Ctx;
using testing::kPool;

// Both ids are plain tokens without a comma, because a folder's attribute holds its devices as a
// comma-separated list.
constexpr const char* kDevA = "devAAAAA";
constexpr const char* kDevB = "devBBBBB";

// Gives each test a fresh manager over the drive that Console sets up. Tests change the disk
// directly through Put and Tag, so the manager has to discover that state rather than be told of
// it.
class ManagerTest : public testing::Console {
 protected:
  // Console comes first because the options take its quota_ and the callbacks read bob_. Two
  // callbacks capture this, so the manager must not outlive the fixture.
  void SetUp() override {
    Console::SetUp();
    m_ = std::make_unique<PhotoBackup>(photobackup::testing::Quiet(Options{
        .quota = quota_,
        .pool_provisioned = [](const std::string& id) { return id == kPool; },
        .drive_locked = [this](const tvpath::DrivePath&) -> pellix::Result<bool> { return locked_.load(); },
        .user_lookup = [this](const pellix::Context&, const std::string& id) -> pellix::Result<model::User> {
          // Background work has just an id to go by and gets the user back through this lookup; an
          // id other than bob's is reported as not found.
          if (id != PhotoBackup::UserID(bob_)) return pellix::Fail(pellix::kNotFound);
          return bob_;
        }}));
  }
  void TearDown() override {
    // The manager goes before the Console state, since its background work can still call back
    // into bob_, locked_ and quota_.
    m_.reset();
    Console::TearDown();
  }

  // Creates or overwrites a file below the drive and gives it a fixed whole-second mtime, so that
  // time comparisons don't depend on when the test runs. Returns the absolute path.
  std::string Put(const std::string& rel, std::string_view content, std::int64_t mtime = 1700000000) {
    const std::string p = data_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Kept
    // open, it could write after utimes and move the mtime to the present.
    std::ofstream(p, std::ios::binary) << content;
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(p.c_str(), tv);
    return p;
  }
  std::string Attr(const std::string& path, const char* name) {
    auto v = GetAttr(path, name);
    return v ? *v : "<none>";
  }
  // Marks a folder as the backup target of one or more devices by writing the attribute alone; the
  // manager's registry and database hear nothing of it until a call looks for the folder.
  void Tag(const std::string& folder, const std::string& ids) {
    fs::create_directories(data_ + "/" + folder);
    ASSERT_THAT(SetAttr(data_ + "/" + folder, kAttrDeviceID, ids), IsOk());
  }
  std::string Folder(const std::string& name) { return data_ + "/" + name; }
  // The first scan that asking for the folder started has run to its end.
  void WaitFirstScan(const char* device) {
    // Both conditions must hold: the time of the scan is in the database and the manager reports
    // the scan as ready. An error from either counts as "not yet", so polling goes on until
    // Eventually gives up.
    ASSERT_TRUE(pellix::testing::Eventually([&] {
      return m_->DB().GetLastScan(Ctx(), PhotoBackup::UserID(bob_), std::string(kPool), device).has_value() &&
             m_->IsFirstScanReady(Ctx(), bob_, device).value_or(false);
    }));
  }

  // Atomic because a test thread flips it while the manager's background work may be asking the
  // drive_locked callback.
  std::atomic<bool> locked_{false};
  std::unique_ptr<PhotoBackup> m_;
};

// ---- Checksums ----

TEST_F(ManagerTest, UploadChecksumIsTheCRC32AndLeavesTheIndexHash) {
  // "123456789" is the customary check input for CRC-32, and cbf43926 is its published result, so
  // a wrong polynomial or bit order shows at once.
  const auto p = Put("a.txt", "123456789");
  EXPECT_THAT(m_->UploadChecksum(p), IsOkAndHolds(std::string("cbf43926")));
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // UploadChecksum returns the CRC but stores a different hash on the file: 16 characters instead
  // of 8, together with the mtime and size it was computed for. Later lookups compare these two to
  // tell whether the hash is still current.
  auto info = ParseFileHashInfo(Attr(p, kAttrFileInfo));
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->mtime, st.st_mtim.tv_sec);
  EXPECT_EQ(info->size, 9);
  EXPECT_EQ(info->hash.size(), 16u);
}

TEST_F(ManagerTest, OnlyRegularFilesAreHashedAndLinksAreNotFollowed) {
  const auto target = Put("secret.txt", "x");
  fs::create_directories(data_ + "/dir");
  fs::create_symlink(target, data_ + "/link.txt");
  ::mkfifo((data_ + "/fifo").c_str(), 0600);
  // The fifo matters beyond its type: a plain blocking open for reading would hang on it until a
  // writer came, so the kind of file has to be settled without such an open.
  for (const char* name : {"/dir", "/link.txt", "/fifo"}) {
    EXPECT_THAT(m_->UploadChecksum(data_ + name), ErrorIs(kNotAFile)) << name;
    EXPECT_THAT(m_->UpdateFileHash(data_ + name), ErrorIs(kNotAFile)) << name;
  }
  // The link's target carries no mark, so the refusal came before anything was written through the
  // link.
  EXPECT_EQ(Attr(target, kAttrFileInfo), "<none>");
}

// Files are reached beneath their drive: a link anywhere on the way that leaves the drive
// is refused (not only as the last component), one that stays inside it is followed.
TEST_F(ManagerTest, LinksOnTheWayOutOfTheDriveAreRefused) {
  pellix::testing::TempDir outside{"outside"};
  const std::string secret = (outside.path() / "secret.jpg").string();
  std::ofstream(secret) << "private";
  fs::create_directories(data_ + "/Pixel");
  fs::create_directory_symlink(outside.path(), data_ + "/Pixel/out");
  const std::string leaked = data_ + "/Pixel/out/secret.jpg";
  EXPECT_THAT(m_->UploadChecksum(leaked), ErrorIs(kNotAFile));
  EXPECT_THAT(m_->UpdateFileHash(leaked), ErrorIs(kNotAFile));
  // Size 7 is the true length of "private", so a size mismatch can't be what makes this call fail.
  EXPECT_FALSE(m_->GetOrUpdateFileHash(leaked, 1, 7, nullptr));
  EXPECT_FALSE(SetAttr(leaked, kAttrFileInfo, "0123456789abcdef,1,7"));
  EXPECT_FALSE(WriteCreateTime(leaked, CreateTime{}));
  // Reads the file by its own path, outside the drive, to show that none of the five refused calls
  // left an attribute on it.
  EXPECT_EQ(Attr(secret, kAttrFileInfo), "<none>");
  EXPECT_EQ(Attr(secret, kAttrCreateTime), "<none>");
  // A relative link whose target stays in the drive is followed.
  const auto real = Put("real/a.jpg", "photo");
  // The target is resolved from the link's own folder: Pixel/../real is real in the drive root, so
  // the path stays inside the drive although it contains "..".
  fs::create_directory_symlink("../real", data_ + "/Pixel/alias");
  ASSERT_THAT(m_->UpdateFileHash(data_ + "/Pixel/alias/a.jpg"), IsOk());
  // The hash was requested through the alias and is found on the real file, which shows that the
  // link was followed.
  EXPECT_NE(Attr(real, kAttrFileInfo), "<none>");
}

TEST_F(ManagerTest, GetFilePhotoXattrsUpgradesTheLegacyCreateTime) {
  const auto p = Put("a.jpg", "jpeg");
  // The value is hash, mtime, size. The mtime here is 1 while the file's is 1700000000, yet the
  // stored hash comes back below: this call reports the attribute without checking that it is
  // current.
  ASSERT_THAT(SetAttr(p, kAttrFileInfo, "0123456789abcdef,1,4"), IsOk());
  ASSERT_THAT(SetAttr(p, kAttrCreateTime, "1700000000"), IsOk());
  auto x = m_->GetFilePhotoXattrs(p);
  EXPECT_EQ(x.hash, "0123456789abcdef");
  // Rewritten in the current form (the capture date of this file is unknown: "0").
  EXPECT_THAT(ReadCreateTime(p), IsOk());
  EXPECT_EQ(Attr(p, kAttrCreateTime), "0");
}

// ---- Registry of backup folders ----

TEST(BackupPaths, GetMatchesTheFolderAndWhatIsBelowIt) {
  BackupPaths b;
  b.AddDeviceID("/d/photos", "u", kDevA);
  // Paths are compared after normalizing, so a trailing slash, a doubled slash and a "." element
  // all lead to the same folder.
  for (const char* p : {"/d/photos", "/d/photos/", "/d/photos/2024/a.jpg", "/d//photos/./x"}) {
    EXPECT_EQ(b.Get(p).folder, "/d/photos") << p;
  }
  // The match goes by whole path elements. "/d/photos2" begins with the same characters as
  // "/d/photos" but is a sibling, and the parent "/d" is not part of the backup folder either.
  for (const char* p : {"/d/photos2/a.jpg", "/d", "/d/photo"}) EXPECT_TRUE(b.Get(p).folder.empty()) << p;
}

TEST(BackupPaths, ADeviceBelongsToOneFolder) {
  BackupPaths b;
  b.AddDeviceID("/d/A", "u", kDevA);
  b.AddDeviceID("/d/A", "u", kDevB);
  // Adding a device to a second folder takes it off the first. After these three calls /d/A holds
  // B alone and /d/B holds A alone.
  b.AddDeviceID("/d/B", "u", kDevA);
  EXPECT_EQ(b.Get("/d/A/x").devices, (std::vector<std::string>{kDevB}));
  EXPECT_EQ(b.Get("/d/B/x").devices, (std::vector<std::string>{kDevA}));
  b.AddDeviceID("/d/B", "u", kDevB);
  EXPECT_TRUE(b.Get("/d/A/x").folder.empty());  // emptied and gone
  // Both devices are in /d/B by now. Removing the last one drops the folder itself, so Get finds
  // no entry instead of one with an empty device list.
  b.RemoveDeviceID("/d/B", kDevA);
  b.RemoveDeviceID("/d/B", kDevB);
  EXPECT_TRUE(b.Get("/d/B").folder.empty());
}

// ---- Backup folders ----

TEST_F(ManagerTest, CreateTakesTheDeviceOffOtherFoldersAndNumbersATakenName) {
  // Two devices share the folder, so taking one off must rewrite the list and keep the other.
  Tag("Old", std::string(kDevA) + "," + kDevB);
  fs::create_directories(Folder("Pixel"));
  // An untagged folder named Pixel is already there. Create doesn't adopt it but picks the next
  // free number, and the returned name is the one the device really got.
  EXPECT_THAT(m_->CreateBackupFolder(Ctx(), bob_, kDevA, "Pixel"), IsOkAndHolds(std::string("Pixel (1)")));
  EXPECT_EQ(Attr(Folder("Old"), kAttrDeviceID), kDevB);
  EXPECT_EQ(Attr(Folder("Pixel (1)"), kAttrDeviceID), kDevA);
  EXPECT_EQ(Attr(Folder("Pixel"), kAttrDeviceID), "<none>");
  // Pixel and Pixel (1) are both taken now, so the number goes up to 2. It makes no difference
  // that Pixel (1) is itself a backup folder.
  EXPECT_THAT(m_->CreateBackupFolder(Ctx(), bob_, kDevB, "Pixel"), IsOkAndHolds(std::string("Pixel (2)")));
  EXPECT_EQ(Attr(Folder("Old"), kAttrDeviceID), "<none>");  // the last id gone: the attribute goes
  EXPECT_THAT(m_->GetBackupFolder(Ctx(), bob_, kDevA), IsOkAndHolds(std::string("Pixel (1)")));
  // The registry follows the move at once: paths below the new folder count as backup paths, and
  // those below the emptied one no longer do.
  EXPECT_TRUE(m_->IsPhotoBackupPath(Folder("Pixel (1)") + "/a.jpg"));
  EXPECT_FALSE(m_->IsPhotoBackupPath(Folder("Old") + "/a.jpg"));
}

TEST_F(ManagerTest, CreateRefusesNamesThatAreNoSingleFolder) {
  // The name has to be exactly one path element. An empty name or "." would mean the drive root,
  // ".." its parent, and a name with a slash some other place.
  for (const char* name : {"", ".", "..", "a/b", "../../etc"}) {
    EXPECT_FALSE(m_->CreateBackupFolder(Ctx(), bob_, kDevA, name)) << name;
  }
  // The refusal comes before any work on disk, so not even the "a" of "a/b" is left behind.
  EXPECT_TRUE(fs::is_empty(data_));
}

TEST_F(ManagerTest, FailedCreateGivesTheDeviceBack) {
  Tag("Old", std::string(kDevA) + "," + kDevB);
  // A name longer than a file system takes.
  auto got = m_->CreateBackupFolder(Ctx(), bob_, kDevA, std::string(300, 'n'));
  ASSERT_FALSE(got);
  // The "mkdir " prefix shows that the call got as far as creating the folder, so the name had
  // passed the earlier checks.
  EXPECT_TRUE(got.error().message().starts_with("mkdir ")) << got.error().message();
  // The list is back in its original order, A before B. Simply appending the device again would
  // give B,A.
  EXPECT_EQ(Attr(Folder("Old"), kAttrDeviceID), std::string(kDevA) + "," + kDevB);
}

TEST_F(ManagerTest, RenamedFolderIsFoundByItsAttribute) {
  ASSERT_THAT(m_->CreateBackupFolder(Ctx(), bob_, kDevA, "Pixel"), IsOk());
  // The rename happens without the manager's knowledge. Extended attributes belong to the inode,
  // so the device id moves along with the folder.
  fs::rename(Folder("Pixel"), Folder("Phone"));
  EXPECT_THAT(m_->GetBackupFolder(Ctx(), bob_, kDevA), IsOkAndHolds(std::string("Phone")));
  // The lookup also corrects the stored record, which still said Pixel from the create.
  EXPECT_THAT(m_->DB().GetBackupFolder(Ctx(), PhotoBackup::UserID(bob_), std::string(kPool), kDevA),
              IsOkAndHolds(std::string("Phone")));
}

TEST_F(ManagerTest, SearchTakesTheFirstFolderByNameAndIgnoresLinks) {
  fs::create_directories(data_ + "/../outside");
  ASSERT_THAT(SetAttr(data_ + "/../outside", kAttrDeviceID, kDevA), IsOk());
  // "0-link" sorts before "A-folder" and leads to a folder tagged with the same device, so it
  // would win the search if links were followed.
  fs::create_directory_symlink(data_ + "/../outside", data_ + "/0-link");
  // B-folder is made first, so creation order and name order disagree and the expected result can
  // come from the name alone.
  Tag("B-folder", kDevA);
  Tag("A-folder", kDevA);
  EXPECT_THAT(m_->GetBackupFolder(Ctx(), bob_, kDevA), IsOkAndHolds(std::string("A-folder")));
}

TEST_F(ManagerTest, ARecordNamingAPathIsNoRecord) {
  Tag("Pixel", kDevA);
  fs::create_directories(data_ + "/../evil");
  ASSERT_THAT(SetAttr(data_ + "/../evil", kAttrDeviceID, kDevA), IsOk());
  // The recorded target exists and carries the right device id, so checking its attribute would
  // not be enough. The record has to be rejected for its form, after which the search finds Pixel.
  ASSERT_THAT(m_->DB().SetBackupFolder(Ctx(), PhotoBackup::UserID(bob_), std::string(kPool), kDevA, "../evil"), IsOk());
  EXPECT_THAT(m_->GetBackupFolder(Ctx(), bob_, kDevA), IsOkAndHolds(std::string("Pixel")));
}

TEST_F(ManagerTest, NoFolderSwitchesOrganizingOff) {
  ASSERT_THAT(m_->SetDevicePreferences(Ctx(), bob_, kDevA, {.organize_enabled = true}), IsOk());
  // The failed lookup has a side effect: organizing can't go on without a folder, so the
  // preference set above is switched off and stays readable as false.
  EXPECT_THAT(m_->GetBackupFolder(Ctx(), bob_, kDevA), ErrorIs(kFolderNotFound));
  EXPECT_THAT(m_->GetDevicePreferences(Ctx(), bob_, kDevA), IsOkAndHolds(DevicePreferences{false}));
}

TEST_F(ManagerTest, LockedDriveRefusesEverythingAndChangesNothing) {
  Tag("Pixel", kDevA);
  locked_ = true;
  EXPECT_THAT(m_->GetBackupFolder(Ctx(), bob_, kDevA), ErrorIs(kPersonalDriveIsLocked));
  EXPECT_THAT(m_->CreateBackupFolder(Ctx(), bob_, kDevA, "New"), ErrorIs(kPersonalDriveIsLocked));
  // Uses the other device on purpose: if the change went through, Pixel's attribute would gain a
  // second id, and the last check would see it.
  EXPECT_THAT(m_->ChangeBackupFolder(Ctx(), bob_, kDevB, "Pixel"), ErrorIs(kPersonalDriveIsLocked));
  EXPECT_THAT(m_->IsFirstScanReady(Ctx(), bob_, kDevA), ErrorIs(kPersonalDriveIsLocked));
  EXPECT_THAT(m_->QueryFiles(Ctx(), bob_, kDevA, "", false, {}), ErrorIs(kPersonalDriveIsLocked));
  EXPECT_FALSE(fs::exists(Folder("New")));
  EXPECT_EQ(Attr(Folder("Pixel"), kAttrDeviceID), kDevA);
}

// A user whose storage profile places no personal drive on a pool has none to back up to:
// the lookups and the folder routes say so rather than fail.
TEST_F(ManagerTest, AUserWithoutAPersonalDriveIsToldSo) {
  struct Case {
    std::string name;
    std::string username;
  };
  // The two users differ in the lookups: nora has no entry there, while nell has one that names no
  // pool. Both must end in the same answer.
  const Case cases[] = {{"a profile without a pool, a user the lookups do not know", "nora"},
                        {"a profile without a pool, a user the lookups place on none", "nell"}};
  auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
  lookups->users["bob"] = std::string(kPool);
  lookups->users["nell"] = "";
  tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string(kPool)); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::User u = bob_;
    u.username = c.username;
    // The user's own policy must not name a pool either, or the drive could be found without
    // asking the lookups.
    u.applied_policy->storage_pool_id.clear();
    auto got = m_->QueryFiles(Ctx(), u, kDevA, "", false, {{.hash = "abc", .size = 3}});
    ASSERT_FALSE(got);
    EXPECT_TRUE(pellix::Is(got.error(), kPersonalDriveUnavailable)) << got.error().message();
    // The error's kind is checked besides its identity, because callers that go by kind must see a
    // permission problem rather than an internal failure.
    EXPECT_EQ(pellix::KindOf(got.error()), pellix::Kind::kPermission);
    EXPECT_THAT(m_->GetBackupFolder(Ctx(), u, kDevA), ErrorIs(kPersonalDriveUnavailable));
  }
}

TEST_F(ManagerTest, ChangeToMissingFileOrLinkIsRefused) {
  Put("file.jpg", "x");
  fs::create_directories(Folder("real"));
  fs::create_directory_symlink(Folder("real"), Folder("link"));
  // A missing name and a name that is something else give different errors. A link to a folder
  // counts as "not a folder", even though its target would qualify.
  EXPECT_THAT(m_->ChangeBackupFolder(Ctx(), bob_, kDevA, "nope"), ErrorIs(kFolderNotFound));
  EXPECT_THAT(m_->ChangeBackupFolder(Ctx(), bob_, kDevA, "file.jpg"), ErrorIs(kNotAFolder));
  EXPECT_THAT(m_->ChangeBackupFolder(Ctx(), bob_, kDevA, "link"), ErrorIs(kNotAFolder));
  EXPECT_EQ(Attr(Folder("real"), kAttrDeviceID), "<none>");
}

TEST_F(ManagerTest, ChangeMovesTheDeviceAndKeepsTheOthers) {
  Tag("Old", kDevA);
  Tag("Shared", kDevB);
  ASSERT_THAT(m_->ChangeBackupFolder(Ctx(), bob_, kDevA, "Shared"), IsOk());
  // The new device is appended behind those already there, giving B,A.
  EXPECT_EQ(Attr(Folder("Shared"), kAttrDeviceID), std::string(kDevB) + "," + kDevA);
  EXPECT_EQ(Attr(Folder("Old"), kAttrDeviceID), "<none>");
  EXPECT_THAT(m_->GetBackupFolder(Ctx(), bob_, kDevA), IsOkAndHolds(std::string("Shared")));
  // Already there: success, nothing changes.
  ASSERT_THAT(m_->ChangeBackupFolder(Ctx(), bob_, kDevA, "Shared"), IsOk());
  // A second identical change must not add the id again, which would give B,A,A.
  EXPECT_EQ(Attr(Folder("Shared"), kAttrDeviceID), std::string(kDevB) + "," + kDevA);
}

// ---- Uploads ----

class UploadTest : public ManagerTest {
 protected:
  // Builds the event for a file that is already in its final place; the inode comes from that
  // file, so Put has to run first.
  fileupload::FinalizeEvent Event(const std::string& id, const std::string& path, std::int64_t size) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return {.upload_id = id, .final_path = path, .size = size, .inode = st.st_ino};
  }
  // Collects a device's whole index page by page until the next cursor is empty. If a page fails,
  // it returns what it has so far, so tests check the size before they use the entries.
  std::vector<FileHashEntry> Index(const char* dev) {
    std::vector<FileHashEntry> out;
    std::string next;
    do {
      auto page = m_->DB().ScanFileHash(Ctx(), PhotoBackup::UserID(bob_), std::string(kPool), dev, next);
      if (!page) return out;
      out.insert(out.end(), page->entries.begin(), page->entries.end());
      next = page->next;
    } while (!next.empty());
    return out;
  }
  // The upload ids of the markers the database lists as valid. A failed listing also gives an
  // empty result.
  std::vector<std::string> Markers() {
    std::vector<std::string> out;
    auto list = m_->DB().ListPendingIndex(Ctx(), std::string(kPool));
    if (list) {
      for (const auto& e : list->valid) out.push_back(e.upload_id);
    }
    return out;
  }
  // Waits until the upload has left the pending set. That shows the work has ended, not that it
  // succeeded, so tests look at the index afterwards.
  bool Indexed(const std::string& id) {
    return pellix::testing::Eventually([&] { return !m_->Pending().Contains(id); });
  }
};

TEST_F(UploadTest, UploadIntoASharedFolderIndexesEveryDeviceAndDropsTheMarker) {
  Tag("Family", std::string(kDevA) + "," + kDevB);
  ASSERT_THAT(m_->ChangeBackupFolder(Ctx(), bob_, kDevA, "Family"), IsOk());
  ASSERT_THAT(m_->ChangeBackupFolder(Ctx(), bob_, kDevB, "Family"), IsOk());
  // ChangeBackupFolder registers only the device asked for; the other one joins here.
  m_->Paths().AddDeviceID(Folder("Family"), PhotoBackup::UserID(bob_), kDevA);
  m_->Paths().AddDeviceID(Folder("Family"), PhotoBackup::UserID(bob_), kDevB);
  const auto p = Put("Family/2024/a.jpg", "photo");
  // A true result means the upload is tracked; its marker is already in the database before the
  // indexing starts, so a crash in between leaves a trace.
  ASSERT_TRUE(m_->BeforeFinalize(Event("up-1", p, 5)));
  EXPECT_EQ(Markers(), (std::vector<std::string>{"up-1"}));
  m_->OnFileUploadAsync({.upload_id = "up-1", .final_path = p, .local_id = "L-1", .create_date = "2024-05-01T10:11:12+02:00"});
  ASSERT_TRUE(Indexed("up-1"));
  EXPECT_TRUE(Markers().empty());
  for (const char* d : {kDevA, kDevB}) {
    auto idx = Index(d);
    ASSERT_EQ(idx.size(), 1u) << d;
    // Index paths start at the backup folder, not at the drive: "/2024/a.jpg" leaves out "Family".
    EXPECT_EQ(idx[0].path, "/2024/a.jpg");
    EXPECT_EQ(idx[0].meta.size, 5);
    // The offset counts: 10:11:12 at +02:00 is 08:11:12 UTC, which is 1714551072. Ignoring it
    // would give a value 7200 higher.
    EXPECT_EQ(idx[0].meta.create_time, 1714551072);
  }
  EXPECT_EQ(Attr(p, kAttrClientLocalID), "L-1");
}

TEST_F(UploadTest, UploadOutsideBackupFoldersGetsACreateTimeAndNoEntry) {
  const auto p = Put("Documents/a.jpg", "photo");
  // The folder belongs to no device, so the upload isn't tracked and no marker is written.
  EXPECT_FALSE(m_->BeforeFinalize(Event("up-1", p, 5)));
  ASSERT_THAT(m_->IndexUploadedFile({.upload_id = "up-1", .final_path = p, .create_date = "not a date"}), IsOk());
  // A date that can't be parsed is no error; the file gets the same "0" that stands for an unknown
  // capture date.
  EXPECT_EQ(Attr(p, kAttrCreateTime), "0");
  EXPECT_FALSE(fs::exists(srv_ + "/.photoBackup"));  // nothing opened a database
}

TEST_F(UploadTest, StaleFileInfoIsRehashedBeforeTheCommit) {
  Tag("Pixel", kDevA);
  ASSERT_THAT(m_->GetBackupFolder(Ctx(), bob_, kDevA), IsOk());
  // The folder's first scan runs in the background; let it end before the upload lands,
  // so only the upload's indexing sees the file.
  WaitFirstScan(kDevA);
  const auto p = Put("Pixel/a.jpg", "photo", 1700000000);
  // Same size, but the recorded mtime is one second later than the file's. That single difference
  // must be enough to distrust the planted hash.
  ASSERT_THAT(SetAttr(p, kAttrFileInfo, "0000000000000000,1700000001,5"), IsOk());
  ASSERT_THAT(m_->IndexUploadedFile({.upload_id = "up-1", .final_path = p}), IsOk());
  auto idx = Index(kDevA);
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_NE(idx[0].hash, "0000000000000000");
  EXPECT_EQ(idx[0].meta.mtime, 1700000000);
}

TEST_F(UploadTest, ShutdownKeepsTheMarkerForTheNextStart) {
  Tag("Pixel", kDevA);
  ASSERT_THAT(m_->GetBackupFolder(Ctx(), bob_, kDevA), IsOk());
  const auto p = Put("Pixel/a.jpg", "photo");
  ASSERT_TRUE(m_->BeforeFinalize(Event("up-1", p, 5)));
  // Shutdown comes between the marker and the indexing, as when the process stops just after an
  // upload has landed.
  m_->Teardown();
  m_->OnFileUploadAsync({.upload_id = "up-1", .final_path = p});
  // The entry in memory is released even though nothing was indexed, so waiters aren't held up;
  // the database marker remains for the next manager.
  EXPECT_FALSE(m_->Pending().Contains("up-1"));
  // A new run finds the marker.
  auto next = std::make_unique<PhotoBackup>(
      photobackup::testing::Quiet(Options{.quota = quota_, .pool_provisioned = [](const std::string&) { return true; }}));
  auto list = next->DB().ListPendingIndex(Ctx(), std::string(kPool));
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->valid.size(), 1u);
  EXPECT_EQ(list->valid[0].upload_id, "up-1");
}

TEST_F(UploadTest, FailedCompletionDropsTheMarker) {
  Tag("Pixel", kDevA);
  ASSERT_THAT(m_->GetBackupFolder(Ctx(), bob_, kDevA), IsOk());
  const auto p = Put("Pixel/a.jpg", "photo");
  ASSERT_TRUE(m_->BeforeFinalize(Event("up-1", p, 5)));
  ASSERT_TRUE(m_->Pending().Contains("up-1"));
  // Both traces have to go: the entry in memory that lookups wait on and the database marker that
  // a later replay would pick up.
  m_->DropPendingIndex("up-1", p);
  EXPECT_FALSE(m_->Pending().Contains("up-1"));
  EXPECT_TRUE(Markers().empty());
}

TEST_F(UploadTest, PairedVideosAreNotTracked) {
  Tag("Pixel", kDevA);
  ASSERT_THAT(m_->GetBackupFolder(Ctx(), bob_, kDevA), IsOk());
  const auto p = Put("Pixel/.livephoto/x/paired_video.mov", "v");
  auto e = Event("up-1", p, 1);
  // The file lies below a registered backup folder, so its place in the drive alone would not
  // explain the refusal.
  e.asset_role = "paired_video";
  EXPECT_FALSE(m_->BeforeFinalize(e));
}

// ---- Lookups ----

class QueryTest : public UploadTest {
 protected:
  // Asking for the folder registers it and starts its first scan. Waiting for that scan here keeps
  // it from indexing files a test adds later, which would upset the tests that count records.
  void SetUp() override {
    UploadTest::SetUp();
    Tag("Pixel", kDevA);
    ASSERT_THAT(m_->GetBackupFolder(Ctx(), bob_, kDevA), IsOk());
    WaitFirstScan(kDevA);
  }
  // Counted by a hook during the lookup and read by another thread, hence atomic.
  std::atomic<int> snapshots_{0};
  // Runs the lookups and returns the matching paths, one list per lookup in the order asked. {{}}
  // means one lookup without a match, whereas a failed call records a failure and returns an empty
  // outer list.
  std::vector<std::vector<std::string>> Found(const std::vector<FileQuery>& q, const std::string& sub = "",
                                              bool recursive = false) {
    auto got = m_->QueryFiles(Ctx(), bob_, kDevA, sub, recursive, q);
    EXPECT_THAT(got, IsOk());
    std::vector<std::vector<std::string>> out;
    if (!got) return out;
    for (const auto& m : *got) {
      std::vector<std::string> keys;
      for (const auto& [k, _] : m) keys.push_back(k);
      out.push_back(keys);
    }
    return out;
  }
};

TEST_F(QueryTest, ByNameAllowsCaseAndCopyNumbersOnly) {
  // Three of the six match "IMG_0001.JPG": the two that differ in case and the copy "(3)". "-1" is
  // no copy number, "(a)" is not numeric, and HEIC is another extension.
  for (const char* n : {"IMG_0001.jpg", "img_0001.JPG", "IMG_0001 (3).JPG", "IMG_0001-1.JPG", "IMG_0001 (a).JPG",
                        "IMG_0001.HEIC"}) {
    Put(std::string("Pixel/") + n, "12345");
  }
  auto got = Found({{.filename = "IMG_0001.JPG", .mtime = 1700000000, .size = 5}});
  ASSERT_EQ(got.size(), 1u);
  // The paths come in byte order: a space sorts before a dot, and upper case before lower case.
  EXPECT_EQ(got[0], (std::vector<std::string>{"/Pixel/IMG_0001 (3).JPG", "/Pixel/IMG_0001.jpg", "/Pixel/img_0001.JPG"}));
}

TEST_F(QueryTest, OnlyTheNodeWhereTheWalkStopsCounts) {
  Put("Pixel/A (1).jpg", "1");
  Put("Pixel/A (2).jpg", "1");
  // There is no plain A.jpg here, and the numbered copies don't stand in for it, unlike "(3)" in
  // the test above, where the plain name exists. Asked for by its own name, "A (1)" is found, and
  // "A (2)" isn't offered as its copy.
  auto got = Found({{.filename = "A.jpg", .size = 1}, {.filename = "A (1).jpg", .size = 1}});
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{}, {"/Pixel/A (1).jpg"}}));
  // With nothing before the extension there is no name to match, so the result is empty rather
  // than all the .jpg files.
  EXPECT_EQ(Found({{.filename = ".jpg", .size = 1}}), (std::vector<std::vector<std::string>>{{}}));
}

TEST_F(QueryTest, TimesWithinASecondAndSizesExactly) {
  Put("Pixel/a.jpg", "12345", 1700000000);
  struct Case {
    std::int64_t mtime, size;
    bool found;
  };
  // A full second off in either direction is already too far. An mtime of 0 means that no time was
  // given, so the size decides alone; a size off by one byte rules the file out.
  std::vector<Case> cases{{1700000000, 5, true}, {1699999999, 5, false}, {1700000001, 5, false},
                          {0, 5, true},          {1700000000, 4, false}};
  // A time 999 ms off: the file's own time is moved by that much.
  for (const auto& c : cases) {
    auto got = Found({{.filename = "a.jpg", .mtime = c.mtime, .size = c.size}});
    EXPECT_EQ(got[0].size(), c.found ? 1u : 0u) << c.mtime << " " << c.size;
  }
  // By checksum the file's own time counts: 999 ms off still matches.
  struct timespec ts[2] = {{1700000000, 999000000}, {1700000000, 999000000}};
  ::utimensat(AT_FDCWD, (data_ + "/Pixel/a.jpg").c_str(), ts, 0);
  // Lookups by checksum go through the index, so the file has to be recorded first, and with its
  // new time.
  ASSERT_THAT(m_->IndexUploadedFile({.upload_id = "up-1", .final_path = data_ + "/Pixel/a.jpg"}), IsOk());
  const std::string hash = Index(kDevA).at(0).hash;
  // The file's time is now 1700000000.999, so this lookup is 1 ms away and matches; the next one,
  // at 1700000002, is 1001 ms away and doesn't.
  EXPECT_EQ(Found({{.hash = hash, .mtime = 1700000001, .size = 5}})[0].size(), 1u);
  EXPECT_EQ(Found({{.hash = hash, .mtime = 1700000002, .size = 5}})[0].size(), 0u);
}

TEST_F(QueryTest, ByChecksumFromTheIndexAndNotByName) {
  const auto p = Put("Pixel/a.jpg", "photo");
  ASSERT_THAT(m_->IndexUploadedFile({.upload_id = "up-1", .final_path = p}), IsOk());
  const std::string hash = Index(kDevA).at(0).hash;
  // "other" has five bytes like "photo", so the size can't tell the two files apart in the lookup
  // below.
  Put("Pixel/b.jpg", "other");
  // The name points to b.jpg and the checksum to a.jpg. When a checksum is given it decides, and
  // the name is ignored.
  EXPECT_EQ(Found({{.filename = "b.jpg", .hash = hash, .size = 5}}), (std::vector<std::vector<std::string>>{{"/Pixel/a.jpg"}}));
  EXPECT_EQ(Found({{.hash = hash, .size = 6}}), (std::vector<std::vector<std::string>>{{}}));
  auto got = m_->QueryFiles(Ctx(), bob_, kDevA, "", false, {{.hash = hash, .size = 5}});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ((*got)[0].begin()->second.hash, hash);
}

TEST_F(QueryTest, AnEditedFileAnswersItsNewChecksumOnly) {
  const auto p = Put("Pixel/a.jpg", "photo", 1700000000);
  ASSERT_THAT(m_->IndexUploadedFile({.upload_id = "up-1", .final_path = p}), IsOk());
  const std::string old_hash = Index(kDevA).at(0).hash;
  Put("Pixel/a.jpg", "edited", 1700000500);
  // The index still has the old record, but the file's size and mtime no longer fit it, so it must
  // not answer. Meeting it also gets the file hashed again: the next read of the index holds the
  // new checksum without another upload.
  EXPECT_EQ(Found({{.hash = old_hash, .size = 5}}), (std::vector<std::vector<std::string>>{{}}));
  auto idx = Index(kDevA);
  ASSERT_EQ(idx.size(), 2u);  // the new record beside the old one
  // The order of the two records isn't assumed; the new one is whichever differs from the old
  // hash.
  std::string new_hash = idx[0].hash == old_hash ? idx[1].hash : idx[0].hash;
  EXPECT_EQ(Found({{.hash = new_hash, .size = 6}}), (std::vector<std::vector<std::string>>{{"/Pixel/a.jpg"}}));
}

TEST_F(QueryTest, SubFoldersOnlyWhenRecursive) {
  const auto p = Put("Pixel/2024/05/a.jpg", "photo");
  ASSERT_THAT(m_->IndexUploadedFile({.upload_id = "up-1", .final_path = p}), IsOk());
  const std::string hash = Index(kDevA).at(0).hash;
  // One lookup by checksum and one by name, because the first goes through the index and the
  // second through the folder listing, and both must respect the same depth.
  std::vector<FileQuery> q{{.hash = hash, .size = 5}, {.filename = "a.jpg", .size = 5}};
  EXPECT_EQ(Found(q), (std::vector<std::vector<std::string>>{{}, {}}));
  EXPECT_EQ(Found(q, "", true),
            (std::vector<std::vector<std::string>>{{"/Pixel/2024/05/a.jpg"}, {"/Pixel/2024/05/a.jpg"}}));
  // With the sub-folder named, the file lies directly in it and no recursion is needed. The answer
  // still gives the path from the drive root.
  EXPECT_EQ(Found(q, "2024/05"), (std::vector<std::vector<std::string>>{{"/Pixel/2024/05/a.jpg"}, {"/Pixel/2024/05/a.jpg"}}));
}

TEST_F(QueryTest, MissingSubFolderIsNotFoundAlsoForChecksums) {
  // A checksum could be looked up in the index without touching the disk, which would give an
  // empty result; the missing folder must be reported all the same.
  auto got = m_->QueryFiles(Ctx(), bob_, kDevA, "nope", false, {{.hash = "0123456789abcdef", .size = 1}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), pellix::kNotFound));
  EXPECT_TRUE(got.error().message().starts_with("read dir ")) << got.error().message();
  // The folder is checked even when there is nothing to look up.
  EXPECT_FALSE(m_->QueryFiles(Ctx(), bob_, kDevA, "nope", true, {}));
}

TEST_F(QueryTest, ASubFolderNeverLeavesTheBackupFolder) {
  Put("elsewhere.jpg", "12345");
  // The file sits in the drive root, one level above Pixel, just where "../" would lead. The call
  // succeeds with no match, so the path is held inside the backup folder rather than refused.
  EXPECT_EQ(Found({{.filename = "elsewhere.jpg", .size = 5}}, "../"), (std::vector<std::vector<std::string>>{{}}));
}

TEST_F(QueryTest, PlantedLinksNeverAnswer) {
  const auto outside = Put("private/secret.jpg", "12345");
  fs::create_symlink(outside, Folder("Pixel") + "/secret.jpg");
  fs::create_directory_symlink(data_ + "/private", Folder("Pixel") + "/dir");
  // The recursive lookup covers both plants at once: the link to the file in Pixel itself and the
  // linked folder that also holds a secret.jpg.
  EXPECT_EQ(Found({{.filename = "secret.jpg", .size = 5}}, "", true), (std::vector<std::vector<std::string>>{{}}));
  EXPECT_EQ(Attr(outside, kAttrFileInfo), "<none>");
  // A record naming the link is passed over as well.
  ASSERT_THAT(m_->DB().AddFileHash(Ctx(), PhotoBackup::UserID(bob_), std::string(kPool), kDevA,
                                   {{{1, 5, 0}, "/secret.jpg", "0123456789abcdef"}}),
              IsOk());
  EXPECT_EQ(Found({{.hash = "0123456789abcdef", .size = 5}}), (std::vector<std::vector<std::string>>{{}}));
}

TEST_F(QueryTest, IndexRecordsNeverLeadOutOfTheBackupFolder) {
  // The file lies outside the backup folder; records reach it through a planted link to
  // its folder and through ".." elements. None may read it, mark it or answer with it.
  const auto outside = Put("private/secret.jpg", "12345");
  fs::create_directory_symlink(data_ + "/private", Folder("Pixel") + "/dir");
  struct stat st{};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  const std::string uid = PhotoBackup::UserID(bob_);
  // The first path leaves through the link, the second by a leading "..", and the third steps into
  // "sub", which doesn't exist, and then up twice. Checking just the start of the path would miss
  // the third.
  for (const std::string rel : {"/dir/secret.jpg", "/../private/secret.jpg", "/sub/../../private/secret.jpg"}) {
    SCOPED_TRACE(rel);
    // With mtime 1 the record looks stale and invites a fresh hash, which would mark the file;
    // with the file's real mtime it looks current and could be answered straight from the index.
    // Both routes have to stop.
    for (std::int64_t mtime : {std::int64_t{1}, static_cast<std::int64_t>(st.st_mtim.tv_sec)}) {
      ASSERT_THAT(m_->DB().AddFileHash(Ctx(), uid, std::string(kPool), kDevA, {{{mtime, 5, 0}, rel, "0123456789abcdef"}}),
                  IsOk());
      EXPECT_EQ(Found({{.hash = "0123456789abcdef", .size = 5}}, "", true), (std::vector<std::vector<std::string>>{{}}));
      EXPECT_EQ(Attr(outside, kAttrFileInfo), "<none>");
      EXPECT_EQ(Attr(outside, kAttrCreateTime), "<none>");
    }
  }
}

TEST_F(QueryTest, ASubFolderThroughAPlantedLinkIsNotRead) {
  // "dir" in the backup folder is a link to a private folder of the drive; a sub-folder
  // below it must not be listed, hashed or marked.
  const auto outside = Put("private/inner/secret.jpg", "12345");
  fs::create_directory_symlink(data_ + "/private", Folder("Pixel") + "/dir");
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive);
    auto got = m_->QueryFiles(Ctx(), bob_, kDevA, "dir/inner", recursive, {{.filename = "secret.jpg", .size = 5}});
    // Either outcome is accepted, an error or a single empty result. What counts is that the file
    // isn't returned and stays unmarked.
    if (got) {
      ASSERT_EQ(got->size(), 1u);
      EXPECT_TRUE((*got)[0].empty());
    }
    EXPECT_EQ(Attr(outside, kAttrFileInfo), "<none>");
  }
}

TEST_F(QueryTest, NothingMatchesGivesOneEmptyMapPerLookup) {
  // The result keeps one slot per lookup, so callers can match answers by position. The third
  // lookup has neither name nor checksum and still gets its empty slot.
  EXPECT_EQ(Found({{.filename = "x.jpg", .size = 1}, {.hash = "0123456789abcdef", .size = 1}, {}}),
            (std::vector<std::vector<std::string>>{{}, {}, {}}));
}

TEST_F(QueryTest, ALookupWaitsForAPendingUploadOfItsFolder) {
  const auto p = Put("Pixel/a.jpg", "photo");
  // From here on the file is on disk and marked as pending but not yet in the index, so a checksum
  // lookup that didn't wait would come back empty.
  ASSERT_TRUE(m_->BeforeFinalize(Event("up-1", p, 5)));
  // The checksum the file will have, from a copy outside the backup folder.
  const auto copy = Put("copy.jpg", "photo");
  // Equal content gives an equal hash, so the copy reveals the checksum while a.jpg itself stays
  // unhashed.
  ASSERT_THAT(m_->WriteFileHash(copy), IsOk());
  const std::string hash = ParseFileHashInfo(Attr(copy, kAttrFileInfo))->hash;
  // The thread is declared last among the locals, so its destructor joins it before the path and
  // hash it may use are gone.
  std::jthread indexer([&] {
    // Index once the lookup has taken its snapshot of the folder's pending uploads.
    ASSERT_TRUE(pellix::testing::Eventually([&] { return snapshots_.load() > 0; }));
    m_->OnFileUploadAsync({.upload_id = "up-1", .final_path = p});
  });
  // Setting the hook after the thread has started is fine: the thread waits for the counter, which
  // stays at 0 until the lookup below runs the hook.
  m_->Pending().snapshot_hook = [this] { ++snapshots_; };
  EXPECT_EQ(Found({{.hash = hash, .size = 5}}), (std::vector<std::vector<std::string>>{{"/Pixel/a.jpg"}}));
}

// ---- Pending set ----

TEST(PendingSet, DoneReleasesWaitersAndTheFolderSignal) {
  auto now = std::chrono::system_clock::now();
  // The set takes its time from this clock, so the test can age entries without sleeping.
  PendingSet s(pellix::logger::Discard(), [&] { return now; });
  s.Add("/f", "u1");
  // The same upload added twice counts once, so the snapshot holds two waiters and not three.
  s.Add("/f", "u1");
  s.Add("/f", "u2");
  auto waiters = s.Snapshot("/f");
  ASSERT_EQ(waiters.size(), 2u);
  // The signal is fetched before Done, because it announces the next change to the folder from
  // this moment on.
  auto changed = s.Changes("/f");
  s.Done("u1");
  EXPECT_TRUE(changed->Released());
  EXPECT_EQ(s.Snapshot("/f").size(), 1u);
  // An unknown id is ignored and doesn't disturb the entry of u2.
  s.Done("nosuch");
  // u2 was never finished. Six minutes later the snapshot drops it, so a lost upload can't hold up
  // lookups of its folder forever.
  now += std::chrono::minutes(6);
  EXPECT_TRUE(s.Snapshot("/f").empty());  // evicted
  EXPECT_FALSE(s.Contains("u2"));
}

// ---- Replay ----

class ReplayTest : public UploadTest {
 protected:
  // The first scan has to end before a test adds files; otherwise it could index them itself and
  // hide whether the replay did.
  void SetUp() override {
    UploadTest::SetUp();
    Tag("Pixel", kDevA);
    ASSERT_THAT(m_->GetBackupFolder(Ctx(), bob_, kDevA), IsOk());
    WaitFirstScan(kDevA);
  }
  // A marker of an earlier run.
  PendingIndexEntry Left(const std::string& id, const std::string& path, std::int64_t size,
                         std::chrono::system_clock::duration age = std::chrono::minutes(1)) {
    // Zeroed up front, so a path without a file yields a marker with inode 0 instead of a random
    // one.
    struct stat st{};
    ::stat(path.c_str(), &st);
    PendingIndexEntry e{.upload_id = id,
                        .final_path = path,
                        .size = size,
                        .created_at = std::chrono::system_clock::now() - age,
                        .inode = st.st_ino,
                        .instance_id = "2f1c7d5e-8a3b-4c2d-9e6f-1a2b3c4d5e6f"};
    // Written straight to the database, past the pending set, as a marker left by a process that
    // has ended. The foreign instance id is what lets the replay tell it from this run's own.
    EXPECT_THAT(m_->DB().SetPendingIndex(Ctx(), std::string(kPool), e), IsOk());
    return e;
  }
  // Starts the replay and waits until its state says it has finished, since the work runs in the
  // background. The second half of that state says whether the pool needs another go.
  void Replay() {
    m_->StartPendingReplay(std::string(kPool));
    ASSERT_TRUE(pellix::testing::Eventually([&] {
      auto s = m_->GetReplayStateForTest(std::string(kPool));
      return s.first;
    }));
  }
  // Gives the stored marker so that tests can read its counters. A failed listing looks the same
  // as a missing marker.
  std::optional<PendingIndexEntry> MarkerOf(const std::string& id) {
    auto list = m_->DB().ListPendingIndex(Ctx(), std::string(kPool));
    if (!list) return std::nullopt;
    for (const auto& e : list->valid) {
      if (e.upload_id == id) return e;
    }
    return std::nullopt;
  }
};

TEST_F(ReplayTest, MarkersSettleOrGo) {
  const auto good = Put("Pixel/good.jpg", "photo");
  Left("good", good, 5);
  const auto old = Put("Pixel/old.jpg", "photo");
  // At eight days the marker is past the age the replay still acts on, although its file is
  // present and unchanged.
  Left("old", old, 5, std::chrono::hours(24 * 8));
  Left("gone", Folder("Pixel") + "/gone.jpg", 5);
  const auto swapped = Put("Pixel/swapped.jpg", "photo");
  Left("swapped", swapped, 5);
  // The name and the size still fit, so the inode alone tells that this is no longer the uploaded
  // file.
  fs::rename(Put("Pixel/other.jpg", "photo"), swapped);  // another inode, same size
  // Three bytes where the marker says five: the content isn't what was uploaded, so the marker
  // goes without an index record.
  const auto short_file = Put("Pixel/short.jpg", "pho");
  Left("short", short_file, 5);
  const auto ours = Put("Pixel/ours.jpg", "photo");
  ASSERT_TRUE(m_->BeforeFinalize(Event("ours", ours, 5)));  // this run's: left to the live path
  Replay();
  for (const char* id : {"good", "old", "gone", "swapped", "short"}) EXPECT_FALSE(MarkerOf(id)) << id;
  EXPECT_TRUE(MarkerOf("ours"));
  auto idx = Index(kDevA);
  // Five of the six markers are gone, but just one led to a record. A marker's disappearance
  // therefore doesn't mean that its file was indexed.
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx[0].path, "/good.jpg");
  EXPECT_EQ(Attr(old, kAttrFileInfo), "<none>");  // untouched
}

TEST_F(ReplayTest, FifthFailedAttemptDeletesTheMarker) {
  const auto p = Put("Pixel/a.jpg", "photo");
  Left("up-1", p, 5);
  m_->replay_index_hook = [](const fileupload::LandedUpload&) -> pellix::Status { return pellix::Failf("disk on fire"); };
  // The count is stored in the marker itself, so it survives between runs: 1, 2, 3, 4 after these
  // rounds, and the fifth failure deletes the marker instead of storing 5.
  for (int i = 1; i <= 4; ++i) {
    Replay();
    auto m = MarkerOf("up-1");
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->attempts, i);
    // A finished pool isn't replayed again by itself; clearing its state lets the next round
    // start.
    m_->ResetReplayStateForTest(std::string(kPool));
  }
  Replay();
  EXPECT_FALSE(MarkerOf("up-1"));
}

TEST_F(ReplayTest, SecondPanicDeletesTheMarkerAndAPanicAfterTheCommitOnlyLogs) {
  const auto p = Put("Pixel/a.jpg", "photo");
  Left("up-1", p, 5);
  m_->replay_index_hook = [](const fileupload::LandedUpload&) -> pellix::Status { throw std::runtime_error("boom"); };
  Replay();
  ASSERT_TRUE(MarkerOf("up-1"));
  // Exceptions have a counter of their own with a lower limit: the first leaves the marker with
  // panics at 1, and the second deletes it.
  EXPECT_EQ(MarkerOf("up-1")->panics, 1);
  m_->ResetReplayStateForTest(std::string(kPool));
  Replay();
  EXPECT_FALSE(MarkerOf("up-1"));

  const auto q = Put("Pixel/b.jpg", "photo");
  Left("up-2", q, 5);
  // Indexes the file for real and then throws, so the failure comes when the record is already
  // committed.
  m_->replay_index_hook = [this](const fileupload::LandedUpload& u) -> pellix::Status {
    PX_TRY(m_->IndexUploadedFile(u));
    throw std::runtime_error("after the commit");
  };
  m_->ResetReplayStateForTest(std::string(kPool));
  Replay();
  // One exception is enough here, in contrast to up-1: the work was done, so there is nothing to
  // try again.
  EXPECT_FALSE(MarkerOf("up-2"));
  // The record of b.jpg stays and isn't doubled; a.jpg has none, because its hook threw before any
  // indexing.
  EXPECT_EQ(Index(kDevA).size(), 1u);
}

TEST_F(ReplayTest, LockedDriveDefersUntilTheDeviceAsksAgain) {
  const auto p = Put("Pixel/a.jpg", "photo");
  Left("up-1", p, 5);
  locked_ = true;
  // The replay ends normally on a locked drive: it keeps the marker and asks for another try
  // instead of waiting for the unlock.
  Replay();
  EXPECT_TRUE(MarkerOf("up-1"));
  EXPECT_TRUE(m_->GetReplayStateForTest(std::string(kPool)).second);  // retry
  locked_ = false;
  // Unlocking alone starts nothing. It is this request from the device that sets the deferred
  // replay going again, in the background, hence the polling below.
  ASSERT_THAT(m_->GetBackupFolder(Ctx(), bob_, kDevA), IsOk());
  EXPECT_TRUE(pellix::testing::Eventually([&] { return !MarkerOf("up-1"); }));
  EXPECT_EQ(Index(kDevA).size(), 1u);
}

TEST_F(ReplayTest, AbortedPoolStopsBeforeTheNextMarker) {
  const auto p = Put("Pixel/a.jpg", "photo");
  Left("up-1", p, 5);
  Left("up-2", p, 5);
  std::atomic<int> runs{0};
  m_->replay_index_hook = [&](const fileupload::LandedUpload&) -> pellix::Status {
    ++runs;
    // The abort arrives while the first marker is being handled. That one may finish, and the
    // check before the next marker stops the run, so the hook is entered once for two markers.
    m_->AbortPendingReplay(std::string(kPool));
    return pellix::Ok();
  };
  Replay();
  EXPECT_EQ(runs.load(), 1);
  // An aborted pool still counts as ended, with the retry flag set for the marker that wasn't
  // reached.
  EXPECT_TRUE(m_->GetReplayStateForTest(std::string(kPool)).second);
}

TEST_F(ReplayTest, TeardownWaitsForTheReplayAndLeavesTheRest) {
  const auto p = Put("Pixel/a.jpg", "photo");
  Left("up-1", p, 5);
  Left("up-2", p, 5);
  std::atomic<bool> entered{false};
  m_->replay_index_hook = [&](const fileupload::LandedUpload&) -> pellix::Status {
    entered = true;
    // Teardown cancels the lifetime: the replay stops at its next check.
    EXPECT_TRUE(pellix::testing::Eventually([&] { return m_->Lifetime().Done(); }));
    // This status says that the work was cut short and the marker is to stay, which is different
    // from a failed attempt.
    return pellix::Fail(kShuttingDownMarkerKept);
  };
  m_->StartPendingReplay(std::string(kPool));
  // Teardown must come while the hook is running, or the test would say nothing about waiting for
  // a replay in progress.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return entered.load(); }));
  m_->Teardown();
  auto next = std::make_unique<PhotoBackup>(
      photobackup::testing::Quiet(Options{.quota = quota_, .pool_provisioned = [](const std::string&) { return true; }}));
  auto list = next->DB().ListPendingIndex(Ctx(), std::string(kPool));
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(list->valid.size(), 2u);
  // A shutdown doesn't use up one of the attempts, so restarts alone can't bring a marker to the
  // limit at which it is deleted.
  for (const auto& e : list->valid) EXPECT_EQ(e.attempts, 0);
}

}  // namespace
}  // namespace tavix::photobackup
