/*
 * Compares the lock on each snapshot row of the WORM drives with the hold query's answer and
 * writes differences back through the store. DecideReconcile settles one snapshot from its
 * arguments alone, while ReconcileWormHolds does the reading, writing, logging and counting around
 * it. A failure skips only the drive or snapshot it concerns and is joined into the returned
 * status.
 */
#include "internal/snapshot/core/worm_reconcile.h"

#include <chrono>

#include "internal/snapshot/core/tables.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::core {
namespace {
// Floor rounds towards the past on both sides of the epoch: -0.5 s becomes -1, where truncation
// would give 0 and merge it with +0.5 s.
std::int64_t Seconds(model::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

std::optional<model::Time> HoldExpiry(std::int64_t expiry_sec) {
  // Tested before the conversion, so the mark and larger values never reach the cast: 7999999999
  // becomes a time, 8000000000 becomes absent.
  if (expiry_sec >= kHoldNeverExpires) return std::nullopt;
  return model::Time(std::chrono::duration_cast<model::Time::duration>(std::chrono::seconds(expiry_sec)));
}

// Holds carry whole seconds, so a row expiry with a fraction must still match its hold; otherwise
// the row would be rewritten on every run.
bool SameExpiry(const std::optional<model::Time>& a, const std::optional<model::Time>& b) {
  if (!a || !b) return !a && !b;
  return Seconds(*a) == Seconds(*b);
}

ReconcileDecision DecideReconcile(const std::optional<model::SnapshotWormConfig>& row_lock,
                                  const std::optional<std::optional<model::Time>>& hold, model::Time now) {
  const bool immutable = row_lock && row_lock->lock_kind == model::kSnapshotLockImmutable;
  if (hold) {
    if (immutable && SameExpiry(row_lock->expires_at, *hold)) return {};
    // Reached for a missing lock, another lock kind or a different expiry; the hold's expiry is
    // taken over without comparing it with now.
    return {ReconcileAction::kSetImmutable, *hold};
  }
  // A lock that ends exactly now, or earlier, is no longer in force and stays on the row
  // unchanged.
  if (immutable && (!row_lock->expires_at || now < *row_lock->expires_at)) return {ReconcileAction::kClear, std::nullopt};
  return {};
}

pellix::Status ReconcileWormHolds(const pellix::Context& ctx, pellix::database::Service& db, SnapshotWormStore& store,
                                  const std::vector<model::SharedDrive>& drives, const DriveDirFn& drive_dir,
                                  const HoldGetFn& holds, const pellix::logger::Logger& log, model::Time now,
                                  ReconcileCounts* counts) {
  // Snapshots that fail appear in none of the three counts.
  ReconcileCounts n;
  std::vector<pellix::Error> errs;
  for (const auto& drive : drives) {
    if (!drive.worm) continue;
    auto dir = drive_dir(drive.name);
    if (!dir) {
      errs.push_back(pellix::Wrapf(std::move(dir).error(), "worm reconcile drive path of drive {}", drive.name));
      continue;
    }
    auto rows = db.Query(ctx, "SELECT id::text, worm FROM shared_drive_snapshots WHERE shared_drive_id = $1::uuid",
                         tvorm::ToString(drive.id));
    if (!rows) {
      errs.push_back(pellix::Wrapf(std::move(rows).error(), "worm reconcile list snapshots of drive {}", drive.name));
      continue;
    }
    for (const auto& row : *rows) {
      const std::string id_text(row[0].Text());
      auto id = tvorm::ParseUuid(id_text);
      auto lock = DecodeLock(row[1]);
      if (!id || !lock) {
        // When both values fail to decode, only the id's error is reported.
        errs.push_back(pellix::Wrapf(id ? lock.error() : id.error(), "worm reconcile list snapshots of drive {}", drive.name));
        continue;
      }
      auto got = holds(*dir, id_text);
      if (!got) {
        errs.push_back(pellix::Wrapf(std::move(got).error(), "worm reconcile hold get of snapshot {}", id_text));
        continue;
      }
      std::optional<std::optional<model::Time>> hold;
      // The assignment fills the outer optional even if HoldExpiry returns absent, which keeps a
      // never-ending hold distinct from no hold.
      if (!got->empty()) hold = HoldExpiry(got->front());
      const auto d = DecideReconcile(*lock, hold, now);
      switch (d.action) {
        case ReconcileAction::kUnchanged:
          ++n.unchanged;
          break;
        case ReconcileAction::kClear:
          if (auto st = store.SetWorm(ctx, drive.id, *id, std::nullopt); !st) {
            errs.push_back(pellix::Wrapf(std::move(st).error(), "worm reconcile clear on snapshot {}", id_text));
            // Leaves the switch only: the audit line and the count are skipped, and the loop goes
            // on to the next row.
            break;
          }
          log.Warn("security audit: worm reconcile cleared stale immutable lock on snapshot {} of drive {}", id_text,
                   drive.name);
          ++n.cleared;
          break;
        case ReconcileAction::kSetImmutable: {
          // Built from scratch, so other settings in the row's former lock, such as a retention,
          // are not carried over.
          model::SnapshotWormConfig set{.lock_kind = std::string(model::kSnapshotLockImmutable), .expires_at = d.expires_at};
          if (auto st = store.SetWorm(ctx, drive.id, *id, set); !st) {
            errs.push_back(pellix::Wrapf(std::move(st).error(), "worm reconcile set immutable on snapshot {}", id_text));
            break;
          }
          ++n.set;
          break;
        }
      }
    }
  }
  log.Info("worm reconcile completed: {} immutable set, {} stale cleared, {} unchanged", n.set, n.cleared, n.unchanged);
  if (counts) *counts = n;
  if (errs.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(errs)));
}

}  // namespace tavix::snapshot::core
