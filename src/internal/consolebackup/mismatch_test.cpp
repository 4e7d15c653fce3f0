#include "internal/consolebackup/mismatch.h"

#include <gtest/gtest.h>

namespace tavix::consolebackup {
namespace {

model::SnapshotMismatchDetails Drive(const std::string& name) {
  return {.drive_type = "shared drive", .drive_id = tvorm::NewUuid(), .drive_name = name, .snapshots = {}};
}

TEST(MismatchStoreTest, SetReplacesAPoolsReportsWithFreshIds) {
  SnapshotMismatchStore store;
  store.Set("p1", kReasonRetentionLimitExceeded, {Drive("a"), Drive("b")});
  const auto first = store.GetAll();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].details.drive_name, "a");
  EXPECT_EQ(first[1].details.drive_name, "b");
  EXPECT_EQ(first[0].pool_id, "p1");
  EXPECT_EQ(first[0].reason, "retention_limit_exceeded");
  EXPECT_NE(first[0].id, first[1].id);

  store.Set("p1", kReasonRetentionLimitExceeded, {Drive("a")});
  const auto second = store.GetAll();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].details.drive_name, "a");
  EXPECT_NE(second[0].id, first[0].id);
}

TEST(MismatchStoreTest, EmptyListClearsOnlyThatPool) {
  SnapshotMismatchStore store;
  store.Set("p1", kReasonRetentionLimitExceeded, {});  // nothing there: nothing changes
  EXPECT_TRUE(store.GetAll().empty());
  store.Set("p1", kReasonRetentionLimitExceeded, {Drive("a")});
  store.Set("p2", kReasonRetentionLimitExceeded, {Drive("b")});
  EXPECT_EQ(store.GetAll().size(), 2u);
  store.ClearPool("p1");
  auto left = store.GetAll();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].pool_id, "p2");
  store.Set("p2", kReasonRetentionLimitExceeded, {});
  EXPECT_TRUE(store.GetAll().empty());
}

TEST(MismatchStoreTest, DismissCountsAndEmpties) {
  SnapshotMismatchStore store;
  EXPECT_EQ(store.Dismiss(), 0u);
  store.Set("p1", kReasonRetentionLimitExceeded, {Drive("a"), Drive("b")});
  store.Set("p2", kReasonRetentionLimitExceeded, {Drive("c")});
  EXPECT_EQ(store.Dismiss(), 3u);
  EXPECT_TRUE(store.GetAll().empty());
  EXPECT_EQ(store.Dismiss(), 0u);
}

}  // namespace
}  // namespace tavix::consolebackup
