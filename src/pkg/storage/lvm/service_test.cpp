// The backend against the real simulator and PostgreSQL: stored pools load, the firmware's
// streams are followed through faults, spaces are reconciled with the stored rows, and the
// pool events come out.
#include "pkg/storage/lvm/service.h"

#include "pkg/storage/lvm/disk_subtasks.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pellix/testing/eventually.h"
#include "pkg/storage/storagetest/recorder.h"
#include "pkg/storage/storagetest/sim_test.h"
#include "sim/testing/sim.h"
#include "pkg/tvorm/orm.h"

namespace tavix::pkg::storage::lvm {
namespace {

using boost::json::array;
using boost::json::object;
using pellix::testing::Eventually;
using namespace std::chrono_literals;
namespace subscriber = pellix::observer::subscriber;

// The simulator's pool and the stored row share this id when a test passes it to StorePool, so the
// space finds its row directly. A test that wants another way of matching stores its row under a
// different id and keeps this one for the space.
constexpr std::string_view kPoolID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The array id that State() gives its pool. Stored as a raid_groups row, it is the second way from
// a space to its row: a pool row under another id is still recognised when its group has this id.
constexpr std::string_view kRaidID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// One entry of the simulator's disk list. The serial follows from the id, so disk "d6" reports
// "Sd6", which lets a test tell a new disk from the old one in the same slot. The cache flag
// changes the type to SSD and marks the entry as a cache slot, whose numbers are counted apart
// from the disk slots.
object Disk(std::string id, int slot, std::string device, std::string pool = "", bool cache = false) {
  object d{{"id", id}, {"slot", slot}, {"device", device}, {"model", "WD40EFRX"}, {"serial", "S" + id},
           {"size", 4000787030016}, {"type", cache ? "SSD" : "HDD"}, {"health", "healthy"}};
  // A free disk has no pool key at all, and a normal disk no cache key. Tests rely on the second:
  // they pick out the cache slots by asking whether the key exists, not by its value.
  if (!pool.empty()) d["pool"] = pool;
  if (cache) d["cache"] = true;
  return d;
}

// A raid5 pool of four disks with two free cache slots beside it. The assertions take their
// numbers from here: four members give member_count 4, and usedBytes 30 gives a usage of 30.
// Changing a value here means changing those expectations too.
object State(std::string pool_id = std::string(kPoolID)) {
  object pool{{"id", pool_id},       {"fsType", "btrfs"},      {"level", "raid5"},
              {"raidId", kRaidID},   {"raidDevice", "md1"},    {"device", "/dev/vg1/lv1"},
              {"name", "vg1"},       {"totalBytes", 12000}, {"usedBytes", 30}};
  // The order matters, because several tests reach into this array by position: entries 0 to 3 are
  // the data disks, 4 is c1 and 5 is c2. Put new disks at the end, as WithFreeDisk does.
  array disks{Disk("d1", 1, "sda", pool_id), Disk("d2", 2, "sdb", pool_id), Disk("d3", 3, "sdc", pool_id),
              Disk("d4", 4, "sdd", pool_id), Disk("c1", 1, "nvme0n1", "", true), Disk("c2", 2, "nvme1n1", "", true)};
  return object{{"pools", array{pool}}, {"disks", disks}};
}

using storagetest::Recorder;

// Tests build on these helpers in a fixed order: store the rows, start the simulator, adjust
// settings and clock, call Build, subscribe the recorders, then Connect. Rows and settings must
// come before Build, since New loads the stored pools and takes its options by value; recorders
// must come before Connect, or the first events can pass unheard.
class LvmServiceTest : public storagetest::SimServiceTest {
 protected:

  // Writes a pool row with level raid5 and, when raid_id is given, one group with number 1.
  // Without raid_id the pool has no groups, for tests that insert their own. The ids go into the
  // SQL text as they are, so they must not contain quotes.
  void StorePool(std::string_view id, int number, std::string_view raid_id = "") {
    ExecScript(fmt::format("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('{}', {}, 'raid5')", id,
                     number));
    // The group names its pool in storage_pool_id, so the pool row has to exist before it.
    if (!raid_id.empty())
      ExecScript(fmt::format("INSERT INTO raid_groups (id, number, storage_pool_id) VALUES ('{}', 1, '{}')", raid_id, id));
  }

  // Points host_root at the simulator's folder, so a test that needs another root must set it
  // after this call and before Build. If the simulator does not start, the function returns before
  // sim is used.
  void StartSim(object state = State()) {
    ASSERT_NO_FATAL_FAILURE(StartSimulator(std::move(state)));
    settings.host_root = sim->dir();
  }
  // Takes settings and clock as they stand at this moment; a change made afterwards does not reach
  // the backend. A null clock means the system's.
  void Build() { svc = New({.log = log, .db = Db(), .settings = settings, .clock = clock}); }

  // Takes a fresh snapshot on each call and returns a copy of the pool, so two calls in one
  // condition may see different states. An empty result stands for a failed GetStorage as well as
  // for an unknown id.
  std::optional<Pool> PoolByID(std::string_view id) {
    auto s = svc->GetStorage();
    if (!s) return std::nullopt;
    for (const auto& p : s->pools)
      if (p.id == id) return p;
    return std::nullopt;
  }
  // Joins the captured log lines for a failure message. GoogleTest evaluates what is streamed into
  // an assertion only when it fails, so a passing test does not pay for this.
  std::string Dump() {
    std::string out;
    for (const auto& l : lines_->Lines()) out += l + "\n";
    return out;
  }
  // How often the backend has opened the named stream, as the simulator counts it. A failed
  // control call gives -1, which cannot be mistaken for a stream that was not opened, so a wait
  // for a count simply goes on.
  int Calls(std::string_view stream) {
    auto r = sim->Ctl({{"cmd", "fwstorage.streams"}});
    return r ? static_cast<int>(r->at("calls").at(stream).as_int64()) : -1;
  }

  // Left null for the system's clock. A test that wants to control the delayed checks points it at
  // a FakeClock before Build.
  pellix::clock::Clock* clock = nullptr;
};

// Neither a simulator nor Connect is involved, so what GetStorage returns comes from the rows
// alone. The pool owns two groups, g-stored and g-orphan, hence the expected size of 2, while
// g-lost names a pool that has no row and is only logged.
TEST_F(LvmServiceTest, StoredPoolsAreNotFoundUntilTheirSpaceArrives) {
  StorePool("p-stored", 2, "g-stored");
  ExecScript("INSERT INTO raid_groups (id, number, storage_pool_id) VALUES ('g-orphan', 1, 'p-stored')");
  // PostgreSQL enforces foreign keys through triggers, so switching them off lets in a group whose
  // pool 'p-gone' does not exist. Switching them on again does not check the rows already there,
  // and g-lost stays for the load to find.
  ExecScript("ALTER TABLE raid_groups DISABLE TRIGGER ALL");
  ExecScript("INSERT INTO raid_groups (id, number, storage_pool_id) VALUES ('g-lost', 1, 'p-gone')");
  ExecScript("ALTER TABLE raid_groups ENABLE TRIGGER ALL");
  Build();
  auto s = svc->GetStorage();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->pools.size(), 1u);
  const auto& p = s->pools[0];
  EXPECT_EQ(p.id, "p-stored");
  EXPECT_EQ(p.number, 2);
  EXPECT_EQ(p.status, "storageNotFound");
  EXPECT_EQ(p.data_status, "storageNotFound");
  EXPECT_EQ(p.type, "none");
  EXPECT_EQ(p.prefer_level, "raid5");
  EXPECT_EQ(p.raid_groups.size(), 2u);
  EXPECT_TRUE(s->disks.empty());
  EXPECT_TRUE(Logged("failed to find pool for raid group g-lost"));
}

// Two zfs rows are stored beside the lvm one. PostRestore must delete exactly those two, return
// their ids and leave the third row, whose pool then has to become operational a second time
// without another Connect from the test.
TEST_F(LvmServiceTest, ARestoreDropsTheZfsRowsAndReloadsTheRest) {
  StartSim();
  StorePool(kPoolID, 1, kRaidID);
  ExecScript("INSERT INTO storage_pools (id, number, prefer_raid_level, storage_type) VALUES ('z1', 2, 'raidz1', 'zfs'), "
       "('z2', 3, 'mirror', 'zfs')");
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPoolID) && PoolByID(kPoolID)->status == "fullyOperational"; }));
  auto deleted = svc->PostRestore();
  // The order of the returned ids is not part of what is tested, so they are sorted before the
  // comparison.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"z1", "z2"}));
  EXPECT_EQ(Strings("SELECT id FROM storage_pools"), std::vector<std::string>{std::string(kPoolID)});
  EXPECT_FALSE(PoolByID("z1"));
  // Reconnected: the pool comes back from its space.
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPoolID) && PoolByID(kPoolID)->status == "fullyOperational"; }));
  EXPECT_TRUE(Logged("storage service post-restore: resetting caches and reconnecting"));
}

TEST_F(LvmServiceTest, AStoredPoolBecomesOperationalAndMountedWithItsEvents) {
  StartSim();
  StorePool(kPoolID, 1, kRaidID);
  Build();
  // Both recorders subscribe before Connect because the first change is the one under test: from
  // storageNotFound, the status a row has after loading, to fullyOperational, and from an empty
  // mount status to mounted.
  Recorder<PoolStatusChangedEvent> status(*svc, events::kPoolStatusChanged);
  Recorder<PoolMountStatusChangedEvent> mount(*svc, events::kPoolMountStatusChanged);
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return !status.got().empty() && !mount.got().empty(); }));
  auto p = PoolByID(kPoolID);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, "fullyOperational");
  // The status alone, as the drive file routes ask for it on every request.
  EXPECT_EQ(svc->GetPoolStatus(std::string(kPoolID)).value_or("?"), "fullyOperational");
  EXPECT_EQ(pellix::KindOf(svc->GetPoolStatus("no-such-pool").error()), pellix::Kind::kNotFound);
  EXPECT_EQ(p->mount_status, "mounted");
  EXPECT_NE(p->mount_point, "");
  EXPECT_EQ(p->type, "lvm");
  EXPECT_EQ(p->number, 1);
  EXPECT_FALSE(p->is_tavix_storage_found);
  // The usedBytes of State(), carried through from the space message.
  EXPECT_EQ(p->usage, 30u);
  ASSERT_EQ(p->raid_groups.size(), 1u);
  EXPECT_EQ(p->raid_groups[0].member_count, 4);
  EXPECT_EQ(p->raid_groups[0].current_level, "raid5");
  auto ev = status.got().front();
  EXPECT_EQ(ev.pool_id, kPoolID);
  EXPECT_EQ(ev.pool_number, 1);
  EXPECT_EQ(ev.old_status, "storageNotFound");
  EXPECT_EQ(ev.status, "fullyOperational");
  EXPECT_EQ(mount.got().front().status, "mounted");
  EXPECT_EQ(mount.got().front().old_status, "");
  EXPECT_TRUE(Eventually([&] { return Logged("pool.status.changed") && Logged("pool.mount.status.changed"); }));

  // The member disks belong to the pool; the cache slots to none.
  ASSERT_TRUE(Eventually([&] {
    auto s = svc->GetStorage();
    return s && s->disks.size() == 4 && s->cache_slots.size() == 2 &&
           std::all_of(s->disks.begin(), s->disks.end(), [](const auto& d) { return d.pool_id == kPoolID; });
  })) << [&] {
    std::string seen;
    if (auto s = svc->GetStorage()) {
      for (const auto& d : s->disks) seen += "disk " + d.slot_id + " pool " + d.pool_id + "\n";
      for (const auto& c : s->cache_slots) seen += "cache slot " + c.slot_id + "\n";
    }
    return seen + Dump();
  }();
  auto s = svc->GetStorage();
  EXPECT_EQ(s->disks[0].state, "optimal");
  EXPECT_EQ(s->disks[0].raid_group_id, kRaidID);
  EXPECT_TRUE(s->disks[0].smart_test_supported);
  EXPECT_EQ(s->cache_slots[0].type, "SSD");
  EXPECT_EQ(s->cache_slots[0].pool_id, "");
  EXPECT_TRUE(s->expansions.empty());
}

// With no row stored, the space has nothing to match and is shown as a found pool. Its status says
// so, while data_status keeps the health that the firmware reports. The pool gets number 1
// although nothing is written to the database, and it refuses changes with ErrPoolReadOnly.
TEST_F(LvmServiceTest, ASpaceWithoutARowIsAFoundPoolUntilItGoes) {
  StartSim();
  Build();
  Recorder<PoolStatusChangedEvent> status(*svc, events::kPoolStatusChanged);
  Recorder<PoolRemovedEvent> removed(*svc, events::kPoolRemoved);
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPoolID).has_value(); }));
  auto p = *PoolByID(kPoolID);
  EXPECT_EQ(p.status, "knavStorageFound");
  EXPECT_EQ(p.data_status, "fullyOperational");
  EXPECT_TRUE(p.is_tavix_storage_found);
  EXPECT_EQ(p.number, 1);
  EXPECT_EQ(p.prefer_level, "raid5");
  EXPECT_TRUE(pellix::Is(svc->CheckPoolNotStorageFound(std::string(kPoolID)).error(), ErrPoolReadOnly));
  ASSERT_TRUE(Eventually([&] { return !status.got().empty(); }));
  EXPECT_EQ(status.got().front().status, "knavStorageFound");
  EXPECT_TRUE(Strings("SELECT id FROM storage_pools").empty()) << "a found pool is never stored";

  // Its space goes: the pool goes with one event.
  Ctl({{"cmd", "pool.update"}, {"id", kPoolID}, {"fields", {{"state", "REMOVED"}}}});
  // Unlike a stored pool, which would stay listed as storageNotFound, a found pool has no row to
  // keep it, so it leaves the list. The event must still carry its number and last status.
  ASSERT_TRUE(Eventually([&] { return !removed.got().empty(); }));
  EXPECT_FALSE(PoolByID(kPoolID));
  auto ev = removed.got().front();
  EXPECT_EQ(ev.pool_id, kPoolID);
  EXPECT_EQ(ev.pool_number, 1);
  EXPECT_EQ(ev.pool_old_status, "knavStorageFound");
  EXPECT_EQ(ev.status, "successful");
}

// The counterpart of the found pool: the row outlives the space. The pool stays listed as
// storageNotFound with its group's device emptied, and when the space returns under the same id it
// matches the row again instead of being taken for a found pool.
TEST_F(LvmServiceTest, AStoredPoolWhoseSpaceGoesIsNotFoundAndReturnsByItsId) {
  StartSim();
  StorePool(kPoolID, 1, kRaidID);
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPoolID) && PoolByID(kPoolID)->status == "fullyOperational"; }));
  Ctl({{"cmd", "pool.update"}, {"id", kPoolID}, {"fields", {{"state", "REMOVED"}}}});
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPoolID)->status == "storageNotFound"; }));
  EXPECT_EQ(PoolByID(kPoolID)->raid_groups[0].device, "");
  EXPECT_EQ(Strings("SELECT id FROM storage_pools"), std::vector<std::string>{std::string(kPoolID)});
  Ctl({{"cmd", "pool.update"}, {"id", kPoolID}, {"fields", {{"state", "healthy"}}}});
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPoolID)->status == "fullyOperational"; }));
  EXPECT_FALSE(PoolByID(kPoolID)->is_tavix_storage_found);
}

// The row's id differs from the space's, but both name the array kRaidID, and that is the link.
// The pool row and the group's reference must both move to the new id; if only one did, the group
// would point at a pool that no longer exists.
TEST_F(LvmServiceTest, ARowUnderATemporaryIdTakesTheFileSystemIdThroughItsRaidGroup) {
  StartSim();
  const std::string tmp = "3b241101-e2bb-4255-8caf-4136c566a962";
  StorePool(tmp, 1, kRaidID);
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPoolID).has_value(); }));
  auto p = *PoolByID(kPoolID);
  EXPECT_EQ(p.number, 1) << "the pool keeps its number";
  EXPECT_FALSE(p.is_tavix_storage_found);
  EXPECT_FALSE(PoolByID(tmp));
  EXPECT_EQ(Strings("SELECT id FROM storage_pools"), std::vector<std::string>{std::string(kPoolID)});
  EXPECT_EQ(Strings("SELECT storage_pool_id FROM raid_groups"), std::vector<std::string>{std::string(kPoolID)});
  EXPECT_TRUE(Logged("updated pool id by raid group mapping: tmp id " + tmp));
}

// Severity is compared with the previous message: going up is told, going down or staying is not,
// and a clean state resets the comparison. The steps run against one pool, so each starts from the
// severity the one before it left.
TEST_F(LvmServiceTest, BadBlocksAreAnnouncedOnlyWhenTheirSeverityRises) {
  StartSim();
  StorePool(kPoolID, 1, kRaidID);
  Build();
  Recorder<PoolBadBlocksSeverityIncreasedEvent> rose(*svc, events::kPoolBadBlocksSeverityIncreased);
  Recorder<PoolStatusChangedEvent> status(*svc, events::kPoolStatusChanged);
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPoolID) && PoolByID(kPoolID)->status == "fullyOperational"; }));
  struct Step {
    std::string bad_blocks, status, shown;
    std::size_t events;
  };
  // The last column is the running total of events, not the number for that step. Going warning,
  // atRisk, warning, clean, warning, it reads 1, 2, 2, 2, 3. Reordering the rows changes the
  // totals.
  const Step steps[] = {
      {"warning", "raidBadBlocksDetected", "warning", 1},
      {"atRisk", "raidBadBlocksAtRisk", "atRisk", 2},
      {"warning", "raidBadBlocksDetected", "warning", 2},  // lower again: nothing new to tell
      {"", "fullyOperational", "", 2},
      {"warning", "raidBadBlocksDetected", "warning", 3},  // after a clean state, told again
  };
  for (const auto& st : steps) {
    Ctl({{"cmd", "pool.update"}, {"id", kPoolID}, {"fields", {{"badBlocks", st.bad_blocks}}}});
    // The severity event goes out before the status event of the same message.
    ASSERT_TRUE(Eventually([&] { return !status.got().empty() && status.got().back().status == st.status; }))
        << st.bad_blocks;
    EXPECT_EQ(PoolByID(kPoolID)->bad_blocks_severity, st.shown);
    EXPECT_EQ(rose.got().size(), st.events) << st.bad_blocks;
  }
  // The statuses are read in the order of the three rises, which shows that the two steps without
  // an event really told nothing.
  auto got = rose.got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].status, "raidBadBlocksDetected");
  EXPECT_EQ(got[1].status, "raidBadBlocksAtRisk");
  EXPECT_EQ(got[2].status, "raidBadBlocksDetected");
  EXPECT_EQ(got[1].pool_id, kPoolID);
  EXPECT_EQ(got[1].pool_number, 1);
}

// No row is stored, so these spaces match nothing, and a passing state keeps them from becoming
// found pools as well.
TEST_F(LvmServiceTest, SpacesInPassingStatesThatMatchNothingAreSkipped) {
  for (std::string state : {"ERASING", "FORMATTING"}) {
    SCOPED_TRACE(state);
    object st = State();
    st["pools"].as_array()[0].as_object()["state"] = state;
    StartSim(st);
    Build();
    Recorder<PoolStatusChangedEvent> status(*svc, events::kPoolStatusChanged);
    ASSERT_TRUE(svc->Connect());
    // The log line is awaited first because an empty pool list also holds before the message has
    // arrived. Only after it do the two checks for emptiness prove something.
    ASSERT_TRUE(Eventually([&] { return Logged("skipping pool"); }));
    EXPECT_TRUE(svc->GetStorage()->pools.empty());
    EXPECT_TRUE(status.got().empty());
    // The second state needs its own simulator and backend. The backend is disconnected and
    // released first, so its stream readers have ended before the simulator they read from stops.
    svc->Disconnect();
    svc.reset();
    ASSERT_TRUE(sim->Stop());
    sim.reset();
  }
}

// The extra space holds only the array of a former SSD cache, built from c1 and c2. It must be
// told apart from a data pool by its members, so neither a found pool nor a remnant may be listed
// for it.
TEST_F(LvmServiceTest, TheLeftoverOfAnSsdCacheIsNoPool) {
  object st = State();
  const std::string leftover = "a3bb189e-8bf9-3888-9912-ace4e6543002";
  st["pools"].as_array().push_back(object{{"id", leftover}, {"cacheOnly", true}, {"level", "raid1"}, {"raidDevice", "md9"}});
  // Hands both cache slots to the leftover. Only cache entries have the cache key, so the four
  // data disks keep their pool.
  for (auto& d : st["disks"].as_array())
    if (d.as_object().contains("cache")) d.as_object()["pool"] = leftover;
  StartSim(st);
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return svc->GetStorage()->cache_slots.size() == 2 && PoolByID(kPoolID); }));
  // A space message after the cache slots are known tells the cache array apart.
  Ctl({{"cmd", "pool.update"}, {"id", leftover}, {"fields", {{"name", "vg9"}}}});
  ASSERT_TRUE(Eventually([&] { return Logged("dangling cache pool: /dev/vg2/lv2"); })) << Dump();
  auto s = svc->GetStorage();
  EXPECT_EQ(s->pools.size(), 1u) << "only the data pool is listed";
  EXPECT_FALSE(Logged("added pool remnant"));
}

TEST_F(LvmServiceTest, PullingAndPluggingADiskShowsInTheStorage) {
  StartSim();
  Build();
  Recorder<DiskStateChangedEvent> disk_events(*svc, events::kDiskStateChanged);
  ASSERT_TRUE(svc->Connect());
  // Searches by slot and not by disk id, because the slot is what stays: pulling d4 leaves slot 4
  // in the list with state "empty" and no device, and d6 later fills the same slot.
  auto slot4 = [&]() -> std::optional<storage::Disk> {
    auto s = svc->GetStorage();
    for (const auto& d : s->disks)
      if (d.slot_id == "4") return d;
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return slot4() && slot4()->state == "optimal"; }));
  Ctl({{"cmd", "disk.remove"}, {"id", "d4"}});
  ASSERT_TRUE(Eventually([&] { return slot4()->state == "empty"; }));
  EXPECT_EQ(slot4()->device, "");
  // The snapshot and the event reach the test by different ways, so seeing the slot empty does not
  // mean that the event has been recorded. It is waited for separately.
  ASSERT_TRUE(Eventually([&] { return !disk_events.got().empty(); }));
  auto pulled = disk_events.got().back();
  EXPECT_EQ(pulled.slot_id, "4");
  EXPECT_EQ(pulled.old_state, "optimal");
  EXPECT_EQ(pulled.new_state, "empty");

  // Another disk with its own id and device goes into the slot of the pulled one. Serial, device
  // and pool id are then checked so that nothing of d4 is carried over to it.
  Ctl({{"cmd", "disk.add"}, {"disk", Disk("d6", 4, "sdf")}});
  ASSERT_TRUE(Eventually([&] { return slot4()->state == "optimal"; }));
  EXPECT_EQ(slot4()->serial, "Sd6");
  EXPECT_EQ(slot4()->device, "sdf");
  EXPECT_EQ(slot4()->pool_id, "") << "a new disk is in no pool";
  ASSERT_TRUE(Eventually([&] { return disk_events.got().back().new_state == "optimal"; }));
}

TEST_F(LvmServiceTest, AnUnimplementedCacheSlotStreamIsOpenedOnce) {
  StartSim();
  Ctl({{"cmd", "fwstorage.fault"}, {"stream", "CacheSlotState"}, {"action", "unimplemented"}, {"times", -1}});
  // With a short interval, a reader that treated "unimplemented" like an ordinary disconnect would
  // open the stream again soon, and the call count of 1 below would no longer hold.
  settings.grpc_retry_interval = 1s;
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return Logged("cache slot unsupported"); }));
  // The other streams go on: a change still arrives, and the cache-slot call is not repeated.
  Ctl({{"cmd", "disk.add"}, {"disk", Disk("d5", 5, "sde")}});
  ASSERT_TRUE(Eventually([&] { return svc->GetStorage()->disks.size() == 5; }));
  EXPECT_EQ(Calls("CacheSlotState"), 1);
  EXPECT_TRUE(svc->GetStorage()->cache_slots.empty());
  EXPECT_FALSE(Logged("cache slot state stream disconnected"));
}

TEST_F(LvmServiceTest, AStreamThatEndsIsOpenedAgainAfterTheRetryInterval) {
  StartSim();
  settings.grpc_retry_interval = 1s;
  Build();
  ASSERT_TRUE(svc->Connect());
  // The fault is set only once the stream is open and has logged so. The call count then has to go
  // from 1 to 2, which shows one reopening after the break.
  ASSERT_TRUE(Eventually([&] { return Calls("SpaceState") == 1 && Logged("grpc-stream: SpaceState stream connected"); }));
  Ctl({{"cmd", "fwstorage.fault"}, {"stream", "SpaceState"}, {"action", "error"}, {"code", 14}});
  ASSERT_TRUE(Eventually([&] { return Logged("space state stream disconnected, retrying in 1s: SpaceState recv"); }));
  ASSERT_TRUE(Eventually([&] { return Calls("SpaceState") == 2; }));
}

TEST_F(LvmServiceTest, AStalledStreamIsWarnedAbout) {
  StartSim();
  Ctl({{"cmd", "fwstorage.fault"}, {"stream", "DiskState"}, {"action", "stall"}});
  // Staleness is looked for once a second and reported after two seconds of silence, so the
  // warning is due about two to three seconds after the disk stream's last sign of life.
  settings.grpc_staleness_check_interval = 1s;
  settings.grpc_staleness_threshold = 2s;
  Build();
  ASSERT_TRUE(svc->Connect());
  // The space stream keeps hearing of its pool's usage while the disk stream stays quiet.
  std::int64_t used = 30;
  // The condition has a side effect on purpose: each poll raises usedBytes by one, which gives the
  // space stream something new to report. Without it that stream would fall silent too, and the
  // last check could not tell the two apart.
  ASSERT_TRUE(Eventually([&] {
    (void)sim->Ctl({{"cmd", "pool.update"}, {"id", kPoolID}, {"fields", {{"usedBytes", ++used}}}});
    return Logged("grpc-stream: DiskState no data received for");
  }));
  EXPECT_FALSE(Logged("grpc-stream: SpaceState no data received for"));
}

TEST_F(LvmServiceTest, DisconnectDuringARetryWaitReturnsAtOnce) {
  StartSim();
  Ctl({{"cmd", "fwstorage.fault"}, {"stream", "SpaceState"}, {"action", "error"}, {"code", 14}, {"times", -1}});
  // One hour shows as 3600 s in the log. It is far longer than a test may run, so a Disconnect
  // that waited for the retry would show as a hanging test.
  settings.grpc_retry_interval = 1h;
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return Logged("space state stream disconnected, retrying in 3600s"); }));
  svc->Disconnect();  // would wait the hour if the wait did not end with the connection
  EXPECT_TRUE(Logged("storage service disconnecting"));
}

// No simulator is started and nothing is expected to listen on the address. Connect still
// succeeds, because it only starts the readers; the failure shows in their log and in an empty
// disk list, not in Connect's result.
TEST_F(LvmServiceTest, AnUnreachableFirmwareServiceIsRetriedUntilDisconnect) {
  settings.grpc_address = "127.0.0.1:1";
  settings.grpc_retry_interval = 1h;
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return Logged("disk state stream disconnected, retrying in 3600s: DiskState"); }));
  svc->Disconnect();
  EXPECT_TRUE(svc->GetStorage()->disks.empty());
}

// Two data arrays and the SSD cache of one pool, as the firmware numbers them: data 1 and
// 2, cache 1.
object TwoGroupState(std::string sync1, std::string sync2, int progress2 = 0) {
  auto st = State();
  // A reference into st, so the arrays added below are part of the object that is returned.
  auto& pool = st["pools"].as_array()[0].as_object();
  // Only the two data arrays carry a sync action, and progress only the second. The cache array
  // has neither and is recognisable only by its members c1 and c2.
  pool["raids"] = array{
      object{{"id", "g-one"}, {"device", "md1"}, {"level", "raid1"}, {"syncAction", sync1}, {"disks", array{"d1", "d2"}}},
      object{{"id", "g-two"}, {"device", "md2"}, {"level", "raid1"}, {"syncAction", sync2}, {"progress", progress2},
             {"disks", array{"d3", "d4"}}},
      object{{"id", "g-cache"}, {"device", "md9"}, {"level", "raid1"}, {"disks", array{"c1", "c2"}}}};
  return st;
}

// Numbers count separately for data and cache arrays: g-one and g-cache may both be 1, and
// is_ssd_cache tells them apart. Code that looks up a group by number alone would confuse the two.
TEST_F(LvmServiceTest, AnSsdCacheArrayKeepsTheConsolesNumber) {
  StartSim(TwoGroupState("NONE", "NONE"));
  StorePool(kPoolID, 1);
  ExecScript(fmt::format("INSERT INTO raid_groups (id, number, storage_pool_id) VALUES ('g-one', 1, '{0}'), "
                         "('g-two', 2, '{0}')",
                         kPoolID));
  Build();
  ASSERT_TRUE(svc->Connect());
  // The cache array is told apart by its cache-slot members: the space is sent again once
  // the slots are known.
  ASSERT_TRUE(Eventually([&] { return svc->GetStorage()->cache_slots.size() == 2 && PoolByID(kPoolID); }));
  Ctl({{"cmd", "pool.update"}, {"id", kPoolID}, {"fields", {{"usedBytes", 31}}}});
  auto groups = [&] {
    auto p = PoolByID(kPoolID);
    return p ? p->raid_groups : std::vector<RaidGroup>{};
  };
  ASSERT_TRUE(Eventually([&] { return groups().size() == 3; })) << Dump();
  // Keyed by id, so the comparison does not depend on the order in which the groups are listed.
  std::map<std::string, std::pair<int, bool>> got;
  for (const auto& g : groups()) got[g.id] = {g.number, g.is_ssd_cache};
  EXPECT_EQ(got, (std::map<std::string, std::pair<int, bool>>{
                     {"g-one", {1, false}}, {"g-two", {2, false}}, {"g-cache", {1, true}}}));
}

// A completion is a change from a running action to NONE, so the backend must have seen the action
// running first. The arrays therefore start as SYNCING and EXPANDING, and the test makes sure they
// are known before it ends them.
TEST_F(LvmServiceTest, EachCompletedArrayActionIsPublishedOnce) {
  StartSim(TwoGroupState("SYNCING", "EXPANDING"));
  StorePool(kPoolID, 1);
  ExecScript(fmt::format("INSERT INTO raid_groups (id, number, storage_pool_id) VALUES ('g-one', 1, '{0}'), "
                         "('g-two', 2, '{0}')",
                         kPoolID));
  Build();
  Recorder<PoolActionCompletedEvent> done(*svc, events::kPoolActionCompleted);
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return svc->GetStorage()->cache_slots.size() == 2 && PoolByID(kPoolID); }));
  Ctl({{"cmd", "pool.update"}, {"id", kPoolID}, {"fields", {{"usedBytes", 31}}}});
  // Three groups mean that the space has been merged with the cache array recognised. Ending the
  // actions before that could make NONE the first state seen, with no completion to tell.
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPoolID)->raid_groups.size() == 3; })) << Dump();
  // Sends the whole list of arrays again with new actions, so both arrays change in a single
  // message. The rest of the pool is left as it is.
  auto set_sync = [&](std::string s1, std::string s2, int progress2 = 0) {
    auto st = TwoGroupState(s1, s2, progress2);
    Ctl({{"cmd", "pool.update"}, {"id", kPoolID}, {"fields", {{"raids", st["pools"].as_array()[0].at("raids")}}}});
  };
  // Both actions end in one message: one event for each, naming that array's disks.
  set_sync("NONE", "NONE");
  ASSERT_TRUE(Eventually([&] { return done.got().size() >= 2; })) << Dump();
  auto slots = [](const PoolActionCompletedEvent& e) {
    std::vector<std::string> out;
    for (const auto& d : e.disks) out.push_back(d.slot_id);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto got = done.got();
  ASSERT_EQ(got.size(), 2u);
  // Both completions come from one message, and their order is not part of the test. Sorting by
  // action puts syncing (2) before expanding (4), so the indexes below are fixed.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.pool_action < b.pool_action; });
  EXPECT_EQ(got[0].pool_action, 2);  // syncing
  EXPECT_EQ(slots(got[0]), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(got[1].pool_action, 4);  // expanding
  EXPECT_EQ(slots(got[1]), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(got[0].pool_id, kPoolID);
  EXPECT_EQ(got[0].pool_number, 1);

  // The second array, whose completion was the last one told, expands again and ends: this
  // completion is told too, although it names the same action and disks as the one before.
  set_sync("NONE", "EXPANDING", 40);
  // Waits until progress 40 is visible, which proves that the backend saw the second expansion
  // running. If NONE were sent at once, the two updates could pass without a running state in
  // between, and no third event would be due.
  ASSERT_TRUE(Eventually([&] {
    auto p = PoolByID(kPoolID);
    for (const auto& g : p->raid_groups)
      if (g.id == "g-two") return g.progress == 40;
    return false;
  }));
  set_sync("NONE", "NONE");
  ASSERT_TRUE(Eventually([&] { return done.got().size() == 3; })) << Dump();
  EXPECT_EQ(done.got()[2].pool_action, 4);
  EXPECT_EQ(slots(done.got()[2]), (std::vector<std::string>{"3", "4"}));
}

TEST_F(LvmServiceTest, ALegacyPoolIsMigratedOnceToItsFileSystemId) {
  // The pool of an earlier release: its row carries the storage id (the birth time of the
  // homes folder on the pool) instead of the file system's id.
  StartSim(State());
  const std::string mount = sim->sandbox() + "/volume/legacy";
  // The mount point is the sandbox's own folder, read as it is: no host root.
  settings.host_root.clear();
  // The pool is sent once more under its own id, now with a mount point. The backend needs that
  // path, because the old row can only be recognised by the folder on the mounted pool.
  auto pool = State()["pools"].as_array()[0].as_object();
  pool["mountPoint"] = mount;
  Ctl({{"cmd", "pool.add"}, {"pool", pool}});
  // The folder has to exist before the storage id is read, since the id comes from the folder's
  // birth time. Removing and creating it again later would give another id, and the row would no
  // longer match.
  std::filesystem::create_directories(mount + "/.srv/.tavix-drive/homes");
  auto storage_id = db::GetCurrentStorageID("", mount);
  ASSERT_TRUE(storage_id) << storage_id.error().message();
  // The row shares neither id nor raid group with the space, so only id_for_migration can connect
  // them. Its level is raid1 while the space says raid5, which makes it visible below that the
  // migration takes the level from the space.
  ExecScript(fmt::format("INSERT INTO storage_pools (id, number, prefer_raid_level, id_for_migration) VALUES "
                         "('legacy-1', 1, 'raid1', '{}')",
                         *storage_id));
  Build();
  Recorder<PoolLegacyPoolMigratedEvent> migrated(*svc, events::kPoolLegacyPoolMigrated);
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return !migrated.got().empty(); })) << Dump();
  EXPECT_EQ(migrated.got()[0].old_pool_id, "legacy-1");
  EXPECT_EQ(migrated.got()[0].pool_id, kPoolID);
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPoolID).has_value(); }));
  EXPECT_FALSE(PoolByID("legacy-1"));
  // In SQL, joining text with null gives null, so coalesce shows a cleared id_for_migration as
  // "-". The expected row has the new id, level raid5 and nothing left to migrate by, which is why
  // a later message cannot start a second migration.
  EXPECT_EQ(Strings("SELECT id || ' ' || prefer_raid_level || ' ' || coalesce(id_for_migration, '-') FROM storage_pools"),
            std::vector<std::string>{std::string(kPoolID) + " raid5 -"});
  EXPECT_EQ(Strings("SELECT id || ' ' || storage_pool_id FROM raid_groups"),
            std::vector<std::string>{std::string(kRaidID) + " " + std::string(kPoolID)});
  // Later messages find the pool by its id: no second migration.
  Ctl({{"cmd", "pool.update"}, {"id", kPoolID}, {"fields", {{"usedBytes", 40}}}});
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPoolID) && PoolByID(kPoolID)->usage == 40; })) << Dump();
  EXPECT_EQ(migrated.got().size(), 1u);
}

// ---- pools created, changed and deleted through the stand-in storage tools ----

// Six free disks in bays 1 to 6, no pool.
object FreeDisks() {
  array disks;
  // The cast to char is needed: 'a' + i - 1 is an int, and fmt would print it as a number. For i =
  // 1 the device is "sda", for i = 6 it is "sdf".
  for (int i = 1; i <= 6; ++i) disks.push_back(Disk(fmt::format("d{}", i), i, fmt::format("sd{}", char('a' + i - 1))));
  // The time scale shortens what the simulator does: an action of one minute takes 60 s x 0.05 = 3
  // s here.
  return object{{"pools", array{}}, {"disks", disks}, {"fwstorage", object{{"bays", 6}, {"timeScale", 0.05}}}};
}

// Adds what the tests of pool tasks need: six free disks, the tool calls the simulator has
// recorded, and a short way to write creation options. The operations return once the task is
// accepted, so results are awaited through events or the pool list.
class PoolOperationsTest : public LvmServiceTest {
 protected:
  // Operations name their disks by slot, so the backend must know the slots before the first one
  // is submitted. The wait is for exactly six disks; a state with another number would run into
  // its time limit.
  void Up(object state = FreeDisks()) {
    StartSim(std::move(state));
    settings.operation_timeout = 60s;
    Build();
    ASSERT_TRUE(svc->Connect());
    ASSERT_TRUE(Eventually([&] { return svc->GetStorage()->disks.size() == 6; }));
  }
  std::vector<Pool> Pools() { return svc->GetStorage()->pools; }
  // The calls since the start of the simulator or the last clear, oldest first. A failed control
  // call gives an empty list, so check the size before using an index.
  array ToolCalls() {
    auto r = sim->Ctl({{"cmd", "tools.calls"}});
    return r ? r->at("calls").as_array() : array{};
  }
  // Each inner list becomes one RAID group, in the order given: {{"1", "2"}, {"3", "4"}} makes two
  // groups, which the events then report as numbers 1 and 2.
  static PoolCreateOpts Create(std::string level, std::vector<std::vector<std::string>> groups) {
    PoolCreateOpts o{.prefer_level = level};
    for (auto& g : groups) o.raid_groups.push_back({.slot_ids = g});
    return o;
  }
};

// Follows one pool from its temporary id to the id of its file system and then through an
// extension, which also proves that the creation task has released the handler and left the pool
// open to new work.
TEST_F(PoolOperationsTest, ACreatedPoolIsAddedUnderItsFileSystemIdAndBecomesOperational) {
  Up();
  Recorder<PoolAddedEvent> added(*svc, events::kPoolAdded);
  Recorder<PoolInitializedInternalEvent> init(*svc, events::kInternalPoolInitialized);
  ASSERT_TRUE(svc->CreatePool(Create("raid5", {{"1", "2", "3"}})));
  // The new pool shows at once, creating.
  auto pools = Pools();
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].status, "creating");
  EXPECT_EQ(pools[0].number, 1);
  // Kept for the comparison with the event: the pool starts under an id made before the file
  // system exists, and the added event must already carry the final one.
  const std::string tmp_id = pools[0].id;
  // While it runs, another creation is refused and leaves nothing behind.
  auto second = svc->CreatePool(Create("raid1", {{"4", "5"}}));
  ASSERT_FALSE(second);
  EXPECT_TRUE(pellix::Is(second.error(), ErrTaskIsProcessing));
  EXPECT_EQ(Pools().size(), 1u);

  ASSERT_TRUE(Eventually([&] { return !added.got().empty(); })) << Dump();
  auto a = added.got()[0];
  EXPECT_EQ(a.status, "successful");
  EXPECT_EQ(a.pool_number, 1);
  EXPECT_EQ(a.successful_raid_groups, (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(a.failed_raid_groups.empty());
  ASSERT_EQ(a.disks.size(), 3u);
  EXPECT_EQ(a.disks[0].slot_id, "1");
  EXPECT_NE(a.pool_id, tmp_id);
  ASSERT_EQ(init.got().size(), 1u);
  EXPECT_EQ(init.got()[0].pool_name, "vg1");
  EXPECT_EQ(init.got()[0].pool_device, "/dev/vg1/lv1");

  // The event marks the end of the task, while the status comes from the space stream, so the pool
  // can turn operational a little later. Both are awaited one after the other.
  ASSERT_TRUE(Eventually([&] { return PoolByID(a.pool_id) && PoolByID(a.pool_id)->status == "fullyOperational"; }))
      << Dump();
  auto p = *PoolByID(a.pool_id);
  EXPECT_EQ(p.prefer_level, "raid5");
  ASSERT_EQ(p.raid_groups.size(), 1u);
  EXPECT_EQ(p.raid_groups[0].number, 1);
  EXPECT_EQ(Pools().size(), 1u);
  EXPECT_EQ(Strings("SELECT id || ' ' || number || ' ' || prefer_raid_level FROM storage_pools"),
            std::vector<std::string>{a.pool_id + " 1 raid5"});
  EXPECT_EQ(Strings("SELECT storage_pool_id FROM raid_groups"), std::vector<std::string>{a.pool_id});
  // The tool ran under sudo with the slots and the level.
  auto calls = ToolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("argv"), (array{"tavstackctl", "deploy", "--disks", "1,2,3", "--level", "raid5"}));
  EXPECT_EQ(calls[0].at("exit"), 0);
  // The pool takes new work again.
  Recorder<PoolUpdatedEvent> updated(*svc, events::kPoolUpdated);
  // No level is given for the new group, yet the tool is called with raid5, the pool's preferred
  // level. The group gets number 2, the next after the existing one.
  ASSERT_TRUE(svc->UpdatePool({.pool_id = a.pool_id, .new_raid_groups = {{.slot_ids = {"4", "5", "6"}}}}));
  ASSERT_TRUE(Eventually([&] { return !updated.got().empty(); })) << Dump();
  EXPECT_EQ(updated.got()[0].status, "successful");
  EXPECT_EQ(updated.got()[0].successful_raid_groups, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ToolCalls()[1].at("argv"),
            (array{"tavstackctl", "extend-pool", "--disks", "4,5,6", "--level", "raid5", "--pool", "vg1"}));
  ASSERT_TRUE(Eventually([&] {
    auto q = PoolByID(a.pool_id);
    return q && q->raid_groups.size() == 2 && q->status == "fullyOperational";
  })) << Dump();
  EXPECT_EQ(Strings("SELECT number::text FROM raid_groups ORDER BY number"), (std::vector<std::string>{"1", "2"}));
}

// The cases differ in how far the tool gets. Before the volume exists, the failed pool is only
// remembered and has no row; once it exists, its space arrives and the row is there. An exit code
// of 0 without readable output gives a "successful" event, but the pool still ends as cannotSetup.
TEST_F(PoolOperationsTest, FailedCreationsEndInTheStateTheirOutputAllows) {
  struct Case {
    std::string what;
    object fault;
    std::string event;   // status of "pool.added"
    std::string status;  // of the pool afterwards; empty: no pool
    bool row;
  };
  const Case cases[] = {
      {"fails before the volume exists", {{"afterLines", 2}, {"exit", 1}, {"stderr", "md: no such array"}}, "failed",
       "cannotSetup", false},
      {"fails after the volume exists", {{"afterLines", 4}, {"exit", 1}}, "failed", "cannotSetup", true},
      // The tool ends well but names nothing the pool could be found by.
      {"reports without the blank after the key",
       {{"afterLines", 0}, {"exit", 0}, {"stdout", "raid-node:md9\nvolume-node:/dev/vg9/lv9\n"}}, "successful",
       "cannotSetup", false},
      {"refused at once", {{"afterLines", 0}, {"exit", 2}}, "failed", "cannotSetup", false},
  };
  // Simulator and backend are started once and serve the four cases, so what a case leaves behind
  // has to be cleared at the end of its turn.
  Up();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExecScript("TRUNCATE storage_pools, raid_groups CASCADE");
    // The table is const, so the fault is copied before the fields that address the tool and its
    // subcommand are added.
    object fault = c.fault;
    fault["cmd"] = "tools.fault";
    fault["tool"] = "tavstackctl";
    fault["subcommand"] = "deploy";
    Ctl(fault);
    // A new recorder for each turn, so that got()[0] is this case's event and not one from the
    // case before.
    Recorder<PoolAddedEvent> added(*svc, events::kPoolAdded);
    // The last case's deletion task may still be ending after its pool is gone.
    pellix::Status created = pellix::Ok();
    // Only a busy handler is worth another try. Another refusal ends the wait at once and is
    // reported by the assertion that follows, with its own message.
    ASSERT_TRUE(Eventually([&] {
      created = svc->CreatePool(Create("raid1", {{"1", "2"}}));
      return created || !pellix::Is(created.error(), ErrTaskIsProcessing);
    }));
    ASSERT_TRUE(created) << created.error().message() << Dump();
    ASSERT_TRUE(Eventually([&] { return !added.got().empty(); })) << Dump();
    EXPECT_EQ(added.got()[0].status, c.event);
    // Never a pool left creating, and the handler takes work again.
    ASSERT_TRUE(Eventually([&] {
      auto ps = Pools();
      return std::none_of(ps.begin(), ps.end(), [](const Pool& p) { return p.status == "creating"; });
    })) << Dump();
    auto ps = Pools();
    if (c.status.empty()) {
      EXPECT_TRUE(ps.empty());
    } else {
      ASSERT_FALSE(ps.empty());
      EXPECT_EQ(ps.back().status, c.status);
      // (A space that exists tells the merge to drop the groups' remnant reason.)
      if (!c.row) {
        for (const auto& g : ps.back().raid_groups) EXPECT_EQ(g.remnant_reason, "creation");
      }
    }
    EXPECT_EQ(Strings("SELECT id FROM storage_pools").size(), c.row ? 1u : 0u);
    // Clear the leftover for the next case. A leftover whose space arrives meanwhile takes
    // its file system's id, so the pools are read again until none is left.
    ASSERT_TRUE(Eventually([&] {
      for (const auto& p : Pools()) (void)svc->DeletePool(p.id);
      return Pools().empty();
    })) << Dump();
  }
}

// The first group is made by deploy and the others by extend-pool, so the fault hits the second
// group. Work stops there: the third group counts as failed without a call, which gives two calls
// for three groups. The pool remains usable with its first group, and the event lists the disks of
// the three groups.
TEST_F(PoolOperationsTest, AThreeGroupCreationWhoseSecondGroupFailsIsPartlySuccessful) {
  Up();
  Ctl({{"cmd", "tools.fault"}, {"tool", "tavstackctl"}, {"subcommand", "extend-pool"}, {"exit", 1}});
  Recorder<PoolAddedEvent> added(*svc, events::kPoolAdded);
  ASSERT_TRUE(svc->CreatePool(Create("raid1", {{"1", "2"}, {"3", "4"}, {"5", "6"}})));
  ASSERT_TRUE(Eventually([&] { return !added.got().empty(); })) << Dump();
  auto a = added.got()[0];
  EXPECT_EQ(a.status, "partiallySuccessful");
  EXPECT_EQ(a.successful_raid_groups, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(a.failed_raid_groups, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(a.disks.size(), 6u);
  auto calls = ToolCalls();
  ASSERT_EQ(calls.size(), 2u) << "the third group is never tried";
  EXPECT_EQ(calls[1].at("argv"), (array{"tavstackctl", "extend-pool", "--disks", "3,4", "--level", "raid1", "--pool", "vg1"}));
  EXPECT_EQ(calls[1].at("exit"), 1);
  ASSERT_TRUE(Eventually([&] { return PoolByID(a.pool_id) && PoolByID(a.pool_id)->status == "fullyOperational"; }))
      << Dump();
}

TEST_F(PoolOperationsTest, DiskOperationsThisBackendLacksAreRefusedAsTheCallersRequest) {
  Up();
  const auto ctx = pellix::Context::Background();
  struct Case {
    pellix::Status got;
    const pellix::Sentinel* want;
    std::string text;
  };
  // The operations run while the table is filled in, once each. Pool "p1" does not exist, and the
  // answer is still "not supported" and not "not found": the refusal does not depend on the pool.
  const Case cases[] = {
      {svc->ReplaceDisk(ctx, "p1", {.replaces = {{.old_slot_id = "1", .new_slot_id = "2"}}}), &ErrReplaceDiskUnsupported,
       "disk replacement not supported in LVM storage"},
      {svc->OfflineDisk(ctx, "p1", "1"), &ErrOfflineDiskUnsupported, "disk offline not supported in LVM storage"},
      {svc->OnlineDisk(ctx, "p1", "1"), &ErrOnlineDiskUnsupported, "disk online not supported in LVM storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.text);
    EXPECT_TRUE(pellix::Is(c.got.error(), *c.want));
    EXPECT_EQ(pellix::KindOf(c.got.error()), pellix::Kind::kInvalid);
  }
}

// Covers the refusals around a deletion and then the deletion itself. The refusals come first,
// while the pool is operational, because the status seen before the removal is what the event must
// report as pool_old_status.
TEST_F(PoolOperationsTest, DeletingAPoolCleansItsSpaceAndForgetsIt) {
  Up();
  Recorder<PoolAddedEvent> added(*svc, events::kPoolAdded);
  ASSERT_TRUE(svc->CreatePool(Create("raid1", {{"1", "2"}})));
  ASSERT_TRUE(Eventually([&] { return !added.got().empty(); }));
  const auto id = added.got()[0].pool_id;
  ASSERT_TRUE(Eventually([&] { return PoolByID(id) && PoolByID(id)->status == "fullyOperational"; })) << Dump();
  // A healthy array is never taken out of a working pool.
  auto group = PoolByID(id)->raid_groups[0].id;
  auto refused = svc->DeleteRaidGroup(id, group);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), ErrValidationFailed));
  EXPECT_TRUE(pellix::Is(svc->DeletePool("nope").error(), ErrPoolNotFound));
  // Unknown ids are named in the refusal, whose kind says not found.
  auto no_group = svc->UpdateRaidGroup(pellix::Context::Background(), id, "g-none", {.prefer_level = "raid5"});
  ASSERT_FALSE(no_group);
  EXPECT_TRUE(pellix::Is(no_group.error(), ErrRaidGroupNotFound));
  EXPECT_EQ(no_group.error().message(), "raid group not found: g-none");
  EXPECT_EQ(pellix::KindOf(no_group.error()), pellix::Kind::kNotFound);
  EXPECT_EQ(pellix::KindOf(svc->DeleteRaidGroup("nope", group).error()), pellix::Kind::kNotFound);

  Recorder<PoolRemovedEvent> removed(*svc, events::kPoolRemoved);
  ASSERT_TRUE(svc->DeletePool(id));
  // The status has changed by the time DeletePool returns, although the task is still running.
  // That is what lets the second call be refused for this pool.
  EXPECT_EQ(PoolByID(id)->status, "removing");
  auto again = svc->DeletePool(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "pool operation is currently in progress");
  EXPECT_TRUE(pellix::Is(again.error(), ErrPoolOperationInProgress));
  ASSERT_TRUE(Eventually([&] { return !removed.got().empty(); })) << Dump();
  auto r = removed.got()[0];
  EXPECT_EQ(r.status, "successful");
  EXPECT_EQ(r.pool_old_status, "fullyOperational");
  EXPECT_EQ(r.pool_number, 1);
  EXPECT_FALSE(PoolByID(id));
  EXPECT_TRUE(Strings("SELECT id FROM storage_pools").empty());
  EXPECT_TRUE(Strings("SELECT id FROM raid_groups").empty());
  EXPECT_EQ(ToolCalls().back().at("argv"), (array{"tavstorage", "space", "clean", "/dev/vg1/lv1"}));
  // Its disks are free for a new pool.
  Recorder<PoolAddedEvent> again_added(*svc, events::kPoolAdded);
  // Creation is tried again until it is accepted, because the removed event can arrive while the
  // deletion task still holds the handler.
  ASSERT_TRUE(Eventually([&] { return svc->CreatePool(Create("raid1", {{"1", "2"}})).has_value(); }));
  ASSERT_TRUE(Eventually([&] { return !again_added.got().empty(); }));
  EXPECT_EQ(again_added.got()[0].status, "successful");
}


// ---- hot spares, erasing, the SSD cache and scrubs through the stand-in tools ----

// The pool of State() with a free disk in bay 5; the two cache slots are free.
object WithFreeDisk(object state = State()) {
  // Appended after State()'s six entries, so c1 and c2 keep positions 4 and 5, which the cache
  // tests use as indexes.
  state["disks"].as_array().push_back(Disk("d5", 5, "sde"));
  // A scale of 0.01 shortens a simulated minute to 0.6 s. The scrub test raises it again, because
  // there the action must last.
  state["fwstorage"] = object{{"bays", 5}, {"timeScale", 0.01}};
  return state;
}

// Starts from a finished pool with a spare disk in slot 5. Tests clear the recorded calls after
// setting up, act, and then compare the complete list of tool calls, so an unexpected extra call
// fails them just like a missing one.
class DiskOperationsTest : public PoolOperationsTest {
 protected:
  // Waits for the pool to show `status` (any status when empty) with every slot known.
  void UpPool(object state = WithFreeDisk(), std::string status = "fullyOperational") {
    // The row must be stored before Build, and it has the ids of the space, so the pool comes up
    // as a stored one that accepts changes and not as a found one.
    StorePool(kPoolID, 1, kRaidID);
    StartSim(std::move(state));
    // The simulator keeps the console's files (the md sync states) in its sandbox.
    settings.host_root = sim->sandbox();
    // Set before Build, which takes over the settings.
    settings.operation_timeout = 60s;
    Build();
    ASSERT_TRUE(svc->Connect());
    // Pools, disks and cache slots arrive independently, so they are checked together in one
    // round. The counts fit WithFreeDisk: five disks and two cache slots. Slot 1 is also checked
    // for its pool when there is a cache, since cache operations tell used slots from free ones by
    // it.
    ASSERT_TRUE(Eventually([&] {
      auto p = PoolByID(kPoolID);
      auto s = svc->GetStorage();
      if (!p || (!status.empty() && p->status != status) || s->cache_slots.size() != 2 || s->disks.size() != 5)
        return false;
      // Every slot that serves the pool (a cache's too) names it.
      for (const auto& c : s->cache_slots)
        if (p->cache && c.pool_id.empty() && c.slot_id == "1") return false;
      return true;
    })) << Dump();
  }
  // Searches the disks only. Cache slots have their own list, so slot "1" here is the data disk
  // and not the first cache slot.
  std::optional<storage::Disk> DiskBySlot(std::string_view slot) {
    auto s = svc->GetStorage();
    for (const auto& d : s->disks)
      if (d.slot_id == slot) return d;
    return std::nullopt;
  }
  // The argv of every call of the storage tools since the last clear, smartctl left out.
  std::vector<array> Argvs() {
    std::vector<array> out;
    // smartctl is run by the backend itself to ask disks for their capability. Leaving those calls
    // out keeps the list to what the tested operation caused.
    for (const auto& c : ToolCalls())
      if (c.at("tool").as_string() != "smartctl") out.push_back(c.at("argv").as_array());
    return out;
  }
  void ClearCalls() { Ctl({{"cmd", "tools.calls.clear"}}); }
  // The operation, tried again while the previous task still holds the handler.
  pellix::Status Submit(const std::function<pellix::Status()>& op) {
    // The operation is called again only after a refusal for a busy handler, so it is accepted at
    // most once. Another error is returned to the caller at once, which makes this usable for
    // expected refusals too.
    pellix::Status st = pellix::Ok();
    EXPECT_TRUE(Eventually([&] {
      st = op();
      return st || !pellix::Is(st.error(), ErrTaskIsProcessing);
    }));
    return st;
  }
};

// The refusals sit between the two accepted operations, and the list of calls at the end holds
// just two entries: an already assigned disk, a disk that is no spare and an unknown slot do not
// reach the tool.
TEST_F(DiskOperationsTest, HotSparesAreAssignedAndRemovedThroughTheTool) {
  UpPool();
  Recorder<DiskHotSpareUpdatedEvent> updated(*svc, events::kDiskHotSpareUpdated);
  ClearCalls();

  ASSERT_TRUE(svc->AssignHotspare(ctx, "5"));
  ASSERT_TRUE(Eventually([&] { return updated.got().size() == 1; })) << Dump();
  EXPECT_EQ(updated.got()[0].status, "successful");
  EXPECT_EQ(updated.got()[0].action, "assigned");
  EXPECT_EQ(updated.got()[0].slot_id, "5");
  EXPECT_EQ(updated.got()[0].type, "HDD");
  // The event tells that the tool has finished; the flag on the disk is a separate sign and may
  // follow later. The next refusal depends on the flag, so it is awaited first.
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("5") && DiskBySlot("5")->is_global_hot_spare; }));

  auto again = svc->AssignHotspare(ctx, "5");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "disk 5 is already a global hotspare");

  ASSERT_TRUE(Submit([&] { return svc->RemoveHotspare(ctx, "5"); }));
  ASSERT_TRUE(Eventually([&] { return updated.got().size() == 2; })) << Dump();
  EXPECT_EQ(updated.got()[1].status, "successful");
  EXPECT_EQ(updated.got()[1].action, "removed");
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("5") && !DiskBySlot("5")->is_global_hot_spare; }));
  auto not_spare = svc->RemoveHotspare(ctx, "5");
  ASSERT_FALSE(not_spare);
  EXPECT_EQ(not_spare.error().message(), "disk 5 is not a global hotspare");

  auto unknown = svc->AssignHotspare(ctx, "9");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(pellix::Is(unknown.error(), ErrDiskNotFound));
  EXPECT_EQ(unknown.error().message(), "disk not found: 9");

  EXPECT_EQ(Argvs(), (std::vector<array>{array{"tavstackctl", "assign-hotspare", "--disk", "5"},
                                         array{"tavstackctl", "remove-hotspare", "--disk", "5"}}));
}

TEST_F(DiskOperationsTest, ErasingRefusesMembersOfAHealthyPoolAndCacheSlotsInUse) {
  UpPool();
  ClearCalls();
  struct Case {
    std::string slot;
    bool cache;
    std::string error;  // empty: erased
  };
  // Slot 1 occurs twice with different results: as a disk it belongs to the pool and is refused,
  // as a cache slot it is free and gets erased. The number says nothing without the kind of slot.
  const std::vector<Case> cases = {
      {"5", false, ""},
      {"1", false, "validation failed: disk 1 is a member of pool " + std::string(kPoolID)},
      {"9", false, "disk not found: 9"},
      {"1", true, ""},
      {"7", true, "cache slot not found: 7"},
  };
  // Erasing is done within the call, so the status is the result and there is no event to wait
  // for.
  for (const auto& c : cases) {
    auto st = c.cache ? svc->EraseCacheSlot(ctx, c.slot) : svc->EraseDisk(ctx, c.slot);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.slot << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.slot;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // Only the two erasures that passed reached a tool.
  EXPECT_EQ(Argvs(), (std::vector<array>{array{"tavstorage", "disk", "clean", "5"},
                                         array{"tavstorage", "cache_disk", "clean", "1"}}));
}

// One cache goes through its whole life: readWrite, readOnly, readWrite, removed. The mode names
// map to the tool's words, readWrite to writeback and readOnly to writethrough, and each change
// waits for the firmware's report before the next is submitted.
TEST_F(DiskOperationsTest, ACacheIsAddedChangedAndRemovedWithItsEvents) {
  UpPool();
  Recorder<CacheAddedEvent> added(*svc, events::kCacheAdded);
  Recorder<CacheUpdatedEvent> updated(*svc, events::kCacheUpdated);
  Recorder<CacheRemovedEvent> removed(*svc, events::kCacheRemoved);
  Recorder<CacheStatusChangedEvent> status(*svc, events::kCacheStatusChanged);
  ClearCalls();
  // Gives an empty string until the cache is operational, so one comparison covers both
  // conditions: the new mode is reported and the cache is ready.
  auto cache_mode = [&]() -> std::string {
    auto p = PoolByID(kPoolID);
    return p && p->cache && p->cache->status == "fullyOperational" ? p->cache->mode : "";
  };

  ASSERT_TRUE(svc->CreateCache({.pool_id = std::string(kPoolID), .mode = "readWrite"}));
  ASSERT_TRUE(Eventually([&] { return added.got().size() == 1; })) << Dump();
  EXPECT_EQ(added.got()[0].status, "successful");
  EXPECT_EQ(added.got()[0].mode, "readWrite");
  EXPECT_EQ(added.got()[0].pool_number, 1);
  // Despite its name, slot_ids holds the device names here and not the slot numbers.
  EXPECT_EQ(added.got()[0].slot_ids, (std::vector<std::string>{"nvme0n1", "nvme1n1"}));
  ASSERT_TRUE(Eventually([&] { return !status.got().empty(); }));
  EXPECT_EQ(status.got()[0].old_status, "");
  EXPECT_EQ(status.got()[0].status, "creating");
  ASSERT_TRUE(Eventually([&] { return cache_mode() == "readWrite"; })) << Dump();
  EXPECT_TRUE(pellix::Is(svc->CreateCache({.pool_id = std::string(kPoolID), .mode = "readOnly"}).error(),
                         ErrCacheAlreadyExist));
  // No free slot is left, so the same mode again changes nothing.
  auto same = svc->UpdateCache({.pool_id = std::string(kPoolID), .mode = "readWrite"});
  ASSERT_FALSE(same);
  EXPECT_TRUE(pellix::Is(same.error(), ErrSameCacheMode));

  // Write-back to write-through drains the dirty blocks first: three steps.
  ASSERT_TRUE(Submit([&] { return svc->UpdateCache({.pool_id = std::string(kPoolID), .mode = "readOnly"}); }));
  ASSERT_TRUE(Eventually([&] { return updated.got().size() == 1; })) << Dump();
  EXPECT_EQ(updated.got()[0].status, "successful");
  EXPECT_EQ(updated.got()[0].old_mode, "readWrite");
  EXPECT_EQ(updated.got()[0].mode, "readOnly");
  ASSERT_TRUE(Eventually([&] { return cache_mode() == "readOnly"; })) << Dump();
  // And back: two steps.
  ASSERT_TRUE(Submit([&] { return svc->UpdateCache({.pool_id = std::string(kPoolID), .mode = "readWrite"}); }));
  ASSERT_TRUE(Eventually([&] { return updated.got().size() == 2; })) << Dump();
  EXPECT_EQ(updated.got()[1].status, "successful");
  ASSERT_TRUE(Eventually([&] { return cache_mode() == "readWrite"; })) << Dump();

  // The cache is in readWrite again, so its dirty blocks have to be written out before removal. It
  // therefore takes two calls, the cleaner policy and then remove-cache.
  ASSERT_TRUE(Submit([&] { return svc->RemoveCache({.pool_id = std::string(kPoolID)}); }));
  ASSERT_TRUE(Eventually([&] { return removed.got().size() == 1; })) << Dump();
  EXPECT_EQ(removed.got()[0].status, "successful");
  EXPECT_EQ(removed.got()[0].cache_old_mode, "readWrite");
  ASSERT_TRUE(Eventually([&] { auto p = PoolByID(kPoolID); return p && !p->cache; })) << Dump();
  EXPECT_TRUE(pellix::Is(svc->RemoveCache({.pool_id = std::string(kPoolID)}).error(), ErrCacheNotExist));

  // Cache commands address the pool's logical volume. The eight expected calls are one for the
  // creation, three for the change to readOnly, two for the way back and two for the removal.
  const std::string vol = "/dev/vg1/lv1";
  EXPECT_EQ(Argvs(), (std::vector<array>{
                         array{"tavstackctl", "add-cache", "--volume", vol, "--cache-mode", "writeback"},
                         array{"tavstackctl", "change-cache-policy", "--volume", vol, "--policy", "cleaner"},
                         array{"tavstackctl", "remove-cache", "--volume", vol},
                         array{"tavstackctl", "add-cache", "--volume", vol, "--cache-mode", "writethrough"},
                         array{"tavstackctl", "remove-cache", "--volume", vol},
                         array{"tavstackctl", "add-cache", "--volume", vol, "--cache-mode", "writeback"},
                         array{"tavstackctl", "change-cache-policy", "--volume", vol, "--policy", "cleaner"},
                         array{"tavstackctl", "remove-cache", "--volume", vol},
                     }));
}

// The mirror has only c1 of its two members and slot 2 is free. The update then repairs the mirror
// with slot 2 and leaves the policy alone, so repair-cache is the only call.
TEST_F(DiskOperationsTest, ADegradedMirrorCacheWithAFreeSlotIsRepairedOnly) {
  auto state = WithFreeDisk();
  state["pools"].as_array()[0].as_object()["cache"] =
      object{{"mode", "writethrough"}, {"level", "raid1"}, {"disks", array{"c1"}}, {"raidId", "cache-md"}};
  state["disks"].as_array()[4].as_object()["pool"] = std::string(kPoolID);  // c1 serves the pool
  UpPool(state, "");
  // The backend must know that slot 1 serves the pool before it can tell that slot 2 is the free
  // one. UpPool was called without a status, so this is the wait that matters here.
  ASSERT_TRUE(Eventually([&] {
    auto p = PoolByID(kPoolID);
    auto s = svc->GetStorage();
    return p && p->cache && !s->cache_slots.empty() && s->cache_slots[0].pool_id == kPoolID;
  })) << Dump();
  Recorder<CacheUpdatedEvent> updated(*svc, events::kCacheUpdated);
  ClearCalls();
  ASSERT_TRUE(svc->UpdateCache({.pool_id = std::string(kPoolID), .mode = "readOnly"}));
  ASSERT_TRUE(Eventually([&] { return updated.got().size() == 1; })) << Dump();
  EXPECT_EQ(updated.got()[0].status, "successful");
  EXPECT_EQ(updated.got()[0].mode, "readWrite");
  EXPECT_EQ(Argvs(), (std::vector<array>{array{"tavstackctl", "repair-cache", "--cache_disk", "2"}}));
}

// The refusals are mixed in with the steps because they depend on the state: there is nothing to
// pause before the start and nothing to resume while the scrub runs. The tool is given the array
// md1, unlike the cache commands, which take the logical volume.
TEST_F(DiskOperationsTest, AScrubIsStartedPausedResumedAndCancelled) {
  // A scrub of the stand-in runs for a minute of its time: 30 s here, past every step.
  auto state = WithFreeDisk();
  state["fwstorage"].as_object()["timeScale"] = 0.5;
  pellix::clock::FakeClock fake;
  clock = &fake;
  UpPool(state);
  ClearCalls();
  auto status = [&] {
    auto p = PoolByID(kPoolID);
    return p ? p->status : std::string();
  };
  const std::string id(kPoolID);
  EXPECT_EQ(svc->PauseScrub(ctx, id).error().message(), "validation failed: no active scrub to pause");
  EXPECT_EQ(svc->ResumeScrub(ctx, id).error().message(), "validation failed: no paused scrub to resume");
  ASSERT_TRUE(svc->StartScrub(ctx, id));
  ASSERT_TRUE(Eventually([&] { return status() == "scrubbing"; })) << Dump();
  // A running scrub is not paused-and-resumable.
  EXPECT_EQ(svc->ResumeScrub(ctx, id).error().message(), "validation failed: no paused scrub to resume");
  ASSERT_TRUE(Submit([&] { return svc->PauseScrub(ctx, id); }));
  ASSERT_TRUE(Eventually([&] { return status() == "scrubbingPaused"; })) << Dump();
  ASSERT_TRUE(Submit([&] { return svc->ResumeScrub(ctx, id); }));
  ASSERT_TRUE(Eventually([&] { return status() == "scrubbing"; })) << Dump();
  // A resumed scrub shows for 10 s even before the firmware reports it; past that window
  // the pool shows what the firmware says.
  ASSERT_TRUE(Eventually([&] { return Logged("scrub resume override set"); }));
  // The fake clock moves only when told to, so the 10 s window would stay open for the whole test.
  // Eleven seconds take it past the end; otherwise the pool could go on showing "scrubbing" after
  // the cancellation.
  fake.Advance(11s);
  ASSERT_TRUE(Submit([&] { return svc->CancelScrub(ctx, id); }));
  ASSERT_TRUE(Eventually([&] { return status() == "fullyOperational"; })) << Dump();
  EXPECT_TRUE(pellix::Is(svc->StartScrub(ctx, "no-such-pool").error(), ErrPoolNotFound));
  EXPECT_EQ(Argvs(), (std::vector<array>{array{"tavstackctl", "scrub-start", "--volume", "md1"},
                                         array{"tavstackctl", "scrub-pause", "--volume", "md1"},
                                         array{"tavstackctl", "scrub-resume", "--volume", "md1"},
                                         array{"tavstackctl", "scrub-stop", "--volume", "md1"}}));
}

// Does its own setup in place of UpPool, since the revert may come right after Connect. The calls
// are cleared before the backend is built; clearing them after the pool is up could erase the very
// call that is counted.
TEST_F(DiskOperationsTest, ACacheLeftInTheCleanerPolicyIsSetBackOnce) {
  auto state = WithFreeDisk();
  state["pools"].as_array()[0].as_object()["cache"] = object{
      {"mode", "writeback"}, {"policy", "cleaner"}, {"disks", array{"c1", "c2"}}, {"raidId", "cache-md"}};
  state["disks"].as_array()[4].as_object()["pool"] = std::string(kPoolID);
  state["disks"].as_array()[5].as_object()["pool"] = std::string(kPoolID);
  pellix::clock::FakeClock fake;
  clock = &fake;
  StorePool(kPoolID, 1, kRaidID);
  StartSim(std::move(state));
  Ctl({{"cmd", "tools.calls.clear"}});
  Build();
  ASSERT_TRUE(svc->Connect());
  // Counts one exact call, the policy set back to smq on this volume, so other tool calls do not
  // disturb the result.
  auto reverts = [&] {
    int n = 0;
    for (const auto& a : Argvs())
      if (a == array{"tavstackctl", "change-cache-policy", "--volume", "/dev/vg1/lv1", "--policy", "smq"}) ++n;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return reverts() == 1; })) << Dump();
  ASSERT_TRUE(Eventually([&] {
    auto p = PoolByID(kPoolID);
    return p && p->cache && p->cache->status == "fullyOperational";
  })) << Dump();
  EXPECT_EQ(reverts(), 1);
  auto sleeps = fake.Sleeps();
  // The clock is not advanced in this test, and the revert comes all the same, so only the
  // recorded sleep shows that a wait of ten minutes was asked for. It is searched for in the list
  // because other delayed checks use the same clock.
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), pellix::clock::Duration(10min)), sleeps.end());
}

TEST_F(DiskOperationsTest, ASmartTestRunsToPassedAndShowsOnItsDisk) {
  UpPool();
  Recorder<DiskSmartTestUpdatedEvent> updated(*svc, events::kDiskSmartTestUpdated);
  EXPECT_EQ(svc->CancelSmartTest(ctx, "5", false, "Olive").error().message(),
            "no SMART test running or queued for slot 5");
  ASSERT_TRUE(svc->CreateSmartTest(ctx, "5", false, "quick"));
  auto again = svc->CreateSmartTest(ctx, "5", false, "extended");
  // A second test on the same disk is refused while the first runs. The message describes the
  // running test, hence type=quick although "extended" was requested.
  ASSERT_FALSE(again);
  EXPECT_TRUE(pellix::Is(again.error(), ErrTaskIsProcessing));
  EXPECT_EQ(again.error().message(), "create SMART test: slotID=5, isCacheSlots=false, type=quick, err: task is processing");
  ASSERT_TRUE(Eventually([&] {
    auto d = DiskBySlot("5");
    return d && d->smart_test && d->smart_test->status == "successful";
  })) << Dump();
  EXPECT_EQ(DiskBySlot("5")->smart_test->result, "optimal");
  // Progress comes as a series of events: the first shows the test in progress, and the last one
  // is read for the disk's serial and type. How many lie between them is left open.
  auto got = updated.got();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().smart_test->status, "inProgress");
  EXPECT_EQ(got.back().serial, "Sd5");
  EXPECT_EQ(got.back().type, "HDD");
  auto history = svc->GetSmartTestHistory(ctx, "5", false, "", 5);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].type, "quick");
  EXPECT_TRUE(pellix::Is(svc->CreateSmartTest(ctx, "9", false, "quick").error(), ErrDiskNotFound));
}

// The steps of a cache task put a temporary status over the one the firmware reports. The events
// are published by hand here, without a task behind them, so that a removal can be slipped in
// during a format, and only the format's own end may lift the status.
TEST_F(DiskOperationsTest, OnlyTheMatchingCompletionEndsACacheOverride) {
  auto state = WithFreeDisk();
  state["pools"].as_array()[0].as_object()["cache"] =
      object{{"mode", "writethrough"}, {"disks", array{"c1", "c2"}}, {"raidId", "cache-md"}};
  state["disks"].as_array()[4].as_object()["pool"] = std::string(kPoolID);
  state["disks"].as_array()[5].as_object()["pool"] = std::string(kPoolID);
  UpPool(state);
  auto cache_status = [&]() -> std::string {
    auto p = PoolByID(kPoolID);
    return p && p->cache ? p->cache->status : "none";
  };
  ASSERT_TRUE(Eventually([&] { return cache_status() == "fullyOperational"; })) << Dump();
  // The first poll's own change ("" to fullyOperational) may still be on its way when the
  // recorder subscribes; changes go out in the order they happened, so it comes before the
  // format's start, and only what follows that start counts.
  Recorder<CacheStatusChangedEvent> changed(*svc, events::kCacheStatusChanged);
  // Returns an empty list as long as no format has been recorded, because the search then ends at
  // the end of the list.
  auto since_format = [&] {
    auto got = changed.got();
    auto it = std::find_if(got.begin(), got.end(), [](const auto& c) { return c.status == "formatting"; });
    return std::vector<CacheStatusChangedEvent>(it, got.end());
  };
  const std::string id(kPoolID);
  const auto& bus = svc->Events();
  bus.Publish(events::kInternalCacheFormatting, PoolStepInternalEvent{.pool_id = id});
  ASSERT_TRUE(Eventually([&] { return since_format().size() == 1; }));
  EXPECT_EQ(since_format()[0].old_status, "fullyOperational");
  // A removal while the format runs leaves the override and tells nothing.
  bus.Publish(events::kInternalCacheRemoving, PoolStepInternalEvent{.pool_id = id});
  bus.Publish(events::kCacheRemoved, CacheRemovedEvent{.pool_id = id, .status = "successful"});
  EXPECT_EQ(cache_status(), "formatting");
  // The format's own end shows the firmware's picture again at once: the firmware has
  // nothing new to report, so no further report is waited for.
  bus.Publish(events::kCacheUpdated, CacheUpdatedEvent{.pool_id = id, .status = "successful"});
  ASSERT_TRUE(Eventually([&] { return cache_status() == "fullyOperational"; })) << Dump();
  ASSERT_TRUE(Eventually([&] { return since_format().size() == 2; }));
  const auto after = since_format();
  // That the removal told nothing cannot be waited for. The exact count shows it afterwards: a
  // change caused by the removal would be a third entry between the two.
  ASSERT_EQ(after.size(), 2u) << "back to fullyOperational once";
  EXPECT_EQ(after[0].old_status, "fullyOperational");
  EXPECT_EQ(after[1].old_status, "formatting");
  EXPECT_EQ(after[1].status, "fullyOperational");
  // Before the format only the first poll's change may show.
  for (const auto& c : changed.got()) {
    if (c.status == "formatting") break;
    EXPECT_EQ(c.old_status, "");
    EXPECT_EQ(c.status, "fullyOperational");
  }
}

TEST(WatchCacheDirtySize, CountsFiveZeroReadingsAndGivesUpAtItsBound) {
  struct Case {
    std::vector<std::uint64_t> readings;  // the last one repeats
    bool ok;
    int waits;
  };
  // In the first case the zeros are counted in total and not in a row: two before the 3 and three
  // after it make five. Only the readings 10 and 3 cost a wait, hence two. A constant 0 ends
  // without waiting, and a constant 7 uses up the bound, 10 s / 2 s = 5 waits.
  const std::vector<Case> cases = {
      {{10, 0, 0, 3, 0, 0, 0}, true, 2},
      {{0}, true, 0},
      {{7}, false, 5},  // 10 s bound, a wait of 2 s each
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    int waits = 0;
    // The index stops at the last element, so a single reading repeats for as long as the watch
    // asks. The sleep returns at once, which means that the bound has to be counted from the waits
    // requested and not from time that has passed.
    auto st = WatchCacheDirtySize({.read = [&] { return c.readings[std::min(i++, c.readings.size() - 1)]; },
                                   .sleep =
                                       [&](std::chrono::nanoseconds d) {
                                         EXPECT_EQ(d, 2s);
                                         ++waits;
                                         return true;
                                       },
                                   .bound = 10s});
    EXPECT_EQ(st.has_value(), c.ok) << c.readings.size();
    EXPECT_EQ(waits, c.waits) << c.readings.size();
  }
  // The context ending during a wait ends the watch at once.
  auto st = WatchCacheDirtySize({.read = [] { return std::uint64_t{1}; }, .sleep = [](auto) { return false; }});
  ASSERT_FALSE(st);
}

// A failed disk is kept whatever its reasons are; a disk at risk is kept only when the reason says
// more than that an investigation is needed. Connect is not called: the events are published by
// hand, and the backend stores them from the moment it is built.
TEST_F(LvmServiceTest, FailedDisksAndUnexplainedRisksAreKeptForTheAnalytics) {
  // Rows from elsewhere would upset the counts, which are compared with the whole table.
  ExecScript("DELETE FROM analytics_drive_records");
  StartSim();
  Build();
  struct Case {
    std::string state;
    std::vector<std::string> reasons;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"failed", {}, true},
      {"failed", {"DISK_RISK_REASON_INVESTIGATION_NEEDED"}, true},
      {"atRisk", {"DISK_RISK_REASON_BAD_SECTORS"}, true},
      {"atRisk", {"DISK_RISK_REASON_INVESTIGATION_NEEDED"}, false},
      {"optimal", {}, false},
  };
  int want = 0;
  for (const auto& c : cases) {
    // The query follows without a wait, so the test relies on the row being written by the time
    // Publish returns.
    svc->Events().Publish(events::kAnalyticsDiskStateChanged,
                          AnalyticsDiskStateChangedEvent{.model = "WD40EFRX", .firmware_version = "82.00A82",
                                                         .old_state = "optimal", .new_state = c.state,
                                                         .risk_reasons = c.reasons});
    if (c.kept) ++want;
    auto rows = Db()->Query(ctx, "SELECT info->>'model', info->>'status', info->>'firmware_version' FROM "
                                 "analytics_drive_records ORDER BY ctid");
    ASSERT_TRUE(rows);
    // The count runs on over the cases: 1, 2, 3, and then 3 twice more for the two that are not
    // kept. An unwanted row therefore fails its own case.
    ASSERT_EQ(static_cast<int>(rows->size()), want) << c.state;
    if (c.kept) {
      // ctid is a row's physical position in PostgreSQL and serves here as the order of insertion,
      // so row want - 1 is the one this case has added.
      EXPECT_EQ((*rows)[want - 1][0].Text(), "WD40EFRX");
      EXPECT_EQ((*rows)[want - 1][1].Text(), c.state);
    }
  }
}

// A backend without its logger or its database is not made (nothing is read or started);
// the refusal names both.
TEST(LvmServiceOptions, ABackendWithoutItsLoggerOrDatabaseIsRefused) {
  // New reports missing members by throwing and not through its result, so reaching the line after
  // the call is itself the failure. The exception is caught by hand because its text is checked:
  // the two members appear in the order in which Options::Check lists them.
  try {
    (void)New(Options{});
    ADD_FAILURE() << "options without a logger and a database were taken";
  } catch (const pellix::MissingDependency& e) {
    EXPECT_NE(std::string(e.what()).find("lvm::Options.log, lvm::Options.db are required"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tavix::pkg::storage::lvm
