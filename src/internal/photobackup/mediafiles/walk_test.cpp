/*
 * Runs WalkTree over real temporary folders and IsAlreadyOrganized over a table of paths. The walk
 * tests build a small tree, record what the visit and error callbacks receive, and compare the
 * complete lists, so both a missing and an extra entry fail. They cover order, links, skipped
 * folders, failures from the visitor, an unreadable folder and a root that cannot be opened.
 */
#include "internal/photobackup/mediafiles/walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pellix/testing/temp_dir.h"

namespace tavix::photobackup {
namespace {

namespace fs = std::filesystem;

// dir_ is the tree that gets walked; outside_ holds link targets that lie beyond it.
class WalkTreeTest : public ::testing::Test {
 protected:
  void File(const std::string& rel) {
    // An ofstream does not create folders, so the parents must exist first.
    fs::create_directories((dir_.path() / rel).parent_path());
    std::ofstream(dir_.path() / rel) << "x";
  }
  pellix::testing::TempDir dir_;
  pellix::testing::TempDir outside_;
};

TEST_F(WalkTreeTest, LexicalOrderWithoutFollowingLinks) {
  File("b.jpg");
  File("a/2.jpg");
  File("a/1.jpg");
  File("C.jpg");
  std::ofstream(outside_.path() / "secret.jpg") << "s";
  fs::create_directory_symlink(outside_.path(), dir_.path() / "link");
  std::vector<std::string> seen;
  auto st = WalkTree(
      dir_.path().string(),
      [&](const WalkEntry& e) -> pellix::Result<WalkStep> {
        // The link mark is tested first, so an entry reported as a link gets "@" whatever is_dir
        // says.
        seen.push_back(e.rel + (e.info.is_symlink ? "@" : e.info.is_dir ? "/" : ""));
        return WalkStep::kContinue;
      },
      [](const std::string&, const pellix::Error& err) { return pellix::Status(pellix::Fail(err)); });
  ASSERT_TRUE(st) << st.error().message();
  // A folder comes directly before its contents. Had the link been followed, "/link/secret.jpg"
  // would appear at the end.
  EXPECT_EQ(seen, (std::vector<std::string>{"/C.jpg", "/a/", "/a/1.jpg", "/a/2.jpg", "/b.jpg", "/link@"}));
}

TEST_F(WalkTreeTest, SkippedFoldersAndVisitFailures) {
  // "." sorts before "x", so the skip is exercised before x.jpg ends the walk.
  File(".livephoto/id/v.mov");
  File("x.jpg");
  std::vector<std::string> seen;
  auto st = WalkTree(
      dir_.path().string(),
      [&](const WalkEntry& e) -> pellix::Result<WalkStep> {
        seen.push_back(e.rel);
        if (e.name == ".livephoto") return WalkStep::kSkipDir;
        if (e.name == "x.jpg") return pellix::Fail(pellix::Error("stop here"));
        return WalkStep::kContinue;
      },
      [](const std::string&, const pellix::Error&) { return pellix::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop here");
  EXPECT_EQ(seen, (std::vector<std::string>{"/.livephoto", "/x.jpg"}));
}

TEST_F(WalkTreeTest, UnreadableFolderGoesToTheErrorHandler) {
  // Permission bits do not stop root, so the folder would open and the handler would not be
  // called.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  File("locked/a.jpg");
  File("z.jpg");
  fs::permissions(dir_.path() / "locked", fs::perms::none);
  std::vector<std::string> errors, seen;
  auto st = WalkTree(
      dir_.path().string(),
      [&](const WalkEntry& e) -> pellix::Result<WalkStep> {
        seen.push_back(e.rel);
        return WalkStep::kContinue;
      },
      [&](const std::string& rel, const pellix::Error&) {
        errors.push_back(rel);
        return pellix::Ok();
      });
  // Restored before the checks, because a failing ASSERT_TRUE leaves the test at once.
  fs::permissions(dir_.path() / "locked", fs::perms::owner_all);
  ASSERT_TRUE(st);
  EXPECT_EQ(errors, std::vector<std::string>{"/locked"});
  // The locked folder is in both lists: its status comes from the parent, so it is visited before
  // the attempt to open it fails.
  EXPECT_EQ(seen, (std::vector<std::string>{"/locked", "/z.jpg"}));
}

TEST_F(WalkTreeTest, MissingRootIsNamed) {
  const std::string root = (dir_.path() / "nope").string();
  auto st = WalkTree(
      root, [](const WalkEntry&) -> pellix::Result<WalkStep> { return WalkStep::kContinue; },
      [](const std::string&, const pellix::Error&) { return pellix::Ok(); });
  ASSERT_FALSE(st);
  // Only the beginning is compared, since the cause after it is the system's own error text.
  EXPECT_TRUE(st.error().message().starts_with("cannot read backup root " + root + ": ")) << st.error().message();
  // A link as the root is not followed either.
  fs::create_directory_symlink(outside_.path(), dir_.path() / "rootlink");
  // The link's target is an existing folder, so it is the link itself that makes the open fail.
  EXPECT_FALSE(WalkTree(
      (dir_.path() / "rootlink").string(), [](const WalkEntry&) -> pellix::Result<WalkStep> { return WalkStep::kContinue; },
      [](const std::string&, const pellix::Error&) { return pellix::Ok(); }));
}

TEST(IsAlreadyOrganized, Table) {
  struct Case {
    std::string_view rel;
    bool want;
  };
  // "2023/11/x/a.jpg" is false because its third-last element is "11", and "2023/11" because it
  // has only two elements.
  const std::vector<Case> cases{{"2023/11/IMG_0.jpg", true}, {"Trip/2022/01/a.jpg", true}, {"2023/99/a.jpg", true},
                                {"IMG_1.jpg", false},         {"11/a.jpg", false},          {"2023/1/a.jpg", false},
                                {"202/11/a.jpg", false},      {"2023/11/x/a.jpg", false},   {"abcd/11/a.jpg", false},
                                {"2023/11", false}};
  for (const auto& c : cases) EXPECT_EQ(IsAlreadyOrganized(c.rel), c.want) << c.rel;
}

}  // namespace
}  // namespace tavix::photobackup
