#include "internal/api/files/internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include <boost/json.hpp>

#include "internal/api/jsontext.h"
#include "internal/api/listing/listing.h"
#include "internal/api/timeformat.h"
#include "internal/worm/embed.h"
#include "internal/utils/file_type.h"
#include "internal/utils/lookups.h"
#include "pellix/clock/unix_time.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::files {
namespace handlers {

namespace {

// What an entry that is neither a file, a folder nor a link is: its name says nothing of it
// (a device node named "photo.jpg" is no picture, nor a zero-byte file).
std::string_view NodeType(const FileInfo& fi) {
  switch (fi.format) {
    case S_IFCHR:
    case S_IFBLK: return "device";
    case S_IFIFO: return "pipe";
    case S_IFSOCK: return "socket";
    default: return {};
  }
}

FileOwnerAnswer OwnerOf(const FileInfo& fi, Names& names) {
  FileOwnerAnswer o;
  if (fi.attr_guest_upload_name && !fi.attr_guest_upload_name->empty()) {
    o.fullName = *fi.attr_guest_upload_name;
    return o;
  }
  model::UserFullName n = names.ByUID(fi.uid).value_or(model::UserFullName{});
  o.id.value = tvorm::ToString(n.id);
  if (!n.first_name.empty()) o.firstName = n.first_name;
  if (!n.last_name.empty()) o.lastName = n.last_name;
  if (!n.full_name.empty()) o.fullName = n.full_name;
  return o;
}

}  // namespace

void HideAttributes(FileEntryAnswer& o, const std::string& fmt) {
  o.birthTime = TimeJSON(JSONTime{}, fmt);
  o.modifyTime = TimeJSON(JSONTime{}, fmt);
  o.size = 0;
}

// An in-drive path as the access-list service names items: without the leading slash,
// the root as "".
std::string_view ServicePath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

FileEntryAnswer API::Entry(const Target& t, const FileInfo& fi, Names& names, const std::string& fmt) const {
  return EntryRecord(t.drive.id, fi, names, fmt);
}

FileEntryAnswer EntryRecord(const std::string& drive_id, const FileInfo& fi, Names& names, const std::string& fmt) {
  FileEntryAnswer o;
  o.name = fi.name;
  o.extension = fi.extension;
  o.isDir = fi.is_dir;
  o.isSymlink = fi.is_symlink;
  o.birthTime = TimeJSON(JSONTime::From(fi.btime), fmt);
  o.modifyTime = TimeJSON(JSONTime::From(fi.mtime), fmt);
  o.size = fi.size;
  const std::string_view node = NodeType(fi);
  o.type = fi.is_dir ? std::string() : !node.empty() ? std::string(node) : utils::FileNameToFileType(fi.name);
  o.owner = OwnerOf(fi, names);
  o.syncId = FileSyncID(drive_id, fi.inode);
  return o;
}

json::object EntryOf(const std::string& drive_id, const FileInfo& fi, Names& names, const std::string& fmt) {
  return pellix::http::router::ToAnswer(EntryRecord(drive_id, fi, names, fmt)).as_object();
}

// What serializing EntryOf's object (and AddTrashInfo's members with `trash`) gives,
// appended to `out`.
// With `owners` the owners' texts come from there, so that entries can be written on
// several threads.
// With `acl` the entry closes with that serialized "acl" member; with `attrs_hidden` its
// size and times are hidden (HideAttributes). With `type` a file's type is that text (its
// name's, known already), not found again.
void AppendEntry(std::string& out, const std::string& drive_id, const FileInfo& fi, Names& names,
                 const std::string& fmt, const TrashRoot* trash, PartOwners* owners, const std::string* acl,
                 bool attrs_hidden, const std::string* worm, const std::string* type) {
  out += R"({"name":)";
  AppendJSONString(out, fi.name);
  out += R"(,"extension":)";
  AppendJSONString(out, fi.extension);
  out += fi.is_dir ? R"(,"isDir":true)" : R"(,"isDir":false)";
  out += fi.is_symlink ? R"(,"isSymlink":true)" : R"(,"isSymlink":false)";
  out += R"(,"birthTime":)";
  const std::size_t birth_at = out.size();
  AppendTimeJSON(out, attrs_hidden ? JSONTime{} : JSONTime::From(fi.btime), fmt);
  const std::size_t birth_len = out.size() - birth_at;
  out += R"(,"modifyTime":)";
  // A file never written since it was made shows its birth time again: the same text.
  if ((attrs_hidden || fi.mtime == fi.btime) && birth_len <= 64) {
    char same[64];
    std::memcpy(same, out.data() + birth_at, birth_len);
    out.append(same, birth_len);
  } else {
    AppendTimeJSON(out, attrs_hidden ? JSONTime{} : JSONTime::From(fi.mtime), fmt);
  }
  out += R"(,"size":)";
  AppendJSONInt(out, attrs_hidden ? 0 : fi.size);
  out += R"(,"type":)";
  if (fi.is_dir) {
    out += R"("")";
  } else if (const std::string_view node = NodeType(fi); !node.empty()) {
    AppendJSONString(out, node);
  } else if (type != nullptr) {
    AppendJSONString(out, *type);
  } else {
    AppendJSONString(out, utils::FileNameToFileType(fi.name));
  }
  out += R"(,"owner":)";
  if (fi.attr_guest_upload_name && !fi.attr_guest_upload_name->empty()) {
    out += R"({"id":null,"fullName":)";
    AppendJSONString(out, *fi.attr_guest_upload_name);
    out += '}';
  } else {
    out += owners != nullptr ? owners->Of(fi.uid) : names.OwnerJSON(fi.uid);
  }
  out += R"(,"syncId":")";
  AppendFileSyncID(out, drive_id, fi.inode);
  out += '"';
  if (trash != nullptr) {
    out += R"(,"deleteTime":)";
    AppendTimeJSON(out, JSONTime::From(trash->found ? trash->deleted_at : fi.ctime), fmt);
    const auto& by = trash->found && trash->deleted_by ? trash->deleted_by : fi.attr_delete_by;
    if (by) {
      if (auto who = names.ByUIDText(*by)) {
        out += R"(,"deletedBy":)";
        out += json::serialize(model::FullNameObject(*who));
      }
    }
  }
  if (worm != nullptr) {
    out += R"(,"worm":)";
    out += *worm;
  }
  if (acl != nullptr) {
    out += R"(,"acl":)";
    out += *acl;
  }
  out += '}';
}

// The entries of a page's part as a listing in names' order writes them, joined by commas.
void WriteEntries(std::string& text, std::span<const listing::Child> entries, const std::string& drive_id, Names& names,
                  const std::string& fmt) {
  PartOwners owners(names);
  text.reserve(text.size() + entries.size() * 400);
  for (const auto& ch : entries) {
    if (!text.empty()) text += ',';
    AppendEntry(text, drive_id, ch.info, names, fmt, nullptr, &owners, nullptr, false, nullptr, &ch.type);
  }
}

// The retention blocks of live items of a shared drive (none elsewhere), serialized.
std::vector<std::optional<std::string>> WormTexts(const pellix::Context& ctx, const Deps& d, const Target& t,
                                                  const std::vector<const FileInfo*>& infos) {
  std::vector<std::optional<std::string>> out(infos.size());
  if (!t.drive.IsSharedDrive() || t.root.is_trash || !t.root.snapshot_id.empty() || infos.empty() || !d.db) return out;
  std::vector<worm::EmbedItem> items;
  items.reserve(infos.size());
  for (const auto* fi : infos) {
    const auto last = std::max(fi->mtime, fi->ctime);
    items.push_back({static_cast<std::int64_t>(fi->inode), fi->is_dir,
                     std::chrono::time_point_cast<std::chrono::microseconds>(last),
                     std::chrono::time_point_cast<std::chrono::microseconds>(fi->btime)});
  }
  worm::Store store(d.db, d.reads);
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto blocks = worm::WormBlocks(ctx, store, d.log ? *d.log : *pellix::logger::Discard(), t.drive.id, items, now);
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i]) out[i] = json::serialize(json::value_from(*blocks[i]));
  return out;
}

void API::AddTrashInfo(FileDetailAnswer& o, const FileInfo& fi, const TrashRoot& tr, Names& names,
                       const std::string& fmt) const {
  o.deleteTime = TimeJSON(JSONTime::From(tr.found ? tr.deleted_at : fi.ctime), fmt);
  const auto& by = tr.found && tr.deleted_by ? tr.deleted_by : fi.attr_delete_by;
  if (!by) return;
  if (auto who = names.ByUIDText(*by)) o.deletedBy = model::FullNameObject(*who);
}

}  // namespace handlers

}  // namespace tavix::api::files
