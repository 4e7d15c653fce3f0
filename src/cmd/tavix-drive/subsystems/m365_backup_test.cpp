// The Microsoft 365 backup service's settings: absent keys leave the service's defaults,
// present ones are read as they are (the service bounds the concurrencies itself), and
// a concurrency that is no whole number stops the start naming its key.
#include "cmd/tavix-drive/subsystems/m365_backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavix::cmd::subsystems
