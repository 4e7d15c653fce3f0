// The write-once locks of one WORM shared drive's snapshots as its controller applies
// them: setting, extending and lifting a snapshot's lock, and the gates that keep a
// deletion from removing a snapshot under an immutable lock. A lock change counts an
// immutable lock as still in force at the very instant of its expiry; the delete gates
// count it as expired from that instant.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/model/snapshot.h"
#include "internal/snapshot/core/worm_store.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::snapshot {

inline constexpr pellix::Sentinel kErrDriveNotWorm{"drive is not WORM-enabled", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrExtendForever{"cannot extend a lock set to forever", pellix::Kind::kConflict};
// The hold's end of a lock without expiry: the most whole seconds a signed 64-bit count
// of nanoseconds holds.
inline constexpr std::int64_t kHoldForever = 9223372036;

// The immutable hold of a snapshot through the configuration service.
using HoldFn = std::function<pellix::Status(const pellix::Context& ctx, const model::Uuid& snapshot_id,
                                            std::int64_t expiry_sec)>;

// The expiry an immutable request asks for; nothing: forever. current_in_force: the
// current record is an immutable lock still in force.
[[nodiscard]] pellix::Result<std::optional<model::Time>> ResolveImmutableExpiry(
    model::Time now, const std::optional<model::Time>& current_expiry, bool current_in_force,
    const model::SnapshotWormConfig& request);

class SharedDriveWormLocks {
 public:
  SharedDriveWormLocks(std::shared_ptr<core::SnapshotWormStore> store, model::Uuid drive_id, HoldFn hold,
                       std::function<model::Time()> now = {});

  [[nodiscard]] pellix::Status Update(const pellix::Context& ctx, const model::Uuid& snapshot_id,
                                      const model::SnapshotWormConfig& request);
  // Before one snapshot is deleted: refuses an immutable lock in force, clears any other.
  [[nodiscard]] pellix::Status GateDelete(const pellix::Context& ctx, const model::Uuid& snapshot_id);
  // Before every snapshot is deleted: the force the delete-all runs with (always false on
  // a WORM drive, after the locks a forced delete may pass were cleared).
  [[nodiscard]] pellix::Result<bool> PrepareDeleteAll(const pellix::Context& ctx, bool force);
  // Before the setting (and with it every snapshot) is deleted.
  [[nodiscard]] pellix::Status RejectDeleteAllIfImmutable(const pellix::Context& ctx);

 private:
  [[nodiscard]] model::Time Now() const;

  std::shared_ptr<core::SnapshotWormStore> store_;
  model::Uuid drive_id_;
  HoldFn hold_;
  std::function<model::Time()> now_;
};

}  // namespace tavix::snapshot
