/*
 * Exercises the archive manager against a real temporary directory, with a fake archiver in place
 * of the connectors. Each test builds a job through Factory, which can make the write fail or hold
 * it at a gate, and then waits in Completions for the worker's callback. A restart is played by a
 * second manager over the same directory, which has no jobs in memory and must answer from the
 * folders. Where a test depends on what happens after the callback, it calls Stop first to join
 * the worker.
 */
#include "pkg/protect/m365backup/browse/archive_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::m365backup::browse {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;

// Writes a fixed text into the zip file; steps fail or wait on demand.
class FakeArchiver : public Archiver {
 public:
  FakeArchiver(int fd, ArchiveProgressCalculator* calc) : fd_(fd), calc_(calc) {}
  // Counts the calls so that tests can check for exactly one, whether the job succeeded or failed.
  pellix::Status Close() override {
    ++*closes;
    return pellix::Ok();
  }
  pellix::Status Prepare(const pellix::Context&) override {
    // Reports about 3.16 and then 5, so a job whose write fails at once ends with a progress of
    // exactly 5.
    calc_->UpdatePrepareProgress(2000);
    calc_->CompletePrepareStage();
    return pellix::Ok();
  }
  pellix::Status Write(const pellix::Context& ctx) override {
    // The gate comes before the context check, so a cancellation that arrives while the job is
    // held is noticed as soon as it is let go.
    if (hold) hold->Wait();
    if (fail_write) return pellix::Failf("disk full");
    PX_TRY(ctx.Check());
    if (::write(fd_, "zipdata", 7) != 7) return pellix::Failf("write");
    // Stops at half, 52.5; the final 100 has to come from the manager itself.
    calc_->UpdateArchiveProgress(1, 2);
    return pellix::Ok();
  }

  // Shared because the manager destroys the archiver at the end of the job, while the test reads
  // the count afterwards.
  std::shared_ptr<int> closes = std::make_shared<int>(0);
  // Borrowed from the test, which has to keep the gate alive until the job has passed it.
  pellix::testing::Gate* hold = nullptr;
  bool fail_write = false;

 private:
  int fd_;
  ArchiveProgressCalculator* calc_;
};

// Waits for the completion callbacks.
struct Completions {
  // Guards both containers: the callbacks arrive on worker threads while the test reads them on
  // its own.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::optional<pellix::Error>> done;
  std::vector<double> progress;

  OnCompleteCallback Callback() {
    return [this](const std::string& id, const std::optional<pellix::Error>& err) {
      std::lock_guard lock(mu);
      // emplace keeps the first result of an id; a second completion would not overwrite it.
      done.emplace(id, err);
      cv.notify_all();
    };
  }
  OnProgressCallback Progress() {
    return [this](const std::string&, double p) {
      std::lock_guard lock(mu);
      progress.push_back(p);
    };
  }
  // Returns nothing for a job that succeeded and the error for one that failed, hence the
  // EXPECT_FALSE around it in the tests. After 30 seconds it fails the test and returns an error
  // of its own, so a hung job is not mistaken for a success.
  std::optional<pellix::Error> Wait(const std::string& id) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done.contains(id); })) << id;
    return done.contains(id) ? done[id] : std::optional<pellix::Error>(pellix::Error("not completed"));
  }
};

class ArchiveManagerTest : public ::testing::Test {
 protected:
  // The manager is built but not started, so no cleanup runs in the background unless a test asks
  // for it.
  void SetUp() override { mgr_ = NewArchiveManager({.dir = Dir(), .logger = nullptr}); }
  // The callbacks point into done_, which is declared after mgr_ and so destroyed before it.
  // Joining the workers here keeps them from using it too late.
  void TearDown() override { mgr_->Stop(); }
  fs::path Dir() const { return tmp_.path() / "archives"; }

  // The factory runs inside CreateArchive on the test's own thread, so tune takes effect before
  // the job starts and closes_ needs no lock. closes_ follows the archiver built last.
  ArchiverFactory Factory(std::function<void(FakeArchiver&)> tune = {}) {
    return [tune, this](int fd, ArchiveProgressCalculator& calc) -> pellix::Result<std::unique_ptr<Archiver>> {
      auto a = std::make_unique<FakeArchiver>(fd, &calc);
      closes_ = a->closes;
      if (tune) tune(*a);
      return std::unique_ptr<Archiver>(std::move(a));
    };
  }

  // Declared first and so destroyed last: the directory outlives the manager that works in it.
  pellix::testing::TempDir tmp_{"m365-archives"};
  std::unique_ptr<ArchiveManager> mgr_;
  std::shared_ptr<int> closes_;
  Completions done_;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST(ArchiveProgressCalculator, Stages) {
  std::vector<double> seen;
  ArchiveProgressCalculator calc([&](double p) { seen.push_back(p); });
  calc.UpdatePrepareProgress(0);
  // 2000 equals the smoothing constant: 5 * (1 - 1/e) is about 3.16.
  calc.UpdatePrepareProgress(2000);
  calc.UpdatePrepareProgress(1'000'000);
  calc.CompletePrepareStage();
  // Half of the writing: 5 + 95 * 0.5 = 52.5.
  calc.UpdateArchiveProgress(5, 10);
  // A total of 0 must not divide; the value falls back to 5.
  calc.UpdateArchiveProgress(3, 0);
  // More done than planned would give 119 and has to be capped at 100.
  calc.UpdateArchiveProgress(12, 10);
  calc.Complete();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_DOUBLE_EQ(seen[0], 0);
  EXPECT_NEAR(seen[1], 3.16, 0.01);
  // The bound is checked apart from the closeness below, because rounding must not carry the value
  // past 5.
  EXPECT_LE(seen[2], 5.0);
  EXPECT_NEAR(seen[2], 5.0, 1e-9);
  EXPECT_DOUBLE_EQ(seen[3], 5);
  EXPECT_DOUBLE_EQ(seen[4], 52.5);
  EXPECT_DOUBLE_EQ(seen[5], 5);
  EXPECT_DOUBLE_EQ(seen[6], 100);
  EXPECT_DOUBLE_EQ(seen[7], 100);
}

TEST(ArchiveProgress, Wire) {
  // Boost.JSON writes doubles in exponent form, so 100 appears as 1E2. The empty message must
  // leave no key behind.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(ArchiveProgress{"completed", 100, ""})),
            R"({"status":"completed","progress":1E2})");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(ArchiveProgress{"failed", 5, "write archive: x"})),
            R"({"status":"failed","progress":5E0,"errorMessage":"write archive: x"})");
}

TEST_F(ArchiveManagerTest, NamesGetZipOnce) {
  struct Case {
    std::string name, want;
  };
  // Covers a missing and a present extension, a name that is nothing but the extension, and names
  // with path parts, which must end up as a single segment.
  const std::vector<Case> cases{
      {"photos", "photos.zip"}, {"photos.zip", "photos.zip"}, {".zip", ".zip.zip"}, {"a/../b", "a_.._b.zip"}, {"..", "_.zip"}};
  for (const auto& c : cases) {
    auto id = mgr_->CreateArchive(ctx_, c.name, Factory(), {}, done_.Callback());
    ASSERT_THAT(id, IsOk()) << c.name;
    EXPECT_FALSE(done_.Wait(*id)) << c.name;
    auto path = mgr_->GetArchivePath(*id);
    ASSERT_THAT(path, IsOk()) << c.name;
    EXPECT_EQ(path->name, c.want);
    EXPECT_EQ(path->path, Dir() / *id / c.want);
    EXPECT_TRUE(fs::is_regular_file(path->path));
  }
}

TEST_F(ArchiveManagerTest, CompletedJob) {
  auto id = mgr_->CreateArchive(ctx_, "mails", Factory(), done_.Progress(), done_.Callback());
  ASSERT_THAT(id, IsOk());
  EXPECT_TRUE(tvorm::ParseUuid(*id));
  EXPECT_FALSE(done_.Wait(*id));
  auto st = mgr_->GetArchiveStatus(*id);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(*st, (ArchiveProgress{"completed", 100, ""}));
  std::ifstream in(Dir() / *id / "mails.zip");
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "zipdata");
  struct stat sb {};
  ASSERT_EQ(::stat((Dir() / *id / "mails.zip").c_str(), &sb), 0);
  // The exact modes hold under any umask, because the manager sets them with fchmod after creating
  // the file and the folder.
  EXPECT_EQ(sb.st_mode & 0777, 0660u);
  ASSERT_EQ(::stat((Dir() / *id).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0770u);
  mgr_->Stop();  // the archiver is closed after the completion callback: wait for the job's end
  EXPECT_EQ(*closes_, 1);
  // The worker is joined by now, but the lock is taken all the same, as everywhere the containers
  // are read.
  std::lock_guard lock(done_.mu);
  ASSERT_FALSE(done_.progress.empty());
  EXPECT_DOUBLE_EQ(done_.progress.back(), 100);
}

TEST_F(ArchiveManagerTest, FailedWriteRemovesTheFolder) {
  auto id = mgr_->CreateArchive(ctx_, "x", Factory([](FakeArchiver& a) { a.fail_write = true; }), {}, done_.Callback());
  ASSERT_THAT(id, IsOk());
  auto err = done_.Wait(*id);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "write archive: disk full");
  // Can be checked right after Wait, since the folder is removed before the completion callback is
  // called.
  EXPECT_FALSE(fs::exists(Dir() / *id));
  auto st = mgr_->GetArchiveStatus(*id);
  ASSERT_THAT(st, IsOk());
  // The failed job is still answered from memory although its folder is gone; 5 is where the
  // preparation left the progress.
  EXPECT_EQ(*st, (ArchiveProgress{"failed", 5, "write archive: disk full"}));
  mgr_->Stop();  // the archiver is closed after the completion callback: wait for the job's end
  EXPECT_EQ(*closes_, 1);
  // The task is known but has no zip, so the answer is "not ready" and not "not found".
  EXPECT_THAT(mgr_->GetArchivePath(*id), ErrorIs(kErrArchiveNotReady));
}

TEST_F(ArchiveManagerTest, FactoryFailureLeavesNothing) {
  ArchiverFactory bad = [](int, ArchiveProgressCalculator&) -> pellix::Result<std::unique_ptr<Archiver>> {
    return pellix::Failf("no reader");
  };
  auto id = mgr_->CreateArchive(ctx_, "x", bad, {}, {});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "create archiver: no reader");
  // The folder, the owner file and the unfinished zip existed before the factory was called; a
  // failed set-up has to take them all away again.
  EXPECT_TRUE(fs::is_empty(Dir()));
}

TEST_F(ArchiveManagerTest, RunningJobIsNotReady) {
  pellix::testing::Gate hold;
  auto id = mgr_->CreateArchive(ctx_, "x", Factory([&](FakeArchiver& a) { a.hold = &hold; }), {}, done_.Callback());
  ASSERT_THAT(id, IsOk());
  EXPECT_THAT(mgr_->GetArchivePath(*id), ErrorIs(kErrArchiveNotReady));
  auto st = mgr_->GetArchiveStatus(*id);
  ASSERT_THAT(st, IsOk());
  // The worker may not have been scheduled yet, so the state is either "pending" or "in_progress";
  // only "completed" would be wrong.
  EXPECT_NE(st->status, "completed");
  hold.Open();
  EXPECT_FALSE(done_.Wait(*id));
  EXPECT_THAT(mgr_->GetArchivePath(*id), IsOk());
}

// An id is one job however its hex digits are cased: a running job's half-written zip is
// never handed out, nor reported done, under another spelling of its id.
TEST_F(ArchiveManagerTest, RunningJobIsNotReadyUnderAnySpellingOfItsId) {
  pellix::testing::Gate hold;
  auto id = mgr_->CreateArchive(ctx_, "x", Factory([&](FakeArchiver& a) { a.hold = &hold; }), {}, done_.Callback());
  ASSERT_THAT(id, IsOk());
  std::string upper = *id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id without a hex letter would look the same in upper case and the test would prove nothing.
  ASSERT_NE(upper, *id);
  EXPECT_THAT(mgr_->GetArchivePath(upper), ErrorIs(kErrArchiveNotReady));
  auto st = mgr_->GetArchiveStatus(upper);
  ASSERT_THAT(st, IsOk());
  EXPECT_NE(st->status, "completed");
  // While the gate holds, the job in memory stands at 5 at most. A 100 would mean that the lookup
  // missed the job and answered from the folder.
  EXPECT_NE(st->progress, 100);
  hold.Open();
  EXPECT_FALSE(done_.Wait(*id));
  auto path = mgr_->GetArchivePath(upper);
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(path->name, "x.zip");
  // Deleting under the upper-case spelling must remove the same job, which the next line checks
  // under the original one.
  EXPECT_THAT(mgr_->DeleteArchive(upper), IsOk());
  EXPECT_THAT(mgr_->GetArchiveStatus(*id), ErrorIs(kErrArchiveNotFound));
}

// A zip being written is never what a restart finds: the manager that comes up after a
// crash must not hand out a half-written file as a finished archive.
TEST_F(ArchiveManagerTest, AHalfWrittenZipIsNotServedAfterARestart) {
  pellix::testing::Gate hold;
  auto id = mgr_->CreateArchive(ctx_, "x", Factory([&](FakeArchiver& a) { a.hold = &hold; }), {}, done_.Callback());
  ASSERT_THAT(id, IsOk());
  // Shares the directory but not the job list, so it sees what a new process would see while the
  // first manager is still writing.
  auto restarted = NewArchiveManager({.dir = Dir(), .logger = nullptr});
  // The folder holds only the owner file and "x.zip.part", and neither counts as a zip.
  EXPECT_THAT(restarted->GetArchivePath(*id), ErrorIs(kErrArchiveNotFound));
  hold.Open();
  EXPECT_FALSE(done_.Wait(*id));
  // The same manager finds the zip once it has been renamed, with no need to be told of it.
  auto path = restarted->GetArchivePath(*id);
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(path->name, "x.zip");
  restarted->Stop();
}

TEST_F(ArchiveManagerTest, StopCancelsAndJoinsRunningJobs) {
  pellix::testing::Gate hold;
  auto id = mgr_->CreateArchive(ctx_, "x", Factory([&](FakeArchiver& a) { a.hold = &hold; }), {}, done_.Callback());
  ASSERT_THAT(id, IsOk());
  // Stop blocks until the job ends and the job waits at the gate, so the gate has to be opened
  // from another thread. Whether the write is cancelled or gets through depends on timing; the
  // test only asks that the job has ended.
  std::jthread opener([&] { hold.Open(); });
  mgr_->Stop();
  std::lock_guard lock(done_.mu);
  ASSERT_TRUE(done_.done.contains(*id));  // joined: the job has ended
  EXPECT_THAT(mgr_->CreateArchive(ctx_, "y", Factory(), {}, {}), pellix::testing::KindIs(pellix::Kind::kUnavailable));
}

TEST_F(ArchiveManagerTest, AfterARestartTheDiskAnswers) {
  // Written straight into the directory, so the manager has no job in memory and can only go by
  // the folder.
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  fs::create_directories(Dir() / id / "sub.zip");  // a directory is never the answer
  std::ofstream(Dir() / id / "old.zip") << "z";
  // A file of another kind must not be taken for the archive, whatever order the directory is read
  // in.
  std::ofstream(Dir() / id / "readme.txt") << "t";
  auto st = mgr_->GetArchiveStatus(id);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(*st, (ArchiveProgress{"completed", 100, ""}));
  auto path = mgr_->GetArchivePath(id);
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(path->name, "old.zip");

  const std::string empty = "1f8fad5b-d9cb-469f-a165-70867728950e";
  fs::create_directories(Dir() / empty);
  // A folder without any zip has no path to offer.
  EXPECT_THAT(mgr_->GetArchivePath(empty), ErrorIs(kErrArchiveNotFound));

  // An unknown UUID and texts that are no UUID get the same answer, so a caller cannot tell the
  // cases apart and no path is ever built from the latter.
  for (std::string bad : {"2f8fad5b-d9cb-469f-a165-70867728950e", "../archives", ""}) {
    EXPECT_THAT(mgr_->GetArchiveStatus(bad), ErrorIs(kErrArchiveNotFound)) << bad;
    EXPECT_THAT(mgr_->GetArchivePath(bad), ErrorIs(kErrArchiveNotFound)) << bad;
    EXPECT_THAT(mgr_->DeleteArchive(bad), ErrorIs(kErrArchiveNotFound)) << bad;
  }
}

TEST_F(ArchiveManagerTest, Delete) {
  auto id = mgr_->CreateArchive(ctx_, "x", Factory(), {}, done_.Callback());
  ASSERT_THAT(id, IsOk());
  EXPECT_FALSE(done_.Wait(*id));
  EXPECT_THAT(mgr_->DeleteArchive(*id), IsOk());
  EXPECT_FALSE(fs::exists(Dir() / *id));
  EXPECT_THAT(mgr_->GetArchiveStatus(*id), ErrorIs(kErrArchiveNotFound));
  // The second delete finds neither job nor folder.
  EXPECT_THAT(mgr_->DeleteArchive(*id), ErrorIs(kErrArchiveNotFound));
}

TEST_F(ArchiveManagerTest, OwnerIsKeptWithTheArchiveAcrossARestart) {
  const std::string owner = "0a000000-0000-4000-8000-00000000000a";
  auto id = mgr_->CreateArchive(ctx_, "x", Factory(), {}, done_.Callback(), owner);
  ASSERT_THAT(id, IsOk());
  EXPECT_FALSE(done_.Wait(*id));
  EXPECT_THAT(mgr_->GetArchiveOwner(*id), IsOkAndHolds(owner));
  // A new manager (the daemon started again) reads it from the job's folder; the folder
  // still offers only the zip for download.
  mgr_->Stop();
  // Replaces the stopped manager; TearDown then stops the new one.
  mgr_ = NewArchiveManager({.dir = Dir(), .logger = nullptr});
  EXPECT_THAT(mgr_->GetArchiveOwner(*id), IsOkAndHolds(owner));
  auto path = mgr_->GetArchivePath(*id);
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(path->name, "x.zip");
  // A job folder without an owner (made before owners were kept) belongs to nobody.
  const fs::path bare = Dir() / "2f8fad5b-d9cb-469f-a165-70867728950e";
  fs::create_directories(bare);
  EXPECT_THAT(mgr_->GetArchiveOwner(bare.filename().string()), IsOkAndHolds(""));
  // The first is a well-formed id without a folder, the others are no UUIDs; each must be "not
  // found" and not an empty owner.
  for (const std::string bad : {"aa000000-0000-4000-8000-0000000000ee", "../x", "not-a-uuid"}) {
    EXPECT_THAT(mgr_->GetArchiveOwner(bad), ErrorIs(kErrArchiveNotFound)) << bad;
  }
  EXPECT_THAT(mgr_->DeleteArchive(*id), IsOk());
  // The owner was kept in the folder and in the task, and deleting has to clear both.
  EXPECT_THAT(mgr_->GetArchiveOwner(*id), ErrorIs(kErrArchiveNotFound));
}

TEST_F(ArchiveManagerTest, CleanupRemovesOnlyExpiredUuidFolders) {
  auto age = [&](const fs::path& p, std::chrono::hours h) { fs::last_write_time(p, fs::file_time_type::clock::now() - h); };
  const fs::path old_job = Dir() / "0f8fad5b-d9cb-469f-a165-70867728950e";
  const fs::path young_job = Dir() / "1f8fad5b-d9cb-469f-a165-70867728950e";
  const fs::path not_uuid = Dir() / "keep-me";
  for (const auto& p : {old_job, young_job, not_uuid}) fs::create_directories(p);
  // 73 and 71 hours lie on either side of the 72-hour limit. The times are set after the folders
  // are made, as creating something inside would renew them.
  age(old_job, std::chrono::hours(73));
  age(young_job, std::chrono::hours(71));
  // Far past the limit, so only its name can save it.
  age(not_uuid, std::chrono::hours(1000));
  EXPECT_THAT(mgr_->CleanupExpiredArchives(), IsOk());
  EXPECT_FALSE(fs::exists(old_job));
  EXPECT_TRUE(fs::exists(young_job));
  EXPECT_TRUE(fs::exists(not_uuid));
}

TEST_F(ArchiveManagerTest, CleanupWithoutDirectoryIsNoFailure) {
  // The constructor created the directory, so it has to be removed again to reach this case.
  fs::remove_all(Dir());
  EXPECT_THAT(mgr_->CleanupExpiredArchives(), IsOk());
}

TEST_F(ArchiveManagerTest, StartRunsOneCleanupAtOnce) {
  const fs::path old_job = Dir() / "0f8fad5b-d9cb-469f-a165-70867728950e";
  fs::create_directories(old_job);
  // 80 hours is well past the limit, so the first cleanup has to remove the folder.
  fs::last_write_time(old_job, fs::file_time_type::clock::now() - std::chrono::hours(80));
  mgr_->Start();
  // The first cleanup is due at once, not an interval later.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return !fs::exists(old_job); }));
  mgr_->Stop();
}

TEST_F(ArchiveManagerTest, StopAfterStartLeavesNoCleanupRunning) {
  const fs::path old_job = Dir() / "0f8fad5b-d9cb-469f-a165-70867728950e";
  mgr_->Start();
  mgr_->Stop();  // waits for a cleanup under way: none runs after it
  // Made only after Stop, so only a cleanup that should no longer run could remove it.
  fs::create_directories(old_job);
  fs::last_write_time(old_job, fs::file_time_type::clock::now() - std::chrono::hours(80));
  mgr_->Start();  // a stopped manager does not start again
  EXPECT_TRUE(fs::exists(old_job));
}

}  // namespace
}  // namespace tavix::m365backup::browse
