/*
 * Feeds the classifiers messages in several letter cases, and counts a small tree made in a
 * temporary folder.
 */
#include "pkg/osext/classify.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pellix/testing/temp_dir.h"

namespace tavix::osext {
namespace {

namespace fs = std::filesystem;

TEST(OsextClassify, ByText) {
  struct Case {
    const char* text;
    bool quota, space, long_name;
  };
  // Each message sets at most one of the three answers, and the bare word "quota" sets none, since
  // the whole phrase must be there.
  const Case cases[] = {
      {"write /a: Disk quota exceeded", true, false, false},
      {"DISK QUOTA EXCEEDED", true, false, false},
      {"open /a: No space left on device", false, true, false},
      {"mkdir /x: File name too long", false, false, true},
      {"quota", false, false, false},
  };
  for (const auto& c : cases) {
    const pellix::Error err(c.text);
    EXPECT_EQ(IsQuotaExceededError(&err), c.quota) << c.text;
    EXPECT_EQ(IsNoSpaceLeftOnDevice(&err), c.space) << c.text;
    EXPECT_EQ(IsFileNameTooLongError(&err), c.long_name) << c.text;
  }
  // Wrapped failures keep their text; no failure is never one of them.
  const auto wrapped = pellix::Wrap(pellix::Error("Disk quota exceeded"), "move err");
  // The wrapped text holds more than the phrase, so the match must be a search and not a
  // comparison of the whole.
  EXPECT_TRUE(IsQuotaExceededError(&wrapped));
  EXPECT_FALSE(IsQuotaExceededError(nullptr));
  EXPECT_FALSE(IsNoSpaceLeftOnDevice(nullptr));
  EXPECT_FALSE(IsFileNameTooLongError(nullptr));
}

TEST(OsextCountDirEntries, FilesAndFolders) {
  pellix::testing::TempDir dir("count");
  dir.Write("a", "x");
  dir.Write("s/b", "x");
  dir.Write("s/t/c", "x");
  fs::create_directory(dir / "empty");
  fs::create_symlink(dir / "a", dir / "link");
  fs::create_directory_symlink(dir / "s", dir / "dirlink");
  const auto ctx = pellix::Context::Background();
  const auto counts = CountDirEntries(ctx, dir.path().string());
  // These are a, s/b and s/t/c; the link to a is not a fourth file.
  EXPECT_EQ(counts.files, 3u);
  EXPECT_EQ(counts.dirs, 3u);  // s, s/t, empty; links are not followed nor counted

  const auto missing = CountDirEntries(ctx, (dir / "missing").string());
  // CountDirEntries returns no failure, so a root that does not exist reads as two zeros, like an
  // empty folder.
  EXPECT_EQ(missing.files + missing.dirs, 0u);
}

}  // namespace
}  // namespace tavix::osext
