/*
 * Runs the client against a local HTTP test server and checks the exact requests it sends and the
 * errors it returns. Service ties the parts together: a replaceable answer function, the server
 * that calls it, a fake identity source and a client whose override URL points at the server.
 * Requests pile up in the server for the length of a test, so the later size checks in a test
 * count the earlier requests too.
 */
#include "pkg/drivecloud/drivecloud.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/json.hpp>

#include "pellix/restclient/test_server.h"

namespace tavix::drivecloud {
namespace {

using pellix::restclient::testing::RawRequest;
using pellix::restclient::testing::Reply;
using pellix::restclient::testing::TestServer;

const pellix::Context kCtx = pellix::Context::Background();

// Hands out dev-1 with tok-1 until the first refresh, and dev-new with tok-new from then on, even
// for calls that do not ask for a refresh. The token in a request thus shows whether a refresh
// came before it.
class FakeAuth final : public DeviceAuth {
 public:
  pellix::Result<xqs::DeviceIdentity> DeviceIdentity(const pellix::Context&, bool refresh) override {
    if (refresh) ++refreshes;
    return xqs::DeviceIdentity{refreshes > 0 ? "dev-new" : "dev-1", refreshes > 0 ? "tok-new" : "tok-1", env};
  }
  std::atomic<int> refreshes{0};
  std::string env = "prd";
};

// Member order matters, since members are initialized in this order: the server's handler uses
// answer, and the client needs auth and the server's URL. The handler looks up answer on each
// request, so a test can swap it midway. It also captures this, so a Service must stay where it
// was built.
struct Service {
  std::function<std::string(const RawRequest&)> answer = [](const RawRequest&) { return Reply(204, ""); };
  TestServer server{[this](const RawRequest& r) { return answer(r); }};
  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
  Client client{auth, std::string(kTaskTypeDriveBackup), Options{.override_url = server.URL()}};
};

const char* kTask = "0b7f1c2e-3d4a-4b5c-8d9e-0f1a2b3c4d5e";

TEST(DriveCloud, ProgressOnlyReport) {
  Service svc;
  // The eta of 0 must not show up in the body, while the percent does.
  ASSERT_TRUE(Client::Report(&svc.client, kCtx, kTask, Report{.progress = Progress{.percent = 40, .eta = 0}}).has_value());
  auto reqs = svc.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, std::string("/api/v1/cloud-storage/devices/dev-1/backup-tasks/") + kTask);
  EXPECT_EQ(reqs[0].headers.Get("QX-Device-Token"), "tok-1");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].headers.Has("User-Agent"));
  EXPECT_EQ(reqs[0].body, R"({"type":"drive-backup","progress":{"percent":40}})");
}

TEST(DriveCloud, OversizedPartsAreDroppedAndReported) {
  Service svc;
  // The two quotes count toward the size: 65536 + 2 = 65538 bytes, just over the limit.
  const std::string big_config = "\"" + std::string(65536, 'c') + "\"";
  auto st = Client::Report(&svc.client, kCtx, kTask,
                           Report{.task_config = big_config, .last_run = LastRun{.status = "succeeded"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(pellix::Is(st.error(), kErrRejected));
  EXPECT_EQ(st.error().message(), "rejected by tavix-drive-cloud: task config 65538 bytes exceeds 65536");
  auto reqs = svc.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The last run still goes out although the config was dropped, and the call as a whole reports
  // the failure.
  EXPECT_EQ(reqs[0].body, R"({"type":"drive-backup","lastRun":{"status":"succeeded","errorCodes":[]}})");

  const std::string big_manifest = "\"" + std::string(524288, 'm') + "\"";
  auto only = Client::Report(&svc.client, kCtx, kTask, Report{.latest_snapshot_manifest = big_manifest});
  ASSERT_FALSE(only.has_value());
  EXPECT_EQ(only.error().message(), "rejected by tavix-drive-cloud: manifest 524290 bytes exceeds 524288");
  EXPECT_EQ(svc.server.requests().size(), 1u);  // nothing sent

  // An empty report succeeds without a request, so the count stays at 1.
  EXPECT_TRUE(Client::Report(&svc.client, kCtx, kTask, Report{}).has_value());
  EXPECT_EQ(svc.server.requests().size(), 1u);
  // A null client succeeds even with something to report.
  EXPECT_TRUE(Client::Report(nullptr, kCtx, kTask, Report{.progress = Progress{}}).has_value());
}

TEST(DriveCloud, EmbeddedDocumentsAndLastRun) {
  Service svc;
  // 250 ms past 03:00:00 must come out as ".25", with the trailing zero cut.
  const auto finished = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + std::chrono::hours(3) +
                        std::chrono::milliseconds(250);
  ASSERT_TRUE(Client::Report(&svc.client, kCtx, kTask,
                             Report{.task_config = R"({"a":1})",
                                    .latest_snapshot_manifest = R"({"v":2})",
                                    .last_run = LastRun{.status = "failed",
                                                        .finished_at = finished,
                                                        .error_codes = {"CLOUD_UNREACHABLE"},
                                                        .storage_usage = 10}})
                  .has_value());
  EXPECT_EQ(svc.server.requests()[0].body,
            R"({"type":"drive-backup","taskConfig":{"a":1},"latestSnapshotManifest":{"v":2},)"
            R"("lastRun":{"status":"failed","finishedAt":"2026-01-02T03:00:00.25Z","errorCodes":["CLOUD_UNREACHABLE"],"storageUsage":10}})");
  // A finish time at the epoch is treated as absent.
  EXPECT_EQ(EncodeLastRun(LastRun{.status = "ok", .finished_at = std::chrono::system_clock::time_point{}}),
            R"({"status":"ok","errorCodes":[]})");
}

TEST(DriveCloud, RetriesOnceWithAFreshIdentity) {
  Service svc;
  std::atomic<int> n{0};
  svc.answer = [&](const RawRequest& r) {
    // Only the first request is refused. The second must carry the refreshed token, which shows
    // that the retry asked for a new identity.
    if (++n == 1) return Reply(403, "");
    EXPECT_EQ(r.headers.Get("QX-Device-Token"), "tok-new");
    return Reply(204, "");
  };
  ASSERT_TRUE(Client::DeleteTask(&svc.client, kCtx, kTask).has_value());
  EXPECT_EQ(svc.auth->refreshes.load(), 1);

  // Now both attempts get a 403, so the error of the second one comes back. Its body is trimmed
  // and quoted, and a 403 does not count as a rejection of the data.
  svc.answer = [](const RawRequest&) { return Reply(403, "  forbidden here \n"); };
  auto st = Client::DeleteTask(&svc.client, kCtx, kTask);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), std::string("DELETE task ") + kTask + ": HTTP 403: \"forbidden here\"");
  EXPECT_FALSE(pellix::Is(st.error(), kErrRejected));

  svc.answer = [](const RawRequest&) { return Reply(500, ""); };
  st = Client::DeleteTask(&svc.client, kCtx, kTask);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), std::string("DELETE task ") + kTask + ": HTTP 500");
  EXPECT_FALSE(pellix::Is(st.error(), kErrRejected));

  svc.answer = [](const RawRequest&) { return Reply(413, "too big"); };
  st = Client::Report(&svc.client, kCtx, kTask, Report{.progress = Progress{.percent = 1}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(pellix::Is(st.error(), kErrRejected));
  // The status must still be readable after the error has been wrapped as a rejection.
  ASSERT_NE(AsStatusError(st.error()), nullptr);
  EXPECT_EQ(AsStatusError(st.error())->status, 413);
}

TEST(DriveCloud, EnvironmentAndEscaping) {
  Service svc;
  // No override URL here, so the address is picked by the identity's environment, which is set to
  // "stg" on the next line.
  Client staging(svc.auth, "m365-backup", Options{.staging = svc.server.URL()});
  svc.auth->env = "stg";
  ASSERT_TRUE(Client::Report(&staging, kCtx, "a b/c", Report{.progress = Progress{}}).has_value());
  // The space and the slash in the task id are escaped, so it stays one path segment.
  EXPECT_EQ(svc.server.requests().back().target, "/api/v1/cloud-storage/devices/dev-1/backup-tasks/a%20b%2Fc");
  EXPECT_EQ(svc.server.requests().back().body, R"({"type":"m365-backup","progress":{}})");
  // An unknown environment fails before a request is built, and the message still carries the
  // method and task prefix.
  svc.auth->env = "";
  auto st = Client::DeleteTask(&staging, kCtx, kTask);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), std::string("DELETE task ") + kTask + ": no tavix-drive-cloud endpoint for env \"\"");
}

}  // namespace
}  // namespace tavix::drivecloud
