/*
 * Runs the walk and the count against real folders, links and a pipe made in temporary
 * directories. Collect flattens a walk into pairs that can be compared with expected lists, while
 * the checks on stopping and swapping pass callbacks of their own. Folders outside the root hold
 * files that would turn up in the results if a link were followed. The last test finds its drive
 * by share name, for which it moves the host root and sets it back at its end.
 */
#include "internal/acl/subtree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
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
  // readdir promises no order, but "/a" holds one file and one folder, so the rule of non-folders
  // first fixes the list.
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
  // True for "/a/x", where seen becomes 1, and false for "/a/b", where it becomes 2; "/a/b/y" is
  // not reached.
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
  // A link as the last component is a target that is no folder, so the call succeeds; one on the
  // way, as above, is an error.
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
    // Both names are listed before either folder is reported, and which comes first is not fixed,
    // so the first one reported replaces the other with a link. symlink_status looks at the entry
    // itself and so does not take the new link for a folder.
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
  // An empty prefix would match every path in the check below, so the swap must have happened.
  ASSERT_FALSE(swapped.empty());
  // Not even the swapped name itself is reported, since the walk opens a folder before it passes
  // it to the callback.
  for (const auto& s : seen) EXPECT_FALSE(s.starts_with(swapped)) << s;
}

// The count for job progress: regular files and folders below the start, nothing else.
TEST(SubtreeCountTest, CountsFilesAndFoldersOnly) {
  pellix::testing::TempDir dir("subtree-count");
  pellix::testing::TempDir outside("subtree-count-out");
  const auto root = dir.path();
  fs::create_directories(root / "t" / "a" / "b");
  for (const char* f : {"t/f1", "t/a/f2", "t/a/b/f3", "t/a/b/f4"}) std::ofstream(root / f) << "x";
  std::ofstream(outside.path() / "o1") << "o";
  std::ofstream(outside.path() / "o2") << "o";
  fs::create_directory_symlink(outside.path(), root / "t" / "a" / "dirlink");
  fs::create_symlink(root / "t" / "f1", root / "t" / "filelink");
  ASSERT_EQ(::mkfifo((root / "t" / "fifo").c_str(), 0600), 0);
  std::ofstream(root / "single") << "s";
  fs::create_directory_symlink(root / "t", root / "tlink");

  struct Case {
    std::string rel;
    std::int64_t want;
  };
  // The 4 of "/t/a" are f2, b, b/f3 and b/f4; dirlink adds neither itself nor the two files behind
  // it. A start that is a file, a link or missing gives 0, not an error.
  for (const auto& c : {Case{"/t", 6},  // f1, a, a/f2, a/b, a/b/f3, a/b/f4
                        Case{"/t/a", 4}, Case{"/t/a/b", 2}, Case{"/t/a/b/f3", 0}, Case{"/single", 0},
                        Case{"/no/such", 0}, Case{"/t/../t/a", 4},
                        // A link as the start, or on its way, is not gone through.
                        Case{"/tlink", 0}, Case{"/tlink/a", 0}, Case{"/t/a/dirlink", 0}}) {
    EXPECT_EQ(CountSubtreeAt(pellix::Context::Background(), root.string(), c.rel), c.want) << c.rel;
  }
  // A walk of the same start yields the links and the pipe as well.
  auto walk = WalkSubtreeAt(root.string(), "/t");
  ASSERT_TRUE(walk);
  // The 6 counted nodes plus t/filelink, t/fifo and t/a/dirlink.
  EXPECT_EQ(Collect(*walk).size(), 9u);
}

// A drive is found by its share name; a name no drive has counts nothing.
constexpr std::string_view kCountPool = "3f0c2b1e-8a7d-4e55-9a51-0d6c1b2f4a10";

TEST(SubtreeCountTest, DrivesAreFoundByShareName) {
  constexpr std::string_view kPool = kCountPool;
  pellix::testing::TempDir host("subtree-count-host");
  tvpath::SetHostRoot(host.path().string());
  auto db = std::make_shared<tvpath::tvpathtest::FakeLookups>();
  db->shared = {{"Team", {std::string(kPool), "team-dir"}}};
  tvpath::InitMultiPool(db, [] { return pellix::Result<std::string>(std::string(kCountPool)); });
  // The data root of "Team" is the .data folder below its own folder in the pool; the files must
  // lie there for the count to find them.
  const fs::path data = tvpath::GetServicePathByStoragePoolID(kPool).String() + "/team-dir/.data";
  fs::create_directories(data / "docs" / "old");
  std::ofstream(data / "docs" / "a") << "a";
  std::ofstream(data / "top") << "t";

  const auto ctx = pellix::Context::Background();
  // These are docs, docs/old, docs/a and top.
  EXPECT_EQ(CountSubtree(ctx, {"localhost", "Team", "/"}), 4);
  EXPECT_EQ(CountSubtree(ctx, {"localhost", "Team", "/docs"}), 2);
  EXPECT_EQ(CountSubtree(ctx, {"localhost", "Nobody's", "/"}), 0);
  // The host root outlives this test, so it is set back for those that run later in the same
  // process.
  tvpath::SetHostRoot("/");
}

}  // namespace
}  // namespace tavix::acl
