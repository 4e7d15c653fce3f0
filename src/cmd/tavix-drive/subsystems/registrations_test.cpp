#include "cmd/tavix-drive/subsystems/registrations.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace tavix::cmd::subsystems {
namespace {

// The start stops for a registration of the table that no entry made, naming it, and for
// one made that the table does not know; a registration skipped with its reason passes.
TEST(Registrations, TheStartHoldsTheNamesMadeToTheTable) {
  struct Case {
    const char* name;
    std::function<void(Registrations&)> make;
    std::string want;  // empty: passes
  };
  const std::vector<std::string_view> table = {"a.pool-ready", "a.link-deleted", "b.drive-changes"};
  auto all = [](Registrations& r) {
    int hook = 0;
    EXPECT_EQ(&r.Named("a.pool-ready", hook), &hook) << "the registration takes what was named";
    r.Note("a.link-deleted");
    r.Note("b.drive-changes");
  };
  const std::vector<Case> cases = {
      {"every one made", all, ""},
      {"one left out",
       [](Registrations& r) {
         r.Note("a.pool-ready");
         r.Note("b.drive-changes");
       },
       "wiring registrations expected but not made: a.link-deleted"},
      {"one skipped on this console",
       [](Registrations& r) {
         r.Note("a.pool-ready");
         r.Skip("a.link-deleted", "no share links here");
         r.Note("b.drive-changes");
       },
       ""},
      {"one the table does not know",
       [&](Registrations& r) {
         all(r);
         r.Note("c.pool-ready");
       },
       "wiring registrations made that the table does not expect: c.pool-ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registrations r;
    c.make(r);
    auto st = r.Check(table);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    }
  }
}

// The daemon's table names each registration once.
TEST(Registrations, TheTableNamesEachRegistrationOnce) {
  std::set<std::string_view> seen;
  for (const auto& name : ExpectedRegistrations()) EXPECT_TRUE(seen.insert(name).second) << name;
  EXPECT_FALSE(seen.empty());
}

}  // namespace
}  // namespace tavix::cmd::subsystems
