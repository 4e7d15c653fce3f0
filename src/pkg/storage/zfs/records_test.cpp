// The in-memory records: a pool's public status, the temporary pools, a disk's public
// state with its removal grace, the device key a disk is known by in its pool, and the
// disk merge's events.
#include "pkg/storage/zfs/records.h"

#include <mutex>

#include <gtest/gtest.h>

#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/storage/storagetest/recorder.h"
#include "tavix/firmware/storage/v2/slot.pb.h"

namespace tavix::pkg::storage::zfs {
namespace {

using namespace std::chrono_literals;
namespace subscriber = pellix::observer::subscriber;

// Each test keeps the returned pointer in a local declared before its recorders, so the bus is
// destroyed after the recorders that were built on a reference to it.
std::shared_ptr<const EventBus> Bus() {
  EventBus::Builder b;
  return AddZfsSubjects(b).Build();
}

using storagetest::Recorder;

// Pins the order in which Status() decides. The found flag beats everything except a running
// removal, then a set operation status beats health, and health counts last. So {true,
// "expanding", "online"} reads "korvStorageFound" while {true, "removing", "online"} reads
// "removing".
TEST(PoolStatusOf, OperationsOverHealth) {
  struct Case {
    bool found;
    std::string operation, health, want;
  };
  // Words such as "mounting", "expanding" and "repairing" occur both as an operation and as a
  // health value, so they are tested in both columns. Two health values change their name on the
  // way out: "online" becomes "fullyOperational" and "notFound" becomes "storageNotFound". An
  // unknown word such as "odd" yields an empty status rather than being passed through.
  const std::vector<Case> cases = {
      {true, "", "online", "korvStorageFound"},
      {true, "", "failed", "korvStorageFound"},
      {true, "expanding", "online", "korvStorageFound"},
      {true, "removing", "online", "removing"},
      {false, "expanding", "failed", "expanding"},
      {false, "creating", "", "creating"},
      {false, "mounting", "online", "mounting"},
      {false, "repairing", "online", "repairing"},
      {false, "replacing", "online", "replacing"},
      {false, "formatting", "online", "formatting"},
      {false, "cannotSetup", "online", "cannotSetup"},
      {false, "removalFailed", "online", "removalFailed"},
      {false, "", "online", "fullyOperational"},
      {false, "", "atRisk", "atRisk"},
      {false, "", "failed", "failed"},
      {false, "", "syncing", "syncing"},
      {false, "", "mounting", "mounting"},
      {false, "", "notFound", "storageNotFound"},
      {false, "", "scrubbing", "scrubbing"},
      {false, "", "scrubbingPaused", "scrubbingPaused"},
      {false, "", "suspended", "suspended"},
      {false, "", "expanding", "expanding"},
      {false, "", "repairing", "repairing"},
      {false, "", "odd", ""},
      {false, "", "", ""},
  };
  for (const auto& c : cases) {
    // A fresh pool for each row keeps one case from leaking into the next. Status() and
    // DataStatus() expect the caller to hold mu; no lock is taken here because no other thread can
    // reach this local record.
    ZfsPool p;
    p.is_storage_found = c.found;
    p.operation_status = c.operation;
    p.health_status = c.health;
    EXPECT_EQ(p.Status(), c.want) << c.found << " " << c.operation << " " << c.health;
    // DataStatus() must ignore the flag and the operation. For {false, "expanding", "failed"}
    // Status() gives "expanding", yet DataStatus() still has to equal the table's answer for
    // "failed".
    EXPECT_EQ(p.DataStatus(), StatusOfHealth(c.health));
  }
}

// The event carries public statuses, not raw operation strings. With health "online" and no
// operation the old status is "fullyOperational", and setting "expanding" makes that the new one.
// The return value is the raw previous operation, here empty, which is what a caller later passes
// to the rollback.
TEST(PoolOperationStatus, EveryUpdateReachesTheBusAndRollbacksOnlyRealChanges) {
  auto bus = Bus();
  Recorder<PoolStatusChangedEvent> status(*bus, events::kPoolStatusChanged);
  ZfsPool p;
  p.id = "tank";
  p.number = 2;
  p.health_status = "online";
  EXPECT_EQ(p.UpdateOperationStatus("expanding", *bus), "");
  ASSERT_EQ(status.got().size(), 1u);
  EXPECT_EQ(status.got()[0].old_status, "fullyOperational");
  EXPECT_EQ(status.got()[0].status, "expanding");
  EXPECT_EQ(status.got()[0].pool_number, 2);
  // The pool is already "expanding", so this rollback changes nothing and the event count must
  // stay at one.
  p.RollbackOperationStatus("expanding", *bus);
  EXPECT_EQ(status.got().size(), 1u);
  // Clearing the operation lets health show through again, so the second event reports
  // "fullyOperational" and not an empty status.
  p.RollbackOperationStatus("", *bus);
  ASSERT_EQ(status.got().size(), 2u);
  EXPECT_EQ(status.got()[1].status, "fullyOperational");
}

TEST(PoolCache, TemporaryPoolsNumbersPromotionAndDeletion) {
  ZfsPoolCache cache;
  // The "lvm" row must be dropped by its storage type. Its group "g-lvm" then has no pool to join
  // and is the one id the callback may receive. The number 2 it carries does not count as taken,
  // which the temporary pool below relies on.
  cache.Load({{.id = "p1", .number = 1, .storage_type = "zfs"},
              {.id = "p3", .number = 3, .storage_type = "zfs"},
              {.id = "lvm", .number = 2, .storage_type = "lvm"}},
             {{.id = "g1", .number = 1, .storage_pool_id = "p1"},
              {.id = "m1", .number = 1, .storage_pool_id = "p1", .group_type = "metadata"},
              {.id = "g-lvm", .number = 1, .storage_pool_id = "lvm"}},
             [&](const std::string& id) { EXPECT_EQ(id, "g-lvm"); });
  EXPECT_FALSE(cache.Get("lvm"));
  ASSERT_TRUE(cache.Get("p1"));
  // A loaded pool starts with health "mounting", since the stored row given here says nothing
  // about health.
  EXPECT_EQ(cache.Get("p1")->health_status, "mounting");
  // The group type decides the map: "m1" is marked "metadata" and goes to metadata_groups, while
  // "g1" has no type set and lands among the data groups. PoolOfGroup() must find both kinds.
  EXPECT_EQ(cache.Get("p1")->raid_groups.size(), 1u);
  EXPECT_EQ(cache.Get("p1")->metadata_groups.size(), 1u);
  EXPECT_EQ(cache.PoolOfGroup("m1"), "p1");

  auto tmp = std::make_shared<ZfsPool>();
  tmp->id = tmp->name = "tmp";
  ASSERT_TRUE(cache.AddTmpPool(tmp));
  // Numbers 1 and 3 belong to p1 and p3, so the lowest free one is 2. AddTmpPool() writes it into
  // the caller's record.
  EXPECT_EQ(tmp->number, 2);
  auto again = std::make_shared<ZfsPool>();
  again->id = "tmp";
  auto st = cache.AddTmpPool(again);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pool tmp already exists");
  auto next = std::make_shared<ZfsPool>();
  next->id = "next";
  ASSERT_TRUE(cache.AddTmpPool(next));
  EXPECT_EQ(next->number, 4);  // 1, 2 (temporary) and 3 are taken

  EXPECT_EQ(cache.PromotePool("tmp", "").error().message(), "tmp pool id or pool id is empty");
  EXPECT_EQ(cache.PromotePool("nope", "x").error().message(), "tmp pool nope not found");
  // The group is put straight into the record after it was cached, so the group lookup can learn
  // of it no earlier than the promotion. PromotePool() therefore has to read the record's groups
  // as they are at that moment.
  tmp->raid_groups["g9"] = ZfsRaidGroup{.id = "g9"};
  ASSERT_TRUE(cache.PromotePool("tmp", "final"));
  EXPECT_FALSE(cache.Get("tmp"));
  // Promotion moves the same shared record under its new key instead of copying it, so existing
  // holders see the new id. The display name is left alone.
  ASSERT_EQ(cache.Get("final"), tmp);
  EXPECT_EQ(tmp->id, "final");
  EXPECT_EQ(tmp->name, "tmp");
  EXPECT_EQ(cache.PoolOfGroup("g9"), "final");

  cache.DeletePool("final");
  EXPECT_FALSE(cache.Get("final"));
  // Deleting a pool must also drop its group entries; otherwise "g9" would still resolve to a pool
  // that can no longer be found.
  EXPECT_EQ(cache.PoolOfGroup("g9"), "");
  EXPECT_EQ(tmp->id, "final");  // whoever holds the record still has it
  // Deleting an unknown id is a no-op, and the three remaining pools below prove that nothing else
  // went with it.
  cache.DeletePool("never-there");
  auto pools = cache.ToPools();
  ASSERT_EQ(pools.size(), 3u);
  EXPECT_EQ(pools[0].id, "p1");
  EXPECT_EQ(pools[1].id, "p3");
  // "next" was never promoted, so it follows the stored pools, which come in id order.
  EXPECT_EQ(pools[2].id, "next");
}

// The public form reorders the groups: "b" is inserted first but "a" comes out first. It also
// leaves the cache out until there is something to tell about it; an operation status alone is
// enough, even with no type known yet.
TEST(PoolPublicForm, CacheAndGroups) {
  ZfsPool p;
  p.id = "tank";
  p.health_status = "scrubbing";
  p.raid_groups["b"] = ZfsRaidGroup{.number = 2, .id = "b", .is_scrubbing_active = true};
  p.raid_groups["a"] = ZfsRaidGroup{.number = 1, .id = "a", .is_scrubbing_active = true};
  p.metadata_groups["m"] = ZfsRaidGroup{.number = 1, .id = "m", .is_scrubbing_active = true};
  auto pub = p.ToPool();
  EXPECT_FALSE(pub.cache);
  ASSERT_EQ(pub.raid_groups.size(), 2u);
  EXPECT_EQ(pub.raid_groups[0].id, "a");
  EXPECT_TRUE(pub.raid_groups[0].is_scrubbing_active);
  ASSERT_EQ(pub.metadata_groups.size(), 1u);
  EXPECT_FALSE(pub.metadata_groups[0].is_scrubbing_active);  // never shown for metadata groups
  p.cache.operation_status = "formatting";
  pub = p.ToPool();
  ASSERT_TRUE(pub.cache);
  EXPECT_EQ(pub.cache->status, "formatting");
  EXPECT_EQ(pub.cache->mode, "readOnly");
  EXPECT_EQ(pub.cache->type, "");
}

// ---- disks ----

firmware::SlotDisk Slot(std::uint32_t index, std::string by_id = "", std::string device = "sda",
                        v2::DeviceHealthStatus health = v2::DEVICE_HEALTH_STATUS_HEALTHY, std::string serial = "S1") {
  firmware::SlotDisk s;
  s.slot.set_index(index);
  // The slot must be present for the disk's health to count. An empty or broken slot would decide
  // the state by itself, as the SMART state table further down shows.
  s.slot.set_state(v2::SLOT_STATE_PRESENT);
  auto* d = s.slot.mutable_disk();
  d->set_device(device);
  d->set_status(health);
  d->mutable_info()->mutable_smart_info()->set_type(v2::DISK_TYPE_HDD);
  d->mutable_info()->mutable_smart_info()->set_serial(serial);
  d->mutable_info()->mutable_smart_info()->set_size_bytes(4000);
  // The identifier message stays unset when no name is given, so that tests can also cover a disk
  // for which the firmware reports none.
  if (!by_id.empty()) d->mutable_identifier()->set_by_id(by_id);
  return s;
}

// The key ties a disk to its pool member, so a wrong one would attach the disk to the wrong pool
// or to none. A special key wins over the by-id name, even when both are present.
TEST(DeviceKey, FromTheIdentifier) {
  struct Case {
    std::string by_id, special, want;
  };
  const std::vector<Case> cases = {
      {"ata-WD40-1", "", "ata-WD40-1-part5"},
      {"", "", ""},  // no identifier, no key: never "-part5"
      {"ata-WD40-1", "sdb5", "sdb5"},
      {"", "sdb5", "sdb5"},
  };
  for (const auto& c : cases) {
    ZfsDisk d;
    d.dev_id = c.by_id;
    d.special_preferred_device_key = c.special;
    EXPECT_EQ(d.PreferredDeviceKey(), c.want) << c.by_id << "/" << c.special;
  }
  // The conversion takes the identifier of the firmware's record.
  auto disks = ConvertSlotDisksToZFSDisks({Slot(2, "ata-X"), Slot(1), Slot(0, "ata-zero")}, {});
  // Three slots go in as 2, 1, 0 and two come out as 1, 2: index 0 is dropped and the rest are
  // sorted. Slot 1 has no identifier, so its key stays empty.
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0]->slot_id, "1");
  EXPECT_EQ(disks[0]->PreferredDeviceKey(), "");
  EXPECT_EQ(disks[1]->PreferredDeviceKey(), "ata-X-part5");
}

// A disk can find its member in two ways. "ata-A" matches through its own key "ata-A-part5". The
// second disk's key would be "ata-B-part5", which is in none of the maps, so it is found through
// its device name "sdb".
TEST(DiskConversion, MembershipByKeyAndByPath) {
  MemberMaps m;
  m.pool_ids = {{"ata-A-part5", "tank"}, {"member-b", "tank"}};
  m.raid_group_ids = {{"ata-A-part5", "g1"}, {"member-b", "g1"}};
  m.states = {{"ata-A-part5", "online"}, {"member-b", "faulted"}};
  m.member_by_device_name = {{"sdb", "member-b"}};
  auto disks = ConvertSlotDisksToZFSDisks({Slot(1, "ata-A", "sda"), Slot(2, "ata-B", "sdb"), Slot(3, "ata-C", "sdc")}, m);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0]->pool_id, "tank");
  EXPECT_EQ(disks[0]->raid_group_id, "g1");
  EXPECT_EQ(disks[0]->state_from_pool, "online");
  // The member name found by path is kept as the special key, so later lookups by
  // PreferredDeviceKey() use the name the pool knows and not "ata-B-part5".
  EXPECT_EQ(disks[1]->special_preferred_device_key, "member-b");
  EXPECT_EQ(disks[1]->pool_id, "tank");
  EXPECT_EQ(disks[1]->state_from_pool, "faulted");
  // "ata-C" matches neither by key nor by path. It still gets a record, with an empty pool id.
  EXPECT_EQ(disks[2]->pool_id, "");
  EXPECT_EQ(disks[2]->location, "main");
}

// The slot's own state is judged before the disk's health: an empty slot with a broken disk status
// is "empty", and a broken slot with a healthy disk is "failed".
TEST(SmartState, FromTheFirmware) {
  auto info = [](std::vector<v2::DiskRiskReason> reasons, std::uint32_t failed = 0,
                 v2::DiskRaidState raid = v2::DISK_RAID_STATE_UNSPECIFIED) {
    v2::DiskInfo i;
    for (auto r : reasons) i.mutable_abnormal_info()->add_risk_reasons(r);
    i.mutable_smart_attr()->set_failed_smart_request_count(failed);
    i.set_raid_state(raid);
    return i;
  };
  struct Case {
    v2::SlotState slot;
    v2::DeviceHealthStatus health;
    v2::DiskInfo info;
    std::string want;
  };
  // At-risk health does not always surface. A failed SMART query as the sole reason still reads
  // "optimal", but adding bad sectors makes it "atRisk". A failed SMART check reads "optimal" when
  // 2 requests failed and "atRisk" when the count is 0. Unspecified health gives an empty state.
  const std::vector<Case> cases = {
      {v2::SLOT_STATE_EMPTY_SLOT, v2::DEVICE_HEALTH_STATUS_BROKEN, info({}), "empty"},
      {v2::SLOT_STATE_PROBING, v2::DEVICE_HEALTH_STATUS_HEALTHY, info({}), "scanning"},
      {v2::SLOT_STATE_BROKEN, v2::DEVICE_HEALTH_STATUS_HEALTHY, info({}), "failed"},
      {v2::SLOT_STATE_PRESENT, v2::DEVICE_HEALTH_STATUS_BROKEN, info({}), "failed"},
      {v2::SLOT_STATE_PRESENT, v2::DEVICE_HEALTH_STATUS_HEALTHY, info({}, 0, v2::DISK_RAID_STATE_FOREIGN), "foreign"},
      {v2::SLOT_STATE_PRESENT, v2::DEVICE_HEALTH_STATUS_AT_RISK, info({v2::DISK_RISK_REASON_SMART_QUERY_FAILED}),
       "optimal"},
      {v2::SLOT_STATE_PRESENT, v2::DEVICE_HEALTH_STATUS_AT_RISK,
       info({v2::DISK_RISK_REASON_SMART_QUERY_FAILED, v2::DISK_RISK_REASON_TOO_MANY_BAD_SECTORS}), "atRisk"},
      {v2::SLOT_STATE_PRESENT, v2::DEVICE_HEALTH_STATUS_AT_RISK, info({v2::DISK_RISK_REASON_SMART_CHECK_FAILED}, 2),
       "optimal"},
      {v2::SLOT_STATE_PRESENT, v2::DEVICE_HEALTH_STATUS_AT_RISK, info({v2::DISK_RISK_REASON_SMART_CHECK_FAILED}, 0),
       "atRisk"},
      {v2::SLOT_STATE_PRESENT, v2::DEVICE_HEALTH_STATUS_UNSPECIFIED, v2::DiskInfo(), ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(GetZFSDiskState(cases[i].slot, cases[i].health, cases[i].info), cases[i].want) << "case " << i;
}

// Fixes the precedence in State(). An operation hides everything else. Next come the pool's bad
// member states, which turn an "optimal" disk "unusable", but "faulted" gives way to an "atRisk"
// SMART state. "removed" is ignored while the grace is active. Foreign data shows even on an
// "online" member, and the SMART state is the fallback.
TEST(DiskState, Table) {
  struct Case {
    std::string operation, from_pool, from_smart;
    bool grace, window, zfs_data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"erasing", "faulted", "failed", false, false, false, "erasing"},
      {"replacing", "", "optimal", false, false, false, "replacing"},
      {"", "removed", "optimal", true, false, false, "optimal"},
      {"", "removed", "optimal", false, false, false, "unusable"},
      {"", "unavail", "optimal", false, false, false, "unusable"},
      {"", "degraded", "optimal", false, false, false, "unusable"},
      {"", "cannotOpen", "optimal", false, false, false, "unusable"},
      {"", "faulted", "optimal", false, false, false, "unusable"},
      {"", "faulted", "atRisk", false, false, false, "atRisk"},
      {"", "syncing", "optimal", false, false, false, "syncing"},
      {"", "offline", "optimal", false, false, false, "offline"},
      {"", "online", "optimal", false, false, true, "foreign"},
      {"", "", "scanning", false, false, false, "scanning"},
      {"", "", "", false, false, false, ""},
  };
  for (const auto& c : cases) {
    ZfsDisk d;
    d.operation_status = c.operation;
    d.state_from_pool = c.from_pool;
    d.state_from_smart = c.from_smart;
    d.removed_grace_active = c.grace;
    d.has_zfs_data = c.zfs_data;
    EXPECT_EQ(d.State(), c.want) << c.operation << "/" << c.from_pool << "/" << c.from_smart;
  }
  // A faulted member whose degraded SMART reading is held back shows unusable.
  ZfsDisk held;
  // The same inputs without the active debounce are the faulted row of the table, which gives
  // "atRisk". Here the degraded reading is held back, so it must not displace the pool's verdict.
  held.state_from_pool = "faulted";
  held.state_from_smart = "atRisk";
  held.smart_health.active = true;
  held.smart_health.sample = {"atRisk", "optimal", true};
  EXPECT_EQ(held.State(), "unusable");
  // A cache slot knows only its own operations and "offline".
  ZfsDisk slot;
  slot.is_cache_slot = true;
  slot.state_from_smart = "optimal";
  slot.operation_status = "initializing";
  // The slot is changed step by step, so order matters: the operation is cleared before "offline"
  // is tried, and "offline" is cleared before the foreign flag, because each would hide the next.
  EXPECT_EQ(slot.State(), "initializing");
  slot.operation_status = "";
  slot.state_from_pool = "offline";
  EXPECT_EQ(slot.State(), "offline");
  slot.state_from_pool = "";
  slot.has_zfs_data = true;
  EXPECT_EQ(slot.State(), "foreign");
}

TEST(DiskMerge, RemovalGraceOnTheClock) {
  auto bus = Bus();
  Recorder<DiskStateChangedEvent> states(*bus, events::kDiskStateChanged);
  ZfsDiskCache cache(false);
  // Time is passed to Update() as a value, so the test steps through the grace without sleeping.
  // Only the differences from t0 matter.
  const SteadyTime t0(1h);
  MemberMaps m;
  m.pool_ids = {{"ata-A-part5", "tank"}};
  m.raid_group_ids = {{"ata-A-part5", "g1"}};
  auto update = [&](std::string member_state, SteadyTime at) {
    // The member state is replaced in the shared maps and the slot converted again, so every call
    // merges a fresh record into the cached one. The grace therefore has to survive in the cache
    // and cannot live in the converted record.
    m.states = {{"ata-A-part5", member_state}};
    (void)cache.Update(ConvertSlotDisksToZFSDisks({Slot(1, "ata-A")}, m), *bus, {}, at);
    return cache.Get("1")->ToDisk().state;
  };
  EXPECT_EQ(update("online", t0), "optimal");
  EXPECT_TRUE(states.got().empty());  // the first update of a slot publishes nothing
  EXPECT_EQ(cache.SlotOfDevice("ata-A-part5"), std::nullopt);
  EXPECT_EQ(update("online", t0 + 1s), "optimal");
  EXPECT_EQ(cache.SlotOfDevice("ata-A-part5"), "1");  // mapped from the second update on
  // The first "removed" report starts the grace at t0 + 2s. With kRemovedGrace at 8 seconds it
  // covers t0 + 9s (7 elapsed) but no longer t0 + 10s (8 elapsed), so the limit itself is already
  // outside.
  EXPECT_EQ(update("removed", t0 + 2s), "optimal");
  EXPECT_EQ(update("removed", t0 + 9s), "optimal");    // 7 s into the grace
  EXPECT_EQ(update("removed", t0 + 10s), "unusable");  // 8 s after the first report
  // The merges during the grace changed no public state, so they must have published nothing. The
  // one event belongs to the step at which the grace ran out.
  ASSERT_EQ(states.got().size(), 1u);
  EXPECT_EQ(states.got()[0].old_state, "optimal");
  EXPECT_EQ(states.got()[0].new_state, "unusable");
  EXPECT_EQ(states.got()[0].pool_id, "tank");
  // Back within the grace: never unusable.
  EXPECT_EQ(update("online", t0 + 11s), "optimal");
  EXPECT_EQ(update("removed", t0 + 12s), "optimal");
  EXPECT_EQ(update("online", t0 + 15s), "optimal");
  // The return at t0 + 15s must reset the start time. Counted from the earlier removal at t0 +
  // 12s, 18 seconds would have passed and the disk would be "unusable"; a new grace keeps it
  // "optimal".
  EXPECT_EQ(update("removed", t0 + 30s), "optimal");
}

// The probe is called for a new disk and again when the device path or the disk's identity
// changes. Four merges therefore give three calls: the second merge repeats the first and is
// skipped, the third changes "sda" to "sdx", and the fourth keeps the path but brings another
// by-id name and serial.
TEST(DiskMerge, ProbesRunOutsideTheLocksOnlyWhenTheDiskChanges) {
  auto bus = Bus();
  ZfsDiskCache cache(false);
  std::vector<std::string> probed;
  DiskUpdateInputs in;
  in.probe = [&](const std::string& dev) {
    // A probe that reads the cache would deadlock if the cache were locked.
    (void)cache.MainHostDisks();
    probed.push_back(dev);
    return true;
  };
  const SteadyTime t0(1h);
  (void)cache.Update(ConvertSlotDisksToZFSDisks({Slot(1, "ata-A", "sda")}, {}), *bus, in, t0);
  (void)cache.Update(ConvertSlotDisksToZFSDisks({Slot(1, "ata-A", "sda")}, {}), *bus, in, t0);
  EXPECT_EQ(probed, std::vector<std::string>{"sda"});
  (void)cache.Update(ConvertSlotDisksToZFSDisks({Slot(1, "ata-A", "sdx")}, {}), *bus, in, t0);
  (void)cache.Update(ConvertSlotDisksToZFSDisks({Slot(1, "ata-B", "sdx", v2::DEVICE_HEALTH_STATUS_HEALTHY, "S2")}, {}),
                     *bus, in, t0);
  EXPECT_EQ(probed, (std::vector<std::string>{"sda", "sdx", "sdx"}));
  EXPECT_TRUE(cache.Get("1")->ToDisk().smart_test_supported);
}

// An "EXTERNAL" fault blanks the pool and group ids in the public copy. ToDisk() is const, so the
// record itself keeps its membership for internal lookups.
TEST(DiskMerge, ExternalFaultLeavesThePoolInThePublicRecord) {
  ZfsDisk d;
  d.pool_id = "tank";
  d.raid_group_id = "g";
  d.fault_aux = "EXTERNAL";
  d.state_from_smart = "failed";
  auto pub = d.ToDisk();
  EXPECT_EQ(pub.state, "failed");
  EXPECT_EQ(pub.pool_id, "");
  EXPECT_EQ(pub.raid_group_id, "");
}

TEST(PoolLookups, DisksSparesAndLocation) {
  auto bus = Bus();
  ZfsPoolCache pools;
  pools.Load({{.id = "tank", .number = 1, .storage_type = "zfs"}, {.id = "gone", .number = 2, .storage_type = "zfs"}}, {},
             [](const std::string&) {});
  auto tank = pools.Get("tank");
  tank->health_status = "online";
  // "ata-X-part5" has no slot below and tests that a member without a disk record is skipped
  // rather than returned as an empty pointer.
  tank->raid_groups["g"] = ZfsRaidGroup{.id = "g", .members = {{"ata-B-part5", "", "online", ""}, {"ata-X-part5", "", "", ""}}};
  tank->metadata_groups["m"] = ZfsRaidGroup{.id = "m", .members = {{"ata-A-part5", "", "online", ""}}};
  // The three spares cover the three outcomes: S has an optimal disk, T sits in a slot reported at
  // risk, and U has no disk at all. All say "AVAIL", so the disk's state and not the spare's own
  // decides.
  tank->spares = {{"ata-S-part5", {"ata-S-part5", "AVAIL"}}, {"ata-T-part5", {"ata-T-part5", "AVAIL"}},
                  {"ata-U-part5", {"ata-U-part5", "AVAIL"}}};
  // This pool shares the good spare S. It is left out of the spare map purely for its
  // "storageNotFound" status, not for want of a usable disk.
  pools.Get("gone")->health_status = "notFound";
  pools.Get("gone")->spares = {{"ata-S-part5", {"ata-S-part5", "AVAIL"}}};
  auto found = std::make_shared<ZfsPool>();
  found->id = found->name = "found";
  found->is_storage_found = true;
  found->raid_groups["f"] = ZfsRaidGroup{.id = "f", .members = {{"ata-C-part5", "", "online", ""}}};
  ASSERT_TRUE(pools.AddTmpPool(found));

  ZfsDiskCache disks(false);
  std::vector<firmware::SlotDisk> slots = {Slot(1, "ata-A"), Slot(2, "ata-B"), Slot(3, "ata-S"),
                                           Slot(4, "ata-T", "sdd", v2::DEVICE_HEALTH_STATUS_AT_RISK), Slot(5, "ata-C")};
  // The enclosure becomes part of the slot id, so index 2 in expansion 1 is known as "exp-1-2".
  // Without it the slots would be plain "1" to "5", in the main host.
  for (auto& s : slots) s.enclosure_type = "expansion", s.enclosure_index = 1;
  const SteadyTime t0(std::chrono::hours(1));
  // Device keys are entered from a slot's second update on. After a single merge the lookups by
  // member name below would find no disk.
  for (int i = 0; i < 2; ++i) (void)disks.Update(ConvertSlotDisksToZFSDisks(slots, {}), *bus, {}, t0);  // keys mapped

  std::vector<std::string> got;
  for (const auto& d : ZfsDisksByPoolID(pools, disks, "tank")) got.push_back(d->slot_id);
  // Slot 2 comes before slot 1 because "ata-B" is a data member and "ata-A" a metadata member;
  // slot order plays no part.
  EXPECT_EQ(got, (std::vector<std::string>{"exp-1-2", "exp-1-1"}));  // data members first; ata-X has no disk
  ASSERT_EQ(ZfsDisksByPoolID(pools, disks, "found").size(), 1u);      // temporary pools count
  EXPECT_TRUE(ZfsDisksByPoolID(pools, disks, "nope").empty());

  auto spares = PoolSpareMap(pools, disks);
  ASSERT_EQ(spares.size(), 1u);  // "gone" is storageNotFound, "found" is temporary
  ASSERT_TRUE(spares.contains("tank"));
  EXPECT_EQ(spares["tank"].size(), 1u);  // T is at risk, U has no disk
  EXPECT_TRUE(spares["tank"].contains("ata-S-part5"));

  EXPECT_EQ(*PoolLocation(pools, disks, "tank"), "exp-1");
  // "gone" has no groups. Its spare S does have a disk record, but spares do not count as disks of
  // the pool, so there is still no location to give.
  auto none = PoolLocation(pools, disks, "gone");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no disks found in pool gone");
}

// Unlike the pool, which publishes every operation update, a disk publishes nothing when its
// public state stays the same. The three writers differ in what they send: an update adds an
// analytics event with risk reasons, a rollback adds none, and the foreign-data flag adds one
// without reasons.
TEST(DiskOperationStatus, OnlyRealChangesArePublished) {
  auto bus = Bus();
  Recorder<DiskStateChangedEvent> states(*bus, events::kDiskStateChanged);
  Recorder<AnalyticsDiskStateChangedEvent> analytics(*bus, events::kAnalyticsDiskStateChanged);
  ZfsDisk d;
  d.slot_id = "3";
  d.pool_id = "tank";
  d.state_from_smart = "optimal";
  d.risk_reasons = {"DISK_RISK_REASON_TOO_MANY_BAD_SECTORS"};
  EXPECT_EQ(d.UpdateOperationStatus("", *bus), "");  // its current value: nothing
  EXPECT_TRUE(states.got().empty());
  EXPECT_EQ(d.UpdateOperationStatus("erasing", *bus), "");
  ASSERT_EQ(states.got().size(), 1u);
  EXPECT_EQ(states.got()[0].new_state, "erasing");
  EXPECT_EQ(states.got()[0].pool_id, "tank");
  ASSERT_EQ(analytics.got().size(), 1u);
  EXPECT_EQ(analytics.got()[0].risk_reasons.size(), 1u);
  d.RollbackOperationStatus("", *bus);
  ASSERT_EQ(states.got().size(), 2u);
  EXPECT_EQ(states.got()[1].new_state, "optimal");
  // A rollback leaves the pool number at 0 in its event.
  EXPECT_EQ(states.got()[1].pool_number, 0);
  EXPECT_EQ(analytics.got().size(), 1u);  // a rollback sends no analytics event
  // The operation was cleared by the rollback, so the flag can show and the state goes from
  // "optimal" to "foreign". With "erasing" still set the state would not have changed.
  d.UpdateHasZFSData(true, *bus);
  ASSERT_EQ(states.got().size(), 3u);
  EXPECT_EQ(states.got()[2].new_state, "foreign");
  ASSERT_EQ(analytics.got().size(), 2u);
  // The record still holds its risk reason; it is left out of this event on purpose, not because
  // it is gone.
  EXPECT_TRUE(analytics.got()[1].risk_reasons.empty());
}

TEST(DiskNames, UnknownSlotsAndCleaning) {
  auto bus = Bus();
  ZfsDiskCache cache(false);
  const SteadyTime t0(std::chrono::hours(1));
  // The second pass is what fills the device-key map, so that the cleaning below has an entry to
  // remove.
  for (int i = 0; i < 2; ++i) (void)cache.Update(ConvertSlotDisksToZFSDisks({Slot(1, "ata-A")}, {}), *bus, {}, t0);
  auto names = cache.Names({"1", "9"});
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], (DiskName{"HDD", "1", "main", 0}));
  // A slot without a record keeps its place in the result, so the names line up with the ids that
  // were asked for.
  EXPECT_EQ(names[1], (DiskName{"", "9", "unknown", 0}));
  ASSERT_EQ(cache.SlotOfDevice("ata-A-part5"), "1");
  // "7" was never cached; an unknown id must not disturb the removal of the others.
  cache.CleanDisksBySlotIDs({"1", "7"});
  EXPECT_FALSE(cache.Get("1"));
  EXPECT_EQ(cache.SlotOfDevice("ata-A-part5"), std::nullopt);
  EXPECT_TRUE(cache.DeviceToDiskName().contains("ata-A-part5"));  // names are only ever overwritten
}

TEST(SlotData, KeepsTheLatestOfEverySlot) {
  SlotCache c;
  EXPECT_TRUE(c.GetAllSlots().empty());
  c.MergeSlots({Slot(1, "a"), Slot(2, "b")});
  // The second merge names slot 1 alone. Its snapshot is replaced, while slot 2 stays: being
  // absent from a list does not remove a slot from this cache.
  c.MergeSlots({Slot(1, "c")});
  auto all = c.GetAllSlots();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].slot.disk().identifier().by_id(), "c");
  EXPECT_EQ(all[1].slot.disk().identifier().by_id(), "b");
}

}  // namespace
}  // namespace tavix::pkg::storage::zfs
