/*
 * Exercises the folder tree on a real temporary directory, with the tree's root placed one level
 * below it so that there is an "outside" for links and paths to reach. Tests build their scenes
 * with plain file system calls, act through Tree or WalkBelow, and then check the outcome from
 * both sides: the returned result and what the disk holds. The outside check matters because a
 * call could report failure and still have left something beyond the root.
 */
#include "sim/core/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "pellix/testing/deep_tree.h"
#include "pellix/testing/temp_dir.h"
#include "sim/core/fd.h"

namespace tavsim::core {
namespace {

// Opens a fresh tree at base_/root for each test. What a test puts directly in base_ is thus a
// neighbour of the root and must stay out of the tree's reach.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tree = Tree::Open(base_ + "/root", true);
    ASSERT_TRUE(tree) << tree.error().message();
    tree_ = std::make_unique<Tree>(std::move(*tree));
    // Taken from the tree and not from base_, so the paths the tests build start with the root
    // exactly as the tree spells it.
    root_ = tree_->root();
  }
  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  pellix::testing::TempDir tmp_{"tree"};
  // Read from tmp_ when the fixture is constructed, so it must stay declared after it.
  std::string base_ = tmp_.path().string();
  std::string root_;
  std::unique_ptr<Tree> tree_;
};

// In "/a/../../b" the first ".." drops "a" and the second finds nothing left to drop, so the
// result is "/b" and not an error.
TEST(CleanAbsoluteTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"/", "/"}, {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"/..", "/"}, {"/a/b/..", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(CleanAbsolute(c.in), c.want) << c.in;
}

TEST_F(TreeTest, RelativeRefusesPathsOutsideTheRoot) {
  EXPECT_EQ(*tree_->Relative(root_), "");
  EXPECT_EQ(*tree_->Relative(root_ + "/a/../b/"), "b");
  // root_ + "x" is a sibling whose name merely begins with the root's, which a bare prefix
  // comparison would let in. The NUL case needs its explicit length of 4, or the string would end
  // at the NUL and name a valid path.
  for (std::string bad : {std::string("relative/x"), root_ + "/../x", root_ + "x", base_, std::string("/"),
                          root_ + std::string("/a\0b", 4), std::string()}) {
    auto rel = tree_->Relative(bad);
    ASSERT_FALSE(rel) << bad;
    EXPECT_TRUE(pellix::Is(rel.error(), kOutsideRoot)) << bad;
  }
}

TEST_F(TreeTest, LinksThatLeaveTheRootAreRefused) {
  Write(base_ + "/outside/secret", "s");
  // One absolute and one relative link to the same outside folder, since the two resolve
  // differently and both must be refused.
  ASSERT_EQ(::symlink((base_ + "/outside").c_str(), (root_ + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (root_ + "/rel").c_str()), 0);
  Write(root_ + "/in/file", "x");
  ASSERT_EQ(::symlink("in", (root_ + "/inner").c_str()), 0);

  EXPECT_FALSE(tree_->ReadFile(root_ + "/abs/secret", 100));
  EXPECT_FALSE(tree_->ReadFile(root_ + "/rel/secret", 100));
  EXPECT_FALSE(tree_->MakeDirs(root_ + "/rel/new"));
  // Looks past the tree at the real folder: MakeDirs must fail before it creates anything through
  // the link.
  EXPECT_FALSE(std::filesystem::exists(base_ + "/outside/new"));
  EXPECT_FALSE(tree_->CopyTree(root_ + "/abs/secret", root_ + "/copy", false));
  EXPECT_FALSE(tree_->WriteFile(root_ + "/rel/planted", "x"));
  EXPECT_FALSE(std::filesystem::exists(base_ + "/outside/planted"));
  // A link that stays inside is followed.
  auto inner = tree_->ReadFile(root_ + "/inner/file", 100);
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_EQ(*inner, "x");
}

TEST_F(TreeTest, RemoveTreeRemovesLinksWithoutFollowingThem) {
  Write(base_ + "/outside/keep", "k");
  Write(root_ + "/d/sub/f", "f");
  ASSERT_EQ(::symlink((base_ + "/outside").c_str(), (root_ + "/d/link").c_str()), 0);
  ::chmod((root_ + "/d/sub").c_str(), 0555);
  // The 0555 on d/sub denies an ordinary user the unlinking of f inside it, so removal has to cope
  // with a folder that lacks write permission.
  ASSERT_TRUE(tree_->RemoveTree(root_ + "/d"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/d"));
  EXPECT_TRUE(std::filesystem::exists(base_ + "/outside/keep"));
  auto again = tree_->RemoveTree(root_ + "/d");
  ASSERT_FALSE(again);
  EXPECT_TRUE(pellix::Is(again.error(), pellix::kNotFound));
  EXPECT_FALSE(tree_->RemoveTree(root_));
}

TEST_F(TreeTest, CopyTreeKeepsContentAndCanDropWriteBits) {
  Write(root_ + "/src/a/b.txt", "hello");
  ::chmod((root_ + "/src/a/b.txt").c_str(), 06755);
  ASSERT_EQ(::symlink("a/b.txt", (root_ + "/src/link").c_str()), 0);
  ASSERT_TRUE(tree_->CopyTree(root_ + "/src", root_ + "/snap/1", true));
  EXPECT_EQ(*tree_->ReadFile(root_ + "/snap/1/a/b.txt", 100), "hello");
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/snap/1/a/b.txt").c_str(), &st), 0);
  // 06755 loses its set-id bits (0755) and then, through read_only, its write bits: 0755 without
  // 0222 is 0555.
  EXPECT_EQ(st.st_mode & 07777, 0555u);  // no write bits, no set-id bits
  EXPECT_TRUE(std::filesystem::is_symlink(root_ + "/snap/1/link"));
  auto again = tree_->CopyTree(root_ + "/src", root_ + "/snap/1", false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(pellix::Is(again.error(), kAlreadyExists));
  // Just the 5 bytes of "hello": the link adds nothing, and the refused second copy left nothing
  // behind.
  EXPECT_EQ(*tree_->Usage(root_ + "/snap"), 5u);
}

// A user's folders may nest deeper than the process has descriptors (or a thread has
// stack): measuring, copying and removing such a tree still reach its bottom.
TEST_F(TreeTest, ATreeNestedDeeperThanTheDescriptorsReachIsMeasuredCopiedAndRemoved) {
  // 3,000 folders, a file of 3 bytes in every 100th (the first included), 5 at the bottom.
  constexpr int kDepth = 3000;
  pellix::testing::MakeFolderChain(root_ + "/d", kDepth - 1, [](int folder, int level) {
    if (level % 100 == 0) pellix::testing::WriteAt(folder, "f", "abc");
    if (level == kDepth - 1) pellix::testing::WriteAt(folder, "bottom", "abcde");
  });
  // Levels 0, 100, ... 2900 make 30 files of 3 bytes, and the bottom adds 5: 90 + 5 = 95.
  const std::uint64_t want = 3 * (kDepth / 100) + 5;
  // 64 descriptors against 3,000 nested folders: code that keeps one open per level runs out long
  // before the bottom.
  pellix::testing::DescriptorLimit few(64);
  auto usage = tree_->Usage(root_ + "/d");
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(*usage, want);
  ASSERT_TRUE(tree_->CopyTree(root_ + "/d", root_ + "/copy", true));
  auto copied = tree_->Usage(root_ + "/copy");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, want);
  // The copy was made with read_only, so its folders have no write bits either and removal must
  // still empty them.
  ASSERT_TRUE(tree_->RemoveTree(root_ + "/copy"));
  ASSERT_TRUE(tree_->RemoveTree(root_ + "/d"));
  EXPECT_FALSE(*tree_->Exists(root_ + "/d"));
  EXPECT_FALSE(*tree_->Exists(root_ + "/copy"));
}

// A walk never goes on in a folder other than the one it listed: a folder swapped for a
// link before it is entered, or moved out from under the walk, ends it.
TEST_F(TreeTest, AWalkEndsWhenItsFoldersChangeUnderIt) {
  struct Case {
    const char* name;
    std::function<void()> change;  // made when the walk meets "c" in "a/b"
    int want_file_seen;            // the folder "c" the walk listed is still the same folder
  };
  const std::vector<Case> cases{
      {"folder swapped for a link",
       [&] {
         std::filesystem::rename(root_ + "/top/a/b/c", base_ + "/c-moved");
         ASSERT_EQ(::symlink((base_ + "/c-moved").c_str(), (root_ + "/top/a/b/c").c_str()), 0);
       },
       0},
      {"ancestor moved out", [&] { std::filesystem::rename(root_ + "/top/a", base_ + "/a-moved"); }, 1},
  };
  // Each case moves folders about, so the scene is rebuilt from nothing, including the places the
  // folders were moved to.
  for (const auto& c : cases) {
    std::filesystem::remove_all(root_ + "/top");
    std::filesystem::remove_all(base_ + "/c-moved");
    std::filesystem::remove_all(base_ + "/a-moved");
    Write(root_ + "/top/a/b/c/file", "x");
    UniqueFd top(::open((root_ + "/top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> seen;
    // Just entry is set; the walk has to manage with the other three callbacks empty. Returning
    // true for folders makes it descend into each of them.
    auto st = WalkBelow(top.get(), {.entry = [&](int, const std::string& name, const struct stat& est) -> pellix::Result<bool> {
                                      seen.push_back(name);
                                      if (name == "c") c.change();
                                      return S_ISDIR(est.st_mode);
                                    }});
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(pellix::Is(st.error(), kChangedWhileWalked)) << c.name << ": " << st.error().message();
    // With the link in place of "c" the walk stops at the door, so "file" is not met. With "a"
    // moved, "c" is still the folder that was listed and "file" is met once; the climb then fails,
    // because ".." of "a" is now base_ and not top.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "file"), c.want_file_seen) << c.name;
  }
}

TEST_F(TreeTest, RenameNeverReplaces) {
  Write(root_ + "/a/f", "1");
  Write(root_ + "/b/f", "2");
  auto st = tree_->Rename(root_ + "/a", root_ + "/b");
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kAlreadyExists));
  // Works only if the refused rename above left /a where it was; it also needs /deep/er to be
  // created on the way.
  ASSERT_TRUE(tree_->Rename(root_ + "/a", root_ + "/deep/er/c"));
  EXPECT_EQ(*tree_->ReadFile(root_ + "/deep/er/c/f", 10), "1");
}

TEST_F(TreeTest, SubtreeIsOpenedBeneathItsParent) {
  ASSERT_EQ(::symlink(base_.c_str(), (root_ + "/up").c_str()), 0);
  // "up" points at base_, so following it would create base_/elsewhere; the next line checks that
  // this did not happen.
  EXPECT_FALSE(tree_->Subtree(root_ + "/up/elsewhere", true));
  EXPECT_FALSE(std::filesystem::exists(base_ + "/elsewhere"));
  auto pool = tree_->Subtree(root_ + "/volume/p1", true);
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ(pool->root(), root_ + "/volume/p1");
  // A subtree takes the same full absolute paths as its parent, not paths relative to its own
  // root, and a sibling such as p2 lies outside it.
  EXPECT_TRUE(pool->MakeDirs(root_ + "/volume/p1/x"));
  EXPECT_FALSE(pool->Contains(root_ + "/volume/p2"));
}

TEST_F(TreeTest, ReadFileRefusesLargeFiles) {
  Write(root_ + "/big", std::string(100, 'x'));
  // The limit is inclusive: 100 bytes are refused at 99 and read at 100.
  EXPECT_FALSE(tree_->ReadFile(root_ + "/big", 99));
  EXPECT_TRUE(tree_->ReadFile(root_ + "/big", 100));
}

}  // namespace
}  // namespace tavsim::core
