// End to end: a daemon with cloud storage configured builds the cloud backup service and
// hands cloud-storage runs to its writer: a manager's run of a cloud task backs a shared
// drive up into an object-store stand-in and is recorded as succeeded; after a restart the service's recovery closes
// the cloud run the previous process left pending as failed and reports the task's last
// run to the drive-cloud service (a stand-in on the loopback address), and the stop shuts
// the service down before the remote backup worker. A service address that the console's
// device token would travel to in the clear stops the start.
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pkg/xqs/b2/standin_test.h"
#include "internal/remotebackup/testsupport_test.h"
#include "pellix/restclient/test_server.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
using brevane::application::testing::ReadFile;
using pellix::restclient::testing::RawRequest;
using pellix::restclient::testing::Reply;
using pellix::restclient::testing::TestServer;
using pellix::testing::Eventually;

// The cloud storage API and the drive-cloud service in one: it records what it is sent,
// answers the API's subscription, credentials (pointing at `store_url`), settings and
// usage, and every report with 200.
class CloudStandIn {
 public:
  explicit CloudStandIn(std::string store_url = "")
      : store_url_(std::move(store_url)), server_([this](const RawRequest& r) {
          std::lock_guard lock(mu_);
          seen_.push_back(r);
          const std::string api = "/v1/drive/hosts/dev-7";
          const auto json = [](const boost::json::object& o) {
            return Reply(200, boost::json::serialize(o), {{"Content-Type", "application/json"}});
          };
          if (r.target == api + "/subscriptions/standard") {
            return json({{"subscriptionId", "sub-1"}, {"type", "standard"}, {"status", "subscribed"}, {"isActive", true}});
          }
          if (r.target == api + "/credentials") {
            return json({{"endpoint", store_url_}, {"bucket", "bkt"}, {"prefix", "pre/"}, {"applicationKeyId", "kid"},
                         {"applicationKey", "secret"}, {"accessLevel", "read_write"}, {"accessStatus", "active"}});
          }
          if (r.target == api + "/settings") return json({{"retentionPolicy", {{"keepVersions", 3}}}});
          if (r.target == api + "/usage") {
            return json({{"hostUsedBytes", 0}, {"applicationUsedBytes", 0}, {"applicationLimitBytes", 1 << 30},
                         {"totalUsedBytes", 0}, {"totalQuotaBytes", 1 << 30}});
          }
          return Reply(200, "{}", {{"Content-Type", "application/json"}});
        }) {}
  std::string URL() const { return server_.URL(); }
  std::vector<RawRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string store_url_;
  std::mutex mu_;
  std::vector<RawRequest> seen_;
  TestServer server_;
};

// The time of the first line of a log that holds `text`, as seconds within the day; -1
// when no line holds it.
double LineTime(const std::string& log, std::string_view text) {
  const auto at = log.find(text);
  if (at == std::string::npos) return -1;
  const auto begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  const std::string stamp = log.substr(begin, log.find(' ', begin) - begin);  // 2027-01-01T01:02:03.45Z
  const auto t = stamp.find('T');
  if (t == std::string::npos || stamp.size() < t + 9) return -1;
  return std::stoi(stamp.substr(t + 1, 2)) * 3600.0 + std::stoi(stamp.substr(t + 4, 2)) * 60.0 +
         std::stod(stamp.substr(t + 7, stamp.size() - t - 8));
}

class CloudBackupE2E : public e2e::DrivesE2E {
 protected:
  CloudBackupE2E() : DrivesE2E("e2e_cloud_backup") {}

  void AddCloudStorage(const std::string& api_url, const std::string& drive_cloud_url, const std::string& store_url = "") {
    ASSERT_TRUE(rcd_.up) << "rclone rcd did not answer";
    auto config = boost::json::parse(ReadFile(dir_ / "config.json")).as_object();
    std::ofstream(dir_ / "token.key") << "q6Zt0o2mM5kQm3YbNQ0m1gk1ZP9hC2yS8w4VdJr7xKQ=\n";
    fs::create_directories(dir_ / "rb-logs");
    config["remoteBackup"] = {
        {"rclone", {{"socketAddress", rcd_.address}, {"dialTimeout", "5s"}, {"user", rcd_.user}, {"password", rcd_.password}}},
        {"oauth2", {{"tokenKey", (dir_ / "token.key").string()}}},
        {"syncTaskWorker", {{"parallelTasks", 2}, {"exportLogDir", (dir_ / "rb-logs").string()}, {"rcloneExecutable", "rclone"},
                            {"rcloneConfigFile", rcd_.config_file}, {"statsInterval", "1s"}}},
    };
    config["cloudStorage"] = {{"apiBaseURL", api_url}};
    config["driveCloud"] = {{"baseURL", drive_cloud_url}};
    config["xqsBackup"] = {{"cloud", {{"credentialRefreshIntervalDays", 0}}}};
    if (!store_url.empty()) config["xqsBackup"].as_object()["cloud"].as_object()["standInAuthorizeURL"] = store_url;
    WriteConfig(config);
    auto set = sim_->Ctl({{"cmd", "tavcore.set"},
                          {"key", "cloudStatus"},
                          {"value", {{"deviceId", "dev-7"}, {"deviceAuth", "device-token-7"}, {"env", "production"}}}});
    ASSERT_TRUE(set) << set.error().message();
  }

  // A cloud-storage task of mona's and one run of it in that status.
  std::pair<std::string, std::string> CloudTaskWithRun(const std::string& status) {
    const std::string task = "3c9d2a1e-7b4f-4c2d-9e8a-5f6b7c8d9e01", run = "3c9d2a1e-7b4f-4c2d-9e8a-5f6b7c8d9e02";
    auto st = sql_->Query(
        pellix::Context::Background(),
        "INSERT INTO remote_backup_tasks (id, created_at, updated_at, name, user_id, remote_type, remote_ip, remote_port, "
        "remote_username, schedule_interval, schedule_weekdays, schedule_monthdays, schedule_first_run_time, "
        "schedule_last_run_time, schedule_enable, keep_destination_data, source_dirs, destination_dir, "
        "destination_dir_conflicted, destination_dir_rename_required, destination_dir_rename_skipped, "
        "xqs_inheritance_pending) VALUES ($1::uuid, now(), now(), 'offsite', $2::uuid, 'xqs', '', 0, '', 0, '', '', '', '', "
        "false, false, '/shared/Team', '', false, false, false, false)",
        task, std::string(e2e::kMona));
    EXPECT_TRUE(st) << st.error().message();
    st = sql_->Query(pellix::Context::Background(),
                     "INSERT INTO remote_backup_task_runs (id, created_at, updated_at, trigger, status, error_codes, task_id) "
                     "VALUES ($1::uuid, now(), now(), 'schedule', $2, '', $3::uuid)",
                     run, status, task);
    EXPECT_TRUE(st) << st.error().message();
    return {task, run};
  }

  std::string RunState(const std::string& run) {
    auto row = sql_->QueryRow(pellix::Context::Background(),
                              "SELECT status || '/' || (finished_at IS NOT NULL)::text FROM remote_backup_task_runs "
                              "WHERE id = $1::uuid",
                              run);
    if (!row || !*row) return "<none>";
    auto text = (**row)[0].String();
    return text ? *text : "<unreadable>";
  }

  remotebackup::testing::RcloneDaemon rcd_;
};

TEST_F(CloudBackupE2E, ARestartClosesThePendingCloudRunAndReportsIt) {
  CloudStandIn cloud;
  ASSERT_NO_FATAL_FAILURE(AddCloudStorage(cloud.URL(), cloud.URL()));
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f31"));
  // The cloud is not reached at start.
  EXPECT_TRUE(cloud.Seen().empty());
  const std::string xqs_log_path = (dir_ / "logs" / "xqsbackup.log").string();
  ASSERT_TRUE(Eventually([&] { return ReadFile(xqs_log_path).find("xqsbackup service started") != std::string::npos; }))
      << ReadFile(xqs_log_path) << ReadFile(dir_ / "logs" / "error.log");
  // A run the daemon had open when it went away.
  const auto [task, run] = CloudTaskWithRun("pending");
  StopDaemon();
  const std::string app = ReadFile(dir_ / "logs" / "app.log");
  std::string xqs = ReadFile(xqs_log_path);
  const double stop_service = LineTime(xqs, "stopping xqsbackup service...");
  const double stop_worker = LineTime(app, "stopping remote backup worker...");
  ASSERT_GE(stop_service, 0) << xqs;
  ASSERT_GE(stop_worker, 0) << app;
  EXPECT_LE(stop_service, stop_worker);
  EXPECT_NE(xqs.find("aborting running xqs backups..."), std::string::npos) << xqs;
  EXPECT_NE(xqs.find("xqsbackup service stopped"), std::string::npos) << xqs;
  // No periodic credential refresh was configured, so none was started or stopped.
  EXPECT_EQ(ReadFile(dir_ / "logs" / "xqs.log").find("stopping xqs credential refresh loop..."), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "logs" / "xqs.log").find("XQS cloud storage wired (credentials fetch deferred to first op)"),
            std::string::npos);
  EXPECT_EQ(RunState(run), "pending/false");

  ASSERT_NO_FATAL_FAILURE(Spawn());
  ASSERT_TRUE(Eventually([&] { return RunState(run) == "failed/true"; }, std::chrono::seconds(60)))
      << RunState(run) << ReadFile(xqs_log_path);
  const std::string path = "/api/v1/cloud-storage/devices/dev-7/backup-tasks/" + task;
  std::optional<RawRequest> report;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : cloud.Seen()) {
      if (r.target == path) report = r;
    }
    return report.has_value();
  })) << ReadFile(xqs_log_path);
  EXPECT_EQ(report->headers.Get("QX-Device-Token"), "device-token-7");
  const auto body = boost::json::parse(report->body);
  EXPECT_EQ(body.at("lastRun").at("status"), "failed") << report->body;
  xqs = ReadFile(xqs_log_path);
  EXPECT_NE(xqs.find("xqsbackup recovery: 1 pending xqs task runs to mark failed"), std::string::npos) << xqs;
}

// A cloud run that a stop cut short while it ran is taken up by the next start once its
// pools are ready: a task awaiting its cloud inheritance decision fails it rather than
// leaving it in progress.
TEST_F(CloudBackupE2E, ARestartTakesUpTheCloudRunThatWasInProgress) {
  CloudStandIn cloud;
  ASSERT_NO_FATAL_FAILURE(AddCloudStorage(cloud.URL(), cloud.URL()));
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f32"));
  const std::string xqs_log_path = (dir_ / "logs" / "xqsbackup.log").string();
  ASSERT_TRUE(Eventually([&] { return ReadFile(xqs_log_path).find("xqsbackup service started") != std::string::npos; }))
      << ReadFile(xqs_log_path) << ReadFile(dir_ / "logs" / "error.log");
  const auto [task, run] = CloudTaskWithRun("in-progress");
  auto pending = sql_->Query(pellix::Context::Background(),
                             "UPDATE remote_backup_tasks SET xqs_inheritance_pending = true WHERE id = $1::uuid", task);
  ASSERT_TRUE(pending) << pending.error().message();
  StopDaemon();
  EXPECT_EQ(RunState(run), "in-progress/false");

  ASSERT_NO_FATAL_FAILURE(Spawn());
  const auto log = [&] { return ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log"); };
  ASSERT_TRUE(Eventually([&] { return RunState(run) == "failed/true"; }, std::chrono::seconds(120)))
      << RunState(run) << log() << ReadFile(xqs_log_path);
  EXPECT_NE(log().find("1 interrupted xqs task runs wait for their storage pools"), std::string::npos) << log();
  EXPECT_NE(log().find("deleted or awaiting inheritance, failing interrupted run " + run), std::string::npos) << log();
}

TEST_F(CloudBackupE2E, AManagerBacksASharedDriveUpToTheCloudAndTheRunIsRecorded) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f32";
  xqs::b2::testing::StoreStandIn store;
  CloudStandIn cloud(store.URL());
  ASSERT_NO_FATAL_FAILURE(AddCloudStorage(cloud.URL(), cloud.URL(), store.URL()));
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  const fs::path docs = ServiceFolder(pool) / "Team/.data/docs";
  fs::create_directories(docs);
  std::ofstream(docs / "a.txt") << "alpha";

  auto created = Call("POST", "/v1/remote-backup/tasks", e2e::kMona,
                      R"({"name": "offsite", "schedule": {"weekdays": "1,5", "firstRunTime": "02:00", "lastRunTime": "02:00", "enable": false},
                          "remote": {"type": "xqs"}, "sourceDirs": ["/shared/Team"]})");
  ASSERT_TRUE(created.status == 200 || created.status == 201)
      << created.status << " " << boost::json::serialize(created.body) << ReadFile(dir_ / "logs" / "api.log");
  const std::string task_id(created.body.at("data").at("id").as_string());
  auto run = Call("POST", "/v1/remote-backup/run-task/" + task_id, e2e::kMona);
  ASSERT_TRUE(run.status >= 200 && run.status < 300) << run.status << " " << boost::json::serialize(run.body);

  const auto status = [&] {
    auto row = sql_->QueryRow(pellix::Context::Background(),
                              "SELECT status FROM remote_backup_task_runs WHERE task_id = $1::uuid ORDER BY created_at DESC "
                              "LIMIT 1",
                              task_id);
    if (!row || !*row) return std::string("<none>");
    auto text = (**row)[0].String();
    return text ? *text : std::string("<unreadable>");
  };
  ASSERT_TRUE(Eventually([&] { return status() == "succeeded"; }, std::chrono::seconds(120)))
      << status() << ReadFile(dir_ / "logs" / "xqsbackup-writer.log") << ReadFile(dir_ / "logs" / "xqsbackup.log")
      << ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log");
  // The snapshot's manifest and the file's content are in the bucket under the task's folder.
  int manifests = 0, objects = 0;
  {
    std::lock_guard lock(store.mu);
    for (const auto& [key, versions] : store.objects) {
      if (!key.starts_with("pre/drivebackup/tasks/" + task_id + "/")) continue;
      ++objects;
      manifests += key.ends_with("/manifest.json") ? 1 : 0;
    }
  }
  EXPECT_EQ(manifests, 1);
  EXPECT_GT(objects, 2);
}

// With cloud storage every subsystem that follows a configuration restore is built, so
// the restore runs each of its steps, in the console's order.
TEST_F(CloudBackupE2E, TheRestoreRunsEveryPostRestoreStepInOrder) {
  CloudStandIn cloud;
  ASSERT_NO_FATAL_FAILURE(AddCloudStorage(cloud.URL(), cloud.URL()));
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f33"));
  const std::string backup = ReadFile(dir_ / "logs" / "backup.log");
  const std::string prefix = "post-restore steps: ";
  const auto at = backup.find(prefix);
  ASSERT_NE(at, std::string::npos) << backup;
  const auto end = backup.find_first_of("\"\n", at);
  const std::string listed = backup.substr(at + prefix.size(), end - at - prefix.size());
  EXPECT_EQ(listed,
            "groups, drop records of missing pools, provision pools again, snapshot, drive encryption, "
            "storage profile names, user assignments, clean up orphaned shadow users, sync users, m365 user sync, "
            "m365 cloud task report, rsync server, recycle, offsite notice, acl admin credentials, acl, "
            "worm ledger rebuild, remote backup, cloud backup configurations, iscsi, data scrubbing");
  EXPECT_EQ(backup.find("has no place in the fixed order"), std::string::npos) << backup;
  StopDaemon();
}

TEST_F(CloudBackupE2E, AServiceAddressInTheClearStopsTheStart) {
  ASSERT_NO_FATAL_FAILURE(AddCloudStorage("http://cloud.example.com", ""));
  ASSERT_NO_FATAL_FAILURE(Spawn());
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  const std::string all = ReadFile(dir_ / "stderr") + ReadFile(dir_ / "logs" / "app.log") + ReadFile(dir_ / "logs" / "error.log");
  EXPECT_NE(all.find("cloudStorage.apiBaseURL: \"http://cloud.example.com\" must be an https address, or http on a loopback host"),
            std::string::npos)
      << all;
}

}  // namespace
}  // namespace tavix::cmd
