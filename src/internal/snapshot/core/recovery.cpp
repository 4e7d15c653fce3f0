/*
 * Brings the snapshot tables of one storage pool's personal or shared drives into line with the
 * snapshot folders found on disk. Both public operations begin by loading the drives and their
 * rows and deleting rows that have no folder. Recovery then inserts rows for unrecorded folders,
 * reconciles WORM holds on shared drives and reports drives above their limit, while cleanup hands
 * each drive to the resource cleaner. The loaded lists are not refreshed in between, so the excess
 * count queries the database again.
 */
#include "internal/snapshot/core/recovery.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/drivepath/drivepath.h"
#include "internal/snapshot/core/drive_core.h"
#include "internal/snapshot/core/tables.h"
#include "internal/snapshot/path/path.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/fileio/beneath.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::core {
namespace {

using UuidList = std::vector<model::Uuid>;
// Rows per INSERT statement, which bounds the size of the two array parameters.
constexpr std::size_t kBatch = 100;



std::vector<std::string> Texts(const UuidList& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(tvorm::ToString(id));
  return out;
}

}  // namespace

// Adds ten to n, then caps the result by drive type and by what is left of the sum that both kinds
// share. With room to spare, n = 5 gives 15, while n = 200 gives 128 for a personal drive and 210
// for a shared one. The result can be below n; Excess then lists the surplus.
std::int64_t DefaultMaxSnapshots(std::int64_t n, std::int64_t sum, bool personal) {
  const std::int64_t m = std::min<std::int64_t>(n + 10, personal ? 128 : 256);
  if (sum >= kMaxSnapshotsSum) return 1;
  if (sum + m <= kMaxSnapshotsSum) return m;
  return kMaxSnapshotsSum - sum;
}

SnapshotsRecoverCore::SnapshotsRecoverCore(RecoveryDeps deps, bool personal, std::string pool_id)
    : deps_((pellix::MustHave(deps.Check()), std::move(deps))), personal_(personal), pool_id_(std::move(pool_id)) {
  if (!deps_.logger) deps_.logger = pellix::logger::Discard();
}

// Collects the pool's drives first, then the snapshot rows belonging to them. Rows of drives
// outside the pool never enter l.rows, which keeps RemoveRedundant from deleting them.
pellix::Result<SnapshotsRecoverCore::Loaded> SnapshotsRecoverCore::Load() {
  Loaded l;
  auto st = deps_.db->WithTx(deps_.ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    if (personal_) {
      // The id of a personal drive is its user's id. The inner join leaves out users without an
      // applied policy.
      auto rows = tx.Query("SELECT u.id::text, u.username FROM users u JOIN policies p ON p.id = u.applied_policy_id "
                           "WHERE p.storage_pool_id = $1 ORDER BY u.username, u.id",
                           pool_id_);
      if (!rows) return pellix::Fail(pellix::Wrap(std::move(rows).error(), "query user IDs"));
      for (const auto& row : *rows) {
        Drive d;
        PX_ASSIGN_OR_RETURN(auto id, tvorm::ParseUuid(row[0].Text()));
        d.id = id;
        d.name = std::string(row[1].Text());
        l.drives.push_back(std::move(d));
      }
    } else {
      auto rows = tx.Query("SELECT id::text, name, worm IS NOT NULL FROM shared_drives WHERE storage_pool_id = $1 "
                           "ORDER BY name, id",
                           pool_id_);
      if (!rows) return pellix::Fail(pellix::Wrap(std::move(rows).error(), "get shared drive IDs"));
      for (const auto& row : *rows) {
        Drive d;
        PX_ASSIGN_OR_RETURN(auto id, tvorm::ParseUuid(row[0].Text()));
        d.id = id;
        d.name = std::string(row[1].Text());
        PX_ASSIGN_OR_RETURN(d.worm, row[2].Bool());
        l.drives.push_back(std::move(d));
      }
    }
    UuidList ids;
    for (const auto& d : l.drives) ids.push_back(d.id);
    const auto t = TablesOf(personal_);
    // With no drives the array is empty, ANY matches nothing and the load succeeds without rows.
    auto rows = tx.Query(fmt::format("SELECT id::text, {1}::text FROM {0} WHERE {1} = ANY($1::uuid[])", t.snapshots, t.key),
                         tvorm::Codec<UuidList>::Encode(ids));
    if (!rows) return pellix::Fail(pellix::Wrap(std::move(rows).error(), "find snapshots"));
    PX_ASSIGN_OR_RETURN(l.rows, ReadIds(*rows));
    for (const auto& row : *rows) {
      PX_ASSIGN_OR_RETURN(auto drive, tvorm::ParseUuid(row[1].Text()));
      l.with_rows.insert(drive);
    }
    return pellix::Ok();
  });
  if (!st) {
    deps_.logger->Error("failed get {} and snapshots of storage pool {}: {}", personal_ ? "users" : "shared drives", pool_id_,
                        st.error());
    return pellix::Fail(std::move(st).error());
  }
  return l;
}

pellix::Result<std::string> SnapshotsRecoverCore::SnapshotRoot(const Drive& d) const {
  if (personal_) {
    PX_ASSIGN_OR_RETURN(auto dp, tvpath::NewPersonalDrivePathByName(d.name));
    return dp->RootSnapshotPath();
  }
  PX_ASSIGN_OR_RETURN(auto dp, tvpath::NewSharedDrivePathByName(d.name));
  return dp->RootSnapshotPath();
}

// Deletes the loaded rows whose id matches no entry name. All roots are read before anything is
// deleted, and a read error ends the step, because an unread root would look empty and cost its
// drive its rows. For a personal drive a missing root does count as empty, so its rows go.
pellix::Status SnapshotsRecoverCore::RemoveRedundant(const Loaded& l) {
  std::set<std::string> names;
  for (const auto& d : l.drives) {
    PX_ASSIGN_OR_RETURN(auto root, SnapshotRoot(d));
    auto entries = EntryNames(root);
    if (!entries) {
      // A shared drive's missing folder fails the step only where it holds rows that it
      // would otherwise take away; a drive that never had a snapshot has neither.
      if (pellix::Is(entries.error(), pellix::kNotFound) && (personal_ || !l.with_rows.contains(d.id))) continue;
      return pellix::Fail(std::move(entries).error());
    }
    // Names of all drives go into one set, so a row survives when its folder exists under any
    // drive of the pool. Entries that are no snapshot id match no row and have no effect.
    names.insert(entries->begin(), entries->end());
  }
  UuidList redundant;
  for (const auto& id : l.rows) {
    if (!names.contains(tvorm::ToString(id))) redundant.push_back(id);
  }
  if (redundant.empty()) return pellix::Ok();
  PX_TRY(deps_.db->Query(deps_.ctx, fmt::format("DELETE FROM {} WHERE id = ANY($1::uuid[])", TablesOf(personal_).snapshots),
                         tvorm::Codec<UuidList>::Encode(redundant)));
  deps_.logger->Info("remove redundant {} db snapshots successfully, snapshots: {}", DriveType(), Texts(redundant));
  return pellix::Ok();
}

// Adds one drive's rows, creating its snapshot setting first if it has none. Everything runs in
// one transaction, so a failed batch leaves neither a setting nor part of the rows behind.
pellix::Status SnapshotsRecoverCore::Insert(const Drive& d, const std::vector<std::pair<model::Uuid, model::Time>>& rows) {
  const auto t = TablesOf(personal_);
  auto [ctx, cancel] = pellix::WithTimeout(deps_.ctx, deps_.db_timeout);
  auto st = deps_.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    // EXCLUSIVE mode blocks other writers but still lets plain SELECTs through. Both tables are
    // locked because the default limit depends on their joint sum; without the locks, two
    // transactions could read the same sum and together overshoot it.
    PX_TRY(tx.Query("LOCK TABLE shared_drive_snapshot_settings IN EXCLUSIVE MODE"));
    PX_TRY(tx.Query("LOCK TABLE personal_drive_snapshot_settings IN EXCLUSIVE MODE"));
    auto setting = tx.Query(fmt::format("SELECT id FROM {} WHERE {} = $1::uuid LIMIT 1", t.settings, t.key),
                            tvorm::ToString(d.id));
    if (!setting) return pellix::Fail(pellix::Wrap(std::move(setting).error(), "get setting err"));
    // An existing setting stays as it is, even when the added rows take the drive above its limit.
    if (setting->empty()) {
      auto sum = tx.Query("SELECT (SELECT COALESCE(SUM(max_snapshots), 0) FROM personal_drive_snapshot_settings) + "
                          "(SELECT COALESCE(SUM(max_snapshots), 0) FROM shared_drive_snapshot_settings)");
      if (!sum) return pellix::Fail(pellix::Wrap(std::move(sum).error(), "get sum err"));
      PX_ASSIGN_OR_RETURN(auto total, (*sum)[0][0].Int());
      // This drive has no setting yet, so total covers the other drives only.
      const auto max = DefaultMaxSnapshots(static_cast<std::int64_t>(rows.size()), total, personal_);
      auto made = tx.Query(fmt::format("INSERT INTO {} (id, created_at, updated_at, schedule_interval, schedule_weekdays, "
                                       "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable, "
                                       "paused, max_snapshots, {}) VALUES ($1::uuid, now(), now(), 0, '', '', '', '', false, "
                                       "false, $2, $3::uuid)",
                                       t.settings, t.key),
                           tvorm::ToString(tvorm::NewUuid()), max, tvorm::ToString(d.id));
      if (!made) return pellix::Fail(pellix::Wrap(std::move(made).error(), "create err"));
      deps_.logger->Info("{}({})'s default snapshot setting with max snapshot {} is created successfully", DriveType(),
                         d.name, max);
    }
    for (std::size_t i = 0; i < rows.size(); i += kBatch) {
      UuidList ids;
      std::vector<std::string> times;
      for (std::size_t j = i; j < std::min(rows.size(), i + kBatch); ++j) {
        ids.push_back(rows[j].first);
        // A time that could not be read is stored as the time of the insert.
        times.push_back(rows[j].second == model::kZeroTime ? "" : tvorm::FormatTimestamp(rows[j].second));
      }
      // unnest walks both arrays in step, so ids and times must have equal length and order. An
      // empty time becomes NULL and then now(), which PostgreSQL fixes at the start of the
      // transaction: all untimed rows of one call share one created_at.
      auto batch = tx.Query(fmt::format("INSERT INTO {} (id, created_at, updated_at, name, description, locked, {}) "
                                        "SELECT x.id, COALESCE(NULLIF(x.at, '')::timestamptz, now()), now(), '', $3, false, "
                                        "$4::uuid FROM unnest($1::uuid[], $2::text[]) AS x(id, at)",
                                        t.snapshots, t.key),
                            tvorm::Codec<UuidList>::Encode(ids), tvorm::Codec<std::vector<std::string>>::Encode(times),
                            std::string(kRecoveredDescription), tvorm::ToString(d.id));
      if (!batch) return pellix::Fail(pellix::Wrap(std::move(batch).error(), "batch create err"));
    }
    return pellix::Ok();
  });
  // The result is held in st so that the timeout is released on success and failure alike.
  cancel();
  return st;
}

// Works drive by drive and gathers errors, so one unreadable root or failed insert does not keep
// the other drives from being recovered. Each drive is its own transaction: rows already inserted
// stay when a later drive fails.
pellix::Status SnapshotsRecoverCore::AddFromFolders(const Loaded& l, const std::set<model::Uuid>& targets) {
  const std::set<model::Uuid> known(l.rows.begin(), l.rows.end());
  std::vector<pellix::Error> errs;
  const std::string_view kind = personal_ ? "personal drive" : "drive";
  for (const auto& d : l.drives) {
    auto root = SnapshotRoot(d);
    if (!root) {
      errs.push_back(pellix::Errorf("failed to get snapshot path helper of {} {}: {}", kind, d.name, root.error().message()));
      continue;
    }
    auto entries = EntryNames(*root);
    if (!entries) {
      if (!pellix::Is(entries.error(), pellix::kNotFound)) {
        errs.push_back(pellix::Errorf("failed to read root snapshot dir of {} {}: {}", kind, d.name, entries.error().message()));
      }
      continue;
    }
    std::vector<std::pair<model::Uuid, model::Time>> add;
    for (const auto& name : *entries) {
      auto id = SnapshotEntryID(name);
      // Skipped are names that are not lower-case UUIDs, snapshots that already have a row, and
      // those on the cleaner's target list, which would otherwise be recorded again although their
      // resources are due for deletion.
      if (!id || known.contains(*id) || targets.contains(*id)) continue;
      auto sph = personal_ ? drivepath::NewPathHelperFromMyDriveSnapshot(d.name, name, "/")
                           : drivepath::NewPathHelperFromSharedDriveSnapshot(d.name, name, "/");
      if (!sph) continue;
      auto sp = path::NewSnapshotPath(*sph);
      if (!sp) continue;
      // A creation time that cannot be determined arrives as zero, and Insert stores now() for it.
      add.emplace_back(*id, SnapshotCreatedAt(*sp, deps_.zfs));
    }
    // Leaving here keeps Insert from creating a default setting for a drive that gains no rows.
    if (add.empty()) continue;
    if (auto st = Insert(d, add); !st) {
      errs.push_back(std::move(st).error());
      continue;
    }
    UuidList ids;
    for (const auto& a : add) ids.push_back(a.first);
    deps_.logger->Info("{} snapshots of {} {} are recovered from TVDC successfully, snapshotIDs: {}", add.size(), kind, d.name,
                       Texts(ids));
  }
  if (errs.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(errs)));
}

// Lists, for each drive above its limit, the oldest snapshots that make up the surplus; nothing is
// deleted. With a limit of 10 and 13 rows, excess is 3 and the three oldest are returned.
pellix::Result<std::vector<model::SnapshotMismatchDetails>> SnapshotsRecoverCore::Excess(const Loaded& l) {
  const auto t = TablesOf(personal_);
  const std::string_view who = personal_ ? "user" : "drive";
  std::vector<model::SnapshotMismatchDetails> out;
  for (const auto& d : l.drives) {
    auto setting = deps_.db->Query(deps_.ctx, fmt::format("SELECT max_snapshots FROM {} WHERE {} = $1::uuid LIMIT 1", t.settings, t.key),
                                   tvorm::ToString(d.id));
    if (!setting) return pellix::Fail(pellix::Wrapf(std::move(setting).error(), "get snapshot setting for {} {}", who, d.name));
    if (setting->empty()) continue;
    PX_ASSIGN_OR_RETURN(auto max, (*setting)[0][0].Int());
    auto count = deps_.db->Query(deps_.ctx, fmt::format("SELECT COUNT(*) FROM {} WHERE {} = $1::uuid", t.snapshots, t.key),
                                 tvorm::ToString(d.id));
    if (!count) return pellix::Fail(pellix::Wrapf(std::move(count).error(), "count snapshots for {} {}", who, d.name));
    PX_ASSIGN_OR_RETURN(auto n, (*count)[0][0].Int());
    const auto excess = n - max;
    // Also keeps a negative number out of LIMIT, which PostgreSQL rejects.
    if (excess <= 0) continue;
    auto rows = deps_.db->Query(deps_.ctx,
                                fmt::format("SELECT id::text, created_at FROM {} WHERE {} = $1::uuid ORDER BY created_at ASC, id "
                                            "LIMIT $2",
                                            t.snapshots, t.key),
                                tvorm::ToString(d.id), excess);
    if (!rows) return pellix::Fail(pellix::Wrapf(std::move(rows).error(), "query excess snapshots for {} {}", who, d.name));
    model::SnapshotMismatchDetails m{.drive_type = personal_ ? "personal" : "shared", .drive_id = d.id, .drive_name = d.name,
                                     .snapshots = {}};
    for (const auto& row : *rows) {
      model::SnapshotMismatchSnapshot s;
      PX_ASSIGN_OR_RETURN(s.id, tvorm::ParseUuid(row[0].Text()));
      PX_TRY(tvorm::Codec<model::Time>::Decode(row[1], s.created_at));
      m.snapshots.push_back(s);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The order matters: stale rows go first, folders are added next, and the excess is counted last
// so that it includes the new rows and any default limits made for them.
pellix::Result<std::vector<model::SnapshotMismatchDetails>> SnapshotsRecoverCore::RecoverSnapshots() {
  PX_ASSIGN_OR_RETURN(auto loaded, Load());
  if (auto st = RemoveRedundant(loaded); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), personal_ ? "failed to remove redundant db snapshots of storage pool"
                                                                      : "failed to remove redundant db snapshots"));
  }
  // The cleaner's targets are fetched before the folders are scanned. Without them nothing is
  // added, since folders due for deletion could not be told apart.
  auto conn = deps_.db->Acquire(deps_.ctx);
  if (!conn) return pellix::Fail(std::move(conn).error());
  auto targets = personal_ ? deps_.cleaner->GetPDSnapshotResourceTargets(*conn) : deps_.cleaner->GetSDSnapshotResourceTargets(*conn);
  if (!targets) {
    return pellix::Fail(pellix::Wrapf(std::move(targets).error(), "get {} snapshot resource cleaner targets", DriveType()));
  }
  if (auto st = AddFromFolders(loaded, *targets); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "failed to recover db snapshots from tvdc snapshots"));
  }
  if (!personal_ && deps_.holds) {
    std::vector<model::SharedDrive> drives;
    for (const auto& d : loaded.drives) {
      model::SharedDrive sd;
      sd.id = d.id;
      sd.name = d.name;
      // Load keeps just whether a WORM configuration exists, so this one holds default values, not
      // the drive's stored ones.
      if (d.worm) sd.worm = model::WormDriveConfig{};
      drives.push_back(std::move(sd));
    }
    SnapshotWormStore store(deps_.db);
    auto st = ReconcileWormHolds(
        deps_.ctx, *deps_.db, store, drives,
        [](const std::string& name) -> pellix::Result<std::string> {
          PX_ASSIGN_OR_RETURN(auto dp, tvpath::NewSharedDrivePathByName(name));
          return dp->String();
        },
        deps_.holds, *deps_.logger, tvorm::Now());
    // A failed reconciliation is only logged, so the caller can still get the mismatches.
    if (!st) deps_.logger->Warn("failed to reconcile some worm snapshot holds: {}, continuing", st.error());
  }
  auto excess = Excess(loaded);
  if (!excess) return pellix::Fail(pellix::Wrap(std::move(excess).error(), "failed to collect excess mismatches"));
  return excess;
}

// Deletes rows without a folder, then has the cleaner remove the legacy snapshot resources of each
// drive. A failure in the row step stops it at once, whereas failures of single drives are
// collected and joined, so the remaining drives are still handled.
pellix::Status SnapshotsRecoverCore::CleanupSnapshots() {
  PX_ASSIGN_OR_RETURN(auto loaded, Load());
  if (auto st = RemoveRedundant(loaded); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "failed to remove redundant db snapshots"));
  }
  std::vector<pellix::Error> errs;
  const std::string_view kind = personal_ ? "personal drive" : "drive";
  for (const auto& d : loaded.drives) {
    auto ph = personal_ ? drivepath::NewPathHelperFromMyDrive(d.name, "/") : drivepath::NewPathHelperFromSharedDrive(d.name, "/");
    if (!ph) {
      errs.push_back(pellix::Wrapf(std::move(ph).error(), "failed to get snapshot path helper of {} {}", kind, d.name));
      continue;
    }
    auto st = personal_ ? deps_.cleaner->DeleteLegacyPDSnapshotResources(d.id, *ph)
                        : deps_.cleaner->DeleteLegacySDSnapshotResources(d.id, *ph);
    if (!st) errs.push_back(pellix::Wrapf(std::move(st).error(), "failed to delete snapshot resources of {} {}", kind, d.name));
  }
  if (errs.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Wrap(pellix::Join(std::move(errs)), "failed to remove redundant tvdc snapshots"));
}

}  // namespace tavix::snapshot::core
