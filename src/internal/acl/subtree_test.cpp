#include "internal/acl/subtree.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::acl {
namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, bool>> Collect(const Subtree& s) {
  std::vector<std::pair<std::string, bool>> out;
  s.each([&](const SubtreeNode& n) {
    out.emplace_back(n.rel, n.is_dir);
    return true;
  });
  return out;
}

TEST(SubtreeWalkTest, FoldersComeBeforeTheirContentsAndFilesBeforeSubfolders) {
  pellix::testing::TempDir dir("subtree");
  const auto root = dir.path();
  fs::create_directories(root / "a" / "b");
  std::ofstream(root / "a" / "b" / "y") << "y";
  std::ofstream(root / "a" / "x") << "x";
  auto walk = WalkSubtreeAt(root.string(), "/a");
  ASSERT_TRUE(walk) << walk.error().message();
  EXPECT_TRUE(walk->target_is_dir);
  using V = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(Collect(*walk), (V{{"/a/x", false}, {"/a/b", true}, {"/a/b/y", false}}));
  EXPECT_EQ(Collect(*walk), (V{{"/a/x", false}, {"/a/b", true}, {"/a/b/y", false}}));  // walks afresh

  auto file = WalkSubtreeAt(root.string(), "/a/x");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->target_is_dir);
  EXPECT_TRUE(Collect(*file).empty());

  auto missing = WalkSubtreeAt(root.string(), "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("acl: walk \"" + (root / "nope").string() + "\"")) << missing.error().message();

  // Stopping the iteration stops the walk.
  int seen = 0;
  walk->each([&](const SubtreeNode&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(SubtreeWalkTest, LinksAreNeverFollowed) {
  pellix::testing::TempDir dir("subtree");
  pellix::testing::TempDir outside("subtree-out");
  const auto root = dir.path();
  fs::create_directories(root / "t" / "d");
  std::ofstream(outside.path() / "secret") << "s";
  fs::create_directory_symlink(outside.path(), root / "t" / "link");
  // A link as the target, or on its way, is refused.
  fs::create_directory_symlink(root / "t", root / "tlink");
  EXPECT_FALSE(WalkSubtreeAt(root.string(), "/tlink/d"));
  auto tl = WalkSubtreeAt(root.string(), "/tlink");
  ASSERT_TRUE(tl);
  EXPECT_FALSE(tl->target_is_dir);

  auto walk = WalkSubtreeAt(root.string(), "/t");
  ASSERT_TRUE(walk);
  using V = std::vector<std::pair<std::string, bool>>;
  auto nodes = Collect(*walk);
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (V{{"/t/d", true}, {"/t/link", false}}));

  // A folder swapped for a link while the walk runs is not entered.
  fs::create_directories(root / "s" / "a");
  fs::create_directories(root / "s" / "b");
  std::ofstream(root / "s" / "b" / "inside") << "i";
  auto swap = WalkSubtreeAt(root.string(), "/s");
  ASSERT_TRUE(swap);
  std::vector<std::string> seen;
  std::string swapped;
  swap->each([&](const SubtreeNode& n) {
    seen.push_back(n.rel);
    if (n.rel == "/s/a" || n.rel == "/s/b") {
      const auto other = n.rel == "/s/a" ? root / "s" / "b" : root / "s" / "a";
      if (fs::is_directory(fs::symlink_status(other))) {
        fs::remove_all(other);
        fs::create_directory_symlink(outside.path(), other);
        swapped = "/s/" + other.filename().string();
      }
    }
    return true;
  });
  for (const auto& s : seen) EXPECT_EQ(s.find("secret"), std::string::npos) << s;
  ASSERT_FALSE(swapped.empty());
  for (const auto& s : seen) EXPECT_FALSE(s.starts_with(swapped)) << s;
}

}  // namespace
}  // namespace tavix::acl
