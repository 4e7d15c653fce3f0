/*
 * Tests owner and id look-ups, removal of whole trees through a folder descriptor, and the cache
 * of user names, on real files in temporary folders. The look-ups need the running user and root
 * to be in the system's database. The cache tests pass in their own look-up, backed by a map, so
 * the passwd file they write matters just for its status: a new answer takes a change of the map
 * and a rewrite of the file. Counting the look-ups shows which answers came from the cache.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "pellix/fileio/beneath.h"
#include "pellix/testing/deep_tree.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/osext/owner.h"
#include "pkg/osext/remove.h"

namespace tavix::osext {
namespace {

namespace fs = std::filesystem;

TEST(OsextOwner, NamesAndIds) {
  pellix::testing::TempDir dir("owner");
  const auto file = dir.Write("f", "x");
  auto mine = GetOwner(file.string());
  ASSERT_TRUE(mine) << mine.error().message();
  auto my_name = UserNameOfUID(::geteuid());
  ASSERT_TRUE(my_name) << my_name.error().message();
  EXPECT_EQ(*mine, *my_name);
  // O_PATH gives a descriptor that cannot be read from, yet its status, and so its owner, can be
  // had.
  pellix::fileio::UniqueFd fd(::open(file.c_str(), O_PATH | O_CLOEXEC));
  auto by_fd = GetOwnerFd(fd.get());
  ASSERT_TRUE(by_fd) << by_fd.error().message();
  EXPECT_EQ(*by_fd, *my_name);

  auto root = GetUserID("root");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, "0");
  EXPECT_EQ(GetUserIDInt("root"), 0);

  auto unknown = GetUserID("no-such-user-here");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(pellix::Is(unknown.error(), pellix::kNotFound));
  EXPECT_EQ(GetUserIDInt("no-such-user-here"), -1);
  auto missing = GetOwner((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), pellix::kNotFound));
  EXPECT_NE(missing.error().message().find("get owner, stat"), std::string::npos);
}

TEST(OsextRemoveAllAt, RemovesTreesAndNeverFollowsLinks) {
  pellix::testing::TempDir dir("remove");
  dir.Write("root/tree/a/b/c", "x");
  for (int i = 0; i < 5000; ++i) dir.Write("root/tree/many/" + std::to_string(i), "");
  const auto secret = dir.Write("outside/secret", "x");
  // One link lies inside the tree and the other is itself the target of a removal; both lead
  // outside, where the file must survive.
  fs::create_directory_symlink(dir / "outside", dir / "root/tree/a/link");
  fs::create_symlink(secret, dir / "root/file-link");
  pellix::fileio::UniqueFd root(::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);

  ASSERT_TRUE(RemoveAllAt(root.get(), "tree"));
  ASSERT_TRUE(RemoveAllAt(root.get(), "file-link"));
  EXPECT_FALSE(fs::exists(dir / "root/tree"));
  EXPECT_FALSE(fs::is_symlink(dir / "root/file-link"));
  EXPECT_TRUE(fs::exists(secret));
  // A name that is not there counts as removed.
  EXPECT_TRUE(RemoveAllAt(root.get(), "never-was"));

  // The name must be a single entry of the folder, so empty, dot and multi-part names are refused.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(RemoveAllAt(root.get(), bad)) << bad;

  // Deeper than allowed: refused, and what lies above stays.
  fs::path deep = dir / "root/deep";
  for (int i = 0; i < 6; ++i) deep /= "d";
  fs::create_directories(deep);
  // Six folders lie below "deep", which is past a limit of 3; the default limit takes them.
  EXPECT_FALSE(RemoveAllAt(root.get(), "deep", 3));
  EXPECT_TRUE(fs::exists(dir / "root/deep"));
  EXPECT_TRUE(RemoveAllAt(root.get(), "deep"));
  EXPECT_FALSE(fs::exists(dir / "root/deep"));
}

// A user's folders may nest deeper than the process has descriptors or a thread has
// stack (a chain made over SMB, say): such a tree still goes, files on every level with it.
TEST(OsextRemoveAllAt, ATreeDeeperThanTheDescriptorsReachGoes) {
  pellix::testing::TempDir dir("remove-deep");
  fs::create_directories(dir / "root");
  pellix::testing::MakeFolderChain(dir / "root/chain", 3000, [](int folder, int) {
    for (const char* f : {"f1", "f2"}) pellix::testing::WriteAt(folder, f, "");
  });
  pellix::fileio::UniqueFd root(::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  pellix::Status removed = pellix::Ok();
  {
    // With 64 descriptors for 3000 levels, a removal that kept one open for each level would fail.
    // The block ends the limit's scope before the checks below.
    pellix::testing::DescriptorLimit few(64);
    removed = RemoveAllAt(root.get(), "chain");
  }
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(dir / "root/chain"));
  EXPECT_TRUE(fs::exists(dir / "root"));
}

}  // namespace
}  // namespace tavix::osext

namespace tavix::osext {
namespace {

// Answers are kept while the user database's file stays as it was; any rewrite of it
// (another size, a renamed account written in place, a file replaced) asks again, and a
// failure other than "no such user" is never kept.
TEST(CachedUserNamesTest, AnswersHoldUntilTheUserDatabaseChanges) {
  pellix::testing::TempDir tmp("cached-names");
  const std::filesystem::path dir = tmp.path();
  const auto passwd = dir / "passwd";
  auto write = [&](const std::string& text) {
    std::ofstream(passwd, std::ios::trunc) << text;
  };
  write("ann:x:1001:\n");
  // What the look-up answers from; the cache reads none of the file's text.
  std::map<uid_t, std::string> db{{1001, "ann"}};
  int asked = 0;
  bool broken = false;
  CachedUserNames names(passwd.string(), [&](uid_t uid) -> pellix::Result<std::string> {
    ++asked;
    if (broken) return pellix::Fail(pellix::Error("too many open files"));
    auto it = db.find(uid);
    if (it == db.end()) return pellix::Fail(pellix::Error(pellix::kNotFound, "no such user"));
    return it->second;
  });
  EXPECT_EQ(names.Of(1001).value_or("?"), "ann");
  EXPECT_TRUE(pellix::Is(names.Of(1002).error(), pellix::kNotFound));
  EXPECT_EQ(names.Of(1001).value_or("?"), "ann");
  EXPECT_TRUE(pellix::Is(names.Of(1002).error(), pellix::kNotFound));
  // Four questions, two look-ups: "no such user" is kept as well as a name.
  EXPECT_EQ(asked, 2);

  struct Case {
    const char* name;
    std::function<void()> change;
    uid_t uid;
    std::string want;  // "" for no such user
  };
  // The cases build on each other, so their order matters. In the second the size stays the same,
  // as "ann" and "amy" are equally long, and the change shows in the file's times; in the third
  // the rename brings in another inode.
  const Case cases[] = {
      {"an account added", [&] { db[1002] = "bo"; write("ann:x:1001:\nbo:x:1002:\n"); }, 1002, "bo"},
      {"an account renamed in place, same size", [&] { db[1001] = "amy"; write("amy:x:1001:\nbo:x:1002:\n"); }, 1001, "amy"},
      {"the file replaced", [&] {
         db.erase(1002);
         const auto next = dir / "passwd.new";
         std::ofstream(next) << "amy:x:1001:\n";
         std::filesystem::rename(next, passwd);
       }, 1002, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)names.Of(c.uid);
    // The uid was asked just before, so an old answer is in the cache and would come back if the
    // change went unseen.
    c.change();
    auto got = names.Of(c.uid);
    if (c.want.empty()) {
      EXPECT_TRUE(!got && pellix::Is(got.error(), pellix::kNotFound));
    } else {
      EXPECT_EQ(got.value_or("?"), c.want);
    }
  }

  broken = true;
  write("amy:x:1001:\ncy:x:1003:\n");
  EXPECT_FALSE(names.Of(1003));
  broken = false;
  db[1003] = "cy";
  // The file is untouched since the failure, so a kept failure would come back here.
  EXPECT_EQ(names.Of(1003).value_or("?"), "cy");
}

// With a recheck time the file's status is read at most that often: a kept answer may
// lag a change of the file by that long, never longer, and a user not asked before is
// looked up at once.
TEST(CachedUserNamesTest, ARecheckTimeBoundsHowLongAnAnswerLags) {
  pellix::testing::TempDir tmp("cached-names-recheck");
  const auto passwd = tmp.path() / "passwd";
  std::ofstream(passwd) << "ann:x:1001:\n";
  std::map<uid_t, std::string> db{{1001, "ann"}};
  int asked = 0;
  auto clock = CachedUserNames::Clock::time_point{} + std::chrono::hours(1);
  CachedUserNames names(
      passwd.string(),
      [&](uid_t uid) -> pellix::Result<std::string> {
        ++asked;
        auto it = db.find(uid);
        if (it == db.end()) return pellix::Fail(pellix::Error(pellix::kNotFound, "no such user"));
        return it->second;
      },
      std::chrono::seconds(1), [&] { return clock; });
  EXPECT_EQ(names.Of(1001).value_or("?"), "ann");
  db = {{1001, "amy"}, {1002, "bo"}};
  // The file grows from 12 to 23 bytes, so its stamp differs, but with 999 ms gone the status is
  // not read again yet.
  std::ofstream(passwd, std::ios::trunc) << "amy:x:1001:\nbo:x:1002:\n";
  clock += std::chrono::milliseconds(999);
  EXPECT_EQ(names.Of(1001).value_or("?"), "ann") << "within the recheck time";
  EXPECT_EQ(asked, 1);
  // 1002 is not in the cache, so the status is read, the change is seen and the kept "ann" goes.
  // The recheck time starts again from here.
  EXPECT_EQ(names.Of(1002).value_or("?"), "bo") << "a user not kept is looked up";
  EXPECT_EQ(names.Of(1001).value_or("?"), "amy") << "that look-up read the file's new status";
  clock += std::chrono::milliseconds(500);
  db[1001] = "ada";
  // "ada" is as long as "amy"; the extra newline takes the size from 23 to 24, so the change does
  // not hang on the file's times alone.
  std::ofstream(passwd, std::ios::trunc) << "ada:x:1001:\nbo:x:1002:\n\n";
  EXPECT_EQ(names.Of(1001).value_or("?"), "amy") << "the file was read half a second ago";
  clock += std::chrono::milliseconds(500);
  // 500 + 500 ms is no longer less than the second allowed, so the status is read again.
  EXPECT_EQ(names.Of(1001).value_or("?"), "ada") << "the recheck time passed";
}

}  // namespace
}  // namespace tavix::osext
