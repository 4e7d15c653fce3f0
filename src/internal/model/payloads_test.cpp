/*
 * Checks which payload keys disappear when their value is empty or zero and which stay regardless,
 * by serializing structs that are mostly left at their defaults.
 */
#include "internal/model/payloads.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include <boost/json/serialize.hpp>

namespace tavix::model {
namespace {

TEST(Payloads, KeysLeftOutWhenEmpty) {
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(RemoteBackupTaskRunNotif{})), "{}");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(RemoteBackupTaskRunFailedNotif{.task_id = "t"})),
            R"({"taskID":"t","taskName":"","remoteType":""})");
  auto progress = boost::json::value_from(RemoteBackupTaskRunProgressNotif{.progress = 0.5}).as_object();
  // Absence has two forms in one payload: an unknown eta is present as null, while an empty list
  // of current items drops its key.
  EXPECT_TRUE(progress.at("eta").is_null());
  EXPECT_FALSE(progress.contains("currentItems"));
  EXPECT_EQ(boost::json::serialize(*DirEntry{.path = "/a", .name = "a", .worm_mode = "compliance"}.ToBrief()),
            R"({"path":"/a","name":"a","worm":{"mode":"compliance"}})");
  // name, quota and uncompressed_usage keep their defaults, so only the id and the non-zero usage
  // remain.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(SharedDriveStorageNotification{.id = "d", .usage = 3})),
            R"({"id":"d","usage":3})");
  EXPECT_FALSE(boost::json::value_from(StorageNotification{}).as_object().contains("totalQuota"));
  EXPECT_TRUE(boost::json::value_from(MyDriveStorageNotification{}).as_object().contains("appliedStorageProfile"));
}

}  // namespace
}  // namespace tavix::model
