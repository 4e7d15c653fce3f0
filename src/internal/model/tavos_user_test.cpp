#include "internal/model/tavos_user.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace tavix::model {
namespace {

namespace json = boost::json;

Uuid Id(std::string_view text) { return tvorm::ParseUuid(text).value(); }

TEST(TavosUser, GenPrefixedUsername) {
  struct Case {
    std::string id, prefix, want;
  };
  for (const Case& tc : std::vector<Case>{
           {"6f1c2e4a-9b3d-4c5e-8f70-112233445566", "qxsys-", "qxsys-dse2sikr7l65t3rg24h36h2lco"},
           {"6f1c2e4a-9b3d-4c5e-8f70-112233445566", "qxshd-", "qxshd-dse2sikr7l65t3rg24h36h2lco"},
           {"00000000-0000-0000-0000-000000000000", "qxsys-", "qxsys-00000000000000000000000000"},
           {"ffffffff-ffff-ffff-ffff-ffffffffffff", "", "vvvvvvvvvvvvvvvvvvvvvvvvvs"},
       }) {
    EXPECT_EQ(GenPrefixedUsername(tc.prefix, Id(tc.id)), tc.want);
  }
}

TEST(TavosUser, JsonRoundTripLeavesOutEmptyKeys) {
  TavosUser u;
  u.id = Id("6f1c2e4a-9b3d-4c5e-8f70-112233445566");
  u.username = "alice";
  u.first_name = "Alice";
  u.onboard_time = 1700000000;
  u.roles = {{"owner", 1}};
  u.scopes = {std::string(kScopeManageDrive)};
  u.groups = {TavosGroup{.id = Id("11111111-2222-3333-4444-555555555555"), .name = "staff", .system_name = "staff"}};
  const json::value v = json::value_from(u);
  EXPECT_EQ(json::serialize(v),
            R"({"unique_id":"6f1c2e4a-9b3d-4c5e-8f70-112233445566","username":"alice","first_name":"Alice",)"
            R"("onboard_time":1700000000,"roles":[{"system_key":"owner","level":1}],"extras":{},)"
            R"("scopes":["manage:controller:drive"],"groups":[{"unique_id":"11111111-2222-3333-4444-555555555555",)"
            R"("name":"staff","system_name":"staff"}]})");
  auto back = ParseTavosUser(v);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, u);

  // An empty record keeps only the id and the extras.
  EXPECT_EQ(json::serialize(json::value_from(TavosUser{})),
            R"({"unique_id":"00000000-0000-0000-0000-000000000000","extras":{}})");
}

TEST(TavosUser, Decoding) {
  auto ok = ParseTavosUser(json::parse(
      R"({"unique_id":"6F1C2E4A-9B3D-4C5E-8F70-112233445566","email":null,"unknown":{"x":1},"create_time":12,)"
      R"("extras":{"member_type":"tavix-drive"},"groups":[{"unique_id":"","user_count":3}]})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(tvorm::ToString(ok->id), "6f1c2e4a-9b3d-4c5e-8f70-112233445566");
  EXPECT_EQ(ok->created_at, 12);
  EXPECT_TRUE(ok->IsMemberTypeDrive());
  EXPECT_EQ(ok->groups.at(0).member_count, 3);

  for (const char* bad : {R"([])", R"({"username":5})", R"({"unique_id":"nope"})", R"({"login_time":"x"})",
                          R"({"roles":[{"level":"high"}]})", R"({"groups":{}})", R"({"scopes":[1]})",
                          R"({"create_time":1e300})", R"({"login_time":-1e300})", R"({"create_time":1.5})"}) {
    EXPECT_FALSE(ParseTavosUser(json::parse(bad))) << bad;
  }
}

TEST(TavosUser, Operations) {
  TavosUser u;
  EXPECT_EQ(u.Name(), "");
  u.last_name = "Smith";
  EXPECT_EQ(u.Name(), "Smith");
  u.first_name = " Ann";
  EXPECT_EQ(u.Name(), "Ann Smith");

  EXPECT_EQ(u.GetAvatarPath(), "");
  u.avatar_zulm_path = "/avatars/1.png";
  EXPECT_EQ(u.GetAvatarPath(), "/proxy/users/avatars/1.png");
  u.avatar_sso_path = "https://sso/pic";
  EXPECT_EQ(u.GetAvatarPath(), "https://sso/pic");

  EXPECT_FALSE(u.IsAdmin() || u.HasIdentityFileAccess() || u.IsOwner() || u.IsQVIDUser());
  u.scopes = {"x", std::string(kScopeManageDrive), std::string(kScopeIdentityViewDrive)};
  u.roles = {{"admin", 2}, {"owner", 1}};
  u.qvid_sso_id = "q";
  EXPECT_TRUE(u.IsAdmin() && u.HasIdentityFileAccess() && u.IsOwner() && u.IsQVIDUser());

  u.groups = {TavosGroup{.id = Id("11111111-2222-3333-4444-555555555555")}, TavosGroup{}};
  EXPECT_EQ(u.GetGroupIDs(), (std::vector<std::string>{"11111111-2222-3333-4444-555555555555",
                                                        "00000000-0000-0000-0000-000000000000"}));
}

TEST(TavosUser, FullNameJson) {
  UserFullName n{.id = Id("6f1c2e4a-9b3d-4c5e-8f70-112233445566"), .first_name = "A"};
  EXPECT_EQ(json::serialize(json::value_from(n)), R"({"id":"6f1c2e4a-9b3d-4c5e-8f70-112233445566","firstName":"A"})");
}

}  // namespace
}  // namespace tavix::model
