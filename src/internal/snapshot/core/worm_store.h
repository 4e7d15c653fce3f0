// The write-once locks of shared-drive snapshots, kept in the `worm` column of their rows
// beside the `locked` flag. This store is the only code that reads or writes that column;
// it decides which locks are in force at a given time:
//   unexpired immutable  "immutable" without an end, or ending after now
//   expired immutable    "immutable" ending before now (one ending exactly now is neither)
//   deletable            any lock that is not unexpired immutable
// Each operation runs its statements on their own, without a transaction; database
// failures are returned as they came.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "internal/model/snapshot.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::snapshot::core {

class SnapshotWormStore {
 public:
  explicit SnapshotWormStore(std::shared_ptr<pellix::database::Service> db) : db_(std::move(db)) {}

  [[nodiscard]] pellix::Status ClearDeletableLocks(const pellix::Context& ctx, const model::Uuid& drive_id, model::Time now);
  [[nodiscard]] pellix::Status ClearExpiredImmutableLocks(const pellix::Context& ctx, const model::Uuid& drive_id,
                                                          model::Time now);
  // Whether the shared drive has write-once settings; errors::kErrNotFound without the drive.
  [[nodiscard]] pellix::Result<bool> DriveIsWorm(const pellix::Context& ctx, const model::Uuid& drive_id);
  [[nodiscard]] pellix::Result<std::optional<model::SnapshotWormConfig>> Get(const pellix::Context& ctx,
                                                                             const model::Uuid& drive_id,
                                                                             const model::Uuid& snapshot_id);
  // The oldest snapshot that does not block automatic rotation (id, locked, worm, created_at).
  [[nodiscard]] pellix::Result<model::SharedDriveSnapshot> GetOldestReapableSharedSnapshot(const pellix::Context& ctx,
                                                                                           const model::Uuid& drive_id,
                                                                                           model::Time now);
  [[nodiscard]] pellix::Result<bool> HasUnexpiredImmutable(const pellix::Context& ctx, const model::Uuid& drive_id,
                                                           model::Time now);
  // Stores the lock (locked = true) or clears it (worm NULL, locked = false).
  [[nodiscard]] pellix::Status SetWorm(const pellix::Context& ctx, const model::Uuid& drive_id,
                                       const model::Uuid& snapshot_id, const std::optional<model::SnapshotWormConfig>& lock);
  [[nodiscard]] pellix::Result<std::map<model::Uuid, model::SnapshotWormConfig>> GetMany(
      const pellix::Context& ctx, const model::Uuid& drive_id, const std::vector<model::Uuid>& snapshot_ids);

 private:
  struct LockRow {
    model::Uuid id{};
    model::SnapshotWormConfig lock;
  };
  [[nodiscard]] pellix::Result<std::vector<LockRow>> Locks(const pellix::Context& ctx, const model::Uuid& drive_id);
  [[nodiscard]] pellix::Status Clear(const pellix::Context& ctx, const model::Uuid& drive_id,
                                     const std::vector<model::Uuid>& ids);

  std::shared_ptr<pellix::database::Service> db_;
};

// The lock classes the store applies.
[[nodiscard]] bool IsUnexpiredImmutableLock(const model::SnapshotWormConfig& lock, model::Time now);
[[nodiscard]] bool IsExpiredImmutableLock(const model::SnapshotWormConfig& lock, model::Time now);

}  // namespace tavix::snapshot::core
