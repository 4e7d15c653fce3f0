#include "pkg/protect/m365backup/onedrive/reader.h"

#include <cctype>
#include <cstdio>
#include <unordered_set>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "brevane/pkg/util/rfc3339.h"
#include "internal/utils/file_type.h"

namespace tavix::protect::m365backup::onedrive {

namespace json = boost::json;
using pellix::Fail;
using pellix::Wrap;

namespace {

const json::object* Obj(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_object()) return nullptr;
  return &it->value().as_object();
}

std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

TimePoint Time(const json::object& o, std::string_view key) {
  auto t = brevane::util::ParseRFC3339(Str(o, key));
  return t ? *t : TimePoint{};
}

// Direct user and group grants; inherited ones and sharing links are left out.
std::vector<Permission> DirectGrants(const json::object& item) {
  std::vector<Permission> out;
  auto it = item.find("permissions");
  if (it == item.end() || !it->value().is_array()) return out;
  for (const auto& pv : it->value().as_array()) {
    if (!pv.is_object()) continue;
    const auto& p = pv.as_object();
    if (p.contains("inheritedFrom") && !p.at("inheritedFrom").is_null()) continue;
    if (p.contains("link") && !p.at("link").is_null()) continue;
    const json::object* granted = Obj(p, "grantedTo");
    if (granted == nullptr) continue;
    std::vector<std::string> roles;
    if (auto r = p.find("roles"); r != p.end() && r->value().is_array()) {
      for (const auto& role : r->value().as_array()) {
        if (role.is_string()) roles.emplace_back(role.as_string());
      }
    }
    Permission g;
    if (const json::object* u = Obj(*granted, "user")) {
      g.type = "user";
      g.user_id = Str(*u, "id");
      g.user_email = Str(*u, "email");
      g.user_display_name = Str(*u, "displayName");
    } else if (const json::object* gr = Obj(*granted, "group")) {
      g.type = "group";
      g.group_id = Str(*gr, "id");
      g.group_email = Str(*gr, "email");
      g.group_display_name = Str(*gr, "displayName");
    } else {
      continue;
    }
    g.roles = std::move(roles);
    out.push_back(std::move(g));
  }
  return out;
}

bool Streams(std::string_view ext) {
  for (std::string_view e : {".mp4", ".aac", ".mov", ".m4a", ".m4v"}) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace

std::string NameExtension(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') {
      std::string ext(name.substr(i));
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return ext;
    }
  }
  return {};
}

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
  boost::system::error_code ec;
  json::value v = json::parse(*meta, ec);
  if (ec || !v.is_object()) {
    return Fail(Wrap(pellix::Errorf("{}", ec ? ec.message() : "not a JSON object"), "unmarshal metadata"));
  }
  const auto& o = v.as_object();
  d.size = static_cast<std::int64_t>(*size);
  d.name = Str(o, "name");
  d.etag = Str(o, "eTag");
  d.ctag = Str(o, "cTag");
  if (const json::object* parent = Obj(o, "parentReference")) d.parent_path = Str(*parent, "path");
  d.is_file = o.contains("file") && !o.at("file").is_null();
  d.is_folder = o.contains("folder") && !o.at("folder").is_null();
  if (d.is_folder) d.size = 0;
  d.created_date_time = Time(o, "createdDateTime");
  d.last_modified_date_time = Time(o, "lastModifiedDateTime");
  d.permissions = DirectGrants(o);
  if (d.is_file) {
    const std::string ext = NameExtension(d.name);
    if (utils::SupportsThumbnailPreview(ext)) d.has_thumbnail = d.has_preview = true;
    d.has_streaming = Streams(ext);
  }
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
      std::fputs(fmt::format("Warning: failed to build detail for item {}: {}\n", row.item_id, d.error()).c_str(),
                 stdout);
      continue;
    }
    out.push_back(std::move(*d));
  }
  return out;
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
