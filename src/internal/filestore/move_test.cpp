#include "internal/filestore/move.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pellix/testing/immutable.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::filestore {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;

dev_t Device(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_dev;
}

using pellix::testing::SetImmutable;

class FilestoreMoveTest : public ::testing::Test {
 protected:
  const pellix::Context ctx_ = pellix::Context::Background();
  TempDir dir_{"move"};
};

TEST_F(FilestoreMoveTest, OnOneFileSystem) {
  const auto src = dir_.Write("up/part", "data");
  ASSERT_TRUE(Move(ctx_, src.string(), (dir_ / "file").string()));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(ReadFile(dir_ / "file"), "data");

  // A folder moves whole.
  dir_.Write("folder/inner", "in");
  ASSERT_TRUE(Move(ctx_, (dir_ / "folder").string(), (dir_ / "moved").string()));
  EXPECT_EQ(ReadFile(dir_ / "moved/inner"), "in");

  // A taken destination is never replaced; both stay as they were.
  const auto other = dir_.Write("other", "new");
  auto taken = Move(ctx_, other.string(), (dir_ / "file").string());
  ASSERT_FALSE(taken);
  EXPECT_TRUE(pellix::Is(taken.error(), kDestinationExists)) << taken.error().message();
  EXPECT_EQ(ReadFile(dir_ / "file"), "data");
  EXPECT_EQ(ReadFile(other), "new");

  auto missing = Move(ctx_, (dir_ / "missing").string(), (dir_ / "x").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), pellix::kNotFound));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// A rename refused for another reason than those the tool is known to get past still
// goes to the tool for an upload, and its failure carries the tool's own words; a
// thumbnail's move gives the rename's refusal back as it is, without the tool.
TEST_F(FilestoreMoveTest, AnyOtherRefusedRenameOfAnUploadGoesToTheTool) {
  const auto src = dir_.Write("up/locked", "data");
  if (!SetImmutable(src, true)) GTEST_SKIP() << "no immutable flag on this file system";
  struct Unlock {
    fs::path p;
    ~Unlock() { SetImmutable(p, false); }
  } unlock{src};
  auto moved = Move(ctx_, src.string(), (dir_ / "file").string());
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().message().starts_with("move err: ")) << moved.error().message();
  EXPECT_NE(moved.error().message().find(", out: mv: "), std::string::npos) << moved.error().message();
  EXPECT_EQ(ReadFile(src), "data");
  EXPECT_FALSE(fs::exists(dir_ / "file"));

  auto thumb = MoveThumbnail(ctx_, src.string(), (dir_ / "thumb").string());
  ASSERT_FALSE(thumb);
  EXPECT_EQ(thumb.error().message().find("move err"), std::string::npos) << thumb.error().message();
  EXPECT_NE(thumb.error().message().find("Operation not permitted"), std::string::npos) << thumb.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "thumb"));
}

TEST_F(FilestoreMoveTest, AcrossFileSystemsThroughTheTool) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  TempDir shm("/dev/shm/move");
  if (Device(shm) == Device(dir_)) GTEST_SKIP() << "/dev/shm is on the same file system";
  // Names that look like options stay names.
  struct Case {
    std::string name;
    bool folder;
  };
  for (const auto& c : {Case{"-rf", false}, Case{"--help", true}, Case{"plain name", false}}) {
    if (c.folder) {
      shm.Write(c.name + "/inner", c.name);
    } else {
      shm.Write(c.name, c.name);
    }
    const auto src = shm / c.name;
    const auto dst = dir_ / c.name;
    auto r = Move(ctx_, src.string(), dst.string());
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_FALSE(fs::exists(src)) << c.name;
    EXPECT_EQ(ReadFile(c.folder ? dst / "inner" : dst), c.name);
  }

  // Across file systems a taken destination is kept too, and so is the source.
  const auto src = shm.Write("again", "second");
  dir_.Write("again", "first");
  auto taken = Move(ctx_, src.string(), (dir_ / "again").string());
  ASSERT_FALSE(taken);
  EXPECT_TRUE(pellix::Is(taken.error(), kDestinationExists)) << taken.error().message();
  EXPECT_EQ(ReadFile(dir_ / "again"), "first");
  EXPECT_EQ(ReadFile(src), "second");

  // A failing tool is reported with its output.
  TempDir tools("movetools");
  const auto tool = tools.Write("mv", "#!/bin/sh\necho boom >&2\nexit 3\n");
  fs::permissions(tool, fs::perms::owner_all);
  auto failed = Move(ctx_, src.string(), (dir_ / "third").string(), {.tool_dirs = {tools.path().string()}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "move err: exit status 3, out: boom\n");
  EXPECT_EQ(ReadFile(src), "second");
}

// Two folders of an encrypted drive are mounts of their own: across them the paths under
// the drive's unencrypted view are renamed, on one file system, and the tool never runs
// (none is found here). A drive without that view (no source there) leaves it to the tool
// with the given paths. The view of the fixture: the shm file system's folder seen under
// dir_/view, and dir_ itself under dir_/view/dest.
TEST_F(FilestoreMoveTest, AcrossMountsThroughTheUnencryptedView) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  TempDir shm("/dev/shm/moveview");
  if (Device(shm) == Device(dir_)) GTEST_SKIP() << "/dev/shm is on the same file system";
  TempDir no_tools("notools");
  const std::string view = (dir_ / "view").string();
  MoveOptions o{.tool_dirs = {no_tools.path().string()},
                .unencrypted_path = [&](std::string_view p) {
                  const std::string path(p);
                  if (path.starts_with(shm.path().string() + "/")) return view + path.substr(shm.path().string().size());
                  if (path.starts_with(dir_.path().string() + "/dest/")) return view + "/dest" + path.substr(dir_.path().string().size() + 5);
                  return path;
                }};
  const auto staged = shm.Write("upload.bin", "on the mount");
  const auto plain = dir_.Write("view/upload.bin", "in the view");
  fs::create_directories(dir_ / "view/dest");
  fs::create_directories(dir_ / "dest");
  auto r = Move(ctx_, staged.string(), (dir_ / "dest/upload.bin").string(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_EQ(ReadFile(dir_ / "view/dest/upload.bin"), "in the view");

  // No such view: the tool moves the given paths.
  const auto other = shm.Write("plain.bin", "not encrypted");
  r = Move(ctx_, other.string(), (dir_ / "dest/plain.bin").string(), {.unencrypted_path = o.unencrypted_path});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadFile(dir_ / "dest/plain.bin"), "not encrypted");
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(FilestoreMoveTest, ThumbnailsGetTheirFoldersMade) {
  const auto src = dir_.Write("staging/t.jpg", "jpg");
  const fs::path dst = dir_ / "thumbs/a/b/t.jpg";
  ASSERT_TRUE(MoveThumbnailWithCreateDir(ctx_, src.string(), dst.string()));
  EXPECT_EQ(ReadFile(dst), "jpg");
  EXPECT_EQ(fs::status(dir_ / "thumbs/a/b").permissions() & fs::perms::all, fs::perms::owner_all);

  // A missing source is reported as such; a file where a folder should be stops the move.
  auto missing = MoveThumbnail(ctx_, (dir_ / "none").string(), (dir_ / "x").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), pellix::kNotFound));
  const auto other = dir_.Write("staging/u.jpg", "u");
  dir_.Write("blocked", "file");
  EXPECT_FALSE(MoveThumbnailWithCreateDir(ctx_, other.string(), (dir_ / "blocked/u.jpg").string()));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace tavix::filestore
