/*
 * Checks, against a migrated database, which logins a share description lists as writers and
 * readers and when the share is in ACL mode. One fixture seeds three users, a drive, a direct
 * viewer and two group roles; each test reads the drive row back and passes it to ToSambaConfig
 * with the same connection. The first test swaps the source of group members, the second changes
 * the drive's type, the service switch and the migration job. Those rows must be written before
 * the drive is read and rendered.
 */
#include "internal/shareddrive/samba.h"

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/model/service.h"
#include "internal/model/tavos_user.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::shareddrive {
namespace {

using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }
// The text must be a well-formed uuid, because the parse result is dereferenced directly.
Uuid U(std::string_view s) { return *tvorm::ParseUuid(s); }

// Who the share description lets write and read when groups hold roles on the drive.
class SambaGroupsTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The role rows that name a drive go before the drives. The drive insert below has no conflict
    // clause, so a leftover row with the same id would break it.
    Exec("DELETE FROM groups_drives_roles");
    Exec("DELETE FROM shared_drives_users_roles");
    Exec("DELETE FROM shared_drives");
    for (auto [id, name] : {std::pair{ann_, "ann"}, {bob_, "bob"}, {cid_, "cid"}}) {
      Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active') ON CONFLICT DO NOTHING", S(id), name);
    }
    Exec("INSERT INTO shared_drives (id, name, type, quota, status, storage_pool_id) VALUES ($1::uuid, 'Team', 'shared', 0, "
         "'active', 'p1')",
         S(drive_));
    // cid is a direct viewer; the viewers group holds ann and cid, the editors group ann.
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(drive_), S(cid_), S(model::kViewerRoleID));
    // Both rows share $3 as their drive; $1 pairs with the viewer role in $4 and $2 with the
    // editor role in $5.
    Exec("INSERT INTO groups_drives_roles (group_id, drive_id, drive_type, role_id) VALUES ($1::uuid, $3::uuid, 'shared', "
         "$4::uuid), ($2::uuid, $3::uuid, 'shared', $5::uuid)",
         S(viewers_), S(editors_), S(drive_), S(model::kViewerRoleID), S(model::kEditorRoleID));
  }
  // Keeps the even positions, so {ann, ann's shadow, bob, bob's shadow} becomes {ann, bob}. An
  // absent list also gives an empty result, so a test that cares about absence must check the
  // optional itself.
  std::vector<std::string> Logins(const std::optional<std::vector<std::string>>& list) {
    std::vector<std::string> out;
    if (!list) return out;
    for (std::size_t i = 0; i < list->size(); i += 2) out.push_back((*list)[i]);  // login, shadow login, ...
    return out;
  }

  const Uuid ann_ = U("10000000-0000-4000-8000-0000000000a1"), bob_ = U("10000000-0000-4000-8000-0000000000b2"),
             cid_ = U("10000000-0000-4000-8000-0000000000c3"), viewers_ = U("20000000-0000-4000-8000-000000000001"),
             editors_ = U("20000000-0000-4000-8000-000000000002"), drive_ = U("30000000-0000-4000-8000-000000000001");
};

TEST_F(SambaGroupsTest, GroupGrantsReachTheGroupServicesMembersAndWriteWins) {
  auto conn = Db()->Acquire(pellix::Context::Background());
  ASSERT_TRUE(conn);
  auto drive = tvorm::First(*conn, model::SharedDriveTable(), "WHERE id = $1", drive_);
  ASSERT_TRUE(drive) << drive.error().message();
  const GroupUsers members = [&](const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) {
      // bob has no role row of his own, so he can reach the read list only through this lookup.
      if (id == S(viewers_)) out.insert(out.end(), {S(ann_), S(cid_), S(bob_)});
      if (id == S(editors_)) out.push_back(S(ann_));
    }
    return out;
  };
  auto c = ToSambaConfig(*conn, *drive, "Btrfs", members);
  ASSERT_TRUE(c) << c.error().message();
  // ann is in both groups and appears only as a writer; cid, a viewer both directly and through
  // the group, is listed once.
  EXPECT_EQ(Logins(c->share_drive.write_list), std::vector<std::string>{"ann"});
  EXPECT_EQ(Logins(c->share_drive.read_list), (std::vector<std::string>{"bob", "cid"}));

  // Without the group service, the stored memberships (none here) count.
  auto stored = ToSambaConfig(*conn, *drive, "Btrfs");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_FALSE(stored->share_drive.write_list);
  EXPECT_EQ(Logins(stored->share_drive.read_list), std::vector<std::string>{"cid"});
}

// The description says which mode the share is in: a drive its entries rule is in ACL
// mode (every member listed to connect, a trash share of its own), whatever the switch;
// a drive being migrated with the switch on too, its viewers still reading only; any
// other drive is a role share.
TEST_F(SambaGroupsTest, TheDescriptionSaysWhetherTheEntriesOrTheRolesRuleTheShare) {
  struct Case {
    const char* name;
    const char* acl_type;
    bool service_on, migrating;
    bool acl_mode;
    std::vector<std::string> writers, readers;
  };
  // ACL mode is expected when the type is "acl", or when the switch and a migration are both on.
  // Under "acl" even the viewer cid is listed as a writer.
  const std::vector<Case> cases = {
      {"role drive", "role", false, false, false, {}, {"cid"}},
      {"role drive, switch on", "role", true, false, false, {}, {"cid"}},
      {"migration in flight", "role", true, true, true, {}, {"cid"}},
      {"migration row without the switch", "role", false, true, false, {}, {"cid"}},
      {"ruled by its entries", "acl", true, false, true, {"cid"}, {}},
      {"ruled by its entries, switch off", "acl", false, false, true, {"cid"}, {}},
  };
  const std::string job = "40000000-0000-4000-8000-000000000001";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("UPDATE shared_drives SET acl_type = $2 WHERE id = $1::uuid", S(drive_), std::string(c.acl_type));
    Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'acl', $2) ON CONFLICT (id) DO UPDATE SET enable = $2",
         S(model::kACLService.id), c.service_on);
    // Each case starts without a job: the third and fourth insert the same job id, and a leftover
    // job would turn a later case into a migration.
    Exec("DELETE FROM acl_jobs");
    if (c.migrating) {
      Exec("INSERT INTO acl_jobs (id, type, drive_id, status, target_type, started_at) VALUES ($1::uuid, 'driveMigration', "
           "$2::uuid, 'in-progress', 'drive', now())",
           job, S(drive_));
    }
    auto conn = Db()->Acquire(pellix::Context::Background());
    ASSERT_TRUE(conn);
    auto drive = tvorm::First(*conn, model::SharedDriveTable(), "WHERE id = $1", drive_);
    ASSERT_TRUE(drive) << drive.error().message();
    auto got = ToSambaConfig(*conn, *drive, "Btrfs");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->share_drive.acl_enabled, c.acl_mode);
    EXPECT_EQ(got->share_drive.trash_share.has_value(), c.acl_mode);
    if (got->share_drive.trash_share) {
      EXPECT_EQ(got->share_drive.trash_share->name, ".trash-" + S(drive_));
    }
    EXPECT_EQ(Logins(got->share_drive.write_list), c.writers);
    EXPECT_EQ(Logins(got->share_drive.read_list), c.readers);
  }
  Exec("DELETE FROM acl_jobs");
}

}  // namespace
}  // namespace tavix::shareddrive
