/*
 * Decides whether a new snapshot must wait, and reads the measures for that decision.
 * EnforceThrottle takes the queue length and oldest age from the deletion queue and the free share
 * from PoolAvailableRatio, hands them to the pure PauseReasonFor and turns a non-empty reason into
 * a paused error. The other functions check a resolved pool before a write, count queued deletions
 * by drive and describe the restore that owns the global slot; none of them keeps state between
 * calls.
 */
#include "internal/snapshot/throttle.h"

#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/task/tasks.h"
#include "internal/tvdc/snapshot/snapshot.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot {

std::string PauseReasonFor(const ThrottleMeasures& m) {
  const std::string paused = m.setting_paused ? std::string(kPauseReorganizing) : std::string();
  // The order of the checks decides which reason wins: low storage comes before the queue, and a
  // stuck or full queue before the paused setting. With 40 pending, an oldest age of 7 h and a
  // ratio of 0.5 the answer is stuck, although the queue is full as well.
  if (m.pool_ratio && *m.pool_ratio < kFreeRatioThreshold) return std::string(kPauseStorageLow);
  // Up to 10 pending deletions are not judged by age, so one that is 7 h old holds nothing back
  // here.
  if (m.pending <= kBusyQueue) return paused;
  if (m.oldest_age > kStuckAge) return std::string(kPauseQueueStuck);
  if (m.pending >= kFullQueue) return std::string(kPauseQueueFull);
  return paused;
}

std::optional<double> PoolAvailableRatio(const PoolSource& pools, const std::string& pool_id) {
  auto pool = pools.GetStoragePool(pool_id);
  // A zero capacity cannot be divided by, so it counts as unknown, just like a pool that cannot be
  // read. PauseReasonFor skips the storage check for an unknown ratio.
  if (!pool || pool->capacity == 0) return std::nullopt;
  return static_cast<double>(pool->capacity - pool->usage) / static_cast<double>(pool->capacity);
}

std::map<std::string, double> PoolAvailableRatioMap(const PoolSource& pools) {
  std::map<std::string, double> out;
  auto all = pools.GetAllStoragePools();
  if (!all) return out;
  for (const auto& p : *all) {
    if (p.capacity == 0) continue;
    out[p.id] = static_cast<double>(p.capacity - p.usage) / static_cast<double>(p.capacity);
  }
  return out;
}

pellix::Status EnforceThrottle(const DeletionQueue& queue, const PoolSource& pools, const std::string& pool_id,
                               bool setting_paused) {
  auto items = queue.Items();
  if (!items) return pellix::Fail(pellix::Wrap(items.error(), "get deletion queue items"));
  auto age = queue.OldestPendingDeletionAge();
  if (!age) return pellix::Fail(pellix::Wrap(age.error(), "get oldest deletion age"));
  const auto reason = PauseReasonFor({.pool_ratio = PoolAvailableRatio(pools, pool_id),
                                      .pending = items->size(),
                                      .oldest_age = *age,
                                      .setting_paused = setting_paused});
  if (reason.empty()) return pellix::Ok();
  return pellix::Fail(errors::NewPausedError(reason));
}

pellix::Status CheckSnapshotPoolNotStorageFound(const PoolSource& pools, const pellix::Result<std::string>& resolved_pool,
                                                const pellix::logger::LoggerPtr& logger) {
  if (!resolved_pool) {
    if (logger) logger->Warn("failed to resolve the storage pool: {}, allowing the snapshot write", resolved_pool.error());
    return pellix::Ok();
  }
  if (resolved_pool->empty()) return pellix::Ok();
  return pools.CheckPoolNotStorageFound(*resolved_pool);
}

pellix::Result<DeletionCounts> GetSnapshotDeletionCountMap(const DeletionQueue& queue) {
  auto items = queue.Items();
  if (!items) return pellix::Fail(pellix::Wrap(items.error(), "get subvol cleaner items"));
  DeletionCounts out;
  out.total = items->size();
  for (const auto& name : *items) {
    const auto d = tvdc::snapshot::ParseDeferredDeletionName(name);
    if (!d.valid) continue;
    // The index operator starts a drive at zero on its first name, so a drive without queued
    // deletions has no entry at all.
    ++(d.personal ? out.personal : out.shared)[d.drive_id];
  }
  return out;
}

pellix::Result<RestoreInfo> GetDeleteRestoreSnapshotInfo(const task::Scheduler& scheduler) {
  auto owner = scheduler.GetGlobalExclusiveOwnerTask(task::TaskType::kSnapshotRestore);
  if (!owner) return pellix::Fail(pellix::Wrap(owner.error(), "get restore task"));
  RestoreInfo info;
  // A key that does not parse as a UUID leaves the drive id at its default and does not fail the
  // call.
  if (auto id = tvorm::ParseUuid(owner->key)) info.drive_id = *id;
  // The slot may have an owner without a task object; the drive id is then still reported, with a
  // deletion count of 0.
  if (!owner->task) return info;
  auto* restore = dynamic_cast<const task::SnapshotRestoreTask*>(owner->task.get());
  if (restore == nullptr) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "invalid restore task"));
  info.deletion_count = restore->GetTotalDeleteSnapshotCount();
  return info;
}

bool IsAcceptableRestoreInfoError(const pellix::Error& err) {
  return pellix::Is(err, errors::kErrNotFound) || pellix::Is(err, task::kErrGlobalExclusiveNotEnabled);
}

}  // namespace tavix::snapshot
