#include "internal/acl/interfaces.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/tvpath/servicepath.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::acl {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class SystemAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write(dir_.path() / "etc/passwd",
          "root:x:0:0:root:/root:/bin/bash\n"
          "jane:x:2001:100:Jane:/home/jane:/bin/sh\n"
          "not a passwd line\n");
    Write(dir_.path() / "etc/group", "root:x:0:\nstaff:x:100:jane,bob\n");
    tvpath::SetHostRoot(dir_.path().string());
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  pellix::testing::TempDir dir_{"tavix-acl-accounts"};
  std::shared_ptr<LocalAccounts> accounts_ = SystemAccounts();
};

TEST_F(SystemAccountsTest, LookUpsReadTheFilesUnderTheHostRoot) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> uid;
  };
  for (const Case& c : {Case{"jane", 2001}, Case{"root", 0}, Case{"bob", std::nullopt}, Case{"not a passwd line", std::nullopt}}) {
    auto got = accounts_->UIDByName(c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.uid) << c.name;
  }
  struct IDCase {
    std::uint32_t id;
    std::optional<std::string> user;
    std::optional<std::string> group;
  };
  for (const IDCase& c : {IDCase{2001, "jane", std::nullopt}, IDCase{100, std::nullopt, "staff"}, IDCase{0, "root", "root"},
                          IDCase{4242, std::nullopt, std::nullopt}}) {
    auto user = accounts_->NameByUID(c.id);
    ASSERT_TRUE(user) << c.id << ": " << user.error().message();
    EXPECT_EQ(*user, c.user) << c.id;
    auto group = accounts_->GroupNameByGID(c.id);
    ASSERT_TRUE(group) << c.id << ": " << group.error().message();
    EXPECT_EQ(*group, c.group) << c.id;
  }
}

TEST_F(SystemAccountsTest, UnreadableFilesAreFailuresNotMissingAccounts) {
  pellix::testing::TempDir empty{"tavix-acl-accounts-empty"};
  tvpath::SetHostRoot(empty.path().string());
  EXPECT_FALSE(accounts_->UIDByName("jane"));
  EXPECT_FALSE(accounts_->NameByUID(2001));
  EXPECT_FALSE(accounts_->GroupNameByGID(100));
}

}  // namespace
}  // namespace tavix::acl
