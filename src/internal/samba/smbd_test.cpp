// Share closing against a private smbd: a client's tree connect to the share is gone from
// the server's status after the share is closed for everyone or for the client's user.
#include <sys/stat.h>

#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/acl/nativesmb/smbd_fixture_test.h"
#include "internal/samba/samba.h"
#include "pellix/testing/eventually.h"

namespace tavix::samba {
namespace {

namespace json = boost::json;
using acl::nativesmb::testing::SmbdFixture;

class SmbdShares : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "sudo and smbd's status need root";
    // The tools as the console runs them, pointed at this smbd's configuration.
    for (const char* tool : {"smbcontrol", "smbstatus"}) {
      const auto path = tools_dir_.path() / tool;
      std::ofstream(path) << fmt::format("#!/bin/sh\nexec /usr/bin/{} -s '{}' \"$@\"\n", tool, smbd_.conf());
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    // Found in the tool folders, as the restore's and the revoker's closings find them.
    tools_ = ToolsIn({tools_dir_.path().string(), "/usr/bin"});
    ASSERT_EQ(tools_.smbcontrol, (tools_dir_.path() / "smbcontrol").string());
    ASSERT_EQ(tools_.smbstatus, (tools_dir_.path() / "smbstatus").string());
  }
  // The shares the server holds tree connects to.
  std::vector<std::string> Connected() {
    auto out = pellix::process::RunOutput(pellix::Context::Background(),
                                          {.name = tools_.smbstatus, .args = {"--json"}});
    EXPECT_TRUE(out) << out.error().message();
    std::vector<std::string> shares;
    if (!out) return shares;
    auto v = json::parse(*out);
    if (const auto* tcons = v.as_object().if_contains("tcons"); tcons && tcons->is_object()) {
      for (const auto& [_, t] : tcons->as_object()) shares.emplace_back(t.at("service").as_string());
    }
    return shares;
  }
  std::unique_ptr<acl::nativesmb::Conn> Connect() {
    auto conn = acl::nativesmb::Conn::Dial(pellix::Context::Background(), smbd_.Dial());
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return nullptr;
    auto tree = (*conn)->TreeConnect(pellix::Context::Background(), "data");
    EXPECT_TRUE(tree) << tree.error().message();
    return std::move(*conn);
  }

  SmbdFixture smbd_;
  pellix::testing::TempDir tools_dir_{"smb-tools"};
  Tools tools_;
};

TEST_F(SmbdShares, ClosingAShareEndsItsTreeConnects) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Connected() == std::vector<std::string>{"data"}; }));
  // Another user's sessions are left alone.
  ASSERT_TRUE(CloseUserShare(pellix::Context::Background(), tools_, "data", {"nobody"}));
  EXPECT_EQ(Connected(), std::vector<std::string>{"data"});
  auto st = CloseUserShare(pellix::Context::Background(), tools_, "data", {"root"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(pellix::testing::Eventually([&] { return Connected().empty(); }));

  auto again = Connect();
  ASSERT_TRUE(again);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !Connected().empty(); }));
  st = CloseShare(pellix::Context::Background(), tools_, "data");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(pellix::testing::Eventually([&] { return Connected().empty(); }));
}

}  // namespace
}  // namespace tavix::samba
