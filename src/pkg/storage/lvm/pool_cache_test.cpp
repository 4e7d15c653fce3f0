// The pool cache: numbering with gaps reused, the guarded status change, the renames of a
// pool and the mapping of member disks to pools.
#include "pkg/storage/lvm/pool_cache.h"

#include <gtest/gtest.h>

namespace tavix::pkg::storage::lvm {
namespace {

// Fills the groups in directly rather than through AddRaidGroup, so they keep number 0, as does
// the pool until AddTmp numbers it. No cache map is touched.
PoolPtr Pool(std::string id, std::string device = "", std::vector<std::pair<std::string, std::vector<std::string>>> groups = {}) {
  auto p = std::make_shared<PoolState>();
  p->id = id;
  p->device = device;
  for (auto& [gid, members] : groups) p->raid_groups[gid] = RaidGroupState{.id = gid, .members = members};
  return p;
}

TEST(PoolCacheTest, NumbersReuseTheGapsOfRemovedPools) {
  PoolCache c;
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(c.AddTmp(Pool(id)));
  EXPECT_EQ(c.Get("c")->number, 3);
  c.Delete("b");
  // Kept in a variable so its number can be read afterwards: with 1 and 3 in use, the freed 2 is
  // handed out.
  auto d = Pool("d");
  ASSERT_TRUE(c.AddTmp(d));
  EXPECT_EQ(d->number, 2);
  EXPECT_EQ(c.AddTmp(Pool("a")).error().message(), "pool a already exists");
  c.Delete("nobody");  // nothing happens

  // The same rule inside one pool: g1 and g2 take 1 and 2, and once g1 is gone g3 gets 1.
  PoolState p;
  AddRaidGroup(p, {.id = "g1"});
  AddRaidGroup(p, {.id = "g2"});
  p.raid_groups.erase("g1");
  AddRaidGroup(p, {.id = "g3"});
  EXPECT_EQ(p.raid_groups.at("g3").number, 1);
}

TEST(PoolCacheTest, AddingARaidGroupNeverOverwritesOrTakesAnEmptyID) {
  PoolState p;
  ASSERT_TRUE(AddRaidGroup(p, {.id = "g1", .device = "md1"}));
  ASSERT_TRUE(AddRaidGroup(p, {.id = "g3", .device = "md3"}));
  // AddRaidGroup gave g3 the number 2; setting it to 3 opens the gap that g2 fills at the end.
  p.raid_groups.at("g3").number = 3;
  p.raid_groups.at("g1").remnant_reason = "expansion";

  // The same id again: the group keeps its number, device and remnant reason.
  EXPECT_FALSE(AddRaidGroup(p, {.id = "g1", .device = "md9"}));
  EXPECT_EQ(p.raid_groups.at("g1").number, 1);
  EXPECT_EQ(p.raid_groups.at("g1").device, "md1");
  EXPECT_EQ(p.raid_groups.at("g1").remnant_reason, "expansion");

  EXPECT_FALSE(AddRaidGroup(p, {.id = "", .device = "md5"}));
  EXPECT_FALSE(p.raid_groups.contains(""));
  // Neither refused call left a group behind.
  EXPECT_EQ(p.raid_groups.size(), 2u);

  ASSERT_TRUE(AddRaidGroup(p, {.id = "g2"}));
  EXPECT_EQ(p.raid_groups.at("g2").number, 2) << "groups 1 and 3 leave 2 free";
}

TEST(PoolCacheTest, StatusChangesAreGuarded) {
  // One transition: the pool's status and busy flag before the call, and what UpdateStatus must
  // answer and leave behind.
  struct Case {
    std::string from, to;
    bool executing;
    std::string error;  // empty: accepted
    bool executing_after;
  };
  // The third row is refused for the busy flag alone, as the first row accepts the same
  // transition. Accepted removing and updating rows end with the flag set; the other accepted rows
  // leave it clear.
  const Case cases[] = {
      {"fullyOperational", "atRisk", false, "", false},
      {"fullyOperational", "fullyOperational", false, "", false},
      {"fullyOperational", "atRisk", true, "pool operation is currently in progress", true},
      {"fullyOperational", "removing", false, "", true},
      {"creating", "removing", false, "invalid status transition from creating to removing", false},
      {"formatting", "removing", false, "invalid status transition from formatting to removing", false},
      {"fullyOperational", "updating", false, "", true},
      {"storageNotFound", "updating", false, "invalid status transition from storageNotFound to updating", false},
      {"knavStorageFound", "updating", false, "invalid status transition from knavStorageFound to updating", false},
      {"erasing", "storageNotFound", false, "skip status change from erasing to storageNotFound", false},
      {"cannotSetup", "storageNotFound", false, "skip status change from cannotSetup to storageNotFound", false},
      {"fullyOperational", "storageNotFound", false, "", false},
  };
  for (const auto& c : cases) {
    PoolState p{.number = 4, .id = "p", .status = c.from, .mount_point = "/volume1", .is_executing = c.executing};
    auto got = UpdateStatus(p, c.to);
    // Names the transition in the failure messages of the checks below, since all rows share them.
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(p.is_executing, c.executing_after);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // A refusal must leave the status untouched.
      EXPECT_EQ(p.status, c.from);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(p.status, c.to);
    EXPECT_EQ(got->old_status, c.from);
    EXPECT_EQ(got->status, c.to);
    EXPECT_EQ(got->pool_number, 4);
    EXPECT_EQ(got->mount_point, "/volume1");
    // Losing the storage is the one change that also overwrites the data status.
    if (c.to == "storageNotFound") {
      EXPECT_EQ(p.data_status, "storageNotFound");
    }
  }
}

TEST(PoolCacheTest, RenamesRepointTheMaps) {
  PoolCache c;
  auto stored = Pool("tmp-1", "/dev/vg1/lv1", {{"g1", {"sda3", "sdb3"}}});
  // Placed straight into the stored map, so the group and device entries that the rename has to
  // re-point are registered by hand.
  c.pools["tmp-1"] = stored;
  c.AddRaid("g1", "tmp-1");
  c.AddDevice("/dev/vg1/lv1", "tmp-1");
  ASSERT_TRUE(c.UpdateID("tmp-1", "fs-1"));
  EXPECT_EQ(c.ByDevice("/dev/vg1/lv1"), stored);
  EXPECT_EQ(c.ByRaidGroupID("g1"), stored);
  EXPECT_EQ(stored->id, "fs-1");
  // The first rename already took tmp-1 out of the map, so the old id is no longer known.
  EXPECT_EQ(c.UpdateID("tmp-1", "x").error().message(), "pool with tmp id tmp-1 not found");
  EXPECT_EQ(c.UpdateID("", "x").error().message(), "tmp pool id or pool id is empty");

  auto remnant = Pool("r-1", "/dev/vg2/lv2", {{"g2", {"sdc3"}}});
  // AddTmp registers g2 itself; only the device is left to add.
  ASSERT_TRUE(c.AddTmp(remnant));
  c.AddDevice("/dev/vg2/lv2", "r-1");
  // fs-1 is the stored pool renamed above. The refusal must leave r-1 in place, because the
  // accepted call further down still needs it.
  EXPECT_EQ(c.PromoteRemnantToFound("r-1", "fs-1", "knavStorageFound").error().message(), "pool fs-1 already exists");
  EXPECT_EQ(c.PromoteRemnantToFound("nope", "fs-2", "knavStorageFound").error().message(),
            "remnant pool nope not found");
  ASSERT_TRUE(c.PromoteRemnantToFound("r-1", "fs-2", "knavStorageFound"));
  EXPECT_TRUE(c.IsTmp("fs-2")) << "a found pool stays temporary";
  EXPECT_TRUE(remnant->is_storage_found);
  EXPECT_EQ(c.ByDevice("/dev/vg2/lv2"), remnant);
  EXPECT_EQ(c.ByRaidGroupID("g2"), remnant);

  auto [to_pool, to_group] = c.DiskMapping();
  // The partitions sda3, sdb3 and sdc3 are reduced to their disks, and both pools appear under
  // their new ids.
  EXPECT_EQ(to_pool, (std::map<std::string, std::string>{{"sda", "fs-1"}, {"sdb", "fs-1"}, {"sdc", "fs-2"}}));
  EXPECT_EQ(to_group.at("sdc"), "g2");
  auto pools = c.ToPools();
  ASSERT_EQ(pools.size(), 2u);
  // The stored pool never went through AddTmp and still has number 0, while the remnant got 1.
  EXPECT_LT(pools[0].number, pools[1].number);

  // The test still holds the remnant, so the empty lookups show that the map entries are gone, not
  // that the pool was destroyed.
  c.Delete("fs-2");
  EXPECT_FALSE(c.ByDevice("/dev/vg2/lv2"));
  EXPECT_FALSE(c.ByRaidGroupID("g2"));
}

}  // namespace
}  // namespace tavix::pkg::storage::lvm
