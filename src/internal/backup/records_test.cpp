#include "internal/backup/records.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "internal/backup/service.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/usb/usb.h"
#include "pellix/testing/temp_dir.h"
#include "sim/testing/sim.h"
#include "internal/backup/testing/quiet_options.h"

namespace tavix::backup {
namespace {

namespace db = pellix::database;

constexpr const char* kEditor = "9ffe20a8-70d1-4717-830a-5935c5737f3a";
constexpr const char* kU1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kU2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kD1 = "d1111111-1111-4111-8111-111111111111";
constexpr const char* kD2 = "d2222222-2222-4222-8222-222222222222";
constexpr const char* kG1 = "a1111111-1111-4111-8111-111111111111";
constexpr const char* kP1 = "b1111111-1111-4111-8111-111111111111";
constexpr const char* kP2 = "b2222222-2222-4222-8222-222222222222";
constexpr const char* kP3 = "b3333333-3333-4333-8333-333333333333";

// The configuration service's side: copies its own state file to and from the path.
class FakeSystem final : public data::SystemBackup {
 public:
  pellix::Status DriveBackup(const std::string& path) override {
    std::ofstream(path) << "samba";
    ++backups;
    return pellix::Ok();
  }
  pellix::Status DriveRestore(const std::string&) override {
    ++restores;
    return pellix::Ok();
  }
  int backups = 0, restores = 0;
};

const std::vector<std::string> kTables = {
    "users", "settings", "users_services", "shared_drives", "shared_drives_users_roles", "groups", "groups_users",
    "group_gids", "group_rids", "policies", "policies_users", "policies_groups", "groups_drives_roles", "services",
    "rsync_service_settings", "personal_drive_snapshot_settings", "shared_drive_snapshot_settings",
    "user_notification_configs", "storages", "storage_pools", "raid_groups", "personal_drive_snapshots",
    "shared_drive_snapshots", "data_scrubbing_configs", "remote_backup_accounts", "remote_backup_tavix_devices",
    "remote_backup_tasks", "remote_backup_task_runs", "m365_applications", "m365_backup_tasks",
    "m365_task_service_backup_states", "m365_snapshots", "m365_task_protection_locks"};

class RecordsTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    std::string wipe = "TRUNCATE shadow_user_secrets, key_values";
    for (const auto& t : kTables) wipe += ", " + t;
    ExecScript(wipe + " CASCADE;");
    ExecScript(std::string("INSERT INTO settings (application_id, invoked) VALUES ('") + kG1 + "', true);");
    std::ofstream(dir_.path() / "firmware_backup") << "samba";
  }

  std::shared_ptr<ConfigBackupService> Make(bool set_up, std::function<bool(int)> has_feature = {}) {
    auto svc = std::make_shared<ConfigBackupService>(backuptest::QuietCollaborators(ServiceOptions{.db = Db(),
                                                                    .is_setup = [set_up] { return set_up; },
                                                                    .result_saver = std::make_shared<ResultManager>(nullptr, Db()),
                                                                    .migration_version = 52}));
    svc->Append(NewRecordServices(RecordDeps{.device_id = [] { return std::string("console-a"); },
                                             .system = system_,
                                             .has_hardware_feature = std::move(has_feature)}));
    return svc;
  }
  static std::string Dump(const std::string& table) {
    auto v = Strings("SELECT COALESCE(json_agg(to_jsonb(t) ORDER BY to_jsonb(t)::text)::text, '') FROM " + table + " t");
    return v.empty() ? "" : v[0];
  }
  void Write(std::string_view doc) { std::ofstream(dir_.path() / "config.json") << doc; }
  pellix::Status RestoreDoc(std::string_view doc, bool set_up) {
    Write(doc);
    return Make(set_up)->Restore({.dir = dir_.path().string()});
  }

  std::shared_ptr<FakeSystem> system_ = std::make_shared<FakeSystem>();
  pellix::testing::TempDir dir_;
};

TEST_F(RecordsTest, BackupRestoredIntoEmptyTablesGivesSameRows) {
  ExecScript(std::string() +
             "INSERT INTO users (id, created_at, updated_at, username, status) VALUES ('" + kU1 +
             "', '2026-01-01T00:00:00.123456Z', '2026-01-02T00:00:00Z', 'ann<&>', 'active');"
             "INSERT INTO storage_pools (id, number, prefer_raid_level, storage_type) VALUES ('pool1', 1, 'raid5', 'zfs');"
             "INSERT INTO raid_groups (id, number, storage_pool_id) VALUES ('rg1', 1, 'pool1');"
             "INSERT INTO storages (id) VALUES ('st1');"
             "INSERT INTO shared_drives (id, quota, name, storage_pool_id, worm) VALUES ('" + kD1 +
             "', 10, 'Team', 'pool1', '{\"mode\":\"x\"}');"
             "INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ('" + kD1 + "', '" + kU1 +
             "', '" + kEditor + "');"
             "INSERT INTO groups (id, name, type) VALUES ('" + kG1 + "', 'staff', 'custom');"
             "INSERT INTO groups_users (group_id, user_id) VALUES ('" + kG1 + "', '" + kU1 + "');"
             "INSERT INTO group_gids (group_id, gid, linux_name) VALUES ('" + kG1 + "', 1000500, 'staff');"
             "INSERT INTO group_rids (group_id, rid) VALUES ('" + kG1 + "', 100000500);"
             "INSERT INTO policies (id, name, quota, type) VALUES ('" + kP1 + "', 'p', 5, 'custom');"
             "INSERT INTO policies_users (policy_id, user_id) VALUES ('" + kP1 + "', '" + kU1 + "');"
             "INSERT INTO groups_drives_roles (group_id, drive_id, drive_type, role_id) VALUES ('" + kG1 + "', '" + kD1 +
             "', 'shared', '" + kEditor + "');"
             "INSERT INTO services (id, name, enable) VALUES ('" + kP2 + "', 'smb', true);"
             "INSERT INTO personal_drive_snapshot_settings (id, schedule_interval, schedule_weekdays, schedule_monthdays,"
             " schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, max_snapshots, user_id) VALUES ('" +
             kP3 + "', 1, '', '', '', '', true, false, 2, '" + kU1 + "');"
             "INSERT INTO personal_drive_snapshots (id, name, description, locked, user_id) VALUES ('" + kU2 +
             "', 's1', '', false, '" + kU1 + "');"
             "INSERT INTO data_scrubbing_configs (id, pool_id, schedule_enable, schedule_frequency_months,"
             " schedule_monthdays, schedule_start_date, schedule_first_run_time) VALUES ('" + kD2 +
             "', 'pool1', true, 1, '1', '2026-01-01', '02:00');");
  std::map<std::string, std::string> before;
  for (const auto& t : kTables) before[t] = Dump(t);

  auto svc = Make(false);
  ASSERT_TRUE(svc->Backup({.dir = dir_.path().string(), .timestamp = std::chrono::system_clock::now()}));
  EXPECT_EQ(system_->backups, 1);
  std::string wipe = "TRUNCATE ";
  for (std::size_t i = 0; i < kTables.size(); ++i) wipe += (i ? ", " : "") + kTables[i];
  ExecScript(wipe + " CASCADE;");

  auto st = svc->Restore({.dir = dir_.path().string()});
  ASSERT_TRUE(st) << st.error().message();
  for (const auto& t : kTables) EXPECT_EQ(Dump(t), before[t]) << t;
  EXPECT_EQ(system_->restores, 1);
  EXPECT_EQ(Strings("SELECT value::text FROM key_values WHERE key = 'last_restore_source_console_id'"),
            std::vector<std::string>{"\"console-a\""});
}

TEST_F(RecordsTest, DefaultRowsTakeThisConsolesTimes) {
  const std::string doc = std::string(R"({"version":1,"records":{"groups":[)") +
                          R"({"id":")" + kG1 + R"(","name":"all","type":"default","created_at":"2001-01-01T00:00:00Z","updated_at":"2001-01-01T00:00:00Z"}],)" +
                          R"("policies":[{"id":")" + kP1 + R"(","name":"d","type":"default","created_at":"2001-01-01T00:00:00Z","updated_at":"2001-01-01T00:00:00Z"}]}})";
  auto st = RestoreDoc(doc, false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Strings("SELECT (created_at > '2020-01-01' AND updated_at > '2020-01-01')::text FROM groups"),
            std::vector<std::string>{"true"});
  EXPECT_EQ(Strings("SELECT (created_at > '2020-01-01')::text || ' ' || updated_at::date::text FROM policies"),
            std::vector<std::string>{"true 2001-01-01"});
}

TEST_F(RecordsTest, PoliciesReconcileAfterSetUp) {
  ExecScript(std::string("INSERT INTO policies (id, name, quota, type) VALUES ('") + kP1 + "', 'P1', 1, 'default'), ('" +
             kP2 + "', 'P2', 2, 'custom');");
  const std::string doc = std::string(R"({"version":1,"records":{"policies":[)") + R"({"id":")" + kP1 +
                          R"(","name":"P1","quota":9,"type":"default"},{"id":")" + kP3 + R"(","name":"P3","quota":3,"type":"custom"}]}})";
  auto st = RestoreDoc(doc, true);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Strings("SELECT name || '=' || quota FROM policies ORDER BY name"), (std::vector<std::string>{"P1=9", "P3=3"}));
  // A custom profile present on both keeps the console's values.
  ExecScript(std::string("INSERT INTO policies (id, name, quota, type) VALUES ('") + kP2 + "', 'P2', 2, 'custom');");
  ASSERT_TRUE(RestoreDoc(std::string(R"({"version":1,"records":{"policies":[{"id":")") + kP2 +
                             R"(","name":"P2","quota":77,"type":"custom"}]}})",
                         true));
  EXPECT_EQ(Strings("SELECT name || '=' || quota FROM policies"), (std::vector<std::string>{"P2=2"}));
}

TEST_F(RecordsTest, GroupIdsMoveTheSequencesOn) {
  ASSERT_TRUE(RestoreDoc(std::string(R"({"version":1,"records":{"group_gids":[{"group_id":")") + kG1 +
                             R"(","gid":1000777,"linux_name":"g"}],"group_rids":[{"group_id":")" + kG1 +
                             R"(","rid":1500}]}})",
                         false));
  EXPECT_EQ(Strings("SELECT nextval('groups_gid_seq')::text"), std::vector<std::string>{"1000778"});
  // A value below the sequence's floor leaves it alone instead of failing the restore.
  EXPECT_EQ(Strings("SELECT (nextval('group_rids_seq') >= 100000000)::text"), std::vector<std::string>{"true"});
}

TEST_F(RecordsTest, RolesOfMissingDrivesAreDropped) {
  ExecScript(std::string("INSERT INTO policies (id, name, type) VALUES ('") + kP1 + "', 'p', 'custom');");
  const std::string missing_role = "00000000-0000-4000-8000-000000000009";
  std::string rows;
  auto row = [&](const char* drive, const char* type, const std::string& role) {
    if (!rows.empty()) rows += ",";
    rows += std::string(R"({"group_id":")") + kG1 + R"(","drive_id":")" + drive + R"(","drive_type":")" + type +
            R"(","role_id":")" + role + R"("})";
  };
  row(kD1, "usb", kEditor);        // the drive is restored: kept
  row(kP1, "personal", kEditor);   // a storage profile: kept
  row(kD1, "personal", kEditor);   // no profile with that id: dropped (same key as the first, too)
  row(kD2, "shared", kEditor);     // no such drive: dropped
  row(kP1, "shared", missing_role);  // no such role: dropped
  const std::string doc = std::string(R"({"version":1,"records":{"shared_drives":[{"id":")") + kD1 +
                          R"(","quota":1,"name":"d","type":"shared"}],"groups_drives_roles":[)" + rows + "]}}";
  auto st = RestoreDoc(doc, false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Strings("SELECT drive_type FROM groups_drives_roles ORDER BY drive_type"),
            (std::vector<std::string>{"personal", "usb"}));
}

TEST_F(RecordsTest, UsbDrivesNeedUsbSupport) {
  const std::string doc = std::string(R"({"version":1,"records":{"shared_drives":[{"id":")") + kD1 +
                          R"(","quota":1,"name":"a","type":"shared"},{"id":")" + kD2 + R"(","quota":1,"name":"b","type":"usb"}]}})";
  ASSERT_TRUE(RestoreDoc(doc, false));
  EXPECT_EQ(Strings("SELECT name FROM shared_drives"), std::vector<std::string>{"a"});
}

// A console with USB storage: the simulator's disks, listed by its external-storage tool,
// and the USB drive rows synchronised on the restore's own transaction.
class USBRestoreTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto info = sim_->Ctl({{"cmd", "tools.info"}});
    ASSERT_TRUE(info);
    folder_ = std::string(info->at("folder").as_string());
  }
  void TearDown() override {
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }
  // tools: the tool folders the USB manager runs from (none: every listing fails).
  pellix::Status RestoreOn(std::string_view doc, bool set_up, std::vector<std::string> tools) {
    Write(doc);
    auto usb = std::make_shared<usb::Manager>(usb::Deps{
        .db = Db(), .tools = std::make_shared<const pkg::storage::Tools>(std::move(tools)), .log = pellix::logger::Discard()});
    auto svc = std::make_shared<ConfigBackupService>(backuptest::QuietCollaborators(ServiceOptions{.db = Db(),
                                                                    .is_setup = [set_up] { return set_up; },
                                                                    .result_saver = std::make_shared<ResultManager>(nullptr, Db()),
                                                                    .migration_version = 52}));
    svc->Append(NewRecordServices(RecordDeps{
        .device_id = [] { return std::string("console-a"); },
        .system = system_,
        .has_usb_storage = [] { return true; },
        .sync_usb_drives = [usb](db::Querier& q) { return usb->SyncUSBDriveStatusOn(pellix::Context::Background(), q).error; }}));
    return svc->Restore({.dir = dir_.path().string()});
  }
  std::map<std::string, std::string> Statuses() {
    std::map<std::string, std::string> out;
    for (const auto& row : Strings("SELECT name || ' ' || status FROM shared_drives")) {
      out[row.substr(0, row.find(' '))] = row.substr(row.find(' ') + 1);
    }
    return out;
  }
  static std::string Doc(const std::vector<std::array<std::string, 4>>& drives) {
    boost::json::array rows;
    for (const auto& [id, name, type, status] : drives) {
      rows.push_back({{"id", id}, {"quota", -1}, {"name", name}, {"type", type}, {"status", status}});
    }
    return boost::json::serialize(boost::json::object{{"version", 1}, {"records", {{"shared_drives", rows}}}});
  }

  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::string folder_;
};

TEST_F(USBRestoreTest, UsbRowsFollowTheStorageAttachedNow) {
  ASSERT_TRUE(sim_->Ctl({{"cmd", "usb.plug"},
                         {"disk", {{"path", "/dev/sdb"}, {"vendor", "Acme"}, {"model", "Blade"},
                                   {"children", boost::json::array{{{"path", "/dev/sdb1"}, {"uuid", "V-1"},
                                                                    {"fstype", "exfat"}, {"label", "Trip"}, {"size", 1000}}}}}}}));
  // Backed up while the stick was out and another was in; neither is so now.
  const std::string doc = Doc({{kD1, "Team", "shared", "active"},
                               {usb::DriveID("V-1"), "Trip", "usb", "ejected"},
                               {usb::DriveID("GONE-1"), "Old", "usb", "active"}});
  for (bool set_up : {false, true}) {
    ExecScript("TRUNCATE shared_drives CASCADE;");
    auto st = RestoreOn(doc, set_up, {folder_});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Statuses(), (std::map<std::string, std::string>{{"Team", "active"}, {"Trip", "active"}, {"Old", "ejected"}}))
        << (set_up ? "reconcile" : "replace");
  }
}

TEST_F(USBRestoreTest, AFailedSynchronisationRollsTheRestoreBack) {
  ExecScript(std::string("INSERT INTO shared_drives (id, quota, name, status) VALUES ('") + kD2 + "', -1, 'Kept', 'active');");
  const std::string doc = Doc({{kD1, "Team", "shared", "active"}, {usb::DriveID("V-1"), "Trip", "usb", "active"}});
  for (bool set_up : {false, true}) {
    auto st = RestoreOn(doc, set_up, {"/nonexistent-tool-folder"});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("sync usb drive status failed: list usb storage failed"), std::string::npos)
        << st.error().message();
    EXPECT_EQ(Statuses(), (std::map<std::string, std::string>{{"Kept", "active"}})) << (set_up ? "reconcile" : "replace");
  }
}

TEST_F(RecordsTest, SnapshotLimits) {
  const std::string settings = std::string(R"("personal_drive_snapshot_settings":[{"id":")") + kP3 +
                               R"(","schedule_interval":1,"schedule_weekdays":"","schedule_monthdays":"","schedule_first_run_time":"","schedule_last_run_time":"","schedule_enable":true,"paused":false,"max_snapshots":MAX,"user_id":")" +
                               kU1 + R"("}])";
  auto snap = [](const char* id, const char* user) {
    return std::string(R"({"id":")") + id + R"(","name":"s","description":"","locked":false,"user_id":")" + user + R"("})";
  };
  const std::string snapshots = R"("personal_drive_snapshots":{"Timestamp":"2026-01-01T00:00:00.5Z","Snapshots":[)" +
                                snap(kP1, kU1) + "," + snap(kP2, kU1) + "]}";
  struct Case {
    std::string max;
    std::string snaps;
    std::string error;  // "" when the restore succeeds
  };
  const Case cases[] = {
      {"2", snapshots, ""},
      {"1", snapshots, "snapshot count exceeds the limit"},
      {"2", R"("personal_drive_snapshots":{"Snapshots":[)" + snap(kP1, kU2) + "]}", "drive doesn't have snapshot setting"},
      {"2", R"("personal_drive_snapshots":[])", "no valid data"},
      {"2", R"("personal_drive_snapshots":{"Timestamp":"yesterday","Snapshots":[]})", "no valid data"},
      {"2", R"("personal_drive_snapshots":null)", ""},
  };
  for (const auto& c : cases) {
    auto s = settings;
    s.replace(s.find("MAX"), 3, c.max);
    auto st = RestoreDoc(R"({"version":1,"records":{)" + s + "," + c.snaps + "}}", false);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.snaps << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.snaps;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST_F(RecordsTest, AfterSetUpSchedulesAreEmptiedThenRefilled) {
  const std::string scrub = std::string(R"("data_scrubbing":[{"table":"data_scrubbing_configs","rows":[{"id":")") + kD2 +
                            R"(","pool_id":"pool9","schedule_enable":true,"schedule_frequency_months":1,"schedule_monthdays":"1","schedule_start_date":"x","schedule_first_run_time":"y"}]}])";
  ExecScript(std::string("INSERT INTO data_scrubbing_configs (id, pool_id, schedule_enable, schedule_frequency_months,"
                         " schedule_monthdays, schedule_start_date, schedule_first_run_time) VALUES ('") +
             kD1 + "', 'pool1', true, 1, '1', 'a', 'b');");
  ASSERT_TRUE(RestoreDoc(R"({"version":1,"records":{)" + scrub + "}}", true));
  EXPECT_EQ(Strings("SELECT pool_id FROM data_scrubbing_configs"), std::vector<std::string>{"pool9"});
  // A best-effort failure leaves the table empty and the restore partial.
  const std::string bad = R"("data_scrubbing":[{"table":"data_scrubbing_configs","rows":[{"id":"nope"}]}])";
  auto st = RestoreDoc(R"({"version":1,"records":{)" + bad + "}}", true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), brevane::backup::kErrPartialRestore));
  EXPECT_TRUE(Strings("SELECT pool_id FROM data_scrubbing_configs").empty());
  EXPECT_EQ(Strings("SELECT is_success::text || ' ' || error_message FROM system_restore_results ORDER BY created_at DESC LIMIT 1"),
            std::vector<std::string>{"true partial restore"});
}

TEST_F(RecordsTest, ISCSITablesAreRestoredOnlyOnHardwareThatServesISCSI) {
  const std::vector<std::string> tables = {"iscsi_luns", "iscsi_targets", "iscsi_target_portals", "iscsi_target_acls",
                                           "iscsi_target_luns"};
  ExecScript(
      "DELETE FROM iscsi_luns; DELETE FROM iscsi_targets;"
      "INSERT INTO iscsi_luns (id, name, drive_name, storage_pool_id, quota_gb, provision_type, data_sync, record_size,"
      " compression_level) VALUES ('1a000000-0000-4000-8000-000000000001', 'vol', 'd1', 'pool1', 10, 'thin', 'standard',"
      " '16K', 'default');"
      "INSERT INTO iscsi_targets (id, name, iqn, enabled) VALUES ('9a000000-0000-4000-8000-000000000001', 'hg',"
      " 'iqn.2025-01.com.example:t', true);"
      "INSERT INTO iscsi_target_portals (target_id, ip_address, port) VALUES ('9a000000-0000-4000-8000-000000000001',"
      " '10.0.0.2', 3260);"
      "INSERT INTO iscsi_target_acls (target_id, iqn, os_type) VALUES ('9a000000-0000-4000-8000-000000000001',"
      " 'iqn.x:a', 'linux');"
      "INSERT INTO iscsi_target_luns (target_id, lun_id, logical_index) VALUES ('9a000000-0000-4000-8000-000000000001',"
      " '1a000000-0000-4000-8000-000000000001', 0);");
  std::map<std::string, std::string> before;
  for (const auto& t : tables) before[t] = Dump(t);
  const auto has3 = [](int f) { return f == kISCSIHardwareFeature; };

  // The section is written on every console, also one without the feature.
  ASSERT_TRUE(Make(false)->Backup({.dir = dir_.path().string(), .timestamp = std::chrono::system_clock::now()}));
  ExecScript("DELETE FROM iscsi_luns; DELETE FROM iscsi_targets;");
  ASSERT_TRUE(Make(false, has3)->Restore({.dir = dir_.path().string()}));
  for (const auto& t : tables) EXPECT_EQ(Dump(t), before[t]) << t;

  // Without the feature a restore leaves the tables as they are.
  ExecScript("DELETE FROM iscsi_luns; DELETE FROM iscsi_targets;");
  ASSERT_TRUE(Make(false, [](int) { return false; })->Restore({.dir = dir_.path().string()}));
  for (const auto& t : tables) EXPECT_EQ(Dump(t), "") << t;
}

TEST_F(RecordsTest, TableDumpNamingAnotherTableChangesNothing) {
  ExecScript(std::string("INSERT INTO users (id, username) VALUES ('") + kU1 + "', 'keep');");
  const std::string doc = R"({"version":1,"records":{"m365_backup":[{"table":"m365_snapshots","rows":[]},{"table":"users","rows":[]}]}})";
  auto st = RestoreDoc(doc, false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("restore table users failed"), std::string::npos) << st.error().message();
  EXPECT_EQ(Strings("SELECT username FROM users"), std::vector<std::string>{"keep"});
}

TEST_F(RecordsTest, LegacyNotificationKeysWin) {
  const std::string doc = std::string(R"({"version":1,"records":{"user_notification_configs":[{"id":")") + kP1 +
                          R"(","user_id":")" + kU1 +
                          R"(","scheduled_drive_snapshot_failed_storage_full":1,"scheduled_shared_drive_snapshot_failed_storage_full":3}]}})";
  auto st = RestoreDoc(doc, false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Strings("SELECT scheduled_drive_snapshot_failed_storage_full::text FROM user_notification_configs"),
            std::vector<std::string>{"3"});
}

TEST_F(RecordsTest, ConsoleIdentityKeepsFirstCreationTime) {
  ASSERT_TRUE(RestoreDoc(R"({"version":1,"records":{"console_identity":{"consoleDeviceId":"one"}}})", false));
  ExecScript("UPDATE key_values SET created_at = '2001-01-01', updated_at = '2001-01-01';");
  ASSERT_TRUE(RestoreDoc(R"({"version":1,"records":{"console_identity":{"consoleDeviceId":""}}})", false));
  EXPECT_EQ(Strings("SELECT value::text FROM key_values"), std::vector<std::string>{"\"one\""});
  ASSERT_TRUE(RestoreDoc(R"({"version":1,"records":{"console_identity":{"consoleDeviceId":"two"}}})", false));
  EXPECT_EQ(Strings("SELECT value::text || ' ' || created_at::date::text || ' ' || (updated_at > '2020-01-01')::text FROM key_values"),
            std::vector<std::string>{"\"two\" 2001-01-01 true"});
}

TEST_F(RecordsTest, FirmwareFileMustBeThere) {
  std::filesystem::remove(dir_.path() / "firmware_backup");
  auto st = RestoreDoc(R"({"version":1})", false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), pellix::kNotFound)) << st.error().message();
  std::ofstream(dir_.path() / "firmware_backup") << "x";
  ASSERT_TRUE(RestoreDoc(R"({"version":1})", false));
  EXPECT_EQ(system_->restores, 1);
}

TEST_F(RecordsTest, RemoteBackupMergeKeepsConsoleRowsAndRenamesClashes) {
  const char* kAcc = "c1111111-1111-4111-8111-111111111111";
  const char* kT1 = "e1111111-1111-4111-8111-111111111111";  // on both
  const char* kT2 = "e2222222-2222-4222-8222-222222222222";  // the console's own
  const char* kT3 = "e3333333-3333-4333-8333-333333333333";  // new
  auto task = [](const char* id, const char* name) {
    return std::string("('") + id + "', '" + name +
           "', 'ssh', '1.2.3.4', 22, 'u', 1, '', '', '', '', true, false, '', '', false, false, false)";
  };
  ExecScript("INSERT INTO remote_backup_tasks (id, name, remote_type, remote_ip, remote_port, remote_username,"
             " schedule_interval, schedule_weekdays, schedule_monthdays, schedule_first_run_time, schedule_last_run_time,"
             " schedule_enable, keep_destination_data, source_dirs, destination_dir, destination_dir_conflicted,"
             " destination_dir_rename_required, destination_dir_rename_skipped) VALUES " +
             task(kT1, "Mine") + ", " + task(kT2, "Nightly") + ";");
  auto row = [](const char* id, const char* name) {
    return std::string(R"({"id":")") + id + R"(","name":")" + name +
           R"(","remote_type":"ssh","remote_ip":"9.9.9.9","remote_port":22,"remote_username":"u","schedule_interval":1,"schedule_weekdays":"","schedule_monthdays":"","schedule_first_run_time":"","schedule_last_run_time":"","schedule_enable":true,"keep_destination_data":false,"source_dirs":"","destination_dir":"","destination_dir_conflicted":false,"destination_dir_rename_required":false,"destination_dir_rename_skipped":false,"storage_usage":5})";
  };
  auto run = [](const char* id, const char* task_id) {
    return std::string(R"({"id":")") + id + R"(","task_id":")" + task_id + R"(","status":"in-progress"})";
  };
  const std::string doc =
      std::string(R"({"version":1,"records":{"remote_backup":[)") +
      R"({"table":"remote_backup_tasks","rows":[)" + row(kT1, "Nightly") + "," + row(kT3, "Nightly") + "]}," +
      R"({"table":"remote_backup_task_runs","rows":[)" + run(kAcc, kT1) + "," + run(kP1, kT3) + "]}," +
      R"({"table":"something_else","rows":[]}]}})";
  auto st = RestoreDoc(doc, true);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Strings("SELECT id::text || ' ' || name || ' ' || remote_ip || ' ' || COALESCE(storage_usage::text, '-') "
                    "FROM remote_backup_tasks ORDER BY id"),
            (std::vector<std::string>{std::string(kT1) + " Nightly (2) 9.9.9.9 -", std::string(kT2) + " Nightly 1.2.3.4 -",
                                      std::string(kT3) + " Nightly (3) 9.9.9.9 -"}));
  EXPECT_EQ(Strings("SELECT task_id::text || ' ' || status FROM remote_backup_task_runs"),
            std::vector<std::string>{std::string(kT3) + " failed"});
}

// A console whose deleted task left its runs behind (as consoles did before a deletion
// took them) restores a backup that holds the task and those runs.
TEST_F(RecordsTest, RemoteBackupMergeSkipsRunsAlreadyOnTheConsole) {
  const char* kT = "e4444444-4444-4444-8444-444444444444";     // deleted here, in the backup
  const char* kLeft = "f1111111-1111-4111-8111-111111111111";  // its run, left on the console
  const char* kNew = "f2222222-2222-4222-8222-222222222222";   // its run, only in the backup
  ExecScript(std::string("INSERT INTO remote_backup_task_runs (id, task_id, status) VALUES ('") + kLeft + "', '" + kT +
             "', 'successful');");
  const std::string task = std::string(R"({"id":")") + kT +
      R"(","name":"Weekly","remote_type":"ssh","remote_ip":"9.9.9.9","remote_port":22,"remote_username":"u","schedule_interval":1,"schedule_weekdays":"","schedule_monthdays":"","schedule_first_run_time":"","schedule_last_run_time":"","schedule_enable":true,"keep_destination_data":false,"source_dirs":"","destination_dir":"","destination_dir_conflicted":false,"destination_dir_rename_required":false,"destination_dir_rename_skipped":false})";
  auto run = [&](const char* id, const char* status) {
    return std::string(R"({"id":")") + id + R"(","task_id":")" + kT + R"(","status":")" + status + R"("})";
  };
  const std::string doc = std::string(R"({"version":1,"records":{"remote_backup":[)") +
                          R"({"table":"remote_backup_tasks","rows":[)" + task + "]}," +
                          R"({"table":"remote_backup_task_runs","rows":[)" + run(kLeft, "failed") + "," +
                          run(kNew, "in-progress") + "]}]}})";
  auto st = RestoreDoc(doc, true);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Strings("SELECT name FROM remote_backup_tasks"), std::vector<std::string>{"Weekly"});
  EXPECT_EQ(Strings("SELECT id::text || ' ' || status FROM remote_backup_task_runs ORDER BY id"),
            (std::vector<std::string>{std::string(kLeft) + " successful", std::string(kNew) + " failed"}));
}

// Record services made without the console's identity or the configuration service are
// refused by name: the console-identity and system sections would be written empty.
TEST(RecordDeps, WithoutDeviceIdOrSystemIsRefusedByName) {
  const auto system = std::make_shared<FakeSystem>();
  for (const auto& [member, deps] : std::vector<std::pair<std::string, RecordDeps>>{
           {"device_id", RecordDeps{.system = system}},
           {"system", RecordDeps{.device_id = [] { return std::string("console-a"); }}},
       }) {
    try {
      (void)NewRecordServices(deps);
      ADD_FAILURE() << member << ": services made";
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("backup::RecordDeps." + member + " is required"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tavix::backup
