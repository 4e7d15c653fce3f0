/*
 * Reads and updates snapshot locks with one SQL statement per step, always limited to one drive.
 * The bulk operations load a drive's locks through Locks, pick rows in C++ with the two predicates
 * below and hand the chosen ids to Clear. The time is a parameter throughout, so a caller can use
 * one instant for several calls. Clearing a lock also resets the locked flag, and storing one sets
 * it, in the same statement.
 */
#include "internal/snapshot/core/worm_store.h"

#include "internal/snapshot/core/tables.h"
#include "internal/snapshot/errors/errors.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::core {
namespace {

using UuidList = std::vector<model::Uuid>;

// Ids are selected as text and parsed here. A value that cannot be read fails the caller's whole
// operation instead of being skipped.
pellix::Result<model::Uuid> DecodeId(const pellix::database::Field& f) {
  PX_ASSIGN_OR_RETURN(auto text, f.String());
  return tvorm::ParseUuid(text);
}

}  // namespace

// Without an end the lock holds forever. The comparison is strict, so a lock ending at 10:00:00 is
// no longer in force at 10:00:00.
bool IsUnexpiredImmutableLock(const model::SnapshotWormConfig& lock, model::Time now) {
  return lock.lock_kind == model::kSnapshotLockImmutable && (!lock.expires_at || now < *lock.expires_at);
}

// Not the negation of the predicate above: other kinds and an end equal to now fail both tests.
bool IsExpiredImmutableLock(const model::SnapshotWormConfig& lock, model::Time now) {
  return lock.lock_kind == model::kSnapshotLockImmutable && lock.expires_at && *lock.expires_at < now;
}

pellix::Result<std::vector<SnapshotWormStore::LockRow>> SnapshotWormStore::Locks(const pellix::Context& ctx,
                                                                                const model::Uuid& drive_id) {
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx,
                                            "SELECT id::text, worm FROM shared_drive_snapshots "
                                            "WHERE shared_drive_id = $1::uuid AND worm IS NOT NULL",
                                            tvorm::ToString(drive_id)));
  std::vector<LockRow> out;
  for (const auto& row : rows) {
    PX_ASSIGN_OR_RETURN(auto id, DecodeId(row[0]));
    PX_ASSIGN_OR_RETURN(auto lock, DecodeLock(row[1]));
    // The query already drops NULL columns; a value that decodes to no lock is left out as well.
    if (lock) out.push_back({id, std::move(*lock)});
  }
  return out;
}

pellix::Status SnapshotWormStore::Clear(const pellix::Context& ctx, const model::Uuid& drive_id, const UuidList& ids) {
  // With nothing to clear no statement is sent, so a drive without matching locks costs just the
  // read.
  if (ids.empty()) return pellix::Ok();
  // The drive is part of the condition, so an id belonging to another drive changes nothing.
  PX_TRY(db_->Query(ctx,
                    "UPDATE shared_drive_snapshots SET worm = NULL, locked = false, updated_at = now() "
                    "WHERE shared_drive_id = $1::uuid AND id = ANY($2::uuid[])",
                    tvorm::ToString(drive_id), tvorm::Codec<UuidList>::Encode(ids)));
  return pellix::Ok();
}

// Selects by negation, so it takes in kinds such as "standard" and "none" and also an immutable
// lock that ends exactly now.
pellix::Status SnapshotWormStore::ClearDeletableLocks(const pellix::Context& ctx, const model::Uuid& drive_id,
                                                      model::Time now) {
  PX_ASSIGN_OR_RETURN(auto locks, Locks(ctx, drive_id));
  UuidList ids;
  for (const auto& l : locks) {
    if (!IsUnexpiredImmutableLock(l.lock, now)) ids.push_back(l.id);
  }
  return Clear(ctx, drive_id, ids);
}

// Narrower than ClearDeletableLocks: a "standard" lock is kept, and an immutable one ending
// exactly now stays until a later call.
pellix::Status SnapshotWormStore::ClearExpiredImmutableLocks(const pellix::Context& ctx, const model::Uuid& drive_id,
                                                             model::Time now) {
  PX_ASSIGN_OR_RETURN(auto locks, Locks(ctx, drive_id));
  UuidList ids;
  for (const auto& l : locks) {
    if (IsExpiredImmutableLock(l.lock, now)) ids.push_back(l.id);
  }
  return Clear(ctx, drive_id, ids);
}

pellix::Result<bool> SnapshotWormStore::DriveIsWorm(const pellix::Context& ctx, const model::Uuid& drive_id) {
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx, "SELECT worm IS NOT NULL FROM shared_drives WHERE id = $1::uuid LIMIT 1",
                                            tvorm::ToString(drive_id)));
  // A missing drive is an error, so false can only mean that the drive exists without write-once
  // settings.
  if (rows.empty()) return pellix::Fail(errors::kErrNotFound);
  return rows[0][0].Bool();
}

// Has three outcomes: a lock, an absent value when the row exists without one, and kErrNotFound
// when this drive has no such snapshot.
pellix::Result<std::optional<model::SnapshotWormConfig>> SnapshotWormStore::Get(const pellix::Context& ctx,
                                                                               const model::Uuid& drive_id,
                                                                               const model::Uuid& snapshot_id) {
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx,
                                            "SELECT worm FROM shared_drive_snapshots "
                                            "WHERE id = $1::uuid AND shared_drive_id = $2::uuid LIMIT 1",
                                            tvorm::ToString(snapshot_id), tvorm::ToString(drive_id)));
  if (rows.empty()) return pellix::Fail(errors::kErrNotFound);
  return DecodeLock(rows[0][0]);
}

pellix::Result<std::map<model::Uuid, model::SnapshotWormConfig>> SnapshotWormStore::GetMany(
    const pellix::Context& ctx, const model::Uuid& drive_id, const UuidList& snapshot_ids) {
  std::map<model::Uuid, model::SnapshotWormConfig> out;
  if (snapshot_ids.empty()) return out;
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx,
                                            "SELECT id::text, worm FROM shared_drive_snapshots "
                                            "WHERE shared_drive_id = $1::uuid AND id = ANY($2::uuid[])",
                                            tvorm::ToString(drive_id), tvorm::Codec<UuidList>::Encode(snapshot_ids)));
  for (const auto& row : rows) {
    PX_ASSIGN_OR_RETURN(auto id, DecodeId(row[0]));
    PX_ASSIGN_OR_RETURN(auto lock, DecodeLock(row[1]));
    // Ids that are unknown, belong to another drive or carry no lock are left out of the map
    // without an error, so callers must look ids up rather than expect them all.
    if (lock) out.emplace(id, std::move(*lock));
  }
  return out;
}

// Judges by the worm column alone; the locked flag is not consulted.
pellix::Result<bool> SnapshotWormStore::HasUnexpiredImmutable(const pellix::Context& ctx, const model::Uuid& drive_id,
                                                              model::Time now) {
  PX_ASSIGN_OR_RETURN(auto locks, Locks(ctx, drive_id));
  for (const auto& l : locks) {
    if (IsUnexpiredImmutableLock(l.lock, now)) return true;
  }
  return false;
}

// The query has no LIMIT because blocking is decided in code: rows are tried from the oldest on
// and the first free one is returned. A drive without rows and one whose rows all block both give
// kErrNotFound.
pellix::Result<model::SharedDriveSnapshot> SnapshotWormStore::GetOldestReapableSharedSnapshot(
    const pellix::Context& ctx, const model::Uuid& drive_id, model::Time now) {
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx,
                                            "SELECT id::text, locked, worm, created_at FROM shared_drive_snapshots "
                                            "WHERE shared_drive_id = $1::uuid ORDER BY created_at ASC",
                                            tvorm::ToString(drive_id)));
  for (const auto& row : rows) {
    model::SharedDriveSnapshot s;
    // The snapshot must be filled before it is asked whether it blocks. Only these four fields are
    // set; the rest keep their defaults.
    PX_ASSIGN_OR_RETURN(s.id, DecodeId(row[0]));
    PX_ASSIGN_OR_RETURN(s.locked, row[1].Bool());
    PX_ASSIGN_OR_RETURN(s.worm, DecodeLock(row[2]));
    PX_TRY(tvorm::Codec<model::Time>::Decode(row[3], s.created_at));
    if (!s.BlocksAutoRotation(now)) return s;
  }
  return pellix::Fail(errors::kErrNotFound);
}

// The locked flag follows the presence of a lock and not its kind, so storing a lock of kind
// "none" still sets it.
pellix::Status SnapshotWormStore::SetWorm(const pellix::Context& ctx, const model::Uuid& drive_id,
                                          const model::Uuid& snapshot_id,
                                          const std::optional<model::SnapshotWormConfig>& lock) {
  if (!lock) {
    // The number of updated rows is not examined, so an unknown snapshot, or one of another drive,
    // yields Ok.
    PX_TRY(db_->Query(ctx,
                      "UPDATE shared_drive_snapshots SET worm = NULL, locked = false, updated_at = now() "
                      "WHERE id = $1::uuid AND shared_drive_id = $2::uuid",
                      tvorm::ToString(snapshot_id), tvorm::ToString(drive_id)));
    return pellix::Ok();
  }
  // Replaces the whole document rather than merging into it. The snapshot id is bound to $1 and
  // the drive id to $2, the reverse of the argument order.
  PX_TRY(db_->Query(ctx,
                    "UPDATE shared_drive_snapshots SET worm = $3::jsonb, locked = true, updated_at = now() "
                    "WHERE id = $1::uuid AND shared_drive_id = $2::uuid",
                    tvorm::ToString(snapshot_id), tvorm::ToString(drive_id),
                    tvorm::Codec<model::SnapshotWormConfig>::Encode(*lock)));
  return pellix::Ok();
}

}  // namespace tavix::snapshot::core
