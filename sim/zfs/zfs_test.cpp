// The ZFS stand-ins as the ZFS backend runs them: the pool status document it parses, the
// root dataset figures, the detector's queries, and the kernel files in the sandbox.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "pkg/storage/tools.h"
#include "pkg/storage/zfs/status.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/sim.h"

namespace tavsim::zfs {
namespace {

using boost::json::array;
using boost::json::object;
namespace storage = tavix::pkg::storage;
namespace zfs = tavix::pkg::storage::zfs;

object State(bool with_cache) {
  array disks;
  for (int i = 1; i <= 4; ++i)
    disks.push_back(object{{"id", "d" + std::to_string(i)}, {"slot", i}, {"device", "sd" + std::string(1, 'a' + i - 1)},
                           {"byId", "ata-D" + std::to_string(i)}, {"size", 4000}});
  disks.push_back(object{{"id", "c1"}, {"slot", 1}, {"cache", true}, {"byId", "nvme-C1"}, {"size", 500}});
  object vdevs{{"data", array{object{{"type", "raidz1"}, {"guid", 11}, {"disks", array{"ata-D1", "ata-D2", "ata-D3"}}}}},
               {"spares", array{"ata-D4"}}};
  if (with_cache) vdevs["l2cache"] = array{"nvme-C1"};
  return object{{"fwstorage", object{{"stack", "zfs"}}},
                {"disks", disks},
                {"pools", array{object{{"id", "tank"}, {"fsType", "zfs"}, {"guid", 99}, {"totalBytes", 12000},
                                       {"usedBytes", 300}, {"vdevs", vdevs}}}}};
}

class ZfsToolsTest : public ::testing::Test {
 protected:
  void Start(object state) {
    auto s = testing::Sim::Start({.state = std::move(state)});
    ASSERT_TRUE(s) << s.error().message();
    sim = std::move(*s);
    auto info = sim->Ctl({{"cmd", "tools.info"}});
    ASSERT_TRUE(info) << info.error().message();
    tools = std::make_unique<storage::Tools>(std::vector<std::string>{std::string(info->at("folder").as_string())});
  }
  storage::Tools::Output Run(std::string tool, std::vector<std::string> args) {
    return tools->Combined(ctx, tools->Direct(tool, std::move(args)));
  }
  zfs::TavstgcorePoolStatus Status() {
    auto out = Run("tavstgcore", {"pool", "status"});
    EXPECT_TRUE(out.status) << out.text;
    auto parsed = zfs::ParseTavstgcorePoolStatus(out.text);  // nothing but the document on either stream
    EXPECT_TRUE(parsed) << parsed.error().message() << "\n" << out.text;
    return parsed ? *parsed : zfs::TavstgcorePoolStatus{};
  }
  std::string Sandbox(const std::string& path) {
    std::ifstream in(sim->dir() + "/sandbox" + path);
    if (!in) return "<absent>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  pellix::Context ctx = pellix::Context::Background();
  std::unique_ptr<testing::Sim> sim;
  std::unique_ptr<storage::Tools> tools;
};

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
  EXPECT_EQ(p.l2cache.at("nvme-C1-part1").state, "ONLINE");

  // One faulted member degrades its vdev and the pool; two lose the RAID-Z1 vdev.
  ASSERT_TRUE(sim->Ctl({{"cmd", "disk.update"}, {"id", "d1"}, {"fields", {{"zfsState", "FAULTED"}, {"zfsAux", "EXTERNAL"}}}}));
  status = Status();
  EXPECT_EQ(status.at("tank").state, "DEGRADED");
  EXPECT_EQ(status.at("tank").vdevs.at("tank").vdevs.at("raidz1-0").state, "DEGRADED");
  EXPECT_EQ(status.at("tank").vdevs.at("tank").vdevs.at("raidz1-0").vdevs.at("ata-D1-part5").aux, "EXTERNAL");
  ASSERT_TRUE(sim->Ctl({{"cmd", "disk.remove"}, {"id", "d2"}}));
  status = Status();
  EXPECT_EQ(status.at("tank").vdevs.at("tank").vdevs.at("raidz1-0").vdevs.at("ata-D2-part5").state, "REMOVED");
  EXPECT_EQ(status.at("tank").state, "UNAVAIL");

  // Scan statistics pass through as numbers.
  ASSERT_TRUE(sim->Ctl({{"cmd", "pool.update"}, {"id", "tank"},
                        {"fields", {{"scan", {{"function", "SCRUB"}, {"state", "SCANNING"}, {"issued", 5}, {"to_examine", 10}}}}}}));
  status = Status();
  ASSERT_TRUE(status.at("tank").scan_stats);
  EXPECT_EQ(status.at("tank").scan_stats->issued, 5u);

  auto one = Run("tavstgcore", {"pool", "status", "nope"});
  EXPECT_FALSE(one.status);
  auto bad = Run("tavstgcore", {"pool", "frobnicate"});
  EXPECT_FALSE(bad.status);
  EXPECT_NE(bad.text.find("usage"), std::string::npos);
}

TEST_F(ZfsToolsTest, RootDatasetDetectorQueriesAndKernelFiles) {
  Start(State(true));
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

  EXPECT_EQ(zfs::MountPointFromProcMounts(Sandbox("/proc/mounts"), "tank").mount_point, "/volume/tank");
  EXPECT_NE(Sandbox("/proc/spl/kstat/zfs/arcstats").find("l2_hits"), std::string::npos);
  ASSERT_TRUE(sim->Ctl({{"cmd", "pool.update"}, {"id", "tank"}, {"fields", {{"mounted", false}, {"vdevs", State(false)["pools"].as_array()[0].as_object()["vdevs"]}}}}));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Sandbox("/proc/mounts").find("tank") == std::string::npos; }));
  EXPECT_EQ(Sandbox("/proc/spl/kstat/zfs/arcstats"), "<absent>");
}

}  // namespace
}  // namespace tavsim::zfs
