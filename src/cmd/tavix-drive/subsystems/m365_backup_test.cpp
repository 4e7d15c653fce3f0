// The Microsoft 365 backup service's settings: absent keys leave the service's defaults,
// present ones are read as they are (the service bounds the concurrencies itself), and
// a concurrency that is no whole number stops the start naming its key.
#include "cmd/tavix-drive/subsystems/m365_backup.h"

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tavix-drive/subsystems/configsvc_client_test.h"

namespace tavix::cmd::subsystems {
namespace {

namespace app = brevane::application;

pellix::Result<M365BackupSettings> From(std::string_view json) {
  auto root = app::Config::Parse(json);
  EXPECT_TRUE(root) << root.error().message();
  return M365BackupSettings::From(*root);
}

TEST(M365BackupSettings, AbsentKeysLeaveTheDefaults) {
  auto s = From("{}");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->item_worker_concurrency, 0);
  EXPECT_EQ(s->task_backup_concurrency, 0);
  EXPECT_EQ(s->task_restore_concurrency, 0);
  EXPECT_EQ(s->ffmpeg_path, "/usr/bin/ffmpeg");
  EXPECT_EQ(s->ffprobe_path, "/usr/bin/ffprobe");
  EXPECT_EQ(s->drive_cloud_url, "");
  EXPECT_EQ(s->credential_key_file, "/srv/.tavix-drive/m365backup/credential.key");
  EXPECT_EQ(s->graph_root, "https://graph.microsoft.com");
  EXPECT_EQ(s->identity_root, "https://login.microsoftonline.com");
  EXPECT_EQ(s->runtime_dir, "/run/tavix-drive/m365backup");
}

TEST(M365BackupSettings, KeysAreRead) {
  auto s = From(R"({"m365backup": {"itemWorkerConcurrency": 2, "taskBackupConcurrency": 9, "taskRestoreConcurrency": -1,
                                   "credentialKeyFile": "/data/key", "runtimeDir": "/data/run"},
                    "ffmpeg": {"path": "/opt/ffmpeg", "ffprobePath": "/opt/ffprobe"},
                    "driveCloud": {"baseURL": "https://drive-cloud.example"}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->item_worker_concurrency, 2);
  EXPECT_EQ(s->task_backup_concurrency, 9);
  EXPECT_EQ(s->task_restore_concurrency, -1);
  EXPECT_EQ(s->ffmpeg_path, "/opt/ffmpeg");
  EXPECT_EQ(s->ffprobe_path, "/opt/ffprobe");
  EXPECT_EQ(s->drive_cloud_url, "https://drive-cloud.example");
  EXPECT_EQ(s->credential_key_file, "/data/key");
  EXPECT_EQ(s->runtime_dir, "/data/run");
}

TEST(M365BackupSettings, CloudRootsAreReadWithoutTrailingSlash) {
  auto s = From(R"({"m365backup": {"graphRoot": "http://127.0.0.1:8080/", "identityRoot": "https://login.example"}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->graph_root, "http://127.0.0.1:8080");
  EXPECT_EQ(s->identity_root, "https://login.example");
}

TEST(M365BackupSettings, CloudRootThatIsNoWebAddressNamesItsKey) {
  for (const char* json : {R"({"m365backup": {"graphRoot": "graph.example"}})",
                           R"({"m365backup": {"identityRoot": "ftp://login.example"}})"}) {
    SCOPED_TRACE(json);
    auto s = From(json);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), ::testing::AnyOf(::testing::HasSubstr("m365backup.graphRoot"),
                                                      ::testing::HasSubstr("m365backup.identityRoot")));
  }
}

TEST(M365BackupSettings, ConcurrencyThatIsNoNumberNamesItsKey) {
  auto s = From(R"({"m365backup": {"taskBackupConcurrency": "many"}})");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr("m365backup.taskBackupConcurrency"));
}

// The backup's folders on a pool are made at every pool-ready callback: the second time
// they are there already, and that is no failure; something else in their place is.
TEST(M365CreatePath, AFolderThatIsThereAlreadyIsKept) {
  namespace json = boost::json;
  auto sim = tavsim::testing::Sim::Start({.state = json::object{{"pools", json::array{json::object{{"id", "1"}}}}}});
  ASSERT_TRUE(sim) << sim.error().message();
  auto client = ConfigServiceClientOf(**sim);
  const std::string srv = (*sim)->sandbox() + "/volume/1/.srv/.tavix-drive";
  ASSERT_TRUE(client->DriveWorkspaceInit(pellix::Context::Background(), srv, "tavix-drive", "tavix-drive"));
  auto create = M365CreatePath(client, "tavix-drive");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto st = create(srv + "/.m365_backups");
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    st = create(srv + "/.m365_backups/tasks");
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
  }
  EXPECT_TRUE(std::filesystem::is_directory(srv + "/.m365_backups/tasks"));
  std::ofstream(srv + "/.m365_file") << "x";
  auto taken = create(srv + "/.m365_file");
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().message(), ::testing::HasSubstr("STATUS_CODE_CONFLICT"));
  client.reset();
  EXPECT_TRUE((*sim)->Stop());
}

}  // namespace
}  // namespace tavix::cmd::subsystems
