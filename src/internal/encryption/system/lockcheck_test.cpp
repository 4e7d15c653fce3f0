/*
 * Runs the lock checks against a small drive tree in a temporary folder, where ownership, access
 * bits and missing data folders stand for locked and unlocked drives. The fixture decides the file
 * system type and sets the host root, both shared by the whole process, and puts them back after
 * each test. A fake clock takes the place of real waiting and records how often a check waited.
 * The tests change owners and count on new folders belonging to 0:0, so they have to run as root.
 */
#include "internal/encryption/system/lockcheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/encryption/system/lockrules.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/clock/clock.h"
#include "pellix/logger/logger.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/storage/kind.h"

namespace tavix::encryption::system {
namespace {
namespace fs = std::filesystem;
using pellix::testing::ErrorIs;
using pellix::testing::IsOkAndHolds;
using std::chrono::milliseconds;

constexpr std::string_view kSnap = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A clock whose waits return at once; each wait is recorded and may change the world.
class StepClock final : public pellix::clock::Clock {
 public:
  pellix::clock::TimePoint Now() const override { return now_; }
  bool Sleep(const pellix::Context&, pellix::clock::Duration d) override {
    now_ += d;
    waits.push_back(std::chrono::duration_cast<milliseconds>(d));
    // Runs after the wait is recorded, so a hook that reads waits.size() counts the wait it is
    // called from.
    if (on_wait) on_wait();
    // True lets IsSnapshotReady go on to its next attempt; on false it would give up at once.
    return true;
  }

  std::vector<milliseconds> waits;
  std::function<void()> on_wait;

 private:
  pellix::clock::TimePoint now_{};
};

// Answers from fixed values, so the decision for ZFS does not depend on what the test machine has
// installed.
struct ZfsDetected final : pkg::storage::ZfsDetector {
  bool IsZFSAvailable() override { return true; }
  pkg::storage::ZFSSystemInfo GetSystemInfo() override {
    return {.zfs_available = true,
            .version = pkg::storage::ParseZFSVersion(*pellix::logger::Discard(), "zfs-2.2.3-1\nzfs-kmod-2.2.3-1")};
  }
};

// A ZFS console with one pool: the shared drive "Team" and alice's personal drive.
class ZfsLockTest : public ::testing::Test {
 protected:
  // The kind is reset before it is decided, and the host root is set before any drive path is
  // built or parsed. Team keeps the owner 0:0 and has no data folder, which makes it the locked
  // drive; alice gets both a data folder and an owner other than root.
  void SetUp() override {
    pkg::storage::ResetFileSystemTypeForTest();
    pkg::storage::Settings settings{.host_root = tmp_.path().string()};
    settings.force_zfs = true;
    ZfsDetected detector;
    ASSERT_THAT(pkg::storage::DecideFileSystemType(*pellix::logger::Discard(), settings, detector),
                IsOkAndHolds(std::string("ZFS")));
    tvpath::SetHostRoot(tmp_.path().string());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    lookups->shared = {{"Team", {"p1", "Team"}}};
    lookups->users = {{"alice", "p1"}};
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string("p1")); });
    srv_ = (tmp_.path() / "volume/p1/.srv/.tavix-drive").string();
    team_ = srv_ + "/Team";
    alice_ = srv_ + "/homes/alice";
    fs::create_directories(team_);  // made by root: 0:0, an unmounted dataset's mount point
    fs::create_directories(alice_ + "/.data");
    // Only the drive folder changes hands, not the data folder in it: the ZFS rules read the owner
    // of the drive folder alone.
    ASSERT_EQ(::chown(alice_.c_str(), 1000, 1000), 0);
  }
  void TearDown() override {
    tvpath::SetHostRoot("/");
    pkg::storage::ResetFileSystemTypeForTest();
  }
  std::string AliceSnapshot() const { return srv_ + "/.snapshot/homes/alice/" + std::string(kSnap); }

  pellix::testing::TempDir tmp_{"enclock"};
  std::string srv_, team_, alice_;
  StepClock clock_;
  // Bound to the clock's own list, as quick_ is to the clock itself, so clock_ has to be declared
  // before both.
  const std::vector<milliseconds>& waits_ = clock_.waits;
  const CheckOption quick_ = WithCheckClock(clock_);
};

// All five paths come down to the same Team folder, and only that folder is examined. The file
// below it need not exist, and the snapshot path is judged by the owner of the live drive.
TEST_F(ZfsLockTest, DriveOwnedByRootIsLockedWhateverFollowsTheDrivePart) {
  for (const std::string& p : {team_, team_ + "/.data", team_ + "/.data/no/such/file.txt", team_ + "/.trashcan/x",
                               srv_ + "/.snapshot/Team/" + std::string(kSnap) + "/.data/a"}) {
    EXPECT_THAT(CheckIfResourceDriveLocked(p, {quick_}), IsOkAndHolds(true)) << p;
  }
  EXPECT_TRUE(waits_.empty());  // the owner decides before any snapshot is looked at
}

TEST_F(ZfsLockTest, OnlyUserAndGroupZeroTogetherLock) {
  struct Case {
    uid_t uid;
    gid_t gid;
    bool locked;
  };
  // A single zero is not enough: 0:100 and 1000:0 both count as a mounted drive, and only 0:0
  // marks the bare mount point.
  for (const auto& c : {Case{0, 0, true}, Case{0, 100, false}, Case{1000, 0, false}, Case{1000, 1000, false}}) {
    ASSERT_EQ(::chown(team_.c_str(), c.uid, c.gid), 0);
    EXPECT_THAT(CheckIfResourceDriveLocked(team_ + "/.data/f"), IsOkAndHolds(c.locked)) << c.uid << ":" << c.gid;
  }
}

TEST_F(ZfsLockTest, SnapshotOfAnUnlockedDriveIsLockedWhileItsDataCannotBeRead) {
  const std::string in_snapshot = AliceSnapshot() + "/.data/photo.jpg";
  EXPECT_THAT(CheckIfResourceDriveLocked(in_snapshot, {quick_}), IsOkAndHolds(true));
  ASSERT_EQ(waits_.size(), 2u);  // three attempts
  // The first wait is 500 ms with a spread of half, so 250 to 750 ms. The second starts from 500 ×
  // 1.5 = 750 ms, which gives 375 to 1125 ms. No wait follows the third failed attempt, hence two
  // in all.
  EXPECT_GE(waits_[0], milliseconds(250));
  EXPECT_LE(waits_[0], milliseconds(750));
  EXPECT_GE(waits_[1], milliseconds(375));
  EXPECT_LE(waits_[1], milliseconds(1125));

  // Emptied so that the next expectation counts the second check's waits alone.
  clock_.waits.clear();
  fs::create_directories(AliceSnapshot() + "/.data");
  EXPECT_THAT(CheckIfResourceDriveLocked(in_snapshot, {quick_}), IsOkAndHolds(false));
  EXPECT_TRUE(waits_.empty());
  EXPECT_THAT(CheckIfResourceDriveLocked(alice_ + "/.data/photo.jpg", {quick_}), IsOkAndHolds(false));
}

TEST_F(ZfsLockTest, SnapshotThatTurnsReadableDuringTheWaitsIsNotLocked) {
  clock_.on_wait = [this] {
    // The folder appears during the second wait, just before the third and last attempt. That
    // attempt finds it, so the answer is unlocked although two waits were needed.
    if (waits_.size() == 2) fs::create_directories(AliceSnapshot() + "/.data");
  };
  EXPECT_THAT(CheckIfResourceDriveLocked(AliceSnapshot() + "/.data", {quick_}), IsOkAndHolds(false));
  EXPECT_EQ(waits_.size(), 2u);
}

// Without a drive folder there is no owner to judge by, so the lstat error is passed on instead of
// an answer. A path that cannot be parsed fails earlier, before the file system is touched.
TEST_F(ZfsLockTest, MissingDriveFolderIsAFailureNotLocked) {
  auto got = CheckIfResourceDriveLocked(srv_ + "/Gone/.data/f");
  EXPECT_THAT(got, ErrorIs(pellix::kNotFound));
  auto parse = CheckIfResourceDriveLocked("/elsewhere/Team/.data");
  ASSERT_FALSE(parse);
  EXPECT_THAT(parse.error().message(), ::testing::StartsWith("parse drive path: "));
}

TEST_F(ZfsLockTest, GivenFileSystemViewIsAskedForTheLiveDriveFolder) {
  std::vector<std::string> asked;
  auto view = WithCheckStat([&](const std::string& path) -> pellix::Result<struct stat> {
    asked.push_back(path);
    struct stat st {};
    st.st_uid = 0;
    st.st_gid = 0;
    return st;
  });
  // The real folder belongs to alice; the view says root.
  EXPECT_THAT(CheckIfResourceDriveLocked(AliceSnapshot() + "/.data/x", {view}), IsOkAndHolds(true));
  // The view is asked once, for the live drive and not for the snapshot path. Its 0:0 settles the
  // answer; the later probe of a snapshot's data folder would call stat directly and bypass the
  // view.
  EXPECT_THAT(asked, ::testing::ElementsAre(alice_));

  auto failing = WithCheckStat([](const std::string&) -> pellix::Result<struct stat> {
    return pellix::Fail(pellix::Error(pellix::kNotFound, "remote: no such folder"));
  });
  EXPECT_THAT(CheckIfResourceDriveLocked(alice_, {failing}), ErrorIs(pellix::kNotFound));
}

// A default-made option must neither break the check nor change its answer: Team still reads as
// locked and alice as unlocked, by the owners of the real folders.
TEST_F(ZfsLockTest, EmptyOptionIsLeftOut) {
  EXPECT_THAT(CheckIfResourceDriveLocked(team_, {CheckOption{}}), IsOkAndHolds(true));
  EXPECT_THAT(CheckIfResourceDriveLocked(alice_ + "/.data/x", {CheckOption{}}), IsOkAndHolds(false));
}

TEST_F(ZfsLockTest, ParsedDrivePaths) {
  auto team = tvpath::NewSharedDrivePath("p1", "Team");
  EXPECT_THAT(CheckIfResourceDriveLockedV2(*team), IsOkAndHolds(true));
  auto alice = tvpath::NewPersonalDrivePath("p1", "alice");
  EXPECT_THAT(CheckIfResourceDriveLockedV2(*alice), IsOkAndHolds(false));
  // The same path object now names a snapshot. The owner is still alice's, so the answer turns on
  // the snapshot's data folder, which the fixture never makes.
  alice->SetSnapshotID(kSnap);
  EXPECT_THAT(CheckIfResourceDriveLockedV2(*alice, {quick_}), IsOkAndHolds(true));  // its snapshot data is missing
  EXPECT_EQ(waits_.size(), 2u);
  auto gone = tvpath::NewSharedDrivePath("p1", "Gone");
  EXPECT_THAT(CheckIfResourceDriveLockedV2(*gone), ErrorIs(pellix::kNotFound));
}

// The fixture makes no folder for this drive. The answer comes before any stat, so neither a
// missing mount point nor one owned by root matters.
TEST_F(ZfsLockTest, UsbDrivesAreNeverLocked) {
  auto usb = tvpath::NewUSBDrivePath("1234-ABCD");
  EXPECT_THAT(CheckIfResourceDriveLockedV2(*usb), IsOkAndHolds(false));
}

// This check needs two signs together: a drive folder owned by 0:0 and a missing data folder. It
// is therefore narrower than CheckIfResourceDriveLocked, which calls Team locked whether or not
// the data folder is there.
TEST_F(ZfsLockTest, DataFolderCheck) {
  // The name lacks the dot, so it is refused before any stat.
  auto not_data = CheckDriveDataFolderLocked(team_ + "/data");
  ASSERT_FALSE(not_data);
  EXPECT_EQ(not_data.error().message(), "path " + team_ + "/data is not a data directory");

  // Root's drive folder without its data folder: the dataset is not mounted.
  EXPECT_THAT(CheckDriveDataFolderLocked(team_ + "/.data"), IsOkAndHolds(true));
  fs::create_directories(team_ + "/.data");
  EXPECT_THAT(CheckDriveDataFolderLocked(team_ + "/.data"), IsOkAndHolds(false));
  // Not owned by root: not locked, even with the data folder missing.
  fs::remove(alice_ + "/.data");
  EXPECT_THAT(CheckDriveDataFolderLocked(alice_ + "/.data"), IsOkAndHolds(false));

  // The missing data folder is only noted at first; the error comes from the stat of its parent,
  // the drive folder.
  auto gone = CheckDriveDataFolderLocked(srv_ + "/Gone/.data");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), ::testing::StartsWith("failed to stat drive directory " + srv_ + "/Gone: "));
  EXPECT_THAT(gone, ErrorIs(pellix::kNotFound));
}

// The eCryptfs rules are taken only when the kind is Btrfs, so an undecided kind lands on the ZFS
// side, where Team's owner and missing data folder give locked.
TEST_F(ZfsLockTest, UndecidedKindFollowsTheZfsRules) {
  pkg::storage::ResetFileSystemTypeForTest();
  EXPECT_THAT(CheckIfResourceDriveLocked(team_ + "/.data"), IsOkAndHolds(true));
  EXPECT_THAT(CheckDriveDataFolderLocked(team_ + "/.data"), IsOkAndHolds(true));
}

TEST(SnapshotReadyTest, ReadableAtOnceNeedsNoWait) {
  pellix::testing::TempDir tmp("encready");
  StepClock clock;
  EXPECT_TRUE(rules::IsSnapshotReady(tmp.path().string(), clock));
  EXPECT_TRUE(clock.waits.empty());
  // A path that never appears uses up all three attempts, with a wait between each two.
  EXPECT_FALSE(rules::IsSnapshotReady((tmp.path() / "gone").string(), clock));
  EXPECT_EQ(clock.waits.size(), 2u);
}

// Each check waits on the clock it is given: two checks at once keep their waits apart.
TEST_F(ZfsLockTest, EachCheckWaitsOnItsOwnClock) {
  StepClock other;
  std::thread second([&] {
    EXPECT_THAT(CheckIfResourceDriveLocked(AliceSnapshot() + "/.data", {WithCheckClock(other)}), IsOkAndHolds(true));
  });
  EXPECT_THAT(CheckIfResourceDriveLocked(AliceSnapshot() + "/.data/a", {quick_}), IsOkAndHolds(true));
  // The other clock's list has no lock of its own, so it may be read only once the thread has
  // ended.
  second.join();
  EXPECT_EQ(waits_.size(), 2u);
  EXPECT_EQ(other.waits.size(), 2u);
}

// A drive that is gone holds nothing locked; other failures still fail.
TEST_F(ZfsLockTest, ExistingDriveCheckAnswersGoneDrivesAsUnlocked) {
  EXPECT_THAT(CheckIfExistingResourceDriveLocked(srv_ + "/Gone/.data/f"), IsOkAndHolds(false));
  EXPECT_THAT(CheckIfExistingResourceDriveLocked(team_ + "/.data/f"), IsOkAndHolds(true));
  EXPECT_THAT(CheckIfExistingResourceDriveLocked(alice_ + "/.data/f"), IsOkAndHolds(false));
  // EXPECT_FALSE on the result itself asks whether it holds an error, not whether the drive is
  // unlocked. A parse failure is not a not-found error, so it stays a failure.
  EXPECT_FALSE(CheckIfExistingResourceDriveLocked("/elsewhere/Team/.data"));
  auto denied = WithCheckStat([](const std::string&) -> pellix::Result<struct stat> {
    return pellix::Fail(pellix::Error(pellix::Kind::kPermission, "remote: refused"));
  });
  EXPECT_FALSE(CheckIfExistingResourceDriveLocked(alice_, {denied}));
}

}  // namespace
}  // namespace tavix::encryption::system

namespace tavix::encryption::system {
namespace {

struct ZfsAbsent final : pkg::storage::ZfsDetector {
  bool IsZFSAvailable() override { return false; }
  pkg::storage::ZFSSystemInfo GetSystemInfo() override { return {}; }
};

// On a Btrfs console the eCryptfs rules decide (a data folder without access bits is
// locked, whoever owns the drive), not the ownership rule of ZFS.
TEST_F(ZfsLockTest, BtrfsKindFollowsTheEcryptfsRules) {
  // SetUp has already decided on ZFS, so the kind is reset before it is decided again.
  pkg::storage::ResetFileSystemTypeForTest();
  ZfsAbsent none;
  pkg::storage::Settings settings{.host_root = tmp_.path().string()};
  ASSERT_THAT(pkg::storage::DecideFileSystemType(*pellix::logger::Discard(), settings, none),
              IsOkAndHolds(std::string("Btrfs")));
  // The owner is still 1000:1000, which the ZFS rule would call unlocked; the missing access bits
  // alone make it locked here.
  ASSERT_EQ(::chmod((alice_ + "/.data").c_str(), 0), 0);
  EXPECT_THAT(CheckDriveDataFolderLocked(alice_ + "/.data"), IsOkAndHolds(true));
  EXPECT_THAT(CheckIfResourceDriveLocked(alice_ + "/.data/Photos/a.jpg"), IsOkAndHolds(true));
  fs::create_directories(team_ + "/.data");
  // Set outright so that the umask has no say. Team belongs to root, which would lock it under the
  // ZFS ownership rule, yet its access bits make it unlocked here.
  ASSERT_EQ(::chmod((team_ + "/.data").c_str(), 0755), 0);
  EXPECT_THAT(CheckIfResourceDriveLocked(team_ + "/.data"), IsOkAndHolds(false));
  EXPECT_THAT(CheckDriveDataFolderLocked(team_ + "/.data"), IsOkAndHolds(false));
}

}  // namespace
}  // namespace tavix::encryption::system
