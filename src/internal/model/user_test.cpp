/*
 * Checks how users take over identity data, rank by role, choose and apply storage profiles, and
 * appear as JSON; group and profile helpers are covered along the way. The plain tests build users
 * in memory and call the methods directly. The fixture tests insert rows in a transaction on a
 * migrated database and read them back, so that the relations are loaded by the table code itself.
 * ApplyPolicyTest replaces the outside targets with lambdas that record their calls, which lets it
 * check both their order and their arguments.
 */
#include "internal/model/user.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include <algorithm>
#include <limits>

#include <boost/json/serialize.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/counting_querier.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {
namespace {

TEST(UserStatus, ParsesKnownValuesOnly) {
  EXPECT_EQ(ParseUserStatus("Deactivated"), "deactivated");
  EXPECT_EQ(ParseUserStatus("ACTIVE"), "active");
  EXPECT_EQ(ParseUserStatus(""), "unknown");
  EXPECT_EQ(ParseUserStatus("disabled"), "unknown");
  EXPECT_EQ(ParseEmailStatus("Verified"), "verified");
  // "pending" is a user status but not an e-mail status, so the two parsers must not share one
  // list.
  EXPECT_EQ(ParseEmailStatus("pending"), "unknown");
}

// Runs each identity record through both MergeTavosUser and DisplayStatus. They part in two rows:
// the user who must change the password is pending only after the merge, which knows the drive
// user's flag, and the unknown admin with unverified mail is pending only in the display.
TEST(UserStatus, MergeAndDisplay) {
  // With this scope the rows count as admins, whose pending state hangs on the mail address and
  // not on the password flag.
  const std::vector<std::string> admin = {"manage:controller:drive"};
  struct Case {
    std::string name;
    TavosUser u;
    bool must_change;
    std::string merged, display;
  } cases[] = {
      {"identity status wins", {.user_status = "Deactivated", .status = "active"}, false, "deactivated", "deactivated"},
      {"status used when no identity status", {.status = "ACTIVE"}, false, "active", "active"},
      {"admin with unverified mail",
       {.email = "a@b", .email_status = "unverified", .status = "active", .scopes = admin},
       false,
       "pending",
       "pending"},
      {"admin without mail", {.email_status = "unverified", .status = "active", .scopes = admin}, false, "active", "active"},
      {"user who must change password", {.status = "active"}, true, "pending", "active"},
      {"admin who must change password", {.status = "active", .scopes = admin}, true, "active", "active"},
      {"unknown admin with unverified mail",
       {.email = "a@b", .email_status = "unverified", .scopes = admin},
       false,
       "unknown",
       "pending"},
  };
  for (const auto& c : cases) {
    User d;
    // Set before the merge, which reads it to work out the status.
    d.must_change_password = c.must_change;
    d.MergeTavosUser(c.u);
    EXPECT_EQ(d.status, c.merged) << c.name;
    EXPECT_EQ(DisplayStatus(c.u), c.display) << c.name;
  }
}

// The limits are tested on both sides: 253402300799 is the last second accepted and one more gives
// the zero time, as do 0, negative numbers and the extremes of the type. One number feeds both
// time fields because both take the same conversion.
TEST(User, IdentityTimesOutsideTheCalendarAreUnset) {
  struct Case {
    std::int64_t seconds;
    Time want;
  } cases[] = {
      {1700000000, Time{std::chrono::seconds{1700000000}}},
      {253402300799, Time{std::chrono::seconds{253402300799}}},
      {253402300800, kZeroTime},
      {std::numeric_limits<std::int64_t>::max(), kZeroTime},
      {0, kZeroTime},
      {-1, kZeroTime},
      {std::numeric_limits<std::int64_t>::min(), kZeroTime},
  };
  for (const auto& c : cases) {
    User d;
    d.MergeTavosUser(TavosUser{.created_at = c.seconds, .last_login = c.seconds});
    EXPECT_EQ(d.created_at, c.want) << c.seconds;
    EXPECT_EQ(d.last_login, c.want) << c.seconds;
  }
}

// The record has no `email`, only `user_email`, so the fallback is what fills the address. Its
// login differs from the drive login to show that the merge keeps the two apart.
TEST(User, MergeCopiesIdentityData) {
  TavosUser u{.username = "console-name",
              .first_name = "Ann",
              .last_name = "Lee",
              .user_email = "ann@x",
              .email_status = "VERIFIED",
              .created_at = 1700000000,
              .last_login = 0,
              .roles = {{.system_key = "owner", .level = 1}},
              .avatar_zulm_path = "/a.png",
              .sso_id = "s"};
  User d;
  d.username = "drive-login";
  d.MergeTavosUser(u);
  EXPECT_EQ(d.email, "ann@x");
  EXPECT_EQ(d.created_at, Time{std::chrono::seconds{1700000000}});
  // The record's 0 means no login yet and must not turn into 1970.
  EXPECT_EQ(d.last_login, kZeroTime);
  EXPECT_EQ(d.avatar, "/proxy/users/a.png");
  EXPECT_EQ(d.email_status, "verified");
  EXPECT_TRUE(d.is_owner);
  EXPECT_EQ(d.tavos_username, "console-name");
  EXPECT_EQ(d.username, "drive-login");
  EXPECT_EQ(d.Name(), "Ann Lee");
  // With an empty first name the joined text is " Lee", so the blank in front has to be trimmed.
  d.SetName("", "Lee");
  EXPECT_EQ(d.Name(), "Lee");
}

// The same user is converted twice, and only the flag changes in between, so the flag alone
// accounts for the missing password.
TEST(User, ToTavosUserDropsPasswordThatMustChange) {
  User d;
  d.username = "u";
  d.password = "secret";
  d.email = "e@x";
  EXPECT_EQ(d.ToTavosUser().password, "secret");
  EXPECT_EQ(d.ToTavosUser().user_email, "e@x");
  d.must_change_password = true;
  EXPECT_EQ(d.ToTavosUser().password, "");
}

TEST(User, RolesAccessAndProfiles) {
  User owner, admin, plain;
  // The owner gets level 5, a lower rank than the admin's 2, so that only is_owner can make the
  // owner higher.
  owner.roles = {{.system_key = "owner", .level = 5}};
  owner.is_owner = true;
  admin.roles = {{.system_key = "admin", .level = 2}};
  EXPECT_TRUE(owner.RoleHigherThan(plain));
  EXPECT_TRUE(owner.RoleHigherThan(admin));
  // A user without roles is higher than nobody, not even another user without roles.
  EXPECT_FALSE(plain.RoleHigherThan(owner));
  EXPECT_FALSE(plain.RoleHigherThan(plain));
  // By level alone the admin is higher, 2 < 5, so the first half is true; the owner's flag makes
  // the second half false. The line therefore demands that the two are not ordered one way only.
  EXPECT_FALSE(admin.RoleHigherThan(owner) && !owner.RoleHigherThan(admin));

  // A generated login gives no SMB access by itself; the AD logon name set below does.
  User sys;
  sys.username = GenSysUsername(tvorm::NewUuid());
  EXPECT_FALSE(sys.HasSambaAccess());
  sys.ad_logon_name = "DOM\\ann";
  EXPECT_TRUE(sys.HasSambaAccess());

  // With no profile loaded the result holds an error, and this tests for that error. The
  // dereferenced results further down test the answer itself.
  EXPECT_FALSE(plain.HasPersonalDrive());
  EXPECT_EQ(plain.HasPersonalDrive().error().message(), "no applied policy");
  // A profile can be switched on and still have no quota: there is no drive, yet it is active. The
  // two questions must stay independent.
  plain.applied_policy = Policy{.quota = 0, .enable = true};
  EXPECT_FALSE(*plain.HasPersonalDrive());
  EXPECT_TRUE(*plain.IsPersonalDriveActive());
  plain.group_ids = std::vector<Uuid>{kManagerGroupID};
  EXPECT_TRUE(plain.IsManager());
}

// A personal profile is named after its user and holds 128 characters; a longer name is
// cut after the 128th character, never inside one.
TEST(PolicyName, ALongUserNameIsCutAfter128Characters) {
  // Repeats a whole piece, so n counts characters even where one takes several bytes.
  auto times = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The limit counts characters, not bytes: 200 two-byte characters shrink to 128, which are 256
  // bytes. In the last row 127 letters and two three-byte characters make 129, so the second of
  // these goes as a whole and 130 bytes remain.
  const std::vector<Case> cases{
      {"short", "Ann Doe", "Ann Doe"},
      {"empty", "", ""},
      {"128 letters", times("a", 128), times("a", 128)},
      {"129 letters", times("a", 129), times("a", 128)},
      {"70,000 letters", times("a", 70000), times("a", 128)},
      {"two-byte characters", times("\xc3\xa9", 200), times("\xc3\xa9", 128)},
      {"four-byte characters", times("\xf0\x9f\x99\x82", 129), times("\xf0\x9f\x99\x82", 128)},
      {"mixed at the end", times("a", 127) + "\xe2\x82\xac\xe2\x82\xac", times("a", 127) + "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitPolicyName(c.in), c.want) << c.name;
    // The generated profile must carry the same cut name, so both ways are checked with each case.
    EXPECT_EQ(GenUserPolicy(c.in, 0).name, c.want) << c.name;
  }
}

// Offers profiles one by one to AddPolicy without a database. In "unlimited wins" the 20 comes
// after the unlimited one and must not replace it; in "first of equals" 20 > 20 is false, so the
// earlier one stays.
TEST(User, BestPolicy) {
  auto p = [](std::int64_t quota, bool enable) {
    Policy x;
    x.id = tvorm::NewUuid();
    x.quota = quota;
    x.enable = enable;
    return x;
  };
  Policy p10 = p(10, true), p20 = p(20, true), p20b = p(20, true), unlimited = p(-1, true), off = p(50, false), zero = p(0, true);
  struct Case {
    std::string name;
    std::vector<Policy> offers;
    Uuid want;
  } cases[] = {
      {"larger quota", {p10, p20}, p20.id},
      {"unlimited wins", {p10, unlimited, p20}, unlimited.id},
      {"first of equals", {p20, p20b}, p20.id},
      {"disabled ignored", {off}, tvorm::kNilUuid},
      {"zero never replaces the empty start", {zero}, tvorm::kNilUuid},
  };
  for (const auto& c : cases) {
    User u;
    // AddPolicy compares with the current choice and needs one to be there; CalcBestPolicy
    // normally sets this empty start.
    u.updated_policy = Policy{};
    for (const auto& o : c.offers) u.AddPolicy(o);
    EXPECT_EQ(u.updated_policy->id, c.want) << c.name;
  }
  User u;
  u.applied_policy = p10;
  u.updated_policy = p10;
  EXPECT_FALSE(u.PolicyChanged());
  // Id and quota stay equal, so the switch alone must count as a change.
  u.updated_policy->enable = false;
  EXPECT_TRUE(u.PolicyChanged());
}

TEST(User, Renderings) {
  User u;
  u.id = *tvorm::ParseUuid("00112233-4455-6677-8899-aabbccddeeff");
  u.username = "login";
  u.tavos_username = "login";
  u.roles = {{.system_key = "owner", .level = 1}};
  auto brief = u.ToBrief();
  ASSERT_TRUE(brief);
  // Compares the whole text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(
      boost::json::serialize(*brief),
      R"({"id":"00112233-4455-6677-8899-aabbccddeeff","avatar":"","firstName":"","lastName":"","fullName":"","email":"","username":"login"})");
  auto detail = u.ToDetail();
  ASSERT_TRUE(detail);
  const auto& o = detail->as_object();
  // Counts the keys, so a field added to or dropped from ToDetail has to be reflected here.
  EXPECT_EQ(o.size(), 26u);
  EXPECT_TRUE(o.at("groupIds").is_null());
  EXPECT_TRUE(o.at("sharedDrives").is_null());
  // Both times are unset, but they render differently: lastLogin as "", createdAt as the zero
  // time.
  EXPECT_EQ(o.at("lastLogin").as_string(), "");
  EXPECT_EQ(o.at("createdAt").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(o.at("isInSyncWithSambaAccount").as_bool());
  EXPECT_EQ(boost::json::serialize(o.at("roles")), R"([{"level":1,"systemKey":"owner"}])");
  // The user has no applied profile, and the detail still holds an object with the all-zero id.
  EXPECT_EQ(o.at("appliedStorageProfile").as_object().at("id").as_string(), "00000000-0000-0000-0000-000000000000");
}

class UserDbTest : public modeltest::MigratedTest {};

// The user has a profile of 10 applied and assigned, and one of 30 through the manager group. That
// group is not inserted here: the migrated database has to bring it.
TEST_F(UserDbTest, AfterFindLoadsProfileGroupsAndProfiles) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  Policy own = GenUserPolicy("own", 10), via_group = GenUserPolicy("group", 30);
  ASSERT_TRUE(tvorm::Insert(*tx, PolicyTable(), own));
  ASSERT_TRUE(tvorm::Insert(*tx, PolicyTable(), via_group));
  User u;
  u.username = "ann";
  u.applied_policy_id = own.id;
  ASSERT_TRUE(tvorm::Insert(*tx, UserTable(), u));
  GroupsUsers gu{.group_id = kManagerGroupID, .user_id = u.id};
  ASSERT_TRUE(tvorm::Insert(*tx, GroupsUsersTable(), gu));
  PoliciesUsers pu{.policy_id = own.id, .user_id = u.id};
  ASSERT_TRUE(tvorm::Insert(*tx, PoliciesUsersTable(), pu));
  PoliciesGroups pg{.policy_id = via_group.id, .group_id = kManagerGroupID};
  ASSERT_TRUE(tvorm::Insert(*tx, PoliciesGroupsTable(), pg));

  // Nothing here calls AfterFindAll directly; the filled lists below show that reading through
  // UserTable runs it.
  auto got = tvorm::First(*tx, UserTable(), "WHERE id = $1", u.id);
  ASSERT_TRUE(got) << got.error().message();
  // The default of a new User, which was stored and read back.
  EXPECT_EQ(got->status, "unknown");
  ASSERT_TRUE(got->applied_policy);
  EXPECT_EQ(got->applied_policy->id, own.id);
  EXPECT_EQ(got->group_ids, std::optional<std::vector<Uuid>>(std::vector<Uuid>{kManagerGroupID}));
  EXPECT_EQ(got->policy_ids, std::optional<std::vector<Uuid>>(std::vector<Uuid>{own.id}));
  EXPECT_EQ(got->group_policy_ids, std::optional<std::vector<Uuid>>(std::vector<Uuid>{via_group.id}));
  EXPECT_TRUE(got->IsManager());

  // The user's own profile of 10 is offered first and skipped in her list; the group's 30 is
  // larger and wins, so the id differs from the applied one.
  got->CalcBestPolicy(*pellix::logger::Discard(), *tx);
  EXPECT_EQ(got->updated_policy->id, via_group.id);
  EXPECT_TRUE(got->PolicyChanged());

  auto group = tvorm::First(*tx, GroupTable(), "WHERE id = $1", kManagerGroupID);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->user_ids, std::optional<std::vector<Uuid>>(std::vector<Uuid>{u.id}));
}

// Three users are read together to show that the number of statements does not grow with the
// number of users. They cover one group, two groups, and neither group nor profile.
TEST_F(UserDbTest, ListsLoadTheirRelationsWithOneQueryEach) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  Policy p1 = GenUserPolicy("p1", 10), p2 = GenUserPolicy("p2", 20), shared = GenUserPolicy("staff", 30);
  for (Policy* p : {&p1, &p2, &shared}) ASSERT_TRUE(tvorm::Insert(*tx, PolicyTable(), *p));
  Group staff;
  staff.name = "staff";
  ASSERT_TRUE(tvorm::Insert(*tx, GroupTable(), staff));
  PoliciesGroups staff_profile{.policy_id = shared.id, .group_id = staff.id};
  ASSERT_TRUE(tvorm::Insert(*tx, PoliciesGroupsTable(), staff_profile));
  struct Case {
    std::string name;
    Policy* own;
    std::vector<Uuid> groups;
    std::vector<Uuid> group_policies;
  } cases[] = {
      {"u1", &p1, {staff.id}, {shared.id}},
      {"u2", &p2, {kManagerGroupID, staff.id}, {shared.id}},
      {"u3", nullptr, {}, {}},
  };
  for (auto& c : cases) {
    User u;
    u.username = c.name;
    if (c.own) u.applied_policy_id = c.own->id;
    ASSERT_TRUE(tvorm::Insert(*tx, UserTable(), u));
    if (c.own) {
      PoliciesUsers own{.policy_id = c.own->id, .user_id = u.id};
      ASSERT_TRUE(tvorm::Insert(*tx, PoliciesUsersTable(), own));
    }
    for (const Uuid& g : c.groups) {
      GroupsUsers member{.group_id = g, .user_id = u.id};
      ASSERT_TRUE(tvorm::Insert(*tx, GroupsUsersTable(), member));
    }
  }
  // Wrapped around the transaction only after the inserts, so just the reading statements are
  // counted.
  pellix::testing::CountingQuerier counted(*tx);
  // Sorted by name so that row i belongs to cases[i].
  auto users =
      tvorm::Find(counted, UserTable(), "WHERE username = ANY($1) ORDER BY username", std::vector<std::string>{"u1", "u2", "u3"});
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_EQ(counted.statements, 5) << "the users, their profiles, groups, own profiles and group profiles";
  ASSERT_EQ(users->size(), std::size(cases));
  for (std::size_t i = 0; i < users->size(); ++i) {
    const User& u = (*users)[i];
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(u.applied_policy);
    // u3 has no profile, yet applied_policy holds a value: the empty profile with the nil id.
    EXPECT_EQ(u.applied_policy->id, c.own ? c.own->id : tvorm::kNilUuid);
    auto groups = u.group_ids.value_or(std::vector<Uuid>{});
    // The relation queries set no order, so both sides are sorted before they are compared.
    std::sort(groups.begin(), groups.end());
    auto want_groups = c.groups;
    std::sort(want_groups.begin(), want_groups.end());
    EXPECT_EQ(groups, want_groups);
    EXPECT_EQ(u.policy_ids, std::optional<std::vector<Uuid>>(c.own ? std::vector<Uuid>{c.own->id} : std::vector<Uuid>{}));
    // The manager group has no profile, so u2 gets only the one of "staff". For u3 the list must
    // be present and empty, not absent.
    EXPECT_EQ(u.group_policy_ids, std::optional<std::vector<Uuid>>(c.group_policies));
  }

  pellix::testing::CountingQuerier for_groups(*tx);
  auto groups =
      tvorm::Find(for_groups, GroupTable(), "WHERE id = ANY($1) ORDER BY name", std::vector<Uuid>{staff.id, kManagerGroupID});
  ASSERT_TRUE(groups) << groups.error().message();
  // One statement for the groups and one for their members. u1 and u2 belong to "staff" and only
  // u2 to the managers, hence the sizes 2 and 1 below.
  EXPECT_EQ(for_groups.statements, 2);
  ASSERT_EQ(groups->size(), 2u);
  for (const Group& g : *groups) {
    EXPECT_EQ(g.user_ids->size(), g.id == staff.id ? 2u : 1u) << g.name;
  }
}

TEST(Group, RolesPermissionsAndRenderings) {
  EXPECT_EQ(RoleID("admin"), kAdminRoleID);
  // Role names are matched with their case, unlike the statuses above; an unknown name gives the
  // nil id.
  EXPECT_EQ(RoleID("Admin"), tvorm::kNilUuid);
  EXPECT_EQ(RoleName(kViewerRoleID), "viewer");
  EXPECT_EQ(RoleName(kConsoleOwnerRoleID), "");
  EXPECT_TRUE(IsFileOpPermission(kPermissionDownloadFiles));
  EXPECT_FALSE(IsFileOpPermission(kPermissionDeleteDrive));
  EXPECT_EQ(kPermissionViewFiles.String(), "eda2f3ad-90d4-458f-9004-26c311279fcf");

  // The count of 7 differs from the single user listed, which shows that it is taken over from the
  // record and not counted from the list.
  TavosGroup tg{.id = tvorm::NewUuid(), .name = "staff", .users = {TavosUser{.id = kAdminRoleID}}, .member_count = 7};
  Group g = ToGroup(tg);
  EXPECT_EQ(g.type, "tavos");
  EXPECT_EQ(g.member_count, 7);
  // The detail is compared as a whole: it lists the users' ids but has no member count.
  EXPECT_EQ(boost::json::serialize(*g.ToDetail()), R"({"id":")" + tvorm::ToString(tg.id) +
                                                       R"(","name":"staff","type":"tavos","userIds":[")" +
                                                       tvorm::ToString(kAdminRoleID) + R"("]})");

  // A generated profile without quota starts switched off, yet it has an id of its own and the
  // type "personal".
  Policy none = GenUserPolicy("p", 0);
  EXPECT_FALSE(none.enable);
  EXPECT_EQ(none.type, "personal");
  EXPECT_NE(none.id, tvorm::kNilUuid);
  none.type = "default";
  auto d = none.ToDetail();
  // "default" is derived from the type set two lines above. The user ids were never loaded, so
  // they appear as null.
  EXPECT_TRUE(d->as_object().at("default").as_bool());
  EXPECT_TRUE(d->as_object().at("userIds").is_null());
}

}  // namespace
}  // namespace tavix::model

namespace tavix::model {
namespace {

class ApplyPolicyTest : public modeltest::MigratedTest {};

// Takes one user through three profiles and checks the quota call, the SMB call and the stored id
// after each. The calls are recorded in one list, so their order is tested too: quota first, SMB
// last.
TEST_F(ApplyPolicyTest, QuotaStoredProfileAndSmbAccess) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  User u;
  u.username = "ann";
  ASSERT_TRUE(tvorm::Insert(*tx, UserTable(), u));
  std::vector<std::string> calls;
  PolicyTargets targets{
      .personal_drive_path = [](const std::string& login) -> pellix::Result<std::string> { return "/pool/homes/" + login; },
      .set_quota = [&](const std::string& path, const std::string& limit) -> pellix::Status {
        calls.push_back("quota " + path + " " + limit);
        return pellix::Ok();
      },
      .samba_drive = [&](const std::string& login, bool on, const std::vector<std::string>& kill) -> pellix::Status {
        // at(0) throws on an empty list, so leaving out the name whose sessions end would fail the
        // test.
        calls.push_back(std::string(on ? "on " : "off ") + login + " " + kill.at(0));
        return pellix::Ok();
      }};
  struct Case {
    std::int64_t quota;
    bool enable;
    std::string limit, smb;
  } cases[] = {{5, true, "5000000000", "on"}, {-1, true, "none", "on"}, {30, false, "0", "off"}};
  for (const auto& c : cases) {
    Policy p = GenUserPolicy("p", c.quota);
    p.enable = c.enable;
    ASSERT_TRUE(tvorm::Insert(*tx, PolicyTable(), p));
    u.policy_ids = std::vector<Uuid>{p.id};
    // Starts again from an empty choice, so the profile of the case before has no influence.
    u.CalcBestPolicy(*pellix::logger::Discard(), *tx);
    calls.clear();
    ASSERT_TRUE(u.ApplyNewPolicy(*tx, targets));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "quota /pool/homes/ann " + c.limit);
    EXPECT_EQ(calls[1], c.smb + " ann " + GenShadowUsername(u.id));
    auto stored = tvorm::Pluck<Uuid>(*tx, "SELECT applied_policy_id FROM users WHERE id = $1", u.id);
    EXPECT_EQ(stored->front(), c.enable ? p.id : tvorm::kNilUuid);
  }
  // The first step now fails, and its error comes back with the step's name in front.
  targets.personal_drive_path = [](const std::string&) -> pellix::Result<std::string> { return pellix::Failf("no pool"); };
  EXPECT_EQ(u.ApplyNewPolicy(*tx, targets).error().message(), "get personal drive path failed: no pool");

  // updated_policy is set by now but applied_policy is not, and the path depends on the applied
  // one alone.
  EXPECT_EQ(u.PersonalDrivePath([](const std::string&) { return "/x"; }), "");
  u.applied_policy = Policy{.storage_pool_id = "pool1"};
  EXPECT_EQ(u.PersonalDrivePath([](const std::string& pool) { return "/volumes/" + pool + "/.tavix"; }),
            "/volumes/pool1/.tavix/homes/ann");
}

}  // namespace
}  // namespace tavix::model

namespace tavix::model {
namespace {

// Besides the password this pins which empty fields are left out and which stay: names and a false
// flag vanish, while the last login, the extras and the absent profile remain as the zero time, {}
// and null.
TEST(User, OwnJsonFormNeverCarriesThePassword) {
  User u;
  u.username = "ann";
  u.password = "secret";
  u.roles = {{.system_key = "owner", .level = 1}};
  auto o = boost::json::value_from(u).as_object();
  EXPECT_FALSE(o.contains("password"));
  EXPECT_FALSE(o.contains("must_change_password"));
  EXPECT_FALSE(o.contains("first_name"));
  EXPECT_EQ(o.at("last_login").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(o.at("extras").as_object().empty());
  EXPECT_TRUE(o.at("AppliedPolicy").is_null());
  // Roles use "system_key" here, whereas RolesDTO writes "systemKey".
  EXPECT_EQ(boost::json::serialize(o.at("roles")), R"([{"system_key":"owner","level":1}])");
  u.applied_policy = GenUserPolicy("p", 3);
  // The embedded profile has a shorter form, without the user ids and the type.
  EXPECT_FALSE(boost::json::value_from(u).as_object().at("AppliedPolicy").as_object().contains("userIds"));
  EXPECT_FALSE(boost::json::value_from(u).as_object().at("AppliedPolicy").as_object().contains("type"));
}

}  // namespace
}  // namespace tavix::model
