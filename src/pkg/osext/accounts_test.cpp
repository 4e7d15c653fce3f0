/*
 * Checks the line parsers on their own, then the look-ups against passwd and group files written
 * under a temporary root, so the machine's own accounts play no part. Both file tests end with a
 * root that lacks the files, where a look-up must fail rather than answer.
 */
#include "pkg/osext/accounts.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::osext {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOkAndHolds;

TEST(AccountFilesLines, PasswdAndGroupLines) {
  EXPECT_EQ(ParsePasswdLine("qxshd-abc:x:2001:2001::/home/qxshd-abc:/usr/sbin/nologin"),
            (Account{"qxshd-abc", 2001, 2001, "/home/qxshd-abc", "/usr/sbin/nologin"}));
  // Besides the blank and the comment, each line breaks one rule: too few or too many fields, no
  // name, or an id that is negative, has trailing letters, is empty or does not fit uid_t
  // (99999999999 is above 4294967295).
  for (const char* bad : {"", "# comment", "a:x:1:1::/h", "a:x:1:1::/h:/s:extra", ":x:1:1::/h:/s", "a:x:-1:1::/h:/s",
                          "a:x:1x:1::/h:/s", "a:x::1::/h:/s", "a:x:99999999999:1::/h:/s"}) {
    EXPECT_EQ(ParsePasswdLine(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseGroupLine("users:x:100:ann,bob"), (GroupEntry{"users", 100, {"ann", "bob"}}));
  EXPECT_EQ(ParseGroupLine("empty:x:101:"), (GroupEntry{"empty", 101, {}}));
  for (const char* bad : {"", "g:x:1", "g:x:one:", ":x:1:", "g:x:1:a:b"}) EXPECT_EQ(ParseGroupLine(bad), std::nullopt) << bad;
}

TEST(AccountFiles, LookUpsReadTheFilesUnderTheRootEachTime) {
  pellix::testing::TempDir root;
  std::filesystem::create_directories(root.path() / "etc");
  // Each stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the next look-up.
  auto write = [&](const std::string& passwd, const std::string& group) {
    std::ofstream(root.path() / "etc/passwd") << passwd;
    std::ofstream(root.path() / "etc/group") << group;
  };
  write("root:x:0:0:root:/root:/bin/sh\nbroken line\nann:x:2000:2000::/home/ann:/usr/sbin/nologin\n",
        "root:x:0:\nsmb:x:3000:ann\n");
  // The trailing slash must not upset the joined paths.
  AccountFiles files(root.path().string() + "/");
  EXPECT_THAT(files.UserID("ann"), IsOkAndHolds("2000"));
  EXPECT_THAT(files.UserName(0), IsOkAndHolds("root"));
  EXPECT_THAT(files.UserID("bob"), ErrorIs(pellix::kNotFound));
  EXPECT_THAT(files.HasUser("bob"), IsOkAndHolds(false));
  EXPECT_THAT(files.GroupByName("smb"), IsOkAndHolds(GroupEntry{"smb", 3000, {"ann"}}));
  EXPECT_THAT(files.GroupByID(7), ErrorIs(pellix::kNotFound));
  // An account made since is found by the next look-up.
  write("bob:x:2001:2001::/home/bob:/bin/false\n", "");
  EXPECT_THAT(files.UserID("bob"), IsOkAndHolds("2001"));
  EXPECT_THAT(files.HasUser("ann"), IsOkAndHolds(false));
  auto users = files.Users();
  ASSERT_TRUE(users);
  // The text ends in a newline, so the last piece after the split is empty and must not count as
  // an account.
  EXPECT_EQ(users->size(), 1u);
  // A root without the files is a failure, not an empty database.
  AccountFiles nowhere((root.path() / "missing").string());
  // The Result itself is false here, which means a failure; a missing user would be a good Result
  // that holds false.
  EXPECT_FALSE(nowhere.HasUser("ann"));
  EXPECT_FALSE(nowhere.UserID("ann"));
}

TEST(AccountFiles, ANameIsHeldInAnyCase) {
  pellix::testing::TempDir root;
  std::filesystem::create_directories(root.path() / "etc");
  std::ofstream(root.path() / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\nOlive:x:2000:2000::/home/Olive:/usr/sbin/nologin\n";
  std::ofstream(root.path() / "etc/group") << "root:x:0:\n";
  AccountFiles files(root.path().string() + "/");
  // A part of a name or a longer name is no match, nor is the empty name.
  const std::vector<std::pair<std::string, bool>> cases{
      {"olive", true}, {"OLIVE", true}, {"Olive", true}, {"ROOT", true}, {"oliv", false}, {"olives", false}, {"", false}};
  for (const auto& [name, held] : cases) EXPECT_THAT(files.HasUserInAnyCase(name), IsOkAndHolds(held)) << name;
  EXPECT_THAT(files.HasUser("olive"), IsOkAndHolds(false));  // the exact look-up stays exact
  AccountFiles nowhere((root.path() / "missing").string());
  EXPECT_FALSE(nowhere.HasUserInAnyCase("olive"));
}

}  // namespace
}  // namespace tavix::osext
