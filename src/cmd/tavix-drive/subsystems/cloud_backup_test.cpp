// The cloud storage settings: no section, no cloud storage; the addresses the console's
// device token travels to must be https or http on a loopback host; the stand-in setting
// takes only a loopback address; the numbers are read with their bounds.
#include "cmd/tavix-drive/subsystems/cloud_backup.h"

#include <gtest/gtest.h>

namespace tavix::cmd::subsystems {
namespace {

namespace app = brevane::application;

pellix::Result<CloudBackupSettings> From(std::string_view json) {
  auto root = app::Config::Parse(json);
  EXPECT_TRUE(root) << root.error().message();
  return CloudBackupSettings::From(*root);
}

TEST(CloudBackupSettings, WithoutTheSectionThereIsNoCloudStorage) {
  auto s = From(R"({"tavcore": {"host": "127.0.0.1:1"}, "xqsBackup": {"blobPoolWorkers": 2}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->configured);
}

TEST(CloudBackupSettings, KeysAreReadWithTheirDefaults) {
  auto s = From(R"({"cloudStorage": {}, "tavcore": {"host": "127.0.0.1:16180"},
                    "xqsBackup": {"blobPoolWorkers": 2, "treePoolWorkers": 3, "filePoolWorkers": 5, "maxConcurrentRestorations": 1,
                                  "cloud": {"metaTimeout": "10s", "requestTimeout": "5m", "credentialRefreshIntervalDays": 7}},
                    "remoteBackup": {"syncTaskWorker": {"exportLogDir": "/var/log/rb"}}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->configured);
  EXPECT_EQ(s->api_base_url, "");
  EXPECT_EQ(s->tavcore_addr, "http://127.0.0.1:16180");
  EXPECT_EQ(s->drive_cloud_url, "");
  EXPECT_EQ(s->meta_timeout, std::chrono::seconds(10));
  EXPECT_EQ(s->request_timeout, std::chrono::minutes(5));
  EXPECT_EQ(s->credential_refresh_days, 7);
  EXPECT_EQ(s->blob_pool_workers, 2);
  EXPECT_EQ(s->tree_pool_workers, 3);
  EXPECT_EQ(s->file_pool_workers, 5);
  EXPECT_EQ(s->max_concurrent_restorations, 1);
  EXPECT_EQ(s->error_log_dir, "/var/log/rb");
  EXPECT_EQ(s->stand_in_authorize_url, "");
}

TEST(CloudBackupSettings, AddressesTheDeviceTokenTravelsToMustBeSafe) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"cloudStorage": {"apiBaseURL": "https://api.example.com"}})", ""},
      {R"({"cloudStorage": {"apiBaseURL": "http://127.0.0.1:9000"}})", ""},
      {R"({"cloudStorage": {"apiBaseURL": "http://api.example.com"}})",
       "cloudStorage.apiBaseURL: \"http://api.example.com\" must be an https address, or http on a loopback host"},
      {R"({"cloudStorage": {"apiBaseURL": "ftp://127.0.0.1"}})",
       "cloudStorage.apiBaseURL: \"ftp://127.0.0.1\" must be an https address, or http on a loopback host"},
      {R"({"cloudStorage": {}, "driveCloud": {"baseURL": "http://10.1.2.3"}})",
       "driveCloud.baseURL: \"http://10.1.2.3\" must be an https address, or http on a loopback host"},
      {R"({"cloudStorage": {}, "xqsBackup": {"cloud": {"standInAuthorizeURL": "http://127.0.0.1:4000"}}})", ""},
      {R"({"cloudStorage": {}, "xqsBackup": {"cloud": {"standInAuthorizeURL": "https://api.example.com"}}})",
       "xqsBackup.cloud.standInAuthorizeURL: \"https://api.example.com\" must be http on 127.0.0.1 or localhost"},
      {R"({"cloudStorage": {}, "xqsBackup": {"blobPoolWorkers": 1000}})", "blobPoolWorkers"},
      {R"({"cloudStorage": {}, "xqsBackup": {"cloud": {"credentialRefreshIntervalDays": "x"}}})", "credentialRefreshIntervalDays"},
  };
  for (const auto& c : cases) {
    auto s = From(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.json << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.json;
      EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
    }
  }
}

}  // namespace
}  // namespace tavix::cmd::subsystems
