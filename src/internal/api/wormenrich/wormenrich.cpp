// Write-once states for the resource notifier.
#include "internal/api/wormenrich/wormenrich.h"

#include <algorithm>

#include "internal/drives/fileinfo.h"
#include "internal/worm/embed.h"
#include "internal/worm/store.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::wormenrich {

// store_ is built from db_ because the parameter has already been moved from, so db_ must be
// declared before store_. A null db is accepted and leaves store_ null; EnrichResource then
// returns at once.
WormResourceEnricher::WormResourceEnricher(std::shared_ptr<pellix::database::Service> db, pellix::logger::LoggerPtr log)
    : db_(std::move(db)), store_(db_ ? std::make_shared<worm::Store>(db_) : nullptr), log_(std::move(log)) {}

// Sets worm on the item and its direct children. It is best effort: when the drive or a file's
// stat cannot be had, the affected items stay as they were and the caller is told nothing.
void WormResourceEnricher::EnrichResource(const pellix::Context& ctx, tvpath::DriveFilePath& path,
                                          model::Resource& item, model::Time now) const {
  if (!db_ || !path.GetDrivePath() || !path.GetDrivePath()->IsShared()) return;
  const std::string& name = path.GetDrivePath()->DriveName();
  auto conn = db_->Acquire(ctx);
  if (!conn) return;
  // False sorts before true, so a drive of type 'shared' wins, then an exact-case name, then the
  // lowest id. For "Docs", with "docs" and "Docs" both of type 'shared', "Docs" is taken.
  auto ids = tvorm::Pluck<std::string>(*conn, "SELECT id::text FROM shared_drives WHERE lower(name) = lower($1) "
                                       "ORDER BY type <> 'shared', name <> $1, id LIMIT 1",
                                       name);
  if (!ids || ids->empty()) return;
  const std::string drive_id = ids->front();

  // The item itself, then each child beside its siblings.
  struct Target {
    model::Item* item;
    worm::EmbedItem embed;
  };
  // Holds pointers into item, so item.items must not be resized until the results are written
  // back.
  std::vector<Target> targets;
  auto add = [&targets](model::Item& it, const std::string& on_disk) {
    auto st = drives::Stat(on_disk);
    if (!st) return;
    // The later of the two counts: mtime 10:00 with ctime 10:05 gives 10:05. A program can set
    // mtime back, while ctime still moves on.
    const auto last = std::max(st->mtime, st->ctime);
    targets.push_back({&it, worm::EmbedItem{.ino = static_cast<std::int64_t>(st->inode),
                                            .is_dir = it.is_dir,
                                            .last_change = std::chrono::time_point_cast<worm::Time::duration>(last),
                                            .born = std::chrono::time_point_cast<worm::Time::duration>(st->btime)}});
  };
  const std::string base = path.String();
  add(item.item, base);
  if (item.items) {
    // Adds a slash only where base lacks one: "/a" and "/a/" both give "/a/b" for child "b".
    for (auto& child : *item.items) add(child, base + (base.ends_with('/') ? "" : "/") + child.name);
  }
  // Built from targets, not from the item's children, since entries that failed stat were skipped.
  // Index i therefore means the same entry in embeds and targets.
  std::vector<worm::EmbedItem> embeds;
  embeds.reserve(targets.size());
  for (const auto& t : targets) embeds.push_back(t.embed);
  auto blocks = worm::WormBlocks(ctx, *store_, *log_, drive_id, embeds, now);
  for (std::size_t i = 0; i < targets.size() && i < blocks.size(); ++i) {
    // An entry without a block keeps whatever worm it already had.
    if (blocks[i]) targets[i].item->worm = blocks[i];
  }
}

std::function<void(const tvpath::DriveFilePath&, model::Resource&)> Enricher(std::shared_ptr<pellix::database::Service> db,
                                                                             pellix::logger::LoggerPtr log) {
  auto e = std::make_shared<const WormResourceEnricher>(std::move(db), std::move(log));
  return [e](const tvpath::DriveFilePath& path, model::Resource& r) {
    tvpath::DriveFilePath copy = path;  // the drive's display name is looked up at most once
    e->EnrichResource(pellix::Context::Background(), copy, r,
                      std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now()));
  };
}

}  // namespace tavix::api::wormenrich
