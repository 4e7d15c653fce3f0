// Brings the immutable locks of shared-drive snapshot rows into line with the write-once
// holds the configuration service keeps on the snapshots, which are authoritative after
// a database restore: a hold the row does not show (or shows with another expiry) becomes
// an immutable lock with the hold's expiry; an immutable lock still in force without a
// hold is cleared, and the clearing is logged as a security audit line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/shared_drive.h"
#include "internal/model/snapshot.h"
#include "internal/snapshot/core/worm_store.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::snapshot::core {

// An expiry_sec at or above this means the hold never expires.
inline constexpr std::int64_t kHoldNeverExpires = 8000000000;

enum class ReconcileAction { kUnchanged, kClear, kSetImmutable };

struct ReconcileDecision {
  ReconcileAction action = ReconcileAction::kUnchanged;
  std::optional<model::Time> expires_at;  // for kSetImmutable; absent: never
};

// A hold's expiry: absent when it never expires.
[[nodiscard]] std::optional<model::Time> HoldExpiry(std::int64_t expiry_sec);
// Same whole second since the epoch, or both absent.
[[nodiscard]] bool SameExpiry(const std::optional<model::Time>& a, const std::optional<model::Time>& b);
// hold: absent without a hold; otherwise the hold's expiry (itself absent for never).
[[nodiscard]] ReconcileDecision DecideReconcile(const std::optional<model::SnapshotWormConfig>& row_lock,
                                                const std::optional<std::optional<model::Time>>& hold, model::Time now);

// The configuration service's hold query: the expiry_sec of each hold (the first counts).
using HoldGetFn = std::function<pellix::Result<std::vector<std::int64_t>>(const std::string& drive_dir,
                                                                          const std::string& snapshot_id)>;
// The absolute folder of a shared drive, by name.
using DriveDirFn = std::function<pellix::Result<std::string>(const std::string& drive_name)>;

struct ReconcileCounts {
  int set = 0;
  int cleared = 0;
  int unchanged = 0;
};

// Over the pool's shared drives; only WORM drives are examined. Every failure is recorded
// and the run goes on; the combined failures are returned.
[[nodiscard]] pellix::Status ReconcileWormHolds(const pellix::Context& ctx, pellix::database::Service& db,
                                                SnapshotWormStore& store, const std::vector<model::SharedDrive>& drives,
                                                const DriveDirFn& drive_dir, const HoldGetFn& holds,
                                                const pellix::logger::Logger& log, model::Time now,
                                                ReconcileCounts* counts = nullptr);

}  // namespace tavix::snapshot::core
