// The iSCSI tables through real PostgreSQL: rows round trip, uniqueness, the seeded default
// host group, and dependent rows going with their host group or LUN.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "internal/iscsi/tables.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::iscsi {
namespace {

// Runs each test over one connection held for its whole length. NewTarget and NewLun insert a row
// and return the record as the insert left it, so tests can use the generated id for dependent
// rows.
class ISCSITablesTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Clears what earlier tests may have left but spares the seeded default host group, which some
    // tests read or map LUNs into. Its LUN mappings still go, since they fall with the deleted
    // LUNs.
    ExecScript("DELETE FROM iscsi_luns; DELETE FROM iscsi_targets WHERE id <> 'd16597db-488a-4e2e-ac65-bbf843718a53'");
    auto c = Db()->Acquire(pellix::Context::Background());
    ASSERT_TRUE(c) << c.error().message();
    // Reached only with a valid connection: a failed assertion above leaves SetUp, and googletest
    // then skips the test body, so Q() never dereferences an empty optional.
    conn_.emplace(std::move(*c));
  }
  pellix::database::Querier& Q() { return *conn_; }

  ISCSITarget NewTarget(std::string name, std::string iqn) {
    ISCSITarget t;
    t.name = std::move(name);
    t.iqn = std::move(iqn);
    t.enabled = true;
    auto st = tvorm::Insert(Q(), ISCSITargetTable(), t);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns the record.
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }
  ISCSILun NewLun(std::string name, std::string drive_name) {
    ISCSILun l;
    l.name = std::move(name);
    l.drive_name = std::move(drive_name);
    l.storage_pool_id = "pool-1";
    l.quota_gb = 3000;
    l.provision_type = "thin";
    l.data_sync = "standard";
    l.record_size = "16K";
    l.compression_level = "default";
    // A value that must get lost: the round trip test expects 0 when the row is read back, which
    // would fail if usage ever gained a column.
    l.usage_bytes = 77;
    auto st = tvorm::Insert(Q(), ISCSILunTable(), l);
    EXPECT_TRUE(st) << st.error().message();
    return l;
  }

  // Optional because the connection can only be had in SetUp, after the fixture is constructed.
  std::optional<pellix::database::Conn> conn_;
};

TEST_F(ISCSITablesTest, DefaultHostGroupIsSeededWithEmptyIQN) {
  auto t = tvorm::First(Q(), ISCSITargetTable(), "WHERE id = $1", kDefaultHostGroupID);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->iqn, "");
  EXPECT_FALSE(t->name.empty());
}

// Writes a host group with one row of each dependent kind, then reads everything back through Find
// and LoadTargetRelations, so a column bound to the wrong field shows up as a wrong value.
TEST_F(ISCSITablesTest, TargetWithRelationsRoundTrips) {
  auto t = NewTarget("hg1", "iqn.2004-04.com.example:hg1");
  // NewTarget never sets the id, so a value other than nil shows that the insert wrote the
  // database's default back into the record.
  EXPECT_NE(t.id, tvorm::kNilUuid);
  auto lun = NewLun("lun1", "5f0c3f7e-8a50-4c7c-9e3e-1c0c2b1d6a11");
  ISCSITargetACL acl;
  acl.target_id = t.id;
  acl.iqn = "iqn.1991-05.com.microsoft:host";
  acl.os_type = "windows";
  ASSERT_TRUE(tvorm::Insert(Q(), ISCSITargetACLTable(), acl));
  ISCSITargetPortal p{.target_id = t.id, .ip_address = "192.168.1.10", .port = 3260};
  ASSERT_TRUE(tvorm::Insert(Q(), ISCSITargetPortalTable(), p));
  ISCSITargetLun m{.target_id = t.id, .lun_id = lun.id, .logical_index = 1};
  ASSERT_TRUE(tvorm::Insert(Q(), ISCSITargetLunTable(), m));

  // Find and not First, because LoadTargetRelations works on a vector of host groups.
  auto got = tvorm::Find(Q(), ISCSITargetTable(), "WHERE id = $1", t.id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  ASSERT_TRUE(LoadTargetRelations(Q(), *got));
  const auto& g = got->front();
  EXPECT_EQ(g.name, "hg1");
  EXPECT_EQ(g.iqn, "iqn.2004-04.com.example:hg1");
  EXPECT_TRUE(g.enabled);
  ASSERT_EQ(g.acls.size(), 1u);
  EXPECT_EQ(g.acls[0].iqn, "iqn.1991-05.com.microsoft:host");
  EXPECT_EQ(g.acls[0].os_type, "windows");
  ASSERT_EQ(g.portals.size(), 1u);
  EXPECT_EQ(g.portals[0].ip_address, "192.168.1.10");
  EXPECT_EQ(g.portals[0].port, 3260);
  ASSERT_EQ(g.luns.size(), 1u);
  EXPECT_EQ(g.luns[0].lun_id, lun.id);
  EXPECT_EQ(g.luns[0].logical_index, 1);

  auto l = tvorm::First(Q(), ISCSILunTable(), "WHERE id = $1", lun.id);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->name, "lun1");
  EXPECT_EQ(l->drive_name, "5f0c3f7e-8a50-4c7c-9e3e-1c0c2b1d6a11");
  EXPECT_EQ(l->storage_pool_id, "pool-1");
  EXPECT_EQ(l->quota_gb, 3000);
  EXPECT_EQ(l->provision_type, "thin");
  EXPECT_EQ(l->data_sync, "standard");
  EXPECT_EQ(l->record_size, "16K");
  EXPECT_EQ(l->compression_level, "default");
  EXPECT_EQ(l->usage_bytes, 0) << "usage is not stored";
  // No code here sets created_at, so it must have been filled in on the way to the table.
  EXPECT_FALSE(tvorm::IsZero(l->created_at));
}

// Each case repeats exactly one value of the first two rows and changes the other: "hg1" comes
// with an IQN ending in b, and drive name "d1" with the name "lun2". A refusal can thus be put
// down to the one column under test.
TEST_F(ISCSITablesTest, UniqueColumnsRefuseDuplicates) {
  NewTarget("hg1", "iqn.2004-04.com.example:a");
  NewLun("lun1", "d1");
  struct Case {
    const char* what;
    std::function<pellix::Status()> insert;
  };
  const std::vector<Case> cases = {
      {"target name",
       [&] {
         ISCSITarget t{.name = "hg1", .iqn = "iqn.2004-04.com.example:b", .enabled = true};
         return tvorm::Insert(Q(), ISCSITargetTable(), t);
       }},
      {"target iqn",
       [&] {
         ISCSITarget t{.name = "hg2", .iqn = "iqn.2004-04.com.example:a", .enabled = true};
         return tvorm::Insert(Q(), ISCSITargetTable(), t);
       }},
      {"lun name",
       [&] {
         ISCSILun l{.name = "lun1", .drive_name = "d2", .storage_pool_id = "p"};
         return tvorm::Insert(Q(), ISCSILunTable(), l);
       }},
      {"lun drive name",
       [&] {
         ISCSILun l{.name = "lun2", .drive_name = "d1", .storage_pool_id = "p"};
         return tvorm::Insert(Q(), ISCSILunTable(), l);
       }},
  };
  for (const auto& c : cases) {
    auto st = c.insert();
    ASSERT_FALSE(st) << c.what;
    // The kind of error matters as well, since a missing required value would also make the insert
    // fail.
    EXPECT_TRUE(tvorm::IsUniqueViolation(st.error())) << c.what << ": " << st.error().message();
  }
}

TEST_F(ISCSITablesTest, PortalAndLogicalIndexAreUniquePerHostGroup) {
  auto t = NewTarget("hg1", "iqn.2004-04.com.example:a");
  auto l1 = NewLun("lun1", "d1");
  auto l2 = NewLun("lun2", "d2");
  ISCSITargetPortal p{.target_id = t.id, .ip_address = "10.0.0.1", .port = 3260};
  ASSERT_TRUE(tvorm::Insert(Q(), ISCSITargetPortalTable(), p));
  // Only the port differs from the first portal, which shows that it does not count towards
  // uniqueness.
  ISCSITargetPortal p2{.target_id = t.id, .ip_address = "10.0.0.1", .port = 3261};
  EXPECT_FALSE(tvorm::Insert(Q(), ISCSITargetPortalTable(), p2));
  ISCSITargetLun m1{.target_id = t.id, .lun_id = l1.id, .logical_index = 1};
  ASSERT_TRUE(tvorm::Insert(Q(), ISCSITargetLunTable(), m1));
  // A different LUN at the same index: the index is what clashes here, not the LUN.
  ISCSITargetLun m2{.target_id = t.id, .lun_id = l2.id, .logical_index = 1};
  EXPECT_FALSE(tvorm::Insert(Q(), ISCSITargetLunTable(), m2));
  // The same LUN may be mapped into another host group.
  ISCSITargetLun m3{.target_id = kDefaultHostGroupID, .lun_id = l1.id, .logical_index = 1};
  // PostgreSQL refuses further statements in a transaction after one has failed, so this success
  // following two refusals relies on the inserts not sharing an open transaction.
  EXPECT_TRUE(tvorm::Insert(Q(), ISCSITargetLunTable(), m3));
}

// The default host group maps "keep" at index 1 and "gone" at index 2, and hg1 maps "keep" at
// index 1. Deleting "gone" and then hg1 must leave just the first of these three mappings.
TEST_F(ISCSITablesTest, DependentRowsGoWithTheirHostGroupAndLUN) {
  auto t = NewTarget("hg1", "iqn.2004-04.com.example:a");
  auto keep = NewLun("keep", "d1");
  auto gone = NewLun("gone", "d2");
  ISCSITargetACL acl{.target_id = t.id, .iqn = "iqn.1994-05.com.redhat:x", .os_type = "linux"};
  ASSERT_TRUE(tvorm::Insert(Q(), ISCSITargetACLTable(), acl));
  ISCSITargetPortal p{.target_id = t.id, .ip_address = "10.0.0.1", .port = 3260};
  ASSERT_TRUE(tvorm::Insert(Q(), ISCSITargetPortalTable(), p));
  for (auto [lun, idx] : {std::pair{keep.id, 1}, std::pair{gone.id, 2}}) {
    ISCSITargetLun m{.target_id = kDefaultHostGroupID, .lun_id = lun, .logical_index = idx};
    ASSERT_TRUE(tvorm::Insert(Q(), ISCSITargetLunTable(), m));
  }
  ISCSITargetLun m{.target_id = t.id, .lun_id = keep.id, .logical_index = 1};
  ASSERT_TRUE(tvorm::Insert(Q(), ISCSITargetLunTable(), m));

  // Only the LUN row is deleted by the test; its mapping in the default host group has to
  // disappear as a consequence.
  ASSERT_TRUE(tvorm::Delete(Q(), ISCSILunTable(), gone));
  EXPECT_EQ(Strings("SELECT count(*) FROM iscsi_target_luns WHERE lun_id = '" + tvorm::ToString(gone.id) + "'"),
            std::vector<std::string>{"0"});
  // By now hg1 has one ACL, one portal and one mapping, so each zero counted below stands for a
  // row that was really removed.
  ASSERT_TRUE(tvorm::Delete(Q(), ISCSITargetTable(), t));
  const std::string id = tvorm::ToString(t.id);
  for (const char* table : {"iscsi_target_acls", "iscsi_target_portals", "iscsi_target_luns"}) {
    EXPECT_EQ(Strings(std::string("SELECT count(*) FROM ") + table + " WHERE target_id = '" + id + "'"),
              std::vector<std::string>{"0"})
        << table;
  }
  // The default host group keeps its mapping of the LUN that stays.
  EXPECT_EQ(Strings("SELECT count(*) FROM iscsi_target_luns WHERE lun_id = '" + tvorm::ToString(keep.id) + "'"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace tavix::iscsi
