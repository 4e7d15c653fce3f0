/*
 * Tables of inputs and wanted results pin the text rules for cleaning, joining, host paths and
 * single segments. The loops print the input on failure, so a broken row names itself. Functions
 * that must agree are run on the same input: IsClean beside Clean, and IsSafeSegment on what
 * SafeSegment returns.
 */
#include "pellix/path/path.h"

#include "pellix/path/clean.h"

#include <gtest/gtest.h>

namespace pellix::path {
namespace {

TEST(PathClean, BehavesLikeSlashPathCleaning) {
  // Rows with names such as "..." and "..x" make sure that only "." and ".." themselves are
  // special, not every name with dots in it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b/./c/", "a/b/c"},
      {"/a/./b//../c/", "/a/c"},
      {"..", ".."},
      {"../..", "../.."},
      {"a/../../b", "../b"},
      {"a/..", "."},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/a/../../..", "/"},
      {"./a/b/../../..", ".."},
      {"...", "..."},
      {"/a/.../b", "/a/.../b"},
      {"/srv/pool/.data/docs", "/srv/pool/.data/docs"},
      {"a/b.c/.d", "a/b.c/.d"},
      {"/a/b/..", "/a"},
      {"/a/./b", "/a/b"},
      {"a/b/", "a/b"},
      {"/a//b", "/a/b"},
      {"./a", "a"},
      {"a/.", "a"},
      {"/.hidden/..x/x..", "/.hidden/..x/x.."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(PathClean, IsCleanOnlyWherePathsNeedNoCleaning) {
  for (const char* p : {"/", "/a", "a", "a/b", "/a/b.c", "...", "a/.b", ".a/b.."}) {
    EXPECT_TRUE(IsClean(p)) << p;
    EXPECT_EQ(Clean(p), p) << p;
  }
  // "." is what Clean gives for "", yet it is doubted: cleaning it again is harmless.
  for (const char* p : {"", ".", "..", "/.", "a/", "//a", "a//b", "a/./b", "a/../b", "/..", "../a", "a/.."}) {
    EXPECT_FALSE(IsClean(p)) << p;
  }
}

TEST(PathJoin, NeverLetsTheRightSideReplaceTheLeft) {
  EXPECT_EQ(Join({"/srv", "a/../b"}), "/srv/b");
  EXPECT_EQ(Join({"a", "/b"}), "a/b");
  EXPECT_EQ(Join({"/srv", "", "x"}), "/srv/x");
  EXPECT_EQ(Join({"", ""}), "");
  // The path /srv/../../etc loses srv to the first "..", and the second stops at the slash.
  EXPECT_EQ(Join({"/srv", "../../etc"}), "/etc");  // plain Join is lexical only: use JoinBeneath for outside data

  const std::pair<std::string, std::string> beneath[] = {
      {"../../etc/passwd", "/volume/d1/etc/passwd"},
      {"/etc/passwd", "/volume/d1/etc/passwd"},
      {"a/./b/../c", "/volume/d1/a/c"},
      {"", "/volume/d1"},
      {"..", "/volume/d1"},
      {"/", "/volume/d1"},
  };
  // The root ends in a slash here, so the rows also show that no doubled slash stays at the seam
  // and none at the end.
  for (const auto& [rel, want] : beneath) EXPECT_EQ(JoinBeneath("/volume/d1/", rel), want) << rel;
}

TEST(PathHost, FixedPathsMoveUnderTheHostRoot) {
  // Each row holds the host root, the fixed path and the result. In the last one /../etc is
  // cleaned to /etc before the root is put in front, so the climb does not remove sandbox.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/", "/etc/exports", "/etc/exports"},
      {"", "/etc/exports", "/etc/exports"},
      {"/run/sandbox", "/etc/exports", "/run/sandbox/etc/exports"},
      {"/run/sandbox/", "/volume1", "/run/sandbox/volume1"},
      {".run/tavsim/sandbox", "/srv/.tavix-drive", ".run/tavsim/sandbox/srv/.tavix-drive"},
      {"/run/sandbox", "/../etc", "/run/sandbox/etc"},
  };
  for (const auto& [root, fixed, want] : cases) EXPECT_EQ(HostPath(root, fixed), want) << root << " " << fixed;
}

TEST(PathSegment, NamesBecomeOneSafeSegment) {
  // The bool is IsSafeSegment's answer for the name as given. Where it is true, SafeSegment must
  // return the name unchanged.
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"Alice", true, "Alice"},
      {"Bob Smith (HR)", true, "Bob Smith (HR)"},
      {"", false, "_"},
      {".", false, "_"},
      {"..", false, "_"},
      {"a/b", false, "a_b"},
      {"../etc", false, ".._etc"},
      {"-rf", false, "_rf"},
      {std::string("a\0b", 3), false, "a_b"},
      {"a-b", true, "a-b"},
      {"..hidden", true, "..hidden"},
  };
  for (const auto& [in, safe, reduced] : cases) {
    EXPECT_EQ(IsSafeSegment(in), safe) << in;
    EXPECT_EQ(SafeSegment(in), reduced) << in;
    EXPECT_TRUE(IsSafeSegment(SafeSegment(in))) << in;
  }
}

}  // namespace
}  // namespace pellix::path
