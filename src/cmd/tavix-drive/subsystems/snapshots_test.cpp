#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/snapshots/drives.h"
#include "internal/encryption/storage/errors.h"
#include "internal/encryption/storage/manager.h"
#include "internal/snapshot/manager.h"

namespace tavix::cmd::subsystems {
namespace {

namespace storage = encryption::storage;

// The pool manager's drive lock, writing down what it is asked.
class RecordingLocker final : public storage::DriveLocker {
 public:
  pellix::Status CheckAndUnlockDrive(const pellix::Context&, const drivepath::PathHelper& path) override {
    calls.push_back("unlock " + path.DriveFullPath());
    return outcome;
  }
  pellix::Status CheckAndUnlockDriveV2(const pellix::Context&, const tvpath::DrivePath&) override {
    calls.push_back("unlock v2");
    return outcome;
  }
  pellix::Status LockDrive(const pellix::Context&, const drivepath::PathHelper& path) override {
    calls.push_back("lock " + path.DriveFullPath());
    return outcome;
  }
  std::vector<std::string> calls;
  pellix::Status outcome = pellix::Ok();
};

// The snapshot routes are built before the pool manager: their lock reads the slot when a
// restore runs, locks nothing while it is empty and hands the manager's refusal back.
TEST(SnapshotDriveLocker, GoesThroughThePoolManagerOnceItIsThere) {
  auto slot = std::make_shared<std::shared_ptr<storage::DriveLocker>>();
  auto locker = SnapshotDriveLocker(slot);
  ASSERT_TRUE(locker.lock_drive);
  ASSERT_TRUE(locker.check_and_unlock_drive);
  const auto drive = std::make_optional<drivepath::PathHelper>();
  const auto ctx = pellix::Context::Background();
  EXPECT_TRUE(locker.lock_drive(ctx, *drive));
  EXPECT_TRUE(locker.check_and_unlock_drive(ctx, *drive));

  auto pools = std::make_shared<RecordingLocker>();
  *slot = pools;
  EXPECT_TRUE(locker.lock_drive(ctx, *drive));
  EXPECT_TRUE(locker.check_and_unlock_drive(ctx, *drive));
  EXPECT_EQ(pools->calls, (std::vector<std::string>{"lock " + drive->DriveFullPath(), "unlock " + drive->DriveFullPath()}));

  pools->outcome = pellix::Fail(storage::kErrStorageLocked);
  auto refused = locker.lock_drive(ctx, *drive);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), storage::kErrStorageLocked));
  EXPECT_FALSE(locker.check_and_unlock_drive(ctx, *drive));
}

// A console configured without the overview keys still serves windows within a month:
// with no built-in ceiling every overview naming a window would fail.
TEST(SnapshotManagerConfig, OverviewKeysHaveBuiltInValues) {
  struct Case {
    std::string name;
    std::string json;
    int past, future, max_past, max_future, busy;
  };
  const std::vector<Case> cases = {
      {"nothing configured", "{}", 7, 30, 31, 31, 1},
      {"an empty section", R"({"snapshot": {"scheduleOverview": {}}})", 7, 30, 31, 31, 1},
      {"configured values win",
       R"({"snapshot": {"scheduleOverview": {"pastDays": 2, "futureDays": 3, "maxPastDays": 4, "maxFutureDays": 5,
           "busyDayThreshold": 6}}})",
       2, 3, 4, 5, 6},
  };
  for (const auto& c : cases) {
    auto cfg = brevane::application::Config::Parse(c.json);
    ASSERT_TRUE(cfg) << c.name;
    const auto got = SnapshotManagerConfig(*cfg);
    EXPECT_EQ(got.sched_overview_past, c.past) << c.name;
    EXPECT_EQ(got.sched_overview_future, c.future) << c.name;
    EXPECT_EQ(got.sched_overview_max_past, c.max_past) << c.name;
    EXPECT_EQ(got.sched_overview_max_future, c.max_future) << c.name;
    EXPECT_EQ(got.sched_busy_day_threshold, c.busy) << c.name;
  }
}

}  // namespace
}  // namespace tavix::cmd::subsystems
