// The rules that keep a drive within its maximum number of snapshots. Blocked snapshots
// (a standard lock on a personal drive; an unexpired immutable lock, or a standard lock
// without an immutable one, on a shared drive) count against the maximum and stay;
// unlocked snapshots (and those whose immutable lock has expired) go before
// standard-locked ones, the oldest first. A forced rotation (a lowered maximum) may
// remove standard-locked snapshots too, never an unexpired immutable one.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/model/snapshot.h"
#include "pellix/error.h"

namespace tavix::snapshot::core {

// One snapshot as retention sees it.
struct RetentionRow {
  model::Uuid id{};
  bool locked = false;
  std::optional<model::SnapshotWormConfig> worm;  // shared drives only
  model::Time created = model::kZeroTime;
};

[[nodiscard]] RetentionRow ToRetentionRow(const model::PersonalDriveSnapshot& s);
[[nodiscard]] RetentionRow ToRetentionRow(const model::SharedDriveSnapshot& s);

// Whether the snapshot may not be rotated away by an ordinary or a forced rotation.
[[nodiscard]] bool BlocksAutoRotation(const RetentionRow& row, model::Time now);
[[nodiscard]] bool BlocksForcedDelete(const RetentionRow& row, model::Time now);

// The ids to delete, in deletion order, so that at most `max` snapshots remain (blocked
// ones included); blocked snapshots are never chosen.
[[nodiscard]] std::vector<model::Uuid> PlanRetention(const std::vector<RetentionRow>& rows, std::int64_t max,
                                                     bool forced, model::Time now);

// The take's check, from the drive's maximum and its blocking count: kErrLimitExceeded
// when the blocking snapshots exceed the maximum, kErrRetention when they fill it.
[[nodiscard]] pellix::Status CheckRetentionCounts(std::int64_t max, std::int64_t blocking);

}  // namespace tavix::snapshot::core
