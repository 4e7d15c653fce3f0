// Why new snapshots are held back: a pool short of room, or the deferred deletion of old
// snapshots lagging behind. The rule is a pure function so the controllers, the summaries
// and the scheduled runs all give the same reason for the same measures; the small readers
// around it take the measures from the pool source, the deletion queue and the task
// scheduler.
//
//   PX_TRY(EnforceThrottle(queue, pools, pool_id, setting.paused));  // PausedError detail
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "internal/snapshot/task/scheduler.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::snapshot {

inline constexpr std::string_view kPauseStorageLow = "ErrSnapshotStorageLow";
inline constexpr std::string_view kPauseReorganizing = "ErrSnapshotReorganizing";
inline constexpr std::string_view kPauseQueueFull = "ErrSnapshotDeletionQueueFull";
inline constexpr std::string_view kPauseQueueStuck = "ErrSnapshotDeletionQueueStuck";

inline constexpr double kFreeRatioThreshold = 0.1;
inline constexpr std::size_t kBusyQueue = 10;
inline constexpr std::size_t kFullQueue = 30;
inline constexpr std::chrono::hours kStuckAge{6};

struct ThrottleMeasures {
  std::optional<double> pool_ratio;  // free share of the drive's pool, when known
  std::size_t pending = 0;           // deferred deletions queued on the whole system
  std::chrono::nanoseconds oldest_age{};
  bool setting_paused = false;
};
// The pause reason, or the empty text when snapshots may be taken.
[[nodiscard]] std::string PauseReasonFor(const ThrottleMeasures& m);

// The queue of deferred deletions (the names of the pending ones).
class DeletionQueue {
 public:
  virtual ~DeletionQueue() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> Items() const = 0;
  [[nodiscard]] virtual pellix::Result<std::chrono::nanoseconds> OldestPendingDeletionAge() const = 0;
};
// A queue that never holds anything: what snapshots see until deferred deletion is wired.
class EmptyDeletionQueue final : public DeletionQueue {
 public:
  pellix::Result<std::vector<std::string>> Items() const override { return std::vector<std::string>{}; }
  pellix::Result<std::chrono::nanoseconds> OldestPendingDeletionAge() const override {
    return std::chrono::nanoseconds{};
  }
};

struct PoolUsage {
  std::string id;
  std::int64_t capacity = 0;
  std::int64_t usage = 0;
};
// The pools and their readiness, as the snapshot manager reads them.
class PoolSource {
 public:
  virtual ~PoolSource() = default;
  [[nodiscard]] virtual pellix::Result<PoolUsage> GetStoragePool(const std::string& pool_id) const = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<PoolUsage>> GetAllStoragePools() const = 0;
  // Provisioning state: 0 unknown, 1 provisioning, 2 provisioned, 3 failed.
  [[nodiscard]] virtual int ProvisionState(const std::string& pool_id) const = 0;
  // The ids of the pools that have a service folder.
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> ServicePoolIDs() const = 0;
  // Refuses a read-only pool of storage found on the installed drives.
  [[nodiscard]] virtual pellix::Status CheckPoolNotStorageFound(const std::string& pool_id) const = 0;
};
inline constexpr int kProvisioned = 2;

[[nodiscard]] std::optional<double> PoolAvailableRatio(const PoolSource& pools, const std::string& pool_id);
[[nodiscard]] std::map<std::string, double> PoolAvailableRatioMap(const PoolSource& pools);

// A PausedError (errors::AsPausedError) when a take must wait; a failure to read the
// queue is returned wrapped, never as a pause.
[[nodiscard]] pellix::Status EnforceThrottle(const DeletionQueue& queue, const PoolSource& pools,
                                             const std::string& pool_id, bool setting_paused);

// Refuses snapshot writes on a read-only found pool; a pool that cannot be resolved (or
// resolves to no pool) is written.
[[nodiscard]] pellix::Status CheckSnapshotPoolNotStorageFound(const PoolSource& pools,
                                                              const pellix::Result<std::string>& resolved_pool,
                                                              const pellix::logger::LoggerPtr& logger);

struct DeletionCounts {
  std::map<model::Uuid, int> personal;
  std::map<model::Uuid, int> shared;
  std::size_t total = 0;  // every queued name, also those of another form
};
[[nodiscard]] pellix::Result<DeletionCounts> GetSnapshotDeletionCountMap(const DeletionQueue& queue);

struct RestoreInfo {
  int deletion_count = 0;
  model::Uuid drive_id{};
};
// The restore holding the system-wide restore slot and how many snapshots it deletes.
// Failures wrapping "not found" or "global exclusive not enabled" mean no restore runs
// (IsAcceptableRestoreInfoError).
[[nodiscard]] pellix::Result<RestoreInfo> GetDeleteRestoreSnapshotInfo(const task::Scheduler& scheduler);
[[nodiscard]] bool IsAcceptableRestoreInfoError(const pellix::Error& err);

}  // namespace tavix::snapshot
