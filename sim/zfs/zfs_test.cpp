// The ZFS stand-ins as the ZFS backend runs them: the pool status document it parses, the
// root dataset figures, the detector's queries, the kernel files in the sandbox, and pools
// created, grown and deleted (and SSD caches laid out and taken away) by the backend's own
// subtasks, each call in the tools' journal, and the rates `pool iostat` reports.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "pkg/storage/tools.h"
#include "pkg/storage/zfs/cache_subtasks.h"
#include "pkg/storage/zfs/pool_subtasks.h"
#include "pkg/storage/zfs/prepare.h"
#include "pkg/storage/zfs/status.h"
#include "pellix/testing/eventually.h"
#include "sim/core/image.h"
#include "sim/testing/btrfs.h"
#include "sim/testing/sim.h"

namespace tavsim::zfs {
namespace {

using boost::json::array;
using boost::json::object;
namespace storage = tavix::pkg::storage;
namespace zfs = tavix::pkg::storage::zfs;

// Builds the starting state these tests share: the zpool "tank" as a RAID-Z1 of disks 1 to 3, disk
// 4 as its spare, and one cache SSD. The sizes are tiny round numbers so that expected figures can
// be worked out by hand, and 12000 total bytes is simply three members of 4000.
object State(bool with_cache) {
  array disks;
  // Number and device letter advance together: i = 3 gives id "d3", slot 3, "sdc" and "ata-D3".
  // The tests address a disk by id in control commands and by byId in tool arguments, so the two
  // have to keep the same number.
  for (int i = 1; i <= 4; ++i)
    disks.push_back(object{{"id", "d" + std::to_string(i)}, {"slot", i}, {"device", "sd" + std::string(1, 'a' + i - 1)},
                           {"byId", "ata-D" + std::to_string(i)}, {"size", 4000}});
  // The cache SSD has slot 1 as well, like disk d1; the "cache" flag tells the two apart. It is in
  // the state even without with_cache, just not attached to a pool.
  disks.push_back(object{{"id", "c1"}, {"slot", 1}, {"cache", true}, {"byId", "nvme-C1"}, {"size", 500}});
  object vdevs{{"data", array{object{{"type", "raidz1"}, {"guid", 11}, {"disks", array{"ata-D1", "ata-D2", "ata-D3"}}}}},
               {"spares", array{"ata-D4"}}};
  // The whole SSD is named here, not a partition, which is the second form an "l2cache" entry may
  // take.
  if (with_cache) vdevs["l2cache"] = array{"nvme-C1"};
  return object{{"fwstorage", object{{"stack", "zfs"}}},
                {"disks", disks},
                {"pools", array{object{{"id", "tank"}, {"fsType", "zfs"}, {"guid", 99}, {"totalBytes", 12000},
                                       {"usedBytes", 300}, {"vdevs", vdevs}}}}};
}

class ZfsToolsTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT_ macros can only be used in such a function. A test hands over
  // its finished state here, so settings such as timeScale must be in the object before the call.
  void Start(object state) {
    auto s = testing::Sim::Start({.state = std::move(state)});
    ASSERT_TRUE(s) << s.error().message();
    sim = std::move(*s);
    auto info = sim->Ctl({{"cmd", "tools.info"}});
    ASSERT_TRUE(info) << info.error().message();
    tools = std::make_unique<storage::Tools>(std::vector<std::string>{std::string(info->at("folder").as_string())});
  }
  // Standard output and standard error arrive together in the text, which lets a test look for an
  // error message and a report in the same place.
  storage::Tools::Output Run(std::string tool, std::vector<std::string> args) {
    return tools->Combined(ctx, tools->Direct(tool, std::move(args)));
  }
  // Takes a fresh status on every call, so a copy held by a test goes stale after a change.
  // Failures are recorded with EXPECT_ because the function returns a value; a document that does
  // not parse yields an empty status.
  zfs::TavstgcorePoolStatus Status() {
    auto out = Run("tavstgcore", {"pool", "status"});
    EXPECT_TRUE(out.status) << out.text;
    auto parsed = zfs::ParseTavstgcorePoolStatus(out.text);  // nothing but the document on either stream
    EXPECT_TRUE(parsed) << parsed.error().message() << "\n" << out.text;
    return parsed ? *parsed : zfs::TavstgcorePoolStatus{};
  }
  // Reads a file as it stands in the simulator's sandbox. The "<absent>" marker keeps a missing
  // file apart from an empty one, which matters for arcstats, a file that exists only while a
  // zpool has cache devices.
  std::string Sandbox(const std::string& path) {
    std::ifstream in(sim->dir() + "/sandbox" + path);
    if (!in) return "<absent>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  pellix::Context ctx = pellix::Context::Background();
  // Both pointers are empty until Start has run, so a test calls it before using any helper.
  std::unique_ptr<testing::Sim> sim;
  std::unique_ptr<storage::Tools> tools;
};

// Checks that the pool's state is worked out from its members: only disk records are changed for
// the state checks, while the pool record stays as seeded.
TEST_F(ZfsToolsTest, PoolStatusFollowsTheMembers) {
  Start(State(true));
  auto status = Status();
  ASSERT_EQ(status.size(), 1u);
  const auto& p = status.at("tank");
  EXPECT_EQ(p.state, "ONLINE");
  EXPECT_EQ(p.pool_guid, 99u);
  const auto& root = p.vdevs.at("tank");
  const auto& g = root.vdevs.at("raidz1-0");
  EXPECT_EQ(g.guid, 11u);
  EXPECT_EQ(g.vdev_type, "raidz1");
  ASSERT_EQ(g.vdevs.size(), 3u);
  EXPECT_EQ(g.vdevs.at("ata-D1-part5").vdev_type, "disk");
  EXPECT_EQ(g.vdevs.at("ata-D1-part5").path, "/dev/disk/by-id/ata-D1-part5");
  EXPECT_EQ(p.spares.at("ata-D4-part5").state, "AVAIL");
  // The state named the whole SSD "nvme-C1", yet the status reports it under its first partition.
  EXPECT_EQ(p.l2cache.at("nvme-C1-part1").state, "ONLINE");

  // One faulted member degrades its vdev and the pool; two lose the RAID-Z1 vdev.
  ASSERT_TRUE(sim->Ctl({{"cmd", "disk.update"}, {"id", "d1"}, {"fields", {{"zfsState", "FAULTED"}, {"zfsAux", "EXTERNAL"}}}}));
  // The update touched d1 alone. RAID-Z1 tolerates one lost member, so the vdev and the pool above
  // it are degraded but still there.
  status = Status();
  EXPECT_EQ(status.at("tank").state, "DEGRADED");
  EXPECT_EQ(status.at("tank").vdevs.at("tank").vdevs.at("raidz1-0").state, "DEGRADED");
  EXPECT_EQ(status.at("tank").vdevs.at("tank").vdevs.at("raidz1-0").vdevs.at("ata-D1-part5").aux, "EXTERNAL");
  // d1 is still faulted, so removing d2 makes two lost members against a single parity. The vdev
  // tree keeps naming ata-D2 although its disk record is gone, and that is how the status can
  // still list it as REMOVED.
  ASSERT_TRUE(sim->Ctl({{"cmd", "disk.remove"}, {"id", "d2"}}));
  status = Status();
  EXPECT_EQ(status.at("tank").vdevs.at("tank").vdevs.at("raidz1-0").vdevs.at("ata-D2-part5").state, "REMOVED");
  EXPECT_EQ(status.at("tank").state, "UNAVAIL");

  // Scan statistics pass through as numbers.
  ASSERT_TRUE(sim->Ctl({{"cmd", "pool.update"}, {"id", "tank"},
                        {"fields", {{"scan", {{"function", "SCRUB"}, {"state", "SCANNING"}, {"issued", 5}, {"to_examine", 10}}}}}}));
  status = Status();
  // The statistics are optional and absent until a scan is recorded, so their presence is asserted
  // before they are dereferenced.
  ASSERT_TRUE(status.at("tank").scan_stats);
  EXPECT_EQ(status.at("tank").scan_stats->issued, 5u);

  // Naming an unknown pool is an error, not an empty document; the misspelt subcommand after it
  // must also explain the usage.
  auto one = Run("tavstgcore", {"pool", "status", "nope"});
  EXPECT_FALSE(one.status);
  auto bad = Run("tavstgcore", {"pool", "frobnicate"});
  EXPECT_FALSE(bad.status);
  EXPECT_NE(bad.text.find("usage"), std::string::npos);
}

TEST_F(ZfsToolsTest, RootDatasetDetectorQueriesAndKernelFiles) {
  Start(State(true));
  // The state stores total and used bytes while the query asks for used and available. With 12000
  // and 300, an available figure of 11700 is what adds back up to the capacity of 12000 expected
  // below.
  auto space = Run("zfs", {"get", "-Hp", "-o", "property,value", "used,available", "tank"});
  ASSERT_TRUE(space.status) << space.text;
  auto parsed = zfs::ParseRootSpace(space.text);
  ASSERT_TRUE(parsed) << space.text;
  EXPECT_EQ(parsed->usage, 300u);
  EXPECT_EQ(parsed->capacity, 12000u);
  EXPECT_FALSE(Run("zfs", {"get", "-Hp", "-o", "property,value", "used,available", "other"}).status);
  EXPECT_NE(Run("zfs", {"version"}).text.find("zfs-2.2.3"), std::string::npos);
  EXPECT_TRUE(Run("zpool", {"version"}).status);
  EXPECT_NE(Run("zpool", {"get", "all"}).text.find("feature@"), std::string::npos);

  // The mount table is read by the backend's own parser, so the line has to be in the real
  // proc/mounts format and not merely contain the path.
  EXPECT_EQ(zfs::MountPointFromProcMounts(Sandbox("/proc/mounts"), "tank").mount_point, "/volume/tank");
  EXPECT_NE(Sandbox("/proc/spl/kstat/zfs/arcstats").find("l2_hits"), std::string::npos);
  // One update does two things: it unmounts the pool and swaps its vdev tree for the one without
  // "l2cache", so both kernel files have to change.
  ASSERT_TRUE(sim->Ctl({{"cmd", "pool.update"}, {"id", "tank"}, {"fields", {{"mounted", false}, {"vdevs", State(false)["pools"].as_array()[0].as_object()["vdevs"]}}}}));
  // The module follows state changes on its own, after the control call may have returned, so the
  // file is polled instead of read once.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Sandbox("/proc/mounts").find("tank") == std::string::npos; }));
  EXPECT_EQ(Sandbox("/proc/spl/kstat/zfs/arcstats"), "<absent>");
}

// Free SSDs in slots 5..9 beside the pool "tank" on slots 1..3.
object FreeDisks() {
  auto s = State(false);
  // Numbering starts at 5 because State already uses slots 1 to 4. These disks carry no "zfsInit"
  // mark, so a pool create refuses them until they are prepared.
  for (int i = 5; i <= 9; ++i)
    s["disks"].as_array().push_back(object{{"id", "d" + std::to_string(i)}, {"slot", i}, {"type", "SSD"},
                                           {"byId", "ata-D" + std::to_string(i)}, {"size", 4000}});
  return s;
}

// Describes a slot the way the backend's subtasks expect it. The device key already includes
// "-part5", matching member names in the status: slot 6 becomes "ata-D6-part5" with slot_id "6"
// and slot_index 6.
storage::DiskLocation Loc(int slot) {
  return {.preferred_device_key = "ata-D" + std::to_string(slot) + "-part5", .disk_type = "SSD",
          .enclosure_type = "main", .slot_id = std::to_string(slot), .slot_index = static_cast<std::uint32_t>(slot)};
}

// Returns the recorded tool calls in order, one string per call, with the tool's name first. The
// arguments are joined by "|" because one argument may itself contain spaces, as the disk list of
// --vdev does. A failed query gives an empty list, which then fails the comparison in the test.
std::vector<std::string> Journal(testing::Sim& sim) {
  auto calls = sim.Ctl({{"cmd", "tools.calls"}});
  std::vector<std::string> out;
  if (!calls) return out;
  for (const auto& c : calls->at("calls").as_array()) {
    std::string line;
    for (const auto& a : c.as_object().at("argv").as_array()) line += (line.empty() ? "" : "|") + std::string(a.as_string());
    out.push_back(line);
  }
  return out;
}

// The subtask environment takes an error sink; this one drops what it is sent, and the tests judge
// a subtask by its returned status.
class Errors final : public storage::lvm::ToolErrorSink {
 public:
  void SendError(std::string_view, const std::string&) override {}
};

// Takes a pool through its whole life with the backend's subtasks and compares the exact commands
// they issue, so a change in an argument or in the order of calls shows up here.
TEST_F(ZfsToolsTest, PoolsBuiltGrownAndDeletedByTheBackendsSubtasks) {
  Start(FreeDisks());
  storage::lvm::SubTaskEnv env{.tools = std::make_shared<storage::Tools>(*tools), .operation_timeout = std::chrono::minutes(1),
                               .errors = std::make_shared<Errors>()};
  storage::EventBus::Builder b;
  auto bus = storage::AddZfsSubjects(b).Build();

  // A pool's disks must have been prepared: a bare create is refused.
  auto bare = tools->Combined(ctx, tools->Direct("tavstgcore", {"pool", "create", "p1", "-p", "dedup_table_quota=4G",
                                                                "--vdev", "raidz1:ata-D5-part5 ata-D6-part5 ata-D7-part5"}));
  EXPECT_FALSE(bare.status);
  EXPECT_NE(bare.text.find("not initialised"), std::string::npos) << bare.text;
  // The refused create was recorded too, since a call is journaled before it is carried out.
  // Clearing it leaves only the subtasks' calls for the exact comparison below.
  ASSERT_TRUE(sim->Ctl({{"cmd", "tools.calls.clear"}}));

  auto created = zfs::NewZfsCreatePool(env, {.tmp_pool_id = "p1", .pool_number = 2, .pool_name = "p1",
                                             .raid_level = "raidz1", .disk_locations = {Loc(5), Loc(6), Loc(7)},
                                             .disk_type = "SSD"})
                     ->Execute(ctx, {}, *bus);
  ASSERT_TRUE(created.status) << created.status.error().message();
  // The result of the creation is passed on as the input of the next subtask, as in a chain of
  // subtasks run by the backend.
  auto special = zfs::NewZfsAddSpecialVdev(env, "p1", {Loc(8), Loc(9)}, 1)->Execute(ctx, created.result, *bus);
  ASSERT_TRUE(special.status) << special.status.error().message();
  EXPECT_EQ(Journal(*sim), (std::vector<std::string>{
                               "tavstackctl|disk-init|--type|disk|--slots|5,6,7|--feature|zfs",
                               "tavstgcore|pool|create|p1|-p|dedup_table_quota=1T|--vdev|raidz1:ata-D5-part5 ata-D6-part5 ata-D7-part5",
                               "tavstgcore|pool|mount|p1",
                               "tavstackctl|disk-init|--type|disk|--slots|8,9|--feature|zfs",
                               "tavstgcore|pool|add-special-vdev|p1|--vdev|mirror:ata-D8-part5 ata-D9-part5"}));
  auto status = Status();
  ASSERT_TRUE(status.contains("p1"));
  // Special vdevs are reported beside the root vdev's tree, not inside it, so the mirror is looked
  // up under "special".
  EXPECT_EQ(status.at("p1").vdevs.at("p1").vdevs.at("raidz1-0").vdevs.size(), 3u);
  EXPECT_EQ(status.at("p1").special.at("mirror-0").vdevs.size(), 2u);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Sandbox("/proc/mounts").find("/volume/p1") != std::string::npos; }));

  // A disk already in a pool is refused; an armed fault answers in the tool's place.
  auto busy = tools->Combined(ctx, tools->Direct("tavstgcore", {"pool", "grow-vdev", "p1", "--vdev", "raidz1-0",
                                                                "--disk", "ata-D8-part5"}));
  // Disk 8 is prepared and already sits in p1's special mirror, so the refusal is about membership
  // and not about preparation.
  EXPECT_FALSE(busy.status);
  EXPECT_NE(busy.text.find("in use"), std::string::npos) << busy.text;
  ASSERT_TRUE(sim->Ctl({{"cmd", "tools.fault"}, {"tool", "tavstgcore"}, {"subcommand", "pool"}, {"stderr", "boom"}}));
  auto faulted = tools->Combined(ctx, tools->Direct("tavstgcore", {"pool", "set", "p1", "-o", "dedup_table_quota=auto"}));
  EXPECT_FALSE(faulted.status);
  EXPECT_NE(faulted.text.find("boom"), std::string::npos);

  // Deleted with its disks cleaned: the disks must be prepared again for a new pool.
  auto deleted = zfs::NewZfsDeletePool(env, {.pool_name = "p1", .disk_locations = {Loc(5), Loc(6), Loc(7), Loc(8), Loc(9)}})
                     ->Execute(ctx, {}, *bus);
  ASSERT_TRUE(deleted.status) << deleted.status.error().message();
  EXPECT_FALSE(Status().contains("p1"));
  auto journal = Journal(*sim);
  // Cleaning has to be the last step: the disks belong to the pool until it is deleted.
  EXPECT_EQ(journal.back(), "tavstorage|disk|clean|5|6|7|8|9");
  // The name p1 is free again and disks 5 and 6 were prepared earlier in this test, so a refusal
  // here shows that the clean took their preparation away.
  auto again = tools->Combined(ctx, tools->Direct("tavstgcore", {"pool", "create", "p1", "-p", "dedup_table_quota=4G",
                                                                 "--vdev", "mirror:ata-D5-part5 ata-D6-part5"}));
  EXPECT_FALSE(again.status);
  EXPECT_NE(again.text.find("not initialised"), std::string::npos) << again.text;
}

TEST_F(ZfsToolsTest, MembersReplacedTakenOfflineAndSparesAddedByTheBackendsSubtasks) {
  auto state = FreeDisks();
  // Shortens the simulated phases: a resilver of 10 s lasts 10 × 0.05 = 0.5 s.
  state["fwstorage"].as_object()["timeScale"] = 0.05;
  Start(state);
  storage::lvm::SubTaskEnv env{.tools = std::make_shared<storage::Tools>(*tools), .operation_timeout = std::chrono::minutes(1),
                               .errors = std::make_shared<Errors>()};
  storage::EventBus::Builder b;
  auto bus = storage::AddZfsSubjects(b).Build();
  // Gives the state of one member of tank's RAID-Z vdev from a fresh status, or "<absent>" when
  // the vdev no longer lists it. The local copy of the status keeps the reference into it valid.
  auto member_state = [&](const std::string& key) {
    auto st = Status();
    const auto& g = st.at("tank").vdevs.at("tank").vdevs.at("raidz1-0").vdevs;
    auto it = g.find(key);
    return it == g.end() ? std::string("<absent>") : it->second.state;
  };

  auto replaced = zfs::NewZfsReplaceDisk(env, {.pool_name = "tank", .old_location = Loc(1), .new_location = Loc(5)})
                      ->Execute(ctx, {}, *bus);
  ASSERT_TRUE(replaced.status) << replaced.status.error().message();
  // The new disk is listed as ONLINE at once, even while the resilver runs, and the old one is
  // gone from the vdev; progress shows only in the scan statistics.
  EXPECT_EQ(member_state("ata-D5-part5"), "ONLINE");
  EXPECT_EQ(member_state("ata-D1-part5"), "<absent>");
  // The new member resilvers for a while (10 s × timeScale), then the scan is finished.
  auto scan_state = [&] {
    auto st = Status();
    return st.at("tank").scan_stats ? st.at("tank").scan_stats->function + " " + st.at("tank").scan_stats->state
                                    : std::string("none");
  };
  EXPECT_TRUE(scan_state().starts_with("RESILVER ")) << scan_state();  // it may be over already on a slow machine
  // The wait also matters for the steps below, since taking a member offline is refused while a
  // resilver runs.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return scan_state() == "RESILVER FINISHED"; }));

  // Offline and back; the pool cannot spare a member while it resilvers.
  ASSERT_TRUE(Run("tavstgcore", {"pool", "deactivate-disk", "tank", "ata-D2-part5"}).status);
  EXPECT_EQ(member_state("ata-D2-part5"), "OFFLINE");
  ASSERT_TRUE(Run("tavstgcore", {"pool", "activate-disk", "tank", "ata-D2-part5"}).status);
  EXPECT_EQ(member_state("ata-D2-part5"), "ONLINE");
  EXPECT_FALSE(Run("tavstgcore", {"pool", "deactivate-disk", "tank", "ata-D7-part5"}).status);  // no member
  // Writes a running resilver straight into the pool record. The earlier one has been seen to
  // finish, so no delayed end is pending that could change this scan during the check.
  ASSERT_TRUE(sim->Ctl({{"cmd", "pool.update"}, {"id", "tank"},
                        {"fields", {{"scan", {{"function", "RESILVER"}, {"state", "SCANNING"}}}}}}));
  // Disk 3 is a healthy member and disk 2 is back online, so the scan alone is the reason for the
  // refusal.
  auto busy = Run("tavstgcore", {"pool", "deactivate-disk", "tank", "ata-D3-part5"});
  EXPECT_FALSE(busy.status);
  EXPECT_NE(busy.text.find("no valid replicas"), std::string::npos) << busy.text;

  // A spare must be prepared first; the backend's subtask adds and takes it away.
  EXPECT_FALSE(Run("tavstgcore", {"pool", "add-spare", "tank", "ata-D6-part5"}).status);
  auto init = zfs::InitializeDisksAndGetPartitions(ctx, *tools, {Loc(6)});
  ASSERT_TRUE(init) << init.error().message();
  // Cleared after the preparation, so that the journal holds only the spare commands.
  ASSERT_TRUE(sim->Ctl({{"cmd", "tools.calls.clear"}}));
  auto added = zfs::NewZfsAssignHotSpare(env, "tank", Loc(6))->Execute(ctx, {}, *bus);
  ASSERT_TRUE(added.status) << added.status.error().message();
  EXPECT_TRUE(Status().at("tank").spares.contains("ata-D6-part5"));
  EXPECT_FALSE(zfs::NewZfsAssignHotSpare(env, "tank", Loc(6))->Execute(ctx, {}, *bus).status);  // already a spare
  auto removed = zfs::NewZfsRemoveHotSpare(env, "tank", Loc(6))->Execute(ctx, {}, *bus);
  ASSERT_TRUE(removed.status) << removed.status.error().message();
  EXPECT_FALSE(Status().at("tank").spares.contains("ata-D6-part5"));
  // The add appears twice because the refused second attempt is journaled as well.
  EXPECT_EQ(Journal(*sim), (std::vector<std::string>{"tavstgcore|pool|add-spare|tank|ata-D6-part5",
                                                     "tavstgcore|pool|add-spare|tank|ata-D6-part5",
                                                     "tavstgcore|pool|remove-spare|tank|ata-D6-part5"}));

  // A cache SSD that still serves a pool is not cleaned.
  ASSERT_TRUE(sim->Ctl({{"cmd", "pool.update"}, {"id", "tank"},
                        {"fields", {{"vdevs", State(true)["pools"].as_array()[0].as_object()["vdevs"]}}}}));
  // The update above put back the seeded vdev tree with the whole SSD as tank's cache, so the
  // message must name that pool.
  auto in_use = Run("tavstgcore", {"cache-disk", "clean", "nvme-C1"});
  EXPECT_FALSE(in_use.status);
  EXPECT_NE(in_use.text.find("in use by pool tank"), std::string::npos) << in_use.text;
  EXPECT_TRUE(Run("tavstgcore", {"pool", "delete", "tank", "--force"}).status);
  // The very command refused above passes once the pool is deleted, without a separate
  // remove-cache.
  EXPECT_TRUE(Run("tavstgcore", {"cache-disk", "clean", "nvme-C1"}).status);
}

// On a console whose pools are images (the fact "poolImages"), a zpool the backend makes
// is backed by an image of its own, mounted on its folder, and its deletion takes the
// image with it.
TEST_F(ZfsToolsTest, AZpoolMadeOnAConsoleOfImagePoolsIsAnImageAndGoesWithIt) {
  // Image pools need support from the machine running the test; a non-empty answer is the reason
  // they are unavailable, and the test is skipped with it.
  if (auto why = core::ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
  Start(FreeDisks());
  // The fact is set after the start, when tank already exists, so only pools made from here on are
  // backed by images.
  ASSERT_TRUE(sim->Ctl({{"cmd", "fact.set"}, {"key", "poolImages"}, {"value", true}}));
  // Sets the mark in the disk records directly, in place of a disk-init call.
  for (const char* disk : {"d5", "d6"}) {
    ASSERT_TRUE(sim->Ctl({{"cmd", "disk.update"}, {"id", disk}, {"fields", {{"zfsInit", true}}}}));  // prepared for ZFS
  }
  auto made = Run("tavstgcore", {"pool", "create", "p1", "-p", "dedup_table_quota=4G", "--vdev", "mirror:ata-D5-part5 ata-D6-part5"});
  ASSERT_TRUE(made.status) << made.text;
  const std::string folder = sim->sandbox() + "/volume/p1", image = sim->dir() + "/images/p1.img";
  // No pool mount was run, so the create alone must have mounted the image. The folder holds Btrfs
  // even though the pool is reported as a zpool.
  EXPECT_TRUE(testing::IsBtrfs(folder));
  EXPECT_TRUE(std::filesystem::exists(image));
  EXPECT_TRUE(Status().contains("p1"));
  EXPECT_FALSE(testing::IsBtrfs(sim->sandbox() + "/volume/tank")) << "the seeded zpool stays as it was";

  ASSERT_TRUE(Run("tavstgcore", {"pool", "delete", "p1", "--force"}).status);
  EXPECT_FALSE(Status().contains("p1"));
  // Both halves are checked: the image file is removed and nothing of it stays mounted on the
  // folder.
  EXPECT_FALSE(std::filesystem::exists(image));
  EXPECT_FALSE(testing::IsBtrfs(folder));
}

TEST_F(ZfsToolsTest, PoolCommandsTakeStrictArguments) {
  Start(FreeDisks());
  const std::vector<std::vector<std::string>> bad = {
      {"pool", "create", "p1", "--vdev", "raidz1:ata-D5-part5 ata-D6-part5 ata-D7-part5"},  // no quota
      {"pool", "create", "p1", "-p", "dedup_table_quota=4G", "--vdev", "raid5:ata-D5-part5"},
      {"pool", "create", "p1", "-p", "dedup_table_quota=4G", "--vdev", "raidz1:ata-D5-part5 ata-D6-part5"},
      {"pool", "create", "p1", "-p", "dedup_table_quota=4G", "--vdev", "mirror:ata-D5 ata-D6-part5"},
      {"pool", "create", "p1", "-p", "dedup_table_quota=4G", "--vdev", "mirror:ata-D5-part5 ata-D6-part5", "--bogus"},
      {"pool", "create", "tank", "-p", "dedup_table_quota=4G", "--vdev", "mirror:ata-D5-part5 ata-D6-part5"},
      {"pool", "expand", "tank", "--vdev", "raidz1:ata-D5-part5 ata-D6-part5 ata-D7-part5"},  // no -f
      {"pool", "delete", "tank"},
      {"pool", "delete", "nope", "--force"},
      {"pool", "mount", "nope"},
  };
  for (const auto& args : bad) {
    auto out = Run("tavstgcore", args);
    // The whole command line goes into the failure message, since the loop gives no other hint
    // which entry was accepted.
    EXPECT_FALSE(out.status) << fmt::format("{}", fmt::join(args, " "));
  }
  // The list held an expand and a delete aimed at tank, and neither may have touched it. The same
  // delete with --force then succeeds, so the flag makes the difference.
  EXPECT_TRUE(Status().contains("tank"));
  EXPECT_TRUE(Run("tavstgcore", {"pool", "delete", "tank", "--force"}).status);
  EXPECT_FALSE(Status().contains("tank"));
}

TEST_F(ZfsToolsTest, AnSsdCacheSharedByTwoPoolsIsLaidOutAndTakenAwayByTheBackendsSubtasks) {
  auto state = State(false);
  // A second pool with no data vdevs is enough, as only its name and capacity count here. 12000
  // against 8000 gives the 3 : 2 split checked below.
  state["pools"].as_array().push_back(object{{"id", "vault"}, {"fsType", "zfs"}, {"guid", 98}, {"totalBytes", 8000},
                                             {"vdevs", object{{"data", array{}}}}});
  Start(state);
  storage::lvm::SubTaskEnv env{.tools = std::make_shared<storage::Tools>(*tools), .operation_timeout = std::chrono::minutes(1),
                               .errors = std::make_shared<Errors>()};
  storage::EventBus::Builder b;
  auto bus = storage::AddZfsSubjects(b).Build();

  // The capacities become partition weights: divided by their common divisor of 4000 they are 3
  // and 2, so the 500 bytes split into 500 × 3 / 5 = 300 and 500 × 2 / 5 = 200.
  auto created = zfs::NewZfsCreateCache(env, {.pool_ids = {"tank", "vault"}, .cache_slot_ids = {"1"},
                                              .cache_slot_dev_ids = {"nvme-C1"},
                                              .pool_parts = zfs::PoolPartitionSpecs({{"tank", 12000}, {"vault", 8000}})})
                     ->Execute(ctx, {}, *bus);
  ASSERT_TRUE(created.status) << created.status.error().message();
  auto status = Status();
  ASSERT_EQ(status.at("tank").l2cache.size(), 1u);
  EXPECT_EQ(status.at("tank").l2cache.begin()->first, "nvme-C1-part1");
  ASSERT_EQ(status.at("vault").l2cache.size(), 1u);
  EXPECT_EQ(status.at("vault").l2cache.begin()->first, "nvme-C1-part2");
  // The 500-byte SSD split 3 : 2.
  auto parts = zfs::ParseCachePartitions(Run("tavstgcore", {"cache-disk", "get-partition", "nvme-C1"}).text);
  ASSERT_TRUE(parts) << parts.error().message();
  // A partition's label is the name of the pool it is meant for, which is how add-cache can refuse
  // to give vault's partition to tank.
  EXPECT_EQ(*parts, (zfs::CachePartitions{{"nvme-C1-part1", {.part_label = "tank", .size = 300, .dev_name = "nvme-C1-part1"}},
                                          {"nvme-C1-part2", {.part_label = "vault", .size = 200, .dev_name = "nvme-C1-part2"}}}));
  // While a partition serves a pool the SSD is neither cleaned nor laid out anew.
  EXPECT_FALSE(Run("tavstgcore", {"cache-disk", "clean", "nvme-C1"}).status);
  EXPECT_FALSE(Run("tavstgcore", {"cache-disk", "init", "nvme-C1", "--part", "tank:1"}).status);
  EXPECT_FALSE(Run("tavstgcore", {"pool", "add-cache", "tank", "--dev", "nvme-C1-part2"}).status);  // vault's

  ASSERT_TRUE(sim->Ctl({{"cmd", "tools.calls.clear"}}));
  // Only the pool names are passed in; the partitions and the SSD to clean are not given by the
  // test.
  auto removed = zfs::NewZfsRemoveCache(env, {"tank", "vault"})->Execute(ctx, {}, *bus);
  ASSERT_TRUE(removed.status) << removed.status.error().message();
  status = Status();
  EXPECT_TRUE(status.at("tank").l2cache.empty());
  EXPECT_TRUE(status.at("vault").l2cache.empty());
  // The clean must follow both removals, because it is refused while any partition of the SSD
  // still serves a pool.
  EXPECT_EQ(Journal(*sim), (std::vector<std::string>{"tavstgcore|pool|remove-cache|tank|--dev|nvme-C1-part1",
                                                     "tavstgcore|pool|remove-cache|vault|--dev|nvme-C1-part2",
                                                     "tavstgcore|cache-disk|clean|nvme-C1"}));
  // A cache SSD without partitions answers with an empty object and not with an error, unlike an
  // SSD that does not exist.
  EXPECT_EQ(Run("tavstgcore", {"cache-disk", "get-partition", "nvme-C1"}).text, "{}\n");
}

// The backend weighs partitions by pool capacities reduced by their common divisor, which
// for pools of real sizes leaves weights of ten digits and more.
TEST_F(ZfsToolsTest, CachePartitionWeightsOfRealPoolCapacitiesAreLaidOut) {
  // Only tank exists in this state, so "vault" in the cases below is a mere label to the layout;
  // that its pool exists is checked no earlier than when a cache is added.
  Start(State(false));
  struct Case {
    std::vector<std::string> parts;
    std::vector<std::uint64_t> sizes;  // of the 500-byte SSD
  };
  // The weights probe number widths. 18000000000000000000 fits an unsigned 64-bit integer but not
  // a signed one, and multiplying it by 500 would overflow both. Shares round down: in the last
  // case tank's is just under 375 and becomes 374, vault's is just over 125 and becomes 125,
  // leaving one byte unused.
  const std::vector<Case> cases = {
      {{"tank:3000000000", "vault:2000000000"}, {300, 200}},
      {{"tank:18000000000000000000"}, {500}},
      {{"tank:9000000000000000000", "vault:9000000000000000000"}, {250, 250}},
      {{"tank:1464320000", "vault:488106667"}, {374, 125}},
  };
  // Each case lays out the same SSD again without cleaning it first, which is allowed because no
  // partition serves a pool.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"cache-disk", "init", "nvme-C1"};
    for (const auto& p : c.parts) args.insert(args.end(), {"--part", p});
    auto out = Run("tavstgcore", args);
    ASSERT_TRUE(out.status) << fmt::format("{}: {}", fmt::join(c.parts, " "), out.text);
    auto parts = zfs::ParseCachePartitions(Run("tavstgcore", {"cache-disk", "get-partition", "nvme-C1"}).text);
    ASSERT_TRUE(parts) << parts.error().message();
    std::vector<std::uint64_t> sizes;
    // The sizes are collected in the order of the partitions, so the expected lists follow the
    // order of the --part arguments.
    for (const auto& [name, p] : *parts) sizes.push_back(p.size);
    EXPECT_EQ(sizes, c.sizes) << fmt::format("{}", fmt::join(c.parts, " "));
  }
  // Past the 64-bit range a weight is no number.
  EXPECT_FALSE(Run("tavstgcore", {"cache-disk", "init", "nvme-C1", "--part", "tank:18446744073709551616"}).status);
}

TEST_F(ZfsToolsTest, CacheCommandsTakeStrictArguments) {
  Start(State(false));
  // The SSD is free in this state, so no refusal here can come from its being in use.
  const std::vector<std::vector<std::string>> bad = {
      {"cache-disk", "init", "nvme-C1"},                            // no partition
      {"cache-disk", "init", "nvme-C1", "--part", "tank"},          // no weight
      {"cache-disk", "init", "nvme-C1", "--part", "tank:x"},
      {"cache-disk", "init", "nvme-C1", "--part", "tank:0"},        // nothing to lay out
      {"cache-disk", "init", "ata-D1", "--part", "tank:1"},         // not a cache SSD
      {"cache-disk", "get-partition", "nvme-C9"},
      {"cache-disk", "clean"},
      {"pool", "add-cache", "tank", "--dev", "nvme-C1-part1"},      // not laid out
      {"pool", "add-cache", "tank"},
      {"pool", "remove-cache", "tank"},
      {"pool", "remove-cache", "tank", "--dev", "nvme-C1-part1"},  // not a cache of tank
      {"pool", "remove-cache", "tank", "--dev"},
  };
  for (const auto& args : bad) EXPECT_FALSE(Run("tavstgcore", args).status) << fmt::format("{}", fmt::join(args, " "));
  // The refused commands must leave no trace either: tank still has no cache device.
  EXPECT_TRUE(Status().at("tank").l2cache.empty());
}

// The statistics line of `pool iostat` (its first answer, as the stand-in program gets it
// before it repeats the line): the read and write rates, its last two fields.
std::pair<std::uint64_t, std::uint64_t> IostatRates(testing::Sim& sim, const std::string& pool) {
  auto got = sim.Ctl({{"cmd", "zfs.run"}, {"tool", "tavstgcore"}, {"argv", array{"pool", "iostat", "-p", pool, "60"}}});
  EXPECT_TRUE(got) << got.error().message();
  if (!got) return {0, 0};
  const std::string out(got->at("stdout").as_string());
  std::istringstream lines(out);
  // Keeps the last line that is not blank, which skips whatever heading comes before the figures.
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  std::istringstream fields(last);
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // The count is checked twice: EXPECT_ records the failure with the full output, and the return
  // after it keeps the indexing below in range, since ASSERT_ cannot be used in a function that
  // returns a value.
  EXPECT_EQ(f.size(), 7u) << out;
  if (f.size() != 7) return {0, 0};
  EXPECT_EQ(f[0], pool);
  return {std::stoull(f[5]), std::stoull(f[6])};
}

TEST_F(ZfsToolsTest, IostatReportsThePoolsMeasuredRates) {
  object state = State(false);
  state["fwstorage"].as_object()["statsIntervalMs"] = 3600000;  // sampled when the test says
  // A fixed seed makes the simulated drift the same on every run.
  state["fwstorage"].as_object()["statsSeed"] = 5;
  Start(state);
  EXPECT_EQ(IostatRates(*sim, "tank"), (std::pair<std::uint64_t, std::uint64_t>{0, 0})) << "nothing measured yet";

  // A minute of writes: 60 MiB on the pool, one MiB a second, and the RAID-Z members'
  // share with its parity, half of it each.
  ASSERT_TRUE(sim->Ctl({{"cmd", "fwstorage.io"}, {"pool", "tank"}, {"writeBytes", 60 << 20}, {"readBytes", 6 << 20}}));
  // The elapsed time is stated, not waited for. 60 MiB over 60 s is 1048576 bytes a second, and 6
  // MiB over 60 s is about 104857, just above the lower bound of 102400 used for reads.
  auto sample = sim->Ctl({{"cmd", "fwstorage.sample"}, {"elapsedMs", 60000}});
  ASSERT_TRUE(sample) << sample.error().message();
  const auto [read, write] = IostatRates(*sim, "tank");
  EXPECT_GE(write, 1u << 20);
  EXPECT_LE(write, (1u << 20) + 16384) << "and no more than the journal's drift";
  EXPECT_GE(read, 100u << 10);
  for (const char* d : {"d1", "d2", "d3"}) {
    // Three members in RAID-Z1 hold two parts data and one part parity, so 60 MiB of data becomes
    // 90 MiB on disk, 30 MiB for each. The tolerance is the drift of 16384 bytes a second added up
    // over the minute.
    const double written = sample->at("disks").at(d).at("writeBytes").to_number<double>();
    EXPECT_NEAR(written, 30 << 20, 16384 * 60) << d;
  }
  EXPECT_EQ(sample->at("disks").at("d4").at("writeBytes").to_number<double>(), 0) << "the spare";

  // Rates the record gives are reported as they are.
  ASSERT_TRUE(sim->Ctl({{"cmd", "pool.update"}, {"id", "tank"}, {"fields", {{"readBytesPerSec", 777}}}}));
  // Only the read rate was given in the record, so only the first of the pair is compared.
  EXPECT_EQ(IostatRates(*sim, "tank").first, 777u);
}

}  // namespace
}  // namespace tavsim::zfs
