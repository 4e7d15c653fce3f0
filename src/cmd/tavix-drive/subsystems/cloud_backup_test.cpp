// The cloud storage settings: no section, no cloud storage; the addresses the console's
// device token travels to must be https or http on a loopback host; the stand-in setting
// takes only a loopback address; the numbers are read with their bounds. The ACL rebase
// of what a cloud restore placed: topmost paths only, in-drive paths, nothing outside the
// drive, every target tried.
#include "cmd/tavix-drive/subsystems/cloud_backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/tvorm/codec.h"

namespace tavix::cmd::subsystems {
namespace {

namespace app = brevane::application;

// Parses a JSON text and hands it to the settings reader, so a test can look at either the
// settings or the returned error. A gtest ASSERT only compiles in a function returning void, hence
// the EXPECT here.
pellix::Result<CloudBackupSettings> From(std::string_view json) {
  auto root = app::Config::Parse(json);
  EXPECT_TRUE(root) << root.error().message();
  return CloudBackupSettings::From(*root);
}

TEST(CloudBackupSettings, WithoutTheSectionThereIsNoCloudStorage) {
  // The other sections are filled in while "cloudStorage" is absent: the reader still succeeds and
  // leaves configured false, so a worker count alone does not turn cloud storage on.
  auto s = From(R"({"tavcore": {"host": "127.0.0.1:1"}, "xqsBackup": {"blobPoolWorkers": 2}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->configured);
}

TEST(CloudBackupSettings, KeysAreReadWithTheirDefaults) {
  // An empty "cloudStorage" object already counts as present. Durations are written as text with a
  // unit, so "10s" reads as 10 seconds and "5m" as 5 minutes.
  auto s = From(R"({"cloudStorage": {}, "tavcore": {"host": "127.0.0.1:16180"},
                    "xqsBackup": {"blobPoolWorkers": 2, "treePoolWorkers": 3, "filePoolWorkers": 5, "maxConcurrentRestorations": 1,
                                  "cloud": {"metaTimeout": "10s", "requestTimeout": "5m", "credentialRefreshIntervalDays": 7}},
                    "remoteBackup": {"syncTaskWorker": {"exportLogDir": "/var/log/rb"}}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->configured);
  // An address that is not set stays empty in the settings; no default address is filled in at
  // this stage.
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
    // Matched as a part of the message, so a case may give the whole sentence or, as for
    // blobPoolWorkers, just the key that must be named.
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
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(s) << c.json << ": " << s.error().message();
    } else {
      // A wrongly accepted case ends the whole test here, because the next line needs an error to
      // read; the cases after it are then not run.
      ASSERT_FALSE(s) << c.json;
      EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
    }
  }
}

// One table row: the targets as a restore might report them, and what must come out of them.
struct RebaseCase {
  std::string name;
  std::vector<xqsbackup::RebaseTarget> targets;
  // Compared as a sequence: the surviving targets keep the order in which they were given.
  std::vector<std::string> rebased;  // in-drive paths, in order
  // Independent of the list above: a row can expect both a rebased path and an error, as "outside
  // the drive" does.
  bool fails = false;
};

TEST(RebaseRestoredPaths, TopmostInDrivePathsOnly) {
  const std::string root = "/share/pool1/Team";
  // Coverage goes by whole path components: "Docs" covers "Docs/a.txt" but not "Docs2". In
  // "several levels", x/y takes in x/y/z while x/q is a sibling and stays, giving x/y, x/q. In
  // "outside the drive", root + "/../Team2/y" begins with the root's text but resolves to
  // /share/pool1/Team2/y, so it is refused, and "ok" is still rebased. "A/./b/" with its doubled
  // slash comes out as "A/b".
  const std::vector<RebaseCase> cases{
      {"folder then child", {{root + "/Docs", true}, {root + "/Docs/a.txt", false}}, {"Docs"}},
      {"child then folder", {{root + "/Docs/a.txt", false}, {root + "/Docs", true}}, {"Docs"}},
      {"siblings and a repeat", {{root + "/A", true}, {root + "/B.txt", false}, {root + "/A", true}}, {"A", "B.txt"}},
      {"a name that only starts like the folder", {{root + "/Docs", true}, {root + "/Docs2", true}}, {"Docs", "Docs2"}},
      {"several levels", {{root + "/x/y/z", true}, {root + "/x/y", true}, {root + "/x/q", false}}, {"x/y", "x/q"}},
      {"the drive's own folder", {{root, true}, {root + "/A", true}}, {""}},
      {"paths written loosely", {{root + "//A/./b/", true}}, {"A/b"}},
      {"outside the drive", {{"/share/pool1/Other/x", true}, {root + "/../Team2/y", false}, {root + "/ok", true}}, {"ok"}, true},
      {"a relative path", {{"Team/x", true}}, {}, true},
  };
  const model::Uuid id = *tvorm::ParseUuid("6b1f8f0e-4d3a-4c11-9a55-0d1f6a2b3c01");
  for (const auto& c : cases) {
    std::vector<std::string> rebased;
    auto st = RebaseRestoredPaths(pellix::Context::Background(), c.targets,
                                  RestoredDrive{.id = id, .acl_managed = true, .data_root = root},
                                  [&](const pellix::Context&, const acl::Ref& ref) {
                                    // Each reference must carry the drive's id and point at live
                                    // content, not at the trash.
                                    EXPECT_EQ(ref.drive_id, id);
                                    EXPECT_FALSE(ref.is_trash);
                                    rebased.push_back(ref.file_path);
                                    return pellix::Ok();
                                  },
                                  pellix::logger::Discard());
    EXPECT_EQ(rebased, c.rebased) << c.name;
    // A status converts to true on success, so !st is true exactly when an error came back.
    EXPECT_EQ(!st, c.fails) << c.name;
  }
}

TEST(RebaseRestoredPaths, DrivesWithoutAdvancedACLsAreLeftAlone) {
  // The target lies inside the data root, so acl_managed being false is what keeps the count at 0.
  int calls = 0;
  auto st = RebaseRestoredPaths(pellix::Context::Background(), {{"/share/pool1/Team/A", true}},
                                RestoredDrive{.acl_managed = false, .data_root = "/share/pool1/Team"},
                                [&](const pellix::Context&, const acl::Ref&) {
                                  ++calls;
                                  return pellix::Ok();
                                },
                                pellix::logger::Discard());
  // Skipping such a drive counts as success, so the caller sees no error.
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 0);
}

TEST(RebaseRestoredPaths, AFailedTargetLeavesTheOthersRebasedAndIsReturned) {
  std::vector<std::string> tried;
  auto st = RebaseRestoredPaths(pellix::Context::Background(),
                                {{"/d/A", true}, {"/d/B", true}, {"/d/C", true}},
                                RestoredDrive{.acl_managed = true, .data_root = "/d"},
                                [&](const pellix::Context&, const acl::Ref& ref) -> pellix::Status {
                                  tried.push_back(ref.file_path);
                                  // B and C both fail, each with its own path in the message,
                                  // which lets the checks below tell which error was returned.
                                  if (ref.file_path != "A") return pellix::Fail(pellix::Error("smb says no " + ref.file_path));
                                  return pellix::Ok();
                                },
                                pellix::logger::Discard());
  // C is still tried after B has failed.
  EXPECT_THAT(tried, ::testing::ElementsAre("A", "B", "C"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("smb says no B"));
  // The later failure is neither returned in place of the first nor appended to it.
  EXPECT_THAT(st.error().message(), ::testing::Not(::testing::HasSubstr("smb says no C")));
}

}  // namespace
}  // namespace tavix::cmd::subsystems
