// End to end: a daemon without cloud storage still serves the cloud backup routes, each
// answering that the service is not configured; the adoption flag is set only by a
// process of the console itself and is then reported by the status row; the offsite
// notice reads as all false before any console restore.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cmd/tavix-drive/e2e/drives_fixture_test.h"

namespace tavix::cmd {
namespace {

class CloudBackupRoutesE2E : public e2e::DrivesE2E {
 protected:
  CloudBackupRoutesE2E() : DrivesE2E("e2e_cloud_backup_routes") {}
};

TEST_F(CloudBackupRoutesE2E, WithoutCloudStorageTheRoutesAnswer503AndAdoptionIsLocalOnly) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f51"));
  const auto unconfigured =
      boost::json::parse(R"({"err": {"msg": "xqs service not configured", "code": "ErrCloudUnreachable"}})");
  for (const char* caller : {e2e::kMona, e2e::kUna}) {
    auto got = Call("GET", "/v2/remote-backup/archives", caller);
    EXPECT_EQ(got.status, 503) << boost::json::serialize(got.body);
    EXPECT_EQ(got.body, unconfigured);
  }
  EXPECT_EQ(Call("POST", "/v2/remote-backup/tasks/3c9d2a1e-7b4f-4c2d-9e8a-5f6b7c8d9e01/xqs/restorations", e2e::kMona,
                 R"({"version": "3c9d2a1e-7b4f-4c2d-9e8a-5f6b7c8d9e02", "conflictResolution": "skip"})")
                .status,
            503);

  // A signed-in user may not adopt; a process of the console without a user may.
  EXPECT_EQ(Call("PUT", "/v1/xqs/adopt", e2e::kMona).status, 403);
  auto status = Call("GET", "/v1/xqs/status", e2e::kMona);
  ASSERT_EQ(status.status, 200) << boost::json::serialize(status.body);
  EXPECT_EQ(status.body.at("data"), boost::json::parse(R"({"enable": false, "migration": {"status": "none"}})"));
  EXPECT_EQ(Call("PUT", "/v1/xqs/adopt", "").status, 200);
  status = Call("GET", "/v1/xqs/status", e2e::kMona);
  EXPECT_EQ(status.body.at("data"), boost::json::parse(R"({"enable": true, "migration": {"status": "none"}})"));

  auto notice = Call("GET", "/v2/tavix-cloud-storage/offsite-notice", e2e::kMona);
  EXPECT_EQ(notice.status, 200);
  EXPECT_EQ(notice.body, boost::json::parse(R"({"hasOrphanedData": false, "toastDismissed": false, "bannerDismissed": false})"));
}

}  // namespace
}  // namespace tavix::cmd
