// End to end on a console of ZFS pools: restoring a shared drive's snapshot first deletes
// the snapshots taken after it, and the web clients hear of it as it goes: everyone that a
// restore may not be started meanwhile, the drive's people how the deletion of the newer
// snapshots progresses, its administrators how many went, and everyone that restores may be
// started again. A snapshot deleted through its route is told to the drive's people as
// its folders leave the deferred deletion.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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
using e2e::kMona;
using e2e::kUna;

constexpr const char* kZpool = "4c2b7e91-8d3a-4f6e-b1c5-7a9d0e2f3b48";
constexpr auto kWait = 150s;

class SnapshotNoticesE2E : public e2e::DrivesE2E {
 protected:
  SnapshotNoticesE2E() : DrivesE2E("e2e_snapshot_notices") {}

  // The daemon on a stored zpool of three disks, with its ZFS backend; waits until the pool
  // is provisioned and the console set up, then adds mona and una.
  void StartOnZpool() {
    auto config = boost::json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["storage"].as_object()["forceZFS"] = true;
    WriteConfig(config);
    ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.set"}, {"key", "stack"}, {"value", "zfs"}}));
    array members;
    for (int i = 1; i <= 3; ++i) {
      const auto by_id = "ata-WD40EFRX_SIM-" + std::to_string(i);
      members.push_back(boost::json::value(by_id));
      ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.add"},
                             {"disk",
                              {{"id", "disk" + std::to_string(i)}, {"slot", i}, {"device", "sd" + std::string(1, 'a' + i - 1)},
                               {"serial", "SIM-" + std::to_string(i)}, {"size", 4000787030016}, {"type", "HDD"},
                               {"byId", by_id}}}}));
    }
    ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.add"},
                           {"pool",
                            {{"id", kZpool}, {"fsType", "zfs"}, {"guid", 5000}, {"totalBytes", 8000000000}, {"usedBytes", 4096},
                             {"vdevs", {{"data", array{object{{"type", "raidz1"}, {"guid", 5001}, {"disks", members}}}}}}}}}));
    ASSERT_NO_FATAL_FAILURE(SeedPoolRow(kZpool));
    ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                            "UPDATE storage_pools SET storage_type = 'zfs', prefer_raid_level = 'raidz1' WHERE id = $1",
                            std::string(kZpool)));
    ASSERT_NO_FATAL_FAILURE(Spawn());
    ASSERT_TRUE(Eventually([&] {
      return ReadFile(dir_ / "logs" / "storageManager.log").find(std::string("provisioned storage pool ") + kZpool +
                                                                 " successfully") != std::string::npos;
    }, kWait)) << ReadFile(dir_ / "logs" / "storageManager.log") << ReadFile(dir_ / "stderr");
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "logs" / "app.log").find("console setup finished") != std::string::npos; },
                           kWait));
    ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                           {"user", {{"id", kMona}, {"username", "mona"}, {"first_name", "Mona"}, {"credential", "Mona-Pass-123"},
                                     {"scopes", array{"manage:controller:drive"}}}}}));
    ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                           {"user", {{"id", kUna}, {"username", "una"}, {"first_name", "Una"}, {"credential", "Una-Pass-123"}}}}));
    ASSERT_TRUE(Eventually([&] { return Users(kMona) == 1 && Users(kUna) == 1; }, kWait))
        << ReadFile(dir_ / "logs" / "userService.log");
  }
  // Manual takes allowed on the shared drive (no schedule, at most 10).
  void AllowTakes(const std::string& team) {
    ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                            "DELETE FROM shared_drive_snapshot_settings WHERE shared_drive_id = $1::uuid", team));
    ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                            "INSERT INTO shared_drive_snapshot_settings (id, created_at, updated_at, schedule_interval, "
                            "schedule_weekdays, schedule_monthdays, schedule_first_run_time, schedule_last_run_time, "
                            "schedule_enable, paused, max_snapshots, shared_drive_id) VALUES (gen_random_uuid(), now(), now(), "
                            "60, '*', '', '00:00', '23:59', false, false, 10, $1::uuid)",
                            team));
  }
  boost::json::array List(const std::string& base) {
    auto a = Call("GET", base, kMona);
    if (a.status != 200 || !a.body.is_object()) return {};
    return a.body.at("data").as_array();
  }
  // Takes a snapshot as mona and waits until the listing shows it; its id.
  std::string TakeAndWait(const std::string& base, const std::string& description) {
    const std::size_t before = List(base).size();
    // A take while the previous one still holds the drive is refused as concurrent.
    Answer a;
    EXPECT_TRUE(Eventually([&] {
      a = Call("POST", base, kMona, R"({"description": ")" + description + R"("})");
      return a.status != 409;
    }, 60s));
    EXPECT_EQ(a.status, 200) << boost::json::serialize(a.body);
    std::string id;
    EXPECT_TRUE(Eventually([&] {
      auto all = List(base);
      if (all.size() <= before) return false;
      id = std::string(all.front().at("id").as_string());
      return true;
    }, kWait)) << ReadFile(dir_ / "logs" / "snapshotManager.log");
    return id;
  }
  void Connect() {
    ASSERT_TRUE(Eventually([&] {
      const auto log = ReadFile(dir_ / "logs" / "internal.wss.log");
      return log.find(std::string("register websocket client: ") + kUna) != std::string::npos &&
             log.find(std::string("register websocket client: ") + kMona) != std::string::npos;
    }, kWait)) << ReadFile(dir_ / "logs" / "internal.wss.log");
  }
  static std::vector<boost::json::value> Bodies(const e2e::WebClient& c, const std::string& name) {
    std::vector<boost::json::value> out;
    for (const auto& g : c.Inbox().Named(name)) out.push_back(g.body);
    return out;
  }
  static std::string Seen(const e2e::WebClient& c) { return fmt::format("{}", fmt::join(c.Inbox().Names(), " ")); }
};

TEST_F(SnapshotNoticesE2E, ARestoreThatDeletesANewerSnapshotIsToldAsItGoes) {
  ASSERT_NO_FATAL_FAILURE(StartOnZpool());
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(kZpool, &team));
  ASSERT_NO_FATAL_FAILURE(AllowTakes(team));
  const std::string base = "/v1/snapshots/shared/Team";
  const std::string first = TakeAndWait(base, "first");
  ASSERT_FALSE(first.empty());
  const std::string second = TakeAndWait(base, "second");
  ASSERT_FALSE(second.empty());
  ASSERT_NE(first, second);
  e2e::WebClient mona(http_port_, kMona), una(http_port_, kUna);
  ASSERT_NO_FATAL_FAILURE(Connect());

  // Restoring the first snapshot deletes the second, which was taken after it.
  Answer restored;
  ASSERT_TRUE(Eventually([&] {
    restored = Call("POST", base + "/" + first + "/restorations", kMona);
    return restored.status != 409;  // the second take may still hold the drive
  }, 60s));
  // On ZFS the restore goes on after the answer.
  ASSERT_EQ(restored.status, 202) << boost::json::serialize(restored.body);
  ASSERT_TRUE(Eventually([&] { return !una.Inbox().Named("DRIVE_SNAPSHOT_RESTORE_TRIGGER_ENABLED").empty(); }, kWait))
      << Seen(una) << ReadFile(dir_ / "logs" / "snapshotManager.log") << ReadFile(dir_ / "logs" / "notificationManager.log");
  ASSERT_TRUE(Eventually([&] { return !mona.Inbox().Named("DRIVE_SNAPSHOT_RESTORE_TRIGGER_ENABLED").empty(); }, kWait))
      << Seen(mona);
  EXPECT_EQ(List(base).size(), 1u);

  // Everyone hears that restores wait, and then that they may start again.
  for (const auto* c : {&mona, &una}) {
    EXPECT_EQ(c->Inbox().Named("DRIVE_SNAPSHOT_RESTORE_TRIGGER_DISABLED").size(), 1u) << Seen(*c);
    EXPECT_EQ(c->Inbox().Named("DRIVE_SNAPSHOT_RESTORE_TRIGGER_ENABLED").size(), 1u) << Seen(*c);
  }
  // The drive's people follow the deletion of the one newer snapshot: none deleted yet, the
  // one deleted with the restore still to come, and the whole done.
  auto progress = [&](std::int64_t remaining, double percent) {
    return boost::json::value{
        {"driveID", team}, {"totalDelCnt", 1}, {"deletingCnt", remaining}, {"progress", percent}};
  };
  const std::vector<boost::json::value> steps{progress(1, 0.0), progress(0, 50.0), progress(0, 100.0)};
  EXPECT_EQ(Bodies(mona, "DRIVE_SNAPSHOT_DELETE_RESTORE_PROGRESS"), steps) << Seen(mona);
  EXPECT_EQ(Bodies(una, "DRIVE_SNAPSHOT_DELETE_RESTORE_PROGRESS"), steps) << Seen(una);
  // The summary of the deletion goes to the administrators only.
  EXPECT_EQ(Bodies(mona, "DRIVE_SNAPSHOTS_DELETED"),
            (std::vector<boost::json::value>{boost::json::value{{"driveID", team}, {"count", 1}}}))
      << Seen(mona);
  EXPECT_TRUE(una.Inbox().Named("DRIVE_SNAPSHOTS_DELETED").empty()) << "una manages no drives: " << Seen(una);
  EXPECT_TRUE(mona.Inbox().Named("DRIVE_SNAPSHOTS_DELETION_FAILED").empty()) << Seen(mona);

  // The order as sent: the trigger first, the deletion's steps, its summary, the final step
  // and the trigger last.
  std::vector<std::string> order;
  for (const auto& n : mona.Inbox().Names()) {
    if (n.starts_with("DRIVE_SNAPSHOT")) order.push_back(n);
  }
  const std::vector<std::string> expected{"DRIVE_SNAPSHOT_RESTORE_TRIGGER_DISABLED", "DRIVE_SNAPSHOT_DELETE_RESTORE_PROGRESS",
                                          "DRIVE_SNAPSHOT_DELETE_RESTORE_PROGRESS",  "DRIVE_SNAPSHOTS_DELETED",
                                          "DRIVE_SNAPSHOT_DELETE_RESTORE_PROGRESS",  "DRIVE_SNAPSHOT_RESTORE_TRIGGER_ENABLED"};
  std::vector<std::string> without_result;
  for (const auto& n : order) {
    if (!n.starts_with("DRIVE_SNAPSHOT_RESTORE_SUCCEEDED") && !n.starts_with("DRIVE_SNAPSHOT_RESTORE_FAILED")) {
      without_result.push_back(n);
    }
  }
  EXPECT_EQ(without_result, expected);
}

TEST_F(SnapshotNoticesE2E, ADeletedSnapshotIsToldAsItsDeferredDeletionEnds) {
  ASSERT_NO_FATAL_FAILURE(StartOnZpool());
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(kZpool, &team));
  ASSERT_NO_FATAL_FAILURE(AllowTakes(team));
  const std::string base = "/v1/snapshots/shared/Team";
  const std::string first = TakeAndWait(base, "first");
  ASSERT_FALSE(first.empty());
  e2e::WebClient mona(http_port_, kMona), una(http_port_, kUna);
  ASSERT_NO_FATAL_FAILURE(Connect());

  Answer deleted;
  ASSERT_TRUE(Eventually([&] {
    deleted = Call("DELETE", base + "/" + first, kMona);
    return deleted.status != 409;  // the take may still hold the drive
  }, 60s));
  ASSERT_EQ(deleted.status, 200) << boost::json::serialize(deleted.body);
  // The drive's people hear that nothing of the drive's snapshot deletions is left, of the
  // one that was announced.
  const auto done = [&](const e2e::WebClient& c) {
    for (const auto& g : c.Inbox().Named("SNAPSHOT_DELETION_STATUS")) {
      const auto* o = g.body.if_object();
      const auto* sd = o ? o->if_contains("sharedDrive") : nullptr;
      if (sd && sd->at("sharedDrive").at("id") == team.c_str() && sd->at("count") == 0) return true;
    }
    return false;
  };
  for (const auto* c : {&mona, &una}) {
    ASSERT_TRUE(Eventually([&] { return done(*c); }, kWait))
        << Seen(*c) << ReadFile(dir_ / "logs" / "snapshotManager.log") << ReadFile(dir_ / "logs" / "notificationManager.log");
  }
  for (const auto& g : una.Inbox().Named("SNAPSHOT_DELETION_STATUS")) {
    const auto& o = g.body.as_object();
    EXPECT_TRUE(o.contains("timestamp")) << g.body;
    if (!o.contains("sharedDrive")) continue;
    const auto& sd = o.at("sharedDrive");
    EXPECT_EQ(sd.at("sharedDrive"), (boost::json::value{{"id", team}, {"name", "Team"}})) << g.body;
    EXPECT_GE(sd.at("total").to_number<std::int64_t>(), 1) << g.body;
    EXPECT_GE(sd.at("total").to_number<std::int64_t>(), sd.at("count").to_number<std::int64_t>()) << g.body;
  }
  EXPECT_TRUE(List(base).empty());
}

}  // namespace
}  // namespace tavix::cmd
