// End to end: the daemon builds remote backup against a real rclone remote-control daemon
// and stops its worker in order; a drive manager backs a folder of one shared drive up
// into another drive of the console through the routes and a real rclone run, and a
// second run copies what changed; without the remote-control daemon's login remote backup
// stays off and the daemon still starts. A run into a folder that is gone fails and
// names it by its drive. The data-retention clean-up takes the runs' logs
// last of its services. A pull from an rsync daemon runs in the control group the
// configuration service puts it in. The folder picker of a local destination shows the
// write-once mode of the drives that have one.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "cmd/tavix-drive/e2e/remote_backup_fixture_test.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"
#include "pkg/rclone/config.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

class RemoteBackupE2E : public e2e::DrivesE2E {
 protected:
  RemoteBackupE2E() : DrivesE2E("e2e_remote_backup") {}

  // The written configuration with the section "remoteBackup" for the test's rclone daemon.
  void AddRemoteBackup(bool with_login = true, std::optional<fs::path> log_dir = std::nullopt) {
    ASSERT_TRUE(rcd_.up) << "rclone rcd did not answer";
    auto config = boost::json::parse(ReadFile(dir_ / "config.json")).as_object();
    e2e::AddRemoteBackupSection(config, rcd_, dir_, log_dir.value_or(dir_ / "rb-logs"), with_login);
    WriteConfig(config);
  }

  remotebackup::testing::RcloneDaemon rcd_;
};

TEST_F(RemoteBackupE2E, TheEngineStartsWithTheDaemonAndItsWorkerStopsInOrder) {
  ASSERT_NO_FATAL_FAILURE(AddRemoteBackup());
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f21"));
  StopDaemon();
  const std::string app = ReadFile(dir_ / "logs" / "app.log");
  EXPECT_NE(app.find("stopping remote backup worker..."), std::string::npos) << app;
  EXPECT_EQ(ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log").find("remote backup is off"), std::string::npos);
}

// The runs' log folders on a pool are part of the data-retention clean-up: when the pool
// is ready, logs of runs that are no task's newest run go.
TEST_F(RemoteBackupE2E, TheDataRetentionCleanUpRemovesOldRunLogsOnThePool) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f27";
  const fs::path logs = ServiceFolder(pool) / "rb-logs";
  ASSERT_NO_FATAL_FAILURE(AddRemoteBackup(true, logs));
  const fs::path stale = logs / "3c9d2a1e-7b4f-4c2d-9e8a-5f6b7c8d9e77";
  const fs::path junk = logs / "not-a-run";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool, [&] {
    fs::create_directories(stale);
    std::ofstream(stale / "rclone.log") << "old run";
    std::ofstream(junk) << "junk";
  }));
  const auto log = [&] { return ReadFile(dir_ / "logs" / "cleanup.log") + ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log"); };
  EXPECT_TRUE(Eventually([&] { return !fs::exists(stale) && !fs::exists(junk); }, std::chrono::seconds(120))) << log();
  EXPECT_TRUE(fs::exists(logs)) << "the folder itself stays";
}

// The clean services of a data-retention run, in the order the run takes them (which is
// also the order a pool over its limit is pruned in): the streams, the download archives,
// the upload store, the thumbnails, the remote backup runs.
TEST_F(RemoteBackupE2E, TheDataRetentionCleanUpTakesItsServicesInOrder) {
  ASSERT_NO_FATAL_FAILURE(AddRemoteBackup());
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f28"));
  const auto services = [&] {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_ / "logs" / "cleanup.log"));
    constexpr std::string_view kLine = "clean service ";
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(kLine);
      if (at == std::string::npos || line.find("failed to clean service") != std::string::npos) continue;
      std::string name = line.substr(at + kLine.size());
      // A structured line may carry more after the name.
      if (const auto end = name.find_first_of("\"\t"); end != std::string::npos) name.resize(end);
      out.push_back(std::move(name));
      if (out.back() == "remote backup") break;  // the first run's last
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !services().empty() && services().back() == "remote backup"; },
                         std::chrono::seconds(150)))
      << ReadFile(dir_ / "logs" / "cleanup.log");
  EXPECT_EQ(services(), (std::vector<std::string>{"streaming", "archive", "upload", "thumbnail", "remote backup"}))
      << ReadFile(dir_ / "logs" / "cleanup.log");
}

TEST_F(RemoteBackupE2E, TheConsolesRsyncServerIsSwitchedOnAndGetsItsAccount) {
  ASSERT_NO_FATAL_FAILURE(AddRemoteBackup());
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f24"));
  auto got = Call("GET", "/v2/services/rsync/settings", e2e::kMona);
  ASSERT_EQ(got.status, 200) << boost::json::serialize(got.body);
  EXPECT_EQ(got.body, boost::json::parse(R"({"enable": false, "rsyncAccount": null})"));
  EXPECT_EQ(Call("PATCH", "/v2/services/rsync/settings", e2e::kMona,
                 R"({"rsyncAccount": {"username": "puller", "password": "Pull-Pass-1234"}})")
                .status,
            204);
  EXPECT_EQ(Call("PUT", "/v2/services/rsync/settings", e2e::kMona, R"({"enable": true})").status, 204);
  got = Call("GET", "/v2/services/rsync/settings", e2e::kMona);
  EXPECT_EQ(got.body, boost::json::parse(R"({"enable": true, "rsyncAccount": {"username": "puller"}})"))
      << ReadFile(dir_ / "logs" / "rsyncService.log");
  // A user who manages nothing sees nothing of it.
  EXPECT_EQ(Call("GET", "/v2/services/rsync/settings", e2e::kUna).status, 403);
  // The password went to the configuration service only.
  EXPECT_EQ(ReadFile(dir_ / "logs" / "rsyncService.log").find("Pull-Pass-1234"), std::string::npos);
}

// A configuration export and its import keep the rsync server's account: the account is
// a system user of the console, which the import's reconciliation finds and keeps.
TEST_F(RemoteBackupE2E, AConfigurationImportKeepsTheRsyncAccount) {
  ASSERT_NO_FATAL_FAILURE(AddRemoteBackup());
  const fs::path exchange = fs::path(sim_->sandbox()) / "exchange";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f24", [&] {
    auto config = boost::json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["tavcore"].as_object()["exchangeRoot"] = exchange.string();
    WriteConfig(config);
  }));
  ASSERT_EQ(Call("PATCH", "/v2/services/rsync/settings", e2e::kMona,
                 R"({"rsyncAccount": {"username": "puller", "password": "Pull-Pass-1234"}})")
                .status,
            204);
  ASSERT_EQ(Call("PUT", "/v2/services/rsync/settings", e2e::kMona, R"({"enable": true})").status, 204);
  // The console's routes answer callers on the loopback without a user.
  const auto console = [&](const std::string& what, const fs::path& dir) {
    pellix::http::httptest::ClientOptions o{.headers = {{"Content-Type", "application/json"}}};
    o.body = boost::json::serialize(boost::json::object{{"dir", dir.string()}});
    o.timeout = std::chrono::minutes(3);
    return pellix::http::httptest::Do("POST", fmt::format("http://127.0.0.1:{}/api/tavcore/backup/{}", http_port_, what), o);
  };
  const fs::path dir = exchange / "config-1";
  fs::create_directories(dir);
  auto exported = console("export", dir);
  ASSERT_TRUE(exported) << exported.error().message();
  ASSERT_EQ(exported->status, 200) << exported->body;
  auto imported = console("import", dir);
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_EQ(imported->status, 200) << imported->body;
  const auto log = [&] { return ReadFile(dir_ / "logs" / "rsyncService.log"); };
  ASSERT_TRUE(Eventually([&] { return log().find("post restore: rsync is enabled") != std::string::npos; },
                         std::chrono::seconds(150)))
      << log();
  ASSERT_TRUE(Eventually([&] {
    const std::string l = log();
    return l.find("exists on system, keeping") != std::string::npos || l.find("removing stale") != std::string::npos;
  }, std::chrono::seconds(150))) << log();
  EXPECT_EQ(log().find("removing stale rsync user"), std::string::npos) << log();
  auto got = Call("GET", "/v2/services/rsync/settings", e2e::kMona);
  EXPECT_EQ(got.body, boost::json::parse(R"({"enable": true, "rsyncAccount": {"username": "puller"}})")) << log();
}

TEST_F(RemoteBackupE2E, WithoutTheRemoteControlLoginRemoteBackupIsOff) {
  ASSERT_NO_FATAL_FAILURE(AddRemoteBackup(/*with_login=*/false));
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f22"));
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log").find("remote backup is off") != std::string::npos;
  }));
  StopDaemon();
  EXPECT_EQ(ReadFile(dir_ / "logs" / "app.log").find("stopping remote backup worker..."), std::string::npos);
}

// A task onto a peer console's drive asks the peer, through the cloud's direct messages,
// whether that drive is write-once: a mirroring task (destination data not kept) onto
// such a drive is refused; a drive that is not, a task that keeps the destination's data,
// and a peer that cannot be asked let the task through the check (the peer's shares are
// not reachable here, so the creation then stops at the destination listing).
TEST_F(RemoteBackupE2E, APeerConsolesWriteOnceDriveRefusesAMirroringTask) {
  ASSERT_NO_FATAL_FAILURE(AddRemoteBackup());
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f29";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  fs::create_directories(ServiceFolder(pool) / "Team/.data/docs");
  // The drive manager's console account carries a single-sign-on id.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.update"}, {"id", e2e::kMona}, {"fields", {{"sso_uuid", "sso-mona"}}}}));
  // The peer console's shares as a prepared destination of this console.
  const std::string peer = "peer-console-1";
  pkg::rclone::RawConfig raw;
  raw["type"] = std::string(pkg::rclone::kRemoteTypeSMB);
  raw["host"] = "127.0.0.1";
  raw["port"] = "1";
  raw["user"] = "mona";
  raw["pass"] = "Peer-Pass-1";
  raw[std::string(pkg::rclone::kParamDeviceID)] = peer;
  ASSERT_TRUE(rcd_.client->CreateConfig(pellix::Context::Background(), "peer-dest", raw,
                                        {pkg::rclone::WithCreateConfigObscure()}));

  constexpr std::string_view kRefused = "overwrite is not allowed on a WORM destination drive";
  const auto log = [&] { return ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log"); };
  const auto count = [&](std::string_view what) {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  struct Row {
    std::string what;
    std::string drive;
    boost::json::object peer_says;  // the tavcore.drivestate request's answer part
    bool keep;
    bool refused;
  };
  const boost::json::object worm{{"state", {{"worm", {{"mode", "compliance"}}}}}};
  const std::vector<Row> rows = {
      {"write-once drive, mirroring", "Vault", worm, false, true},
      {"plain drive", "Plain", {{"state", boost::json::object{}}}, false, false},
      {"write-once drive, destination data kept", "Kept", worm, true, false},
      {"peer cannot be asked", "Away", {{"status", 503}}, false, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    boost::json::object set{{"cmd", "tavcore.drivestate"}, {"deviceId", peer}, {"driveName", row.drive}};
    for (const auto& [k, v] : row.peer_says) set[k] = v;
    ASSERT_TRUE(sim_->Ctl(set));
    const std::size_t listed = count("check destination conflict");
    auto created = Call("POST", "/v1/remote-backup/tasks", e2e::kMona,
                        fmt::format(R"({{"name": "to-peer-{}", "schedule": {{"weekdays": "1", "firstRunTime": "02:00", "lastRunTime": "02:00", "enable": false}},
                                        "remote": {{"id": "peer-dest"}}, "sourceDirs": ["/shared/Team/docs"],
                                        "destinationDir": "{}/backups", "keepDestinationData": {}}})",
                                    ++n, row.drive, row.keep));
    const std::string body = boost::json::serialize(created.body);
    if (row.refused) {
      EXPECT_GE(created.status, 400) << body;
      EXPECT_NE(body.find(kRefused), std::string::npos) << created.status << " " << body << log();
      EXPECT_TRUE(Eventually([&] {
        return log().find(fmt::format("(dst \"{}/backups\"): {}", row.drive, kRefused)) != std::string::npos;
      })) << log();
      continue;
    }
    EXPECT_EQ(body.find(kRefused), std::string::npos) << body;
    // Past the check, the creation went on to list the destination on the peer (whose
    // unreachable shares may keep the answer past the client's patience).
    EXPECT_TRUE(Eventually([&] { return (created.status >= 200 && created.status < 300) || count("check destination conflict") > listed; },
                           std::chrono::seconds(150)))
        << created.status << " " << body << log();
  }
  // The peer that could not be asked is named in a warning.
  EXPECT_TRUE(Eventually([&] {
    return log().find(fmt::format("worm dst probe failed for device {} drive \"Away\", proceeding: ", peer)) != std::string::npos;
  })) << log();
  // Every row but the one that kept the destination's data asked the peer about its drive.
  auto asked = sim_->Ctl({{"cmd", "tavcore.requests"}});
  ASSERT_TRUE(asked) << asked.error().message();
  const auto member = [](const boost::json::value& v, std::string_view key) -> const boost::json::value& {
    static const boost::json::value kNull;
    const auto* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
    return m != nullptr ? *m : kNull;
  };
  const auto text = [](const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); };
  std::vector<std::string> drives;
  const boost::json::value record(*asked);
  ASSERT_TRUE(member(record, "requests").is_array()) << boost::json::serialize(record);
  for (const auto& r : member(record, "requests").as_array()) {
    const auto& b = member(r, "body");
    const auto& payload = member(b, "payload");
    if (text(member(payload, "Type")) != "remote-backup:drive-state") continue;
    EXPECT_EQ(text(member(b, "deviceId")), peer);
    EXPECT_EQ(text(member(b, "userSsoId")), "sso-mona");
    EXPECT_EQ(member(member(payload, "Data"), "aspects"), (boost::json::array{"worm"}));
    const auto& names = member(member(payload, "Data"), "driveNames");
    ASSERT_TRUE(names.is_array()) << boost::json::serialize(b);
    for (const auto& d : names.as_array()) drives.push_back(text(d));
  }
  EXPECT_EQ(drives, (std::vector<std::string>{"Vault", "Plain", "Away"}));
}

// The top of a local destination's folder picker lists the drives the user can write to,
// each write-once drive with its mode, so that the web client can warn before a mirroring
// backup into it.
TEST_F(RemoteBackupE2E, TheLocalDestinationListsTheDrivesWithTheirWriteOnceMode) {
  ASSERT_NO_FATAL_FAILURE(AddRemoteBackup());
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f31";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool, &team));
  auto plain = Call("POST", "/v1/shared", e2e::kMona, fmt::format(R"({{"name": "Plain", "quota": 5, "storagePoolId": "{}", "members": []}})", pool));
  ASSERT_EQ(plain.status, 201) << boost::json::serialize(plain.body);
  const std::string plain_id(plain.body.at("data").at("id").as_string());
  ASSERT_TRUE(sql_->Query(pellix::Context::Background(), R"(UPDATE shared_drives SET worm = '{"mode":"compliance"}' WHERE id = $1::uuid)",
                          team));

  auto connected = Call("POST", "/v1/systems/remote-backup/connect", e2e::kMona, R"({"type": "local"})");
  ASSERT_EQ(connected.status, 200) << boost::json::serialize(connected.body);
  const std::string remote(connected.body.at("data").at("remoteId").as_string());
  auto listed = Call("GET", "/v1/systems/remote-backup/destinations/" + remote + "/", e2e::kMona);
  ASSERT_EQ(listed.status, 200) << boost::json::serialize(listed.body) << ReadFile(dir_ / "logs" / "remoteBackupLocalServerManager.log");
  std::map<std::string, boost::json::object> by_path;
  for (const auto& e : listed.body.at("data").as_array()) by_path[std::string(e.at("path").as_string())] = e.as_object();
  ASSERT_TRUE(by_path.contains(team)) << boost::json::serialize(listed.body);
  ASSERT_TRUE(by_path.contains(plain_id)) << boost::json::serialize(listed.body);
  EXPECT_EQ(by_path[team].at("name"), "Team");
  ASSERT_TRUE(by_path[team].contains("worm")) << boost::json::serialize(listed.body);
  EXPECT_EQ(by_path[team].at("worm"), (boost::json::object{{"mode", "compliance"}}));
  EXPECT_FALSE(by_path[plain_id].contains("worm")) << boost::json::serialize(listed.body);
}

// The files below a folder, by path relative to it, with their contents.
std::map<std::string, std::string> FilesBelow(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = ReadFile(it->path());
  }
  return out;
}

TEST_F(RemoteBackupE2E, AManagerBacksAFolderUpIntoAnotherDriveAndASecondRunCopiesTheChange) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f23";
  ASSERT_NO_FATAL_FAILURE(AddRemoteBackup());
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  auto vault = Call("POST", "/v1/shared", e2e::kMona, fmt::format(R"({{"name": "Vault", "quota": 5, "storagePoolId": "{}", "members": []}})", pool));
  ASSERT_EQ(vault.status, 201) << boost::json::serialize(vault.body);
  const std::string vault_id(vault.body.at("data").at("id").as_string());
  const fs::path docs = ServiceFolder(pool) / "Team/.data/docs";
  fs::create_directories(docs / "sub");
  std::ofstream(docs / "a.txt") << "alpha";
  std::ofstream(docs / "sub/b.txt") << "beta";

  auto created = Call("POST", "/v1/remote-backup/tasks", e2e::kMona,
                      fmt::format(R"({{"name": "nightly", "schedule": {{"weekdays": "1,5", "firstRunTime": "02:00", "lastRunTime": "02:00", "enable": false}}, "remote": {{"type": "local"}}, "sourceDirs": ["/shared/Team/docs"],
                                      "destinationDir": "{}/backups", "keepDestinationData": true}})",
                                  vault_id));
  ASSERT_TRUE(created.status == 200 || created.status == 201) << created.status << " " << boost::json::serialize(created.body)
                                                                << ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log") << ReadFile(dir_ / "logs" / "api.log") << ReadFile(dir_ / "logs" / "error.log");
  const auto& data = created.body.at("data");
  const std::string task_id(data.at("id").as_string());

  // The destination folder is one the manager picked in the drive: it exists.
  const fs::path vault_data = ServiceFolder(pool) / "Vault/.data";
  fs::create_directories(vault_data / "backups");
  const auto run_and_wait = [&](const std::map<std::string, std::string>& want) {
    auto run = Call("POST", "/v1/remote-backup/run-task/" + task_id, e2e::kMona);
    ASSERT_TRUE(run.status >= 200 && run.status < 300) << run.status << " " << boost::json::serialize(run.body);
    std::map<std::string, std::string> got;
    ASSERT_TRUE(Eventually([&] {
      got.clear();
      for (const auto& [path, body] : FilesBelow(vault_data / "backups")) {
        const auto slash = path.find("/docs/");
        if (slash != std::string::npos) got[path.substr(slash + 6)] = body;
      }
      return got == want;
    }, std::chrono::seconds(120)))
        << ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log");
  };
  ASSERT_NO_FATAL_FAILURE(run_and_wait({{"a.txt", "alpha"}, {"sub/b.txt", "beta"}}));
  // The run is recorded as succeeded once its files are there.
  ASSERT_TRUE(Eventually([&] {
    auto task = Call("GET", "/v1/remote-backup/tasks/" + task_id, e2e::kMona);
    return task.status == 200 && boost::json::serialize(task.body).find("\"succeeded\"") != std::string::npos;
  }, std::chrono::seconds(60))) << boost::json::serialize(Call("GET", "/v1/remote-backup/tasks/" + task_id, e2e::kMona).body);

  std::ofstream(docs / "a.txt") << "alpha, changed";
  std::ofstream(docs / "c.txt") << "gamma";
  ASSERT_NO_FATAL_FAILURE(run_and_wait({{"a.txt", "alpha, changed"}, {"sub/b.txt", "beta"}, {"c.txt", "gamma"}}));

  // Another user sees none of it.
  EXPECT_EQ(Call("GET", "/v1/remote-backup/tasks/" + task_id, e2e::kUna).status, 403);
  EXPECT_EQ(Call("DELETE", "/v1/remote-backup/tasks/" + task_id, e2e::kMona).status, 200);
}

// A run into a folder that is not there fails at once; the answer names the place as the
// manager knows it (the drive and the folder in it), never where the pool keeps it.
TEST_F(RemoteBackupE2E, ALocalRunIntoAMissingFolderFailsNamingTheDriveAndNotThePoolsPath) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f29";
  ASSERT_NO_FATAL_FAILURE(AddRemoteBackup());
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  auto vault = Call("POST", "/v1/shared", e2e::kMona, fmt::format(R"({{"name": "Vault", "quota": 5, "storagePoolId": "{}", "members": []}})", pool));
  ASSERT_EQ(vault.status, 201) << boost::json::serialize(vault.body);
  const std::string vault_id(vault.body.at("data").at("id").as_string());
  fs::create_directories(ServiceFolder(pool) / "Team/.data/docs");
  std::ofstream(ServiceFolder(pool) / "Team/.data/docs/a.txt") << "alpha";

  auto created = Call("POST", "/v1/remote-backup/tasks", e2e::kMona,
                      fmt::format(R"({{"name": "weekly", "schedule": {{"weekdays": "1", "firstRunTime": "03:00", "lastRunTime": "03:00", "enable": false}}, "remote": {{"type": "local"}}, "sourceDirs": ["/shared/Team/docs"],
                                      "destinationDir": "{}/gone/backups", "keepDestinationData": true}})",
                                  vault_id));
  ASSERT_TRUE(created.status == 200 || created.status == 201) << created.status << " " << boost::json::serialize(created.body);
  const std::string task_id(created.body.at("data").at("id").as_string());
  ASSERT_FALSE(fs::exists(ServiceFolder(pool) / "Vault/.data/gone"));

  const std::string on_disk = ServiceFolder(pool).string();
  auto run = Call("POST", "/v1/remote-backup/run-task/" + task_id, e2e::kMona);
  const std::string answer = boost::json::serialize(run.body);
  EXPECT_EQ(run.status, 403) << answer;
  EXPECT_NE(answer.find("\"E_DST_NOT_FOUND\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("Vault/gone/backups/"), std::string::npos) << answer;
  EXPECT_NE(answer.find("destination folder not found"), std::string::npos) << answer;
  EXPECT_EQ(answer.find(on_disk), std::string::npos) << answer;
  EXPECT_EQ(answer.find("/.srv/"), std::string::npos) << answer;

  // The run is recorded as failed, and the task's answer does not show the pool's path either.
  ASSERT_TRUE(Eventually([&] {
    auto task = Call("GET", "/v1/remote-backup/tasks/" + task_id, e2e::kMona);
    return task.status == 200 && boost::json::serialize(task.body).find("\"failed\"") != std::string::npos;
  }, std::chrono::seconds(60))) << boost::json::serialize(Call("GET", "/v1/remote-backup/tasks/" + task_id, e2e::kMona).body);
  const std::string task = boost::json::serialize(Call("GET", "/v1/remote-backup/tasks/" + task_id, e2e::kMona).body);
  EXPECT_EQ(task.find(on_disk), std::string::npos) << task;
  // The daemon's own log keeps where on disk it looked.
  EXPECT_NE(ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log").find(on_disk), std::string::npos);
}

// A run whose copy fails in the destination drive fails with the reason in its error list,
// which names the folders as the manager knows them, not where the pool keeps them.
TEST_F(RemoteBackupE2E, ALocalRunThatCannotWriteListsItsErrorsWithoutThePoolsPath) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f2a";
  ASSERT_NO_FATAL_FAILURE(AddRemoteBackup());
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  auto vault = Call("POST", "/v1/shared", e2e::kMona, fmt::format(R"({{"name": "Vault", "quota": 5, "storagePoolId": "{}", "members": []}})", pool));
  ASSERT_EQ(vault.status, 201) << boost::json::serialize(vault.body);
  const std::string vault_id(vault.body.at("data").at("id").as_string());
  fs::create_directories(ServiceFolder(pool) / "Team/.data/docs");
  std::ofstream(ServiceFolder(pool) / "Team/.data/docs/a.txt") << "alpha";

  auto created = Call("POST", "/v1/remote-backup/tasks", e2e::kMona,
                      fmt::format(R"({{"name": "sealed", "schedule": {{"weekdays": "1", "firstRunTime": "03:00", "lastRunTime": "03:00", "enable": false}}, "remote": {{"type": "local"}}, "sourceDirs": ["/shared/Team/docs"],
                                      "destinationDir": "{}/backups", "keepDestinationData": true}})",
                                  vault_id));
  ASSERT_TRUE(created.status == 200 || created.status == 201) << created.status << " " << boost::json::serialize(created.body);
  const std::string task_id(created.body.at("data").at("id").as_string());
  // The destination folder exists but takes nothing, not even from root.
  const fs::path backups = ServiceFolder(pool) / "Vault/.data/backups";
  fs::create_directories(backups);
  const std::string sealed = backups.string();
  if (std::system(("chattr +i '" + sealed + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "the file system of " << sealed << " cannot make a folder immutable";
  }
  struct Unseal {
    std::string path;
    ~Unseal() { (void)std::system(("chattr -i '" + path + "' 2>/dev/null").c_str()); }
  } unseal{sealed};

  auto run = Call("POST", "/v1/remote-backup/run-task/" + task_id, e2e::kMona);
  ASSERT_TRUE(run.status >= 200 && run.status < 300) << run.status << " " << boost::json::serialize(run.body);
  std::string task;
  ASSERT_TRUE(Eventually([&] {
    auto got = Call("GET", "/v1/remote-backup/tasks/" + task_id, e2e::kMona);
    task = boost::json::serialize(got.body);
    return got.status == 200 && task.find("\"failed\"") != std::string::npos;
  }, std::chrono::seconds(120))) << task;
  const auto body = boost::json::parse(task);
  const auto& last = body.at("data").at("lastTaskRun");
  const std::string run_id(last.at("id").as_string());
  const auto& job = last.at("report").at("jobs").at("/shared/Team/docs");
  EXPECT_FALSE(job.at("success").as_bool());
  const std::string list_path(job.at("errorListPath").as_string());
  ASSERT_EQ(list_path, run_id + "/0.log");
  auto list = Http("GET", "/v1/remote-backup/error-lists/" + list_path, e2e::kMona);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->status, 200) << list->body;
  // The reason stays, the folder is named by its drive.
  EXPECT_NE(list->body.find("mkdir Vault/backups/"), std::string::npos) << list->body;
  EXPECT_NE(list->body.find("operation not permitted"), std::string::npos) << list->body;
  EXPECT_EQ(list->body.find(ServiceFolder(pool).string()), std::string::npos) << list->body;
  EXPECT_EQ(list->body.find("/.srv/"), std::string::npos) << list->body;
  EXPECT_EQ(task.find(ServiceFolder(pool).string()), std::string::npos) << task;
}

// A task that pulls a folder from an rsync daemon (started here, with one module and its
// own login): the pull lands in the destination drive, and the rsync process was put in
// the control group of file-service work by the configuration service.
TEST_F(RemoteBackupE2E, AnRsyncPullRunsInItsControlGroup) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f2b";
  const fs::path remote = dir_ / "rsync-remote";
  fs::create_directories(remote / "pub/sub");
  std::ofstream(remote / "pub/a.txt") << "alpha";
  std::ofstream(remote / "pub/sub/b.txt") << "beta";
  std::ofstream(remote / "secrets") << "puller:Pull-Pass-1234\n";
  fs::permissions(remote / "secrets", fs::perms::owner_read | fs::perms::owner_write);
  // Held until the daemon answers: it binds with SO_REUSEADDR, and no other test's socket
  // is given the port meanwhile.
  std::optional<pellix::testing::HeldPort> held;
  held.emplace();
  const int port = held->port();
  std::ofstream(remote / "rsyncd.conf") << "use chroot = no\nreverse lookup = no\nuid = root\ngid = root\n"
                                        << "pid file = " << (remote / "rsyncd.pid").string() << "\n"
                                        << "log file = " << (remote / "rsyncd.log").string() << "\n"
                                        << "address = 127.0.0.1\n[pub]\n  path = " << (remote / "pub").string()
                                        << "\n  read only = yes\n  auth users = puller\n  secrets file = "
                                        << (remote / "secrets").string() << "\n";
  auto rsyncd = pellix::process::Child::Start(
      {.name = "rsync",
       .args = {"--daemon", "--no-detach", fmt::format("--port={}", port), "--config=" + (remote / "rsyncd.conf").string()}});
  ASSERT_TRUE(rsyncd) << rsyncd.error().message();
  struct Stop {
    pellix::process::Child& c;
    ~Stop() {
      c.Signal(SIGTERM);
      (void)c.Wait(pellix::Context::Background());
    }
  } stop{*rsyncd};

  ASSERT_NO_FATAL_FAILURE(AddRemoteBackup());
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  auto vault = Call("POST", "/v1/shared", e2e::kMona, fmt::format(R"({{"name": "Vault", "quota": 5, "storagePoolId": "{}", "members": []}})", pool));
  ASSERT_EQ(vault.status, 201) << boost::json::serialize(vault.body);
  const std::string vault_id(vault.body.at("data").at("id").as_string());
  const fs::path backups = ServiceFolder(pool) / "Vault/.data/backups";
  fs::create_directories(backups);

  // The login is tried against the daemon (a loaded machine may take a while to start it).
  Answer connected;
  ASSERT_TRUE(Eventually([&] {
    connected = Call("POST", "/v1/systems/remote-backup/connect", e2e::kMona,
                     fmt::format(R"({{"type": "rsync", "user": "puller", "password": "Pull-Pass-1234", "host": "127.0.0.1",
                                     "port": {}, "transport": "daemon"}})",
                                 port));
    return connected.status == 200;
  }, std::chrono::seconds(150))) << connected.status << " " << boost::json::serialize(connected.body)
                                 << ReadFile(remote / "rsyncd.log");
  held.reset();
  const std::string remote_id(connected.body.at("data").at("remoteId").as_string());
  auto created = Call("POST", "/v1/remote-backup/tasks", e2e::kMona,
                      fmt::format(R"({{"name": "pull", "schedule": {{"weekdays": "1", "firstRunTime": "03:00", "lastRunTime": "03:00", "enable": false}}, "remote": {{"id": "{}"}}, "sourceDirs": ["/pub"],
                                      "destinationDir": "{}/backups"}})",
                                  remote_id, vault_id));
  ASSERT_TRUE(created.status == 200 || created.status == 201) << created.status << " " << boost::json::serialize(created.body);
  const std::string task_id(created.body.at("data").at("id").as_string());
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));

  auto run = Call("POST", "/v1/remote-backup/run-task/" + task_id, e2e::kMona);
  ASSERT_TRUE(run.status >= 200 && run.status < 300) << run.status << " " << boost::json::serialize(run.body);
  std::string task;
  ASSERT_TRUE(Eventually([&] {
    auto got = Call("GET", "/v1/remote-backup/tasks/" + task_id, e2e::kMona);
    task = boost::json::serialize(got.body);
    return got.status == 200 && task.find("\"succeeded\"") != std::string::npos;
  }, std::chrono::seconds(150))) << task << ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log") << ReadFile(remote / "rsyncd.log");
  std::map<std::string, std::string> got;
  for (const auto& [path, body] : FilesBelow(backups)) {
    const auto at = path.rfind("a.txt") != std::string::npos ? "a.txt" : path.rfind("sub/b.txt") != std::string::npos ? "sub/b.txt" : "";
    if (*at != '\0') got[at] = body;
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"sub/b.txt", "beta"}}));

  // The pull's process was attached, in the file services' slice, as an rsync leaf.
  auto journal = sim_->Ctl({{"cmd", "configsvc.journal"}, {"op", "OP_CGROUP_ATTACH"}});
  ASSERT_TRUE(journal) << journal.error().message();
  std::size_t attached = 0;
  for (const auto& e : journal->at("entries").as_array()) {
    const auto& entry = e.as_object();
    const std::string request = boost::json::serialize(entry.at("request"));
    if (entry.at("status") == "STATUS_CODE_OK" && request.find("\"/app-drive-nfs.slice\"") != std::string::npos &&
        request.find("\"rsync\"") != std::string::npos) {
      ++attached;
    }
  }
  EXPECT_EQ(attached, 1u) << boost::json::serialize(*journal);
}

}  // namespace
}  // namespace tavix::cmd
