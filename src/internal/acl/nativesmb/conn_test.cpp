/*
 * Drives Conn against a server run by SmbdFixture, and in the last test against a socket that
 * stays silent. The dialect test starts a server per case and follows one connection from login
 * through mount, reads and a write to logoff. The refusal tests share one server, but each dials
 * its own connection. Files are created directly in the fixture's data directory and then reached
 * through the share "data". Refusals are judged by the NT status carried in the error.
 */
#include "internal/acl/nativesmb/conn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/acl/nativesmb/smbd_fixture_test.h"
#include "internal/acl/ntacl/ntacl.h"

namespace tavix::acl::nativesmb {
namespace {

using testing::SmbdFixture;
using testing::SmbdOptions;

// The context is static, so the 60 seconds start at the first call and are shared by every later
// caller in the process: a test that begins 50 seconds in has 10 left.
pellix::Context Bounded() {
  static auto ctx = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(60));
  return ctx.first;
}

// An error without a server status gives 0, so comparing it with an expected failure status fails
// the check instead of reading an empty optional.
std::uint32_t StatusOrZero(const pellix::Error& e) { return StatusOf(e).value_or(0); }

// The server's options, then the dialect and signing state the client must end up with after Dial.
struct DialectCase {
  const char* name;
  SmbdOptions server;
  std::uint16_t dialect;
  bool signing;
};

class DialectTest : public ::testing::TestWithParam<DialectCase> {};

// Login, mount and descriptor read and write on each dialect, signed and unsigned.
TEST_P(DialectTest, ReadsAndWritesDescriptors) {
  const auto& c = GetParam();
  SmbdFixture smbd(c.server);
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // server is asked about the file.
  std::ofstream(smbd.data() / "file.txt") << "x";
  std::filesystem::create_directory(smbd.data() / "dir");
  auto ctx = Bounded();
  auto conn = Conn::Dial(ctx, smbd.Dial());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->dialect(), c.dialect);
  EXPECT_EQ((*conn)->signing(), c.signing);
  auto tree = (*conn)->TreeConnect(ctx, "data");
  ASSERT_TRUE(tree) << tree.error().message();

  for (const std::string path : {"", "file.txt", "dir"}) {
    auto bytes = (*conn)->QuerySecurity(ctx, *tree, path, 0x7);
    ASSERT_TRUE(bytes) << path << ": " << bytes.error().message();
    auto sd = ntacl::DecodeSD(*bytes);
    ASSERT_TRUE(sd) << sd.error().message();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(sd->owner.String().rfind("S-1-", 0), 0u) << path;
    EXPECT_TRUE(sd->control.Has(ntacl::kDACLPresent)) << path;
  }

  // A protected DACL written alone comes back with its control bits; the owner stays.
  auto before = ntacl::DecodeSD(*(*conn)->QuerySecurity(ctx, *tree, "file.txt", 0x7));
  ASSERT_TRUE(before);
  ntacl::SecurityDescriptor sd;
  sd.revision = 1;
  // 0x9504 is self-relative 0x8000, DACL protected 0x1000, auto-inherited 0x0400, auto-inherit
  // requested 0x0100 and DACL present 0x0004.
  sd.control = 0x9504;
  sd.owner = ntacl::MakeSID(1, {0});  // ignored: only the DACL is written
  sd.dacl.revision = 2;
  // The first entry reuses the owner SID just read, an account this server knows. Entry order
  // matters, because the lists are compared element by element below.
  sd.dacl.aces = {{.type = ntacl::kAccessAllowed, .flags = 0, .mask = ntacl::kMaskFull, .sid = before->owner},
                  {.type = ntacl::kAccessAllowed, .flags = 0, .mask = ntacl::kMaskRead, .sid = ntacl::MakeSID(1, {0})}};
  auto enc = ntacl::EncodeSD(sd);
  ASSERT_TRUE(enc);
  auto set = (*conn)->SetSecurity(ctx, *tree, "file.txt", wire::kDACLSecurity, *enc);
  ASSERT_TRUE(set) << set.error().message();
  auto after = ntacl::DecodeSD(*(*conn)->QuerySecurity(ctx, *tree, "file.txt", 0x7));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->control.Has(ntacl::kDACLProtected));
  EXPECT_TRUE(after->control.Has(ntacl::kDACLAutoInherited));
  // The descriptor sent named S-1-1-0 as owner, so an unchanged owner shows that the info bits
  // limited the write to the DACL.
  EXPECT_EQ(after->owner, before->owner);
  EXPECT_EQ(after->dacl.aces, sd.dacl.aces);

  EXPECT_TRUE((*conn)->TreeDisconnect(ctx, *tree));
  EXPECT_TRUE((*conn)->Logoff(ctx));
}

// The last argument names each case, giving for example
// Dialects/DialectTest.ReadsAndWritesDescriptors/smb21. GoogleTest accepts only letters, digits
// and underscores there, and names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Dialects, DialectTest,
    ::testing::Values(DialectCase{"smb21", {.max_protocol = "SMB2_10"}, wire::kDialect210, false},
                      DialectCase{"smb21_signed", {.signing = "mandatory", .max_protocol = "SMB2_10"}, wire::kDialect210, true},
                      DialectCase{"smb302", {}, wire::kDialect302, false},
                      DialectCase{"smb302_signed", {.signing = "mandatory"}, wire::kDialect302, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Files made by one test stay on the shared server for the next, so each test needs file names of
// its own.
class RefusalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { smbd_ = new SmbdFixture(); }
  static void TearDownTestSuite() { delete smbd_; }
  static SmbdFixture* smbd_;
};
SmbdFixture* RefusalTest::smbd_ = nullptr;

TEST_F(RefusalTest, WrongPasswordFailsTheLogin) {
  auto conn = Conn::Dial(Bounded(), smbd_->Dial("not-the-password"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(StatusOrZero(conn.error()), wire::kStatusLogonFailure) << conn.error().message();
  // The error text must not repeat the password that was tried.
  EXPECT_EQ(conn.error().message().find("not-the-password"), std::string::npos);
}

TEST_F(RefusalTest, ServerStatusesTravelWithTheError) {
  auto ctx = Bounded();
  auto conn = Conn::Dial(ctx, smbd_->Dial());
  ASSERT_TRUE(conn) << conn.error().message();
  auto missing_share = (*conn)->TreeConnect(ctx, "no-such-share");
  ASSERT_FALSE(missing_share);
  EXPECT_EQ(StatusOrZero(missing_share.error()), wire::kStatusBadNetworkName);
  EXPECT_TRUE(pellix::Is(missing_share.error(), kServerStatus));

  // Mounting on the same connection also shows that a refused mount leaves the session usable.
  auto tree = (*conn)->TreeConnect(ctx, "data");
  ASSERT_TRUE(tree);
  // A missing parent directory and a missing last component are refused with different statuses,
  // so both are tried.
  auto missing = (*conn)->QuerySecurity(ctx, *tree, "nothing/here.txt", 0x7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(StatusOrZero(missing.error()), wire::kStatusObjectPathNotFound);
  auto missing_file = (*conn)->QuerySecurity(ctx, *tree, "here.txt", 0x7);
  ASSERT_FALSE(missing_file);
  EXPECT_EQ(StatusOrZero(missing_file.error()), wire::kStatusObjectNameNotFound);
}

// Many reads on one session: the handles of the compounded chains are all closed and the
// credits keep flowing.
TEST_F(RefusalTest, ManyReadsOnOneSession) {
  std::ofstream(smbd_->data() / "many.txt") << "x";
  auto ctx = Bounded();
  auto conn = Conn::Dial(ctx, smbd_->Dial());
  ASSERT_TRUE(conn);
  auto tree = (*conn)->TreeConnect(ctx, "data");
  ASSERT_TRUE(tree);
  // Each read chains create, query and close, so 500 rounds send 1500 requests; a leaked handle or
  // lost credit per round would add up.
  for (int i = 0; i < 500; ++i) {
    auto bytes = (*conn)->QuerySecurity(ctx, *tree, "many.txt", 0x7);
    ASSERT_TRUE(bytes) << i << ": " << bytes.error().message();
  }
}

// A link in the share that leads out of it never gives its target's descriptor.
TEST_F(RefusalTest, LinksOutOfTheShareAreNotRead) {
  std::filesystem::create_symlink("/etc/passwd", smbd_->data() / "link");
  auto ctx = Bounded();
  auto conn = Conn::Dial(ctx, smbd_->Dial());
  ASSERT_TRUE(conn);
  auto tree = (*conn)->TreeConnect(ctx, "data");
  ASSERT_TRUE(tree);
  // Any error will do here; the status is not checked.
  EXPECT_FALSE((*conn)->QuerySecurity(ctx, *tree, "link", 0x7));
}

// A server that accepts and then says nothing: the dial ends with the caller's deadline.
TEST(ConnDeadlineTest, SilentServerEndsWithTheDeadline) {
  std::uint16_t port = 0;
  // Nobody calls accept: the kernel completes the TCP handshake from the listen backlog, so the
  // client connects and then waits for an answer.
  const int lfd = testing::LoopbackSocket(port, true);
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::milliseconds(300));
  auto conn = Conn::Dial(ctx, {.host = "127.0.0.1", .port = port, .creds = {.user = "u", .password = "p"}});
  ASSERT_FALSE(conn);
  // Checking the kind of error tells a real timeout from a dial that failed early for another
  // reason.
  EXPECT_TRUE(pellix::Is(conn.error(), pellix::kDeadlineExceeded)) << conn.error().message();
  ::close(lfd);
}

}  // namespace
}  // namespace tavix::acl::nativesmb
