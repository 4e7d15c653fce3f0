/*
 * Runs folder scans against a real PhotoBackup on a temporary console and checks the outcome
 * through the index records, the file attributes and the captured log. The fixture builds the
 * manager, writes files with chosen modification times and reads the records back page by page.
 * Tests call the scan directly, or through CheckLastScan where the waiting time matters. Some
 * replace the image tool with a shell script, which takes a new Start because the tool's path is
 * an option of the manager. Expected log texts are part of the checks, so rewording those messages
 * breaks tests.
 */
#include <gtest/gtest.h>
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
using testing::Ctx;
using testing::kPool;

constexpr const char* kDev = "devAAAAA";

// Bob's backup folder "Pixel", scanned by hand; the log is kept.
class ScanTest : public testing::Console {
 protected:
  void SetUp() override {
    Console::SetUp();
    Start({});
    fs::create_directories(Dir());
  }
  void TearDown() override {
    // The manager's error callback uses mu_ and reports_, which are declared after m_ and so would
    // be destroyed before it. Resetting it here ends the manager while they still exist.
    m_.reset();
    Console::TearDown();
  }
  void Start(std::string metaprobe) {
    // The old manager is destroyed before the next is built, so the two never exist together.
    // lines_ is replaced too, so Logged and Count see just the lines since the latest Start.
    m_.reset();
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    m_ = std::make_unique<PhotoBackup>(photobackup::testing::Quiet(Options{
        .logger = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
        .quota = quota_,
        .pool_provisioned = [](const std::string& id) { return id == kPool; },
        .user_lookup = [this](const pellix::Context&, const std::string&) -> pellix::Result<model::User> { return bob_; },
        .metaprobe_path = std::move(metaprobe),
        .report_general_error = [this](const std::string& m) {
          std::lock_guard l(mu_);
          reports_.push_back(m);
        }}));
  }
  std::string Dir() const { return data_ + "/Pixel"; }
  // Writes a file below the backup folder and sets its modification time. A test thus decides
  // whether a rewritten file carries a new time, without waiting for the clock.
  std::string Put(const std::string& rel, std::string_view content, std::int64_t mtime = 1700000000) {
    const std::string p = Dir() + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream is closed at the end of this statement, before utimes runs; a later
    // flush would move the modification time again.
    std::ofstream(p, std::ios::binary) << content;
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(p.c_str(), tv);
    return p;
  }
  tvpath::DriveFilePath Folder() {
    auto root = m_->DriveRoot(bob_);
    EXPECT_TRUE(root) << root.error().message();
    return root->NewJoinedPath("Pixel");
  }
  // The device's records as "path hash".
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    std::string next;
    for (;;) {
      // next is the cursor between pages: empty asks for the first page, and an empty one in the
      // reply ends the loop. A failed page fails the test and returns what was gathered so far.
      auto page = m_->DB().ScanFileHash(Ctx(), PhotoBackup::UserID(bob_), std::string(kPool), kDev, next);
      EXPECT_TRUE(page) << page.error().message();
      if (!page) return out;
      for (const auto& e : page->entries) out.push_back(e.path + " " + e.hash);
      if (page->next.empty()) break;
      next = page->next;
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Cuts each record at its first space, so the test files' names must hold none. A path with two
  // records appears twice.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.substr(0, r.find(' ')));
    return out;
  }
  bool Logged(std::string_view part) {
    for (const auto& l : lines_->Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  int Count(std::string_view part) {
    int n = 0;
    for (const auto& l : lines_->Lines()) n += l.find(part) != std::string::npos;
    return n;
  }

  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::unique_ptr<PhotoBackup> m_;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

TEST_F(ScanTest, TheIndexFollowsTheFolder) {
  Put("a.txt", "aaa");
  Put("b.txt", "bbb");
  Put("sub/c.txt", "ccc");
  // The paired video and the symlink are put there to be passed over: of the five entries created,
  // the scan indexes the three plain files.
  Put(".livephoto/3f2b8c9e-4d5a-4b6c-8d7e-9f0a1b2c3d4e/paired_video.mov", "video");
  fs::create_symlink(Dir() + "/a.txt", Dir() + "/link.txt");
  ASSERT_THAT(m_->ScanFileHash(Folder(), bob_, kDev, true), IsOk());
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/a.txt", "/b.txt", "/sub/c.txt"}));
  // The files carry their checksums and creation times now.
  EXPECT_TRUE(GetAttr(Dir() + "/a.txt", kAttrFileInfo));
  // A text file has no capture date, and that is stored as "0". The attribute is thus present, and
  // differs from a date that was never read.
  EXPECT_EQ(GetAttr(Dir() + "/a.txt", kAttrCreateTime).value_or(""), "0");
  EXPECT_FALSE(GetAttr(Dir() + "/.livephoto/3f2b8c9e-4d5a-4b6c-8d7e-9f0a1b2c3d4e/paired_video.mov", kAttrFileInfo));
  EXPECT_TRUE(m_->DB().GetLastScan(Ctx(), PhotoBackup::UserID(bob_), std::string(kPool), kDev));
  const auto first = Records();

  // Nothing changed: nothing written or deleted.
  ASSERT_THAT(m_->ScanFileHash(Folder(), bob_, kDev, false), IsOk());
  EXPECT_TRUE(Logged("onDisk=3 dbEntries=3 added=0 removed=0"));

  // A deleted file leaves, an edited one gets a record of its new checksum beside the old.
  fs::remove(Dir() + "/b.txt");
  // The content and the modification time both change, so the checksum stored with the file no
  // longer fits it.
  Put("a.txt", "changed", 1700000100);
  Put("d.txt", "new");
  ASSERT_THAT(m_->ScanFileHash(Folder(), bob_, kDev, false), IsOk());
  auto now = Records();
  std::vector<std::string> paths = Paths();
  EXPECT_EQ(paths, (std::vector<std::string>{"/a.txt", "/a.txt", "/d.txt", "/sub/c.txt"}));
  // Records are sorted, so first[0] is the record a.txt had before the edit.
  EXPECT_EQ(std::count(now.begin(), now.end(), first[0]), 1);  // the old record of a.txt stays
  // Added are the new checksum of a.txt and the new file d.txt; removed is the record of b.txt
  // alone.
  EXPECT_TRUE(Logged("added=2 removed=1"));
}

TEST_F(ScanTest, ManyVanishedFilesAreDeletedInBatches) {
  for (int i = 0; i < 250; ++i) Put(fmt::format("f{:03d}.txt", i), std::to_string(i));
  ASSERT_THAT(m_->ScanFileHash(Folder(), bob_, kDev, true), IsOk());
  EXPECT_EQ(Records().size(), 250u);
  for (int i = 0; i < 250; ++i) fs::remove(Dir() + fmt::format("/f{:03d}.txt", i));
  ASSERT_THAT(m_->ScanFileHash(Folder(), bob_, kDev, false), IsOk());
  EXPECT_TRUE(Records().empty());
  // A folder that is empty but readable counts as a full result, so all 250 records go.
  // AMissingFolderChangesNothing shows the opposite case.
  EXPECT_TRUE(Logged("onDisk=0 dbEntries=250 added=0 removed=250"));
}

TEST_F(ScanTest, AScanOfAFolderBeingScannedIsSkipped) {
  Put("a.txt", "aaa");
  // Registered by hand with no scan behind it, so the folder stays occupied until the Destroy at
  // the end of the test.
  auto reg = m_->Scans().Create(m_->Lifetime(), Folder().String(), false);
  ASSERT_TRUE(reg);
  // Being skipped is not an error: the call returns Ok and leaves the index empty.
  ASSERT_THAT(m_->ScanFileHash(Folder(), bob_, kDev, true), IsOk());
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(Logged("scan file hash: skipping, another scan already in progress for folder"));
  // A rescan running leaves the first scan reported ready.
  EXPECT_TRUE(m_->Scans().FirstScanReady(Folder().String()));
  m_->Scans().Destroy(Folder().String(), reg->finish);
}

TEST_F(ScanTest, AMissingFolderChangesNothing) {
  Put("a.txt", "aaa");
  ASSERT_THAT(m_->ScanFileHash(Folder(), bob_, kDev, true), IsOk());
  fs::remove_all(Dir());
  auto st = m_->ScanFileHash(Folder(), bob_, kDev, false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("scan file hash on disk"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("cannot read backup root"), std::string::npos) << st.error().message();
  // Had the missing folder been taken for an empty one, the record of a.txt would have been
  // deleted.
  EXPECT_EQ(Paths(), std::vector<std::string>{"/a.txt"});
}

TEST_F(ScanTest, RescansWaitAnHour) {
  Put("a.txt", "aaa");
  // No scan is recorded for the device yet, so this call starts one as a first scan. The second
  // call falls within the hour and adds no start line.
  m_->CheckLastScan(Folder(), bob_, kDev);
  EXPECT_EQ(Count("scan file hash: start scanning folder"), 1);
  EXPECT_TRUE(Logged("firstScan=true"));
  m_->CheckLastScan(Folder(), bob_, kDev);
  EXPECT_EQ(Count("scan file hash: start scanning folder"), 1);
  ZonedTime old = LocalNow();
  // Moving the recorded time back two hours makes the next check due without a real wait.
  old.at -= std::chrono::hours(2);
  ASSERT_THAT(m_->DB().SetLastScan(Ctx(), PhotoBackup::UserID(bob_), std::string(kPool), kDev, old), IsOk());
  m_->CheckLastScan(Folder(), bob_, kDev);
  EXPECT_EQ(Count("scan file hash: start scanning folder"), 2);
  EXPECT_TRUE(Logged("firstScan=false"));
}

TEST_F(ScanTest, ImageToolCrashesAreReportedOncePerScan) {
  const std::string tool = host_.path().string() + "/crash.sh";
  // The script kills its own shell with SIGSEGV, so the manager sees a tool that died from a
  // signal.
  std::ofstream(tool) << "#!/bin/sh\nkill -SEGV $$\n";
  fs::permissions(tool, fs::perms::owner_all);
  Start(tool);
  // Checksummed already, but without a creation time: the scan reads it.
  for (auto name : {"IMG_1.HEIC", "IMG_2.heic"}) ASSERT_TRUE(m_->WriteFileHash(Put(name, name)));
  ASSERT_THAT(m_->ScanFileHash(Folder(), bob_, kDev, true), IsOk());
  std::lock_guard l(mu_);
  ASSERT_EQ(reports_.size(), 1u) << ::testing::PrintToString(reports_);
  // Both files count under ".heic", so the extension is compared in lower case: IMG_1.HEIC and
  // IMG_2.heic make 2. The cause they share is listed once.
  EXPECT_NE(reports_[0].find(R"("crashes":{".heic":2})"), std::string::npos) << reports_[0];
  EXPECT_NE(reports_[0].find(R"("crash_causes":["signal segmentation fault"])"), std::string::npos) << reports_[0];
  EXPECT_TRUE(reports_[0].starts_with("[photoBackup] imagemeta scan {"));
}

// A capture date whose reading shutdown cut short is not stored as an unknown date: the
// next read of the file asks the image tool again.
TEST_F(ScanTest, ADateReadCutShortByShutdownIsNotStored) {
  const std::string tool = host_.path().string() + "/slow.sh";
  const std::string mark = host_.path().string() + "/started";
  // The mark is created before the sleep, so its presence proves the tool is running. exec lets
  // sleep take over the shell's process, so a signal sent to the tool reaches the sleep itself.
  std::ofstream(tool) << "#!/bin/sh\ntouch '" << mark << "'\nexec sleep 30\n";
  fs::permissions(tool, fs::perms::owner_all);
  Start(tool);
  const std::string img = Put("IMG_1.jpg", "image");
  // Hashing blocks on the tool, so it runs on its own thread while the test shuts the manager
  // down.
  std::jthread hashing([&] { EXPECT_TRUE(m_->UpdateFileHash(img)); });
  ASSERT_TRUE(pellix::testing::Eventually([&] { return fs::exists(mark); }));
  m_->Teardown();
  hashing.join();
  // The checksum is stored although the date is not; UpdateFileHash still counts as successful.
  EXPECT_TRUE(GetAttr(img, kAttrFileInfo));
  EXPECT_THAT(ReadCreateTime(img), ErrorIs(pellix::kNotFound));
}

// A ready pool registers the folders of its records in key order, and stops at a user
// it cannot load.
TEST_F(ScanTest, PoolReadinessRegistersBackupFolders) {
  const std::string bob = PhotoBackup::UserID(bob_);
  const std::string before = "00000000-0000-4000-8000-000000000001";  // sorts before Bob
  const std::string after = "ffffffff-0000-4000-8000-000000000001";
  auto run = [&](const std::string& stranger) {
    // The fixture's manager makes way for one whose user lookup knows Bob alone, so the stranger's
    // record is the one that cannot be loaded.
    m_.reset();
    auto m = std::make_unique<PhotoBackup>(photobackup::testing::Quiet(Options{
        .quota = quota_,
        .pool_provisioned = [](const std::string& id) { return id == kPool; },
        .user_lookup = [&](const pellix::Context&, const std::string& id) -> pellix::Result<model::User> {
          if (id == bob) return bob_;
          return pellix::Fail(pellix::kNotFound);
        }}));
    EXPECT_THAT(m->DB().SetBackupFolder(Ctx(), stranger, std::string(kPool), "devGONE01", "Gone"), IsOk());
    EXPECT_THAT(m->DB().SetBackupFolder(Ctx(), bob, std::string(kPool), kDev, "Pixel"), IsOk());
    m->CheckDatabase(Ctx(), std::string(kPool));
    auto got = m->Paths().Get(Dir() + "/a.txt").devices;
    // Removes the stranger again, so that the second run has just its own stranger in the
    // database.
    EXPECT_THAT(m->DB().UnsetBackupFolder(Ctx(), stranger, std::string(kPool), "devGONE01"), IsOk());
    return got;
  };
  // The stranger comes first in key order, so the walk stops before it reaches Bob and no device
  // is registered. In the next run Bob comes first and is registered before the walk stops.
  EXPECT_TRUE(run(before).empty());
  EXPECT_EQ(run(after), std::vector<std::string>{kDev});
}

}  // namespace
}  // namespace tavix::photobackup
