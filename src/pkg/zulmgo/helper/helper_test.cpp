#include "pkg/zulmgo/helper/helper.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace tavix::zulmgo::helper {
namespace {

namespace json = boost::json;

Uuid Id(std::string_view text) { return tvorm::ParseUuid(text).value(); }

const Uuid kA = Id("6f1c2e4a-9b3d-4c5e-8f70-112233445566");
const Uuid kB = Id("11111111-2222-3333-4444-555555555555");

// Serves a fixed list and records which call was made.
class FakeGetter : public UsersGetter {
 public:
  pellix::Result<UserList> GetAllUsersWithCache() const override {
    ++cached;
    return Answer();
  }
  pellix::Result<UserList> GetUsers(std::string_view condition) const override {
    ++fresh;
    conditions.emplace_back(condition);
    return Answer();
  }
  pellix::Result<UserList> Answer() const {
    if (fail) return pellix::Failf("identity service down");
    return std::make_shared<const std::vector<model::TavosUser>>(users);
  }

  std::vector<model::TavosUser> users;
  bool fail = false;
  mutable int cached = 0, fresh = 0;
  mutable std::vector<std::string> conditions;
};

model::TavosUser User(Uuid id, std::string username, std::string first, std::string last) {
  model::TavosUser u;
  u.id = id;
  u.username = std::move(username);
  u.first_name = std::move(first);
  u.last_name = std::move(last);
  u.full_name = u.first_name + " " + u.last_name;
  return u;
}

TEST(Assignments, NamesInFixedOrder) {
  struct Case {
    UserPermission p;
    std::vector<std::string> names;
  };
  for (const Case& tc : std::vector<Case>{
           {{kA, false, false, false, false}, {}},
           {{kA, false, false, false, true}, {"drive:usb-drives"}},
           {{kA, true, true, true, true},
            {"drive:local-access", "drive:personal-drive", "drive:shared-drives", "drive:usb-drives"}},
           {{kA, true, false, true, false}, {"drive:local-access", "drive:shared-drives"}},
       }) {
    EXPECT_EQ(AssignmentNames(tc.p), tc.names);
    EXPECT_EQ(ToUserAssignments(tc.p).assignments, tc.names);
  }
  const UserPermission p{kA, true, false, true, false};
  EXPECT_EQ(ToUserAssignmentsString(p), "drive:local-access,drive:shared-drives");
  EXPECT_EQ(json::serialize(json::value_from(ToUserAssignments(UserPermission{kA}))),
            R"({"user_id":"6f1c2e4a-9b3d-4c5e-8f70-112233445566","assignments":[]})");
  EXPECT_EQ(json::serialize(json::value_from(p)),
            R"({"user_id":"6f1c2e4a-9b3d-4c5e-8f70-112233445566","has_local_access":true,)"
            R"("has_personal_drive":false,"has_shared_drives":true,"has_usb_drives":false})");
}

TEST(UserMaps, BuiltFromOneFetch) {
  FakeGetter g;
  g.users = {User(kA, "alice", "Alice", "A"), User(kB, "", "Bob", "B"), User(kA, "alice2", "Alice", "Two")};

  auto by_id = GetUserMap(g);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->size(), 2u);
  EXPECT_EQ(by_id->at(kA).username, "alice2");  // the later record wins

  auto ids = GetIDUserFullNameMap(g);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->at(kB), (model::UserFullName{kB, "Bob", "B", "Bob B"}));

  g.users.pop_back();
  auto names = GetUserFullNameMap(g);
  ASSERT_TRUE(names);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *names) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alice", model::GenPrefixedUsername("qxshd-", kB),
                                            model::GenPrefixedUsername("qxshd-", kA),
                                            model::GenPrefixedUsername("qxsys-", kB)}));
  EXPECT_EQ(names->at("alice").full_name, "Alice A");
  EXPECT_EQ(names->at(model::GenPrefixedUsername("qxsys-", kB)).id, kB);
  EXPECT_EQ(g.cached, 3);
  EXPECT_EQ(g.fresh, 0);
}

TEST(UserMaps, NoCacheFetchesAnew) {
  FakeGetter g;
  g.users = {User(kA, "alice", "Alice", "A")};
  ASSERT_TRUE(GetUserMap(g, WithNoCache()));
  ASSERT_TRUE(GetUserFullNameMap(g, WithNoCache()));
  ASSERT_TRUE(GetIDUserFullNameMap(g, WithNoCache()));
  EXPECT_EQ(g.fresh, 3);
  EXPECT_EQ(g.cached, 0);
  EXPECT_EQ(g.conditions, (std::vector<std::string>{"", "", ""}));
}

TEST(UserMaps, EmptyListAndFetchFailure) {
  FakeGetter g;
  auto empty = GetUserFullNameMap(g);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  g.fail = true;
  auto failed = GetUserMap(g);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "identity service down");
  EXPECT_FALSE(GetUserFullNameMap(g));
  EXPECT_FALSE(GetIDUserFullNameMap(g));
}

TEST(UserMaps, EnsureOnlyErrSysUsername) {
  const pellix::Error gen = pellix::Wrap(pellix::Error(kGenSysUsername), "user x");
  const pellix::Error other("boom");
  EXPECT_TRUE(EnsureOnlyErrSysUsername(gen));
  EXPECT_TRUE(EnsureOnlyErrSysUsername(pellix::Join({gen, gen})));
  EXPECT_FALSE(EnsureOnlyErrSysUsername(other));
  EXPECT_FALSE(EnsureOnlyErrSysUsername(pellix::Join({gen, other})));
}

}  // namespace
}  // namespace tavix::zulmgo::helper
