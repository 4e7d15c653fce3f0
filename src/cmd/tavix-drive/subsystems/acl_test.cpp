/*
 * Checks two parts of the ACL wiring that need no running daemon: how configuration text becomes
 * settings, and how the SID mapper's failures become the service's error codes. The settings tests
 * are tables fed through Parse and ACLSettings::From. The mapper test puts a SidMapperAdapter on a
 * real SidManager, backed by the fixture's Postgres database and a scripted account resolver. It
 * then asks for the same accounts in both directions, uid to SID and SID to uid.
 */
#include "cmd/tavix-drive/subsystems/acl_wiring.h"

#include <gtest/gtest.h>

#include "internal/acl/errors.h"
#include "internal/acl/sidmap/sidmap.h"
#include "pellix/database/database.h"
#include "pellix/testing/pgtest.h"

namespace tavix::cmd::subsystems {
namespace {

namespace app = brevane::application;

// A text that does not parse marks the test as failed and still yields an empty configuration, so
// the remaining cases run.
app::Config Parse(std::string_view text) {
  auto c = app::Config::Parse(text);
  EXPECT_TRUE(c) << text;
  return c ? *c : app::Config();
}

TEST(ACLSettingsTest, ReadsTheSection) {
  struct Case {
    const char* config;
    bool baseline;
    std::string creds;
    std::string addr;
  };
  // The first two rows show that a missing section and an empty one give the same defaults; the
  // last shows the host root placed in front of a configured path.
  const Case cases[] = {
      {"{}", true, "/data/tavix-drive/assets/secret/smb-admin.creds", "127.0.0.1:445"},
      {R"({"acl": {}})", true, "/data/tavix-drive/assets/secret/smb-admin.creds", "127.0.0.1:445"},
      {R"({"acl": {"trashOwnerBaseline": false, "smbAddress": "127.0.0.1:4450"}})", false,
       "/data/tavix-drive/assets/secret/smb-admin.creds", "127.0.0.1:4450"},
      {R"({"hostRoot": "/tmp/box", "acl": {"credentialsFile": "/x/admin.creds"}})", true, "/tmp/box/x/admin.creds",
       "127.0.0.1:445"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const auto s = ACLSettings::From(Parse(c.config));
    EXPECT_EQ(s.trash_owner_baseline, c.baseline);
    EXPECT_EQ(s.credentials_file, c.creds);
    EXPECT_EQ(s.smb_address, c.addr);
  }
}

// Covers values inside the limits and beyond them: 0 and -4 MiB rise to 1, 1000000 falls to 1024,
// and -1 entries becomes 0.
TEST(ACLSettingsTest, DescriptorCacheBoundsStayWithinTheirLimits) {
  struct Case {
    const char* config;
    std::size_t mib, entries;
  };
  const Case cases[] = {
      {"{}", 32, 0},
      {R"({"acl": {"descriptorCacheMiB": 256, "descriptorCacheEntries": 50000}})", 256, 50000},
      {R"({"acl": {"descriptorCacheMiB": 0}})", 1, 0},
      {R"({"acl": {"descriptorCacheMiB": -4, "descriptorCacheEntries": -1}})", 1, 0},
      {R"({"acl": {"descriptorCacheMiB": 1000000}})", 1024, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const auto s = ACLSettings::From(Parse(c.config));
    EXPECT_EQ(s.descriptor_cache_mib, c.mib);
    EXPECT_EQ(s.descriptor_cache_entries, c.entries);
  }
}

// The account database behind the mapper: uid 1000 is known, 1001 is not, 1002 fails.
class Passdb final : public acl::sidmap::Resolver {
 public:
  pellix::Result<std::string> GetLocalSID(const pellix::Context&) override { return std::string("S-1-5-21-1-2-3"); }
  // An unknown uid is a successful call with an empty answer, while 1002 is a failed call. The
  // adapter's two error codes depend on the mapper keeping these apart.
  pellix::Result<SIDFound> SidResolve(const pellix::Context&, std::uint32_t uid) override {
    if (uid == 1002) return pellix::Failf("passdb is down");
    if (uid == 1000) return SIDFound{"S-1-5-21-1-2-3-1000", true};
    return SIDFound{};
  }
  pellix::Result<UIDFound> UidResolve(const pellix::Context&, const std::string& sid) override {
    if (sid == "S-1-5-21-1-2-3-1002") return pellix::Failf("passdb is down");
    if (sid == "S-1-5-21-1-2-3-1000") return UIDFound{1000, true};
    return UIDFound{};
  }
};

// Only a genuine "no such principal" may read as ACL_NOT_FOUND: the role projection
// treats it as a member gone, while any other failure must leave roles alone.
class SidMapperAdapterTest : public pellix::testing::PostgresTest {};

TEST_F(SidMapperAdapterTest, OnlyAnUnknownPrincipalIsNotFound) {
  auto db = pellix::database::Open({.dsn = Dsn()});
  ASSERT_TRUE(db) << db.error().message();
  auto m = acl::sidmap::NewSidManager(
      pellix::Context::Background(),
      {.resolver = std::make_shared<Passdb>(), .db = *db, .domain = [] { return std::string(); }});
  ASSERT_TRUE(m) << m.error().message();
  SidMapperAdapter a(*m);
  EXPECT_EQ(a.MachineSID().String(), "S-1-5-21-1-2-3");
  auto sid = a.UIDToSID(pellix::Context::Background(), 1000);
  ASSERT_TRUE(sid) << sid.error().message();
  EXPECT_EQ(sid->String(), "S-1-5-21-1-2-3-1000");

  struct Case {
    std::uint32_t rid;
    const char* code;
  };
  for (const Case& c : {Case{1001, "ACL_NOT_FOUND"}, Case{1002, "ACL_INTERNAL"}}) {
    SCOPED_TRACE(c.rid);
    auto to_sid = a.UIDToSID(pellix::Context::Background(), c.rid);
    ASSERT_FALSE(to_sid);
    EXPECT_EQ(acl::CodeOf(to_sid.error()), c.code);
    // The number is appended to the resolver's machine SID, so the lookup matches its script: 1002
    // gives the SID ending in -1002, for which UidResolve fails.
    auto parsed = acl::ntacl::ParseSID("S-1-5-21-1-2-3-" + std::to_string(c.rid));
    ASSERT_TRUE(parsed);
    auto to_uid = a.SIDToUID(pellix::Context::Background(), *parsed);
    ASSERT_FALSE(to_uid);
    EXPECT_EQ(acl::CodeOf(to_uid.error()), c.code);
  }
}

}  // namespace
}  // namespace tavix::cmd::subsystems
