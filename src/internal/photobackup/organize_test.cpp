/*
 * Runs the organizer on a real folder tree and checks the files, index records, progress and
 * notifications it leaves. The fixture builds a manager and waits for the folder's first scan,
 * because a run is refused before that has ended. A test then puts files in place, starts a run
 * and polls until it is over, since runs and notifications work in the background. Two tests swap
 * the image tool for a slow script to catch a run in the middle of a file.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "internal/photobackup/internal.h"
#include "internal/photobackup/photobackuptest.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"

namespace tavix::photobackup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using testing::Ctx;
using testing::kPool;

constexpr const char* kDev = "devAAAAA";
constexpr const char* kID = "3f2b8c9e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";

// Mid-month noon in UTC: the same month in every zone.
CreateTime Mid(int y, unsigned m) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / 15) + 12h;
}

// Bob's device backs up into "Pixel"; notifications are kept.
class OrganizeTest : public testing::Console {
 protected:
  void SetUp() override {
    Console::SetUp();
    Start("");
  }
  // The manager goes first: its background work calls back into this object, and the notify
  // callback uses mu_ and sent_, which must still exist.
  void TearDown() override {
    m_.reset();
    Console::TearDown();
  }
  // A test may call this again to get a manager with another image tool. The old one is destroyed
  // before the new one is built, so the two never work on the same folder at once.
  void Start(std::string metaprobe) {
    m_.reset();
    m_ = std::make_unique<PhotoBackup>(photobackup::testing::Quiet(Options{
        .quota = quota_,
        .pool_provisioned = [](const std::string& id) { return id == kPool; },
        .user_lookup = [this](const pellix::Context&, const std::string&) -> pellix::Result<model::User> { return bob_; },
        .metaprobe_path = std::move(metaprobe),
        .notify = [this](const std::string& user, const std::string& name, const boost::json::value& body) {
          // Called from the notifier's background thread while the test reads through Sent().
          std::lock_guard l(mu_);
          sent_.push_back(user + " " + name + " " + boost::json::serialize(body));
        }}));
    // A manager built again finds the folder the first one made.
    if (!fs::exists(Dir())) {
      ASSERT_THAT(m_->CreateBackupFolder(Ctx(), bob_, kDev, "Pixel"), IsOk());
    }
    // The folder's first scan has run to its end (its record written, its entry gone).
    ASSERT_TRUE(pellix::testing::Eventually([&] {
      return m_->DB().GetLastScan(Ctx(), PhotoBackup::UserID(bob_), std::string(kPool), kDev).has_value() &&
             m_->Scans().FirstScanReady(Folder().String());
    }));
  }
  std::string Dir() const { return data_ + "/Pixel"; }
  // Writes the relative path as content, so files at different paths differ in content too.
  // Without a capture date the modification time decides: the default, 1700000000, is 14 November
  // 2023 in UTC and files under 2023/11 in every zone.
  std::string Put(const std::string& rel, std::optional<CreateTime> taken, std::int64_t mtime = 1700000000) {
    const std::string p = Dir() + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << rel;
    if (taken) {
      EXPECT_THAT(WriteCreateTime(p, *taken), IsOk());
    }
    // Set after the content is written, because writing would move the time to now.
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(p.c_str(), tv);
    return p;
  }
  tvpath::DriveFilePath Folder() { return m_->DriveRoot(bob_)->NewJoinedPath("Pixel"); }
  // Polls until the run has left the in-progress state and returns the last progress read. On a
  // timeout the expectation here fails and the caller still gets that last reading.
  OrganizeProgress Done() {
    OrganizeProgress p;
    EXPECT_TRUE(pellix::testing::Eventually([&] {
      auto got = m_->GetOrganizeProgress(Ctx(), bob_, kDev);
      if (got) p = *got;
      return got && got->status != OrganizeRunStatus::kInProgress;
    }));
    return p;
  }
  // Reads one page from the beginning, sorted so that a printed failure is easy to follow.
  std::vector<std::string> Records() {
    auto page = m_->DB().ScanFileHash(Ctx(), PhotoBackup::UserID(bob_), std::string(kPool), kDev, "");
    std::vector<std::string> out;
    if (page)
      for (const auto& e : page->entries) out.push_back(e.path);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

  std::unique_ptr<PhotoBackup> m_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST_F(OrganizeTest, FilesMoveIntoTheirYearAndMonth) {
  // The file already in 2024/05 has the same name but for case, which forces a version suffix on
  // this one.
  const std::string img1 = Put("IMG_1.jpg", std::nullopt);
  Put("2023/11/IMG_0.jpg", std::nullopt);
  Put("2024/05/img_1.JPG", std::nullopt);
  const std::string img2 = Put("Trip/IMG_2.jpg", std::nullopt);
  Put("notes.txt", std::nullopt, 1615809600);  // 2021-03-15 12:00 UTC, no capture date
  // Indexed first (which finds no capture dates in these files), then dated.
  ASSERT_THAT(m_->ScanFileHash(Folder(), bob_, kDev, false), IsOk());
  ASSERT_THAT(WriteCreateTime(img1, Mid(2024, 5)), IsOk());
  ASSERT_THAT(WriteCreateTime(img2, Mid(2022, 1)), IsOk());
  const auto before = Records();
  // Shows that the old path was indexed, without which its absence after the run would prove
  // nothing.
  ASSERT_TRUE(std::count(before.begin(), before.end(), "/IMG_1.jpg")) << ::testing::PrintToString(before);

  auto started = m_->StartOrganize(Ctx(), bob_, kDev);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, OrganizeRunStatus::kInProgress);
  EXPECT_TRUE(started->started_at);
  auto p = Done();
  EXPECT_EQ(p.status, OrganizeRunStatus::kCompleted);
  // IMG_1.jpg, Trip/IMG_2.jpg and notes.txt; the two files that began in year and month folders
  // are not counted.
  EXPECT_EQ(p.total_files, 3);
  EXPECT_EQ(p.moved_files, 3);
  EXPECT_EQ(p.skipped_files, 0);
  EXPECT_EQ(p.processed_files, 3);
  EXPECT_TRUE(p.finished_at);
  EXPECT_TRUE(fs::exists(Dir() + "/2024/05/IMG_1 (1).jpg"));
  EXPECT_TRUE(fs::exists(Dir() + "/2024/05/img_1.JPG"));
  EXPECT_TRUE(fs::exists(Dir() + "/2023/11/IMG_0.jpg"));
  EXPECT_TRUE(fs::exists(Dir() + "/Trip/2022/01/IMG_2.jpg"));
  EXPECT_TRUE(fs::exists(Dir() + "/2021/03/notes.txt"));
  EXPECT_FALSE(fs::exists(Dir() + "/IMG_1.jpg"));
  // The index follows the moves.
  auto recs = Records();
  EXPECT_TRUE(std::count(recs.begin(), recs.end(), "/2024/05/IMG_1 (1).jpg")) << ::testing::PrintToString(recs);
  EXPECT_FALSE(std::count(recs.begin(), recs.end(), "/IMG_1.jpg")) << ::testing::PrintToString(recs);
  EXPECT_TRUE(std::count(recs.begin(), recs.end(), "/Trip/2022/01/IMG_2.jpg")) << ::testing::PrintToString(recs);
  // The one final notification reaches Bob alone.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !Sent().empty() && Sent().back().find("COMPLETED") != std::string::npos; }, 10s));
  const auto sent = Sent();
  // Compared as whole text, so a change in the keys, their order or the counters shows up here.
  EXPECT_EQ(sent.back(), PhotoBackup::UserID(bob_) +
                             R"( PHOTO_BACKUP_ORGANIZE_COMPLETED {"deviceID":"devAAAAA","totalFiles":3,"processedFiles":3,"movedFiles":3,"skippedFiles":0})");
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s.find("COMPLETED") != std::string::npos; }), 1);
  // Organized already: a second run moves nothing.
  ASSERT_TRUE(m_->StartOrganize(Ctx(), bob_, kDev));
  p = Done();
  EXPECT_EQ(p.status, OrganizeRunStatus::kCompleted);
  // Zero also shows that Trip/2022/01 counts as organized although it lies below a subfolder.
  EXPECT_EQ(p.total_files, 0);
}

TEST_F(OrganizeTest, ALivePhotoMovesWithItsCompanion) {
  const std::string still = Put("IMG_L.HEIC", Mid(2024, 5));
  const std::string video = Dir() + "/.livephoto/" + kID + "/paired_video.mov";
  fs::create_directories(fs::path(video).parent_path());
  std::ofstream(video) << "video";
  ASSERT_THAT(m_->OnStillUploaded({.pool_id = std::string(kPool), .asset_id = kID, .still_path = still}), IsOk());
  ASSERT_THAT(m_->OnPairedVideoUploaded({.pool_id = std::string(kPool), .asset_id = kID, .path = video}), IsOk());
  ASSERT_TRUE(m_->StartOrganize(Ctx(), bob_, kDev));
  auto p = Done();
  EXPECT_EQ(p.moved_files, 1);  // the companion is not counted, nor walked
  const std::string moved = Dir() + "/2024/05/IMG_L.HEIC";
  const std::string moved_video = Dir() + "/2024/05/.livephoto/" + kID + "/paired_video.mov";
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_TRUE(fs::exists(moved_video));
  // The still was the only one with a companion here, so the emptied folder is removed.
  EXPECT_FALSE(fs::exists(Dir() + "/.livephoto"));
  auto a = m_->LookupAsset(std::string(kPool), kID);
  ASSERT_TRUE(a);
  // The asset record has to follow both files, or a lookup would lead to paths that are gone.
  EXPECT_EQ(a->primary_path, moved);
  ASSERT_EQ(a->resources.size(), 1u);
  EXPECT_EQ(a->resources[0].path, moved_video);
  EXPECT_EQ(a->state, "complete");
}

TEST_F(OrganizeTest, RefusalsAndIdleProgress) {
  auto idle = m_->GetOrganizeProgress(Ctx(), bob_, kDev);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->status, OrganizeRunStatus::kIdle);
  EXPECT_FALSE(idle->started_at);
  EXPECT_THAT(m_->StopOrganize(Ctx(), bob_, kDev), ErrorIs(kOrganizeNotRunning));
  // Registers a scan marked as the first one, without running it, to hold the folder in that
  // state.
  auto reg = m_->Scans().Create(m_->Lifetime(), Folder().String(), true);
  ASSERT_TRUE(reg);
  EXPECT_THAT(m_->StartOrganize(Ctx(), bob_, kDev), ErrorIs(kInitialScanInProgress));
  // Ends the registration so that the same folder can be registered as a rescan next.
  m_->Scans().Destroy(Folder().String(), reg->finish);
  // A rescan gives way instead.
  auto rescan = m_->Scans().Create(m_->Lifetime(), Folder().String(), false);
  ASSERT_TRUE(rescan);
  ASSERT_TRUE(m_->StartOrganize(Ctx(), bob_, kDev));
  // The rescan is already cancelled when StartOrganize returns, so no polling is needed.
  EXPECT_TRUE(rescan->ctx.Done());
  m_->Scans().Destroy(Folder().String(), rescan->finish);
  EXPECT_THAT(m_->StartOrganize(Ctx(), bob_, "devNOFOLDER"), ErrorIs(kFolderNotFound));
}

TEST_F(OrganizeTest, AStoppedRunFailsAndSaysSoOnce) {
  // An image tool that takes its time: the run is still on its first file when stopped.
  const std::string tool = host_.path().string() + "/slow.sh";
  const std::string mark = host_.path().string() + "/started";
  // The mark is made before the sleep and tells the test that the tool is running. With exec the
  // sleep takes the shell's place, so ending the one process leaves no child behind.
  std::ofstream(tool) << "#!/bin/sh\ntouch '" << mark << "'\nexec sleep 30\n";
  fs::permissions(tool, fs::perms::owner_all);
  Start(tool);
  Put("IMG_9.jpg", std::nullopt);
  ASSERT_TRUE(m_->StartOrganize(Ctx(), bob_, kDev));
  // Without this wait the stop could arrive before the date is being read, and the test would miss
  // the case it is for.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return fs::exists(mark); }));
  EXPECT_TRUE(m_->IsOrganizeInProgress(Folder().String()));
  ASSERT_THAT(m_->StopOrganize(Ctx(), bob_, kDev), IsOk());
  auto p = Done();
  // A stopped run has no status of its own; it ends as failed.
  EXPECT_EQ(p.status, OrganizeRunStatus::kFailed);
  EXPECT_TRUE(p.finished_at);
  // The file whose capture date was being read when the run stopped stays where it was
  // (its date is not known, so it is not filed by its modification time either).
  EXPECT_TRUE(fs::exists(Dir() + "/IMG_9.jpg"));
  // The folder its default modification time would have led to.
  EXPECT_FALSE(fs::exists(Dir() + "/2023"));
  EXPECT_THAT(m_->StopOrganize(Ctx(), bob_, kDev), ErrorIs(kOrganizeNotRunning));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !Sent().empty() && Sent().back().find("FAILED") != std::string::npos; }, 10s));
  const auto sent = Sent();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s.find("FAILED") != std::string::npos; }), 1);
}

TEST_F(OrganizeTest, ARestartTakesOverTheCounters) {
  const std::string tool = host_.path().string() + "/slow.sh";
  const std::string mark = host_.path().string() + "/started";
  std::ofstream(tool) << "#!/bin/sh\ntouch '" << mark << "'\nexec sleep 30\n";
  fs::permissions(tool, fs::perms::owner_all);
  Start(tool);
  // Has a stored date, so it is moved without the slow tool.
  Put("a.jpg", Mid(2024, 5));
  Put("z.jpg", std::nullopt);  // the slow one, after a.jpg
  ASSERT_TRUE(m_->StartOrganize(Ctx(), bob_, kDev));
  // The mark appears when the run has reached z.jpg, so by now a.jpg is counted as processed and
  // moved.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return fs::exists(mark); }));
  auto second = m_->StartOrganize(Ctx(), bob_, kDev);
  ASSERT_TRUE(second);
  // The second start answers with the first run's counters at once, before its own worker has
  // counted anything.
  EXPECT_EQ(second->processed_files, 1);
  EXPECT_EQ(second->moved_files, 1);
  ASSERT_THAT(m_->StopOrganize(Ctx(), bob_, kDev), IsOk());
  // Waits for the end; the result itself is not of interest.
  Done();
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !Sent().empty() && Sent().back().find("FAILED") != std::string::npos; }, 10s));
  // Only the second run ends with a notification.
  const auto sent = Sent();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& s) {
              return s.find("FAILED") != std::string::npos || s.find("COMPLETED") != std::string::npos;
            }),
            1);
}

TEST_F(OrganizeTest, ALinkInTheFolderIsNeverMoved) {
  pellix::testing::TempDir outside;
  std::ofstream(outside.path() / "secret.jpg") << "s";
  // The target carries a date that would file it under 2024/05, so nothing but its being reached
  // through a link keeps it from moving.
  ASSERT_THAT(WriteCreateTime((outside.path() / "secret.jpg").string(), Mid(2024, 5)), IsOk());
  fs::create_symlink(outside.path() / "secret.jpg", Dir() + "/link.jpg");
  fs::create_directory_symlink(outside.path(), Dir() + "/linked");
  ASSERT_TRUE(m_->StartOrganize(Ctx(), bob_, kDev));
  auto p = Done();
  EXPECT_EQ(p.total_files, 0);
  EXPECT_TRUE(fs::is_symlink(Dir() + "/link.jpg"));
  EXPECT_TRUE(fs::exists(outside.path() / "secret.jpg"));
  // A year folder here would mean that the run had walked through the linked directory.
  EXPECT_FALSE(fs::exists(outside.path() / "2024"));
}

TEST_F(OrganizeTest, AYearFolderThatIsALinkLeadsNothingOut) {
  pellix::testing::TempDir outside;
  const std::string img = Put("IMG_1.jpg", Mid(2024, 5));
  // The link takes the very name that the photo's date of May 2024 asks for.
  fs::create_directory_symlink(outside.path(), Dir() + "/2024");
  ASSERT_TRUE(m_->StartOrganize(Ctx(), bob_, kDev));
  auto p = Done();
  // One file that cannot be placed is counted as skipped and does not fail the run.
  EXPECT_EQ(p.status, OrganizeRunStatus::kCompleted);
  EXPECT_EQ(p.moved_files, 0);
  EXPECT_EQ(p.skipped_files, 1);
  EXPECT_TRUE(fs::exists(img));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace tavix::photobackup
