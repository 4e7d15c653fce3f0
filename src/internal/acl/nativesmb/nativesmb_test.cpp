/*
 * Exercises the backend against the server of SmbdFixture: files are made directly in its data
 * folder and then reached through SMB, so both views of one object can be compared. The server is
 * shared by the BackendTest cases, which therefore work in folders of their own. SameObject and
 * the check of the credentials are tested without a server.
 */
#include "internal/acl/nativesmb/nativesmb.h"

#include <fstream>

#include <gtest/gtest.h>

#include "internal/acl/errors.h"
#include "internal/acl/mangle/mangle.h"
#include "internal/acl/nativesmb/smbd_fixture_test.h"

namespace tavix::acl::nativesmb {
namespace {

using testing::SmbdFixture;

class BackendTest : public ::testing::Test {
 protected:
  // One server serves the whole suite; the pointer is static because gtest makes a new BackendTest
  // for each test.
  static void SetUpTestSuite() { smbd_ = new SmbdFixture(); }
  static void TearDownTestSuite() { delete smbd_; }

  // Another password than the default gives a client whose login is refused. The options are
  // captured by value, since the provider is called after this function has returned.
  Client MakeClient(std::string password = testing::kPassword) {
    const auto opts = smbd_->Dial(password);
    return Client({.addr = "127.0.0.1:" + std::to_string(opts.port),
                   .creds = [opts] { return pellix::Result<ntlm::Credentials>(opts.creds); },
                   .data_root = [](std::string_view share) -> pellix::Result<std::string> {
                     // Only "data" has a local folder here, which matters just for names that need
                     // an alias.
                     if (share != "data") return pellix::Fail(pellix::Error("unknown share"));
                     return smbd_->data().string();
                   }});
  }
  // Made anew with each test object, so every test has its own 60 seconds.
  pellix::Context ctx_ = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(60)).first;
  static SmbdFixture* smbd_;
};
SmbdFixture* BackendTest::smbd_ = nullptr;

TEST_F(BackendTest, SessionReadsAndWritesByTarget) {
  std::filesystem::create_directories(smbd_->data() / "t1");
  std::ofstream(smbd_->data() / "t1" / "f.txt") << "abc";
  auto client = MakeClient();
  auto session = client.WithSession(ctx_);
  ASSERT_TRUE(session) << session.error().message();
  const Target file{"localhost", "data", "/t1/f.txt"};
  auto sd = (*session)->Get(ctx_, file);
  ASSERT_TRUE(sd) << sd.error().message();
  // The value includes the protected bit that is looked for again after the read below.
  sd->control = 0x9504;
  sd->dacl.aces = {{.type = ntacl::kAccessAllowed, .mask = ntacl::kMaskFull, .sid = sd->owner}};
  // Without options there is no propagation, so this goes straight to SetSD for the one file.
  ASSERT_TRUE((*session)->Set(ctx_, file, *sd, {}));
  // A one-off call of the client sees the write.
  auto again = client.Get(ctx_, file);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->control.Has(ntacl::kDACLProtected));
  EXPECT_EQ(again->dacl.aces, sd->dacl.aces);
  // The lent session shares the login and its close leaves the owner open.
  auto lent = (*session)->WithSession(ctx_);
  ASSERT_TRUE(lent);
  EXPECT_TRUE((*lent)->Close());
  // Reads the root over the owner's login after the lent session was closed.
  EXPECT_TRUE((*session)->Get(ctx_, {"localhost", "data", "/"}));
  EXPECT_TRUE((*session)->Close());
  // A second close succeeds, and the read after it fails because the session has no connection any
  // more.
  EXPECT_TRUE((*session)->Close());
  EXPECT_FALSE((*session)->Get(ctx_, file));
}

TEST_F(BackendTest, FailuresAreClassified) {
  auto client = MakeClient();
  auto wrong = MakeClient("wrong-password");
  auto dial = wrong.WithSession(ctx_);
  ASSERT_FALSE(dial);
  EXPECT_TRUE(dial.error().message().starts_with("nativesmb: dial 127.0.0.1:")) << dial.error().message();
  // A refused login is only wrapped with the address; it gets no service code.
  EXPECT_FALSE(FindCode(dial.error()));

  // The share is refused while it is being mounted, before any path is looked at.
  auto share = client.Get(ctx_, {"localhost", "no-such-drive", "/"});
  ASSERT_FALSE(share);
  EXPECT_TRUE(IsErrCode(share.error(), kDriveUnavailable)) << share.error().message();

  auto missing = client.Get(ctx_, {"localhost", "data", "/no/such/file"});
  ASSERT_FALSE(missing);
  // The server's status has to be found through the wrapping that puts the path in front.
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().message();
  EXPECT_TRUE(missing.error().message().starts_with("nativesmb: get /no/such/file"));

  auto dis = client.DisableInheritance(ctx_, {"localhost", "data", "/"});
  ASSERT_FALSE(dis);
  EXPECT_TRUE(IsErrCode(dis.error(), kNotSupported));
}

// Names SMB cannot carry go through their aliases, checked against the local object.
TEST_F(BackendTest, AliasedNamesAreReachedAndChecked) {
  std::filesystem::create_directories(smbd_->data() / "t3");
  // A colon is allowed in a local file name but not in an SMB one, so this name has to go by its
  // alias.
  std::ofstream(smbd_->data() / "t3" / "a:b.txt") << "12345";
  auto client = MakeClient();
  auto sd = client.Get(ctx_, {"localhost", "data", "/t3/a:b.txt"});
  // Success means that the alias and the local file agreed in kind, size and times.
  ASSERT_TRUE(sd) << sd.error().message();


  // The alias leads to another object than the local name: refused, nothing is read.
  // Here the drive's folder as the service sees it holds a file of another size.
  std::filesystem::create_directories(smbd_->data() / "mirror" / "t3");
  // One byte here against five in the served file, so the sizes differ whatever the times are.
  std::ofstream(smbd_->data() / "mirror" / "t3" / "a:b.txt") << "1";
  // The server still serves the data folder, while data_root points at the mirror: the alias and
  // the local name now lead to two different files.
  Client mirror({.addr = "127.0.0.1:" + std::to_string(smbd_->Dial().port),
                 .creds = [] { return pellix::Result<ntlm::Credentials>(smbd_->Dial().creds); },
                 .data_root = [](std::string_view) -> pellix::Result<std::string> {
                   return (smbd_->data() / "mirror").string();
                 }});
  auto collided = mirror.Get(ctx_, {"localhost", "data", "/t3/a:b.txt"});
  ASSERT_FALSE(collided);
  EXPECT_TRUE(IsErrCode(collided.error(), kNameCollision)) << collided.error().message();
  // The message quotes the alias that was tried, with the folder t3 left as it is.
  EXPECT_TRUE(collided.error().message().starts_with("nativesmb: alias \"t3/" + mangle::Alias("a:b.txt")))
      << collided.error().message();
}

TEST(SameObjectTest, ComparesKindSizeAndTimes) {
  constexpr std::int64_t kEpoch = 116444736000000000LL;
  wire::CreateResponse smb;
  smb.end_of_file = 5;
  smb.last_write_time = static_cast<std::uint64_t>(kEpoch + 10'000'000);  // 1 s after the epoch
  smb.creation_time = static_cast<std::uint64_t>(kEpoch + 20'000'000);
  // The odd 50 and 99 ns are below one tick and are dropped: 1000000050 compares as 1000000000,
  // and 2000000099 as 2000000000, which are the server's 1 s and 2 s.
  LocalStat local{.is_dir = false, .size = 5, .mtime_ns = 1'000'000'050, .btime_ns = 2'000'000'099, .has_btime = true};
  EXPECT_TRUE(SameObject(local, smb));
  // Each case changes a matching pair in one respect. Adding 100 ns is exactly one tick, the
  // smallest difference that counts: 1000000150 compares as 1000000100 and no longer matches.
  struct Case {
    const char* name;
    std::function<void(LocalStat&, wire::CreateResponse&)> change;
    bool same;
  } cases[] = {
      {"size differs", [](auto& l, auto&) { l.size = 6; }, false},
      {"kind differs", [](auto&, auto& s) { s.attributes = 0x10; }, false},
      {"mtime differs", [](auto& l, auto&) { l.mtime_ns += 100; }, false},
      {"birth differs", [](auto& l, auto&) { l.btime_ns += 100; }, false},
      {"no birth time, file", [](auto& l, auto&) { l.has_btime = false; }, true},
      {"no birth time, folder", [](auto& l, auto& s) { l.has_btime = false, l.is_dir = true, s.attributes = 0x10; }, false},
      {"folders ignore size", [](auto& l, auto& s) { l.is_dir = true, s.attributes = 0x10, l.size = 4096; }, true},
  };
  for (const auto& c : cases) {
    // Fresh copies, so that a change does not carry over into the next case.
    LocalStat l = local;
    wire::CreateResponse s = smb;
    c.change(l, s);
    EXPECT_EQ(SameObject(l, s), c.same) << c.name;
  }
}

// A client without a credentials provider could open no session: it is refused when made.
TEST(NativeSMBClient, WithoutCredentialsIsRefusedByName) {
  try {
    // The constructor itself has to throw; the line after it is reached only if it did not.
    Client c(ClientOptions{.addr = "127.0.0.1:445"});
    ADD_FAILURE() << "client made";
  } catch (const pellix::MissingDependency& e) {
    // The message names both the struct and the missing member, so the wiring mistake can be found
    // from the text alone.
    EXPECT_NE(std::string(e.what()).find("acl::nativesmb::ClientOptions.creds is required"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tavix::acl::nativesmb
