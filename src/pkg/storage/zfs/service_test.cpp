// The ZFS backend against the real simulator (its ZFS tools and firmware streams) and
// PostgreSQL: stored zpools load and become ready and mounted, pools found on the disks are
// read-only, member faults and pulled disks show in pools and disks, refreshes never merge
// an older status last, and the stop joins every task.
#include "pkg/storage/zfs/service.h"
#include "pkg/storage/zfs/status.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/storage/storagetest/recorder.h"
#include "pkg/storage/storagetest/sim_test.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/sim.h"

namespace tavix::pkg::storage::zfs {
namespace {

using boost::json::array;
using boost::json::object;
using pellix::testing::Eventually;
using namespace std::chrono_literals;
namespace subscriber = pellix::observer::subscriber;

// State() names its zpool with this id and StorePool() writes the same id as the row's key. That
// match makes the zpool a stored pool; a zpool whose name has no row is listed as storage found
// instead.
constexpr std::string_view kPool = "c1d2e3f4-0a1b-4c2d-8e3f-405162738495";
// The service shows a vdev as a raid group whose id is its guid in decimal text, so this number
// comes back as "9001". The tests compare with that literal, so the two have to change together.
constexpr std::uint64_t kGroupGuid = 9001;

// Describes one disk to the simulator, with its names derived from the id: "d2" gets the serial
// "Sd2" and the byId name "ata-WD40EFRX-d2". Zpool() builds its member names with the same prefix,
// and that shared name ties a vdev member to a disk and its slot.
object Disk(std::string id, int slot, std::string device, bool cache = false) {
  object d{{"id", id},         {"slot", slot},          {"device", device}, {"model", "WD40EFRX"},
           {"serial", "S" + id}, {"size", 4000787030016}, {"type", cache ? "SSD" : "HDD"}, {"health", "healthy"},
           {"byId", "ata-WD40EFRX-" + id}};
  // The key is set only for a disk of the SSD cache slots, which are numbered apart from the disk
  // slots: in State() both "d1" and "c1" sit in slot 1 of their own row. An SSD made without the
  // flag is an ordinary slot disk.
  if (cache) d["cache"] = true;
  return d;
}

// A pool with one RAID-Z1 data vdev over the given disk ids and d4 as its spare. A state in which
// d4 must stay free, or does not exist, erases "spares" afterwards. The guid parameter keeps the
// vdevs of several pools apart; the pool's own guid is 77 for all of them.
object Zpool(std::string name, std::vector<std::string> disks, std::uint64_t guid = kGroupGuid) {
  array members;
  for (auto& d : disks) members.push_back(boost::json::value("ata-WD40EFRX-" + d));
  return object{{"id", name},
                {"fsType", "zfs"},
                {"guid", 77},
                {"totalBytes", 12000},
                {"usedBytes", 300},
                {"vdevs", object{{"data", array{object{{"type", "raidz1"}, {"guid", guid}, {"disks", members}}}},
                                 {"spares", array{"ata-WD40EFRX-d4"}}}}};
}

// The smallest console most tests need: a three-disk pool in slots 1 to 3, its spare in slot 4 and
// one SSD in cache slot 1. It is returned by value, so a test can change its copy freely, but has
// to do so before StartSim() takes it.
object State() {
  return object{{"fwstorage", object{{"stack", "zfs"}}},
                {"pools", array{Zpool(std::string(kPool), {"d1", "d2", "d3"})}},
                {"disks", array{Disk("d1", 1, "sda"), Disk("d2", 2, "sdb"), Disk("d3", 3, "sdc"), Disk("d4", 4, "sdd"),
                                Disk("c1", 1, "nvme0n1", true)}}};
}

using storagetest::Recorder;

// Drives the backend from outside through the simulator and the database. The usual order is
// StartSim(), StorePool(), Build(), then Connect(): Build() needs the simulator's folder in the
// settings, and New() reads the stored pools once, so a row inserted later is not in that service.
class ZfsServiceTest : public storagetest::SimServiceTest {
 protected:

  // Inserts a pool row and one group row called "<id>-g". That group id is never a vdev guid, so
  // after a refresh the pool shows two groups, the stored one and the vdev's. A type other than
  // "zfs" makes a row this backend has to pass over.
  void StorePool(std::string_view id, int number, std::string type = "zfs") {
    ExecScript(fmt::format("INSERT INTO storage_pools (id, number, prefer_raid_level, storage_type) VALUES ('{}', {}, "
                           "'raidz1', '{}')",
                           id, number, type));
    ExecScript(fmt::format("INSERT INTO raid_groups (id, number, storage_pool_id) VALUES ('{}-g', 1, '{}')", id, id));
  }

  // Starts the simulator and then points host_root into its directory, which is known only once it
  // runs. Build() copies the settings into the options, so calling this after Build() would leave
  // the service looking in the wrong folder.
  void StartSim(object state = State()) {
    ASSERT_NO_FATAL_FAILURE(StartSimulator(std::move(state)));
    settings.host_root = sim->dir() + "/sandbox";
  }
  // Overwrites log, db and settings and passes the other options through, so a test sets only the
  // clock or the callbacks it replaces. A test that builds a second service disconnects and drops
  // the first one before it.
  void Build(Options o = {}) {
    o.log = log;
    o.db = Db();
    o.settings = settings;
    svc = New(std::move(o));
  }
  // Copies the pool out of a fresh GetStorage(), or gives nullopt while it is not listed. Two
  // calls in one condition can therefore see two different moments; a test that needs a consistent
  // set of fields takes one copy and reads from that.
  std::optional<Pool> PoolByID(std::string_view id) {
    auto s = svc->GetStorage();
    for (const auto& p : s->pools)
      if (p.id == id) return p;
    return std::nullopt;
  }
  // Looks among the console's own disks only. SSDs of the cache slots and disks of an enclosure
  // are held elsewhere in the storage, so slot "1" here means d1 and never c1.
  std::optional<storage::Disk> DiskBySlot(std::string_view slot) {
    auto s = svc->GetStorage();
    for (const auto& d : s->disks)
      if (d.slot_id == slot) return d;
    return std::nullopt;
  }
  // Gathers the log lines containing a text, for use in a failure message: when a wait runs out,
  // the output then shows how far the service got.
  std::string LinesWith(std::string_view text) {
    std::string out;
    for (const auto& l : lines_->Lines())
      if (l.find(text) != l.npos) out += l + "\n";
    return out;
  }

  // The service's tasks tick on it until the stop in TearDown.
  pellix::clock::FakeClock clock;
};

// Disconnects the service however the test body leaves it. Declared after the locals the
// service's callbacks use, it stops the service's tasks before those locals go.
struct DisconnectOnExit {
  // Held by reference, so the service has to outlive this guard. That holds in the tests, as the
  // fixture owns the service and the guard is a local of the test body.
  Service& svc;
  // Runs on early returns too: a failed ASSERT leaves the test body at once and would skip a
  // Disconnect() written at its end. Where the test has already disconnected, this is a second
  // call, so the stop has to bear being repeated.
  ~DisconnectOnExit() { svc.Disconnect(); }
};

// Follows a stored pool from its row to a running pool. The row of type "lvm" is there to be
// ignored, and the stored group "<id>-g" beside the vdev's group shows that a refresh adds the
// vdev without dropping what was loaded.
TEST_F(ZfsServiceTest, AStoredZpoolBecomesReadyMountedAndShowsItsGroupsAndDisks) {
  StartSim();
  StorePool(kPool, 1);
  StorePool("lvm-pool", 2, "lvm");
  Build();
  // Nothing is connected yet, so this pool comes from the database alone. It stays "mounting"
  // until a status names it.
  auto before = PoolByID(kPool);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, "mounting");
  EXPECT_FALSE(PoolByID("lvm-pool"));
  // The recorders are made before Connect() because the first refresh may already publish the
  // change away from "mounting"; subscribed later, they could miss it.
  Recorder<PoolStatusChangedEvent> status(svc->Events(), events::kPoolStatusChanged);
  Recorder<PoolMountStatusChangedEvent> mount(svc->Events(), events::kPoolMountStatusChanged);
  Recorder<PoolUsageChangedEvent> usage(svc->Events(), events::kPoolUsageChanged);
  ASSERT_TRUE(svc->Connect());
  EXPECT_TRUE(Logged("storage service connecting"));
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPool)->status == "fullyOperational"; }, 30s));
  auto p = *PoolByID(kPool);
  // The listed type is "zpool" although the row's storage_type is "zfs": the two fields use
  // different words for the same kind of pool.
  EXPECT_EQ(p.type, "zpool");
  EXPECT_EQ(p.mount_status, "mounted");
  EXPECT_EQ(p.mount_point, "/volume/" + std::string(kPool));
  EXPECT_EQ(p.usage, 300u);
  EXPECT_EQ(p.capacity, 12000u);
  ASSERT_EQ(p.raid_groups.size(), 2u);  // the stored group and the vdev of the status
  auto vdev = std::find_if(p.raid_groups.begin(), p.raid_groups.end(), [](const auto& g) { return g.id == "9001"; });
  ASSERT_NE(vdev, p.raid_groups.end());
  EXPECT_EQ(vdev->current_level, "raidz1");
  // RAID-Z1 survives the loss of one member, so the expected protection is 1. All three members
  // are healthy here, so nothing of it is used up and the current protection is 1 as well.
  EXPECT_EQ(vdev->expected_protection, 1u);
  EXPECT_EQ(vdev->current_protection, 1u);
  // The events go out once the pool's lock is released, after the change is visible.
  ASSERT_TRUE(Eventually([&] { return !status.got().empty() && !mount.got().empty() && !usage.got().empty(); }));
  EXPECT_EQ(status.got().front().old_status, "mounting");
  EXPECT_EQ(status.got().front().status, "fullyOperational");
  ASSERT_EQ(mount.got().size(), 1u);
  EXPECT_EQ(mount.got()[0].old_status, "");
  EXPECT_EQ(mount.got()[0].status, "mounted");
  EXPECT_EQ(usage.got()[0].usage, 300u);
  // Members map to their slots once the disk stream and a refresh have both been seen.
  ASSERT_TRUE(Eventually([&] {
    auto d = DiskBySlot("2");
    return d && d->pool_id == kPool && d->raid_group_id == "9001";
  }, 30s));
  EXPECT_EQ(DiskBySlot("2")->state, "optimal");
  // The status lists d4 among the spares of this pool, yet the disk carries no pool id: a spare is
  // global and counts as free until it takes a member's place.
  EXPECT_TRUE(DiskBySlot("4")->is_global_hot_spare);
  EXPECT_EQ(DiskBySlot("4")->pool_id, "");
  auto slots = svc->GetStorage()->cache_slots;
  ASSERT_FALSE(slots.empty());
  EXPECT_EQ(slots[0].slot_id, "1");
}

// A zpool on the disks with no row in the database is listed, but read-only. The stored pool
// beside it shows that the two kinds live together and that the found one gets a number of its
// own.
TEST_F(ZfsServiceTest, AZpoolWithoutAStoredRowIsStorageFound) {
  auto state = State();
  // The vdev guid 555 differs from the stored pool's 9001; group ids are made from guids, so equal
  // ones would give two pools the same group id.
  state["pools"].as_array().push_back(Zpool("e0f1a2b3-found", {"d4"}, 555));
  StartSim(std::move(state));
  StorePool(kPool, 1);
  Build();
  Recorder<PoolStatusChangedEvent> status(svc->Events(), events::kPoolStatusChanged);
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return PoolByID("e0f1a2b3-found").has_value(); }, 30s));
  auto p = *PoolByID("e0f1a2b3-found");
  EXPECT_EQ(p.status, "korvStorageFound");
  EXPECT_TRUE(p.is_tavix_storage_found);
  // The stored row holds number 1, so the found pool is given 2.
  EXPECT_EQ(p.number, 2);
  // With no row to read a preferred level from, the level is the type of the pool's vdev.
  EXPECT_EQ(p.prefer_level, "raidz1");
  // This check guards changes to a pool. It fails with ErrPoolReadOnly for a found pool, and an id
  // it does not know passes, so it cannot be used to test whether a pool exists.
  auto st = svc->CheckPoolNotStorageFound("e0f1a2b3-found");
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), ErrPoolReadOnly));
  EXPECT_TRUE(svc->CheckPoolNotStorageFound("unknown"));
  // The pool is listed before its arrival is logged.
  EXPECT_TRUE(Eventually([&] { return Logged("added storage found pool: e0f1a2b3-found"); }, 30s));
  // Counts the announcements instead of looking for one, so that a repeat on a later refresh would
  // show.
  auto found = [&] {
    auto events = status.got();
    return std::count_if(events.begin(), events.end(),
                         [](const auto& e) { return e.pool_id == "e0f1a2b3-found" && e.status == "korvStorageFound"; });
  };
  ASSERT_TRUE(Eventually([&] { return found() > 0; }));
  // Later refreshes find it known: announced once.
  ASSERT_TRUE(Eventually([&] { return Logged("onDiskStateChanged: slot 4"); }, 30s));
  EXPECT_EQ(found(), 1);
}

// Two ways a member drops out: FAULTED shows on the disk as soon as a refresh merges it, while
// REMOVED is held back for a grace period as long as the firmware still sees the disk.
TEST_F(ZfsServiceTest, AFaultedMemberPutsThePoolAtRiskAndAPulledDiskTurnsUnusableAfterTheGrace) {
  StartSim();
  StorePool(kPool, 1);
  Build();
  Recorder<PoolStatusChangedEvent> status(svc->Events(), events::kPoolStatusChanged);
  ASSERT_TRUE(svc->Connect());
  // Waits for the disk's pool id as well as for the pool. The event below has to name slot "1"
  // among its failed disks, which takes a finished mapping from vdev member to slot.
  ASSERT_TRUE(Eventually([&] {
    auto d = DiskBySlot("1");
    return PoolByID(kPool)->status == "fullyOperational" && d && d->pool_id == kPool;
  }, 30s));
  // A disk's device key leads to its name from its second update on, which a pool refresh
  // ends with.
  RefreshPools(*svc);
  Ctl({{"cmd", "disk.update"}, {"id", "d1"}, {"fields", {{"zfsState", "FAULTED"}}}});
  auto at_risk = [&] {
    auto events = status.got();
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.status == "atRisk"; });
  };
  ASSERT_TRUE(Eventually([&] { return at_risk() > 0; }, 30s));
  // Searches one copy of the events, so that begin and end belong to the same vector while the
  // recorder may still be taking in new ones.
  auto events = status.got();
  auto ev = *std::find_if(events.begin(), events.end(), [](const auto& e) { return e.status == "atRisk"; });
  EXPECT_EQ(ev.old_status, "fullyOperational");
  ASSERT_EQ(ev.failed_disks.size(), 1u);
  EXPECT_EQ(ev.failed_disks[0].slot_id, "1");
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("1")->state == "unusable"; }, 30s));  // faulted, SMART optimal
  EXPECT_EQ(PoolByID(kPool)->raid_groups.size(), 2u);
  EXPECT_EQ(at_risk(), 1);  // once, whatever the refreshes since

  // The pool reports the second member removed while the firmware still sees it: its SMART
  // state shows first, "unusable" only after the grace.
  Ctl({{"cmd", "disk.update"}, {"id", "d2"}, {"fields", {{"zfsState", "REMOVED"}}}});
  // No fake clock was given, so the removal grace passes in real time and this limit has to cover
  // both the grace and the refreshes around it.
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("2")->state == "unusable"; }, 40s));
  // The change is published once the cache shows it.
  EXPECT_TRUE(Eventually([&] { return Logged("slot 2: optimal -> unusable"); }));
}

// The firmware's two slot streams are independent: a console whose firmware does not implement the
// cache slot stream still gets its disks. The stop has to end the remaining stream without
// reporting it as a lost connection.
TEST_F(ZfsServiceTest, AConsoleWithoutCacheSlotsKeepsItsDiskStreamAndTheStopClosesIt) {
  StartSim();
  Ctl({{"cmd", "fwstorage.fault"}, {"stream", "CacheSlotState"}, {"action", "unimplemented"}, {"times", -1}});
  StorePool(kPool, 1);
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return Logged("cache slot unsupported: "); }, 30s));
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("3").has_value(); }, 30s));
  // Changing a disk after the cache slot stream has been given up proves that the disk stream
  // still delivers updates, and not just that its first listing arrived.
  Ctl({{"cmd", "disk.update"}, {"id", "d3"}, {"fields", {{"health", "broken"}}}});
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("3")->state == "failed"; }, 30s));
  EXPECT_TRUE(svc->GetStorage()->cache_slots.empty());
  // Disconnects in the body because the log lines below are written by the stop. The stream tasks
  // are joined when it returns, so a "disconnected" line could not turn up after the checks.
  svc->Disconnect();
  EXPECT_TRUE(Logged("grpc-stream: DiskState stream closed by client"));
  EXPECT_FALSE(Logged("disk state stream disconnected"));
  EXPECT_FALSE(Logged("cache slot state stream disconnected"));
}

// Needs neither simulator nor Connect(): the pool status comes from the callback, and
// RefreshPools() works on a service that has only been built.
TEST_F(ZfsServiceTest, ARefreshNeverMergesAnOlderStatusAfterANewerOne) {
  // Two refreshes overlap: the first reads the status while the pool is healthy, then
  // stalls; the second starts meanwhile, while the pool has turned degraded.
  StorePool(kPool, 1);
  // The mutex guards reads and release. The condition variable serves both directions: the
  // callback tells the test that a read has begun, and the test tells the stalled first read to go
  // on.
  std::mutex mu;
  std::condition_variable cv;
  int reads = 0;
  bool release = false;
  // Renders a status document in which the pool and its vdev share one state. In the format string
  // {0} is the pool id, {1} the state and doubled braces are literal. The vdev sits below a root
  // vdev that carries the pool's own name, the nesting the service expects.
  auto doc = [](std::string state) {
    return fmt::format(R"({{"{0}": {{"name": "{0}", "state": "{1}", "vdevs": {{"{0}": {{"vdevs": {{
        "raidz1-0": {{"name": "raidz1-0", "vdev_type": "raidz1", "guid": 1, "state": "{1}", "vdevs": {{}}}}}}}}}}}}}})",
                       kPool, state);
  };
  Options o;
  o.pool_status = [&](const pellix::Context&) -> pellix::Result<std::string> {
    std::unique_lock lock(mu);
    // The call's number is taken under the lock and kept in n, so the first call still knows it is
    // the first after it wakes, whatever reads has become by then.
    const int n = ++reads;
    cv.notify_all();
    if (n == 1) {
      // Waiting releases the mutex, so a second read running beside this one could enter and count
      // itself. Without that, the check for overlapping reads below could not fail.
      cv.wait(lock, [&] { return release; });
      return doc("ONLINE");
    }
    return doc("DEGRADED");
  };
  Build(std::move(o));
  std::thread first([&] { RefreshPools(*svc); });
  {
    // The second refresh may start only when the first is inside its read; otherwise either thread
    // could come first and the healthy status might not be the older one.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reads == 1; });
  }
  std::thread second([&] { RefreshPools(*svc); });
  // The second refresh waits for the first instead of reading beside it.
  std::this_thread::sleep_for(200ms);
  {
    // If the second refresh had read beside the first, reads would be 2 here: DEGRADED would be
    // merged at once, and the stalled ONLINE after it would make the pool look healthy again.
    std::lock_guard lock(mu);
    EXPECT_EQ(reads, 1);
    release = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  EXPECT_EQ(reads, 2);
  // "atRisk" comes from the DEGRADED document of the second read. "fullyOperational" here would
  // mean that the older status was merged last.
  EXPECT_EQ(PoolByID(kPool)->status, "atRisk");
  svc->Disconnect();  // before the locals its callbacks use go
}

// Counts status reads to prove that no poll outlives Disconnect(). The counters are atomic because
// the poll's task writes them while the test's thread reads them.
TEST_F(ZfsServiceTest, TheStopJoinsEveryTaskOfTheBackend) {
  StartSim();
  StorePool(kPool, 1);
  std::atomic<int> reads{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> after_stop{0};
  Options o;
  o.clock = &clock;  // the poll ticks without waiting
  o.pool_status = [&](const pellix::Context&) -> pellix::Result<std::string> {
    ++reads;
    // stopped is set only after Disconnect() has returned, so a read counted here would come from
    // a task that the stop did not join.
    if (stopped) ++after_stop;
    return std::string("{}");
  };
  Build(std::move(o));
  DisconnectOnExit disconnect{*svc};
  ASSERT_TRUE(svc->Connect());
  // Makes sure the poll is really running before it is stopped. At one read every five seconds,
  // more than 20 reads would take over a minute and a half on the system clock.
  ASSERT_TRUE(Eventually([&] { return reads > 20; }));
  svc->Disconnect();
  stopped = true;
  const int at_stop = reads;
  // Gives a task that was left running time to make another read: with a fake clock it would not
  // wait for its next tick, so it would show well within this pause.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reads.load(), at_stop);
  EXPECT_EQ(after_stop.load(), 0);
  EXPECT_TRUE(Logged("storage service disconnecting"));
  EXPECT_TRUE(Logged("multiple task handler stopped"));
}

// A status document naming the given pools, each healthy with one RAID-Z1 vdev.
std::string StatusOf(std::vector<std::string> pools) {
  // Builds the document by hand, putting a comma before each pool but the first. The vdev guid is
  // 100 plus the position, so {"a-named", "e-found"} get 100 and 101 and their groups stay
  // distinct.
  std::string out = "{";
  for (std::size_t i = 0; i < pools.size(); ++i) {
    out += fmt::format(R"({}"{}": {{"name": "{}", "state": "ONLINE", "vdevs": {{"{}": {{"vdevs": {{"raidz1-0": {{
        "name": "raidz1-0", "vdev_type": "raidz1", "guid": {}, "state": "ONLINE"}}}}}}}}}})",
                       i ? "," : "", pools[i], pools[i], pools[i], 100 + i);
  }
  return out + "}";
}

// Three pools, three outcomes: one stored and named, one stored and never named, one named and not
// stored. The simulator is given neither pools nor disks, since the status comes from the
// callback.
TEST_F(ZfsServiceTest, StoredPoolsTheStatusNeverNamesAreNotFoundOnceTheImportUnitIsActive) {
  StartSim(object{{"fwstorage", object{{"stack", "zfs"}}}});
  StorePool("a-named", 1);
  StorePool("b-missing", 2);
  std::mutex mu;
  std::vector<std::string> asked;
  Options o;
  o.clock = &clock;
  o.pool_status = [](const pellix::Context&) -> pellix::Result<std::string> {
    return StatusOf({"a-named", "e-found"});
  };
  o.service_state = [&](const pellix::Context&, const std::string& unit) -> pellix::Result<std::string> {
    // The callback runs on a task of the service while the test reads the list, so both sides take
    // the mutex.
    std::lock_guard lock(mu);
    asked.push_back(unit);
    // The question is recorded before it is answered, so the first three calls see sizes 1 to 3
    // and get "activating", and the fourth gets "active".
    return std::string(asked.size() < 4 ? "activating" : "active");
  };
  Build(std::move(o));
  DisconnectOnExit disconnect{*svc};
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] {
    auto b = PoolByID("b-missing");
    return b && b->status == "storageNotFound";
  })) << PoolByID("b-missing")->status;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked.size(), 4u);  // no more questions once it was active
    EXPECT_EQ(asked[0], "tavstorage-import.service");
  }
  EXPECT_EQ(PoolByID("a-named")->status, "fullyOperational");
  // The found pool's status says what kind of pool it is, so its health is carried apart in
  // data_status; a stored pool shows its health in status itself.
  EXPECT_EQ(PoolByID("e-found")->status, "korvStorageFound");
  EXPECT_EQ(PoolByID("e-found")->data_status, "fullyOperational");
  EXPECT_TRUE(Logged("tavstorage-import.service is now active, stopping monitoring"));
}

// A failed question is not an answer: until the unit has been seen active, a missing pool may
// still be waiting for its import, so it must not be marked as not found.
TEST_F(ZfsServiceTest, AnUnreachableImportUnitNeverMarksAPool) {
  StartSim(object{{"fwstorage", object{{"stack", "zfs"}}}});
  StorePool("b-missing", 1);
  std::atomic<int> asked{0};
  Options o;
  o.clock = &clock;
  o.pool_status = [](const pellix::Context&) -> pellix::Result<std::string> { return std::string("{}"); };
  o.service_state = [&](const pellix::Context&, const std::string&) -> pellix::Result<std::string> {
    ++asked;
    return pellix::Fail(pellix::Error("configuration service unreachable"));
  };
  Build(std::move(o));
  DisconnectOnExit disconnect{*svc};
  ASSERT_TRUE(svc->Connect());
  // More than five questions show that the watch goes on asking after failures instead of giving
  // up at the first.
  ASSERT_TRUE(Eventually([&] { return asked > 5; }));
  // One more refresh after the failed questions: if they had counted as "active", this merge,
  // which does not name the pool either, could now mark it.
  RefreshPools(*svc);
  EXPECT_EQ(PoolByID("b-missing")->status, "mounting");
  EXPECT_TRUE(Logged("failed to get tavstorage-import.service state: configuration service unreachable"));
}

// Publishes the events directly and never connects, so the handler that writes the records has to
// be subscribed as soon as the backend is built.
TEST_F(ZfsServiceTest, FailingAndAtRiskDisksAreRecordedForTheAnalyticsReport) {
  // The checks count the rows of the whole table, so records left by other tests would shift each
  // of them.
  ExecScript("TRUNCATE analytics_drive_records");
  Build();
  // One disk state change and whether it should leave a record. The position in the table becomes
  // the model name, so the rows found at the end tell which cases were recorded.
  struct Case {
    std::string new_state;
    std::vector<std::string> reasons;
    bool recorded;
  };
  // A failed disk is recorded whatever its reasons. A disk at risk is recorded for bad sectors but
  // not when its reason is that an investigation is needed; the same reason does not hold back a
  // failed disk. Other states leave no record.
  const std::vector<Case> cases = {
      {"failed", {}, true},
      {"atRisk", {"DISK_RISK_REASON_TOO_MANY_BAD_SECTORS"}, true},
      {"atRisk", {"DISK_RISK_REASON_INVESTIGATION_NEEDED"}, false},
      {"failed", {"DISK_RISK_REASON_INVESTIGATION_NEEDED"}, true},
      {"optimal", {}, false},
      {"empty", {}, false},
  };
  std::size_t want = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    svc->Events().Publish(events::kAnalyticsDiskStateChanged,
                          AnalyticsDiskStateChangedEvent{.model = "M" + std::to_string(i), .firmware_version = "",
                                                         .old_state = "optimal", .new_state = cases[i].new_state,
                                                         .risk_reasons = cases[i].reasons});
    // Adds 1 or 0, so the expected row counts run 1, 2, 2, 3, 3, 3. The count is compared right
    // after Publish() without waiting, so the row has to be written before Publish() returns.
    want += cases[i].recorded;
    EXPECT_EQ(Strings("SELECT info->>'model' FROM analytics_drive_records").size(), want) << "case " << i;
  }
  EXPECT_EQ(Strings("SELECT info->>'model' || ' ' || (info->>'status') FROM analytics_drive_records ORDER BY 1"),
            (std::vector<std::string>{"M0 failed", "M1 atRisk", "M3 failed"}));
  // No firmware version: the key is left out.
  EXPECT_EQ(Strings("SELECT (info ? 'firmware_version')::text FROM analytics_drive_records LIMIT 1"),
            std::vector<std::string>{"false"});
}

// Both calls name the group "g", which does not exist, as the stored one is "<id>-g". The refusal
// is about the operation itself and must not read as a missing group.
TEST_F(ZfsServiceTest, AVdevIsNeitherRemovedNorChangedToAnotherLevel) {
  StorePool(kPool, 1);
  Build();
  auto level = svc->UpdateRaidGroup(pellix::Context::Background(), std::string(kPool), "g", {.prefer_level = "raidz2"});
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error().message(), "ZFS does not support changing RAID level after pool creation");
  EXPECT_FALSE(IsNotFound(level.error()));
  auto removal = svc->DeleteRaidGroup(std::string(kPool), "g");
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().message(), "ZFS does not support removing vdevs from pool");
  // ErrNotAvailable stands for an operation that is not there yet. Removing a vdev is refused for
  // good, so callers have to be able to tell the two apart.
  EXPECT_FALSE(pellix::Is(removal.error(), ErrNotAvailable));
}

// The console's pool on slots 1..3, free hard disks in slots 5..7 and 10..13, free SSDs in 8 and 9.
// Resilvers and RAID-Z expansions of the stand-in tool end after half a second.
object FreeDisksState() {
  // Starts from State() and adds disks whose device names go on from sda to sdd: slot i gets the
  // letter 'a' + i - 1, so slot 5 is "sde" and slot 13 is "sdm".
  auto s = State();
  s["fwstorage"].as_object()["timeScale"] = 0.05;
  auto& disks = s["disks"].as_array();
  for (int i = 5; i <= 7; ++i) disks.push_back(Disk("d" + std::to_string(i), i, "sd" + std::string(1, 'a' + i - 1)));
  for (int i = 10; i <= 13; ++i) disks.push_back(Disk("d" + std::to_string(i), i, "sd" + std::string(1, 'a' + i - 1)));
  // The type is changed by hand because Disk() with its cache flag would put the SSD into a cache
  // slot, where it could not become part of a pool's metadata group.
  for (int i = 8; i <= 9; ++i) {
    auto d = Disk("d" + std::to_string(i), i, "sd" + std::string(1, 'a' + i - 1));
    d["type"] = "SSD";
    disks.push_back(d);
  }
  return s;
}

// Lists the tool calls the simulator has seen since its start or the last "tools.calls.clear", cut
// to the program and its first two arguments. Pool ids and device names are mostly dropped that
// way, so a test can compare the exact order of steps with fixed text.
std::vector<std::string> Journal(tavsim::testing::Sim& sim) {
  std::vector<std::string> out;
  auto calls = sim.Ctl({{"cmd", "tools.calls"}});
  if (!calls) return out;
  for (const auto& c : calls->at("calls").as_array()) {
    const auto& argv = c.as_object().at("argv").as_array();
    out.push_back(std::string(argv.at(0).as_string()) + " " + std::string(argv.at(1).as_string()) +
                  (argv.size() > 2 ? " " + std::string(argv.at(2).as_string()) : ""));
  }
  return out;
}

// Looks through recorded events instead of the pool itself, because states such as "expanding" or
// "repairing" may pass between two looks at the pool.
bool HasStatus(const std::vector<PoolStatusChangedEvent>& events, std::string_view status) {
  return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.status == status; });
}

// Takes one pool through its whole life on a console that already has another: created with a
// metadata group, given a second group, widened and deleted. The later steps build on the ones
// before them, so a failure early on ends the test.
TEST_F(ZfsServiceTest, ACreatedPoolBecomesReadyAndIsStored) {
  StartSim(FreeDisksState());
  StorePool(kPool, 1);
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("9") && PoolByID(kPool)->status == "fullyOperational"; }, 30s));
  Recorder<PoolAddedEvent> added(svc->Events(), events::kPoolAdded);
  PoolCreateOpts opts{.prefer_level = "raidz1",
                      .raid_groups = {{.slot_ids = {"5", "6", "7"}}},
                      .metadata_groups = {{.slot_ids = {"8", "9"}}}};
  // Success means only that the request was checked and its pool and disks were marked. The
  // building happens in a task, and its outcome arrives as the PoolAddedEvent waited for below.
  ASSERT_TRUE(svc->CreatePool(opts));
  // A second creation while the first is still being built is refused and marks nothing.
  auto second = svc->CreatePool(opts);
  ASSERT_FALSE(second);
  EXPECT_TRUE(pellix::Is(second.error(), ErrValidationFailed)) << second.error().message();
  EXPECT_EQ(second.error().message().rfind("pool creation validation failed: check system pools validation failed: ", 0),
            0u);

  ASSERT_TRUE(Eventually([&] { return !added.got().empty(); }, 60s));
  // The service chooses the new pool's id, and the event is where a caller learns it.
  const auto id = added.got()[0].pool_id;
  EXPECT_EQ(added.got()[0].status, "successful");
  ASSERT_TRUE(Eventually([&] { return PoolByID(id) && PoolByID(id)->status == "fullyOperational"; }, 30s));
  EXPECT_EQ(PoolByID(id)->number, 2);
  auto journal = Journal(*sim);
  // The hot-spare synchroniser may already have spread the console's spare to the new
  // pool (its pass is timed, not part of the creation).
  std::erase(journal, std::string("tavstgcore pool add-spare"));
  // The order matters: disks are initialised before the command that uses them, first for the pool
  // and then for its metadata vdev, and that vdev is added to a pool that is already created and
  // mounted.
  EXPECT_EQ(journal, (std::vector<std::string>{"tavstackctl disk-init --type", "tavstgcore pool create",
                                               "tavstgcore pool mount", "tavstackctl disk-init --type",
                                               "tavstgcore pool add-special-vdev", "tavstgcore pool set"}));
  for (auto slot : {"5", "6", "7", "8", "9"}) {
    SCOPED_TRACE(slot);
    ASSERT_TRUE(Eventually([&] { return DiskBySlot(slot)->pool_id == id; }, 30s));
    EXPECT_EQ(DiskBySlot(slot)->state, "optimal");
  }
  auto rows = Db()->Query(pellix::Context::Background(), "SELECT number, storage_type FROM storage_pools WHERE id = $1", id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][1].Text(), "zfs");
  // Its deduplication table lives on the metadata group.
  auto dedup = svc->GetPoolDedupInfo(ctx, id);
  ASSERT_TRUE(dedup) << dedup.error().message();
  // -1 stands for the tool's "auto", so it means that no fixed quota is set, not an amount.
  EXPECT_EQ((*dedup)->dedup_table_quota, -1);
  EXPECT_EQ((*dedup)->metadata_group_threshold_ratio, 0.85);
  EXPECT_TRUE((*dedup)->metadata_group_size.has_value());

  // A second RAID-Z1 group, then that group widened by one disk: each ends in "pool.updated".
  Recorder<PoolUpdatedEvent> updated(svc->Events(), events::kPoolUpdated);
  // A preferred level alone does not ask for any work, so the request is refused as empty instead
  // of succeeding without effect.
  auto none = svc->UpdatePool({.pool_id = id, .prefer_level = "raidz2"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no operation specified");
  // The groups "a" and "b" do not exist, yet the answer is about the number of operations: how
  // many were asked for is checked before the groups are looked up.
  auto two = svc->UpdatePool({.pool_id = id, .expand_raid_groups = {{"a", {"10"}}}, .expand_metadata_groups = {{"b", {"11"}}}});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "only one expand operation is supported");
  ASSERT_TRUE(svc->UpdatePool({.pool_id = id, .new_raid_groups = {{.slot_ids = {"10", "11", "12"}}}}));
  ASSERT_TRUE(Eventually([&] { return updated.got().size() == 1; }, 60s));
  EXPECT_EQ(updated.got()[0].status, "successful");
  std::string second_group;
  // Widening needs the new group's id, which is the guid of the new vdev and so unknown until a
  // refresh has shown it. The predicate stores the id on the way and succeeds only once the pool
  // is operational again.
  ASSERT_TRUE(Eventually([&] {
    auto p = PoolByID(id);
    if (!p || p->status != "fullyOperational") return false;
    for (const auto& g : p->raid_groups)
      if (g.number == 2) second_group = g.id;
    return !second_group.empty();
  }, 30s));
  // A fresh recorder, so that the "expanding" looked for below belongs to the widening and not to
  // an earlier step.
  Recorder<PoolStatusChangedEvent> widening(svc->Events(), events::kPoolStatusChanged);
  ASSERT_TRUE(svc->UpdatePool({.pool_id = id, .expand_raid_groups = {{second_group, {"13"}}}}));
  ASSERT_TRUE(Eventually([&] { return updated.got().size() == 2; }, 60s));
  EXPECT_EQ(updated.got()[1].status, "successful");
  ASSERT_TRUE(Eventually([&] { return PoolByID(id)->status == "fullyOperational" && DiskBySlot("13")->pool_id == id; }, 30s));
  EXPECT_TRUE(HasStatus(widening.got(), "expanding"));
  auto calls = Journal(*sim);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "tavstgcore pool expand"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "tavstgcore pool grow-vdev"), calls.end());

  // Deleted: the tool deletes the pool, its disks are cleaned and its row goes.
  Recorder<PoolRemovedEvent> removed(svc->Events(), events::kPoolRemoved);
  // Empties the journal so that the comparison below covers the deletion alone.
  ASSERT_TRUE(sim->Ctl({{"cmd", "tools.calls.clear"}}));
  ASSERT_TRUE(svc->DeletePool(id));
  ASSERT_TRUE(Eventually([&] { return !removed.got().empty(); }, 60s));
  EXPECT_EQ(removed.got()[0].status, "successful");
  // Checked without waiting: by the time a recorder holds the removal event, the pool has to be
  // out of the listing already.
  EXPECT_FALSE(PoolByID(id));
  EXPECT_EQ(Journal(*sim), (std::vector<std::string>{"tavstgcore pool unmount", "tavstgcore pool delete",
                                                     "tavstorage disk clean"}));
  rows = Db()->Query(pellix::Context::Background(), "SELECT number FROM storage_pools WHERE id = $1", id);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("5")->pool_id.empty() && DiskBySlot("5")->state == "optimal"; }, 30s));
  // The id is unknown once the pool is gone, so a repeated deletion answers ErrPoolNotFound and
  // starts no task.
  auto gone = svc->DeletePool(id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(pellix::Is(gone.error(), ErrPoolNotFound));
}

// A creation can be refused before or after it has begun to mark things. The first request fails
// on its shape, three disks for a mirror; the second fails halfway through its disks, which is
// where marks could be left behind.
TEST_F(ZfsServiceTest, ARefusedCreationLeavesNothingMarked) {
  StartSim(FreeDisksState());
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("9").has_value(); }, 30s));
  Recorder<DiskStateChangedEvent> states(svc->Events(), events::kDiskStateChanged);
  auto mirror = svc->CreatePool({.prefer_level = "mirror", .raid_groups = {{.slot_ids = {"5", "6", "7"}}}});
  ASSERT_FALSE(mirror);
  EXPECT_EQ(mirror.error().message(),
            "pool creation validation failed: raid group 1 validation failed: mirror requires exactly 2 devices, got 3");
  // An unknown slot is found only after the disks before it were marked: every mark goes.
  auto unknown = svc->CreatePool({.prefer_level = "raidz1", .raid_groups = {{.slot_ids = {"5", "6", "42"}}}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "disk not found in cache: 42");
  EXPECT_EQ(DiskBySlot("5")->state, "optimal");
  EXPECT_EQ(DiskBySlot("6")->state, "optimal");
  auto storage = svc->GetStorage();
  ASSERT_TRUE(storage);
  for (const auto& p : storage->pools) EXPECT_NE(p.status, "creating");
  // No tool has run: both refusals come before any disk is initialised, so the disks still hold
  // what they held.
  EXPECT_TRUE(Journal(*sim).empty());
}

// Replaces a faulted and then a healthy member, which the pool reports differently, and then takes
// a member offline and back. Each part starts from a pool that has settled again.
TEST_F(ZfsServiceTest, MembersAreReplacedTakenOfflineAndBroughtBack) {
  StartSim(FreeDisksState());
  StorePool(kPool, 1);
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("7") && PoolByID(kPool)->status == "fullyOperational"; }, 30s));

  // A faulted member: the pool repairs while the new disk takes its place.
  Ctl({{"cmd", "disk.update"}, {"id", "d1"}, {"fields", {{"zfsState", "FAULTED"}}}});
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("1")->state == "unusable"; }, 30s));
  Recorder<PoolStatusChangedEvent> status(svc->Events(), events::kPoolStatusChanged);
  Recorder<DiskReplacedEvent> replaced(svc->Events(), events::kDiskReplaced);
  // The old and the new disk are the same slot, which the request check refuses before anything is
  // marked or run.
  auto same = svc->ReplaceDisk(ctx, std::string(kPool), {.replaces = {{"5", "5"}}});
  ASSERT_FALSE(same);
  EXPECT_TRUE(pellix::Is(same.error(), ErrValidationFailed));
  // The pair is the old slot first and the new one second: the disk in slot 5 takes the place of
  // the one in slot 1.
  ASSERT_TRUE(svc->ReplaceDisk(ctx, std::string(kPool), {.replaces = {{"1", "5"}}}));
  ASSERT_TRUE(Eventually([&] { return replaced.got().size() == 1; }, 60s));
  EXPECT_EQ(replaced.got()[0].status, "successful");
  ASSERT_EQ(replaced.got()[0].replaces.size(), 1u);
  EXPECT_EQ(replaced.got()[0].replaces[0].new_disk_name.slot_id, "5");
  // Which word the pool uses depends on the member being replaced: "repairing" for a faulted one,
  // "replacing" for a healthy one. The change must show the first and never the second.
  EXPECT_TRUE(HasStatus(status.got(), "repairing"));
  EXPECT_FALSE(HasStatus(status.got(), "replacing"));
  ASSERT_TRUE(Eventually([&] {
    return PoolByID(kPool)->status == "fullyOperational" && DiskBySlot("5")->pool_id == kPool &&
           DiskBySlot("5")->state == "optimal";
  }, 30s));
  EXPECT_EQ(Journal(*sim), (std::vector<std::string>{"tavstackctl disk-init --type", "tavstgcore pool replace-disk"}));

  // A healthy member: the pool is "replacing".
  Recorder<PoolStatusChangedEvent> healthy(svc->Events(), events::kPoolStatusChanged);
  ASSERT_TRUE(svc->ReplaceDisk(ctx, std::string(kPool), {.replaces = {{"2", "6"}}}));
  ASSERT_TRUE(Eventually([&] { return replaced.got().size() == 2; }, 60s));
  EXPECT_TRUE(HasStatus(healthy.got(), "replacing"));
  // The members' states follow the pool's within each refresh: the resilver is over for both.
  ASSERT_TRUE(Eventually([&] {
    return DiskBySlot("6")->pool_id == kPool && PoolByID(kPool)->status == "fullyOperational" &&
           DiskBySlot("3")->state == "optimal" && DiskBySlot("6")->state == "optimal";
  }, 30s));

  // Offline and online again.
  Recorder<DiskOfflinedEvent> offlined(svc->Events(), events::kDiskOfflined);
  Recorder<DiskOnlinedEvent> onlined(svc->Events(), events::kDiskOnlined);
  // Only a disk that was taken offline can be brought online, so an optimal one is refused and the
  // state it has is named.
  auto optimal = svc->OnlineDisk(ctx, std::string(kPool), "3");
  ASSERT_FALSE(optimal);
  EXPECT_EQ(optimal.error().message(), "disk state must be Offline, current state: optimal");
  ASSERT_TRUE(svc->OfflineDisk(ctx, std::string(kPool), "3"));
  // The event is expected without a wait because the tool runs on the caller's thread and the
  // event is out when the call returns. The disk's state, by contrast, is waited for below.
  ASSERT_EQ(offlined.got().size(), 1u);
  EXPECT_EQ(offlined.got()[0].disk_name.slot_id, "3");
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("3")->state == "offline"; }, 30s));
  auto again = svc->OfflineDisk(ctx, std::string(kPool), "3");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "validation failed: disk state must be Optimal or At Risk, current state: offline");
  ASSERT_TRUE(svc->OnlineDisk(ctx, std::string(kPool), "3"));
  ASSERT_EQ(onlined.got().size(), 1u);
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("3")->state == "optimal"; }, 30s));

  // A pool that cannot spare the disk now answers as busy, and nothing goes to analytics.
  Ctl({{"cmd", "tools.fault"}, {"tool", "tavstgcore"}, {"subcommand", "pool"},
       {"stderr", "cannot offline ata-WD40EFRX-d3-part5: no valid replicas"}});
  auto busy = svc->OfflineDisk(ctx, std::string(kPool), "3");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(pellix::Is(busy.error(), ErrTaskIsProcessing)) << busy.error().message();
  EXPECT_FALSE(Logged("tavstgcore pool deactivate-disk failed"));
  EXPECT_EQ(offlined.got().size(), 1u);
}

// Covers a console without pools first and then one with a pool. The simulator runs through both
// services, so the journal checked later would also show a command left by the first.
TEST_F(ZfsServiceTest, GlobalHotSparesServeThePoolsOfTheirLocation) {
  StartSim(FreeDisksState());
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("7").has_value(); }, 30s));
  // Without a stored pool nothing is initialised.
  auto none = svc->AssignHotspare(ctx, "7");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no storage pools available for hot spare assignment");
  EXPECT_TRUE(Journal(*sim).empty());
  // New() reads the stored pools once, so the row inserted below needs a new service. The old one
  // is stopped and dropped first, so that two backends never work on the same console.
  svc->Disconnect();
  svc.reset();

  StorePool(kPool, 1);
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("4") && DiskBySlot("4")->is_global_hot_spare &&
                                      PoolByID(kPool)->status == "fullyOperational"; }, 30s));
  // Slot 4 is a spare because the pool's status says so, not through an earlier call, and that is
  // enough to refuse assigning it again.
  auto already = svc->AssignHotspare(ctx, "4");
  ASSERT_FALSE(already);
  EXPECT_EQ(already.error().message(), "disk 4 is already a global hotspare");
  auto not_spare = svc->RemoveHotspare(ctx, "7");
  ASSERT_FALSE(not_spare);
  EXPECT_EQ(not_spare.error().message(), "disk 7 is not a global hotspare");
  EXPECT_EQ(svc->ConvertHotspare(ctx, "4").error().message(), "ZFS does not support local hotspare");
  auto missing = svc->AssignHotspare(ctx, "42");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), ErrDiskNotFound));
  EXPECT_TRUE(Journal(*sim).empty());

  Recorder<DiskHotSpareUpdatedEvent> updated(svc->Events(), events::kDiskHotSpareUpdated);
  ASSERT_TRUE(svc->AssignHotspare(ctx, "7"));
  ASSERT_TRUE(Eventually([&] { return updated.got().size() == 1; }, 60s));
  EXPECT_EQ(updated.got()[0].status, "successful");
  EXPECT_EQ(updated.got()[0].action, "assigned");
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("7")->is_global_hot_spare; }, 30s));
  ASSERT_TRUE(svc->RemoveHotspare(ctx, "7"));
  ASSERT_TRUE(Eventually([&] { return updated.got().size() == 2; }, 60s));
  EXPECT_EQ(updated.got()[1].action, "removed");
  ASSERT_TRUE(Eventually([&] { return !DiskBySlot("7")->is_global_hot_spare; }, 30s));
  // Assigning a spare initialises the disk and then adds it to the one stored pool; taking it away
  // is a single command. The refused calls before them have left nothing in the list.
  EXPECT_EQ(Journal(*sim), (std::vector<std::string>{"tavstackctl disk-init --type", "tavstgcore pool add-spare",
                                                     "tavstgcore pool remove-spare"}));

  // A free disk is erased only when it carries another system's pool.
  auto healthy = svc->EraseDisk(ctx, "6");
  ASSERT_FALSE(healthy);
  EXPECT_EQ(healthy.error().message(), "cannot erase disk 6 (state: optimal) which is not foreign state");
  // A pool member meets a different check from a free disk: its message speaks of removal, which
  // needs a disk that is at risk or failed.
  auto member = svc->EraseDisk(ctx, "1");
  ASSERT_FALSE(member);
  EXPECT_EQ(member.error().message(),
            "validation failed: cannot remove disk 1 (state: optimal) which is not atRisk or failed state");
}

// Each scrub operation is allowed from certain states only, and a wrong one is refused with
// ErrValidationFailed before the tool is called. The journal at the end shows that the refused
// calls never got that far.
TEST_F(ZfsServiceTest, AScrubIsStartedPausedResumedAndStopped) {
  StartSim();
  StorePool(kPool, 1);
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPool)->status == "fullyOperational"; }, 30s));
  const std::string id(kPool);
  // Checks the kind of error and its whole text, with the prefix the service adds. An ASSERT in a
  // lambda leaves only the lambda, so the test itself goes on after a failed one.
  auto refused = [&](pellix::Status st, std::string_view text) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(pellix::Is(st.error(), ErrValidationFailed));
    EXPECT_EQ(st.error().message(), fmt::format("validation failed: {}", text));
  };
  refused(svc->PauseScrub(ctx, id), "no active scrub to pause");
  refused(svc->ResumeScrub(ctx, id), "no paused scrub to resume");
  refused(svc->CancelScrub(ctx, id), "no active or paused scrub to cancel");
  auto missing = svc->StartScrub(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), ErrPoolNotFound));

  // Both events are recorded so that the resume can be told from a start: the tool command is the
  // same kind for the two, and only the internal event differs.
  Recorder<PoolStepInternalEvent> resuming(svc->Events(), events::kInternalScrubResuming);
  Recorder<PoolStepInternalEvent> started(svc->Events(), events::kInternalScrubStarted);
  ASSERT_TRUE(svc->StartScrub(ctx, id));
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPool)->status == "scrubbing"; }, 30s));
  refused(svc->StartScrub(ctx, id), "scrub already in progress");
  // A pause is done when it answers. Paused behind the service's back, the scrub still
  // reads as running to it: its pause reaches the pool tool, whose refusal is the answer.
  auto behind = [&](array argv) {
    // Runs the tool through the simulator's control channel, so the pool changes without the
    // service knowing. Such runs do not appear in the journal.
    ASSERT_TRUE(sim->Ctl({{"cmd", "zfs.run"}, {"tool", "tavstgcore"}, {"argv", std::move(argv)}}));
  };
  behind(array{"pool", "scrub", id, "--pause"});
  auto failed = svc->PauseScrub(ctx, id);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("tavstgcore pool scrub"), std::string::npos) << failed.error().message();
  behind(array{"pool", "scrub", id});  // running again
  // A pause that the tool takes: the pool reads as paused at once, and a second pause is
  // refused.
  ASSERT_TRUE(svc->PauseScrub(ctx, id));
  EXPECT_EQ(PoolByID(kPool)->status, "scrubbingPaused");
  refused(svc->PauseScrub(ctx, id), "no active scrub to pause");
  ASSERT_TRUE(svc->ResumeScrub(ctx, id));
  ASSERT_TRUE(Eventually([&] { return resuming.got().size() == 1 && PoolByID(kPool)->status == "scrubbing"; }, 30s));
  EXPECT_EQ(started.got().size(), 1u);  // resuming is not starting
  ASSERT_TRUE(svc->CancelScrub(ctx, id));
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPool)->status == "fullyOperational"; }, 30s));
  // Five scrub commands reached the tool through the service: the start, the pause the tool
  // refused, the pause it took, the resume and the cancel. The two runs behind the service's back
  // and the calls refused by validation are not among them.
  EXPECT_EQ(Journal(*sim), (std::vector<std::string>{"tavstgcore pool scrub", "tavstgcore pool scrub",
                                                     "tavstgcore pool scrub", "tavstgcore pool scrub",
                                                     "tavstgcore pool scrub"}));

  // The deduplication table's figures come from the pool's properties.
  auto dedup = svc->GetPoolDedupInfo(ctx, id);
  ASSERT_TRUE(dedup) << dedup.error().message();
  ASSERT_TRUE(dedup->has_value());
  EXPECT_EQ((*dedup)->dedup_table_quota, -1);  // "auto"
  Ctl({{"cmd", "pool.update"}, {"id", id}, {"fields", {{"dedupTableQuota", "4G"}, {"dedupTableSize", 2048}}}});
  dedup = svc->GetPoolDedupInfo(ctx, id);
  ASSERT_TRUE(dedup) << dedup.error().message();
  // The quota "4G" is read in binary units: 4 x 1024 x 1024 x 1024 = 4294967296 bytes. The whole
  // struct is compared, so the metadata group's fields have to stay unset for a pool without such
  // a group.
  EXPECT_EQ(**dedup, (DedupInfo{.dedup_table_size = 2048, .dedup_table_quota = 4294967296,
                                .dedup_table_threshold_ratio = 0.9}));
  Ctl({{"cmd", "pool.update"}, {"id", id}, {"fields", {{"dedupTableQuota", "none"}}}});
  dedup = svc->GetPoolDedupInfo(ctx, id);
  // "none" is neither "auto" nor a size. The whole query fails instead of giving a made-up quota,
  // and the message carries the value that could not be read.
  ASSERT_FALSE(dedup);
  EXPECT_EQ(dedup.error().message(), "failed to parse dedup table quota: invalid number, value: none");
  EXPECT_EQ(svc->GetPoolDedupInfo(ctx, "nope").error().message(), "pool not found");
}

// Two stored zpools (the first with 12000 bytes, "vault" with 8000) and one free cache SSD.
object TwoPoolsState() {
  // Adds a second pool on slots 5 to 7 with the vdev guid 9002, so that its group differs from the
  // first pool's.
  auto s = State();
  auto& disks = s["disks"].as_array();
  for (int i = 5; i <= 7; ++i) disks.push_back(Disk("d" + std::to_string(i), i, "sd" + std::string(1, 'a' + i - 1)));
  auto vault = Zpool("vault", {"d5", "d6", "d7"}, 9002);
  vault["totalBytes"] = 8000;
  // Without this both pools would list d4 as a spare. The spare synchroniser's test needs "vault"
  // to start with none.
  vault["vdevs"].as_object().erase("spares");
  s["pools"].as_array().push_back(vault);
  return s;
}

// Starts each cache test on a connected console with two stored pools and one SSD, all settled.
class ZfsCacheTest : public ZfsServiceTest {
 protected:
  void SetUp() override {
    ZfsServiceTest::SetUp();
    StartSim(TwoPoolsState());
    StorePool(kPool, 1);
    StorePool("vault", 2);
    Build();
    ASSERT_TRUE(svc->Connect());
    // Slot() has to be known here, because Serves() reads it without asking whether it is there.
    // Waiting for both pools as well keeps a cache request from meeting one that is still
    // "mounting".
    ASSERT_TRUE(Eventually([&] {
      return Slot() && Slot()->state == "optimal" && PoolByID(kPool)->status == "fullyOperational" &&
             PoolByID("vault")->status == "fullyOperational";
    }, 30s));
  }
  std::optional<CacheSlot> Slot() {
    auto s = svc->GetStorage();
    for (const auto& c : s->cache_slots)
      if (c.slot_id == "1") return c;
    return std::nullopt;
  }
  // Compares the pools served by the SSD as sorted lists, so their order does not matter. An empty
  // argument asks for an SSD that serves no pool.
  bool Serves(std::vector<std::string> pools) {
    auto got = Slot()->pool_ids;
    std::sort(got.begin(), got.end());
    std::sort(pools.begin(), pools.end());
    return got == pools;
  }
};

// Takes one SSD through its life as a cache: shared by two pools, moved to one, removed, wiped.
// Requests that must be refused are put in between, where the SSD is in the state that makes them
// wrong.
TEST_F(ZfsCacheTest, OneSsdServesTwoPoolsMovesToOneAndIsRemovedAndWiped) {
  Recorder<CacheAddedEvent> added(svc->Events(), events::kCacheAdded);
  Recorder<CacheUpdatedEvent> updated(svc->Events(), events::kCacheUpdated);
  Recorder<CacheRemovedEvent> removed(svc->Events(), events::kCacheRemoved);
  Recorder<DiskStateChangedEvent> slot_states(svc->Events(), events::kCacheSlotStateChanged);
  const std::string id(kPool);

  ASSERT_TRUE(svc->CreateCache({.pool_ids = {id, "vault"}, .mode = "readWrite"}));
  ASSERT_TRUE(Eventually([&] { return added.got().size() == 1 && Serves({id, "vault"}); }, 30s));
  EXPECT_EQ(added.got()[0].status, "successful");
  // The request asked for "readWrite", but the cache is announced as "readOnly". Callers have to
  // go by the mode in the event, not by the one they asked for.
  EXPECT_EQ(added.got()[0].mode, "readOnly");
  EXPECT_EQ(added.got()[0].pool_ids, (std::vector<std::string>{id, "vault"}));
  EXPECT_EQ(added.got()[0].pool_numbers, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(added.got()[0].slot_ids, (std::vector<std::string>{"1"}));
  // The slot showed as initialising while the cache was laid out, and is optimal again.
  // (An event goes out after the record it tells of has changed.)
  EXPECT_TRUE(Eventually([&] {
    auto events = slot_states.got();
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.new_state == "initializing"; });
  }));
  EXPECT_EQ(Slot()->state, "optimal");
  // Reads the partitions from the simulated tool itself, so the check does not rest on what the
  // service believes it has laid out.
  auto parts = sim->Ctl({{"cmd", "zfs.run"}, {"tool", "tavstgcore"},
                         {"argv", array{"cache-disk", "get-partition", "ata-WD40EFRX-c1"}}});
  ASSERT_TRUE(parts) << parts.error().message();
  auto listing = ParseCachePartitions(std::string(parts->at("stdout").as_string()));
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->size(), 2u);  // 12000 : 8000 gives 3 : 2 of the SSD
  // Compares the 3 : 2 split by cross-multiplying, which avoids rounding: with sizes 600 and 400,
  // 600 x 2 and 400 x 3 are both 1200.
  EXPECT_EQ(listing->at("ata-WD40EFRX-c1-part1").size * 2, listing->at("ata-WD40EFRX-c1-part2").size * 3);

  // A second cache over the same SSD, and a wipe of an SSD that serves pools, are refused.
  auto again = svc->CreateCache({.pool_ids = {id}});
  ASSERT_FALSE(again);
  EXPECT_TRUE(pellix::Is(again.error(), ErrCacheAlreadyExist)) << again.error().message();
  // Cleared so that the empty journal below proves that the refused wipe ran no command on an SSD
  // in use.
  ASSERT_TRUE(sim->Ctl({{"cmd", "tools.calls.clear"}}));
  auto busy = svc->EraseCacheSlot(ctx, "1");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(pellix::Is(busy.error(), ErrValidationFailed)) << busy.error().message();
  EXPECT_TRUE(Journal(*sim).empty());
  auto unknown = svc->EraseCacheSlot(ctx, "9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "cache slot not found: 9");

  // Moved to one pool.
  auto none = svc->UpdateCache({.pool_ids = {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no pool IDs specified");
  auto missing = svc->UpdateCache({.pool_ids = {"nope"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), ErrPoolNotFound));
  EXPECT_EQ(missing.error().message(), "pool nope: pool not found");
  auto twice = svc->UpdateCache({.pool_ids = {"vault", "vault"}});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(pellix::Is(twice.error(), ErrValidationFailed)) << twice.error().message();
  ASSERT_TRUE(svc->UpdateCache({.pool_ids = {"vault"}}));
  ASSERT_TRUE(Eventually([&] { return updated.got().size() == 1 && Serves({"vault"}); }, 30s));
  EXPECT_EQ(updated.got()[0].status, "successful");
  EXPECT_EQ(updated.got()[0].pool_numbers, (std::vector<std::int64_t>{2}));

  // Removed from every pool that has it, whichever pool is named.
  ASSERT_TRUE(svc->RemoveCache({.pool_id = id}));
  ASSERT_TRUE(Eventually([&] { return removed.got().size() == 1 && Serves({}); }, 30s));
  EXPECT_EQ(removed.got()[0].status, "successful");
  EXPECT_EQ(removed.got()[0].pool_ids, (std::vector<std::string>{"vault"}));
  EXPECT_EQ(removed.got()[0].cache_old_status, "fullyOperational");
  ASSERT_TRUE(svc->RemoveCache({}));  // nothing left: nothing submitted
  ASSERT_TRUE(sim->Ctl({{"cmd", "tools.calls.clear"}}));
  ASSERT_TRUE(svc->EraseCacheSlot(ctx, "1"));
  EXPECT_EQ(Journal(*sim), (std::vector<std::string>{"tavstgcore cache-disk clean", "tavstorage cache_disk clean"}));
  // Still one event: neither the removal that found nothing nor the wipe of an unused SSD counts
  // as removing a cache.
  EXPECT_EQ(removed.got().size(), 1u);
}

// Deletes the pools of a shared cache one after the other. With a pool left, the SSD is laid out
// again for it; with none left, the SSD is wiped.
TEST_F(ZfsCacheTest, ADeletedPoolsShareOfTheCacheGoesToThePoolsLeft) {
  Recorder<CacheAddedEvent> added(svc->Events(), events::kCacheAdded);
  Recorder<CacheUpdatedEvent> updated(svc->Events(), events::kCacheUpdated);
  Recorder<PoolRemovedEvent> removed(svc->Events(), events::kPoolRemoved);
  const std::string id(kPool);
  ASSERT_TRUE(svc->CreateCache({.pool_ids = {id, "vault"}}));
  ASSERT_TRUE(Eventually([&] { return added.got().size() == 1 && Serves({id, "vault"}); }, 30s));
  ASSERT_TRUE(sim->Ctl({{"cmd", "tools.calls.clear"}}));
  ASSERT_TRUE(svc->DeletePool("vault"));
  // The deletion gives two results, the pool's removal and the cache's new layout, and the order
  // they arrive in is not relied on.
  ASSERT_TRUE(Eventually([&] { return removed.got().size() == 1 && updated.got().size() == 1 && Serves({id}); }, 60s));
  EXPECT_EQ(removed.got()[0].status, "successful");
  EXPECT_TRUE(removed.got()[0].has_cache);
  EXPECT_EQ(updated.got()[0].status, "successful");
  EXPECT_EQ(updated.got()[0].pool_ids, (std::vector<std::string>{id}));
  EXPECT_EQ(updated.got()[0].pool_numbers, (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(PoolByID("vault"));
  auto journal = Journal(*sim);
  // The shared SSD is not wiped with the pool; the cache is laid out anew for the pool left.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "tavstgcore cache-disk clean"), 1);
  EXPECT_EQ(journal.back(), "tavstgcore pool add-cache");

  // A pool whose SSD served it alone takes the SSD's wipe with it.
  ASSERT_TRUE(sim->Ctl({{"cmd", "tools.calls.clear"}}));
  ASSERT_TRUE(svc->DeletePool(id));
  ASSERT_TRUE(Eventually([&] { return removed.got().size() == 2 && Serves({}); }, 60s));
  EXPECT_EQ(removed.got()[1].status, "successful");
  journal = Journal(*sim);
  EXPECT_EQ(journal.back(), "tavstgcore cache-disk clean");
  // The second deletion leaves no pool to serve, so it ends without another cache update; the one
  // counted is from the first.
  EXPECT_EQ(updated.got().size(), 1u);
}

// One pool already holds d4 as its spare and the other has none. The timed pass has to add it to
// the second pool without any request, and only once.
TEST_F(ZfsServiceTest, TheSynchroniserSpreadsAnAvailableSpareToThePoolsOfItsLocation) {
  auto state = TwoPoolsState();
  for (auto& d : state["disks"].as_array())
    if (d.as_object()["id"] == "d4") d.as_object()["zfsInit"] = true;
  StartSim(state);
  StorePool(kPool, 1);
  StorePool("vault", 2);
  Build({.clock = &clock});  // the minute's passes come without waiting
  ASSERT_TRUE(svc->Connect());
  auto vault_spares = [&] {
    // A pool without spares may have no "spares" key at all in its status, so a missing key counts
    // as zero.
    auto st = sim->Ctl({{"cmd", "zfs.status"}, {"pool", "vault"}});
    const auto* spares = st ? st->at("status").as_object().at("vault").as_object().if_contains("spares") : nullptr;
    return spares ? spares->as_object().size() : 0u;
  };
  ASSERT_TRUE(Eventually([&] { return vault_spares() == 1; }, 30s));
  auto st = sim->Ctl({{"cmd", "zfs.status"}, {"pool", "vault"}});
  // The spare is listed as a partition of the disk, not under the whole disk's name.
  EXPECT_TRUE(st->at("status").as_object().at("vault").as_object().at("spares").as_object().contains(
      "ata-WD40EFRX-d4-part5"));
  // Once both pools hold it, later passes add nothing.
  ASSERT_TRUE(Eventually([&] { return clock.Sleeps().size() > 50; }, 30s));
  auto journal = Journal(*sim);
  // Counts one call, for "vault" alone: the other pool had the spare from the start and must not
  // be given it again.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "tavstgcore pool add-spare"), 1);
}

// Marks one disk and one cache SSD as carrying a pool this console does not know. Both have to
// read as "foreign" until they are erased, while the members of the console's own pool keep their
// state.
TEST_F(ZfsServiceTest, DisksAndSsdsCarryingAnotherSystemsPoolAreForeignUntilErased) {
  auto state = State();
  // As a listed spare, d4 would belong to the console's own pool, whatever its label says. It has
  // to be free for the label to count.
  state["pools"].as_array()[0].as_object()["vdevs"].as_object().erase("spares");
  for (auto& d : state["disks"].as_array())
    if (d.as_object()["id"] == "d4")
      d.as_object()["zfsLabel"] = object{{"name", "nas2-pool"}, {"hostname", "nas2"}, {"pool_guid", "4242"}};
  state["cachePartitions"] =
      object{{"ata-WD40EFRX-c1", array{object{{"name", "ata-WD40EFRX-c1-part1"}, {"label", "nas2-pool"}, {"size", 9}}}}};
  StartSim(state);
  StorePool(kPool, 1);
  Build();
  Recorder<DiskStateChangedEvent> changed(svc->Events(), events::kDiskStateChanged);
  ASSERT_TRUE(svc->Connect());
  // Gives an empty string until the SSD stream has delivered its first slot, so it can be polled
  // from the start.
  auto slot_state = [&] {
    auto s = svc->GetStorage();
    return s->cache_slots.empty() ? std::string() : s->cache_slots[0].state;
  };
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("4") && DiskBySlot("4")->state == "foreign"; }, 30s));
  ASSERT_TRUE(Eventually([&] { return slot_state() == "foreign"; }, 30s));
  // The event goes out after the record it tells of has changed.
  EXPECT_TRUE(Eventually([&] {
    auto events = changed.got();
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.slot_id == "4" && e.new_state == "foreign"; });
  }));
  // The members of the console's own pool are not foreign.
  EXPECT_EQ(DiskBySlot("1")->state, "optimal");

  ASSERT_TRUE(svc->EraseDisk(ctx, "4"));
  // Read straight after the call, without waiting: erasing runs on the caller's thread and has
  // changed the record by the time it answers. The same goes for the cache slot below.
  EXPECT_EQ(DiskBySlot("4")->state, "optimal");
  ASSERT_TRUE(svc->EraseCacheSlot(ctx, "1"));
  EXPECT_EQ(slot_state(), "optimal");
  auto journal = Journal(*sim);
  EXPECT_EQ(journal, (std::vector<std::string>{"tavstorage disk clean", "tavstgcore cache-disk clean",
                                               "tavstorage cache_disk clean"}));
}

// An expansion enclosure plugged in shows with its disks; its disks are judged against
// their pool group like the console's own; unplugged, it reads offline and its disks go.
TEST_F(ZfsServiceTest, AnEnclosureShowsItsDisksUntilItIsUnplugged) {
  // Gives two pool members 7200 rpm and one 5400, so that the group has a slower disk to be found
  // before and after the enclosure comes in.
  auto state = State();
  state["fwstorage"].as_object()["supportsExpansion"] = true;
  for (auto& d : state["disks"].as_array()) {
    auto& o = d.as_object();
    if (o["id"] == "d1" || o["id"] == "d2") o["rpm"] = 7200;
    if (o["id"] == "d3") o["rpm"] = 5400;
  }
  StartSim(state);
  StorePool(kPool, 1);
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return PoolByID(kPool) && PoolByID(kPool)->status == "fullyOperational"; }, 30s));
  // The disk has slot number 1 just as d1 does; its enclosure's index keeps them apart. In the
  // storage it becomes "exp-2-1", from the index 2 and the slot 1, and e2 becomes "exp-2-3".
  auto e1 = Disk("e1", 1, "sdq");
  e1["enclosure"] = 2;
  auto e2 = Disk("e2", 3, "sdr");
  e2["enclosure"] = 2;
  Ctl({{"cmd", "disk.add"}, {"disk", e1}});
  Ctl({{"cmd", "disk.add"}, {"disk", e2}});
  Ctl({{"cmd", "expansion.add"}, {"expansion", {{"id", "shelf"}, {"index", 2}}}});
  auto expansion = [&]() -> std::optional<Expansion> {
    auto s = svc->GetStorage();
    for (auto& e : s->expansions)
      if (e.index == 2) return e;
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return expansion() && expansion()->disks.size() == 2; }, 30s)) << LinesWith("xpansion");
  EXPECT_EQ(expansion()->status, "online");
  EXPECT_EQ(expansion()->disks[0].slot_id, "exp-2-1");
  EXPECT_EQ(expansion()->disks[1].slot_id, "exp-2-3");
  auto infos = svc->GetExpansionInfos();
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 1u);
  EXPECT_EQ((*infos)[0].connection_state, "connected");
  // The layout tells how many slots the enclosure has, not how many are filled: 16 here, with two
  // disks in it.
  EXPECT_EQ((*infos)[0].device_layout.slot_count, 16u);
  // The enclosure's disks are not the console's own.
  EXPECT_EQ(svc->GetStorage()->disks.size(), 4u);
  // The slower member of the pool's group is named so.
  ASSERT_TRUE(Eventually([&] {
    auto d3 = DiskBySlot("3");
    return d3 && d3->incompatible_reasons == std::vector<std::string>{"DISK_INCOMPATIBLE_REASON_LOWER_RPM"};
  }, 30s));
  // Only the slower disk carries the reason. The faster members of the same group stay without
  // one, so the mark points at the disk to change.
  EXPECT_EQ(DiskBySlot("1")->incompatible_reasons, std::vector<std::string>{});

  Recorder<ExpansionDisconnectedEvent> gone(svc->Events(), events::kExpansionDisconnected);
  // The enclosure is reported as no longer present instead of being deleted. The service keeps its
  // entry, as "offline" and without disks, so a user can still see that it is known.
  Ctl({{"cmd", "expansion.update"}, {"id", "shelf"}, {"fields", {{"present", false}}}});
  ASSERT_TRUE(Eventually([&] { return !gone.got().empty(); }, 30s));
  EXPECT_EQ(expansion()->status, "offline");
  EXPECT_TRUE(expansion()->disks.empty());
  EXPECT_EQ(svc->GetExpansionInfos()->at(0).connection_state, "disconnected");
}

// Each pool keeps a throughput reader running for as long as it exists; a console with
// many pools still runs the backend's later work, here the check of a disk plugged in
// with another system's label.
TEST_F(ZfsServiceTest, ManyPoolsThroughputReadersLeaveRoomForLaterWork) {
  constexpr int kPools = 40;
  object state{{"fwstorage", object{{"stack", "zfs"}}}};
  array pools, disks;
  for (int i = 1; i <= kPools; ++i) {
    const std::string d = fmt::format("m{:02}", i);
    // Two-digit numbers keep the names regular: the first pool is "pool-01" on disk "m01" with the
    // vdev guid 5001, the last "pool-40" on "m40" with 5040.
    pools.push_back(Zpool(fmt::format("pool-{:02}", i), {d}, 5000 + static_cast<std::uint64_t>(i)));
    // There is no disk d4 in this state, so the spare that Zpool() adds would name a disk that
    // does not exist.
    pools.back().as_object()["vdevs"].as_object().erase("spares");
    disks.push_back(Disk(d, i, fmt::format("sd{:02}", i)));
  }
  // Takes slot 41, the first after the pools' disks. Its label has to be checked by a task of its
  // own, which can only run if the 40 readers do not take up every worker.
  auto foreign = Disk("f1", kPools + 1, "sdzz");
  foreign["zfsLabel"] = object{{"name", "nas2-pool"}, {"hostname", "nas2"}, {"pool_guid", "4242"}};
  disks.push_back(foreign);
  state["pools"] = pools;
  state["disks"] = disks;
  StartSim(state);
  for (int i = 1; i <= kPools; ++i) StorePool(fmt::format("pool-{:02}", i), i);
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return DiskBySlot(std::to_string(kPools + 1)) &&
                                      DiskBySlot(std::to_string(kPools + 1))->state == "foreign"; },
                         30s));
  EXPECT_FALSE(Logged("failed to start iostat task"));
}

// Throughput is published on change only. The rates come in bytes per second and go out in units
// of 1024: 2048 read and 1024 written become 2 and 1.
TEST_F(ZfsServiceTest, EachPoolsThroughputIsPublishedWhenItChanges) {
  auto state = State();
  state["fwstorage"].as_object()["timeScale"] = 0.001;  // a minute's interval in 60 ms
  auto& zpool = state["pools"].as_array()[0].as_object();
  zpool["readBytesPerSec"] = 2048;
  zpool["writeBytesPerSec"] = 1024;
  StartSim(state);
  StorePool(kPool, 1);
  Build();
  Recorder<PoolIOStatUpdatedEvent> updated(svc->Events(), events::kPoolIOStatUpdated);
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return !updated.got().empty(); }, 30s));
  auto first = updated.got()[0];
  EXPECT_EQ(first.pool_id, kPool);
  EXPECT_EQ(first.number, 1);
  EXPECT_EQ(first.io_stat.read_kbps, 2);
  EXPECT_EQ(first.io_stat.write_kbps, 1);
  EXPECT_NE(first.io_stat.timestamp, Time{});
  // Only the write rate changes: published with both.
  Ctl({{"cmd", "pool.update"}, {"id", std::string(kPool)}, {"fields", {{"writeBytesPerSec", 4096}}}});
  ASSERT_TRUE(Eventually([&] { return updated.got().size() >= 2; }, 30s));
  auto got = updated.got();
  // The same figures in between published nothing.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].io_stat.read_kbps, 2);
  EXPECT_EQ(got[1].io_stat.write_kbps, 4);
}

// Runs a self-test on a pool's disk through to its history entry, with the refusals around it:
// cancelling when nothing runs, a second test on the same slot and a slot without a disk.
TEST_F(ZfsServiceTest, ASmartTestRunsOnAPoolDiskToItsEnd) {
  auto state = State();
  state["fwstorage"].as_object()["timeScale"] = 0.01;  // a quick test of about a second
  StartSim(state);
  StorePool(kPool, 1);
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("2") && DiskBySlot("2")->pool_id == kPool; }, 30s));
  Recorder<DiskSmartTestUpdatedEvent> updated(svc->Events(), events::kDiskSmartTestUpdated);
  EXPECT_EQ(svc->CancelSmartTest(ctx, "2", false, "Olive").error().message(),
            "no SMART test running or queued for slot 2");
  ASSERT_TRUE(svc->CreateSmartTest(ctx, "2", false, "quick"));
  // The refusal gives the type of the test already on the slot, "quick", and not the "extended"
  // one asked for here.
  auto again = svc->CreateSmartTest(ctx, "2", false, "extended");
  ASSERT_FALSE(again);
  EXPECT_TRUE(pellix::Is(again.error(), ErrTaskIsProcessing));
  EXPECT_EQ(again.error().message(), "create SMART test: slotID=2, isCacheSlots=false, type=quick, err: task is processing");
  ASSERT_TRUE(Eventually([&] {
    auto d = DiskBySlot("2");
    return d && d->smart_test && d->smart_test->status == "successful";
  }, 60s));
  auto got = updated.got();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().smart_test->status, "inProgress");
  // The events identify the disk by its own data and not only by its slot: "Sd2" is the serial
  // that Disk() derives from the id "d2".
  EXPECT_EQ(got.back().serial, "Sd2");
  EXPECT_EQ(got.back().type, "HDD");
  auto history = svc->GetSmartTestHistory(ctx, "2", false, "", 5);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_TRUE(pellix::Is(svc->CreateSmartTest(ctx, "9", false, "quick").error(), ErrDiskNotFound));
}

// Plays the part of the tasks by publishing their internal events by hand, including outcomes that
// do not fit the pools as they are. The steps build on each other: the marks left by the first are
// still there when the later events arrive.
TEST_F(ZfsServiceTest, InternalEventsOverPoolsTheyDoNotExpect) {
  StartSim(FreeDisksState());
  StorePool(kPool, 1);
  Build();
  ASSERT_TRUE(svc->Connect());
  ASSERT_TRUE(Eventually([&] { return DiskBySlot("5") && PoolByID(kPool)->status == "fullyOperational"; }, 30s));
  const auto& bus = svc->Events();
  // Counts group rows matching a condition. The pool id is bound as the query's parameter, so the
  // condition has to use $1.
  auto group_rows = [&](std::string_view where) {
    auto rows = Db()->Query(ctx, fmt::format("SELECT id FROM raid_groups WHERE {}", where), std::string(kPool));
    return rows ? rows->size() : 999u;
  };

  // A vdev the refreshed status does not show is not stored; its disks are cleared all the same.
  bus.Publish(events::kInternalRaidGroupAdding,
              GroupAddingInternalEvent{.pool_id = std::string(kPool), .slot_ids = {"5"}, .timestamp = Time(1s)});
  // Checked right after Publish() with no wait, so the handlers have to be done when it returns.
  // The test leans on that throughout.
  ASSERT_EQ(DiskBySlot("5")->state, "initializing");
  bus.Publish(events::kInternalVdevAdded, VdevAddedInternalEvent{.pool_id = std::string(kPool), .vdev_id = "123456",
                                                                 .slot_ids = {"5"}, .status = "successful"});
  EXPECT_TRUE(Logged("onVdevAdded - vdev 123456 not found in pool status"));
  EXPECT_EQ(DiskBySlot("5")->state, "optimal");
  EXPECT_EQ(group_rows("id = '123456' AND storage_pool_id = $1"), 0u);

  // An already active pool "promoted": the cache refuses, the pool stays as it is.
  bus.Publish(events::kInternalZfsPoolAdded,
              ZfsPoolAddedInternalEvent{.tmp_pool_id = std::string(kPool), .pool_id = std::string(kPool),
                                        .slot_ids = {"5"}, .status = "successful"});
  EXPECT_TRUE(Logged("onPoolAddedInternal - promote pool err"));
  ASSERT_TRUE(PoolByID(kPool));
  EXPECT_EQ(PoolByID(kPool)->status, "formatting");  // still the group addition's

  // A replacement reported for an unknown pool changes nothing.
  bus.Publish(events::kInternalDiskReplaced, DiskReplacedInternalEvent{.pool_id = "nope", .old_slot_id = "1",
                                                                       .new_slot_id = "5", .status = "successful"});
  EXPECT_TRUE(Logged("onDiskReplacedInternal - pool nope not found"));

  // A failed removal keeps the pool and marks its groups; a removal takes pool and rows away.
  bus.Publish(events::kPoolRemoved, PoolRemovedEvent{.pool_id = std::string(kPool), .status = "failed"});
  EXPECT_EQ(PoolByID(kPool)->status, "removalFailed");
  EXPECT_EQ(DiskBySlot("1")->pool_id, kPool);
  EXPECT_GE(group_rows("storage_pool_id = $1 AND remnant_reason = 'removal'"), 1u);
  bus.Publish(events::kPoolRemoved, PoolRemovedEvent{.pool_id = std::string(kPool), .status = "successful"});
  EXPECT_FALSE(PoolByID(kPool));
  auto rows = Db()->Query(ctx, "SELECT id FROM storage_pools WHERE id = $1", std::string(kPool));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// A restored database may hold pools of another kind of console. Those rows are deleted and their
// ids returned, and the ZFS pool stays both stored and listed.
TEST_F(ZfsServiceTest, ARestoreKeepsOnlyZfsRows) {
  StorePool(kPool, 1);
  StorePool("lvm-1", 2, "lvm");
  StorePool("lvm-2", 3, "lvm");
  Build();
  auto deleted = svc->PostRestore();
  // The ids come back in no promised order, so they are sorted before the comparison.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"lvm-1", "lvm-2"}));
  EXPECT_EQ(Strings("SELECT id FROM storage_pools"), std::vector<std::string>{std::string(kPool)});
  EXPECT_TRUE(PoolByID(kPool));
}

// A backend without its logger or its database is not made (nothing is read or started);
// the refusal names both.
TEST(ZfsServiceOptions, ABackendWithoutItsLoggerOrDatabaseIsRefused) {
  // The refusal is an exception and not a null pointer, so reaching the line after New() means the
  // options were accepted. An exception of another type is not caught here and fails the test by
  // itself.
  try {
    (void)New(Options{});
    ADD_FAILURE() << "options without a logger and a database were taken";
  } catch (const pellix::MissingDependency& e) {
    // Searches for part of the text only. Both members have to be named in the one message, so
    // that a caller missing two of them learns it in one go.
    EXPECT_NE(std::string(e.what()).find("zfs::Options.log, zfs::Options.db are required"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tavix::pkg::storage::zfs
