// The retention (WORM) actions of the file-batch route: "lock", "extend-retention" and
// "convert-immutable". They run inside the request, path after path, for managers only;
// every path is resolved beneath its drive's data root, sealed through the configuration
// service, recorded in the ledger, audited in the log, recorded as a file activity and
// told to the drive's clients.
#include <set>

#include "internal/api/filebatch/filebatch.h"
#include "internal/api/wormgate.h"
#include "internal/fileactivity/client.h"
#include "internal/utils/lookups.h"
#include "internal/worm/actions.h"
#include "internal/worm/daemon.h"
#include "internal/worm/embed.h"
#include "internal/worm/facts.h"
#include "internal/worm/store.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filebatch {
namespace {

// Largest body the route reads: 8 times 2^20, or 8,388,608 bytes. ReadAll gets it as its limit,
// and a failed read is answered with 400 before anything is parsed.
constexpr std::size_t kWormBodyLimit = 8u << 20;
using worm::ActionKind;
using model::Time;

// Microseconds are also what a file's birth time is floored to before it is matched with a ledger
// row.
Time NowMicros() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// A missing expiry stays missing instead of turning into the clock's epoch.
std::optional<std::chrono::system_clock::time_point> SysTime(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
}

}  // namespace

// Takes one path through a fixed order: find the file, match its ledger row, judge that row, check
// the file again, seal on disk, write the ledger. A failing step returns at once, so a refused
// seal never reaches the ledger. Nothing is rolled back, and the audit line comes only after both
// writes succeeded.
pellix::Status FileBatch::ApplyWormAction(const pellix::Context& ctx, const drives::Drive& d, const std::string& path,
                                          worm::ActionKind kind, const worm::ActionBody& body, const model::Uuid& drive,
                                          const model::Uuid& actor) const {
  const Time now = NowMicros();
  PX_ASSIGN_OR_RETURN(auto info, d.StatFile({}, path));
  if (info.is_symlink || !info.is_regular || info.is_dir) return pellix::Fail(worm::kErrNotRegular);
  // The ledger is keyed by drive and signed inode number, not by path; recheck compares against
  // this same number.
  const auto ino = static_cast<std::int64_t>(info.inode);
  PX_ASSIGN_OR_RETURN(auto row, deps_.worm_store->Get(ctx, drive, ino));
  // A row of a file that stood at this inode number before this one is not this file's.
  if (row && !worm::RowIsFiles(*row, std::chrono::floor<std::chrono::microseconds>(info.btime))) row.reset();
  const std::string fs_path = d.OSPath({}, path);
  const std::string root = d.OSPath({}, "/");
  // Right before the seal, the very file (no link anywhere on its way, same inode).
  auto recheck = [&]() -> pellix::Status {
    // The name may have been given to another file since StatFile. If inode 41 was found then and
    // 57 now, the row judged here is not that file's, and the action is refused.
    PX_ASSIGN_OR_RETURN(auto f, worm::StatNoFollow(root, fs_path));
    if (f.type != worm::FileType::kRegular || f.ino != ino) return pellix::Fail(worm::kErrNotRegular);
    return pellix::Ok();
  };
  const std::string in_drive = worm::CleanRooted(path);
  const std::string actor_text = tvorm::ToString(actor), drive_text = tvorm::ToString(drive);
  switch (kind) {
    case ActionKind::kLock: {
      if (!worm::Relockable(row, now)) return pellix::Fail(worm::kErrAlreadyLocked);
      // Needs a retention in the body, which is dereferenced without a test; HandleBatchWorm runs
      // ValidateActionBody before it comes here.
      const auto expiry = worm::LockExpiry(*body.retention, now);
      // The folders above, from the parent up to the data root, read before the seal: a
      // file sealed on disk is always recorded in the ledger.
      const auto ancestors = worm::AncestorInodes(worm::StatNoFollow, root, fs_path);
      PX_TRY(recheck());
      PX_TRY(deps_.worm_sealer->Seal(ctx, fs_path, body.lock_status == model::kWormLockAppendOnly, expiry));
      model::WormFile f;
      f.drive_id = drive;
      f.ino = ino;
      f.path = in_drive;
      f.lock_status = body.lock_status;
      // The expiry was worked out from this same `now`, so both ledger times count from one
      // instant.
      f.locked_at = now;
      f.expires_at = expiry;
      PX_TRY(deps_.worm_store->Lock(ctx, f, ancestors));
      // By now the file is sealed and recorded, so a pending entry that can't be cleared is only
      // logged; returning the error would report a finished lock as failed.
      if (auto st = deps_.worm_store->DeletePending(ctx, drive, ino); !st)
        abort_.log()->Warn("worm lock: clear pending for drive {} ino {}: {}", drive_text, ino, st.error());
      abort_.log()->Info("security audit: worm lock by user {} on drive {} path {} status {} expiry {}", actor_text, drive_text,
                         in_drive, body.lock_status, worm::ExpiryLog(expiry));
      if (deps_.activity) deps_.activity->ReportItemLocked(actor, drive, fs_path, body.lock_status, SysTime(expiry));
      return pellix::Ok();
    }
    case ActionKind::kExtend: {
      // Has to come before the target is resolved: `row` may be empty, and the next step
      // dereferences it, relying on this check to have turned that case away.
      PX_TRY(worm::Extendable(row, now));
      PX_ASSIGN_OR_RETURN(auto target, worm::ResolveExtendTarget(*row, body, now));
      PX_TRY(recheck());
      PX_TRY(deps_.worm_sealer->Extend(ctx, fs_path, target));
      PX_TRY(deps_.worm_store->ExtendRetention(ctx, drive, ino, target));
      abort_.log()->Info("security audit: worm extend by user {} on drive {} ino {} expiry {}", actor_text, drive_text, ino,
                         worm::ExpiryLog(target));
      // `row` was read before the ledger was changed, so it still holds the old expiry, which is
      // reported beside the new one.
      if (deps_.activity)
        deps_.activity->ReportItemRetentionExtended(actor, drive, fs_path, SysTime(target), SysTime(row->expires_at));
      return pellix::Ok();
    }
    case ActionKind::kConvert: {
      PX_TRY(worm::Convertible(row, now));
      PX_TRY(recheck());
      PX_TRY(deps_.worm_sealer->ConvertToImmutable(ctx, fs_path));
      // Only the status is written; no expiry is passed to the sealer or to the ledger.
      PX_TRY(deps_.worm_store->SetLockStatus(ctx, drive, ino, std::string(model::kWormLockImmutable)));
      abort_.log()->Info("security audit: worm convert-to-immutable by user {} on drive {} ino {}", actor_text, drive_text,
                         ino);
      return pellix::Ok();
    }
  }
  return pellix::Failf("unknown worm action");
}

// Everything that concerns the whole request is checked before the first path is touched: body,
// login, manager, services, drives. From there on each path succeeds or fails alone, and the
// answer is chosen from the number of failures.
void FileBatch::HandleBatchWorm(tree::Context& c, worm::ActionKind kind) {
  auto text = c.Req.ReadAll(kWormBodyLimit);
  if (!text) return abort_.AbortWithError(c, 400, "invalid parameters", &text.error());
  auto body = worm::ParseActionBody(*text);
  if (!body) return abort_.AbortWithError(c, 400, "invalid parameters", &body.error());
  if (auto st = worm::ValidateActionBody(kind, *body, NowMicros()); !st)
    return abort_.AbortWithError(c, 400, st.error().message(), nullptr);
  auto login = LoginUser(c);
  if (!login) return;
  auto manager = utils::CheckManager(c.Req.ctx, *deps_.db, *login);
  if (!manager) return abort_.AbortWithInternalError(c, 500, "check manager failed", &manager.error());
  if (!*manager) return abort_.AbortWithError(c, 403, "worm actions require a manager", nullptr);
  // Asked after the manager check, so a caller who is no manager gets 403 even when the services
  // are absent.
  if (!deps_.worm_store || !deps_.worm_sealer || !deps_.drives) {
    pellix::Error cause("retention service not available");
    return abort_.AbortWithInternalError(c, 503, "worm actions unavailable", &cause);
  }

  std::vector<std::string> ids;
  // Keeps each drive id once, in order of first use: paths on A, B, A give the list A, B.
  for (const auto& p : body->paths)
    if (std::find(ids.begin(), ids.end(), p.drive_id) == ids.end()) ids.push_back(p.drive_id);
  auto listed = deps_.drives->ListDrivesByIDs(c.Req.ctx, ids);
  if (!listed) return abort_.AbortWithInternalError(c, 500, "resolve drives failed", &listed.error());
  std::map<std::string, drives::Drive> by_id;
  // The map copies the key from d.id before the drive itself is moved into the entry, so the id is
  // still intact when it is read.
  for (auto& d : *listed) by_id.emplace(d.id, std::move(d));
  auto configs = deps_.worm_store->DriveConfigsByID(c.Req.ctx, {});
  if (!configs) return abort_.AbortWithInternalError(c, 500, "load drive worm config failed", &configs.error());
  // One unfit drive refuses the whole request. Passing this loop also guarantees that by_id.at
  // finds the drive of every path further down.
  for (const auto& id : ids) {
    if (!by_id.contains(id)) {
      pellix::Error cause(fmt::format("drive {} not found", id));
      return abort_.AbortWithError(c, 400, "invalid drive", &cause);
    }
    const auto& d = by_id.at(id);
    // Both are needed: a shared drive, and an entry for it among the WORM configurations.
    if (!d.IsSharedDrive() || !configs->contains(d.id)) {
      pellix::Error cause(fmt::format("drive {}", id));
      return abort_.AbortWithError(c, 400, "drive is not WORM", &cause);
    }
    // While the ledger is rebuilt a locked file has no row yet and would read as
    // relockable: a second seal could shorten its retention.
    if (!WormLedgerReady(d.id)) {
      pellix::Error cause(fmt::format("worm ledger of drive {} is being rebuilt", id));
      return abort_.AbortWithError(c, 503, "worm status unavailable, try again later", &cause);
    }
  }
  if (deps_.filters && deps_.filters->CheckSharedDrivesOnFoundPoolByIDs(c.Req.ctx, ids)) {
    pellix::Error cause("drive is on a found pool");
    return abort_.AbortWithErrorCode(c, 403, "E_POOL_READ_ONLY", "Forbidden", &cause);
  }
  model::Uuid actor{};
  if (auto u = tvorm::ParseUuid(*login)) {
    actor = *u;
  } else {
    // An id that is no UUID does not stop the action; the actor keeps its initial value and the
    // log keeps the id as received.
    abort_.log()->Warn("worm action: invalid login user id {}, auditing as system: {}", fmt::format("\"{}\"", *login),
                       u.error());
  }

  std::vector<pellix::Error> errors;
  // Only the drive ids were made unique; a path listed twice is applied twice, the second time
  // against the ledger as the first left it.
  for (const auto& p : body->paths) {
    const auto& d = by_id.at(p.drive_id);
    auto drive = tvorm::ParseUuid(d.id);
    pellix::Status st = drive ? ApplyWormAction(c.Req.ctx, d, p.path, kind, *body, *drive, actor)
                              : pellix::Status(pellix::Fail(drive.error()));
    if (!st) {
      errors.push_back(pellix::Wrapf(st.error(), "{}", p.path));
      continue;
    }
    if (deps_.worm_changed) deps_.worm_changed(d.OSPath({}, p.path));
  }
  // With three paths, no failure gives 200, one failure gives 207 with totalCnt 3 and failedCnt 1,
  // and three failures give 422. A single failed path is answered with its own status and code
  // instead.
  const std::size_t n = body->paths.size(), k = errors.size();
  if (k == 0) return c.JSON(200, nullptr);
  if (k < n) return c.JSON(207, boost::json::object{{"totalCnt", n}, {"failedCnt", k}});
  if (n == 1) {
    // The retention code wins; the route's general mapping is used only when there is none.
    std::string code = worm::ActionErrorCode(errors.front());
    if (code.empty()) code = ToErrCode(errors.front());
    const int status = worm::ActionErrorStatus(errors.front());
    // A refusal the caller can act on says why: the lock may be tried again once the
    // writer has closed the file.
    const std::string message = status == 409
                                    ? fmt::format("worm action failed: {} is open for writing", body->paths.front().path)
                                    : std::string("worm action failed");
    return abort_.AbortWithErrorCode(c, status, code, message, &errors.front());
  }
  const pellix::Error all = pellix::Join(std::move(errors));
  abort_.AbortWithError(c, 422, "worm action failed", &all);
}

}  // namespace tavix::api::filebatch
