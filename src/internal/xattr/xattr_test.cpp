#include "internal/xattr/xattr.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "pellix/testing/temp_dir.h"

namespace tavix::xattr {
namespace {

namespace fs = std::filesystem;

TEST(Xattr, PathAndDescriptor) {
  pellix::testing::TempDir dir("xattr");
  const auto file = dir.Write("f", "x").string();
  fs::create_symlink(file, dir / "link");
  if (auto probe = Set(file, "user.probe", "1"); !probe) GTEST_SKIP() << "no user attributes here: " << probe.error().message();

  const std::string values[] = {"", "alice", std::string("bin\0ary", 7), std::string(3000, 'v')};
  for (const auto& v : values) {
    ASSERT_TRUE(Set(file, kDeleteBy, v));
    auto got = Get((dir / "link").string(), kDeleteBy);  // links are followed
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, v);
  }

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SetFd(fd, kGuestUploadName, "guest.txt"));
  auto by_fd = GetFd(fd, kGuestUploadName);
  ASSERT_TRUE(by_fd);
  EXPECT_EQ(*by_fd, "guest.txt");
  ASSERT_TRUE(RemoveFd(fd, kGuestUploadName));
  auto gone = GetFd(fd, kGuestUploadName);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(pellix::Is(gone.error(), pellix::kNotFound));
  ::close(fd);

  ASSERT_TRUE(Remove(file, kDeleteBy));
  EXPECT_TRUE(pellix::Is(Get(file, kDeleteBy).error(), pellix::kNotFound));
  EXPECT_FALSE(Remove(file, kDeleteBy));
  EXPECT_TRUE(pellix::Is(Get((dir / "missing").string(), kDeleteBy).error(), pellix::kNotFound));
}

TEST(Xattr, CopyTrashcanXattr) {
  pellix::testing::TempDir dir("xattr");
  const auto src = dir.Write("src", "x").string();
  const auto dst = dir.Write("dst", "x").string();
  if (auto probe = Set(src, kDeleteFrom, "/Projects/a"); !probe) GTEST_SKIP() << "no user attributes here";
  ASSERT_TRUE(Set(src, kDeleteBy, "alice"));
  ASSERT_TRUE(CopyTrashcanXattr(src, dst));
  EXPECT_EQ(*Get(dst, kDeleteFrom), "/Projects/a");
  EXPECT_EQ(*Get(dst, kDeleteBy), "alice");

  // A missing value is reported and not written (no empty tag); the other is still copied.
  ASSERT_TRUE(Remove(src, kDeleteBy));
  ASSERT_TRUE(Set(src, kDeleteFrom, "/Other"));
  const auto fresh = dir.Write("fresh", "x").string();
  auto partial = CopyTrashcanXattr(src, fresh);
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().message().find("get xattr user.tavix-drive.delete.by"), std::string::npos)
      << partial.error().message();
  EXPECT_EQ(*Get(fresh, kDeleteFrom), "/Other");
  auto by = Get(fresh, kDeleteBy);
  ASSERT_FALSE(by) << "written: '" << *by << "'";
  EXPECT_TRUE(pellix::Is(by.error(), pellix::kNotFound));

  // A destination that does not exist: both sets fail, joined.
  auto missing = CopyTrashcanXattr(src, (dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("set xattr user.tavix-drive.delete.from"), std::string::npos);
}

}  // namespace
}  // namespace tavix::xattr
