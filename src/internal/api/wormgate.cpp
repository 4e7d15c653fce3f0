/*
 * Decides whether an item may be deleted by combining three answers: the drive's row in
 * shared_drives, a readiness callback installed at run time, and the lock records of worm::Store.
 * IsWormDrive comes first and lets ordinary drives through without asking the callback or the
 * store. Readiness is asked before any lock lookup, because a missing lock record means "unlocked"
 * only once the ledger is complete. Failed queries are passed up as errors and never turn into
 * permission to delete.
 */
#include "internal/api/wormgate.h"

#include <mutex>
#include <string>

#include "internal/worm/embed.h"
#include "internal/worm/store.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api {
namespace {

std::mutex readiness_mu;
// Callers hold readiness_mu while they use the returned reference.
std::function<bool(const std::string&)>& Readiness() {
  static std::function<bool(const std::string&)> ready;
  return ready;
}

}  // namespace

void SetWormLedgerReadiness(std::function<bool(const std::string&)> ready) {
  std::lock_guard lock(readiness_mu);
  Readiness() = std::move(ready);
}

bool WormLedgerReady(const std::string& drive_id) {
  // The callback is copied under the mutex and run after its release, so a slow one blocks nobody
  // and one that installs a successor does not deadlock. With none installed the answer is false.
  std::function<bool(const std::string&)> ready;
  {
    std::lock_guard lock(readiness_mu);
    ready = Readiness();
  }
  return ready && ready(drive_id);
}

pellix::Result<bool> IsWormDrive(const pellix::Context& ctx, pellix::database::Service& db, std::string_view drive_id) {
  auto id = tvorm::ParseUuid(drive_id);
  if (!id) return false;
  PX_ASSIGN_OR_RETURN(auto row, db.QueryRow(ctx,
                                            "SELECT worm IS NOT NULL AND jsonb_typeof(worm::jsonb) <> 'null' "
                                            "FROM shared_drives WHERE id = $1::uuid",
                                            tvorm::ToString(*id)));
  if (!row) return false;
  return (*row)[0].Bool().value_or(false);
}

pellix::Status WormGate(const pellix::Context& ctx, pellix::database::Service& db, std::string_view drive_id) {
  PX_ASSIGN_OR_RETURN(bool worm, IsWormDrive(ctx, db, drive_id));
  // The dereference relies on IsWormDrive, which answers true only for an id that parses. The
  // callback gets the re-formatted id, so differently spelled forms of one UUID ask about the same
  // drive.
  if (worm && !WormLedgerReady(tvorm::ToString(*tvorm::ParseUuid(drive_id)))) {
    return pellix::Fail(pellix::Error(kWormStatusUnavailable, fmt::format("drive {}: worm ledger not ready", drive_id)));
  }
  return pellix::Ok();
}

pellix::Result<WormDisposition> WormItemGate(const pellix::Context& ctx, pellix::database::Service& db,
                                             std::string_view drive_id, std::uint64_t inode, bool is_dir,
                                             ItemBirth born) {
  PX_ASSIGN_OR_RETURN(bool worm, IsWormDrive(ctx, db, drive_id));
  if (!worm) return WormDisposition{};
  return WormItemGateOfWormDrive(ctx, db, drive_id, inode, is_dir, born);
}

// Does not check for a WORM configuration: an unlocked item of any ready drive comes back as
// permanent, so the caller must have asked IsWormDrive.
pellix::Result<WormDisposition> WormItemGateOfWormDrive(const pellix::Context& ctx, pellix::database::Service& db,
                                                        std::string_view drive_id, std::uint64_t inode, bool is_dir,
                                                        ItemBirth born) {
  auto parsed = tvorm::ParseUuid(drive_id);
  if (!parsed) return WormDisposition{};  // no drive of ours, as IsWormDrive answers
  const std::string id = tvorm::ToString(*parsed);
  if (!WormLedgerReady(id))
    return pellix::Fail(pellix::Error(kWormStatusUnavailable, fmt::format("drive {}: worm ledger not ready", drive_id)));
  const auto ino = static_cast<std::int64_t>(inode);
  // The store over the caller's database service (not owned).
  worm::Store store(std::shared_ptr<pellix::database::Service>(std::shared_ptr<void>(), &db));
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto uuid = *tvorm::ParseUuid(id);
  if (is_dir) {
    PX_ASSIGN_OR_RETURN(bool locked, store.ContainsLockedDir(ctx, uuid, ino, now));
    if (locked) return pellix::Fail(pellix::Error(kWormFileLocked));
  } else {
    PX_ASSIGN_OR_RETURN(auto rows, store.FilesByInos(ctx, uuid, {ino}));
    // Birth is cut to microseconds like the lock times it is compared with: a file born at
    // 10.0000007 s and locked at 10.000000 s would otherwise seem younger than its own lock.
    if (auto it = rows.find(ino);
        it != rows.end() && worm::RowIsFiles(it->second, std::chrono::floor<std::chrono::microseconds>(born))) {
      const std::string status = it->second.Status(now);
      if (status == model::kWormLockImmutable || status == model::kWormLockAppendOnly)
        return pellix::Fail(pellix::Error(kWormFileLocked));
    }
  }
  return WormDisposition{.worm = true, .permanent = true};
}

}  // namespace tavix::api
