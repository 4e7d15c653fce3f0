/*
 * Checks the aggregator against in-memory fakes, with no database or registry. Each test sets the
 * answers on the shared fakes and then calls Get(), which builds a new aggregator over them. The
 * cases cover the early exit, the mapping from summary to status and error codes, and the passing
 * on of errors.
 */
#include "internal/encryption/migration/analytics/analytics.h"

#include <gtest/gtest.h>

#include "pkg/tvorm/codec.h"

namespace tavix::encryption::migration::analytics {
namespace {

struct FakeSummary final : SummarySource {
  // The default summary asks for no migration, which is what the first test relies on.
  pellix::Result<model::DriveMigrationSummary> answer = model::DriveMigrationSummary{};
  pellix::Result<model::DriveMigrationSummary> GetDriveMigrationSummary(const pellix::Context&) override {
    return answer;
  }
};
struct FakeLists final : HybridLists {
  pellix::Result<mode::DriveIDMap> drives = mode::DriveIDMap{};
  pellix::Result<mode::DriveIDSnapshotIDMap> snapshots = mode::DriveIDSnapshotIDMap{};
  // Both list methods raise this one counter, so zero proves that neither was called.
  int calls = 0;
  pellix::Result<mode::DriveIDMap> GetHybridModeDrives() override {
    ++calls;
    return drives;
  }
  pellix::Result<mode::DriveIDSnapshotIDMap> GetHybridModeSnapshots() override {
    ++calls;
    return snapshots;
  }
};

// Builds a failure row with a random id, as only the error code reaches the report.
model::EncryptedPersonalDriveFailedMigration PD(std::string code) {
  model::EncryptedPersonalDriveFailedMigration f;
  f.policy_id = tvorm::NewUuid();
  f.error_code = std::move(code);
  return f;
}
model::EncryptedSharedDriveFailedMigration SD(std::string code) {
  model::EncryptedSharedDriveFailedMigration f;
  f.shared_drive_id = tvorm::NewUuid();
  f.error_code = std::move(code);
  return f;
}

class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto a = tvorm::NewUuid(), b = tvorm::NewUuid(), s = tvorm::NewUuid();
    lists_->drives = mode::DriveIDMap{{a, b}, {s}};
    // One personal drive holds three snapshot ids. Together with the two personal drives and one
    // shared drive above, the expected report has drive_count 3 and snapshot_count 1.
    lists_->snapshots = mode::DriveIDSnapshotIDMap{{{a, {tvorm::NewUuid(), tvorm::NewUuid(), tvorm::NewUuid()}}}, {}};
  }
  pellix::Result<MigrationReport> Get() { return NewAggregator(summary_, lists_)->Get(pellix::Context::Background()); }
  std::shared_ptr<FakeSummary> summary_ = std::make_shared<FakeSummary>();
  std::shared_ptr<FakeLists> lists_ = std::make_shared<FakeLists>();
};

TEST_F(AnalyticsTest, NothingPendingGivesAnEmptyReport) {
  auto r = Get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, MigrationReport{});
  EXPECT_EQ(lists_->calls, 0) << "the registry is not asked when nothing is pending";
}

TEST_F(AnalyticsTest, ReportFieldsFollowTheSummary) {
  struct Case {
    std::string name;
    bool migrating;
    std::optional<model::LastDriveMigration> last;
    MigrationResult want;
  };
  model::LastDriveMigration failed;
  // The empty code in the middle must be dropped while the other two keep their order.
  failed.failed_personal_drive_migration = {PD("E_INSUFFICIENT_CONSOLE_CAPACITY"), PD(""), PD("E_UNKNOWN")};
  failed.failed_shared_drive_migration = {SD("E_DRIVE_SNAPSHOT_IN_PROGRESS")};
  model::LastDriveMigration succeeded;
  succeeded.success = true;
  // The second and fourth cases both have migrating set, yet only the one with a last result
  // expects "in-progress". That fourth case also shows that the codes of the last run are still
  // reported during a new one.
  const Case cases[] = {
      {"no failure rows", false, std::nullopt, {"pending", {}, {}}},
      {"a whole-pool run without a last result", true, std::nullopt, {"pending", {}, {}}},
      {"failure rows",
       false,
       failed,
       {"failed", {"E_INSUFFICIENT_CONSOLE_CAPACITY", "E_UNKNOWN"}, {"E_DRIVE_SNAPSHOT_IN_PROGRESS"}}},
      {"running with a last result", true, failed,
       {"in-progress", {"E_INSUFFICIENT_CONSOLE_CAPACITY", "E_UNKNOWN"}, {"E_DRIVE_SNAPSHOT_IN_PROGRESS"}}},
      {"succeeded", false, succeeded, {"succeeded", {}, {}}},
  };
  for (const auto& c : cases) {
    model::DriveMigrationSummary s;
    s.need_migration = true;
    s.migrating = c.migrating;
    s.last_migration = c.last;
    summary_->answer = s;
    auto r = Get();
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(r->need_migration) << c.name;
    EXPECT_EQ(r->drive_count, 3) << c.name;
    EXPECT_EQ(r->snapshot_count, 1) << c.name << ": drives with hybrid snapshots, not snapshots";
    ASSERT_TRUE(r->last_migration) << c.name;
    EXPECT_EQ(*r->last_migration, c.want) << c.name;
  }
}

TEST_F(AnalyticsTest, FailuresAreReturnedWithoutAPartialReport) {
  model::DriveMigrationSummary s;
  s.need_migration = true;
  summary_->answer = s;
  // The drives list still succeeds here, so the error arises after part of the data has been read,
  // and Get must still return only the error.
  lists_->snapshots = pellix::Fail(pellix::Errorf("list unreadable"));
  auto r = Get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "list unreadable");
  // The snapshot list is left failing, so getting "db down" also shows that the summary is read
  // before the lists.
  summary_->answer = pellix::Fail(pellix::Errorf("db down"));
  r = Get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "db down");
}

}  // namespace
}  // namespace tavix::encryption::migration::analytics
