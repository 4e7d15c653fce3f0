#include "pkg/protect/m365backup/onedrive/reader.h"

#include <cstdio>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

namespace tavix::protect::m365backup::onedrive {

using pellix::Fail;
using pellix::Wrap;

pellix::Result<std::unique_ptr<BackupReader>> OpenBackupReader(const std::filesystem::path& db_path,
                                                               repository::v2::Bucket bucket,
                                                               const OpenOptions& options) {
  auto db = OpenDatabase(db_path, options);
  if (!db) return Fail(Wrap(db.error(), "open database"));
  return std::make_unique<BackupReader>(std::move(*db), std::move(bucket));
}

pellix::Status BackupReader::Close() {
  if (!db_) return pellix::Ok();
  return db_->Close();
}

pellix::Result<ItemDetail> BackupReader::BuildItemDetail(const pellix::Context& ctx, const ItemVersion& row) const {
  ItemDetail d;
  d.item_id = row.item_id;
  d.version = row.version;
  d.change_type = row.change_type;
  d.parent_id = row.parent_id;
  if (row.change_type == ChangeType::kDeleted) return d;

  const std::string object_id = ItemObjectID(row.item_id, row.version);
  auto size = bucket_.GetObjectSize(ctx, object_id);
  if (!size) return Fail(Wrap(size.error(), "get object size"));
  auto meta = bucket_.GetMetadata(ctx, object_id);
  if (!meta) return Fail(Wrap(meta.error(), "get metadata"));
  PX_TRY(DecodeStoredItem(*meta, d));
  d.size = d.is_folder ? 0 : static_cast<std::int64_t>(*size);
  return d;
}

pellix::Result<ItemDetail> BackupReader::GetItemByID(const pellix::Context& ctx, std::string_view item_id,
                                                     std::uint64_t version) const {
  auto row = db_->GetItemAtVersion(ctx, item_id, version);
  if (!row) return Fail(Wrap(row.error(), "get item at version"));
  auto d = BuildItemDetail(ctx, *row);
  if (!d) return Fail(Wrap(d.error(), "build item detail"));
  return d;
}

pellix::Result<std::uint64_t> BackupReader::GetItemStoredVersion(const pellix::Context& ctx, std::string_view item_id,
                                                                 std::uint64_t version) const {
  auto row = db_->GetItemAtVersion(ctx, item_id, version);
  if (!row) return Fail(Wrap(row.error(), "get item at version"));
  return row->version;
}

pellix::Result<std::string> BackupReader::GetItemParentID(const pellix::Context& ctx, std::string_view item_id,
                                                          std::uint64_t version) const {
  auto row = db_->GetItemAtVersion(ctx, item_id, version);
  if (!row) return Fail(Wrap(row.error(), "get item at version"));
  return row->parent_id;
}

pellix::Result<std::unique_ptr<repository::v2::ObjectReadSeeker>> BackupReader::GetItemContent(
    const pellix::Context& ctx, std::string_view item_id, std::uint64_t version) const {
  auto row = db_->GetItemAtVersion(ctx, item_id, version);
  if (!row) return Fail(Wrap(row.error(), "get item at version"));
  auto reader = bucket_.GetObjectReader(ItemObjectID(row->item_id, row->version));
  if (!reader) return Fail(Wrap(reader.error(), "retrieve item content"));
  return reader;
}

pellix::Result<bool> BackupReader::ItemExists(const pellix::Context& ctx, std::string_view item_id,
                                              std::uint64_t version) const {
  auto meta = bucket_.GetMetadata(ctx, ItemObjectID(item_id, version));
  if (meta) return true;
  if (pellix::Is(meta.error(), repository::v2::kErrObjectNotFound)) return false;
  return Fail(meta.error());
}

pellix::Result<std::vector<ItemVersion>> BackupReader::ListChildrenBasic(const pellix::Context& ctx,
                                                                         std::string_view parent_id,
                                                                         std::uint64_t version) const {
  auto rows = db_->ListChildrenByVersion(ctx, parent_id, version);
  if (!rows) return Fail(Wrap(rows.error(), "list children by version"));
  return rows;
}

namespace {

// A child whose detail cannot be built is left out of listings with this warning.
void WarnDetailFailed(std::string_view item_id, const pellix::Error& err) {
  std::fputs(fmt::format("Warning: failed to build detail for item {}: {}\n", item_id, err).c_str(), stdout);
}

}  // namespace

pellix::Result<std::vector<ItemDetail>> BackupReader::ListItemsAtVersion(const pellix::Context& ctx,
                                                                         std::string_view parent_id,
                                                                         std::uint64_t version) const {
  auto rows = db_->ListChildrenByVersion(ctx, parent_id, version);
  if (!rows) return Fail(Wrap(rows.error(), "list children by version"));
  std::vector<ItemDetail> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto d = BuildItemDetail(ctx, row);
    if (!d) {
      WarnDetailFailed(row.item_id, d.error());
      continue;
    }
    out.push_back(std::move(*d));
  }
  return out;
}

pellix::Status BackupReader::ForEachItemAtVersion(const pellix::Context& ctx, std::string_view parent_id,
                                                  std::uint64_t version, const DetailVisitor& visit) const {
  // The visitor's failures pass through unchanged; only the catalogue's own are wrapped.
  std::optional<pellix::Error> stopped;
  auto st = db_->ForEachChildByVersion(ctx, parent_id, version, [&](ItemVersion&& row) -> pellix::Status {
    auto d = BuildItemDetail(ctx, row);
    if (!d) {
      if (ctx.Done()) return Fail(ctx.Err());
      WarnDetailFailed(row.item_id, d.error());
      return pellix::Ok();
    }
    if (auto v = visit(std::move(*d)); !v) {
      stopped = v.error();
      return v;
    }
    return pellix::Ok();
  });
  if (stopped) return Fail(std::move(*stopped));
  if (!st) return Fail(Wrap(st.error(), "list children by version"));
  return pellix::Ok();
}

pellix::Result<std::int64_t> BackupReader::CountItemsRecursive(const pellix::Context& ctx, std::string_view item_id,
                                                               std::uint64_t version,
                                                               const CountProgress& progress) const {
  std::vector<std::string> frontier{std::string(item_id)};
  std::int64_t count = 0;
  while (!frontier.empty()) {
    PX_TRY(ctx.Check());
    auto children = db_->ListChildrenByParentIDs(ctx, frontier, version);
    if (!children) return Fail(Wrap(children.error(), "list children by parent IDs"));
    std::vector<std::string> ids;
    for (const auto& c : *children) {
      if (c.change_type == ChangeType::kDeleted) continue;
      ++count;
      ids.push_back(c.item_id);
    }
    if (progress) progress(count);
    if (ids.empty()) break;
    auto next = db_->ListChildrenByParentIDs(ctx, ids, version);
    if (!next) return Fail(Wrap(next.error(), "list next level children"));
    std::unordered_set<std::string> parents;
    for (const auto& c : *next) {
      if (c.change_type != ChangeType::kDeleted) parents.insert(c.parent_id);
    }
    frontier.clear();
    for (auto& id : ids) {
      if (parents.contains(id)) frontier.push_back(std::move(id));
    }
  }
  return count;
}

pellix::Result<std::int64_t> BackupReader::CountTotalItems(const pellix::Context& ctx,
                                                           const std::vector<std::string>& item_ids,
                                                           std::uint64_t version) const {
  std::unordered_set<std::string> seen(item_ids.begin(), item_ids.end());
  std::vector<std::string> frontier = item_ids;
  while (!frontier.empty()) {
    std::vector<std::string> next;
    for (std::size_t start = 0; start < frontier.size(); start += kCountBatch) {
      std::size_t end = std::min(frontier.size(), start + kCountBatch);
      std::vector<std::string> batch(frontier.begin() + static_cast<std::ptrdiff_t>(start),
                                     frontier.begin() + static_cast<std::ptrdiff_t>(end));
      auto children = db_->ListChildrenByParentIDs(ctx, batch, version);
      if (!children) {
        return Fail(pellix::Wrapf(children.error(), "list children by parent IDs (batch {}-{})", start, end));
      }
      for (const auto& c : *children) {
        if (seen.insert(c.item_id).second) next.push_back(c.item_id);
      }
    }
    frontier = std::move(next);
  }
  return static_cast<std::int64_t>(seen.size());
}

}  // namespace tavix::protect::m365backup::onedrive
