/*
 * Runs the credentials manager against a real database table, the real codec and real files, with
 * only the account's password setter, the clock and the host name replaced. Most tests build a
 * manager from Opts, call Init and then compare what Get returns with the stored row, the setter's
 * calls and the file. Back-off waits pass only when a test advances the fake clock, so a second
 * call without an advance is surely inside the wait. Managers made one after another in a test
 * share the table and the file, which is how a restart is played.
 */
#include "internal/acl/cred/cred.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/fileio/fileio.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::acl::cred {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Records the call before it refuses, so a test can read the password that was turned down and
// look for it later.
class FakePasswd final : public PasswdSetter {
 public:
  pellix::Status UserPasswd(const pellix::Context&, const std::string& username, const std::string& password) override {
    std::lock_guard lock(mu);
    calls.push_back({username, password});
    if (refuse) return pellix::Failf("passwd refused");
    return pellix::Ok();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  bool refuse = false;
};

// 32 bytes ("ABCABC…AB") in Base64, the key file's form.
std::string TestKey() {
  std::string out;
  for (int i = 0; i < 10; ++i) out += "QUJD";
  return out + "QUI=";
}

// The service account over a migrated database, the real password codec and a fake
// configuration service.
class CredManagerTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Each test starts without a stored password, so its first Init takes the path that makes one.
    Exec("DELETE FROM drive_secrets");
    const std::string key = (dir_.path() / "decrypt.key").string();
    std::ofstream(key) << TestKey() << "\n";
    secret_ = std::shared_ptr<const secretpassword::SecretPassword>(
        secretpassword::NewSecretPassword([] { return std::string("00:11:22:33:44:55"); }, key));
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  }

  // The default command prints the name with blanks around it and in lower case, so a domain of
  // "TAVNAS" proves both the trimming and the upper case. Opts reads secret_ when it is called; a
  // test that swaps the codec must do so first.
  Options Opts(std::vector<std::string> netbios = {"/bin/echo", " tavnas "}) {
    return Options{.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
                   .db = Db(),
                   .passwd = passwd_,
                   .secret = secret_,
                   .path = Path(),
                   .netbios_command = std::move(netbios),
                   .hostname = [] { return pellix::Result<std::string>("nas-box.example.com"); },
                   .clock = &clock_};
  }
  std::string Path() const { return (dir_.path() / "assets" / "secret" / "smb-admin.creds").string(); }
  std::string Stored() {
    auto rows = Strings("SELECT encode(message, 'hex') FROM drive_secrets WHERE id = '" + std::string(kSecretID) + "'");
    return rows.empty() ? "" : rows[0];
  }
  // Opens the stored row with the codec itself, apart from the manager. A missing row and a
  // message that does not open both give empty text, which cannot equal a real 32-character
  // password.
  std::string Opened() {
    auto row = Db()->QueryRow(pellix::Context::Background(), "SELECT message FROM drive_secrets WHERE id = $1::uuid",
                              std::string(kSecretID));
    if (!row || !*row) return "";
    auto blob = (**row)[0].Blob();
    if (!blob) return "";
    secretpassword::Bytes b;
    for (std::byte c : *blob) b.push_back(std::to_integer<std::uint8_t>(c));
    auto opened = secret_->Decrypt(b);
    return opened ? *opened : "";
  }
  std::string File() {
    auto got = pellix::fileio::ReadFile(Path());
    return got ? *got : "";
  }
  void NoPasswordLogged(const std::string& password) {
    // Every line contains the empty string, so an empty password would make the check below fail
    // for the wrong reason.
    ASSERT_FALSE(password.empty());
    for (const auto& l : lines_->Lines()) EXPECT_THAT(l, Not(HasSubstr(password)));
  }

  pellix::testing::TempDir dir_;
  std::shared_ptr<const secretpassword::SecretPassword> secret_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::shared_ptr<FakePasswd> passwd_ = std::make_shared<FakePasswd>();
  pellix::clock::FakeClock clock_;
};

TEST_F(CredManagerTest, FirstStartMakesTheAccountAndTheFileAndTheSecondReusesIt) {
  Manager first(Opts());
  first.Init();
  const Credentials c = first.Get();
  EXPECT_EQ(c.username, "tavix-drive-admin");
  EXPECT_EQ(c.domain, "TAVNAS");
  EXPECT_EQ(c.password.size(), 32u);
  EXPECT_EQ(Opened(), c.password);
  ASSERT_EQ(passwd_->calls.size(), 1u);
  EXPECT_EQ(passwd_->calls[0], (std::pair<std::string, std::string>{"tavix-drive-admin", c.password}));
  EXPECT_EQ(File(), "username=tavix-drive-admin\npassword=" + c.password + "\ndomain=TAVNAS\n");
  struct stat st{};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() / "assets" / "secret").c_str(), &st), 0);
  // The folder's mode is checked apart from the file's: 0700 lets the owner enter it, while the
  // file has 0600 without the execute bit.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string stored = Stored();
  Manager second(Opts());
  second.Init();
  EXPECT_EQ(second.Get(), c);
  // Comparing the stored bytes, not the opened password, shows that the second start wrote no new
  // message.
  EXPECT_EQ(Stored(), stored) << "a usable secret is never sealed again";
  EXPECT_EQ(passwd_->calls.size(), 2u) << "every start sets the password on the account";
  NoPasswordLogged(c.password);
}

TEST_F(CredManagerTest, AnUnusableStoredSecretIsReplacedWithoutAnError) {
  // Each text is stored as a message that the codec cannot open. The manager must take that as a
  // reason to make a new password, not as a failure, and the new row must open to what Get
  // returns.
  for (const char* hex : {"", "0102", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0011223344"}) {
    SCOPED_TRACE(hex);
    Exec("DELETE FROM drive_secrets");
    Exec("INSERT INTO drive_secrets (id, message) VALUES ($1::uuid, decode($2, 'hex'))", std::string(kSecretID),
         std::string(hex));
    Manager m(Opts());
    m.Init();
    const Credentials c = m.Get();
    EXPECT_EQ(c.password.size(), 32u);
    EXPECT_EQ(Opened(), c.password);
  }
}

TEST_F(CredManagerTest, TheDomainFallsBackToTheHostNameAndThenToNothing) {
  struct Case {
    std::vector<std::string> netbios;
    std::optional<std::string> host;
    std::string domain;
  };
  // The commands cover three ways to get no name: one exits with failure, one succeeds but prints
  // nothing, and one cannot be started. The 21-letter host is cut to 15 letters, and a failing
  // host name as well leaves the domain empty while the file is still written.
  const Case cases[] = {
      {{"/bin/false"}, "nas-box.example.com", "NAS-BOX"},
      {{"/bin/true"}, "averyveryverylonghost", "AVERYVERYVERYLO"},
      {{"/nonexistent/testparm"}, "short", "SHORT"},
      {{"/bin/false"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto o = Opts(c.netbios);
    o.hostname = [h = c.host]() -> pellix::Result<std::string> {
      if (!h) return pellix::Failf("no host name");
      return *h;
    };
    Manager m(std::move(o));
    m.Init();
    EXPECT_EQ(m.Get().domain, c.domain);
    EXPECT_THAT(File(), HasSubstr("\ndomain=" + c.domain + "\n"));
  }
}

TEST_F(CredManagerTest, ARefusedPasswordKeepsNothingAndIsRetriedAfterTheBackOff) {
  passwd_->refuse = true;
  Manager m(Opts());
  m.Init();
  // Init's failure has set next_attempt_ ahead of the fake clock, which stands still, so Get
  // returns the empty credentials and the setter sees one call.
  EXPECT_EQ(m.Get(), Credentials{}) << "within the back-off no new attempt is made";
  EXPECT_EQ(passwd_->calls.size(), 1u);
  EXPECT_EQ(File(), "") << "the file is written only once the account has the password";
  const std::string refused = passwd_->calls[0].second;
  EXPECT_EQ(Opened(), refused) << "the new password stays committed";

  passwd_->refuse = false;
  // Two minutes is more than the one-minute maximum of the default retry policy, so the wait is
  // over.
  clock_.Advance(std::chrono::minutes(2));
  const Credentials c = m.Get();
  // The same password comes back because the retry opens the row committed by the first attempt.
  EXPECT_EQ(c.password, refused);
  EXPECT_EQ(passwd_->calls.size(), 2u);
  EXPECT_THAT(File(), HasSubstr("password=" + refused + "\n"));
  NoPasswordLogged(refused);
}

// The account is usable before the console reports its MAC address (which may never
// come): a password is made, set on the account and written to the file at once, and
// sealed into the table once the MAC is known; a start after that reuses it.
TEST_F(CredManagerTest, TheAccountIsUsableBeforeTheConsoleMacIsKnownAndSealedOnceItIs) {
  // The codec's callback reads this shared string at each call, so a later assignment reaches the
  // codec the manager already holds.
  auto mac = std::make_shared<std::string>();
  secret_ = std::shared_ptr<const secretpassword::SecretPassword>(
      secretpassword::NewSecretPassword([mac] { return *mac; }, (dir_.path() / "decrypt.key").string()));
  Manager m(Opts());
  m.Init();
  // This call also makes the first try at sealing, which fails without the MAC and sets
  // next_seal_; the credentials are returned all the same.
  const Credentials c = m.Get();
  EXPECT_EQ(c.username, "tavix-drive-admin");
  ASSERT_EQ(c.password.size(), 32u) << "the codec's form: 24 random bytes in Base64";
  ASSERT_EQ(passwd_->calls.size(), 1u);
  EXPECT_EQ(passwd_->calls[0], (std::pair<std::string, std::string>{"tavix-drive-admin", c.password}));
  EXPECT_EQ(File(), "username=tavix-drive-admin\npassword=" + c.password + "\ndomain=TAVNAS\n");
  EXPECT_EQ(Stored(), "") << "nothing can be sealed without the MAC";
  for (const auto& l : lines_->Lines()) EXPECT_THAT(l, Not(HasSubstr("error"))) << l;

  // Still no MAC: the same password stays in use, not sealed.
  clock_.Advance(std::chrono::minutes(2));
  // The wait has run out, so sealing is tried and fails once more, which sets a new wait from the
  // advanced time.
  EXPECT_EQ(m.Get(), c);
  EXPECT_EQ(Stored(), "");
  // The MAC arrives: the password in use is sealed, the account keeps it.
  *mac = "00:11:22:33:44:55";
  // Needed although the MAC is there: the failed try above set another wait, and Get does not call
  // Seal before it ends.
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_EQ(m.Get(), c);
  EXPECT_EQ(Opened(), c.password);
  // Sealing writes only the table row; the setter still has its one call from Init.
  EXPECT_EQ(passwd_->calls.size(), 1u);
  Manager again(Opts());
  again.Init();
  // A new manager holds nothing in memory, so an equal password can only have come from the sealed
  // row.
  EXPECT_EQ(again.Get(), c);
  EXPECT_EQ(passwd_->calls.back().second, c.password);
  NoPasswordLogged(c.password);
}

TEST(CredText, NetbiosNames) {
  EXPECT_EQ(NetbiosOfHostname("nas.local"), "NAS");
  EXPECT_EQ(NetbiosOfHostname("abcdefghijklmnopqrst"), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(NetbiosOfHostname(""), "");
  // An empty domain keeps its line, so the file has three lines in each case.
  EXPECT_EQ(CredsFileText({"u", "p", ""}), "username=u\npassword=p\ndomain=\n");
}

// A manager made without the users table, the account's password setter or the sealing
// key is refused by name: the service account could be neither made nor kept.
TEST_F(CredManagerTest, ManagerWithoutACollaboratorIsRefusedByName) {
  struct Case {
    std::string member;
    std::function<void(Options&)> drop;
  };
  const std::vector<Case> cases = {
      {"db", [](Options& o) { o.db.reset(); }},
      {"passwd", [](Options& o) { o.passwd.reset(); }},
      {"secret", [](Options& o) { o.secret.reset(); }},
  };
  for (const auto& c : cases) {
    // Options are built afresh for each case, so just the one dropped member is missing and the
    // message can name no other.
    auto o = Opts();
    c.drop(o);
    try {
      Manager m(std::move(o));
      // Reached only when the constructor did not throw, which would let a manager exist without
      // something it needs.
      ADD_FAILURE() << c.member << ": manager made";
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("acl::cred::Options." + c.member + " is required"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tavix::acl::cred
