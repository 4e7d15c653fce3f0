#include "internal/userservice/ad/ldap.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "pellix/logger/logger.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::userservice::ad {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

namespace fs = std::filesystem;

bool Accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// A directory server of the distribution (slapd) on 127.0.0.1 and a free port, with the
// project's three-attribute schema and a small domain loaded before it starts.
class LDAPServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new pellix::testing::TempDir("slapd");
    const fs::path data = fs::path(TAVIX_AD_TESTDATA) / "ldap";
    fs::create_directories(dir_->path() / "db");
    const std::string conf = dir_->Write("slapd.conf", fmt::format(R"(include /etc/ldap/schema/core.schema
include {}
pidfile {}/slapd.pid
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
suffix "dc=corp,dc=test"
rootdn "cn=admin,dc=corp,dc=test"
rootpw admin-secret
directory {}/db
maxsize 16777216
)",
                                                                 (data / "directory.schema").string(),
                                                                 dir_->path().string(), dir_->path().string()))
                                 .string();
    pellix::process::Command add{.name = "/usr/sbin/slapadd",
                                 .args = {"-f", conf, "-l", (data / "directory.ldif").string()}};
    auto loaded = pellix::process::RunCombined(pellix::Context::Background(), add);
    ASSERT_TRUE(loaded) << loaded.error().message();
    held_ = new pellix::testing::HeldPort();
    pellix::process::Command run{
        .name = "/usr/sbin/slapd",
        .args = {"-f", conf, "-h", fmt::format("ldap://127.0.0.1:{}/", held_->port()), "-d", "0"}};
    auto child = pellix::process::Child::Start(run);
    ASSERT_TRUE(child) << child.error().message();
    server_ = new pellix::process::Child(std::move(*child));
    ASSERT_TRUE(pellix::testing::Eventually([] { return Accepts(held_->port()); })) << "slapd did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    delete held_;
    delete dir_;
  }
  zulmgo::ADConfig Config() const {
    return {.bind_dn = "cn=Join Admin,ou=People,dc=corp,dc=test",
            .host = "127.0.0.1",
            .port = held_->port(),
            .ssl = false,
            .root_dn = "dc=corp,dc=test",
            .bind_password = "join-secret",
            .status = "ACTIVATED"};
  }

  static inline pellix::testing::TempDir* dir_ = nullptr;
  static inline pellix::testing::HeldPort* held_ = nullptr;
  static inline pellix::process::Child* server_ = nullptr;
  const pellix::Context ctx = pellix::Context::Background();
};

TEST_F(LDAPServer, WorkgroupOfTheDomain) {
  LDAPDirectory ldap({}, pellix::logger::Discard());
  auto wg = ldap.Workgroup(ctx, "corp.test", Config());
  ASSERT_TRUE(wg) << wg.error().message();
  EXPECT_EQ(*wg, "CORP");
  EXPECT_EQ(ldap.Workgroup(ctx, "other.test", Config()).error().message(), "ldap search: empty result");
  // A value that would widen the filter is taken as it is.
  EXPECT_EQ(ldap.Workgroup(ctx, "*", Config()).error().message(), "ldap search: empty result");
}

TEST_F(LDAPServer, LogonNamesOfTheListedEntries) {
  LDAPDirectory ldap({}, pellix::logger::Discard());
  auto names = ldap.LogonNames(ctx, Config(),
                               {{"jane", "cn=Jane Doe,ou=People,dc=corp,dc=test"},
                                {"bob", "cn=Bob,ou=People,dc=corp,dc=test"},
                                {"none", "cn=No Logon,ou=People,dc=corp,dc=test"},
                                {"gone", "cn=Gone,ou=People,dc=corp,dc=test"}});
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_THAT(names->names, ElementsAre(Pair("bob", "bob"), Pair("jane", "jane.doe")));
  EXPECT_TRUE(names->failed.empty()) << "a missing entry is a genuine not found";
  // A DN the server refuses to search is a failed search: its stored name stays.
  auto bad = ldap.LogonNames(ctx, Config(), {{"odd", "cn=x,dc=elsewhere"}, {"jane", "cn=Jane Doe,ou=People,dc=corp,dc=test"}});
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_THAT(bad->names, ElementsAre(Pair("jane", "jane.doe")));
}

TEST_F(LDAPServer, BindFailures) {
  auto log = std::make_shared<pellix::logger::MemoryWriter>();
  LDAPDirectory ldap({}, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log));
  auto wrong = Config();
  wrong.bind_password = "not-the-password";
  EXPECT_EQ(ldap.Workgroup(ctx, "corp.test", wrong).error().message(), "ldap bind: Invalid credentials");
  auto empty = Config();
  empty.bind_password.clear();
  EXPECT_EQ(ldap.Workgroup(ctx, "corp.test", empty).error().message(), "ldap bind: empty password");
  for (const auto& line : log->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("not-the-password")));
}

TEST_F(LDAPServer, AServerWithoutStartTLSGetsAPlainBindWarnedOnce) {
  auto log = std::make_shared<pellix::logger::MemoryWriter>();
  LDAPDirectory ldap({}, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log));
  ASSERT_TRUE(ldap.Workgroup(ctx, "corp.test", Config()));
  ASSERT_TRUE(ldap.Workgroup(ctx, "corp.test", Config()));
  int warnings = 0;
  for (const auto& line : log->Lines()) warnings += line.find("does not offer StartTLS") != std::string::npos ? 1 : 0;
  EXPECT_EQ(warnings, 1);
  for (const auto& line : log->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("join-secret")));
}

TEST_F(LDAPServer, LDAPSToAPlainServerFails) {
  LDAPDirectory ldap({}, pellix::logger::Discard());
  auto tls = Config();
  tls.ssl = true;
  EXPECT_FALSE(ldap.Workgroup(ctx, "corp.test", tls));
}

TEST(LDAPDirectory, AServerThatIsDownFailsTheDial) {
  pellix::testing::HeldPort down;
  LDAPDirectory ldap({}, pellix::logger::Discard());
  zulmgo::ADConfig cfg{.bind_dn = "cn=x", .host = "127.0.0.1", .port = down.port(), .bind_password = "p"};
  auto got = ldap.Workgroup(pellix::Context::Background(), "corp.test", cfg);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("ldap conn dial"));
}

}  // namespace
}  // namespace tavix::userservice::ad
