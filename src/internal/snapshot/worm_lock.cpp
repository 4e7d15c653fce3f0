/*
 * Applies lock changes to the snapshots of one WORM shared drive and guards their deletion. Update
 * reads the drive's mode and the current record, works out the new expiry through
 * ResolveImmutableExpiry, places the hold and then stores the record. The delete gates go through
 * the same store, which they use to refuse a deletion or to clear locks ahead of it. Both paths
 * take the time from Now, so a test can fix it.
 */
#include "internal/snapshot/worm_lock.h"

#include <chrono>

#include "internal/model/worm.h"
#include "internal/snapshot/core/setting_core.h"
#include "internal/snapshot/errors/errors.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot {
namespace {

pellix::Error Conflict() { return pellix::Error(errors::kErrWormRetentionConflict); }

// No expiry means forever. For a lock that expires at 12:00:00, a change made at exactly 12:00:00
// still finds it in force, while InForceForDelete already treats it as expired.
bool InForceForChange(const std::optional<model::SnapshotWormConfig>& lock, model::Time now) {
  if (!lock || lock->lock_kind != model::kSnapshotLockImmutable) return false;
  return !lock->expires_at || now <= *lock->expires_at;
}

bool InForceForDelete(const model::SnapshotWormConfig& lock, model::Time now) {
  if (lock.lock_kind != model::kSnapshotLockImmutable) return false;
  return !lock.expires_at || now < *lock.expires_at;
}

// Works out the requested expiry before any range check. "add" needs that no immutable lock is in
// force, "extend" needs one that is, and another action is a conflict.
pellix::Result<std::optional<model::Time>> ExpiryTarget(model::Time now, const std::optional<model::Time>& current_expiry,
                                                        bool current_in_force, const model::SnapshotWormConfig& r) {
  using Expiry = std::optional<model::Time>;
  if (r.action == "add") {
    if (current_in_force) return pellix::Fail(core::kErrImmutableLockShortened);
    // An explicit expiry wins over a retention period, which is counted from now.
    if (r.expires_at) return Expiry(*r.expires_at);
    if (r.retention && !r.retention->forever && r.retention->duration) return Expiry(r.retention->duration->AddTo(now));
    return Expiry();
  }
  if (r.action == "extend") {
    if (!current_in_force) return pellix::Fail(Conflict());
    if (r.extend_by) {
      // A lock without expiry has no end to add the extra time to.
      if (!current_expiry) return pellix::Fail(kErrExtendForever);
      // The extra time counts from the current expiry, not from now: a lock with 10 days left,
      // extended by 5, ends 15 days from now.
      return Expiry(r.extend_by->AddTo(*current_expiry));
    }
    if (r.expires_at && !r.retention) return Expiry(*r.expires_at);
    return Expiry();
  }
  return pellix::Fail(Conflict());
}

}  // namespace

pellix::Result<std::optional<model::Time>> ResolveImmutableExpiry(model::Time now,
                                                                  const std::optional<model::Time>& current_expiry,
                                                                  bool current_in_force,
                                                                  const model::SnapshotWormConfig& request) {
  PX_ASSIGN_OR_RETURN(auto target, ExpiryTarget(now, current_expiry, current_in_force, request));
  // Forever has no date to check, so it skips the range check.
  if (!target) return target;
  if (auto st = model::ValidateExpiry(*target, now); !st) {
    return pellix::Fail(pellix::Error(errors::kErrWormExpiryOutOfRange,
                                      fmt::format("{}: {}", errors::kErrWormExpiryOutOfRange.text(), st.error().message())));
  }
  return target;
}

SharedDriveWormLocks::SharedDriveWormLocks(std::shared_ptr<core::SnapshotWormStore> store, model::Uuid drive_id,
                                           HoldFn hold, std::function<model::Time()> now)
    : store_(std::move(store)), drive_id_(drive_id), hold_(std::move(hold)), now_(std::move(now)) {}

model::Time SharedDriveWormLocks::Now() const { return now_ ? now_() : tvorm::Now(); }

pellix::Status SharedDriveWormLocks::Update(const pellix::Context& ctx, const model::Uuid& snapshot_id,
                                            const model::SnapshotWormConfig& request) {
  PX_ASSIGN_OR_RETURN(const bool worm, store_->DriveIsWorm(ctx, drive_id_));
  if (!worm) return pellix::Fail(kErrDriveNotWorm);
  PX_ASSIGN_OR_RETURN(auto current, store_->Get(ctx, drive_id_, snapshot_id));
  const auto now = Now();
  // Judged once, with the same instant that the expiry is computed from, so that both steps agree
  // on whether the lock is in force.
  const bool in_force = InForceForChange(current, now);
  const std::optional<model::Time> current_expiry = current ? current->expires_at : std::nullopt;

  std::optional<model::SnapshotWormConfig> record;
  if (request.lock_kind == model::kSnapshotLockImmutable) {
    PX_ASSIGN_OR_RETURN(auto expiry, ResolveImmutableExpiry(now, current_expiry, in_force, request));
    // A lock in force may not get an earlier end, and any end is earlier than forever. An equal
    // expiry passes this check.
    if (in_force && expiry && (!current_expiry || *expiry < *current_expiry)) return pellix::Fail(Conflict());
    // The new end must lie strictly after now, also where it equals the current one.
    if (expiry && !(*expiry > now)) return pellix::Fail(Conflict());
    const std::int64_t sec =
        expiry ? std::chrono::duration_cast<std::chrono::seconds>(expiry->time_since_epoch()).count() : kHoldForever;
    // The hold goes before the record: if it fails, the stored lock stays as it was. Without a
    // hold function the record alone is written.
    if (hold_) PX_TRY(hold_(ctx, snapshot_id, sec));
    record = model::SnapshotWormConfig{.lock_kind = std::string(model::kSnapshotLockImmutable),
                                       .retention = request.retention,
                                       .expires_at = expiry};
  } else if (request.lock_kind == "standard" || request.lock_kind == "none") {
    // An expired immutable lock no longer blocks this, so it can be replaced or removed.
    if (in_force) return pellix::Fail(core::kErrImmutableLockShortened);
    if (request.lock_kind == "standard") record = model::SnapshotWormConfig{.lock_kind = "standard"};
  } else {
    return pellix::Fail(Conflict());
  }
  // For "none" the record is still empty here, which removes the stored lock.
  return store_->SetWorm(ctx, drive_id_, snapshot_id, record);
}

pellix::Status SharedDriveWormLocks::GateDelete(const pellix::Context& ctx, const model::Uuid& snapshot_id) {
  PX_ASSIGN_OR_RETURN(const bool worm, store_->DriveIsWorm(ctx, drive_id_));
  if (!worm) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto current, store_->Get(ctx, drive_id_, snapshot_id));
  if (!current) return pellix::Ok();
  if (InForceForDelete(*current, Now())) return pellix::Fail(core::kErrImmutableLockShortened);
  // The record is removed before the snapshot itself, which the caller deletes after this gate.
  return store_->SetWorm(ctx, drive_id_, snapshot_id, std::nullopt);
}

pellix::Result<bool> SharedDriveWormLocks::PrepareDeleteAll(const pellix::Context& ctx, bool force) {
  PX_ASSIGN_OR_RETURN(const bool worm, store_->DriveIsWorm(ctx, drive_id_));
  // Off a WORM drive there are no locks to respect, so the caller's choice passes through
  // unchanged.
  if (!worm) return force;
  if (force) {
    PX_TRY(store_->ClearDeletableLocks(ctx, drive_id_, Now()));
  } else {
    // Without force only expired immutable locks are cleared, so standard locks go on protecting
    // their snapshots.
    PX_TRY(store_->ClearExpiredImmutableLocks(ctx, drive_id_, Now()));
  }
  return false;
}

pellix::Status SharedDriveWormLocks::RejectDeleteAllIfImmutable(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(const bool worm, store_->DriveIsWorm(ctx, drive_id_));
  if (!worm) return pellix::Ok();
  // One unexpired immutable lock anywhere on the drive is enough to refuse.
  PX_ASSIGN_OR_RETURN(const bool any, store_->HasUnexpiredImmutable(ctx, drive_id_, Now()));
  if (any) return pellix::Fail(core::kErrImmutableLockShortened);
  return pellix::Ok();
}

}  // namespace tavix::snapshot
