#include "internal/api/wormgate.h"

#include <map>
#include <mutex>
#include <string>

#include "internal/worm/store.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api {
namespace {

std::mutex readiness_mu;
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
  if (worm) return WormLedgerGate(drive_id);
  return pellix::Ok();
}

pellix::Status WormLedgerGate(std::string_view drive_id) {
  auto id = tvorm::ParseUuid(drive_id);
  if (id && WormLedgerReady(tvorm::ToString(*id))) return pellix::Ok();
  return pellix::Fail(pellix::Error(kWormStatusUnavailable, fmt::format("drive {}: worm ledger not ready", drive_id)));
}

pellix::Result<std::vector<bool>> WormLockedItems(const pellix::Context& ctx, pellix::database::Service& db,
                                                  std::string_view drive_id, const std::vector<WormItem>& items) {
  std::vector<bool> locked(items.size(), false);
  auto id = tvorm::ParseUuid(drive_id);
  if (!id) return locked;
  std::vector<std::int64_t> files, dirs;
  for (const auto& it : items) (it.is_dir ? dirs : files).push_back(static_cast<std::int64_t>(it.inode));
  // The store over the caller's database service (not owned); everything judged at one now.
  worm::Store store(std::shared_ptr<pellix::database::Service>(std::shared_ptr<void>(), &db));
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::map<std::int64_t, model::WormFile> rows;
  std::map<std::int64_t, bool> holding;
  if (!files.empty()) {
    PX_ASSIGN_OR_RETURN(rows, store.FilesByInos(ctx, *id, files));
  }
  if (!dirs.empty()) {
    PX_ASSIGN_OR_RETURN(holding, store.ContainsLockedDirs(ctx, *id, dirs, now));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto ino = static_cast<std::int64_t>(items[i].inode);
    if (items[i].is_dir) {
      auto h = holding.find(ino);
      locked[i] = h != holding.end() && h->second;
    } else if (auto r = rows.find(ino); r != rows.end()) {
      const std::string status = r->second.Status(now);
      locked[i] = status == model::kWormLockImmutable || status == model::kWormLockAppendOnly;
    }
  }
  return locked;
}

pellix::Result<WormDisposition> WormItemGate(const pellix::Context& ctx, pellix::database::Service& db,
                                             std::string_view drive_id, std::uint64_t inode, bool is_dir) {
  PX_ASSIGN_OR_RETURN(bool worm, IsWormDrive(ctx, db, drive_id));
  if (!worm) return WormDisposition{};
  return WormItemGateOfWormDrive(ctx, db, drive_id, inode, is_dir);
}

pellix::Result<WormDisposition> WormItemGateOfWormDrive(const pellix::Context& ctx, pellix::database::Service& db,
                                                        std::string_view drive_id, std::uint64_t inode, bool is_dir) {
  if (!tvorm::ParseUuid(drive_id)) return WormDisposition{};  // no drive of ours, as IsWormDrive answers
  PX_TRY(WormLedgerGate(drive_id));
  PX_ASSIGN_OR_RETURN(auto locked, WormLockedItems(ctx, db, drive_id, {WormItem{inode, is_dir}}));
  if (locked.front()) return pellix::Fail(pellix::Error(kWormFileLocked));
  return WormDisposition{.worm = true, .permanent = true};
}

}  // namespace tavix::api
