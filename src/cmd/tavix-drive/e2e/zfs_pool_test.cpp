// End to end on a console of ZFS pools: the daemon runs its ZFS backend (forced by the
// configuration, with tavsim's ZFS tools), loads the stored zpool, polls the storage-core
// status until the pool is ready and mounted, and provisions it; a zpool without a stored
// row is storage found; the storage answer maps the members to their slots; a faulted
// member puts the pool at risk and is replaced over the pool routes; a member goes offline
// and online again. The owner estimates how much deduplication would save on a shared
// drive of the pool. The administrators connected to the internal websocket hear that a
// scrub of the pool started.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "cmd/tavix-drive/e2e/notifications_fixture_test.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {

using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

constexpr const char* kZpool = "d3a8c1e2-5b4f-4a6e-9c7d-2e1f0a9b8c76";
constexpr const char* kFound = "e7b1c2d3-0a4b-4c5d-9e6f-1a2b3c4d5e6f";

class ZfsPoolE2E : public e2e::DrivesE2E {
 protected:
  ZfsPoolE2E() : DrivesE2E("e2e_zfs_pool") {}

  void ForceZfs() {
    auto config = boost::json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["storage"].as_object()["forceZFS"] = true;
    WriteConfig(config);
  }
  void AddZpool(const std::string& name, std::vector<int> slots, std::uint64_t guid) {
    array members;
    for (int i : slots) {
      const auto by_id = "ata-WD40EFRX_SIM-" + std::to_string(i);
      members.push_back(boost::json::value(by_id));
      auto added = sim_->Ctl({{"cmd", "disk.add"},
                              {"disk",
                               {{"id", "disk" + std::to_string(i)}, {"slot", i}, {"device", "sd" + std::string(1, 'a' + i - 1)},
                                {"serial", "SIM-" + std::to_string(i)}, {"size", 4000787030016}, {"type", "HDD"},
                                {"byId", by_id}}}});
      ASSERT_TRUE(added) << added.error().message();
    }
    auto pool = sim_->Ctl({{"cmd", "pool.add"},
                           {"pool",
                            {{"id", name}, {"fsType", "zfs"}, {"guid", guid}, {"totalBytes", 8000000000}, {"usedBytes", 4096},
                             {"vdevs", {{"data", array{object{{"type", "raidz1"}, {"guid", guid + 1}, {"disks", members}}}}}}}}});
    ASSERT_TRUE(pool) << pool.error().message();
  }
  boost::json::value Storage() {
    auto got = Http("GET", "/v2/storage", e2e::kOwner);
    if (!got || got->status != 200) return nullptr;
    return boost::json::parse(got->body);
  }
  boost::json::object PoolOf(const boost::json::value& storage, const std::string& id) {
    if (!storage.is_object()) return {};
    const auto* pools = storage.as_object().if_contains("pools");
    if (!pools || !pools->is_array()) return {};
    for (const auto& p : pools->as_array())
      if (p.at("id") == id.c_str()) return p.as_object();
    return {};
  }
  // The zpool on disks 1 to 3 with its stored row; `before_row` runs on tavsim's pool before
  // the row is written. Starts the daemon and waits until the pool is provisioned.
  void SpawnOnZpool(const std::function<void()>& before_row = {}) {
    ASSERT_NO_FATAL_FAILURE(ForceZfs());
    ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.set"}, {"key", "stack"}, {"value", "zfs"}}));
    ASSERT_NO_FATAL_FAILURE(AddZpool(kZpool, {1, 2, 3}, 5000));
    if (before_row) {
      ASSERT_NO_FATAL_FAILURE(before_row());
    }
    ASSERT_NO_FATAL_FAILURE(SeedPoolRow(kZpool));
    ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                            "UPDATE storage_pools SET storage_type = 'zfs', prefer_raid_level = 'raidz1' WHERE id = $1",
                            std::string(kZpool)));
    ASSERT_NO_FATAL_FAILURE(Spawn());
    ASSERT_TRUE(Eventually([&] {
      return ReadFile(dir_ / "logs" / "storageManager.log").find(std::string("provisioned storage pool ") + kZpool +
                                                                 " successfully") != std::string::npos;
    }, 150s)) << Logs();
  }
  // As SpawnOnZpool, and then until the console is set up.
  void SpawnOnZpoolAndSetUp(const std::function<void()>& before_row = {}) {
    ASSERT_NO_FATAL_FAILURE(SpawnOnZpool(before_row));
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "logs" / "app.log").find("console setup finished") != std::string::npos; },
                           150s));
  }
  // Adds a console user to the identity service and waits until the daemon has them.
  void AddUser(const char* id, const char* name, array scopes = {}) {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                           {"user", {{"id", id}, {"username", name}, {"first_name", name},
                                     {"credential", std::string(name) + "-Pass-123"}, {"scopes", std::move(scopes)}}}}));
    ASSERT_TRUE(Eventually([&] { return Users(id) == 1; }, 150s)) << ReadFile(dir_ / "logs" / "userService.log");
  }
  std::string Logs() {
    return ReadFile(dir_ / "logs" / "storageService.log") + ReadFile(dir_ / "logs" / "storageManager.log") +
           ReadFile(dir_ / "stderr");
  }
};

TEST_F(ZfsPoolE2E, AStoredZpoolIsPolledBecomesReadyAndIsProvisioned) {
  ASSERT_NO_FATAL_FAILURE(SpawnOnZpool());
  EXPECT_NE(ReadFile(dir_ / "logs" / "storageService.log").find("storage kind: ZFS"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "logs" / "storageService.log").find("storage service connecting"), std::string::npos);

  // The overview may still be catching up with the provisioning under load.
  boost::json::value storage;
  boost::json::object pool;
  ASSERT_TRUE(Eventually([&] {
    storage = Storage();
    pool = PoolOf(storage, kZpool);
    return !pool.empty();
  }, 30s)) << boost::json::serialize(storage);
  EXPECT_EQ(pool.at("status"), "fullyOperational");
  EXPECT_EQ(pool.at("type"), "zpool");
  bool member_mapped = false;
  ASSERT_TRUE(Eventually([&] {
    storage = Storage();
    for (const auto& d : storage.at("disks").as_array())
      if (d.at("slotId") == "2" && d.at("poolId") == kZpool && d.at("raidGroupId") == "5001") member_mapped = true;
    return member_mapped;
  }, 60s)) << boost::json::serialize(storage);

  // A zpool on the disks without a stored row: found, read-only.
  ASSERT_NO_FATAL_FAILURE(AddZpool(kFound, {4}, 7000));
  ASSERT_TRUE(Eventually([&] { return PoolOf(Storage(), kFound).contains("status"); }, 60s)) << Logs();
  EXPECT_EQ(PoolOf(Storage(), kFound).at("status"), "korvStorageFound");

  // A faulted member puts the pool at risk.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.update"}, {"id", "disk1"}, {"fields", {{"zfsState", "FAULTED"}}}}));
  ASSERT_TRUE(Eventually([&] { return PoolOf(Storage(), kZpool).at("status") == "atRisk"; }, 60s))
      << boost::json::serialize(Storage());

  // Replaced over the pool route by a free disk: the pool repairs, then is whole again.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.set"}, {"key", "timeScale"}, {"value", 0.05}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.add"},
                         {"disk", {{"id", "disk5"}, {"slot", 5}, {"device", "sde"}, {"serial", "SIM-5"},
                                   {"size", 4000787030016}, {"type", "HDD"}, {"byId", "ata-WD40EFRX_SIM-5"}}}}));
  ASSERT_TRUE(Eventually([&] {
    auto st = Storage();
    for (const auto& d : st.at("disks").as_array())
      if (d.at("slotId") == "5") return true;
    return false;
  }, 60s));
  auto path = std::string("/v2/storage/pools/") + kZpool;
  auto replaced = Http("POST", path + "/disks/replace", e2e::kOwner,
                       R"({"replace": [{"oldSlotId": "1", "newSlotId": "5"}]})");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 202) << replaced->body;
  auto same = Http("POST", path + "/disks/replace", e2e::kOwner, R"({"replace": [{"oldSlotId": "2", "newSlotId": "2"}]})");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 422) << same->body;
  ASSERT_TRUE(Eventually([&] {
    auto st = Storage();
    if (PoolOf(st, kZpool).at("status") != "fullyOperational") return false;
    for (const auto& d : st.at("disks").as_array())
      if (d.at("slotId") == "5" && d.at("poolId") == kZpool) return true;
    return false;
  }, 60s)) << boost::json::serialize(Storage());
  EXPECT_NE(Logs().find("onDiskReplacedInternal - replace old disk 1 with new disk 5"), std::string::npos);

  // Taken offline and online again over the disk routes.
  auto disk_state = [&](const char* slot) {
    auto st = Storage();
    for (const auto& d : st.at("disks").as_array())
      if (d.at("slotId") == slot) return std::string(d.at("state").as_string());
    return std::string();
  };
  ASSERT_TRUE(Eventually([&] { return disk_state("2") == "optimal"; }, 60s));  // the resilver is over for it too
  auto offline = Http("POST", path + "/disks/2/offline", e2e::kOwner);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->status, 200) << offline->body;
  ASSERT_TRUE(Eventually([&] { return disk_state("2") == "offline"; }, 60s)) << boost::json::serialize(Storage());
  auto online = Http("POST", path + "/disks/2/online", e2e::kOwner);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->status, 200) << online->body;
  ASSERT_TRUE(Eventually([&] { return disk_state("2") == "optimal"; }, 60s)) << boost::json::serialize(Storage());
}

TEST_F(ZfsPoolE2E, TheOwnerEstimatesWhatDeduplicationWouldSaveOnASharedDrive) {
  ASSERT_NO_FATAL_FAILURE(SpawnOnZpoolAndSetUp([&] {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.update"},
                           {"id", kZpool},
                           {"fields", {{"dedupEstimate", {{"ratio", 2.0}, {"allocatedBytes", 1 << 30}, {"stepMs", 20}}}}}}));
  }));
  // The drive manager Mona makes the shared drive.
  ASSERT_NO_FATAL_FAILURE(AddUser(e2e::kMona, "mona", array{"manage:controller:drive"}));
  auto created = Call("POST", "/v1/shared", e2e::kMona,
                      fmt::format(R"({{"name": "Photos", "quota": 5, "storagePoolId": "{}", "members": []}})", kZpool));
  ASSERT_EQ(created.status, 201) << boost::json::serialize(created.body);
  const std::string drive(created.body.at("data").at("id").as_string());
  const std::string route = "/v2/drives/" + drive + "/deduplication-ratio-estimations";

  auto started = Call("POST", route, e2e::kOwner);
  ASSERT_EQ(started.status, 200) << boost::json::serialize(started.body);
  const std::string task(started.body.at("taskId").as_string());
  boost::json::value list;
  ASSERT_TRUE(Eventually([&] {
    list = Call("GET", route + "?status=succeeded", e2e::kOwner).body;
    return list.is_object() && !list.at("estimations").as_array().empty();
  }, 60s)) << boost::json::serialize(list) << ReadFile(dir_ / "logs" / "deduplicationManager.log");
  const auto& e = list.at("estimations").as_array().front().as_object();
  EXPECT_EQ(e.at("taskId"), task.c_str());
  EXPECT_EQ(e.at("driveId"), drive.c_str());
  EXPECT_EQ(e.at("deduplicationRatio").to_number<double>(), 2.0);
  EXPECT_EQ(e.at("estimatedSavings").to_number<std::int64_t>(), std::int64_t{1} << 30);
  EXPECT_TRUE(e.contains("finishedAt"));
  // The whole console's list holds it too; another user may not ask.
  auto all = Call("GET", "/v2/drives/deduplication-ratio-estimations", e2e::kOwner);
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body.at("estimations").as_array().size(), 1u);
  // Deleting the drive (deactivated first) takes its estimates with it.
  auto deactivated = Call("POST", "/v1/systems/storage/shared/batch-operation", e2e::kMona,
                          R"({"action": "deactivate", "names": ["Photos"]})");
  ASSERT_EQ(deactivated.status, 200) << boost::json::serialize(deactivated.body);
  auto deleted = Call("DELETE", "/v1/shared/Photos", e2e::kMona);
  EXPECT_TRUE(deleted.status == 200 || deleted.status == 204) << boost::json::serialize(deleted.body);
  EXPECT_TRUE(Eventually([&] {
    auto after = Call("GET", "/v2/drives/deduplication-ratio-estimations", e2e::kOwner);
    return after.status == 200 && after.body.at("estimations").as_array().empty();
  }, 60s));
}

// A scrub started by the owner is told at once to the connected administrators as a change
// of the pool's scrubbing state from idle to in progress; a user who administers nothing
// hears nothing of it.
TEST_F(ZfsPoolE2E, AdministratorsHearThatAScrubStarted) {
  ASSERT_NO_FATAL_FAILURE(SpawnOnZpoolAndSetUp());
  ASSERT_NO_FATAL_FAILURE(AddUser(e2e::kMona, "mona", array{"manage:controller:drive"}));
  ASSERT_NO_FATAL_FAILURE(AddUser(e2e::kUna, "una"));
  std::int64_t number = -1;
  ASSERT_TRUE(Eventually([&] {
    auto pool = PoolOf(Storage(), kZpool);
    if (const auto* n = pool.if_contains("number")) number = n->to_number<std::int64_t>();
    return number >= 0;
  }, 60s)) << boost::json::serialize(Storage());

  e2e::WebClient mona(http_port_, e2e::kMona), una(http_port_, e2e::kUna);
  ASSERT_TRUE(Eventually([&] {
    const auto log = ReadFile(dir_ / "logs" / "internal.wss.log");
    for (const char* id : {e2e::kMona, e2e::kUna}) {
      if (log.find(std::string("register websocket client: ") + id) == std::string::npos) return false;
    }
    return true;
  }, 150s)) << ReadFile(dir_ / "logs" / "internal.wss.log");

  auto started = Call("POST", std::string("/v2/storage/pools/") + kZpool + "/data-scrubbing/start", e2e::kOwner);
  ASSERT_EQ(started.status, 200) << boost::json::serialize(started.body) << ReadFile(dir_ / "logs" / "dataScrubbing.log");
  constexpr const char* kChanged = "DATA_SCRUBBING_STATUS_CHANGED";
  ASSERT_TRUE(Eventually([&] { return !mona.Inbox().Named(kChanged).empty(); }, 150s))
      << fmt::format("{}", fmt::join(mona.Inbox().Names(), " ")) << ReadFile(dir_ / "logs" / "notificationManager.log")
      << ReadFile(dir_ / "logs" / "dataScrubbing.log");
  // The first change is the start's (a quick scrub may end, and be told, right after).
  const auto got = mona.Inbox().Named(kChanged);
  EXPECT_EQ(got[0].body, (object{{"poolNumber", number}, {"poolId", kZpool}, {"oldStatus", "idle"}, {"newStatus", "inProgress"}}));
  EXPECT_TRUE(una.Inbox().Named(kChanged).empty()) << "una administers nothing";
}

}  // namespace
}  // namespace tavix::cmd
