#include "internal/model/payloads.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace tavix::model {
namespace {

TEST(Payloads, KeysLeftOutWhenEmpty) {
  EXPECT_EQ(boost::json::serialize(RemoteBackupTaskRunNotif{}.ToJson()), "{}");
  EXPECT_EQ(boost::json::serialize(RemoteBackupTaskRunFailedNotif{.task_id = "t"}.ToJson()),
            R"({"taskID":"t","remoteType":""})");
  auto progress = RemoteBackupTaskRunProgressNotif{.progress = 0.5}.ToJson();
  EXPECT_TRUE(progress.at("eta").is_null());
  EXPECT_FALSE(progress.contains("currentItems"));
  EXPECT_EQ(boost::json::serialize(*DirEntry{.path = "/a", .name = "a", .worm_mode = "compliance"}.ToBrief()),
            R"({"path":"/a","name":"a","worm":{"mode":"compliance"}})");
  EXPECT_EQ(boost::json::serialize(SharedDriveStorageNotification{.id = "d", .usage = 3}.ToJson()),
            R"({"id":"d","usage":3})");
  EXPECT_FALSE(StorageNotification{}.ToJson().contains("totalQuota"));
  EXPECT_TRUE(MyDriveStorageNotification{}.ToJson().contains("appliedStorageProfile"));
}

}  // namespace
}  // namespace tavix::model
