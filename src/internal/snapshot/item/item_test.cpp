/*
 * Exercises RestoreItem against real directories in a temporary folder, with one tree standing for
 * the snapshot and one for the live drive. Each test writes files into the trees, restores by
 * in-drive path through the fixture and then checks the returned record and what is on disk. The
 * trees start empty for each test, but the restores inside one test share them.
 */
#include "internal/snapshot/item/item.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::snapshot::item {
namespace {
namespace fs = std::filesystem;

class ItemRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snap_ = tmp_.path().string() + "/snap";
    live_ = tmp_.path().string() + "/live";
    fs::create_directories(snap_);
    fs::create_directories(live_);
  }
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // A file that cannot be opened reads as an empty string, so a match with non-empty text also
  // proves that the file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // nullopt leaves the quota callback unset, so no quota is checked; 0 sets one that reports a
  // full drive.
  pellix::Result<ItemRestored> Restore(const std::string& path, std::optional<std::int64_t> available = std::nullopt) {
    ItemRestore r{.snapshot_root = snap_, .live_root = live_, .path = path};
    if (available) r.available = [a = *available]() -> pellix::Result<std::int64_t> { return a; };
    return RestoreItem(pellix::Context::Background(), r);
  }

  pellix::testing::TempDir tmp_;
  std::string snap_, live_;
};

TEST_F(ItemRestoreTest, TargetTable) {
  Write(snap_ + "/docs/a.txt", "old");
  Write(live_ + "/docs/a.txt", "changed");
  Write(snap_ + "/gone/b.txt", "b");
  Write(snap_ + "/gone2/c.txt", "c-from-snapshot");
  Write(live_ + "/c.txt", "c-live");
  Write(snap_ + "/top.txt", "top");
  Write(snap_ + "/docs/d.txt", "d");
  struct Case {
    const char* name;
    std::string path;
    std::string final_path;
    bool overwritten;
    bool replaced;
    std::string content;
  };
  // The cases run in order on the same trees. The "/../../docs/./a.txt" case finds the "old" that
  // the first case put there, and still counts as replaced because a file was in its place.
  const std::vector<Case> cases = {
      {"folder still there: overwrite", "/docs/a.txt", "/docs/a.txt", true, true, "old"},
      {"folder gone: drive root", "/gone/b.txt", "/b.txt", false, false, "b"},
      {"folder gone, name taken at the root: renamed", "/gone2/c.txt", "/c (1).txt", false, false, "c-from-snapshot"},
      {"an item at the root, gone from the live drive", "/top.txt", "/top.txt", true, false, "top"},
      {"dot-dot stops at the root", "/../../docs/./a.txt", "/docs/a.txt", true, true, "old"},
      {"folder there, item gone", "/docs/d.txt", "/docs/d.txt", true, false, "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = Restore(c.path);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->outcome.path, c.final_path);
    EXPECT_EQ(done->overwritten, c.overwritten);
    EXPECT_EQ(done->replaced, c.replaced);
    EXPECT_EQ(Read(live_ + c.final_path), c.content);
  }
  EXPECT_EQ(Read(live_ + "/c.txt"), "c-live");  // the taken name kept its own file
}

TEST_F(ItemRestoreTest, SizeAndQuota) {
  Write(snap_ + "/empty.txt", "");
  Write(snap_ + "/five.txt", "12345");
  EXPECT_TRUE(Restore("/empty.txt", 0));  // a 0-byte item fits a full drive
  // Five bytes against 4 available are refused, and 5 against 5 pass below, so the limit is
  // inclusive. The refusal must leave no file behind.
  EXPECT_TRUE(pellix::Is(Restore("/five.txt", 4).error(), kErrInsufficientQuota));
  EXPECT_FALSE(fs::exists(live_ + "/five.txt"));
  EXPECT_TRUE(Restore("/five.txt", 5));
  EXPECT_TRUE(pellix::Is(Restore("/nosuch.txt").error(), kErrSnapshotItemNotFound));
  EXPECT_EQ(Restore("/nosuch.txt").error().message(), "snapshot resourse not found");
}

TEST_F(ItemRestoreTest, LinksNeverLeadOut) {
  const auto outside = tmp_.path().string() + "/outside";
  fs::create_directories(outside);
  Write(outside + "/secret.txt", "secret");
  // A link in the snapshot at the item itself is not copied.
  fs::create_symlink(outside + "/secret.txt", snap_ + "/link.txt");
  EXPECT_FALSE(Restore("/link.txt"));
  EXPECT_FALSE(fs::exists(live_ + "/link.txt"));
  // A folder of the live drive swapped for a link out of it is refused, not followed.
  Write(snap_ + "/docs/a.txt", "old");
  // The parent folder now seems to exist in the live drive, but it is a link to outside. A restore
  // that followed it would create a.txt there, which is what the last check looks for.
  fs::create_directory_symlink(outside, live_ + "/docs");
  EXPECT_FALSE(Restore("/docs/a.txt"));
  EXPECT_FALSE(fs::exists(outside + "/a.txt"));
}

}  // namespace
}  // namespace tavix::snapshot::item
