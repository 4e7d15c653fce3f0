// The checks of pool creations, updates and deletions, disk operations and SSD caches: one
// request per row and the exact refusal it gets, over a small set of disks (SSDs and hard disks in the console, SSDs in
// an expansion enclosure, a disk without identifier).
#include "pkg/storage/zfs/validate.h"

#include <map>

#include <gtest/gtest.h>

namespace tavix::pkg::storage::zfs {
namespace {

// Feeds in-memory pools, disks and cache slots to the ZFS request validators and compares the text
// they return, where an empty text means the request passed. Small builders make the inputs, and
// Lookup turns a disk map into the callback through which a validator finds a slot. Creation and
// update tests draw on Fixture, the replace, offline and erase tests on DiskFixture. Most tests
// run a table first and then change the pool's status for a few further checks, so the order of
// steps inside a test matters.
DiskView Disk(std::string slot, std::string type, std::string location = "main", std::uint64_t size = 1000) {
  // The slot is copied rather than moved because the device key below is built from it as well:
  // slot "s1" gives the key "ata-s1-part5". Moving it here would leave that key without a reliable
  // slot name.
  return {.slot_id = slot,
          .type = std::move(type),
          .location = std::move(location),
          .size = size,
          .preferred_device_key = "ata-" + slot + "-part5"};
}

// s1..s12: SSDs in the console; h1..h4: hard disks; e1..e2: SSDs of enclosure 1;
// small: a 500-byte SSD; bare: an SSD without identifier; off1: an offline member of g1.
std::map<std::string, DiskView> Fixture() {
  std::map<std::string, DiskView> m;
  for (int i = 1; i <= 12; ++i) m["s" + std::to_string(i)] = Disk("s" + std::to_string(i), "SSD");
  for (int i = 1; i <= 4; ++i) m["h" + std::to_string(i)] = Disk("h" + std::to_string(i), "HDD");
  for (int i = 1; i <= 2; ++i) m["e" + std::to_string(i)] = Disk("e" + std::to_string(i), "SSD", "enclosure-1");
  // Half the default size of 1000, so this disk fails the size check when it is offered to a group
  // of ordinary members.
  m["small"] = Disk("small", "SSD", "main", 500);
  m["bare"] = Disk("bare", "SSD");
  // Disk() derives a key for each slot, so a disk without identifier has to be made by clearing
  // the key afterwards.
  m["bare"].preferred_device_key.clear();
  return m;
}

// Wraps the map as the lookup callback the validators take. The callback holds a reference, so the
// map must outlive it and must not be a temporary; later changes to the map show through. An
// unknown slot gives nullopt, a known one a copy of its view.
DiskLookup Lookup(const std::map<std::string, DiskView>& m) {
  return [&m](const std::string& id) -> std::optional<DiskView> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// With the defaults the pool is idle and online, the state in which no status check refuses. The
// id doubles as the name, which is why the expected messages can say "tank is in ... state". The
// raidz1 level set here is what the update tests are judged by.
ZfsPoolPtr Pool(std::string id, std::string operation = "", std::string health = "online") {
  auto p = std::make_shared<ZfsPool>();
  p->id = id;
  p->name = id;
  p->operation_status = std::move(operation);
  p->health_status = std::move(health);
  p->raid_level = "raidz1";
  return p;
}

// Folds a status into one comparable string. The error is read only when the status is a failure,
// since a success has none to read.
std::string Text(const pellix::Status& st) { return st ? "" : st.error().message(); }

// Keeps the order of the groups, which matters because refusals number them from 1: a bad second
// entry is reported as "raid group 2". The argument is taken by value so the slot lists can be
// moved out of it.
std::vector<RaidGroupCreateOpts> Groups(std::vector<std::vector<std::string>> groups) {
  std::vector<RaidGroupCreateOpts> out;
  for (auto& g : groups) out.push_back({.slot_ids = std::move(g)});
  return out;
}
// Same conversion as Groups for the separate option type of metadata groups; an empty list stands
// for a request without any.
std::vector<MetadataGroupCreateOpts> Meta(std::vector<std::vector<std::string>> groups) {
  std::vector<MetadataGroupCreateOpts> out;
  for (auto& g : groups) out.push_back({.slot_ids = std::move(g)});
  return out;
}

TEST(ValidateCreatePool, EachRequestGetsItsRefusal) {
  auto disks = Fixture();
  struct Case {
    std::string name;
    PoolCreateOpts opts;
    std::string want;  // empty: passes
  };
  // Each refused row is meant to break one rule, so its text shows which check fired. Groups are
  // counted from 1 but disks inside a group from 0: in {s1, s2, h1} the hard disk is "disk 2",
  // compared with "disk 0". The rows for raidz3 pin both ends of its range, with 5 as the minimum,
  // 9 passing and 10 refused. Slots the lookup doesn't know still count, so s1 plus two unknown
  // ones reach the three disks of raidz1.
  const std::vector<Case> cases = {
      {"raidz1 with a mirrored metadata group", {"raidz1", Groups({{"s1", "s2", "s3"}}), Meta({{"s4", "s5"}})}, ""},
      {"mirror of three",
       {"mirror", Groups({{"s1", "s2", "s3"}}), {}},
       "raid group 1 validation failed: mirror requires exactly 2 devices, got 3"},
      {"mirror of two", {"mirror", Groups({{"s1", "s2"}}), {}}, ""},
      {"raidz2 of four", {"raidz2", Groups({{"s1", "s2", "s3", "s4"}}), {}}, ""},
      {"raidz2 of three",
       {"raidz2", Groups({{"s1", "s2", "s3"}}), {}},
       "raid group 1 validation failed: raidz2 requires at least 4 devices, got 3"},
      {"raidz3 of four in the second group",
       {"raidz3", Groups({{"s1", "s2", "s3", "s4", "s5"}, {"s6", "s7", "s8", "s9"}}), {}},
       "raid group 2 validation failed: raidz3 requires at least 5 devices, got 4"},
      {"raidz3 of nine", {"raidz3", Groups({{"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"}}), {}}, ""},
      {"raidz3 of ten",
       {"raidz3", Groups({{"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10"}}), {}},
       "raid group 1 validation failed: raid group cannot have more than 9 disks, got 10"},
      {"raid5 on this backend",
       {"raid5", Groups({{"s1", "s2", "s3"}}), {}},
       "raid group 1 validation failed: unsupported RAID level: raid5"},
      {"SSDs and hard disks in one group",
       {"raidz1", Groups({{"s1", "s2", "h1"}}), {}},
       "raid group 1 validation failed: cannot mix disk types in same group: disk 2 is HDD but disk 0 is SSD"},
      {"unknown slots count toward the level",
       {"raidz1", Groups({{"s1", "nope1", "nope2"}}), {}},
       ""},
      {"two metadata groups",
       {"raidz1", Groups({{"s1", "s2", "s3"}}), Meta({{"s4", "s5"}, {"s6", "s7"}})},
       "metadata group count validation failed: metadata group cannot have more than 1 disks, got 2"},
      {"a hard disk in the metadata group",
       {"raidz1", Groups({{"h1", "h2", "h3"}}), Meta({{"s4", "h4"}})},
       "metadata group 1 validation failed: metadata group disk 1 must be SSD, found HDD"},
      {"a metadata group of one SSD",
       {"raidz1", Groups({{"s1", "s2", "s3"}}), Meta({{"s4"}})},
       "metadata group 1 validation failed: metadata group requires at least 2 SSDs, got 1 disks"},
      {"the console and an enclosure mixed",
       {"raidz1", Groups({{"s1", "s2", "e1"}}), {}},
       "validate location failed: all disks must be from the same location. Disk (SlotID: e1) has Location "
       "enclosure-1, expected main"},
      {"the metadata group in another location",
       {"raidz1", Groups({{"s1", "s2", "s3"}}), Meta({{"e1", "e2"}})},
       "validate location failed: all disks must be from the same location. Disk (SlotID: e1) has Location "
       "enclosure-1, expected main"},
      {"a disk without identifier",
       {"raidz1", Groups({{"s1", "s2", "bare"}}), {}},
       "validation failed: disk in slot bare has no device identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The existing pool is idle, so the system-wide status check stays quiet and the row's own
    // fault decides. EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(Text(ValidateCreatePool(c.opts, Lookup(disks), {Pool("tank")})), c.want);
  }
}

// Creation looks at the other pools in the system, not just at the request. The busy pool stands
// second in the list behind an idle one, so a check that stopped at the first pool would be
// caught.
TEST(ValidateCreatePool, RefusedWhileAnyPoolIsBeingBuiltOrRemoved) {
  auto disks = Fixture();
  PoolCreateOpts opts{"raidz1", Groups({{"s1", "s2", "s3"}}), {}};
  for (std::string busy : {"creating", "formatting", "removing"}) {
    auto st = ValidateCreatePool(opts, Lookup(disks), {Pool("tank"), Pool("other", busy)});
    // Must stop the test on success, because the next lines read the error of the status.
    ASSERT_FALSE(st) << busy;
    // Callers can tell refusals apart by sentinel, so the wrapped error has to keep
    // ErrValidationFailed beneath the added prefix; the text comparison alone would not show that.
    EXPECT_TRUE(pellix::Is(st.error(), ErrValidationFailed));
    EXPECT_EQ(st.error().message(), "check system pools validation failed: validation failed: other is in " + busy + " state");
  }
  // Expansion of another pool does not block a creation, unlike the three states above.
  EXPECT_TRUE(ValidateCreatePool(opts, Lookup(disks), {Pool("tank", "expanding")}));
}

// A raidz1 pool on s1..s3 (group g1) with one metadata group m1 on s4, s5; `off` marks s3
// offline in the pool.
struct PoolFixture {
  std::map<std::string, DiskView> disks = Fixture();
  ZfsPoolPtr pool = Pool("tank");
  // The members as the pool reports them. These are copies: the group id and the offline mark are
  // set here alone, while the lookup over `disks` keeps returning the plain views.
  std::vector<DiskView> pool_disks;
  // Reverse index from device key to slot. Group members are named by key, so a validator needs it
  // to get from a member back to its disk.
  std::map<std::string, std::string> slot_by_key;

  // The defaults give the common case; rows turn off the metadata group or take s3 offline through
  // the flags. The group g2 is added in both cases.
  explicit PoolFixture(bool with_metadata = true, bool off = false) {
    ZfsRaidGroup g{.number = 1, .id = "g1", .name = "raidz1-0", .current_level = "raidz1"};
    for (std::string s : {"s1", "s2", "s3"}) {
      // The member is named by its device key, "ata-s1-part5" for s1, not by the slot.
      g.members.push_back({.name = disks[s].preferred_device_key});
      auto v = disks[s];
      v.raid_group_id = "g1";
      if (off && s == "s3") v.state_from_pool = "offline";
      pool_disks.push_back(v);
    }
    pool->raid_groups["g1"] = g;
    // A second data group of a level that cannot be widened, for the row that tries to. Its disks
    // s6 and s7 are not in pool_disks, and the rows take their new SSDs from s8 upward to avoid
    // disks already in use.
    ZfsRaidGroup mirror{.number = 2, .id = "g2", .name = "mirror-1", .current_level = "mirror"};
    mirror.members = {{.name = disks["s6"].preferred_device_key}, {.name = disks["s7"].preferred_device_key}};
    pool->raid_groups["g2"] = mirror;
    // The entry carries no members; its presence is what counts. With m1 in place one new metadata
    // group makes 1 + 1 = 2, over the limit of 1, and without it the same request passes.
    if (with_metadata) pool->metadata_groups["m1"] = {.number = 1, .id = "m1", .name = "mirror-2"};
    for (const auto& [id, d] : disks) slot_by_key[d.preferred_device_key] = id;
  }
  // Adds the pool itself to the list of system pools, so the validator sees it both as the target
  // and among the rest, as it would in a full listing. `others` is a copy, so calls do not build
  // on each other. The callbacks refer to this fixture and must not outlive it.
  pellix::Status Check(const PoolUpdateOpts& opts, std::vector<ZfsPoolPtr> others = {}) const {
    others.push_back(pool);
    return ValidateUpdatePool(
        opts, *pool, pool_disks, Lookup(disks),
        [this](const std::string& k) -> std::optional<std::string> {
          auto it = slot_by_key.find(k);
          if (it == slot_by_key.end()) return std::nullopt;
          return it->second;
        },
        others);
  }
};

TEST(ValidateUpdatePool, EachRequestGetsItsRefusal) {
  struct Case {
    std::string name;
    PoolUpdateOpts opts;
    // These two flags go straight to the PoolFixture constructor; in the rows below they are the
    // two booleans after the request, in this order.
    bool with_metadata = true, offline = false;
    std::string want;
  };
  // The row with prefer_level "mirror" offers two disks, enough for a mirror but one short of
  // raidz1, so its refusal proves that the pool's own level decides. The size row compares the new
  // disk's 500 with the smallest member's 1000. Groups to widen are named by id, and a wrong id is
  // refused as not found.
  const std::vector<Case> cases = {
      {"a second raidz1 group", {.pool_id = "tank", .new_raid_groups = Groups({{"s8", "s9", "s10"}})}, true, false, ""},
      {"a group judged by the pool's level, not the request's",
       {.pool_id = "tank", .prefer_level = "mirror", .new_raid_groups = Groups({{"s8", "s9"}})},
       true, false,
       "new vdev 1 validate RAID configuration failed: raidz1 requires at least 3 devices, got 2"},
      {"hard disks added to an SSD pool",
       {.pool_id = "tank", .new_raid_groups = Groups({{"h1", "h2", "h3"}})},
       true, false,
       "new vdev 1 validate disk type failed: new vdev disk h1 type (HDD) does not match pool disk type (SSD)"},
      {"a metadata group added to a pool that has one",
       {.pool_id = "tank", .new_metadata_groups = Meta({{"s8", "s9"}})},
       true, false,
       "metadata group count validation failed: metadata group cannot have more than 1 disks, got 2"},
      {"a metadata group added to a pool without one",
       {.pool_id = "tank", .new_metadata_groups = Meta({{"s8", "s9"}})},
       false, false, ""},
      {"a hard disk in a new metadata group",
       {.pool_id = "tank", .new_metadata_groups = Meta({{"s8", "h1"}})},
       false, false,
       "new special vdev 1 validate metadata group failed: metadata group disk 1 must be SSD, found HDD"},
      {"new disks from an enclosure",
       {.pool_id = "tank", .new_raid_groups = Groups({{"e1", "e2", "s8"}})},
       true, false,
       "validate location failed: all disks must be from the same location. Disk (SlotID: e1) has Location "
       "enclosure-1, expected main"},
      {"widening a raidz1 group by one", {.pool_id = "tank", .expand_raid_groups = {{"g1", {"s8"}}}}, true, false, ""},
      {"widening a missing group",
       {.pool_id = "tank", .expand_raid_groups = {{"g9", {"s8"}}}},
       true, false, "vdev g9 not found"},
      {"expanding a mirror",
       {.pool_id = "tank", .expand_raid_groups = {{"g2", {"s8"}}}},
       true, false, "vdev g2 is mirror, cannot expand"},
      {"a new disk smaller than the members",
       {.pool_id = "tank", .expand_raid_groups = {{"g1", {"small"}}}},
       true, false,
       "vdev validate disk size failed: new disk size (500) is smaller than minimum existing disk size (1000)"},
      {"an offline member",
       {.pool_id = "tank", .expand_raid_groups = {{"g1", {"s8"}}}},
       true, true,
       "raid group g1 validation failed: validation failed: raid group has offline disks (slots: s3), please online "
       "or replace them before expanding"},
      {"widening a missing metadata group",
       {.pool_id = "tank", .expand_metadata_groups = {{"m9", {"s8"}}}},
       true, false, "metadata group m9 not found"},
      {"a disk without identifier",
       {.pool_id = "tank", .expand_raid_groups = {{"g1", {"bare"}}}},
       true, false, "validation failed: disk in slot bare has no device identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because the two flags change which groups and disk states exist.
    PoolFixture f(c.with_metadata, c.offline);
    EXPECT_EQ(Text(f.Check(c.opts)), c.want);
  }
}

// Two different checks refuse here, told apart by prefix: "system pools" for another pool in the
// way, and the pool's own name for the target. The target's list is wider: "expanding" blocks it
// here, though it does not block a creation when another pool is in that state.
TEST(ValidateUpdatePool, RefusedWhileThisPoolIsBusyOrAnotherIsBeingBuilt) {
  PoolFixture f;
  PoolUpdateOpts opts{.pool_id = "tank", .new_raid_groups = Groups({{"s8", "s9", "s10"}})};
  auto st = f.Check(opts, {Pool("other", "creating")});
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), ErrValidationFailed));
  EXPECT_EQ(st.error().message(), "system pools validate status failed: validation failed: other is in creating state");
  for (std::string status : {"expanding", "repairing", "replacing"}) {
    // The fixture shares this pool with the list that Check builds, so the change reaches both
    // views of it.
    f.pool->operation_status = status;
    EXPECT_EQ(Text(f.Check(opts)), "tank validate status failed: validation failed: tank is in " + status + " state");
  }
  // The operation has to be cleared first, so that the health status is the only reason left for a
  // refusal.
  f.pool->operation_status.clear();
  f.pool->health_status = "scrubbing";
  EXPECT_EQ(Text(f.Check(opts)), "tank validate status failed: validation failed: tank is in scrubbing state");
}

// Deletion has to stay possible for pools in trouble: "failed" and "notFound" pass, and so does a
// pool still in "creating". A suspended pool is refused.
TEST(ValidateDeletePool, OnlyASuspendedPoolIsKept) {
  auto st = ValidateDeletePool(*Pool("tank", "", "suspended"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), ErrValidationFailed));
  EXPECT_EQ(st.error().message(), "cannot delete pool: validation failed: tank is in suspended state");
  for (std::string health : {"online", "failed", "notFound"}) EXPECT_TRUE(ValidateDeletePool(*Pool("tank", "", health)));
  EXPECT_TRUE(ValidateDeletePool(*Pool("tank", "creating")));
}

// The disks of a pool "tank" whose data group g1 wants 1000 bytes and whose metadata group
// m1 wants 2000; free disks of every size, type and sector format beside them.
struct DiskFixture {
  // The slot names tell the role of each disk in the tables below. Members get the pool "tank" and
  // a group; free disks have neither until a later line changes one.
  DiskFixture() {
    pool = Pool("tank");
    // Replacements are measured against this recommended size, not against the size of the disk
    // that leaves.
    pool->raid_groups["g1"] = ZfsRaidGroup{.number = 1, .id = "g1", .recommended_disk_size = 1000};
    pool->metadata_groups["m1"] = ZfsRaidGroup{.number = 2, .id = "m1", .recommended_disk_size = 2000};
    // Names the group that a running sync or scrub is working on; the replacement test moves it to
    // m1 to show that other groups stay usable.
    pool->active_raid_group_id = "g1";
    // Adds a member with the default size of 1000. The flag picks which of the two group fields
    // gets the id, and the other stays empty, as the text for the g2 disk shows with "metadata
    // group()".
    auto member = [&](std::string slot, std::string type, std::string state, std::string group, bool metadata,
                      std::string format = "512E") {
      auto d = Disk(slot, std::move(type));
      d.state = std::move(state);
      d.pool_id = "tank";
      (metadata ? d.metadata_group_id : d.raid_group_id) = std::move(group);
      d.sector_format = std::move(format);
      disks[slot] = d;
    };
    member("old", "HDD", "optimal", "g1", false);
    member("risky", "HDD", "atRisk", "g1", false);
    member("dead", "HDD", "failed", "g1", false);
    member("gone", "HDD", "offline", "g1", false);
    // Its own size is 1000 while m1 recommends 2000, so a replacement of 1000 bytes equals the old
    // disk and is still too small.
    member("meta", "SSD", "optimal", "m1", true);
    member("k4", "HDD", "optimal", "g1", false, "4KN");
    // The group g2 does not exist in this pool, so no recommended size can be found for this
    // member.
    member("other", "HDD", "optimal", "g2", false);
    auto free = [&](std::string slot, std::string type, std::uint64_t size, std::string format = "512E",
                    std::string location = "main", std::string state = "optimal") {
      auto d = Disk(slot, std::move(type), std::move(location), size);
      d.sector_format = std::move(format);
      d.state = std::move(state);
      disks[slot] = d;
    };
    free("new", "HDD", 1000);
    free("n512", "HDD", 1000, "512N");
    free("n4k", "HDD", 1000, "4KN");
    // One byte under the 1000 that g1 recommends, which pins the lower bound; "new" with exactly
    // 1000 passes.
    free("tiny", "HDD", 999);
    // Large enough for m1, and for g1 too, so in a data group it gets past the size check and is
    // refused for its type.
    free("ssd", "SSD", 2000);
    free("far", "HDD", 1000, "512E", "exp-1");
    free("foreign", "HDD", 1000, "512E", "main", "foreign");
    free("nokey", "HDD", 1000);
    free("alien", "HDD", 1000);
    // Gives the otherwise suitable disk an owner, so membership of another pool is the reason it
    // is refused.
    disks["alien"].pool_id = "other";
    disks["nokey"].preferred_device_key.clear();
  }
  ZfsPoolPtr pool;
  std::map<std::string, DiskView> disks;
};

TEST(ValidateReplaceDiskRequests, EachPairIsJudgedAgainstItsMembersGroup) {
  struct Case {
    std::string old_slot, new_slot, want;
  };
  // In the location row the new disk sets the expected place, so the old disk is the one reported:
  // "old" is in main, expected exp-1. Sector formats 512E and 512N may be mixed, while 4KN goes
  // with 4KN alone. The last rows cover ownership: the old disk must belong to this pool and the
  // new one to none.
  const std::vector<Case> cases = {
      {"old", "new", ""},
      {"old", "n512", ""},  // 512E next to 512N
      {"k4", "n4k", ""},
      {"meta", "ssd", ""},  // the metadata group's own size
      {"old", "old", "validation failed: old disk and new disk are the same"},
      {"nope", "new", "disk not found: slot nope"},
      {"old", "nope", "disk not found: slot nope"},
      {"old", "far",
       "validate location failed: all disks must be from the same location. Disk (SlotID: old) has Location main, "
       "expected exp-1"},
      {"old", "nokey", "validation failed: disk in slot nokey has no device identifier"},
      {"old", "tiny", "validate replace disk size failed: new disk size (999) is smaller than raid group recommended size (1000)"},
      {"meta", "new",
       "validate replace disk size failed: new disk size (1000) is smaller than metadata group recommended size (2000)"},
      {"other", "new",
       "validate replace disk size failed: failed to get recommended size for raid group(g2) or metadata group()"},
      {"old", "ssd", "validate replace disk type failed: new disk type (SSD) does not match old disk type (HDD)"},
      {"old", "n4k",
       "validate replace sector format failed: sector format 4KN is not compatible with 512E (4KN cannot mix with "
       "512N/512E)"},
      {"new", "n512", "validation failed: disk new is not a member of pool tank"},
      {"old", "risky", "validation failed: disk risky belongs to pool tank"},
      {"old", "alien", "validation failed: disk alien belongs to pool other"},
  };
  // Shared by all rows, since none of them changes it.
  DiskFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_slot + " -> " + c.new_slot);
    EXPECT_EQ(Text(ValidateReplaceDiskRequests(*f.pool, Lookup(f.disks), {{c.old_slot, c.new_slot}})), c.want);
  }
  // Repeats a row from the table to check the sentinel, which the table compares by text alone.
  auto st = ValidateReplaceDiskRequests(*f.pool, Lookup(f.disks), {{"old", "nope"}});
  EXPECT_TRUE(pellix::Is(st.error(), ErrDiskNotFound));
  // One disk in two pairs, as old or as new disk.
  EXPECT_EQ(Text(ValidateReplaceDiskRequests(*f.pool, Lookup(f.disks), {{"old", "new"}, {"risky", "new"}})),
            "validation failed: disk new is in more than one replacement");
  EXPECT_EQ(Text(ValidateReplaceDiskRequests(*f.pool, Lookup(f.disks), {{"old", "new"}, {"old", "n512"}})),
            "validation failed: disk old is in more than one replacement");
  // Two pairs in one request are fine, even in the same group, as long as no disk appears twice.
  EXPECT_EQ(Text(ValidateReplaceDiskRequests(*f.pool, Lookup(f.disks), {{"old", "new"}, {"risky", "n512"}})), "");
}

// An operation on the pool blocks replacements as a whole, while a sync blocks them just in the
// active group. The prefixes "pool status" and "raid group status" tell the two checks apart.
TEST(ValidateReplaceDiskRequests, ABusyPoolOrActiveGroupRefusesAndAnotherGroupPasses) {
  DiskFixture f;
  f.pool->operation_status = "formatting";
  EXPECT_EQ(Text(ValidateReplaceDiskRequests(*f.pool, Lookup(f.disks), {{"old", "new"}})),
            "validate pool status failed: validation failed: tank is in formatting state");
  f.pool->operation_status.clear();
  f.pool->health_status = "syncing";
  std::string status;
  {
    // Status() is read under the pool's mutex. The inner scope releases the lock before the
    // validator runs, because locking a shared_mutex again on the same thread is undefined.
    std::shared_lock lock(f.pool->mu);
    status = f.pool->Status();
  }
  // Confirms that the health status shows through once no operation is set; otherwise the next
  // refusal would prove nothing about syncing.
  ASSERT_EQ(status, "syncing");
  EXPECT_EQ(Text(ValidateReplaceDiskRequests(*f.pool, Lookup(f.disks), {{"old", "new"}})),
            "validate raid group status failed: validation failed: raid group g1 is in syncing state");
  // The pool is still syncing, but now in m1, so the same pair in g1 passes.
  f.pool->active_raid_group_id = "m1";
  EXPECT_EQ(Text(ValidateReplaceDiskRequests(*f.pool, Lookup(f.disks), {{"old", "new"}})), "");
}

TEST(ValidateOfflineDiskRequest, OnlyAHealthyOrAtRiskMemberWithAKeyGoesOffline) {
  struct Case {
    std::string slot, want;
  };
  // The state decides first for members: "optimal" and "atRisk" may go offline, "failed" and
  // "offline" may not. The slot "nokey" has a good state, so its missing key is what refuses it.
  const std::vector<Case> cases = {
      {"old", ""},
      {"risky", ""},
      {"dead", "validation failed: disk state must be Optimal or At Risk, current state: failed"},
      {"gone", "validation failed: disk state must be Optimal or At Risk, current state: offline"},
      {"nokey", "validation failed: device partition not found"},
      {"nope", "disk not found: slot nope"},
  };
  DiskFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(Text(ValidateOfflineDiskRequest(*f.pool, Lookup(f.disks), c.slot)), c.want);
  }
  // Set after the table because the fixture is shared; "old" passed there, so the scrub alone
  // explains this refusal.
  f.pool->health_status = "scrubbing";
  EXPECT_EQ(Text(ValidateOfflineDiskRequest(*f.pool, Lookup(f.disks), "old")),
            "cannot offline disk: validation failed: tank is in scrubbing state");
}

TEST(ValidateEraseDiskRequest, AMemberLeavesItsPoolOnlyAtRiskOrFailed) {
  struct Case {
    std::string slot, want;
  };
  // A member may be erased when its state is "atRisk" or "failed", and the healthy "old" is
  // refused. A free disk passes although its state is "optimal", since the state rule applies to
  // members.
  const std::vector<Case> cases = {
      {"risky", ""},
      {"dead", ""},
      {"foreign", ""},  // no pool: nothing else is checked
      {"new", ""},
      {"old", "validation failed: cannot remove disk old (state: optimal) which is not atRisk or failed state"},
      {"nope", "disk not found: slot nope"},
  };
  DiskFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(Text(ValidateEraseDiskRequest(f.pool.get(), Lookup(f.disks), c.slot)), c.want);
  }
  // A disk that belongs to no pool can be checked with a null pool.
  EXPECT_TRUE(ValidateEraseDiskRequest(nullptr, Lookup(f.disks), "foreign"));
  // "dead" passed in the table while the pool was idle, so the refusal comes from the pool's
  // state.
  f.pool->operation_status = "removing";
  EXPECT_EQ(Text(ValidateEraseDiskRequest(f.pool.get(), Lookup(f.disks), "dead")),
            "cannot remove disk: validation failed: tank is in removing state");
}

TEST(ValidateCreateCache, EachRequestGetsItsRefusal) {
  const CacheSlotView free_ssd{.slot_id = "1", .dev_id = "nvme-a", .state = "optimal"};
  const CacheSlotView foreign{.slot_id = "2", .dev_id = "nvme-b", .state = "foreign"};
  // Uses the same slot id as `foreign`, so a row takes one or the other, not both.
  const CacheSlotView serving{.slot_id = "2", .dev_id = "nvme-b", .pool_ids = {"tank", "vault"}, .state = "optimal"};
  std::map<std::string, ZfsPoolPtr> pools = {{"tank", Pool("tank")},
                                             {"vault", Pool("vault")},
                                             {"new", Pool("new", "creating")},
                                             {"busy", Pool("busy", "formatting")},
                                             {"gone", Pool("gone", "", "suspended")}};
  // Tests for the id first, because operator[] on a missing key would insert a null pool into the
  // shared map. An unknown id is reported as a null pointer.
  auto find = [&](const std::string& id) -> ZfsPoolPtr { return pools.contains(id) ? pools[id] : nullptr; };
  struct Case {
    std::string name;
    std::vector<std::string> pool_ids;
    std::vector<CacheSlotView> slots;
    std::string want;
    // Null means no sentinel is checked, which covers both the passing row and the refusal for
    // missing pool ids, where just the text is compared.
    const pellix::Sentinel* sentinel;
  };
  // One optimal slot is enough, so a free SSD beside a foreign one passes, while a foreign one
  // alone does not. A single slot already serving pools refuses the whole request, even with a
  // free one next to it. In the row with "tank" and "busy" the first pool is fine, which shows
  // that later ones are checked too.
  const std::vector<Case> cases = {
      {"two pools over a free SSD", {"tank", "vault"}, {free_ssd, foreign}, "", nullptr},
      {"no pools", {}, {free_ssd}, "poolIDs is required for ZFS", nullptr},
      {"no cache slots", {"tank"}, {}, "no cache slots available: cache slot not found", &ErrCacheSlotNotFound},
      {"a slot already serves pools", {"tank"}, {free_ssd, serving},
       "cache slot 2 is already assigned to pools [tank vault]: cache already exist", &ErrCacheAlreadyExist},
      {"no optimal slot", {"tank"}, {foreign}, "no cache slots in optimal state: cache slot not found",
       &ErrCacheSlotNotFound},
      {"an unknown pool", {"tank", "nope"}, {free_ssd}, "pool nope: pool not found", &ErrPoolNotFound},
      {"a pool named twice", {"tank", "vault", "tank"}, {free_ssd}, "validation failed: pool tank is named twice",
       &ErrValidationFailed},
      {"a pool being built", {"new"}, {free_ssd}, "validation failed: new is in creating state", &ErrValidationFailed},
      {"a pool taking a group", {"tank", "busy"}, {free_ssd}, "validation failed: busy is in formatting state",
       &ErrValidationFailed},
      {"a suspended pool", {"gone"}, {free_ssd}, "validation failed: gone is in suspended state", &ErrValidationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidateCreateCache({.pool_ids = c.pool_ids}, c.slots, find);
    EXPECT_EQ(Text(st), c.want);
    // Also keeps the error from being read on the row that passes, where there is none.
    if (c.sentinel) {
      EXPECT_TRUE(pellix::Is(st.error(), *c.sentinel));
    }
  }
}

}  // namespace
}  // namespace tavix::pkg::storage::zfs
