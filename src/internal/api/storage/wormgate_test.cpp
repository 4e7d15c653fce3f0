// The write-once gate of pool deletion: which pools are kept, which need the owner's
// credentials, how re-authentication failures are answered, and that the password never
// reaches the log.
#include "internal/api/storage/wormgate.h"

#include <gtest/gtest.h>

#include "pellix/logger/logger.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::api::storage {
namespace {

// Hands out the same drives whatever pool is asked for, so a case is set up through drives alone.
// A set fail wins over the drives.
struct States final : WormStates {
  pellix::Result<std::vector<WormDriveState>> InPool(const pellix::Context&, const std::string&) const override {
    if (fail) return pellix::Failf("database down");
    return drives;
  }
  std::vector<WormDriveState> drives;
  bool fail = false;
};

struct Auth final : OwnerAuthenticator {
  pellix::Result<zulmgo::helper::UserList> Users() const override {
    model::TavosUser owner;
    owner.username = "Olive";
    owner.email = "olive@example.com";
    owner.roles = {{.system_key = "owner"}};
    model::TavosUser other;
    other.username = "mona";
    other.roles = {{.system_key = "manager"}};
    return std::make_shared<const std::vector<model::TavosUser>>(std::vector<model::TavosUser>{owner, other});
  }
  pellix::Status VerifyPassword(const std::string& account, const std::string& password) const override {
    // Counted before any outcome is chosen, so refused and rate-limited attempts count too. The
    // counter is mutable because this method is const.
    ++verified;
    // Tested before the password, so good credentials also end here when the limit is on.
    if (rate_limited) return pellix::Fail(zulmgo::kTooManyRequests);
    if ((account == "Olive" || account == "OLIVE@example.com" || account == "mona") && password == "right")
      return pellix::Ok();
    return pellix::Fail(zulmgo::kInvalidUsernameOrPassword);
  }
  mutable int verified = 0;
  bool rate_limited = false;
};

TEST(WormPoolDeleteGate, DecidesByTheDrivesAndTheCredentials) {
  // The compliance states differ from the unlocked one in a single flag each, so a refusal can be
  // put down to that flag.
  const WormDriveState unlocked_compliance{"Ledger", "compliance", false, false};
  const WormDriveState locked_compliance{"Ledger", "compliance", true, false};
  const WormDriveState immutable_compliance{"Ledger", "compliance", false, true};
  const WormDriveState enterprise{"Mail", "enterprise", false, false};
  const WormDeleteAuth good{"Olive", "right"}, by_mail{"OLIVE@example.com", "right"}, wrong{"Olive", "nope"},
      not_owner{"mona", "right"};
  struct Case {
    std::string what;
    std::vector<WormDriveState> drives;
    std::optional<WormDeleteAuth> cred;
    bool rate_limited = false;
    bool proceed;
    int status;
    std::string code;
  };
  // A verdict that proceeds carries status 0 and an empty code. In the locked case the pool also
  // holds an enterprise drive and the owner's good credentials, yet the compliance code is
  // expected: credentials do not lift a lock. Missing credentials, a wrong password and a
  // manager's good password share one code.
  const Case cases[] = {
      {"no WORM drive", {}, std::nullopt, false, true, 0, ""},
      {"unlocked compliance", {unlocked_compliance}, std::nullopt, false, true, 0, ""},
      {"locked compliance, even with the owner", {locked_compliance, enterprise}, good, false, false, 403,
       "E_WORM_COMPLIANCE_LOCKED"},
      {"immutable snapshot", {immutable_compliance}, good, false, false, 403, "E_WORM_COMPLIANCE_LOCKED"},
      {"enterprise without credentials", {enterprise}, std::nullopt, false, false, 403,
       "AUTHENTICATION_FAILED_INVALID_CREDENTIALS"},
      {"enterprise, wrong password", {enterprise}, wrong, false, false, 403, "AUTHENTICATION_FAILED_INVALID_CREDENTIALS"},
      {"enterprise, a manager's good password", {enterprise}, not_owner, false, false, 403,
       "AUTHENTICATION_FAILED_INVALID_CREDENTIALS"},
      {"enterprise, the owner", {enterprise}, good, false, true, 0, ""},
      {"enterprise, the owner's mail in other case", {enterprise}, by_mail, false, true, 0, ""},
      {"enterprise, rate limited", {enterprise}, good, true, false, 403, "AUTHENTICATION_RATE_LIMITED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own writer, at debug level, so the most detailed lines are searched as
    // well.
    auto lines = std::make_shared<pellix::logger::MemoryWriter>();
    auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines);
    States states;
    states.drives = c.drives;
    Auth auth;
    auth.rate_limited = c.rate_limited;
    auto v = WormPoolDeleteGate(*log, states, auth, "p1", c.cred);
    EXPECT_EQ(v.proceed, c.proceed);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.code, c.code);
    // This is a plain substring search, so a log message that used the word "right" in some other
    // sense would fail the test too.
    for (const auto& l : lines->Lines()) EXPECT_EQ(l.find("right"), std::string::npos) << l;
  }
  States down;
  // When the drives' states cannot be read, the gate must refuse. The message is a fixed text that
  // does not pass on "database down".
  down.fail = true;
  Auth auth;
  auto v = WormPoolDeleteGate(*pellix::logger::Discard(), down, auth, "p1", std::nullopt);
  EXPECT_FALSE(v.proceed);
  EXPECT_EQ(v.status, 503);
  EXPECT_EQ(v.message, "worm status unavailable, try again later");
}

TEST(WormPoolDeleteGate, ThePasswordIsCheckedEvenForAnAccountThatIsNoOwner) {
  Auth auth;
  auto st = CheckConsoleOwner(auth, WormDeleteAuth{"stranger", "right"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kInvalidOwnerCredentials));
  EXPECT_EQ(auth.verified, 1);
  // An empty password ends before VerifyPassword and has its own error, so the count stays at 1
  // from the call above.
  EXPECT_TRUE(pellix::Is(CheckConsoleOwner(auth, WormDeleteAuth{"Olive", ""}).error(), kOwnerAuthRequired));
  EXPECT_EQ(auth.verified, 1) << "nothing is asked without a password";
}

}  // namespace
}  // namespace tavix::api::storage
