/*
 * Builds a folder with one link to a file inside it and one leading out, then compares the change
 * times from the three lookups with stat and lstat. It also checks that an escaping link and a
 * missing file fail and leave the times zero.
 */
#include "internal/utils/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "pellix/fileio/beneath.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::utils {
namespace {

namespace fs = std::filesystem;

FileTime CTimeOf(const fs::path& p, bool follow) {
  struct stat st{};
  // lstat measures the link itself, stat the file it leads to.
  EXPECT_EQ(follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st), 0) << p;
  return FileTime{std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)};
}

TEST(UtilsFileTime, FollowedLinksBeneathARootAndFailures) {
  pellix::testing::TempDir dir("file-time");
  const auto file = dir.Write("root/f", "x");
  const auto secret = dir.Write("secret", "x");
  const struct timespec old[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 1000, .tv_nsec = 0}};
  // Puts both times at 1000 seconds after the epoch, so a leaked access time would differ from the
  // zero expected below.
  ASSERT_EQ(::utimensat(AT_FDCWD, secret.c_str(), old, 0), 0);
  // A relative target resolves from the link's own folder, so this one leads to root/f.
  fs::create_symlink("f", dir / "root/link");
  fs::create_symlink(secret, dir / "root/out");

  auto followed = GetFileTime((dir / "root/link").string());
  auto itself = GetFileTimeNoFollow((dir / "root/link").string());
  // Without birth times the lookup reports failure even though the other times are filled, so the
  // test is skipped there.
  if (!followed.status && followed.status.error().message().find("not supported") != std::string::npos) {
    GTEST_SKIP() << "no birth times here";
  }
  ASSERT_TRUE(followed.status) << followed.status.error().message();
  ASSERT_TRUE(itself.status) << itself.status.error().message();
  EXPECT_EQ(followed.times.ctime, CTimeOf(file, true));
  EXPECT_EQ(itself.times.ctime, CTimeOf(dir / "root/link", false));
  EXPECT_NE(followed.times.btime, FileTime{});

  pellix::fileio::UniqueFd root(::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  auto inside = GetFileTimeBeneath(root.get(), "link");
  ASSERT_TRUE(inside.status) << inside.status.error().message();
  EXPECT_EQ(inside.times.ctime, CTimeOf(file, true));
  // A link out of the root is refused: the secret's times are never read.
  auto out = GetFileTimeBeneath(root.get(), "out");
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(pellix::Is(out.status.error(), pellix::fileio::kOutsideRoot)) << out.status.error().message();
  EXPECT_EQ(out.times.atime, FileTime{});

  // The not-found error must keep its sentinel as well as the "statx " prefix.
  auto missing = GetFileTime((dir / "missing").string());
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(pellix::Is(missing.status.error(), pellix::kNotFound));
  EXPECT_NE(missing.status.error().message().find("statx "), std::string::npos);
  EXPECT_EQ(missing.times.ctime, FileTime{});
}

}  // namespace
}  // namespace tavix::utils
