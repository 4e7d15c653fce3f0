// Folder listings and item details of a cloud snapshot: rows built from tree nodes,
// filtered by name and type, sorted stably in one of the fixed orders, and cut into pages
// at the row a next-page token names.
#include <fmt/format.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <boost/json.hpp>

#include "internal/utils/file_type.h"
#include "internal/xqsbackup/browse.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {

namespace {

using OrderLess = bool (*)(const FileEntry&, const FileEntry&);

std::string LowerUnicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

model::Time FromSeconds(std::int64_t s) { return model::Time{std::chrono::seconds(s)}; }

std::string TypeOfName(std::string_view name) {
  std::string t = utils::FileNameToFileType(name);
  return t.empty() ? std::string("others") : t;
}

std::string ExtensionOf(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot == 1) return {};
  return std::string(name.substr(dot));
}

std::string ChildPath(std::string_view parent, std::string_view name) {
  return parent == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", parent, name);
}

pellix::Result<FileEntry> FileEntryFromNode(std::string_view parent, const TreeNode& node, std::uint64_t version,
                                            const Uuid& drive_id) {
  FileEntry e;
  PX_ASSIGN_OR_RETURN(e.item_id, EncodeItemID(drive_id, ChildPath(parent, node.name)));
  e.name = node.name;
  e.is_file = node.type == kNodeTypeFile;
  e.is_dir = node.type == kNodeTypeDir;
  e.is_symlink = node.type == kNodeTypeSymlink;
  e.size = node.size;
  if (e.is_dir) {
    e.type = "folder";
    e.file_count = node.item_count;
  } else {
    e.extension = ExtensionOf(node.name);
    if (e.is_file || e.is_symlink) e.type = TypeOfName(node.name);
  }
  e.birth_time = FromSeconds(node.btime);
  e.modify_time = FromSeconds(node.mtime);
  e.version = std::to_string(version);
  return e;
}

std::optional<std::map<std::string, std::int64_t>> SummarizeChildren(const std::vector<TreeNode>& nodes) {
  if (nodes.empty()) return std::nullopt;
  std::map<std::string, std::int64_t> counts;
  for (const auto& n : nodes) ++counts[n.type == kNodeTypeDir ? std::string("folder") : TypeOfName(n.name)];
  return counts;
}

bool FolderMatchesFilters(const FolderQuery& q, const std::string& search_lower, const FileEntry& row) {
  if (!q.search.empty() && LowerUnicode(row.name).find(search_lower) == std::string::npos) return false;
  if (!q.file_type.empty() && row.type != q.file_type) return false;
  return true;
}

pellix::Result<OrderLess> FolderCompare(std::string_view order) {
  if (order == "isDir") {
    return +[](const FileEntry& a, const FileEntry& b) {
      if (a.is_dir != b.is_dir) return a.is_dir;
      return a.name < b.name;
    };
  }
  if (order == "name") return +[](const FileEntry& a, const FileEntry& b) { return a.name < b.name; };
  if (order == "size") {
    return +[](const FileEntry& a, const FileEntry& b) {
      return a.size != b.size ? a.size < b.size : a.name < b.name;
    };
  }
  if (order == "modifyTime") {
    return +[](const FileEntry& a, const FileEntry& b) {
      return a.modify_time != b.modify_time ? a.modify_time < b.modify_time : a.name < b.name;
    };
  }
  if (order == "createdTime") {
    return +[](const FileEntry& a, const FileEntry& b) {
      return a.birth_time != b.birth_time ? a.birth_time < b.birth_time : a.name < b.name;
    };
  }
  return pellix::Fail(pellix::Error(
      kErrInvalidScope, fmt::format("{}: orderBy={} (allowed: name|size|modifyTime|createdTime|isDir)",
                                    kErrInvalidScope.text(), pellix::strconv::Quote(order))));
}

bool SameRow(const FileEntry& a, const FileEntry& p) {
  return a.name == p.name && a.is_dir == p.is_dir && a.size == p.size && a.type == p.type &&
         a.birth_time == p.birth_time && a.modify_time == p.modify_time;
}

std::optional<std::vector<ItemID>> BreadcrumbsFor(std::string_view path, const Uuid& drive_id) {
  std::vector<ItemID> ids;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    if (auto id = EncodeItemID(drive_id, path.substr(0, i))) ids.push_back(std::move(*id));
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

std::int64_t Micros(model::Time t) { return t.time_since_epoch().count(); }

pellix::Error InvalidToken(const pellix::Error& cause) {
  return pellix::Error(kErrInvalidScope, fmt::format("{}: nextToken: {}", kErrInvalidScope.text(), cause.message()));
}

void PutEntry(boost::json::object& o, const FileEntry& x) {
  o["itemId"] = x.item_id;
  o["name"] = x.name;
  o["extension"] = x.extension;
  o["isFile"] = x.is_file;
  o["isDir"] = x.is_dir;
  o["isSymlink"] = x.is_symlink;
  o["size"] = x.size;
  if (x.file_count) o["fileCount"] = *x.file_count;
  o["birthTime"] = model::FormatRFC3339(x.birth_time);
  o["modifyTime"] = model::FormatRFC3339(x.modify_time);
  o["type"] = x.type;
  o["version"] = x.version;
  o["hasThumbnail"] = false;
  o["hasPreview"] = false;
  o["hasStreaming"] = false;
}

}  // namespace

std::string EncodeFolderCursor(const FileEntry& last, std::string_view order) {
  boost::json::object o;
  o["o"] = order;
  o["n"] = last.name;
  o["d"] = last.is_dir;
  o["s"] = last.size;
  o["b"] = Micros(last.birth_time);
  o["m"] = Micros(last.modify_time);
  o["t"] = last.type;
  return EncodeRawBase64URL(boost::json::serialize(o));
}

pellix::Result<FolderCursor> DecodeFolderCursor(std::string_view token) {
  FolderCursor c;
  if (token.empty()) return c;
  if (token.size() > kMaxFolderCursor) {
    return pellix::Failf("cursor exceeds size cap: len={} cap={}", token.size(), kMaxFolderCursor);
  }
  auto raw = DecodeRawBase64URL(token);
  if (!raw) return pellix::Fail(pellix::Wrapf(raw.error(), "decode cursor base64"));
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*raw, ec);
  if (ec || !v.is_object()) {
    return pellix::Failf("decode cursor json: {}", ec ? ec.message() : std::string("not an object"));
  }
  const auto& o = v.as_object();
  auto str = [&](const char* k) -> std::string {
    const auto* x = o.if_contains(k);
    return x != nullptr && x->is_string() ? std::string(x->as_string()) : std::string();
  };
  auto num = [&](const char* k) -> std::int64_t {
    const auto* x = o.if_contains(k);
    if (x == nullptr) return 0;
    if (x->is_int64()) return x->as_int64();
    if (x->is_uint64()) return static_cast<std::int64_t>(x->as_uint64());
    return 0;
  };
  c.order = str("o");
  c.pivot.name = str("n");
  const auto* d = o.if_contains("d");
  c.pivot.is_dir = d != nullptr && d->is_bool() && d->as_bool();
  c.pivot.size = num("s");
  c.pivot.birth_time = model::Time{std::chrono::microseconds(num("b"))};
  c.pivot.modify_time = model::Time{std::chrono::microseconds(num("m"))};
  c.pivot.type = str("t");
  return c;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const FileEntry& x) {
  boost::json::object o;
  PutEntry(o, x);
  v = std::move(o);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const FileInfo& x) {
  boost::json::object o;
  PutEntry(o, x);
  o["fullpath"] = x.fullpath;
  if (x.parent_ids) {
    boost::json::array ids;
    for (const auto& id : *x.parent_ids) ids.emplace_back(id);
    o["parentIds"] = std::move(ids);
  } else {
    o["parentIds"] = nullptr;
  }
  if (x.num_types) {
    boost::json::object counts;
    for (const auto& [k, n] : *x.num_types) counts[k] = n;
    o["numTypes"] = std::move(counts);
  }
  v = std::move(o);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const FolderPage& x) {
  boost::json::array files;
  for (const auto& f : x.files) files.push_back(boost::json::value_from(f));
  boost::json::object o{{"files", std::move(files)}};
  if (!x.next_token.empty()) o["nextToken"] = x.next_token;
  v = std::move(o);
}

pellix::Result<FolderPage> BrowseService::GetFolder(const pellix::Context& ctx, const ItemID& id,
                                                    const FolderQuery& query, const Uuid& task_id,
                                                    const Uuid& snapshot_id) {
  PX_ASSIGN_OR_RETURN(const DecodedItemID item, DecodeItemID(id));
  PX_ASSIGN_OR_RETURN(const SnapshotPtr snap, GetSnapshot(ctx, task_id, snapshot_id));
  PX_ASSIGN_OR_RETURN(const WalkResult walk, WalkPath(ctx, *snap, item.path, task_id, item.drive_id));
  if (walk.node != nullptr) {
    return pellix::Fail(pellix::Error(kErrItemNotFound,
                                      fmt::format("{}: {} is a {}, not a folder", kErrItemNotFound.text(),
                                                  pellix::strconv::Quote(item.path), walk.node->type)));
  }
  const std::string order = query.order_by.empty() ? std::string("isDir") : query.order_by;
  PX_ASSIGN_OR_RETURN(const OrderLess less, FolderCompare(order));
  const std::string search_lower = LowerUnicode(query.search);
  std::vector<FileEntry> rows;
  for (const auto& node : walk.tree->nodes) {
    PX_ASSIGN_OR_RETURN(FileEntry row, FileEntryFromNode(item.path, node, snap->version_id, item.drive_id));
    if (FolderMatchesFilters(query, search_lower, row)) rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), less);

  auto first = rows.begin();
  if (!query.next_token.empty()) {
    auto cursor = DecodeFolderCursor(query.next_token);
    if (!cursor) return pellix::Fail(InvalidToken(cursor.error()));
    if (cursor->order != order) {
      return pellix::Fail(pellix::Error(
          kErrInvalidScope, fmt::format("{}: nextToken orderBy={} does not match cursor={}", kErrInvalidScope.text(),
                                        pellix::strconv::Quote(order), pellix::strconv::Quote(cursor->order))));
    }
    first = std::lower_bound(rows.begin(), rows.end(), cursor->pivot, less);
    if (first != rows.end() && SameRow(*first, cursor->pivot)) ++first;
  }
  int limit = query.limit;
  if (limit <= 0) limit = kDefaultFolderPage;
  limit = std::min(limit, kMaxFolderPage);

  FolderPage page;
  const auto remaining = rows.end() - first;
  if (remaining > limit) {
    page.files.assign(std::make_move_iterator(first), std::make_move_iterator(first + limit));
    page.next_token = EncodeFolderCursor(page.files.back(), order);
  } else {
    page.files.assign(std::make_move_iterator(first), std::make_move_iterator(rows.end()));
  }
  return page;
}

pellix::Result<FileInfo> BrowseService::GetItem(const pellix::Context& ctx, const ItemID& id, const Uuid& task_id,
                                                const Uuid& snapshot_id) {
  PX_ASSIGN_OR_RETURN(const DecodedItemID item, DecodeItemID(id));
  PX_ASSIGN_OR_RETURN(const SnapshotPtr snap, GetSnapshot(ctx, task_id, snapshot_id));
  PX_ASSIGN_OR_RETURN(const WalkResult walk, WalkPath(ctx, *snap, item.path, task_id, item.drive_id));
  FileInfo info;
  if (walk.node != nullptr) {
    const auto slash = item.path.rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : item.path.substr(0, slash);
    PX_ASSIGN_OR_RETURN(FileEntry row, FileEntryFromNode(parent, *walk.node, snap->version_id, item.drive_id));
    static_cast<FileEntry&>(info) = std::move(row);
    info.fullpath = item.path;
    info.parent_ids = BreadcrumbsFor(item.path, item.drive_id);
    return info;
  }
  const Tree& tree = *walk.tree;
  info.item_id = id;
  info.is_dir = true;
  info.type = "folder";
  info.birth_time = FromSeconds(tree.self.btime);
  info.modify_time = FromSeconds(tree.self.mtime);
  info.version = std::to_string(snap->version_id);
  info.fullpath = item.path;
  info.num_types = SummarizeChildren(tree.nodes);
  if (item.path == "/") {
    // WalkPath found the drive, so the entry is there.
    const DriveEntry* drive = nullptr;
    for (const auto& d : *snap->drives) {
      if (d.drive_id == item.drive_id) drive = &d;
    }
    std::optional<std::string> local;
    if (drive_lookup_) local = drive_lookup_->LookupDriveName(item.drive_id);
    info.name = local ? *local : drive->drive_name;
    info.size = drive->total_size;
    info.file_count = drive->item_count;
    return info;
  }
  info.name = item.path.substr(item.path.rfind('/') + 1);
  info.size = tree.self.size;
  info.file_count = tree.self.item_count;
  info.parent_ids = BreadcrumbsFor(item.path, item.drive_id);
  return info;
}

}  // namespace tavix::xqsbackup
