/*
 * Connects the autolock daemon to the drive-config client, the shared_drives table and the
 * file-activity client. Sealer and roller calls go to the client, whose seal and roll errors pass
 * through MapSealError and MapRollError so that the daemon can branch on its own sentinels. Both
 * DBScanner queries extend or use kScanSql and hand their rows to ReadTargets, which relies on
 * that column order. The adapters keep no state besides the shared client or database handle.
 */
#include "internal/worm/adapters.h"

#include <boost/json/parse.hpp>

#include "internal/tvpath/drivepath.h"
#include "internal/worm/errors.h"
#include "pkg/tvorm/codec.h"

namespace tavix::worm {

namespace dc = drive_config::client;

// The cast cuts fractions of a second: an expiry at 1700000000.9 is sent as 1700000000.
std::int64_t ExpirySeconds(const std::optional<Time>& expiry) {
  if (!expiry) return kForeverAtimeSec;
  return std::chrono::duration_cast<std::chrono::seconds>(expiry->time_since_epoch()).count();
}

// Adds the daemon's sentinel on top of the client's error. An error that matches neither test goes
// back unchanged.
pellix::Error MapSealError(pellix::Error err) {
  if (pellix::Is(err, dc::kErrWormFileOpenForWrite))
    return pellix::Wrap(std::move(err), kErrSealDeferred, std::string(kErrSealDeferred.text()));
  if (pellix::Is(err, dc::kErrWormFileGone))
    return pellix::Wrap(std::move(err), kErrSealFileGone, std::string(kErrSealFileGone.text()));
  return err;
}

// SweepDrive depends on these sentinels: a time-out or an over-cap list makes it reset the
// snapshots at once, a cancellation is skipped quietly, and an error without a sentinel only adds
// to a failure count.
pellix::Error MapRollError(pellix::Error err) {
  if (pellix::Is(err, dc::kErrWormDiffTimedOut))
    return pellix::Wrap(std::move(err), kErrRollTimedOut, std::string(kErrRollTimedOut.text()));
  if (pellix::Is(err, dc::kErrWormDiffOverCap))
    return pellix::Wrap(std::move(err), kErrRollOverCap, std::string(kErrRollOverCap.text()));
  if (pellix::Is(err, dc::kErrWormRollCanceled))
    return pellix::Wrap(std::move(err), kErrRollCanceled, std::string(kErrRollCanceled.text()));
  return err;
}

// Errors come back as the client gave them; only Seal maps them.
pellix::Status TvdcSealer::ConvertToImmutable(const pellix::Context& ctx, const std::string& path) {
  return c_->WormConvertImmutable(ctx, path);
}

pellix::Status TvdcSealer::Extend(const pellix::Context& ctx, const std::string& path, const std::optional<Time>& expiry) {
  return c_->WormExtend(ctx, path, ExpirySeconds(expiry));
}

pellix::Status TvdcSealer::Seal(const pellix::Context& ctx, const std::string& path, bool append_only,
                                const std::optional<Time>& expiry) {
  auto st = c_->WormSeal(ctx, path, append_only, ExpirySeconds(expiry));
  // Only the error path is mapped, so a caller can tell a file to retry later from one that is
  // gone.
  if (!st) return pellix::Fail(MapSealError(st.error()));
  return pellix::Ok();
}

pellix::Status TvdcRoller::WormAutolockReset(const pellix::Context& ctx, const std::string& data_root) {
  return c_->WormAutolockReset(ctx, data_root);
}

pellix::Result<RollResult> TvdcRoller::WormAutolockRollAndDiff(const pellix::Context& ctx, const std::string& data_root,
                                                               bool advance_previous) {
  auto r = c_->WormAutolockRollAndDiff(ctx, data_root, advance_previous);
  // Callers must test for the sentinels, because the partial result is not returned with an error.
  if (!r) return pellix::Fail(MapRollError(r.error()));
  RollResult out;
  out.cold_seed_required = r->cold_seed_required;
  out.not_mounted = r->not_mounted;
  // Copied field by field into the daemon's own change type, in the order the service listed them.
  for (const auto& c : r->changes) out.changes.push_back({c.change_type, c.file_type, c.path, c.old_path});
  return out;
}

namespace {

// Reads columns by position, so it must change together with kScanSql. A row with an unusable
// configuration is left out, while an unreadable id or name fails the whole list.
pellix::Result<std::vector<DriveTarget>> ReadTargets(const pellix::database::Rows& rows) {
  std::vector<DriveTarget> out;
  for (const auto& r : rows) {
    PX_ASSIGN_OR_RETURN(auto id, r[0].String());
    PX_ASSIGN_OR_RETURN(auto name, r[1].String());
    const std::string on_disk(r[2].Text());
    const std::string pool(r[3].Text());
    boost::system::error_code ec;
    auto v = boost::json::parse(r[4].Text(), ec);
    // A JSON null passes the query's IS NOT NULL test, so it is sorted out here. Skipping instead
    // of failing keeps one bad row from stopping the work on the other drives.
    if (ec || v.is_null()) continue;
    auto cfg = model::ParseWormDriveConfig(v);
    if (!cfg) continue;
    DriveTarget t;
    PX_ASSIGN_OR_RETURN(t.id, tvorm::ParseUuid(id));
    // The name stands in for an empty on-disk name. Trailing slashes are then cut, so "/a/b//"
    // becomes "/a/b", while a lone "/" stays because of the size test.
    t.data_root = tvpath::NewSharedDrivePath(pool, on_disk.empty() ? name : on_disk)->GetDataPath("/").String();
    while (t.data_root.size() > 1 && t.data_root.back() == '/') t.data_root.pop_back();
    t.config = std::move(*cfg);
    out.push_back(std::move(t));
  }
  return out;
}

// Ends inside the WHERE clause so that PoolDrives can append a further AND condition. $1 is the
// array of statuses.
constexpr std::string_view kScanSql =
    "SELECT id::text, name, on_disk_name, coalesce(storage_pool_id, ''), worm::text FROM shared_drives "
    "WHERE worm IS NOT NULL AND status = ANY($1::text[])";

}  // namespace

pellix::Result<std::vector<DriveTarget>> DBScanner::WormDrives(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx, kScanSql, std::vector<std::string>{"active", "deactivated"}));
  return ReadTargets(rows);
}

pellix::Result<std::vector<DriveTarget>> DBScanner::PoolDrives(const pellix::Context& ctx, const std::string& pool_id) {
  // The appended condition uses $2 because kScanSql already takes $1; the arguments must follow in
  // that order.
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx, std::string(kScanSql) + " AND storage_pool_id = $2",
                                            std::vector<std::string>{"active", "deactivated"}, pool_id));
  return ReadTargets(rows);
}

void ClientActivity::ItemLocked(const Uuid& drive, const std::string& path, const std::string& lock_status,
                                const std::optional<Time>& until, const model::WormLockAfter& delay) {
  // The client takes the system clock's own duration, so the time is converted first; no expiry
  // stays an empty optional.
  std::optional<std::chrono::system_clock::time_point> u;
  if (until) u = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*until);
  fileactivity::AutoLockRule rule;
  rule.on_close = delay.immediately;
  // Without a duration the idle fields keep their defaults, and only on_close describes the rule.
  if (delay.duration) {
    rule.idle_value = static_cast<int>(delay.duration->value);
    rule.idle_unit = delay.duration->unit;
  }
  c_->ReportItemLocked(tvorm::kNilUuid, drive, path, lock_status, u, rule);
}

void ClientActivity::ItemExpired(const Uuid&, const std::string& path) { c_->ReportItemExpired(path); }

}  // namespace tavix::worm
