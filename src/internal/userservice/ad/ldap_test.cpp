/*
 * Runs LDAPDirectory against a real slapd started on loopback with a small domain already loaded.
 * One server without TLS and one with a test certificate are each started once and shared by all
 * tests of their fixture, while each test builds its own LDAPDirectory with its own settings and
 * log. Several tests read the captured log as well as the result, because it alone shows whether a
 * bind fell back to no TLS or whether a password was written out. The last test needs no server:
 * it dials a port on which it starts nothing.
 */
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

// A single connection attempt, closed at once; Start repeats it until the server listens.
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

// A directory server of the distribution (slapd) on 127.0.0.1 and free ports, with the
// project's three-attribute schema and a small domain loaded before it starts; with TLS,
// a certificate for 127.0.0.1 from a test authority made here, on its plain port
// (StartTLS) and an LDAPS port.
struct Slapd {
  // Members are destroyed in reverse order, so the child goes before the ports and before the
  // directory that holds its database.
  pellix::testing::TempDir dir{"slapd"};
  pellix::testing::HeldPort plain;
  pellix::testing::HeldPort secure;
  std::optional<pellix::process::Child> child;
  std::string ca, other_ca;  // the server's authority, and one that signed nothing of it

  // A failed assertion ends this helper alone and marks the test as failed; the caller carries on
  // with its next step.
  static void Run(const std::string& name, std::vector<std::string> args) {
    pellix::process::Command c{.name = name, .args = std::move(args)};
    auto got = pellix::process::RunCombined(pellix::Context::Background(), c);
    ASSERT_TRUE(got) << name << ": " << got.error().message();
  }
  void MakeCertificates() {
    const std::string d = dir.path().string();
    // Makes two self-signed authorities. Just "ca" signs the server's certificate below, so a
    // client given "other" has a well-formed authority file that does not vouch for the server.
    for (const std::string ca_name : {"ca", "other"}) {
      Run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/" + ca_name + ".key", "-out",
                      d + "/" + ca_name + ".crt", "-days", "2", "-subj", "/CN=Tavix test " + ca_name});
    }
    Run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr",
                    "-subj", "/CN=127.0.0.1"});
    dir.Write("san.ext", "subjectAltName=IP:127.0.0.1\n");
    Run("openssl", {"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
                    "-CAcreateserial", "-out", d + "/server.crt", "-days", "2", "-extfile", d + "/san.ext"});
    ca = d + "/ca.crt";
    other_ca = d + "/other.crt";
  }
  // The order matters: certificates and configuration are written first, slapadd then fills the
  // database while no server has it open, and slapd starts last.
  void Start(bool tls) {
    const fs::path data = fs::path(TAVIX_AD_TESTDATA) / "ldap";
    const std::string d = dir.path().string();
    fs::create_directories(dir.path() / "db");
    std::string conf_text = fmt::format(R"(include /etc/ldap/schema/core.schema
include {}
pidfile {}/slapd.pid
modulepath /usr/lib/ldap
moduleload back_mdb
)",
                                        (data / "directory.schema").string(), d);
    // Without these lines the server has no certificate and cannot offer StartTLS, which the test
    // of the plain bind relies on. They are global settings and so stand before the "database"
    // line.
    if (tls) {
      MakeCertificates();
      conf_text += fmt::format("TLSCACertificateFile {}/ca.crt\nTLSCertificateFile {}/server.crt\nTLSCertificateKeyFile {}/server.key\n", d, d, d);
    }
    conf_text += fmt::format(R"(database mdb
suffix "dc=corp,dc=test"
rootdn "cn=admin,dc=corp,dc=test"
rootpw admin-secret
directory {}/db
maxsize 16777216
)",
                             d);
    const std::string conf = dir.Write("slapd.conf", conf_text).string();
    // Writes the entries straight into the database files, using the same configuration that the
    // server is then started with.
    Run("/usr/sbin/slapadd", {"-f", conf, "-l", (data / "directory.ldif").string()});
    std::string urls = fmt::format("ldap://127.0.0.1:{}/", plain.port());
    if (tls) urls += fmt::format(" ldaps://127.0.0.1:{}/", secure.port());
    // Any -d option, even with level 0, keeps slapd in the foreground, so the child process is the
    // server itself.
    auto started = pellix::process::Child::Start({.name = "/usr/sbin/slapd", .args = {"-f", conf, "-h", urls, "-d", "0"}});
    ASSERT_TRUE(started) << started.error().message();
    child.emplace(std::move(*started));
    // With TLS both ports must accept before a test may start; without it nothing listens on the
    // secure port, so that port is not asked.
    ASSERT_TRUE(pellix::testing::Eventually([&] { return Accepts(plain.port()) && (!tls || Accepts(secure.port())); }))
        << "slapd did not start";
  }
  // The port follows the flag. A test that sets `ssl` on the returned value afterwards therefore
  // keeps the plain port.
  zulmgo::ADConfig Config(bool ssl = false) const {
    return {.bind_dn = "cn=Join Admin,ou=People,dc=corp,dc=test",
            .host = "127.0.0.1",
            .port = ssl ? secure.port() : plain.port(),
            .ssl = ssl,
            .root_dn = "dc=corp,dc=test",
            .bind_password = "join-secret",
            .status = "ACTIVATED"};
  }
};

class LDAPServer : public ::testing::Test {
 protected:
  // One server serves the whole suite. The tests just read from it, so they do not depend on the
  // order they run in.
  static void SetUpTestSuite() {
    server_ = new Slapd();
    server_->Start(false);
  }
  static void TearDownTestSuite() { delete server_; }
  zulmgo::ADConfig Config() const { return server_->Config(); }
  static inline Slapd* server_ = nullptr;
  const pellix::Context ctx = pellix::Context::Background();
};

class LDAPTLSServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Slapd();
    server_->Start(true);
  }
  static void TearDownTestSuite() { delete server_; }
  static inline Slapd* server_ = nullptr;
  const pellix::Context ctx = pellix::Context::Background();
};

TEST_F(LDAPTLSServer, StartTLSAndLDAPSWithTheServersAuthority) {
  auto log = std::make_shared<pellix::logger::MemoryWriter>();
  LDAPDirectory ldap({.ca_file = server_->ca}, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log));
  // StartTLS first and then LDAPS, both with the same LDAPDirectory and authority file.
  for (bool ssl : {false, true}) {
    auto wg = ldap.Workgroup(ctx, "corp.test", server_->Config(ssl));
    ASSERT_TRUE(wg) << (ssl ? "LDAPS: " : "StartTLS: ") << wg.error().message();
    EXPECT_EQ(*wg, "CORP");
  }
  // The right workgroup alone would not prove that TLS was used, since a bind without it gives the
  // same answer. No warning in the log means that no such fall-back took place.
  for (const auto& line : log->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("does not offer StartTLS")));
}

TEST_F(LDAPTLSServer, ACertificateThatFailsVerificationFailsTheBind) {
  auto log = std::make_shared<pellix::logger::MemoryWriter>();
  // This authority did not sign the server's certificate, so verification must fail both ways.
  LDAPDirectory ldap({.ca_file = server_->other_ca}, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log));
  auto start_tls = ldap.Workgroup(ctx, "corp.test", server_->Config(false));
  ASSERT_FALSE(start_tls) << "no fall-back to a plain bind";
  // The prefix shows that the exchange stopped at the TLS step, before the password was sent.
  EXPECT_THAT(start_tls.error().message(), HasSubstr("ldap start tls"));
  EXPECT_FALSE(ldap.Workgroup(ctx, "corp.test", server_->Config(true)));
  for (const auto& line : log->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("does not offer StartTLS")));
}

TEST_F(LDAPServer, WorkgroupOfTheDomain) {
  LDAPDirectory ldap({}, pellix::logger::Discard());
  auto wg = ldap.Workgroup(ctx, "corp.test", Config());
  ASSERT_TRUE(wg) << wg.error().message();
  EXPECT_EQ(*wg, "CORP");
  // The search itself succeeds but matches nothing, and that is reported as an error rather than
  // as an empty name.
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
  // The keys are the console's ids, not the logon names: "jane" maps to "jane.doe". "none" and
  // "gone" appear neither here nor in `failed`, though one entry lacks the attribute and the other
  // does not exist. The map is sorted, so "bob" comes first.
  EXPECT_THAT(names->names, ElementsAre(Pair("bob", "bob"), Pair("jane", "jane.doe")));
  EXPECT_TRUE(names->failed.empty()) << "a missing entry is a genuine not found";
  // A DN the server refuses to search is a failed search: its stored name stays.
  auto bad = ldap.LogonNames(ctx, Config(), {{"odd", "cn=x,dc=elsewhere"}, {"jane", "cn=Jane Doe,ou=People,dc=corp,dc=test"}});
  ASSERT_TRUE(bad) << bad.error().message();
  // The refused DN comes first in the list, so finding "jane" shows that the loop goes on after a
  // failed search on the same connection.
  EXPECT_THAT(bad->names, ElementsAre(Pair("jane", "jane.doe")));
  // Names that would break the SMB user-name map are refused like a failed search.
  auto odd = ldap.LogonNames(ctx, Config(),
                             {{"mallory", "cn=Mallory,ou=People,dc=corp,dc=test"},
                              {"quoted", "cn=Quoted,ou=People,dc=corp,dc=test"},
                              {"bob", "cn=Bob,ou=People,dc=corp,dc=test"}});
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_THAT(odd->names, ElementsAre(Pair("bob", "bob")));
  // Both entries were found, but their names did not pass the character check, so the ids are
  // reported as failed and not as having no name.
  EXPECT_THAT(odd->failed, ::testing::UnorderedElementsAre("mallory", "quoted"));
}

TEST_F(LDAPServer, BindFailures) {
  auto log = std::make_shared<pellix::logger::MemoryWriter>();
  LDAPDirectory ldap({}, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log));
  auto wrong = Config();
  wrong.bind_password = "not-the-password";
  // The words after the prefix are the LDAP library's own text for the result code.
  EXPECT_EQ(ldap.Workgroup(ctx, "corp.test", wrong).error().message(), "ldap bind: Invalid credentials");
  auto empty = Config();
  empty.bind_password.clear();
  // Refused by Dial itself; no bind request goes out.
  EXPECT_EQ(ldap.Workgroup(ctx, "corp.test", empty).error().message(), "ldap bind: empty password");
  // The log is not empty here: this server has no StartTLS, so the first call wrote its warning,
  // and that line must not hold the password either.
  for (const auto& line : log->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("not-the-password")));
}

TEST_F(LDAPServer, AServerWithoutStartTLSGetsAPlainBindWarnedOnce) {
  auto log = std::make_shared<pellix::logger::MemoryWriter>();
  LDAPDirectory ldap({}, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log));
  ASSERT_TRUE(ldap.Workgroup(ctx, "corp.test", Config()));
  // A second connection with the same server and bind account. What has been warned about is kept
  // in the LDAPDirectory, so both calls must go through the same object for the count to stay at
  // one.
  ASSERT_TRUE(ldap.Workgroup(ctx, "corp.test", Config()));
  int warnings = 0;
  for (const auto& line : log->Lines()) warnings += line.find("does not offer StartTLS") != std::string::npos ? 1 : 0;
  EXPECT_EQ(warnings, 1);
  for (const auto& line : log->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("join-secret")));
}

TEST_F(LDAPServer, LDAPSToAPlainServerFails) {
  LDAPDirectory ldap({}, pellix::logger::Discard());
  auto tls = Config();
  // Set after Config() chose the port, so the TLS handshake is sent to the port that speaks plain
  // LDAP.
  tls.ssl = true;
  EXPECT_FALSE(ldap.Workgroup(ctx, "corp.test", tls));
}

TEST(LDAPDirectory, AServerThatIsDownFailsTheDial) {
  // Holds a port number on which this test starts no server.
  pellix::testing::HeldPort down;
  LDAPDirectory ldap({}, pellix::logger::Discard());
  // The root DN is left out; an empty one passes the DN check, so the call gets as far as
  // dialling.
  zulmgo::ADConfig cfg{.bind_dn = "cn=x", .host = "127.0.0.1", .port = down.port(), .bind_password = "p"};
  auto got = ldap.Workgroup(pellix::Context::Background(), "corp.test", cfg);
  ASSERT_FALSE(got);
  // The lost connection shows up at the first exchange with the server, and Dial reports it as a
  // dial failure, not as a server without StartTLS.
  EXPECT_THAT(got.error().message(), HasSubstr("ldap conn dial"));
}

}  // namespace
}  // namespace tavix::userservice::ad
