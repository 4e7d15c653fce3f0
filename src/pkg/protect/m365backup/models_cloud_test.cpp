// The snapshot version record: its JSON form, what it says about a version, and the
// completed records of an entity-service in version order.
#include "pkg/protect/m365backup/models_cloud.h"

#include <gtest/gtest.h>

namespace tavix::m365backup {
namespace {

TEST(CloudSnapshotMeta, JsonFormInItsKeyOrder) {
  CloudSnapshotMeta m{.version_id = 3, .merged_version_id = 9, .created_at = "2026-06-01T10:00:00Z",
                      .status = "completed", .type = "full", .size = 4096};
  EXPECT_EQ(EncodeCloudSnapshotMeta(m),
            R"({"schema_version":2,"version_id":3,"merged_version_id":9,"created_at":"2026-06-01T10:00:00Z",)"
            R"("status":"completed","type":"full","size":4096})");
  m.size.reset();
  EXPECT_EQ(EncodeCloudSnapshotMeta(m).find("size"), std::string::npos);
  auto back = DecodeCloudSnapshotMeta(EncodeCloudSnapshotMeta(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  // Another schema version is read all the same.
  auto old = DecodeCloudSnapshotMeta(R"({"schema_version":1,"version_id":18446744073709551615,"status":"retaining"})");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->version_id, 18446744073709551615ull);
  EXPECT_FALSE(old->IsComplete());
  for (std::string_view bad : {"{", "[]", R"({"version_id":"x"})", R"({"version_id":-1})", ""}) {
    EXPECT_FALSE(DecodeCloudSnapshotMeta(bad)) << bad;
  }
}

TEST(CloudSnapshotMeta, WhatARecordSays) {
  struct Case {
    CloudSnapshotMeta m;
    bool complete, full;
    std::uint64_t restore;
  };
  const std::vector<Case> cases{
      {{.version_id = 3, .merged_version_id = 9, .status = "completed", .type = "full"}, true, true, 9},
      {{.version_id = 3, .merged_version_id = 0, .status = "completed", .type = "incremental"}, true, false, 3},
      {{.version_id = 4, .status = "retaining", .type = "incremental"}, false, false, 4},
      {{.version_id = 5, .status = "in_progress", .type = "full"}, false, true, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.IsComplete(), c.complete) << c.m.version_id;
    EXPECT_EQ(c.m.IsFull(), c.full) << c.m.version_id;
    EXPECT_EQ(c.m.RestoreVersion(), c.restore) << c.m.version_id;
  }
}

TEST(CloudSnapshotMeta, CompletedRecordsAscendByVersion) {
  std::vector<CloudSnapshotMeta> got = CompletedCloudSnapshots({
      {.version_id = 10, .status = "completed"},
      {.version_id = 2, .status = "completed"},
      {.version_id = 7, .status = "retaining"},
      {.version_id = 5, .status = "in_progress"},
      {.version_id = 4, .status = "completed"},
  });
  std::vector<std::uint64_t> versions;
  for (const auto& m : got) versions.push_back(m.version_id);
  EXPECT_EQ(versions, (std::vector<std::uint64_t>{2, 4, 10}));
}

}  // namespace
}  // namespace tavix::m365backup
