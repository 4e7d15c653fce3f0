// The conversions of the firmware's spaces and slots: decision tables for the pool,
// cache and disk states, the numbering of RAID groups, and the SMART-health window.
#include "pkg/storage/lvm/convert.h"

#include <gtest/gtest.h>

namespace tavix::pkg::storage::lvm {
namespace {

using namespace std::chrono_literals;

// The zero passed as the action in rows where no sync runs. The rows that expect
// "fullyOperational" pass RAID_SYNC_ACTION_NONE instead.
constexpr int kNone = 0;

// A row often meets several rules at once, and its expected text shows which one wins: a removed
// space that is also repairing, unprotected and marked with bad blocks still gives "removed". A
// new rule needs a row that meets its neighbours' conditions too, or a change of order goes
// unseen.
TEST(ConvertTest, SpaceStatusTakesTheFirstRuleThatApplies) {
  struct Case {
    int state, mount, action;
    bool no_protection, wt_missing;
    int bad_blocks;
    std::string want;
  };
  const int H = v2::SPACE_STATE_HEALTHY, M = v2::FILESYSTEM_MOUNT_STATUS_MOUNTED;
  // Neighbouring rows show where one input tips the result. With the write-through cache missing,
  // FAILED turns into "fileSystemIssue" while READ_ONLY stays "failed". A healthy, unprotected
  // space gives "raidBadBlocksAtRisk" for severity FAILED, "raidBadBlocksDetected" for WARNING and
  // "noDataProtectionYet" for 0. An unmounted space reads "mounting" even while it syncs. SCANNING
  // meets no rule and gives an empty status.
  const Case cases[] = {
      {v2::SPACE_STATE_REMOVED, M, v2::RAID_SYNC_ACTION_REPAIRING, true, true, 3, "removed"},
      {v2::SPACE_STATE_ERASING, M, v2::RAID_SYNC_ACTION_REPAIRING, false, false, 0, "erasing"},
      {v2::SPACE_STATE_FAILED, M, v2::RAID_SYNC_ACTION_REPAIRING, false, false, 0, "repairing"},
      {v2::SPACE_STATE_FAILED, v2::FILESYSTEM_MOUNT_STATUS_MOUNT_FAILED, kNone, false, false, 0, "fileSystemIssue"},
      {v2::SPACE_STATE_READ_ONLY, M, kNone, false, true, 0, "failed"},
      {v2::SPACE_STATE_FAILED, M, kNone, false, true, 0, "fileSystemIssue"},
      {v2::SPACE_STATE_FAILED, M, kNone, false, false, 0, "failed"},
      {v2::SPACE_STATE_AT_RISK, M, kNone, false, false, 0, "atRisk"},
      {v2::SPACE_STATE_AT_RISK, M, kNone, false, false, v2::SPACE_ISSUE_SEVERITY_AT_RISK, "raidBadBlocksAtRisk"},
      {v2::SPACE_STATE_FORMATTING, M, kNone, false, false, 0, "formatting"},
      {H, v2::FILESYSTEM_MOUNT_STATUS_UNMOUNTED, v2::RAID_SYNC_ACTION_SYNCING, false, false, 0, "mounting"},
      {H, M, v2::RAID_SYNC_ACTION_SYNCING, true, false, 1, "syncing"},
      {H, M, v2::RAID_SYNC_ACTION_EXPANDING, true, false, 1, "expanding"},
      {H, M, kNone, true, false, v2::SPACE_ISSUE_SEVERITY_FAILED, "raidBadBlocksAtRisk"},
      {H, M, kNone, true, false, v2::SPACE_ISSUE_SEVERITY_WARNING, "raidBadBlocksDetected"},
      {H, M, kNone, true, false, 0, "noDataProtectionYet"},
      {H, M, v2::RAID_SYNC_ACTION_NONE, false, false, 0, "fullyOperational"},
      {v2::SPACE_STATE_SCANNING, M, kNone, false, false, 0, ""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the message carries the inputs
  // because the rows have no names.
  for (const auto& c : cases)
    EXPECT_EQ(GetSpaceStatus(c.state, c.mount, c.action, c.no_protection, c.wt_missing, c.bad_blocks), c.want)
        << "state " << c.state << " mount " << c.mount << " action " << c.action;
}

// Repairing outranks a cache that is failed, missing and degraded all at once. After it come the
// missing or inactive cache and then the failed one, and both still win over the cleaner policy.
TEST(ConvertTest, CacheStatusTakesTheFirstRuleThatApplies) {
  struct Case {
    int state, raid_state, action;
    bool missing, degraded;
    int policy;
    std::string want;
  };
  const int A = v2::CACHE_STATE_ACTIVE;
  // The cleaner policy turns a degraded cache into "transferring"; under policy 0 the same cache
  // is "atRisk". Degradation can arrive by the RAID state or by the flag, so each has a row of its
  // own. CREATING together with SYNCING gives "creating", so the cache's own state is asked before
  // the sync action. All zeros give an empty status.
  const Case cases[] = {
      {v2::CACHE_STATE_FAILED, 0, v2::RAID_SYNC_ACTION_REPAIRING, true, true, 0, "repairing"},
      {v2::CACHE_STATE_INACTIVE, 0, kNone, false, false, v2::CACHE_POLICY_LVM_CLEANER, "storageNotFound"},
      {A, 0, kNone, true, false, v2::CACHE_POLICY_LVM_CLEANER, "storageNotFound"},
      {v2::CACHE_STATE_FAILED, 0, kNone, false, false, v2::CACHE_POLICY_LVM_CLEANER, "failed"},
      {A, v2::RAID_STATE_DEGRADED, kNone, false, true, v2::CACHE_POLICY_LVM_CLEANER, "transferring"},
      {A, v2::RAID_STATE_DEGRADED, kNone, false, false, 0, "atRisk"},
      {A, 0, kNone, false, true, 0, "atRisk"},
      {v2::CACHE_STATE_CREATING, 0, v2::RAID_SYNC_ACTION_SYNCING, false, false, 0, "creating"},
      {v2::CACHE_STATE_REMOVING, 0, kNone, false, false, 0, "removing"},
      {A, 0, v2::RAID_SYNC_ACTION_SYNCING, false, false, 0, "syncing"},
      {A, 0, v2::RAID_SYNC_ACTION_EXPANDING, false, false, 0, "expanding"},
      {A, v2::RAID_STATE_HEALTHY, v2::RAID_SYNC_ACTION_NONE, false, false, v2::CACHE_POLICY_LVM_SMQ, "fullyOperational"},
      {0, 0, kNone, false, false, 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetCacheStatus(c.state, c.raid_state, c.action, c.missing, c.degraded, c.policy), c.want)
        << "state " << c.state << " raid " << c.raid_state << " action " << c.action;
}

// Builds the firmware's disk record for one table row. The enum values come in as int so that a
// row can pass a plain 0, and the protobuf setters then need the casts.
v2::DiskInfo Info(int raid, int assignment, std::vector<v2::DiskRiskReason> reasons = {}, int failed_requests = 0) {
  v2::DiskInfo info;
  info.set_raid_state(static_cast<v2::DiskRaidState>(raid));
  info.set_assignment_state(static_cast<v2::DiskAssignmentState>(assignment));
  for (auto r : reasons) info.mutable_abnormal_info()->add_risk_reasons(r);
  // The mutable accessor creates the SMART attributes even for a count of 0, so they are present
  // in every record built here.
  info.mutable_smart_attr()->set_failed_smart_request_count(failed_requests);
  return info;
}

// An empty or probing slot wins over anything the disk says, and RAID work such as repairing wins
// over a broken health reading. After that a broken slot, a broken disk or a faulty RAID state is
// enough by itself for "failed".
TEST(ConvertTest, DiskStateTakesTheFirstRuleThatApplies) {
  const int P = v2::SLOT_STATE_PRESENT, Hh = v2::DEVICE_HEALTH_STATUS_HEALTHY, R = v2::DEVICE_HEALTH_STATUS_AT_RISK,
            B = v2::DEVICE_HEALTH_STATUS_BROKEN, ACT = v2::DISK_RAID_STATE_ACTIVE;
  struct Case {
    int slot, health;
    v2::DiskInfo info;
    std::string want;
  };
  // The at-risk rows separate a bad disk from a failed SMART request. SMART_QUERY_FAILED alone
  // leaves the disk "optimal". SMART_CHECK_FAILED does so only with failed requests on record: 3
  // give "optimal", 0 give "atRisk". Health 0 meets no rule and gives an empty state.
  const Case cases[] = {
      {v2::SLOT_STATE_EMPTY_SLOT, B, Info(v2::DISK_RAID_STATE_FAULTY, 0), "empty"},
      {v2::SLOT_STATE_PROBING, B, Info(0, 0), "scanning"},
      {P, B, Info(v2::DISK_RAID_STATE_INITIALIZING, 0), "initializing"},
      {P, B, Info(v2::DISK_RAID_STATE_REPAIRING, 0), "repairing"},
      {P, B, Info(v2::DISK_RAID_STATE_EXPANDING, 0), "expanding"},
      {P, B, Info(v2::DISK_RAID_STATE_AWAITING_EXPANSION, 0), "awaitingExpansion"},
      {v2::SLOT_STATE_BROKEN, Hh, Info(ACT, 0), "failed"},
      {P, B, Info(ACT, 0), "failed"},
      {P, Hh, Info(v2::DISK_RAID_STATE_FAULTY, 0), "failed"},
      {P, R, Info(ACT, 0, {v2::DISK_RISK_REASON_TOO_MANY_BAD_SECTORS}), "atRisk"},
      {P, R, Info(ACT, 0, {v2::DISK_RISK_REASON_SMART_QUERY_FAILED}), "optimal"},
      {P, R, Info(ACT, 0, {v2::DISK_RISK_REASON_SMART_CHECK_FAILED}, 3), "optimal"},
      {P, R, Info(ACT, 0, {v2::DISK_RISK_REASON_SMART_CHECK_FAILED}, 0), "atRisk"},
      {P, Hh, Info(ACT, v2::DISK_ASSIGNMENT_STATE_PROCESSING), "processing"},
      {P, Hh, Info(v2::DISK_RAID_STATE_FOREIGN, 0), "foreign"},
      {P, Hh, Info(ACT, v2::DISK_ASSIGNMENT_STATE_DIRTY), "foreign"},
      {P, Hh, Info(ACT, v2::DISK_ASSIGNMENT_STATE_ASSIGNED), "optimal"},
      {P, 0, Info(ACT, 0), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetDiskState(c.slot, c.health, c.info), c.want) << c.info.ShortDebugString() << " health " << c.health;
}

// Outside the nvme names only the trailing digits are cut, with no test for a real partition:
// "md127" becomes "md", and "sdc", with nothing to cut, still counts as ok. An nvme name ends in a
// digit even without a partition, so the "p" decides there.
TEST(ConvertTest, MemberNamesGiveTheirDisk) {
  struct Case {
    std::string member, device;
    bool ok;
  };
  const Case cases[] = {{"sdb12", "sdb", true},         {"sda3", "sda", true},     {"nvme0n1p1", "nvme0n1", true},
                        {"nvme0n1", "nvme0n1", false}, {"md127", "md", true},    {"sdc", "sdc", true}};
  for (const auto& c : cases) {
    auto got = ParseDeviceFromMember(c.member);
    EXPECT_EQ(got.device, c.device) << c.member;
    EXPECT_EQ(got.ok, c.ok) << c.member;
  }
}

// Appends a RAID entry and returns a pointer that the space keeps owning, so a caller may adjust
// it but not keep it beyond the space. An empty uuid is left unset, which makes the conversion
// skip the entry. The configured count equals the number of members, so the group is complete
// unless the caller changes it.
v2::Raid* AddRaid(v2::Space& s, std::string uuid, std::string device, std::vector<std::string> members,
                  int action = v2::RAID_SYNC_ACTION_NONE) {
  auto* r = s.mutable_info()->add_raid();
  r->set_device(device);
  if (!uuid.empty()) r->mutable_info()->set_uuid(uuid);
  r->mutable_info()->set_sync_action(static_cast<v2::RaidSyncAction>(action));
  r->mutable_info()->set_configured_level(v2::RAID_LEVEL_5);
  for (auto& m : members) r->mutable_members()->add_names(m);
  r->mutable_members()->set_max_configured_count(static_cast<std::uint32_t>(members.size()));
  return r;
}

// A healthy, mounted data space without RAID entries, which each test then bends in one respect.
// Its used and reserved bytes, 100 and 5, are the source of the usage of 105 expected below.
v2::Space Space(std::string uuid = "fs-1") {
  v2::Space s;
  s.set_device("/dev/vg1/lv1");
  s.set_state(v2::SPACE_STATE_HEALTHY);
  s.set_type(v2::SPACE_TYPE_DATA);
  auto* fs = s.mutable_info()->mutable_filesystem();
  fs->set_uuid(uuid);
  fs->set_mount_point("/volume1");
  fs->set_mount_status(v2::FILESYSTEM_MOUNT_STATUS_MOUNTED);
  fs->set_total_bytes(1000);
  fs->set_used_bytes(100);
  fs->set_system_reserved_bytes(5);
  s.mutable_info()->mutable_pool()->set_name("vg1");
  s.mutable_info()->mutable_pool()->set_type(v2::POOL_TYPE_LVM);
  return s;
}

// Copies the spaces into the repeated field the conversion takes, so a test can go on changing its
// own space and convert it again.
std::vector<PoolState> Convert(std::vector<v2::Space> spaces, const SpaceInputs& in = {}) {
  google::protobuf::RepeatedPtrField<v2::Space> list;
  for (auto& s : spaces) *list.Add() = s;
  return ConvertSpacesToPools(*pellix::logger::Discard(), list, in);
}

// Data groups are numbered by their place among the entries that are not cache groups. md0 takes 1
// although it is skipped, so md1 gets 2. md2 counts on the cache's own counter and gets 1, which
// leaves 3 for md3.
TEST(ConvertTest, CacheGroupsAreNumberedApartFromDataGroupsAndSkippedEntriesStillCount) {
  SpaceInputs in;
  // The key is the disk, not the member: "nvme0n1p1" has to be reduced to "nvme0n1" before md2 is
  // recognised as a cache group.
  in.cache_slot_names["nvme0n1"] = DiskName{"SSD", "1", "main", 0};
  auto s = Space();
  AddRaid(s, "", "md0", {"sda3"});  // no uuid: skipped, still counts
  AddRaid(s, "g-data-1", "md1", {"sda3", "sdb3"});
  AddRaid(s, "g-cache", "md2", {"nvme0n1p1"});
  AddRaid(s, "g-data-2", "md3", {"sdc3", "sdd3"});
  auto pools = Convert({s}, in);
  ASSERT_EQ(pools.size(), 1u);
  const auto& g = pools[0].raid_groups;
  EXPECT_EQ(g.at("g-data-1").number, 2);
  EXPECT_EQ(g.at("g-cache").number, 1);
  EXPECT_TRUE(g.at("g-cache").is_ssd_cache);
  EXPECT_EQ(g.at("g-data-2").number, 3);
  EXPECT_EQ(pools[0].usage, 105u);
  EXPECT_EQ(pools[0].status, "fullyOperational");
  EXPECT_EQ(pools[0].mount_status, "mounted");
  EXPECT_EQ(pools[0].type, "lvm");
}

// Internal storage, merged spaces and spaces with neither file system nor RAID group give no pool.
// Removal is the exception: it is reported even for internal storage, as the second conversion of
// the same space shows.
TEST(ConvertTest, SpacesThatAreNoPools) {
  auto internal = Space();
  internal.set_type(v2::SPACE_TYPE_INTERNAL_STORAGE);
  AddRaid(internal, "g1", "md1", {"sda3"});
  EXPECT_TRUE(Convert({internal}).empty());
  internal.set_state(v2::SPACE_STATE_REMOVED);
  auto removed = Convert({internal});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].status, "removed");

  auto merged = Space();
  merged.set_state(v2::SPACE_STATE_MERGED);
  EXPECT_TRUE(Convert({merged}).empty());

  auto bare = Space();
  bare.mutable_info()->clear_filesystem();
  EXPECT_TRUE(Convert({bare}).empty()) << "no file system and no RAID group";
}

// Each part changes what surrounds a healthy space, not its state, and expects the pool status to
// follow.
TEST(ConvertTest, PoolStatusFollowsProtectionInvestigationAndBadBlocks) {
  auto single = Space();
  // One configured member means no protection, although the entry's level still says RAID 5.
  AddRaid(single, "g1", "md1", {"sda3"})->mutable_members()->set_max_configured_count(1);
  EXPECT_EQ(Convert({single})[0].status, "noDataProtectionYet");
  // The pool is still unprotected, but the bad blocks now take precedence in its status.
  auto* issue = single.mutable_info()->add_issues();
  issue->set_type(v2::SPACE_ISSUE_TYPE_RAID_BAD_BLOCKS);
  issue->set_severity(v2::SPACE_ISSUE_SEVERITY_WARNING);
  EXPECT_EQ(Convert({single})[0].status, "raidBadBlocksDetected");

  SpaceInputs in;
  // The risk is filed under the disk "sdb" while the group lists "sdb3". A single disk that needs
  // investigation is enough to put a healthy pool at risk.
  in.disk_risk_reasons["sdb"] = {std::string(kRiskInvestigationNeeded)};
  auto s = Space();
  AddRaid(s, "g1", "md1", {"sda3", "sdb3"});
  EXPECT_EQ(Convert({s}, in)[0].status, "atRisk");

  // Of two groups the syncing one becomes the active group and sets the pool's status, though the
  // idle one is added first. raid_level stays empty in the converted pool; the level is worked out
  // from the groups by RaidLevelFromRaidGroups.
  auto busy = Space();
  AddRaid(busy, "idle", "md1", {"sda3", "sdb3"});
  AddRaid(busy, "sync", "md2", {"sdc3", "sdd3"}, v2::RAID_SYNC_ACTION_SYNCING);
  auto p = Convert({busy})[0];
  EXPECT_EQ(p.active_raid_group_id, "sync");
  EXPECT_EQ(p.status, "syncing");
  EXPECT_EQ(p.raid_level, "");
  EXPECT_EQ(RaidLevelFromRaidGroups(p.raid_groups), "raid5");
}

// Both runs differ only in the cache mode. The cache itself reads "storageNotFound" each time
// although its state is ACTIVE, because the CACHE_MISSING issue counts for more.
TEST(ConvertTest, AMissingWriteThroughCacheIsAFileSystemIssueAndAMissingWriteBackCacheAFailure) {
  for (auto [mode, want] : {std::pair{v2::CACHE_MODE_WRITE_THROUGH, "fileSystemIssue"},
                            std::pair{v2::CACHE_MODE_WRITE_BACK, "failed"}}) {
    auto s = Space();
    s.set_state(v2::SPACE_STATE_FAILED);
    AddRaid(s, "g1", "md1", {"sda3", "sdb3"});
    auto* cache = s.mutable_info()->mutable_cache();
    cache->set_state(v2::CACHE_STATE_ACTIVE);
    cache->mutable_cache_info()->set_configured_mode(mode);
    auto* issue = s.mutable_info()->add_issues();
    issue->set_type(v2::SPACE_ISSUE_TYPE_CACHE_MISSING);
    issue->set_severity(v2::SPACE_ISSUE_SEVERITY_FAILED);
    auto p = Convert({s})[0];
    EXPECT_EQ(p.status, want) << mode;
    ASSERT_TRUE(p.cache);
    EXPECT_EQ(p.cache->status, "storageNotFound");
  }
}

// Index 0 is dropped, and the others compare as text, so "10" comes before "2". The device letter
// is 'a' plus the index, which makes slot 1 "sdb", the one device that the pool and group maps
// know.
TEST(ConvertTest, SlotsComeOutByTheirIdAsTextAndEmptyIndexesAreSkipped) {
  google::protobuf::RepeatedPtrField<v2::SlotDisk> slots;
  for (int i : {2, 10, 0, 1}) {
    auto* s = slots.Add();
    s->set_index(i);
    s->set_state(v2::SLOT_STATE_PRESENT);
    s->mutable_disk()->set_device("sd" + std::string(1, static_cast<char>('a' + i)));
    s->mutable_disk()->set_status(v2::DEVICE_HEALTH_STATUS_HEALTHY);
    s->mutable_disk()->mutable_info()->mutable_smart_info()->set_type(v2::DISK_TYPE_HDD);
    s->mutable_disk()->mutable_info()->mutable_smart_info()->mutable_hdd()->set_rpm(7200);
  }
  auto disks = ConvertSlotDisksToDisks(slots, {{"sdb", "pool-1"}}, {{"sdb", "g-1"}});
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].slot_id, "1");
  EXPECT_EQ(disks[1].slot_id, "10");
  EXPECT_EQ(disks[2].slot_id, "2");
  EXPECT_EQ(disks[0].pool_id, "pool-1");
  EXPECT_EQ(disks[0].raid_group_id, "g-1");
  EXPECT_EQ(disks[0].raw_state, "optimal");
  EXPECT_EQ(disks[0].type, "HDD");
  EXPECT_EQ(disks[0].rpm, 7200u);
}

// Refresh takes the time, the new sample, whether the slot already shows a degraded state, and the
// period. The window is closed once the full period has passed: with 2 minutes it is open at 1
// minute and shut at exactly 2.
TEST(ConvertTest, ASmartAccessReadingIsHeldBackForOnePeriod) {
  const auto period = 2min;
  const SteadyTime t0{1h};
  // Only the first sample may be blamed on SMART access; it carries "optimal" as the state to show
  // meanwhile. The confirmed one has the same "atRisk" reading but nothing to fall back on.
  const SmartHealthSample access{"atRisk", "optimal", true};
  const SmartHealthSample confirmed{"atRisk", "", false};
  const SmartHealthSample healthy{"optimal", "", false};

  SmartHealthDebounce d;
  d.Refresh(t0, access, false, period);
  EXPECT_TRUE(d.active);
  d.Refresh(t0 + 1min, access, false, period);
  EXPECT_TRUE(d.active) << "the window runs from the first reading";
  d.Refresh(t0 + 2min, access, false, period);
  EXPECT_FALSE(d.active) << "the reading outlived the period";

  // The access reading at 60 seconds does not start a new window. Counted from there it would last
  // until 3 minutes, but it ends at 2, measured from the first reading.
  SmartHealthDebounce relapse;
  relapse.Refresh(t0, access, false, period);
  relapse.Refresh(t0 + 30s, healthy, false, period);
  relapse.Refresh(t0 + 60s, access, false, period);
  EXPECT_TRUE(relapse.active);
  relapse.Refresh(t0 + 2min, access, false, period);
  EXPECT_FALSE(relapse.active) << "a short healthy run continues the old window";

  SmartHealthDebounce shown;
  shown.Refresh(t0, access, true, period);
  EXPECT_FALSE(shown.active) << "no window for a slot that already shows a degraded state";

  SmartHealthDebounce cut;
  cut.Refresh(t0, access, false, period);
  cut.Refresh(t0 + 10s, confirmed, false, period);
  EXPECT_FALSE(cut.active);
  EXPECT_FALSE(cut.since.has_value()) << "a confirmed reading ends the window at once";

  // raw_state is "atRisk" throughout; State() hides it while the window is open and shows it as
  // soon as the period is over.
  DiskRecord disk;
  disk.raw_state = "atRisk";
  disk.smart_health.Refresh(t0, access, false, period);
  EXPECT_EQ(disk.State(), "optimal");
  disk.smart_health.Refresh(t0 + period, access, false, period);
  EXPECT_EQ(disk.State(), "atRisk");
}

}  // namespace
}  // namespace tavix::pkg::storage::lvm
