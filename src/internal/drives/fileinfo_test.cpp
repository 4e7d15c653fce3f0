/*
 * Checks the status calls against real files in a temporary folder, comparing them with what stat
 * and lstat report or with fixed values. Cases that depend on the file system or on privileges
 * skip themselves when the setup is refused, so a skip says nothing about the code under test.
 */
#include "internal/drives/fileinfo.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "pellix/testing/temp_dir.h"

namespace tavix::drives {
namespace {

namespace fs = std::filesystem;

// File systems keep times far past what the clock counts (the year 2262): such a time is
// held at the clock's end, never wrapped round to a time long past.
TEST(DriveFileStat, TimesPastTheClocksEndAreHeldAtIt) {
  pellix::testing::TempDir dir("stat");
  struct Case {
    const char* name;
    std::int64_t secs;
    std::int64_t want;
  } cases[] = {
      {"2200", 7258118400, 7258118400},
      {"2300", 10413792000, 9223372035},
  };
  // In nanoseconds 7258118400 s is about 7.26e18 and fits a signed 64-bit count, whose end is near
  // 9.22e18; 10413792000 s would need 1.04e19, so the result is held at the end.
  for (const auto& c : cases) {
    const auto file = dir.Write(c.name, "x");
    const struct timespec times[2] = {{.tv_sec = c.secs, .tv_nsec = 0}, {.tv_sec = c.secs, .tv_nsec = 0}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) GTEST_SKIP() << "this file system keeps no such time";
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // A file system may accept the call and still store a clamped time, so the time is read back
    // before anything is expected of it.
    if (st.st_mtim.tv_sec != c.secs) GTEST_SKIP() << "this file system keeps no such time";
    auto info = StatEntryAt(AT_FDCWD, file.string());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(info->mtime).time_since_epoch().count(), c.want) << c.name;
    // Wrapped to 64 bits, 1.04e19 would become about -8.03e18, a time before 1970, which this
    // comparison catches.
    EXPECT_GT(info->mtime, FileTime(std::chrono::seconds(0))) << c.name << ": wrapped round";
  }
}

TEST(DriveFileStat, KindsAndLinks) {
  pellix::testing::TempDir dir("stat");
  const auto file = dir.Write("a.tar.gz", "12345");
  fs::create_directory(dir / "folder");
  fs::create_symlink(file, dir / "to-file");
  fs::create_directory_symlink(dir / "folder", dir / "to-folder");
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct stat file_st{};
  ASSERT_EQ(::stat(file.c_str(), &file_st), 0);
  struct stat link_st{};
  // lstat, because stat would follow the dangling link and fail.
  ASSERT_EQ(::lstat((dir / "dangling").c_str(), &link_st), 0);

  // A size of -1 or an inode of 0 means the value is not compared; the size of a folder depends on
  // the file system.
  struct Case {
    std::string name;
    bool symlink, is_dir, regular;
    std::int64_t size;
    std::uint64_t inode;
  };
  const Case cases[] = {
      {"a.tar.gz", false, false, true, 5, file_st.st_ino},
      {"folder", false, true, false, -1, 0},
      {"to-file", true, false, true, 5, file_st.st_ino},
      {"to-folder", true, true, false, -1, 0},
      // A dangling link describes itself: not a folder, not regular, the link's own inode.
      {"dangling", true, false, false, static_cast<std::int64_t>(link_st.st_size), link_st.st_ino},
  };
  for (const auto& c : cases) {
    auto info = Stat((dir / c.name).string());
    ASSERT_TRUE(info) << c.name << ": " << info.error().message();
    // The name stays that of the link even where the size and inode are the target's.
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->is_symlink, c.symlink) << c.name;
    EXPECT_EQ(info->is_dir, c.is_dir) << c.name;
    EXPECT_EQ(info->is_regular, c.regular) << c.name;
    if (c.size >= 0) {
      EXPECT_EQ(info->size, c.size) << c.name;
    }
    if (c.inode != 0) {
      EXPECT_EQ(info->inode, c.inode) << c.name;
    }
    EXPECT_EQ(info->uid, ::getuid()) << c.name;
    EXPECT_NE(info->mtime, FileTime{}) << c.name;
    EXPECT_FALSE(info->immutable || info->append_only) << c.name;
  }

  auto missing = Stat((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), pellix::kNotFound));
  EXPECT_TRUE(missing.error().message().starts_with("statx failed: ")) << missing.error().message();
}

// The append-only and immutable attributes, where this process may set them.
TEST(DriveFileStat, Attributes) {
  pellix::testing::TempDir dir("stat");
  const auto file = dir.Write("locked", "x");
  struct Case {
    int flag;
    bool immutable, append_only;
  };
  // Each round puts the original flags back, so the immutable case does not start from an
  // append-only file.
  for (const auto& c : {Case{FS_APPEND_FL, false, true}, Case{FS_IMMUTABLE_FL, true, false}}) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
      ::close(fd);
      GTEST_SKIP() << "no file attributes here";
    }
    // Added to the flags already present, since FS_IOC_SETFLAGS replaces the whole set.
    int set = flags | c.flag;
    // Setting these two flags takes a privilege (CAP_LINUX_IMMUTABLE) that ordinary users lack.
    if (::ioctl(fd, FS_IOC_SETFLAGS, &set) != 0) {
      ::close(fd);
      GTEST_SKIP() << "may not set file attributes here";
    }
    // Read while the flag is set, but judged only after the flags are restored: a failed ASSERT
    // leaves the test at once, and a file still immutable or append-only could not be deleted.
    auto info = Stat(file.string());
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->immutable, c.immutable);
    EXPECT_EQ(info->append_only, c.append_only);
  }
}

TEST(DriveFileStat, Extension) {
  // In ".a.b" the last dot is at index 2, so the leading dot does not matter; "x." yields the bare
  // dot.
  const std::pair<std::string, std::string> cases[] = {
      {"a.tar.gz", ".gz"}, {".profile", ""}, {"notes", ""}, {"", ""}, {"x.", "."}, {".a.b", ".b"}};
  for (const auto& [name, want] : cases) EXPECT_EQ(FileExtension(name), want) << name;
}

}  // namespace
}  // namespace tavix::drives
