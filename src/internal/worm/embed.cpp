/*
 * Joins the retention configuration and the ledger into one block for each item. The items are
 * split by kind into file and folder inode lists, both answers are loaded before anything is
 * built, and a last pass looks each item up by inode. A failure before that pass returns the empty
 * blocks made at the start.
 */
#include "internal/worm/embed.h"

#include "pkg/tvorm/codec.h"

namespace tavix::worm {

// Equal instants still match: born 10:00 and locked 10:00 is the same file, born 10:01 is not.
bool RowIsFiles(const model::WormFile& row, Time born) { return born == Time{} || born <= row.locked_at; }

std::vector<std::optional<model::WormFileEmbed>> WormBlocks(const pellix::Context& ctx, Store& store,
                                                            const pellix::logger::Logger& log, const std::string& drive_id,
                                                            const std::vector<EmbedItem>& items, Time now) {
  // Sized before the first early return, so callers can index the result by item even when nothing
  // was loaded.
  std::vector<std::optional<model::WormFileEmbed>> out(items.size());
  if (items.empty()) return out;
  auto id = tvorm::ParseUuid(drive_id);
  if (!id) return out;  // not a shared drive
  auto configs = store.DriveConfigsByID(ctx, {tvorm::ToString(*id)});
  if (!configs) {
    log.Error("worm: load drive config for {}: {}", drive_id, configs.error());
    return out;
  }
  auto cfg = configs->find(tvorm::ToString(*id));
  if (cfg == configs->end()) return out;
  std::vector<std::int64_t> files, dirs;
  for (const auto& it : items) (it.is_dir ? dirs : files).push_back(it.ino);
  auto rows = store.FilesByInos(ctx, *id, files);
  if (!rows) {
    log.Error("worm: load file states for {}: {}", drive_id, rows.error());
    return out;
  }
  auto locked_dirs = store.ContainsLockedDirs(ctx, *id, dirs, now);
  if (!locked_dirs) {
    log.Error("worm: load folder aggregates for {}: {}", drive_id, locked_dirs.error());
    return out;
  }
  const auto& awl = cfg->second.auto_write_lock;
  for (std::size_t i = 0; i < items.size(); ++i) {
    model::WormFileEmbed e;
    if (items[i].is_dir) {
      e.contains_locked = locked_dirs->contains(items[i].ino);
    } else if (auto r = rows->find(items[i].ino); r != rows->end() && RowIsFiles(r->second, items[i].born)) {
      e.lock_status = r->second.Status(now);
      e.expires_at = r->second.expires_at;
    } else {
      // Reached without a row and also when RowIsFiles rejects the row found.
      e.lock_status = std::string(model::kWormLockEditable);
      if (awl && !awl->lock_after.immediately && awl->lock_after.duration)
        e.auto_lock_at = awl->lock_after.duration->AddTo(items[i].last_change);
    }
    out[i] = std::move(e);
  }
  return out;
}

}  // namespace tavix::worm
