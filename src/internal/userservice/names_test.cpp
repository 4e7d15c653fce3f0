// Account names are one name whatever their case: a user the identity service brings
// under a name another account holds in another case, or under a name the console keeps,
// gets no account of that name, and the holder's account keeps its password.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/userservice/fixture_test.h"
#include "internal/userservice/userservice.h"
#include "pkg/tvorm/orm.h"

namespace tavix::userservice {
namespace {

namespace json = boost::json;

class HeldNamesTest : public usertest::UserServiceTest {
 protected:
  // The log lines that name the refusal of `name`.
  std::size_t Refusals(const std::string& name) {
    const auto lines = lines_->Lines();
    return static_cast<std::size_t>(std::ranges::count_if(lines, [&](const std::string& l) {
      return l.find("(" + name + "): the name is held by") != std::string::npos;
    }));
  }
  std::vector<std::string> Folded(const json::object& accounts, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [held, v] : accounts) {
      std::string a(held), b(name);
      std::ranges::transform(a, a.begin(), ::tolower);
      std::ranges::transform(b, b.begin(), ::tolower);
      if (a == b) out.emplace_back(held);
    }
    return out;
  }
};

TEST(ReservedAccountNames, AnyCase) {
  struct Case {
    std::string_view name;
    bool reserved;
  };
  for (const Case& c : {Case{"tavix-drive-admin", true}, Case{"Tavix-Drive-Admin", true}, Case{"TAVIX-USER-ASSETS", true},
                        Case{"tavix-drive-backup", true}, Case{"Root", true}, Case{"NOBODY", true},
                        Case{"tavix-drive-admins", false}, Case{"olive", false}}) {
    EXPECT_EQ(IsReservedAccountName(c.name), c.reserved) << c.name;
  }
}

TEST_F(HeldNamesTest, AUserUnderANameHeldInAnotherCaseGetsNoAccountOfIt) {
  const Uuid olive = AddIdentityUser("olive", "Olive", "Olive-Pass-123");
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(olive), {}));
  ASSERT_EQ(Local(olive).username, "olive");
  Ctl({{"cmd", "configsvc.account"}, {"username", "tavix-drive-admin"}, {"password", "Service-Pass-1"}});
  const json::object before = Accounts();

  struct Case {
    std::string name;
    std::string holder;  // the holder named in the log
  };
  for (const Case& c : {Case{"OLIVE", "user olive"}, Case{"Olive", "user olive"}, Case{"Tavix-Drive-Admin", "the console"},
                        Case{"tavix-drive-admin", "the console"}, Case{"TAVIX-USER-ASSETS", "the console"}}) {
    const Uuid id = AddIdentityUser(c.name, "Eve", "Other-Pass-123");
    ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {})) << c.name;
    const User made = Local(id);
    EXPECT_TRUE(model::IsSysGenUsername(made.username)) << c.name << ": " << made.username;
    EXPECT_EQ(Refusals(c.name), 1u) << c.name;
    // The next update from the identity service leaves the user as it is and logs nothing more.
    User local = made;
    EXPECT_TRUE(svc_->UpdateUserFromTavosUser(nullptr, local, Remote(id), false)) << c.name;
    EXPECT_TRUE(model::IsSysGenUsername(Local(id).username)) << c.name;
    EXPECT_EQ(Refusals(c.name), 1u) << c.name;
    const auto lines = lines_->Lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
      return l.find("(" + c.name + "): the name is held by " + c.holder) != std::string::npos;
    })) << c.name;
  }
  // No account of a folded name was made, and the holders' accounts were not touched: no
  // password reached them.
  const json::object after = Accounts();
  for (const std::string name : {"olive", "tavix-drive-admin"}) {
    EXPECT_EQ(Folded(after, name), std::vector<std::string>{name});
    EXPECT_EQ(after.at(name), before.at(name)) << name;
  }
  EXPECT_TRUE(Folded(after, "tavix-user-assets").empty());
}

// A console-only user whose identity user is given a local credential under a name another
// account holds in another case keeps its generated name: nothing is renamed.
TEST_F(HeldNamesTest, ALocalCredentialUnderAHeldNameIsNotTakenUp) {
  const Uuid olive = AddIdentityUser("olive", "Olive", "Olive-Pass-123");
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(olive), {}));
  const Uuid eve = AddIdentityUser("eve", "Eve");
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(eve), {}));
  User local = Local(eve);
  ASSERT_TRUE(model::IsSysGenUsername(local.username));
  const json::object before = Accounts();

  Ctl({{"cmd", "user.update"}, {"id", tvorm::ToString(eve)}, {"fields", json::object{{"username", "OLIVE"}, {"credential", "Eve-Pass-1234"}}}});
  EXPECT_TRUE(svc_->UpdateUserFromTavosUser(nullptr, local, Remote(eve), false));
  EXPECT_TRUE(model::IsSysGenUsername(Local(eve).username));
  EXPECT_EQ(Accounts(), before);
  // Asked for directly, the name is refused before anything changes.
  User again = Local(eve);
  auto st = svc_->AddLocalCred(again, "OLIVE", "Eve-Pass-1234");
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kNameHeld)) << st.error().message();
  EXPECT_EQ(Accounts(), before);
}

// The configuration service's stand-in treats names as the file servers do: no account is
// made, renamed or given a password under a name that another account holds in another
// case, or under a case variant of the console's own accounts.
TEST_F(HeldNamesTest, TheStandInMakesNoAccountOfAFoldedName) {
  const auto ctx = pellix::Context::Background();
  ASSERT_TRUE(tvdc_->CreateLocalUser(ctx, "olive", "Olive-Pass-123", true));
  Ctl({{"cmd", "configsvc.account"}, {"username", "tavix-drive-admin"}, {"password", "Service-Pass-1"}});
  const json::object before = Accounts();
  for (const std::string name : {"OLIVE", "Olive", "olive", "Tavix-Drive-Admin", "TAVIX-DRIVE-BACKUP"}) {
    EXPECT_FALSE(tvdc_->CreateLocalUser(ctx, name, "Other-Pass-123", true)) << name;
    EXPECT_FALSE(tvdc_->CreateQXUser(ctx, name)) << name;
    EXPECT_FALSE(tvdc_->UserPasswd(ctx, name == "olive" ? "OLIVE" : name, "Other-Pass-123")) << name;
  }
  EXPECT_EQ(Accounts(), before);
}

}  // namespace
}  // namespace tavix::userservice
