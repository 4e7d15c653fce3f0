#include "internal/encryption/drive/precheck.h"

#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/encryption/drive/fakes_test.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::encryption::drive {
namespace {

namespace fs = std::filesystem;
using testing::EncryptionDBTest;
using testing::FakeQuota;
using testing::S;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

class SpaceCheckTest : public EncryptionDBTest {};

TEST_F(SpaceCheckTest, DriveQuotaAndPoolRoom) {
  const auto ph = SharedHelper(team_);
  struct Case {
    std::string name;
    std::int64_t usage, limit, pool_avail;
    const pellix::Sentinel* want;
  } cases[] = {
      {"usage at the limit", 100, 100, 1000, &kErrInsufficientSpace},
      {"one byte below the limit", 99, 100, 1000, nullptr},
      {"10 GiB used, 14 GiB free", 10 * kGiB, 100 * kGiB, 14 * kGiB, &kErrInsufficientPoolSpace},
      {"10 GiB used, 15 GiB free", 10 * kGiB, 100 * kGiB, 15 * kGiB, nullptr},
      // A drive without a limit is not full: a new dataset that lost its quota read so.
      {"no limit", 5 * kGiB, 0, 100 * kGiB, nullptr},
      {"no limit, pool short", 10 * kGiB, 0, 14 * kGiB, &kErrInsufficientPoolSpace},
  };
  for (const auto& c : cases) {
    FakeQuota quota;
    quota.drives[TeamDir()] = {.avail = 0, .limit = c.limit, .usage = c.usage};
    quota.pools[srv_] = {.avail = c.pool_avail, .limit = 0, .usage = 0};
    auto st = CheckDriveAndPoolLeftSpace(ctx_, quota, ph);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(pellix::Is(st.error(), *c.want)) << c.name << ": " << st.error().message();
    }
    ASSERT_FALSE(quota.asked.empty());
    EXPECT_EQ(quota.asked.front(), TeamDir() + " false") << c.name;  // committed writes only
  }

  // Replies without figures are read again and never taken as full.
  FakeQuota empty;
  EXPECT_THAT(CheckDriveAndPoolLeftSpace(ctx_, empty, ph), pellix::testing::IsOk());
  EXPECT_EQ(empty.asked, (std::vector<std::string>{TeamDir() + " false", TeamDir() + " false"}));
  EXPECT_EQ(empty.pool_asks, 2);
  FakeQuota drive_only;
  drive_only.drives[TeamDir()] = {.avail = 0, .limit = 100, .usage = 100};
  EXPECT_TRUE(pellix::Is(CheckDriveAndPoolLeftSpace(ctx_, drive_only, ph).error(), kErrInsufficientSpace));
  EXPECT_EQ(drive_only.asked.size(), 1u) << "figures that came are not asked for again";

  FakeQuota failing;
  failing.drive_error = pellix::Error("STATUS_CODE_NOT_FOUND");
  auto st = CheckDriveAndPoolLeftSpace(ctx_, failing, ph);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "get quota of " + TeamDir() + " err: STATUS_CODE_NOT_FOUND");
  failing.drive_error.reset();
  failing.pool_error = pellix::Error("STATUS_CODE_INTERNAL");
  st = CheckDriveAndPoolLeftSpace(ctx_, failing, ph);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "get quota group of " + srv_ + " err: STATUS_CODE_INTERNAL");
}

class FileNameCheckTest : public EncryptionDBTest {
 protected:
  void SetUp() override {
    EncryptionDBTest::SetUp();
    fs::create_directories(srv_ + "/" + std::string(kErrorListDir));
  }
  static void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  static std::vector<std::string> ListLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string ListOf(const Uuid& id) { return ErrListPath(srv_, id); }
  testing::LogLines log_;
};

TEST_F(FileNameCheckTest, CountsNamesOfMoreThan143BytesInDataAndTrash) {
  const std::string data = TeamDir() + "/.data";
  Touch(data + "/" + std::string(143, 'a'));                     // fits
  Touch(data + "/docs/" + std::string(144, 'b'));                 // counted
  std::string wide;
  for (int i = 0; i < 48; ++i) wide += "\xe6\x96\x87";  // 48 characters, 144 bytes
  Touch(data + "/" + wide);
  Touch(TeamDir() + "/.trashcan/old/" + std::string(150, 'c'));

  auto st = CheckFileNamesInDrive(ctx_, log_.logger, "Team", SharedHelper(team_), ListOf(team_));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "3 of file names too long");
  const auto* detail = pellix::DetailOf<FileNameTooLong>(st.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->cnt, 3);
  auto code = ToEncryptionError(st.error());
  EXPECT_EQ(code.code, "E_FILENAME_TOO_LONG");
  EXPECT_EQ(code.metadata.value, (boost::json::object{{"errFileCnt", 3}}));

  auto lines = ListLines(ListOf(team_));
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want{"Team/" + wide, "Team/docs/" + std::string(144, 'b'),
                                "Trash/Team/old/" + std::string(150, 'c')};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

TEST_F(FileNameCheckTest, ALongFolderCountsOnceAndEveryLongNameInsideItToo) {
  const std::string folder = TeamDir() + "/.data/" + std::string(200, 'f');
  Touch(folder + "/" + std::string(144, 'g'));
  Touch(folder + "/short");
  auto st = CheckFileNamesInDrive(ctx_, log_.logger, "Team", SharedHelper(team_), ListOf(team_));
  ASSERT_FALSE(st);
  EXPECT_EQ(pellix::DetailOf<FileNameTooLong>(st.error())->cnt, 2);
  EXPECT_EQ(ListLines(ListOf(team_)).size(), 2u);
}

TEST_F(FileNameCheckTest, ACleanDriveLeavesNoListAndAnOldListIsRewritten) {
  std::ofstream(ListOf(ann_)) << "stale line\n";
  Touch(AnnDir() + "/.data/" + std::string(143, 'a'));
  EXPECT_TRUE(CheckFileNamesInDrive(ctx_, log_.logger, "Ann Lee's Drive", PersonalHelper(ann_), ListOf(ann_)));
  EXPECT_FALSE(fs::exists(ListOf(ann_)));

  std::ofstream(ListOf(ann_)) << "stale line\n";
  Touch(AnnDir() + "/.data/" + std::string(144, 'z'));
  ASSERT_FALSE(CheckFileNamesInDrive(ctx_, log_.logger, "Ann Lee's Drive", PersonalHelper(ann_), ListOf(ann_)));
  EXPECT_EQ(ListLines(ListOf(ann_)), (std::vector<std::string>{"Ann Lee's Drive/" + std::string(144, 'z')}));
}

TEST_F(FileNameCheckTest, AMissingTrashOrAnUnwritableListDecideAsWalked) {
  fs::remove_all(TeamDir() + "/.trashcan");
  auto st = CheckFileNamesInDrive(ctx_, log_.logger, "Team", SharedHelper(team_), ListOf(team_));
  ASSERT_FALSE(st);
  EXPECT_EQ(ToEncryptionError(st.error()).code, "E_INTERNAL");

  // Without the list folder the names are still counted.
  fs::create_directories(TeamDir() + "/.trashcan");
  fs::remove_all(srv_ + "/" + std::string(kErrorListDir));
  Touch(TeamDir() + "/.data/" + std::string(144, 'b'));
  st = CheckFileNamesInDrive(ctx_, log_.logger, "Team", SharedHelper(team_), ListOf(team_));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "1 of file names too long");
  EXPECT_TRUE(log_.Contains("failed to create encryption error list file: "));
}

// A list that cannot take every line (its file system full) still leaves the count right,
// and the failed write is logged.
TEST_F(FileNameCheckTest, AFullListFileSystemIsLoggedAndTheNamesStillCounted) {
  const std::string dir = srv_ + "/" + std::string(kErrorListDir);
  if (::mount("tavix-test", dir.c_str(), "tmpfs", 0, "size=4k") != 0) GTEST_SKIP() << "mounting is not allowed here";
  for (int i = 0; i < 40; ++i) Touch(TeamDir() + "/.data/" + std::to_string(i) + std::string(200, 'n'));
  auto st = CheckFileNamesInDrive(ctx_, log_.logger, "Team", SharedHelper(team_), ListOf(team_));
  ::umount2(dir.c_str(), MNT_DETACH);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "40 of file names too long");
  EXPECT_TRUE(log_.Contains("failed to write encryption error list file: write: No space left on device"));
}

// Links are names like any other: a long link name counts, what a link leads to is never
// walked, whether it leaves the drive or loops back into it.
TEST_F(FileNameCheckTest, PlantedLinksAreCountedByNameAndNeverFollowed) {
  pellix::testing::TempDir outside("encprecheck");
  Touch((outside.path() / std::string(150, 'o')).string());
  const std::string data = TeamDir() + "/.data";
  fs::create_directories(data + "/docs");
  fs::create_directory_symlink(outside.path(), data + "/docs/out");
  fs::create_directory_symlink(data, data + "/docs/loop");
  fs::create_directory_symlink("..", data + "/docs/up");
  fs::create_directory_symlink(outside.path(), data + "/" + std::string(160, 'l'));
  fs::create_directory_symlink(TeamDir() + "/.data", TeamDir() + "/.trashcan/back");

  auto st = CheckFileNamesInDrive(ctx_, log_.logger, "Team", SharedHelper(team_), ListOf(team_));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "1 of file names too long");
  EXPECT_EQ(ListLines(ListOf(team_)), (std::vector<std::string>{"Team/" + std::string(160, 'l')}));
}

// A link planted at the list's folder is refused: nothing is created or cut where it points,
// and the names are still counted.
TEST_F(FileNameCheckTest, APlantedLinkAtTheListFolderIsNotWrittenThrough) {
  pellix::testing::TempDir outside("enclist");
  const fs::path victim = outside.path() / (tvorm::ToString(team_) + ".log");
  std::ofstream(victim) << "keep me\n";
  const std::string dir = srv_ + "/" + std::string(kErrorListDir);
  fs::remove_all(dir);
  fs::create_directory_symlink(outside.path(), dir);
  Touch(TeamDir() + "/.data/" + std::string(144, 'b'));
  auto st = CheckFileNamesInDrive(ctx_, log_.logger, "Team", SharedHelper(team_), ListOf(team_));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "1 of file names too long");
  EXPECT_EQ(ListLines(victim.string()), (std::vector<std::string>{"keep me"}));
  EXPECT_TRUE(log_.Contains("failed to create encryption error list file: "));

  // A clean drive removes no file through the link either.
  fs::remove_all(TeamDir() + "/.data");
  fs::create_directories(TeamDir() + "/.data");
  EXPECT_TRUE(CheckFileNamesInDrive(ctx_, log_.logger, "Team", SharedHelper(team_), ListOf(team_)));
  EXPECT_TRUE(fs::exists(victim));

  // Made by the pool's set-up, the folder is refused the same way.
  EXPECT_FALSE(OpenErrorListDir(srv_, std::string(kErrorListDir), true));
  fs::remove(dir);
  EXPECT_TRUE(OpenErrorListDir(srv_, std::string(kErrorListDir), true));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
}

// A tree deeper than the walker's bound fails the check instead of passing unwalked.
TEST_F(FileNameCheckTest, ATreeDeeperThanTheBoundFails) {
  std::string deep = TeamDir() + "/.data";
  for (int i = 0; i < 600; ++i) deep += "/d";
  fs::create_directories(deep);
  auto st = CheckFileNamesInDrive(ctx_, log_.logger, "Team", SharedHelper(team_), ListOf(team_));
  ASSERT_FALSE(st);
  EXPECT_EQ(ToEncryptionError(st.error()).code, "E_INTERNAL");
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("deeper than"));
}

TEST(ErrListPathTest, ServiceDirectoryListFolderAndDriveID) {
  auto id = tvorm::ParseUuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(id);
  EXPECT_EQ(ErrListPath("/volume/p1/.srv/.tavix-drive", *id),
            "/volume/p1/.srv/.tavix-drive/.encryption_error_list/0f8fad5b-d9cb-469f-a165-70867728950e.log");
}

TEST(ToEncryptionErrorTest, CodesInOrder) {
  const pellix::Error exit_status("exit status 1");
  struct Case {
    std::string name;
    pellix::Error err;
    std::string code;
  } cases[] = {
      {"drive full", pellix::Wrap(pellix::Error(kErrInsufficientSpace), "check"), "E_INSUFFICIENT_SPACE"},
      {"names", pellix::Wrap(FileNameTooLongErr(2), "check"), "E_FILENAME_TOO_LONG"},
      {"pool short of room", pellix::Error(kErrInsufficientPoolSpace), "E_INSUFFICIENT_CONSOLE_CAPACITY"},
      {"copy out of room",
       pellix::Wrap(system::CopyError("/d/.data", "/d/.encrypted", "cp: write: No space left on device", exit_status),
                    "encrypt"),
       "E_INSUFFICIENT_CONSOLE_CAPACITY"},
      {"copy failing otherwise", system::CopyError("/d/.data", "/d/.encrypted", "cp: permission denied", exit_status),
       "E_INTERNAL"},
      {"no space, but no copy", pellix::Error("No space left on device"), "E_INTERNAL"},
      {"anything else", pellix::Error("boom"), "E_INTERNAL"},
  };
  for (const auto& c : cases) {
    auto got = ToEncryptionError(c.err);
    EXPECT_EQ(got.code, c.code) << c.name;
    if (c.code != "E_FILENAME_TOO_LONG") {
      EXPECT_FALSE(got.metadata.value.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavix::encryption::drive
