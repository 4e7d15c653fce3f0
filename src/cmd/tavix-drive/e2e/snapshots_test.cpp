// End to end: a snapshot setting of a shared drive (every day, every minute, the whole day,
// at most 1) gives scheduled snapshots on tavsim's pool: each run is recorded as
// succeeded, and each run past the maximum replaces the snapshot kept. Through the snapshot routes, a
// manager takes, lists, renames, locks, restores and deletes the snapshots of a shared
// drive, a user those of the own personal drive; a second take while one runs, a take
// while snapshots are paused, a restore on a WORM drive and a user who is no manager are
// refused.
#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "internal/sysevent/query.h"
#include "pellix/database/database.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {
using namespace std::chrono_literals;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;
using e2e::kMona;
using e2e::kUna;

class SnapshotsE2E : public e2e::DrivesE2E {
 protected:
  SnapshotsE2E() : DrivesE2E("e2e_snapshots") {}
  // The pools keep the snapshots' metadata files in a folder of their own.
  void Configure(boost::json::object& config) override { config["snapshot"] = {{"metadataDir", ".snapmeta"}}; }
  std::int64_t Count(const std::string& sql, const std::string& id) {
    auto row = sql_->QueryRow(pellix::Context::Background(), sql, id);
    if (!row || !*row) return -1;
    return *(**row)[0].Int();
  }
  std::string Text(const std::string& sql, const std::string& id) {
    auto row = sql_->QueryRow(pellix::Context::Background(), sql, id);
    if (!row || !*row) return "";
    return std::string((**row)[0].Text());
  }
  // The descriptions of the stored events of a general name, newest first.
  std::vector<std::string> Events(const std::string& name) {
    std::vector<std::string> out;
    auto entries = sysevent::LogQuery(sql_, nullptr).WithGeneralEventNames({name}).WithLimit(1000).Execute();
    if (!entries) return out;
    for (const auto& e : *entries) {
      out.push_back(sysevent::RenderDescription(sysevent::GetEventDefinition(e.Name)->GetDescription(), e.Data));
    }
    return out;
  }
  // A setting that allows manual takes (no schedule, at most 10).
  void AllowTakes(bool personal, const std::string& id, bool paused = false) {
    const std::string table = personal ? "personal_drive_snapshot_settings" : "shared_drive_snapshot_settings";
    const std::string key = personal ? "user_id" : "shared_drive_id";
    ASSERT_TRUE(sql_->Query(pellix::Context::Background(), "DELETE FROM " + table + " WHERE " + key + " = $1::uuid", id));
    ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                            "INSERT INTO " + table + " (id, created_at, updated_at, schedule_interval, schedule_weekdays, "
                            "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, "
                            "max_snapshots, " + key + ") VALUES (gen_random_uuid(), now(), now(), 60, '*', '', '00:00', "
                            "'23:59', false, $2, 10, $1::uuid)",
                            id, paused));
  }
  // The drive's snapshots as the listing route shows them.
  boost::json::array List(const std::string& base, const char* caller) {
    auto a = Call("GET", base, caller);
    EXPECT_EQ(a.status, 200) << boost::json::serialize(a.body);
    if (a.status != 200) return {};
    return a.body.at("data").as_array();
  }
  // Takes a snapshot and waits until the listing shows it; its id.
  std::string TakeAndWait(const std::string& base, const char* caller, const std::string& description) {
    const std::size_t before = List(base, caller).size();
    // The previous take shows in the listing a moment before its task has let the drive
    // go; a take in that moment is refused as concurrent, and tried again.
    Answer a;
    EXPECT_TRUE(Eventually([&] {
      a = Call("POST", base, caller, R"({"description": ")" + description + R"("})");
      return a.status != 409;
    }, 30s));
    EXPECT_EQ(a.status, 200) << boost::json::serialize(a.body);
    std::string id;
    EXPECT_TRUE(Eventually([&] {
      auto all = List(base, caller);
      if (all.size() <= before) return false;
      id = std::string(all.front().at("id").as_string());
      return true;
    }, 60s)) << ReadFile(dir_ / "logs" / "snapshotManager.log");
    return id;
  }
};

TEST_F(SnapshotsE2E, AScheduledSnapshotOfASharedDriveIsTakenAndRecorded) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("pool1"));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna("pool1", &team));
  ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                          "INSERT INTO shared_drive_snapshot_settings (id, created_at, updated_at, schedule_interval, "
                          "schedule_weekdays, schedule_monthdays, schedule_first_run_time, schedule_last_run_time, "
                          "schedule_enable, paused, max_snapshots, shared_drive_id) VALUES (gen_random_uuid(), now(), "
                          "now(), 1, '*', '', '00:00', '23:59', true, false, 1, $1::uuid)",
                          team));
  // The schedules are read when the manager starts.
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Spawn());
  const std::string runs = "SELECT count(*) FROM shared_drive_snapshot_runs WHERE shared_drive_id = $1::uuid AND status = 'succeeded'";
  ASSERT_TRUE(Eventually([&] { return Count(runs, team) >= 1; }, 150s))
      << ReadFile(dir_ / "logs" / "snapshotManager.log") << Stacks();
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drive_snapshot_runs WHERE shared_drive_id = $1::uuid AND trigger <> 'schedule'",
                  team),
            0);
  // The next minute's run, past the maximum, takes the place of the first one's snapshot.
  ASSERT_TRUE(Eventually([&] { return Count(runs, team) >= 2; }, 150s)) << ReadFile(dir_ / "logs" / "snapshotManager.log");
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drive_snapshots WHERE shared_drive_id = $1::uuid", team), 1);
}

// The snapshot settings, views, resources, deletion progress and restore mismatches are
// served by the daemon (none answers 501): a manager stores and reads a shared drive's
// setting, a user is refused, and the views answer.
TEST_F(SnapshotsE2E, SnapshotSettingsAndViewsAreServed) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("pool1"));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna("pool1", &team));
  auto put = Http("PUT", "/v1/snapshot-settings/shared/Team", e2e::kMona,
                  R"({"MaxSnapshots": 7, "Schedule": {"Interval": 60, "Weekdays": "*", "FirstRunTime": "00:00",
                      "LastRunTime": "23:00", "Enable": false}})");
  ASSERT_TRUE(put && put->status == 200) << (put ? put->body : put.error().message());
  auto got = Http("GET", "/v1/snapshot-settings/shared/Team", e2e::kMona);
  ASSERT_TRUE(got && got->status == 200) << (got ? got->body : got.error().message());
  const auto data = boost::json::parse(got->body).at("data");
  EXPECT_EQ(data.at("maxSnapshots"), 7);
  EXPECT_EQ(data.at("sharedDrive").at("id"), boost::json::value(team));
  auto refused = Http("GET", "/v1/snapshot-settings/shared/Team", e2e::kUna);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;
  // The test's configuration sets no day counts: the built-in ones hold (7 days back, 30
  // ahead, at most 31 either way).
  for (const char* path : {"/v1/systems/snapshot", "/v1/systems/snapshot/schedule-overview?pastDays=0&futureDays=0",
                           "/v1/systems/snapshot/schedule-overview/busy-days?futureDays=0", "/v1/snapshot-deletion",
                           "/v1/snapshot-settings/shared", "/v1/snapshot-settings/personal", "/v2/restore/mismatches"}) {
    auto r = Http("GET", path, e2e::kMona);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path << " " << r->body;
  }
  auto within = Http("GET", "/v1/systems/snapshot/schedule-overview/busy-days", e2e::kMona);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->status, 200) << "30 days ahead are within the built-in ceiling: " << within->body;
  auto beyond = Http("GET", "/v1/systems/snapshot/schedule-overview/busy-days?futureDays=32", e2e::kMona);
  ASSERT_TRUE(beyond);
  EXPECT_NE(beyond->status, 200) << "32 days ahead are beyond the built-in ceiling: " << beyond->body;
  auto none = Http("GET", "/v2/restore/mismatches", e2e::kMona);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "[]");
  // A snapshot that does not exist: answered by the route, not the stub.
  auto missing = Http("GET", "/v1/snapshot-resources/snapshot/shared/Team/60000000-0000-4000-8000-000000000001/x", e2e::kMona);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->status, 501) << missing->body;
  auto resolve = Http("POST", "/v2/restore/mismatches/resolve", e2e::kMona, R"({"service": "snapshot", "action": "dismiss"})");
  ASSERT_TRUE(resolve);
  EXPECT_EQ(resolve->status, 404) << resolve->body;
}

TEST_F(SnapshotsE2E, AManagerWorksTheSnapshotsOfASharedDrive) {
  const std::string pool = "6a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool, &team));
  ASSERT_NO_FATAL_FAILURE(AllowTakes(false, team));
  const std::string base = "/v1/snapshots/shared/Team";
  const auto doc = ServiceFolder(pool) / "Team/.data/doc.txt";
  std::filesystem::create_directories(doc.parent_path());
  std::ofstream(doc) << "version 1";

  // Una edits the drive but is no manager.
  EXPECT_EQ(Call("GET", base, kUna).status, 403);
  EXPECT_EQ(Call("POST", base, kUna, R"({"description": "mine"})").status, 403);

  const std::string first = TakeAndWait(base, kMona, "first");
  ASSERT_FALSE(first.empty());
  auto listed = List(base, kMona);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("description").as_string(), "first");
  EXPECT_EQ(listed[0].at("sharedDrive").at("id").as_string(), team);
  // The run is settled once the task ends, just after the row is written.
  EXPECT_TRUE(Eventually([&] {
    return Count("SELECT count(*) FROM shared_drive_snapshot_runs WHERE shared_drive_id = $1::uuid AND trigger = 'manual' "
                 "AND status = 'succeeded'", team) == 1;
  }, 60s));

  EXPECT_TRUE(Eventually([&] { return Events("SnapshotCreated").size() == 1; }, 60s));
  EXPECT_EQ(Events("SnapshotCreated"), std::vector<std::string>{"Mona created a snapshot for Team."});

  // A second take while one is running; the first is answered once it is stored.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_SNAPSHOT_TAKE"}, {"delayMs", 4000}}));
  auto slow = std::async(std::launch::async, [&] { return Call("POST", base, kMona, R"({"description": "slow"})"); });
  EXPECT_TRUE(Eventually([&] {
    return Count("SELECT count(*) FROM shared_drive_snapshot_runs WHERE shared_drive_id = $1::uuid AND "
                 "status = 'in-progress'", team) == 1;
  }, 60s));
  auto second = Call("POST", base, kMona, R"({"description": "second"})");
  EXPECT_EQ(second.status, 409) << boost::json::serialize(second.body);
  EXPECT_EQ(slow.get().status, 200);
  EXPECT_EQ(List(base, kMona).size(), 2u);

  // Rename and lock, then the listing shows both.
  EXPECT_EQ(Call("PATCH", base + "/" + first, kMona, R"({"name": "before-upgrade"})").status, 200);
  EXPECT_EQ(Call("PATCH", base + "/" + first, kMona, R"({"name": "bad name"})").status, 400);
  EXPECT_EQ(Call("PUT", base + "/" + first + "/lock", kMona, R"({"locked": true})").status, 200);
  auto worm = Call("PUT", base + "/" + first + "/lock", kMona, R"({"worm": {"lockKind": "immutable", "action": "add", "retention": "forever"}})");
  EXPECT_EQ(worm.status, 400);
  EXPECT_EQ(worm.body.at("err").at("code").as_string(), "E_WORM_NOT_ENABLED");
  listed = List(base, kMona);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].at("name").as_string(), "before-upgrade");
  EXPECT_TRUE(listed[1].at("locked").as_bool());

  // The restore brings the first version back.
  std::ofstream(doc) << "version 2";
  auto restored = Call("POST", base + "/" + first + "/restorations", kMona);
  EXPECT_EQ(restored.status, 200) << boost::json::serialize(restored.body);
  EXPECT_TRUE(Eventually([&] { return ReadFile(doc) == "version 1"; }, 60s))
      << ReadFile(doc) << ReadFile(dir_ / "logs" / "snapshotManager.log");

  // Paused snapshots refuse a take in the legacy envelope.
  ASSERT_NO_FATAL_FAILURE(AllowTakes(false, team, true));
  auto paused = Call("POST", base, kMona, R"({"description": "paused"})");
  EXPECT_EQ(paused.status, 403) << boost::json::serialize(paused.body);
  EXPECT_EQ(paused.body.at("type").as_string(), "single");
  EXPECT_TRUE(paused.body.at("err").at("msg").as_string().starts_with("snapshot paused: ")) << boost::json::serialize(paused.body);

  // The unlocked snapshot goes; the locked one stays.
  auto newest = std::string(List(base, kMona).front().at("id").as_string());
  EXPECT_EQ(Call("DELETE", base + "/" + newest, kMona).status, 200);
  EXPECT_TRUE(Eventually([&] { return List(base, kMona).size() == 1; }, 60s)) << ReadFile(dir_ / "logs" / "snapshotManager.log");
  EXPECT_TRUE(Eventually([&] { return Events("SnapshotDeleted").size() == 1; }, 60s));
  EXPECT_TRUE(Events("SnapshotDeleted").at(0).starts_with("Mona removed a snapshot (")) << Events("SnapshotDeleted").at(0);
  EXPECT_TRUE(Events("SnapshotDeleted").at(0).ends_with(") from Team.")) << Events("SnapshotDeleted").at(0);
  // The snapshot as it was stored, with its time, not a record made from its id alone.
  EXPECT_EQ(Events("SnapshotDeleted").at(0).find("1970"), std::string::npos) << Events("SnapshotDeleted").at(0);
  EXPECT_EQ(Events("SnapshotRestored"), std::vector<std::string>{"Mona restored a Team snapshot from before-upgrade."});

  // On a WORM drive a restore is refused before anything else happens.
  ASSERT_TRUE(sql_->Query(pellix::Context::Background(), R"(UPDATE shared_drives SET worm = '{"mode":"compliance"}' WHERE id = $1::uuid)",
                          team));
  auto blocked = Call("POST", base + "/" + first + "/restorations", kMona);
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.body.at("err").at("code").as_string(), "E_WORM_RESTORE_BLOCKED");
}

TEST_F(SnapshotsE2E, AUserWorksTheSnapshotsOfTheOwnPersonalDrive) {
  const std::string pool = "7b2e3d4c-5f60-4b7c-9d8e-0f1a2b3c4d5e";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  const std::string mine = Text("SELECT applied_policy_id::text FROM users WHERE id = $1::uuid", kUna);
  ASSERT_FALSE(mine.empty());
  auto activated = Http("POST", "/v1/systems/storage/personal", kMona,
                        fmt::format(R"({{"storageProfile": {{"id": "{}", "quota": 5, "storagePoolId": "{}"}}}})", mine, pool));
  ASSERT_TRUE(activated && activated->status == 200) << (activated ? activated->body : activated.error().message());
  ASSERT_NO_FATAL_FAILURE(AllowTakes(true, kUna));
  const std::string base = "/v1/snapshots/mydrive";
  const auto doc = ServiceFolder(pool) / "homes/una/.data/doc.txt";
  std::filesystem::create_directories(doc.parent_path());
  std::ofstream(doc) << "version 1";

  const std::string first = TakeAndWait(base, kUna, "first");
  ASSERT_FALSE(first.empty());
  // The metadata file lies in the configured folder, made private when the pool became
  // ready, and nothing of it in the drive itself.
  std::error_code ec;
  const auto meta_root = ServiceFolder(pool) / ".snapmeta";
  EXPECT_EQ(std::filesystem::status(meta_root, ec).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(meta_root / "homes/una" / first / "meta.json"); }, 30s))
      << ReadFile(dir_ / "logs" / "snapshotManager.log");
  EXPECT_FALSE(std::filesystem::exists(ServiceFolder(pool) / "homes/una" / first, ec));
  const std::string second = TakeAndWait(base, kUna, "second");
  auto listed = List(base, kUna);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("id").as_string(), second);

  EXPECT_EQ(Call("PATCH", base + "/" + first, kUna, R"({"name": "daily-2024_01.bak"})").status, 200);
  auto worm = Call("PUT", base + "/" + first + "/lock", kUna, R"({"locked": true, "worm": {"lockKind": "none"}})");
  EXPECT_EQ(worm.status, 400);
  EXPECT_EQ(worm.body.at("err").at("code").as_string(), "E_WORM_NOT_ENABLED");
  EXPECT_EQ(Call("PUT", base + "/" + first + "/lock", kUna, R"({"locked": true})").status, 200);
  listed = List(base, kUna);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].at("name").as_string(), "daily-2024_01.bak");
  EXPECT_TRUE(listed[1].at("locked").as_bool());

  std::ofstream(doc) << "version 2";
  auto restored = Call("POST", base + "/" + first + "/restorations", kUna);
  EXPECT_EQ(restored.status, 200) << boost::json::serialize(restored.body);
  EXPECT_TRUE(Eventually([&] { return ReadFile(doc) == "version 1"; }, 60s))
      << ReadFile(doc) << ReadFile(dir_ / "logs" / "snapshotManager.log");
  // The pool's encryption mode list was made when it became ready (nothing is encrypted),
  // and the takes and the restore held the drive in the drive operation center.
  EXPECT_EQ(ReadFile(ServiceFolder(pool) / ".encryption/mode_list.json"),
            "{\"HybridModeDrives\":{\"Personal\":{},\"Shared\":{}},"
            "\"HybridModeSnapshots\":{\"Personal\":{},\"Shared\":{}}}\n");
  const std::string drive = (ServiceFolder(pool) / "homes/una").string();
  EXPECT_TRUE(Eventually([&] {
    const auto log = ReadFile(dir_ / "logs" / "encryptionMigration.log");
    return log.find("drive " + drive + " is now for snapshotTaking") != std::string::npos &&
           log.find("drive " + drive + " is now for snapshotRestoring") != std::string::npos &&
           log.find("drive " + drive + " is released from snapshotRestoring") != std::string::npos;
  }, 30s)) << ReadFile(dir_ / "logs" / "encryptionMigration.log");

  // Only managers delete another user's snapshots.
  EXPECT_EQ(Call("DELETE", "/v1/snapshots/personal/" + std::string(kUna), kUna).status, 403);
  EXPECT_EQ(Call("DELETE", base + "/" + second, kUna).status, 200);
  EXPECT_TRUE(Eventually([&] { return List(base, kUna).size() == 1; }, 60s)) << ReadFile(dir_ / "logs" / "snapshotManager.log");
  // A manager deletes the rest, the locked one only when forced.
  EXPECT_EQ(Call("DELETE", "/v1/snapshots/personal/" + std::string(kUna) + "?force=true", kMona).status, 200);
  EXPECT_TRUE(Eventually([&] { return List(base, kUna).empty(); }, 60s)) << ReadFile(dir_ / "logs" / "snapshotManager.log");
  // Only the manager's deletion of another user's snapshot is an event; the user's own is not.
  EXPECT_TRUE(Eventually([&] { return Events("SnapshotDeleted").size() == 1; }, 60s));
  auto deleted = Events("SnapshotDeleted");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_TRUE(deleted[0].starts_with("Mona removed a Una's personal drive snapshot from ")) << deleted[0];
  EXPECT_TRUE(Events("SnapshotCreated").empty()) << "a personal drive's manual take raises no event";
}

}  // namespace
}  // namespace tavix::cmd
