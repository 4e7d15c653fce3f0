// End to end against tavsim's cloud stand-in: a drive manager creates a cloud backup task
// of a shared drive over the routes and runs it; the run succeeds, the snapshot's
// objects are in the stand-in's bucket under the console's host prefix, every call of
// the cloud-storage API named the console's host with its device token, the run is
// reported to the drive cloud, and a restoration of that version brings a removed and an
// overwritten file back byte for byte, each recorded in its file-activity log. With the console's credentials refused by the
// cloud, the run fails and nothing of the task reaches the bucket.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "internal/remotebackup/testsupport_test.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

constexpr const char* kHost = "dev-sim";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class CloudBackupSimE2E : public e2e::DrivesE2E {
 protected:
  CloudBackupSimE2E() : DrivesE2E("e2e_cloud_backup_sim") {}

  void Configure(json::object& config) override {
    ASSERT_TRUE(rcd_.up) << "rclone rcd did not answer";
    std::ofstream(dir_ / "token.key") << "q6Zt0o2mM5kQm3YbNQ0m1gk1ZP9hC2yS8w4VdJr7xKQ=\n";
    fs::create_directories(dir_ / "rb-logs");
    config["remoteBackup"] = {
        {"rclone", {{"socketAddress", rcd_.address}, {"dialTimeout", "5s"}, {"user", rcd_.user}, {"password", rcd_.password}}},
        {"oauth2", {{"tokenKey", (dir_ / "token.key").string()}}},
        {"syncTaskWorker", {{"parallelTasks", 2}, {"exportLogDir", (dir_ / "rb-logs").string()}, {"rcloneExecutable", "rclone"},
                            {"rcloneConfigFile", rcd_.config_file}, {"statsInterval", "1s"}}},
    };
    config["xqsBackup"] = {{"cloud", {{"credentialRefreshIntervalDays", 0}}}};
    ASSERT_NO_FATAL_FAILURE(UseSimCloud(config, kHost));
  }

  // Mona's cloud task of the shared drive "Team", run once; its id. `run_status` gets the
  // status the start of the run was answered with.
  std::string CreateAndRunTask(int* run_status = nullptr) {
    auto created = Call("POST", "/v1/remote-backup/tasks", e2e::kMona,
                        R"({"name": "offsite", "schedule": {"weekdays": "1,5", "firstRunTime": "02:00", "lastRunTime": "02:00", "enable": false},
                            "remote": {"type": "xqs"}, "sourceDirs": ["/shared/Team"]})");
    EXPECT_TRUE(created.status == 200 || created.status == 201)
        << created.status << " " << json::serialize(created.body) << ReadFile(dir_ / "logs" / "api.log");
    if (created.status != 200 && created.status != 201) return "";
    const std::string task(created.body.at("data").at("id").as_string());
    auto run = Call("POST", "/v1/remote-backup/run-task/" + task, e2e::kMona);
    if (run_status != nullptr) {
      *run_status = run.status;
    } else {
      EXPECT_TRUE(run.status >= 200 && run.status < 300)
          << run.status << " " << json::serialize(run.body) << ReadFile(dir_ / "logs" / "api.log") << Logs();
    }
    return task;
  }

  std::string LastRun(const std::string& task) {
    auto row = sql_->QueryRow(pellix::Context::Background(),
                              "SELECT status || ' ' || coalesce(error_codes, '') FROM remote_backup_task_runs "
                              "WHERE task_id = $1::uuid ORDER BY created_at DESC LIMIT 1",
                              task);
    if (!row || !*row) return "<none>";
    auto text = (**row)[0].String();
    return text ? *text : "<unreadable>";
  }

  json::array Objects(const std::string& prefix) {
    auto got = sim_->Ctl({{"cmd", "cloud.objects"}, {"prefix", prefix}});
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->at("objects").as_array() : json::array{};
  }

  std::string Logs() {
    std::string out;
    for (const char* name : {"xqsbackup-writer.log", "xqsbackup.log", "xqs.log", "remoteBackupTaskManager.log", "error.log"}) {
      out += std::string("\n--- ") + name + "\n" + ReadFile(dir_ / "logs" / name);
    }
    if (auto r = sim_->Ctl({{"cmd", "cloud.requests"}})) out += "\n--- cloud\n" + json::serialize(r->at("requests"));
    return out;
  }

  remotebackup::testing::RcloneDaemon rcd_;
};

TEST_F(CloudBackupSimE2E, ASharedDriveIsBackedUpToTheCloudAndRestoredByteForByte) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f41";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool, &team));
  const fs::path docs = ServiceFolder(pool) / "Team/.data/docs";
  fs::create_directories(docs);
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) % 256);
  std::ofstream(docs / "a.txt") << "alpha";
  std::ofstream(docs / "b.bin", std::ios::binary) << binary;

  const std::string task = CreateAndRunTask();
  ASSERT_FALSE(task.empty());
  ASSERT_TRUE(Eventually([&] { return LastRun(task).starts_with("succeeded"); }, std::chrono::seconds(120)))
      << LastRun(task) << Logs();

  // The snapshot is in the bucket under the console's prefix.
  int manifests = 0;
  const json::array objects = Objects(std::string("hosts/") + kHost + "/drivebackup/tasks/" + task + "/");
  for (const auto& o : objects) manifests += std::string_view(o.at("key").as_string()).ends_with("/manifest.json") ? 1 : 0;
  EXPECT_EQ(manifests, 1) << json::serialize(objects);
  EXPECT_GT(objects.size(), 2u) << json::serialize(objects);
  // Every call of the cloud-storage API named this console and was answered.
  auto requests = sim_->Ctl({{"cmd", "cloud.requests"}});
  ASSERT_TRUE(requests);
  int api_calls = 0;
  for (const auto& r : requests->at("requests").as_array()) {
    if (r.at("host").as_string().empty()) continue;
    ++api_calls;
    EXPECT_EQ(r.at("host"), kHost) << json::serialize(r);
    EXPECT_EQ(r.at("status"), 200) << json::serialize(r);
  }
  EXPECT_GT(api_calls, 0);

  // The run was reported to the drive cloud under this console's id.
  const std::string report_path = std::string("/api/v1/cloud-storage/devices/") + kHost + "/backup-tasks/" + task;
  ASSERT_TRUE(Eventually([&] {
    auto reports = sim_->Ctl({{"cmd", "cloud.reports"}});
    if (!reports) return false;
    for (const auto& r : reports->at("reports").as_array()) {
      if (r.at("path").as_string() == report_path && r.at("body").is_object() && r.at("body").as_object().contains("lastRun")) return true;
    }
    return false;
  })) << Logs();

  // The version is listed as successful.
  auto versions = Call("GET", "/v2/remote-backup/tasks/" + task + "/xqs/versions", e2e::kMona);
  ASSERT_EQ(versions.status, 200) << json::serialize(versions.body);
  ASSERT_EQ(versions.body.at("data").as_array().size(), 1u) << json::serialize(versions.body);
  const auto& version = versions.body.at("data").as_array()[0];
  EXPECT_EQ(version.at("status"), "successful") << json::serialize(version);

  // One file gone, one overwritten: the restoration brings both back.
  fs::remove(docs / "a.txt");
  std::ofstream(docs / "b.bin", std::ios::binary | std::ios::trunc) << "changed";
  auto restore = Call("POST", "/v2/remote-backup/tasks/" + task + "/xqs/restorations", e2e::kMona,
                      json::serialize(json::object{{"version", version.at("version")}, {"conflictResolution", "overwrite"}}));
  ASSERT_EQ(restore.status, 202) << json::serialize(restore.body) << Logs();
  ASSERT_TRUE(Eventually([&] { return Slurp(docs / "a.txt") == "alpha" && Slurp(docs / "b.bin") == binary; },
                         std::chrono::seconds(120)))
      << Slurp(docs / "a.txt") << " / " << Slurp(docs / "b.bin").size() << Logs();

  // Both restored files are in their file-activity log: restored by Mona from this task.
  for (const char* file : {"docs%252Fa.txt", "docs%252Fb.bin"}) {
    json::value last;
    EXPECT_TRUE(Eventually([&] {
      auto got = Call("GET", "/v2/drives/" + team + "/files/" + file + "/activities", e2e::kMona);
      last = got.body;
      if (got.status != 200 || !got.body.is_object() || !got.body.as_object().contains("activities")) return false;
      for (const auto& a : got.body.at("activities").as_array()) {
        const auto* restore = a.at("action").as_object().if_contains("restore");
        if (restore == nullptr || !restore->as_object().contains("xqsBackupRestore")) continue;
        const auto& detail = restore->at("xqsBackupRestore");
        if (detail.at("taskId") == task.c_str() && detail.at("taskName") == "offsite" &&
            a.at("actor").at("user").at("id") == e2e::kMona) {
          return true;
        }
      }
      return false;
    })) << file << ": " << json::serialize(last);
  }
}

TEST_F(CloudBackupSimE2E, CredentialsRefusedByTheCloudFailTheRunAndWriteNothing) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f42";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  const fs::path docs = ServiceFolder(pool) / "Team/.data/docs";
  fs::create_directories(docs);
  std::ofstream(docs / "a.txt") << "alpha";
  ASSERT_TRUE(sim_->Ctl({{"cmd", "cloud.fault"}, {"fault", "credentialsRefused"}}));

  // The run fails before it starts (its version cannot be allocated without the bucket's
  // credentials): the start is answered as refused credentials and the run is recorded
  // failed.
  int run_status = 0;
  const std::string task = CreateAndRunTask(&run_status);
  ASSERT_FALSE(task.empty());
  EXPECT_EQ(run_status, 403);  // refused credentials, told apart from the caller's own session
  ASSERT_TRUE(Eventually([&] { return LastRun(task).starts_with("failed"); }, std::chrono::seconds(120)))
      << LastRun(task) << Logs();
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log").find("xqs: unauthorized") != std::string::npos;
  })) << Logs();
  EXPECT_TRUE(Objects(std::string("hosts/") + kHost + "/drivebackup/tasks/" + task + "/").empty());
  // The cloud answered the console's calls with 401 and the store took no write.
  auto requests = sim_->Ctl({{"cmd", "cloud.requests"}});
  ASSERT_TRUE(requests);
  int refused = 0;
  for (const auto& r : requests->at("requests").as_array()) {
    if (!r.at("host").as_string().empty()) {
      refused += r.at("status") == 401 ? 1 : 0;
      continue;
    }
    EXPECT_FALSE((r.at("method") == "PUT" || r.at("method") == "POST") && r.at("status") == 200) << json::serialize(r);
  }
  EXPECT_GT(refused, 0) << Logs();
}

}  // namespace
}  // namespace tavix::cmd
