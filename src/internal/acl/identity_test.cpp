/*
 * Checks identity resolution, write classification, the cache and name enrichment against
 * in-memory fakes. The fixture fills the fakes with a small world: one drive user with a shadow
 * account, one plain local account, one drive group and a few SID mappings. Tests then switch
 * single backends to failing, count the lookups that reach them, or advance a fake clock to see
 * what the cache kept. The last tests need no backend data: they cover EnrichName and the refusal
 * of incomplete dependencies.
 */
#include "internal/acl/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/acl/fake_test.h"
#include "internal/model/basic.h"

namespace tavix::acl {
namespace {

using std::chrono::seconds;

// Dereferences the parse result unchecked, so it is meant for literals known to be valid SIDs.
ntacl::SID S(std::string_view t) { return *ntacl::ParseSID(t); }

const Uuid kAlice = *tvorm::ParseUuid("11111111-1111-4111-8111-111111111111");
const Uuid kTeam = *tvorm::ParseUuid("22222222-2222-4222-8222-222222222222");

// The machine domain in these tests is S-1-5-21-100-200-300; SIDs under S-1-5-21-7-8-9 are foreign
// to it. alice is both an account and a drive user, whereas bob exists only in the account
// database, which is what separates "drive" from "localSystem" in the expectations.
class ACLIdentityTest : public ::testing::Test {
 protected:
  ACLIdentityTest() {
    accounts->users = {{"alice", 1001},
                       {"bob", 1002},
                       {model::GenShadowUsername(kAlice), 2001},
                       {"qxshd-abcdefghijklmnopqrstuvwxy", 2002}};  // 31 characters
    accounts->groups = {{100, "users"}};
    store->users = {{"alice", kAlice}};
    // Only this RID has a group, so other RIDs in the group range exercise the "no such group"
    // answer.
    store->group_rids = {{100000001, kTeam}};
    groups->names = {{kTeam, "Team"}};
    // The RIDs 99999999 and 200000000 lie one step outside the group range on either side. Mapping
    // both to bob shows that they are resolved as users.
    mapper->sid_to_uid = {
        {"S-1-5-21-100-200-300-1001", 1001}, {"S-1-5-21-100-200-300-99999999", 1002}, {"S-1-5-21-100-200-300-200000000", 1002}};
    mapper->uid_to_sid = {{2001, S("S-1-5-21-100-200-300-2001")}};
    shadows->sids = {{kAlice, S("S-1-5-21-100-200-300-2001")}};
  }
  // Resolvers made in one test share the fixture's fakes and cache, so an entry stored through one
  // is seen by the next.
  IdentityResolver Resolver() {
    return IdentityResolver({store, mapper, groups, accounts, shadows, cache, pellix::logger::Discard()});
  }

  // Must stay above cache: members are initialized in declaration order, and the cache is built
  // with this clock.
  pellix::clock::FakeClock clock;
  std::shared_ptr<fake::Store> store = std::make_shared<fake::Store>();
  std::shared_ptr<fake::Mapper> mapper = std::make_shared<fake::Mapper>();
  std::shared_ptr<fake::Accounts> accounts = std::make_shared<fake::Accounts>();
  std::shared_ptr<fake::Shadows> shadows = std::make_shared<fake::Shadows>();
  std::shared_ptr<fake::Groups> groups = std::make_shared<fake::Groups>();
  std::shared_ptr<IdentityCache> cache = std::make_shared<IdentityCache>(clock);
  const pellix::Context ctx = pellix::Context::Background();
};

// Runs one SID through every branch of Lookup, including both edges of the group range. 100000000
// and 199999999 come back as unknown groups, while their outer neighbours come back as the user
// bob.
TEST_F(ACLIdentityTest, RulesForEveryKindOfSID) {
  mapper->joined = true;
  mapper->foreign = {{"S-1-5-21-7-8-9-1105", {"CORP\\carol", "user"}}, {"S-1-5-21-7-8-9-513", {"CORP\\staff", "group"}}};
  struct Case {
    std::string sid;
    // The initializers below follow the field order of Identity: sid, kind, id, display_name,
    // category, is_shadow, windows_name. Reordering the struct would shift them.
    Identity want;  // sid filled below
  };
  const std::string alice = tvorm::ToString(kAlice), team = tvorm::ToString(kTeam);
  const std::vector<Case> cases{
      {"S-1-5-32-544", {{}, "", "", "Administrators", "wellKnown", false, ""}},
      {"S-1-1-0", {{}, "", "", "Everyone", "wellKnown", false, ""}},
      {"S-1-22-2-100", {{}, "group", "", "users", "localSystem", false, ""}},
      {"S-1-22-2-555", {{}, "group", "", "", "unknown", false, ""}},
      {"S-1-22-1-1001", {{}, "user", alice, "alice", "drive", false, "alice"}},
      {"S-1-22-1-1002", {{}, "user", "", "bob", "localSystem", false, "bob"}},
      {"S-1-22-1-4242", {{}, "user", "", "", "unknown", false, ""}},
      {"S-1-22-1-2001", {{}, "user", "", model::GenShadowUsername(kAlice), "drive", true, model::GenShadowUsername(kAlice)}},
      {"S-1-22-1-2002",
       {{}, "user", "", "qxshd-abcdefghijklmnopqrstuvwxy", "localSystem", false, "qxshd-abcdefghijklmnopqrstuvwxy"}},
      {"S-1-5-21-100-200-300-100000001", {{}, "group", team, "Team", "drive", false, "Team"}},
      {"S-1-5-21-100-200-300-100000000", {{}, "group", "", "", "unknown", false, ""}},
      {"S-1-5-21-100-200-300-199999999", {{}, "group", "", "", "unknown", false, ""}},
      {"S-1-5-21-100-200-300-99999999", {{}, "user", "", "bob", "localSystem", false, "bob"}},
      {"S-1-5-21-100-200-300-200000000", {{}, "user", "", "bob", "localSystem", false, "bob"}},
      {"S-1-5-21-100-200-300-1001", {{}, "user", alice, "alice", "drive", false, "alice"}},
      {"S-1-5-21-100-200-300-5000", {{}, "", "", "", "unknown", false, ""}},  // mapper: not found
      {"S-1-5-21-7-8-9-1105", {{}, "user", "", "CORP\\carol", "ad", false, ""}},
      {"S-1-5-21-7-8-9-513", {{}, "group", "", "CORP\\staff", "ad", false, ""}},
      {"S-1-5-21-7-8-9-9999", {{}, "", "", "", "unknown", false, ""}},  // empty logon name
  };
  auto r = Resolver();
  for (const auto& c : cases) {
    Identity want = c.want;
    want.sid = S(c.sid);
    // Compares whole identities, so a stray windows_name or kind fails a case too. Directory
    // entries, for example, must leave windows_name empty.
    EXPECT_EQ(r.FromSID(ctx, want.sid), want) << c.sid;
  }
  EXPECT_EQ(r.FromSID(ctx, ntacl::SID{}), (Identity{{}, "", "", "", "unknown", false, ""}));
}

// The mapper is left not joined and with no foreign entries. The kind must stay empty because
// nothing tells whether the SID is a user or a group.
TEST_F(ACLIdentityTest, WithoutADirectoryForeignSIDsAreUnknown) {
  auto r = Resolver();
  const auto id = r.FromSID(ctx, S("S-1-5-21-7-8-9-1105"));
  EXPECT_EQ(id.category, "unknown");
  EXPECT_TRUE(id.kind.empty());
}

// Counts backend calls over pairs of equal requests: a pair that adds one call was cached, a pair
// that adds two was not.
TEST_F(ACLIdentityTest, RealAnswersAreCachedAndDriveGroupsAreResolvedEveryTime) {
  auto r = Resolver();
  (void)r.FromSID(ctx, S("S-1-5-21-100-200-300-1001"));
  (void)r.FromSID(ctx, S("S-1-5-21-100-200-300-1001"));
  EXPECT_EQ(mapper->sid_lookups, 1);
  (void)r.FromSID(ctx, S("S-1-5-21-100-200-300-100000001"));
  (void)r.FromSID(ctx, S("S-1-5-21-100-200-300-100000001"));
  EXPECT_EQ(store->rid_lookups, 2);  // a found group is never cached
  (void)r.FromSID(ctx, S("S-1-5-21-100-200-300-100000002"));
  (void)r.FromSID(ctx, S("S-1-5-21-100-200-300-100000002"));
  EXPECT_EQ(store->rid_lookups, 3);  // a missing group is: genuinely not found
  (void)r.FromSID(ctx, S("S-1-5-21-100-200-300-5000"));
  (void)r.FromSID(ctx, S("S-1-5-21-100-200-300-5000"));
  // One lookup for RID 1001 and one for 5000. The group RIDs in between did not reach SIDToUID.
  EXPECT_EQ(mapper->sid_lookups, 2);  // unknown to the mapper: cached too
  // Exactly the default lifetime: an entry is already gone at 300 seconds, not only after it.
  clock.Advance(seconds(300));
  (void)r.FromSID(ctx, S("S-1-5-21-100-200-300-1001"));
  EXPECT_EQ(mapper->sid_lookups, 3);  // expired
}

// Each case breaks one backend, resolves, repairs it and resolves the same SID again. Had the
// first answer been cached, the second would still show the wrong category.
TEST_F(ACLIdentityTest, AnAnswerFromAFailedLookupIsNeverCached) {
  struct Case {
    std::string name;
    std::string sid;
    std::function<void(bool)> fail;
    std::string want_category;  // once the backend is back
  };
  const std::vector<Case> cases{
      {"store on a user name", "S-1-22-1-1001", [this](bool on) { store->failing = on; }, "drive"},
      {"store on a group RID", "S-1-5-21-100-200-300-100000001", [this](bool on) { store->failing = on; }, "drive"},
      {"mapper on a machine SID", "S-1-5-21-100-200-300-1001", [this](bool on) { mapper->failing = on; }, "drive"},
      {"directory on a foreign SID", "S-1-5-21-7-8-9-1105", [this](bool on) { mapper->failing = on; }, "ad"},
      {"account database on a uid", "S-1-22-1-1002", [this](bool on) { accounts->failing = on; }, "localSystem"},
      {"account database on a gid", "S-1-22-2-100", [this](bool on) { accounts->failing = on; }, "localSystem"},
  };
  mapper->joined = true;
  mapper->foreign = {{"S-1-5-21-7-8-9-1105", {"CORP\\carol", "user"}}};
  for (const auto& c : cases) {
    // Starts each case with an empty cache, so that the first request has to go to the failing
    // backend.
    cache->PurgeAll();
    auto r = Resolver();
    c.fail(true);
    const auto during = r.FromSID(ctx, S(c.sid));
    // Only the difference is checked, because the degraded category varies: with the store
    // failing, alice's account name is already known and she appears as "localSystem", while a
    // failing account database gives "unknown".
    EXPECT_NE(during.category, c.want_category) << c.name;
    c.fail(false);
    EXPECT_EQ(r.FromSID(ctx, S(c.sid)).category, c.want_category) << c.name;
  }
}

// Managed users must list the SID as it was passed in, followed by the shadow account's SID.
// Groups list only their own, and the other classes list none.
TEST_F(ACLIdentityTest, ClassificationForWrites) {
  struct Case {
    std::string sid;
    SIDWriteClass cls;
    std::vector<std::string> sids;
  };
  const std::vector<Case> cases{
      {"S-1-5-32-544", SIDWriteClass::kUnmanaged, {}},
      {"S-1-22-2-100", SIDWriteClass::kUnmanaged, {}},
      {"S-1-22-1-1001", SIDWriteClass::kManaged, {"S-1-22-1-1001", "S-1-5-21-100-200-300-2001"}},
      {"S-1-22-1-1002", SIDWriteClass::kUnmanaged, {}},  // a local account, no drive user
      {"S-1-22-1-4242", SIDWriteClass::kUnmanaged, {}},  // no such account
      {"S-1-22-1-2001", SIDWriteClass::kShadow, {}},
      {"S-1-22-1-2002", SIDWriteClass::kUnmanaged, {}},  // 31 characters: an ordinary account
      {"S-1-5-21-100-200-300-100000001", SIDWriteClass::kManaged, {"S-1-5-21-100-200-300-100000001"}},
      {"S-1-5-21-100-200-300-100000002", SIDWriteClass::kUnmanaged, {}},
      {"S-1-5-21-100-200-300-1001", SIDWriteClass::kManaged, {"S-1-5-21-100-200-300-1001", "S-1-5-21-100-200-300-2001"}},
      {"S-1-5-21-100-200-300-5000", SIDWriteClass::kUnmanaged, {}},
      {"S-1-5-21-7-8-9-1105", SIDWriteClass::kUnmanaged, {}},
  };
  auto r = Resolver();
  for (const auto& c : cases) {
    auto got = r.ClassifySIDForWrite(ctx, S(c.sid));
    ASSERT_TRUE(got) << c.sid << ": " << got.error().message();
    EXPECT_EQ(got->cls, c.cls) << c.sid;
    std::vector<std::string> texts;
    // Compared as text, so that a failure prints readable SIDs.
    for (const auto& s : got->sids) texts.push_back(s.String());
    EXPECT_EQ(texts, c.sids) << c.sid;
  }
  EXPECT_TRUE(r.ClassifySIDForWrite(ctx, ntacl::SID{}));
  // Without a resolvable shadow account the user's SID alone.
  shadows->sids.clear();
  // The lookup of alice still succeeds, so a missing shadow account shrinks the list from two SIDs
  // to one and is not an error.
  auto alone = r.ClassifySIDForWrite(ctx, S("S-1-22-1-1001"));
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->sids.size(), 1u);
}

// Breaks one backend at a time and checks that the message names the step that failed. The
// prefixes are compared in full, so rewording an error in identity.cpp means changing them here.
TEST_F(ACLIdentityTest, ClassificationFailuresOtherThanNotFoundAreErrors) {
  auto r = Resolver();
  store->failing = true;
  auto rid = r.ClassifySIDForWrite(ctx, S("S-1-5-21-100-200-300-100000001"));
  ASSERT_FALSE(rid);
  EXPECT_THAT(rid.error().message(), ::testing::StartsWith("classify S-1-5-21-100-200-300-100000001: group rid lookup: "));
  // The code of the store's error must survive the wrapping, since callers test it with IsErrCode.
  EXPECT_TRUE(IsErrCode(rid.error(), kInternal));
  // The account database still works here, so uid 1001 becomes "alice" before the store fails, and
  // the message can quote the name.
  auto users = r.ClassifySIDForWrite(ctx, S("S-1-22-1-1001"));
  ASSERT_FALSE(users);
  EXPECT_THAT(users.error().message(), ::testing::StartsWith("classify S-1-22-1-1001: users lookup \"alice\": "));
  store->failing = false;
  mapper->failing = true;
  auto mapped = r.ClassifySIDForWrite(ctx, S("S-1-5-21-100-200-300-1001"));
  ASSERT_FALSE(mapped);
  EXPECT_THAT(mapped.error().message(), ::testing::StartsWith("classify S-1-5-21-100-200-300-1001: sid to uid: "));
  mapper->failing = false;
  accounts->failing = true;
  // The store is working again, and the uid lookup fails before it would be asked, so the message
  // carries the uid and no name.
  auto uid = r.ClassifySIDForWrite(ctx, S("S-1-22-1-1001"));
  ASSERT_FALSE(uid);
  EXPECT_THAT(uid.error().message(), ::testing::StartsWith("classify S-1-22-1-1001: uid 1001 lookup: "));
}

TEST_F(ACLIdentityTest, CacheDropsAUsersSIDsAndEvictsTheLeastRecentlyUsed) {
  IdentityCache c(clock);
  const std::string a = tvorm::ToString(kAlice);
  c.Put(Identity{S("S-1-22-1-1001"), "user", a, "alice", "drive", false, "alice"});
  c.Put(Identity{S("S-1-22-1-1001"), "user", a, "alice", "drive", false, "alice"});  // listed once
  c.Put(Identity{S("S-1-5-21-100-200-300-1001"), "user", a, "alice", "drive", false, "alice"});
  c.Put(Identity{S("S-1-22-1-1002"), "user", "33333333-3333-4333-8333-333333333333", "bob", "drive", false, "bob"});
  // A shadow identity has no id and is therefore not listed under alice; it must survive the
  // InvalidateUser below.
  c.Put(Identity{S("S-1-22-1-2001"), "user", "", "qxshd-x", "drive", true, ""});
  c.InvalidateUser(a);
  EXPECT_FALSE(c.Get(S("S-1-22-1-1001")));
  EXPECT_FALSE(c.Get(S("S-1-5-21-100-200-300-1001")));
  EXPECT_TRUE(c.Get(S("S-1-22-1-1002")));
  EXPECT_TRUE(c.Get(S("S-1-22-1-2001")));
  clock.Advance(seconds(300));
  EXPECT_FALSE(c.Get(S("S-1-22-1-1002")));

  IdentityCache small(clock);
  // Fills the cache to its default limit of 1024 entries, numbered 0 to 1023.
  for (std::uint32_t i = 0; i < 1024; ++i) small.Put(Identity{ntacl::MakeSID(22, {1, i})});
  // This read also marks entry 0 as recently used, which leaves entry 1 as the oldest. The next
  // Put is the 1025th entry and pushes out 1 instead of 0.
  EXPECT_TRUE(small.Get(ntacl::MakeSID(22, {1, 0})));
  small.Put(Identity{ntacl::MakeSID(22, {1, 5000})});
  EXPECT_TRUE(small.Get(ntacl::MakeSID(22, {1, 0})));
  EXPECT_FALSE(small.Get(ntacl::MakeSID(22, {1, 1})));
  small.PurgeAll();
  EXPECT_FALSE(small.Get(ntacl::MakeSID(22, {1, 0})));
}

// The stray spaces are deliberate: " Alice" and "Liddell " join to " Alice Liddell " and must come
// out trimmed at both ends.
TEST(ACLEnrichName, DisplayNamesFromTheConsole) {
  model::TavosUser u;
  u.id = kAlice;
  u.first_name = " Alice";
  u.last_name = "Liddell ";
  model::TavosUser only_full;
  only_full.id = kTeam;
  only_full.full_name = "  The Team ";
  const std::map<Uuid, model::TavosUser> users{{kAlice, u}, {kTeam, only_full}};
  EXPECT_EQ(EnrichName(users, Identity{{}, "user", tvorm::ToString(kAlice), "alice"}).display_name, "Alice Liddell");
  // First and last name are both empty here, so the trimmed full_name is used.
  EXPECT_EQ(EnrichName(users, Identity{{}, "user", tvorm::ToString(kTeam), "x"}).display_name, "The Team");
  // A valid UUID without a console user clears the name; the two cases after it keep theirs,
  // because one id is no UUID and the other identity is a group.
  EXPECT_EQ(EnrichName(users, Identity{{}, "user", "33333333-3333-4333-8333-333333333333", "gone"}).display_name, "");
  EXPECT_EQ(EnrichName(users, Identity{{}, "user", "not-a-uuid", "kept"}).display_name, "kept");
  EXPECT_EQ(EnrichName(users, Identity{{}, "group", tvorm::ToString(kAlice), "Team"}).display_name, "Team");
}

// A resolver made without one of the sources an identity is read from is refused by
// name; without the group service it still resolves.
TEST_F(ACLIdentityTest, ResolverWithoutASourceIsRefusedByName) {
  struct Case {
    std::string member;
    std::function<void(IdentityResolver::Deps&)> drop;
  };
  const std::vector<Case> cases = {
      {"store", [](IdentityResolver::Deps& d) { d.store.reset(); }},
      {"mapper", [](IdentityResolver::Deps& d) { d.mapper.reset(); }},
      {"accounts", [](IdentityResolver::Deps& d) { d.accounts.reset(); }},
      {"shadows", [](IdentityResolver::Deps& d) { d.shadows.reset(); }},
      {"cache", [](IdentityResolver::Deps& d) { d.cache.reset(); }},
  };
  for (const auto& c : cases) {
    // The null logger is allowed in each case, so the dropped member is the only reason for a
    // refusal.
    IdentityResolver::Deps d{store, mapper, groups, accounts, shadows, cache, nullptr};
    c.drop(d);
    // The inner catch checks the message and throws again, because EXPECT_THROW sees only the type
    // and needs the exception to leave the block.
    EXPECT_THROW(
        {
          try {
            IdentityResolver r(std::move(d));
          } catch (const pellix::MissingDependency& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("acl::IdentityResolver::Deps." + c.member + " is required"));
            throw;
          }
        },
        pellix::MissingDependency)
        << c.member;
  }
  // Neither the group service nor the logger is required, so leaving out both must still
  // construct.
  EXPECT_NO_THROW({ IdentityResolver r({store, mapper, nullptr, accounts, shadows, cache, nullptr}); });
}

}  // namespace
}  // namespace tavix::acl
