#include "internal/api/files/files.h"

#include "internal/streaming/streaming.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>

#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/uuid/detail/sha1.hpp>
#include <openssl/evp.h>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "brevane/pkg/util/rfc3339.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/jsontext.h"
#include "internal/api/listing/listing.h"
#include "internal/api/timeformat.h"
#include "internal/api/urlpath.h"
#include "internal/api/wormgate.h"
#include "internal/worm/embed.h"
#include "internal/drives/folder.h"
#include "internal/drivetrash/drivetrash.h"
#include "internal/fileactivity/client.h"
#include "internal/fileops/fileops.h"
#include "internal/fileupload/uploader.h"
#include "internal/snapshot/item/item.h"
#include "internal/thumbnail/client.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/utils/file_type.h"
#include "internal/utils/lookups.h"
#include "pellix/cache/cached_lookup.h"
#include "pellix/clock/unix_time.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/servecontent.h"
#include "pellix/path/path.h"
#include "pkg/osext/readdir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::files {

bool ACLViewed(const Target& t) {
  return t.drive.IsSharedDrive() && t.drive.acl_type == "acl" && t.root.snapshot_id.empty() &&
         static_cast<bool>(tvorm::ParseUuid(t.drive.id));
}

namespace {

namespace json = boost::json;
namespace fio = pellix::fileio;
using drives::FileInfo;
using drives::FileTime;

// ---- request data -----------------------------------------------------------------

// The decoded query; `ok` is false when the text is not a query.
struct Query {
  std::vector<std::pair<std::string, std::string>> kv;
  bool ok = true;
  bool Has(std::string_view k) const {
    for (const auto& [key, v] : kv) {
      if (key == k) return true;
    }
    return false;
  }
  std::string Get(std::string_view k) const {
    for (const auto& [key, v] : kv) {
      if (key == k) return v;
    }
    return {};
  }
};

Query ParseQuery(const pellix::http::Request& r) {
  Query q;
  if (r.raw_query.empty()) return q;
  auto params = boost::urls::parse_query(r.raw_query);
  if (!params) {
    q.ok = false;
    return q;
  }
  boost::urls::encoding_opts plus;
  plus.space_as_plus = true;
  for (const auto& p : *params) {
    q.kv.emplace_back(p.key.decode(plus), p.has_value ? p.value.decode(plus) : std::string());
  }
  return q;
}

// Go's boolean forms; nullopt for anything else.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

std::optional<std::int64_t> ParseInt(std::string_view v) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t pos = 0;;) {
    auto comma = s.find(',', pos);
    out.emplace_back(s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Letters, digits and "-._~" stay; every other byte is escaped.
std::string PercentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Rel(const std::string& path) { return path == "/" ? std::string() : path.substr(1); }

// ---- names beside files -------------------------------------------------------------

class Names {
 public:
  explicit Names(const Deps& d) : d_(d) {
    if (!d_.full_names) return;
    auto map = d_.full_names();
    if (map && *map) {
      map_ = std::move(*map);
    } else if (!map) {
      d_.log->Warn("get users map from zulmgo failed: {}", map.error());
    }
  }
  // The full names of accounts this request shows (null: none); a new map stands for
  // any change.
  [[nodiscard]] const std::shared_ptr<const model::NameMap>& Map() const { return map_; }
  // The user with the numeric id; nullopt when the system has no such account.
  std::optional<model::UserFullName> ByUID(std::uint32_t uid) {
    if (auto it = cache_.find(uid); it != cache_.end()) return it->second;
    std::optional<model::UserFullName> out;
    auto name = d_.name_of_uid ? d_.name_of_uid(uid) : pellix::Result<std::string>(pellix::Fail(pellix::kNotFound));
    if (name) {
      static const model::NameMap kNoNames;
      const model::NameMap& names = map_ ? *map_ : kNoNames;
      auto it = names.find(*name);
      out = it == names.end() ? model::UserFullName{} : it->second;
    } else {
      d_.log->Warn("get owner username for file failed: {}", name.error());
    }
    cache_[uid] = out;
    return out;
  }
  // OwnerJSON for writers on several threads at once (the text stays put while this
  // object lives); no other member may be called meanwhile.
  const std::string& SharedOwnerJSON(std::uint32_t uid) {
    std::lock_guard lock(shared_mu_);
    return OwnerJSON(uid);
  }
  // The owner object of the file's entry as JSON text (see OwnerObject), kept per user.
  const std::string& OwnerJSON(std::uint32_t uid) {
    auto [it, added] = owner_json_.try_emplace(uid);
    if (!added) return it->second;
    std::string& out = it->second;
    const model::UserFullName n = ByUID(uid).value_or(model::UserFullName{});
    out += R"({"id":)";
    AppendJSONString(out, tvorm::ToString(n.id));
    if (!n.first_name.empty()) out += R"(,"firstName":)", AppendJSONString(out, n.first_name);
    if (!n.last_name.empty()) out += R"(,"lastName":)", AppendJSONString(out, n.last_name);
    if (!n.full_name.empty()) out += R"(,"fullName":)", AppendJSONString(out, n.full_name);
    out += '}';
    return out;
  }
  // The deleter recorded as decimal text.
  std::optional<model::UserFullName> ByUIDText(const std::string& text) {
    std::uint32_t uid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return ByUID(uid);
  }

 private:
  const Deps& d_;
  std::shared_ptr<const model::NameMap> map_;  // null: no names
  std::map<std::uint32_t, std::optional<model::UserFullName>> cache_;
  std::map<std::uint32_t, std::string> owner_json_;
  std::mutex shared_mu_;  // SharedOwnerJSON's
};

// The owners' texts of one part of a page written on one of several threads: the last
// owner's text is kept here, others come from the shared names.
class PartOwners {
 public:
  explicit PartOwners(Names& names) : names_(names) {}
  const std::string& Of(std::uint32_t uid) {
    if (text_ == nullptr || uid != uid_) {
      text_ = &names_.SharedOwnerJSON(uid);
      uid_ = uid;
    }
    return *text_;
  }

 private:
  Names& names_;
  std::uint32_t uid_ = 0;
  const std::string* text_ = nullptr;
};

json::object OwnerObject(const FileInfo& fi, Names& names, const json::storage_ptr& sp) {
  json::object o(sp);
  if (fi.attr_guest_upload_name && !fi.attr_guest_upload_name->empty()) {
    o["id"] = nullptr;
    o["fullName"] = *fi.attr_guest_upload_name;
    return o;
  }
  model::UserFullName n = names.ByUID(fi.uid).value_or(model::UserFullName{});
  o["id"] = tvorm::ToString(n.id);
  if (!n.first_name.empty()) o["firstName"] = n.first_name;
  if (!n.last_name.empty()) o["lastName"] = n.last_name;
  if (!n.full_name.empty()) o["fullName"] = n.full_name;
  return o;
}

// The entry, made in `sp` (a listing makes all of its entries in one arena).
json::object EntryOf(const std::string& drive_id, const FileInfo& fi, Names& names, const std::string& fmt,
                     const json::storage_ptr& sp = {});

// What the trash keeps on the top-level item that went there.
struct TrashRoot {
  FileTime deleted_at{};
  std::optional<std::string> deleted_by;
  bool found = false;
};

TrashRoot TrashRootInfo(const Deps& d, const drives::Drive& drive, const drives::RootType& root,
                        const std::string& path) {
  if (path.empty() || path == "/") return {};
  std::string first = path.substr(1);
  first = first.substr(0, first.find('/'));
  auto info = drive.StatFile(root, "/" + first);
  if (!info) {
    d.log->Warn("failed to get trash root info for {}: {}", path, info.error());
    return {};
  }
  return {.deleted_at = info->ctime, .deleted_by = info->attr_delete_by, .found = true};
}

// A download that cannot be served answers its status with the JSON body null.
void FailNull(const Aborter& errors, tree::Context& c, int status, const pellix::Error& err, std::string_view log_text) {
  errors.log()->Warn("{}: {}", log_text, err);
  c.Abort();
  c.JSON(status, nullptr);
}
void FailStatusWith(const Aborter& errors, tree::Context& c, const pellix::Error& err, std::string_view log_text) {
  FailNull(errors, c, ErrToStatus(err), err, log_text);
}

// Passes a served file through, but gives a refusal of the content server (a range that
// cannot be satisfied, a failed precondition) the JSON body null instead of its text.
class NullOnRefusal final : public pellix::http::ResponseWriter {
 public:
  explicit NullOnRefusal(pellix::http::ResponseWriter& w) : w_(w) {}
  pellix::http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (w_.HeaderWritten()) return;
    if (status < 400) return w_.WriteHeader(status);
    refused_ = true;
    w_.Header().Set("Content-Type", "application/json; charset=utf-8");
    w_.Header().Del("X-Content-Type-Options");
    w_.WriteHeader(status);
    (void)w_.Write("null");
  }
  pellix::Status Write(std::string_view data) override {
    if (refused_) return pellix::Ok();
    return w_.Write(data);
  }
  pellix::Status WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    if (refused_) return pellix::Ok();
    return w_.WriteFile(fd, offset, length);
  }
  bool HeaderWritten() const override { return w_.HeaderWritten(); }
  int StatusCode() const override { return w_.StatusCode(); }

 private:
  pellix::http::ResponseWriter& w_;
  bool refused_ = false;
};

void ServeNullOnRefusal(tree::Context& c, std::string_view name, std::chrono::system_clock::time_point modtime, int fd,
                        std::uint64_t size) {
  NullOnRefusal w(c.Resp);
  pellix::http::ServeContent(w, c.Req, name, modtime, fd, size);
}

// ---- the handler object -------------------------------------------------------------

using Handler = std::function<void(tree::Context&, Target&)>;

class API {
 public:
  explicit API(std::shared_ptr<const Deps> d)
      : deps_(std::move(d)), d_(*deps_), f_(*d_.filters),
        download_(f_.DrivePermission("perm:download", model::kPermissionDownloadFiles)) {}
  // The pages read ahead are written with these routes' names: their reads end first.
  ~API() {
    if (d_.listing_statuses) d_.listing_statuses->StopReadingAhead();
  }
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // The drive-files wrapper around `h`.
  tree::HandlerFunc Wrap(Handler h) const {
    return [this, h = std::move(h)](tree::Context& c) {
      auto target = Resolve(c);
      if (target) h(c, *target);
    };
  }

  void GetFileInfo(tree::Context& c, Target& t) const;
  void ListChildren(tree::Context& c, Target& t) const;
  void PostFile(tree::Context& c, Target& t) const;
  void CheckFilenames(tree::Context& c, Target& t) const;
  void DownloadFiles(tree::Context& c, Target& t) const;
  void DownloadThumbnail(tree::Context& c, Target& t) const;
  void UploadThumbnail(tree::Context& c, Target& t) const;
  void GetStreaming(tree::Context& c, Target& t, bool manifest) const;
  void DeleteFile(tree::Context& c, Target& t) const;
  void ListFileActivities(tree::Context& c, Target& t) const;

  // The wrapper without the NFS isolation check.
  tree::HandlerFunc WrapWithoutNFSCheck(Handler h) const {
    return [this, h = std::move(h)](tree::Context& c) {
      auto target = ResolveTarget(c, {.db = d_.db, .filters = d_.filters, .pool_status = d_.pool_status, .nfs_check = false});
      if (target) h(c, *target);
    };
  }
  void RestoreFile(tree::Context& c, Target& t) const;

 private:
  std::optional<Target> Resolve(tree::Context& c) const;
  // False after answering 403 "invalid path": the path leaves the drive, or its last
  // element is a link and links are not allowed.
  bool Guard(tree::Context& c, const Target& t, const drives::RootType& root, const std::string& path,
             bool link_allowed) const;
  bool RequireACL(tree::Context& c, const Target& t, std::string_view path, std::uint32_t mask) const;
  void FailStatus(tree::Context& c, const pellix::Error& err, std::string_view log_text) const {
    f_.AbortWithInternalError(c, ErrToStatus(err), log_text, &err);
  }
  json::object Entry(const Target& t, const FileInfo& fi, Names& names, const std::string& fmt,
                     const json::storage_ptr& sp = {}) const;
  void AddTrashInfo(json::object& o, const FileInfo& fi, const TrashRoot& tr, Names& names,
                    const std::string& fmt) const;
  void MoveToTrash(tree::Context& c, Target& t) const;
  void CreateFolder(tree::Context& c, Target& t, const std::string& username) const;

  std::shared_ptr<const Deps> deps_;
  const Deps& d_;
  const Filters& f_;
  // Content leaves the console only with the download permission, beside the view
  // permission the route's filter checked.
  tree::Filter download_;
};

std::optional<Target> API::Resolve(tree::Context& c) const {
  return ResolveTarget(c, {.db = d_.db, .filters = d_.filters, .pool_status = d_.pool_status});
}

bool API::Guard(tree::Context& c, const Target& t, const drives::RootType& root, const std::string& path,
                bool link_allowed) const {
  auto info = t.drive.StatFile(root, path);
  if (!info) {
    const auto& e = info.error();
    if (pellix::Is(e, fio::kOutsideRoot) || pellix::Is(e, fio::kLinkRefused)) {
      f_.AbortWithError(c, 403, "invalid path", &e);
      return false;
    }
    return true;  // a missing item is reported by the operation itself
  }
  if (info->is_symlink && !link_allowed) {
    pellix::Error cause(fmt::format("{}: symbolic links are not allowed", path));
    f_.AbortWithError(c, 403, "invalid path", &cause);
    return false;
  }
  return true;
}

bool API::RequireACL(tree::Context& c, const Target& t, std::string_view path, std::uint32_t mask) const {
  if (!d_.require_acl) return true;
  auto st = d_.require_acl(c.Req.ctx, t, path, mask);
  if (st) return true;
  if (const auto* answer = pellix::DetailOf<GateAnswer>(st.error())) {
    f_.AbortWithError(c, answer->status, answer->code, &st.error());
    return false;
  }
  f_.AbortWithInternalError(c, pellix::http::StatusForError(st.error()), "acl check failed", &st.error());
  return false;
}

// What an entry shows of an item whose attributes the caller may not read: size 0 and
// both times at the Unix epoch in UTC; name, type, owner and the rest stay.
void HideAttributes(json::object& o, const std::string& fmt) {
  o["birthTime"] = TimeJSON(JSONTime{}, fmt);
  o["modifyTime"] = TimeJSON(JSONTime{}, fmt);
  o["size"] = 0;
}

// An in-drive path as the access-list service names items: without the leading slash,
// the root as "".
std::string_view ServicePath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

json::object API::Entry(const Target& t, const FileInfo& fi, Names& names, const std::string& fmt,
                        const json::storage_ptr& sp) const {
  return EntryOf(t.drive.id, fi, names, fmt, sp);
}

json::object EntryOf(const std::string& drive_id, const FileInfo& fi, Names& names, const std::string& fmt,
                     const json::storage_ptr& sp) {
  json::object o(sp);
  o["name"] = fi.name;
  o["extension"] = fi.extension;
  o["isDir"] = fi.is_dir;
  o["isSymlink"] = fi.is_symlink;
  o["birthTime"] = TimeJSON(JSONTime::From(fi.btime), fmt);
  o["modifyTime"] = TimeJSON(JSONTime::From(fi.mtime), fmt);
  o["size"] = fi.size;
  o["type"] = fi.is_dir ? std::string() : utils::FileNameToFileType(fi.name);
  o["owner"] = OwnerObject(fi, names, sp);
  o["syncId"] = FileSyncID(drive_id, fi.inode);
  return o;
}

// What serializing EntryOf's object (and AddTrashInfo's members with `trash`) gives,
// appended to `out`.
// With `owners` the owners' texts come from there, so that entries can be written on
// several threads.
// With `acl` the entry closes with that serialized "acl" member; with `attrs_hidden` its
// size and times are hidden (HideAttributes). With `type` a file's type is that text (its
// name's, known already), not found again.
void AppendEntry(std::string& out, const std::string& drive_id, const FileInfo& fi, Names& names,
                 const std::string& fmt, const TrashRoot* trash, PartOwners* owners = nullptr,
                 const std::string* acl = nullptr, bool attrs_hidden = false, const std::string* worm = nullptr,
                 const std::string* type = nullptr) {
  out += R"({"name":)";
  AppendJSONString(out, fi.name);
  out += R"(,"extension":)";
  AppendJSONString(out, fi.extension);
  out += fi.is_dir ? R"(,"isDir":true)" : R"(,"isDir":false)";
  out += fi.is_symlink ? R"(,"isSymlink":true)" : R"(,"isSymlink":false)";
  out += R"(,"birthTime":)";
  AppendTimeJSON(out, attrs_hidden ? JSONTime{} : JSONTime::From(fi.btime), fmt);
  out += R"(,"modifyTime":)";
  AppendTimeJSON(out, attrs_hidden ? JSONTime{} : JSONTime::From(fi.mtime), fmt);
  out += R"(,"size":)";
  AppendJSONInt(out, attrs_hidden ? 0 : fi.size);
  out += R"(,"type":)";
  if (fi.is_dir) {
    out += R"("")";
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
                     std::chrono::time_point_cast<std::chrono::microseconds>(last)});
  }
  worm::Store store(d.db);
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto blocks = worm::WormBlocks(ctx, store, d.log ? *d.log : *pellix::logger::Discard(), t.drive.id, items, now);
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i]) out[i] = json::serialize(json::value_from(*blocks[i]));
  return out;
}

void API::AddTrashInfo(json::object& o, const FileInfo& fi, const TrashRoot& tr, Names& names,
                       const std::string& fmt) const {
  o["deleteTime"] = TimeJSON(JSONTime::From(tr.found ? tr.deleted_at : fi.ctime), fmt);
  const auto& by = tr.found && tr.deleted_by ? tr.deleted_by : fi.attr_delete_by;
  if (!by) return;
  if (auto who = names.ByUIDText(*by)) o["deletedBy"] = model::FullNameObject(*who);
}

// ---- details ------------------------------------------------------------------------

void API::GetFileInfo(tree::Context& c, Target& t) const {
  const Query q = ParseQuery(c.Req);
  if (!q.ok) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
  std::vector<std::string> expand = q.Has("expand") ? SplitComma(q.Get("expand"))
                                                    : std::vector<std::string>{"numFiles", "numDirs"};
  auto asked = [&](std::string_view k) { return std::find(expand.begin(), expand.end(), k) != expand.end(); };
  if (!RequireACL(c, t, t.path, kReadData)) return;
  if (!Guard(c, t, t.root, t.path, false)) return;
  auto info = t.drive.StatFile(t.root, t.path);
  if (!info) return FailStatus(c, info.error(), "stat drive file failed");
  Names names(d_);
  const std::string fmt = TimeFormatOf(c.Req);
  json::object o = Entry(t, *info, names, fmt);
  if (t.root.is_trash) AddTrashInfo(o, *info, TrashRootInfo(d_, t.drive, t.root, t.path), names, fmt);
  if (auto worm = WormTexts(c.Req.ctx, d_, t, {&*info}); worm.front()) o["worm"] = json::parse(*worm.front());
  if (d_.acl_attrs_hidden && ACLViewed(t)) {
    // Where the caller's rights on the item cannot be learnt, its attributes stay hidden.
    auto hidden = d_.acl_attrs_hidden(c.Req.ctx, t, {std::string(ServicePath(t.path))});
    if (!hidden) d_.log->Warn("get file info: attribute rights of {}/{} unknown: {}", t.drive.id, t.path, hidden.error());
    if (!hidden || (!hidden->empty() && hidden->front())) HideAttributes(o, fmt);
  }
  if (info->is_dir && (asked("numFiles") || asked("numDirs") || asked("numTypes"))) {
    std::int64_t files = 0, dirs = 0;
    std::map<std::string, std::int64_t> types;
    auto folder = drives::Folder::Open(t.drive, t.root, t.path);
    if (!folder) return FailStatus(c, folder.error(), "count containing files failed");
    auto st = t.drive.ReadDir(c.Req.ctx, t.root, t.path, [&](const osext::DirEntry& e) {
      bool is_dir = e.type == DT_DIR;
      if (e.type == DT_LNK) return true;
      if (e.type == DT_UNKNOWN) {
        auto fi = folder->Stat(e.name);
        if (!fi || fi->is_symlink) return true;
        is_dir = fi->is_dir;
      }
      if (is_dir) {
        ++dirs;
        ++types["folder"];
      } else {
        ++files;
        std::string type = utils::FileNameToFileType(e.name);
        ++types[type.empty() ? "others" : type];
      }
      return true;
    }, d_.nfs_repair.get());
    if (!st) return FailStatus(c, st.error(), "count containing files failed");
    if (asked("numFiles")) o["numFiles"] = files;
    if (asked("numDirs")) o["numDirs"] = dirs;
    if (asked("numTypes")) {
      json::object m;
      for (const auto& [k, v] : types) m[k] = v;
      o["numTypes"] = std::move(m);
    }
  }
  // Photo backup: whether the item lies in a backup folder, and a file's live-photo asset.
  const bool live = !t.root.is_trash && t.root.snapshot_id.empty();
  const std::string full = live ? t.drive.DrivePath()->GetDataPath(t.path).String() : std::string();
  const bool in_backup = live && d_.in_photo_backup_folder && d_.in_photo_backup_folder(full);
  o["isInPhotoBackupFolder"] = in_backup;
  if (in_backup && !info->is_dir && asked("mediaAsset") && d_.media_asset) {
    if (auto asset = d_.media_asset(t.drive, full)) o["mediaAsset"] = std::move(*asset);
  }
  if (d_.acl_item && ACLViewed(t)) {
    auto view = d_.acl_item(c.Req.ctx, t, t.path);
    if (!view) {
      d_.log->Warn("get file info: embed acl for {}/{} failed: {}", t.drive.id, t.path, view.error());
    } else if (*view) {
      o["acl"] = std::move(**view);
    }
  }
  c.JSON(200, o);
}

// ---- listing ------------------------------------------------------------------------

// A listing's answer text in a buffer each thread keeps for its next listing: a few KiB
// taken anew for every answer go to the allocator's shared arena, for which the threads
// serving at once then queue. Buffers of up to 64 KiB are kept.
struct KeptText {
  KeptText() : text(std::move(Spare())) { text.clear(); }
  ~KeptText() {
    if (text.capacity() <= (64 << 10) && text.capacity() > Spare().capacity()) Spare() = std::move(text);
  }
  KeptText(const KeptText&) = delete;
  KeptText& operator=(const KeptText&) = delete;
  static std::string& Spare() {
    thread_local std::string spare;
    return spare;
  }
  std::string text;
};

void API::ListChildren(tree::Context& c, Target& t) const {
  const Query q = ParseQuery(c.Req);
  std::int64_t limit = 0;
  if (q.ok && q.Has("limit")) {
    auto n = ParseInt(q.Get("limit"));
    if (!n) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
    limit = *n;
  }
  if (!q.ok) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
  std::string order = q.Get("orderBy");
  if (order.empty()) order = "name";
  if (!RequireACL(c, t, t.path, kTraverse)) return;
  // A folder reached without a link at its end passes the guard as it is opened.
  auto folder = drives::Folder::Open(t.drive, t.root, t.path);
  if (!(folder && folder->Plain()) && !Guard(c, t, t.root, t.path, false)) return;
  auto cursor = listing::ReadCursor(q.Get("nextToken"), order, limit);
  if (!cursor) return f_.AbortWithError(c, 400, cursor.error().message(), &cursor.error());
  std::vector<std::string> unknown;
  (void)listing::ParseOrder(order, &unknown);
  for (const auto& k : unknown) d_.log->Warn("got unexpected sorting field '{}'", k);

  Names names(d_);
  TrashRoot tr = t.root.is_trash ? TrashRootInfo(d_, t.drive, t.root, t.path) : TrashRoot{};
  listing::SelectOptions opts{.order_by = order, .after = cursor->after, .limit = cursor->limit};
  if (q.Has("types")) {
    opts.filter = listing::TypesFilter(q.Get("types"));
    opts.filter_key = q.Get("types");
    opts.filter_on_names = true;
  }
  if (d_.acl_visible) {
    if (auto visible = d_.acl_visible(c.Req.ctx, t)) {
      opts.filter = [types = std::move(opts.filter), visible = std::move(visible)](const listing::Child& ch) {
        return (!types || types(ch)) && visible(ch.info.name);
      };
      opts.filter_key += "|acl";
      opts.filter_on_names = false;  // access rights change without the folder's times moving
    }
  }
  opts.snapshots = d_.listing_snapshots.get();
  opts.statuses = d_.listing_statuses.get();
  opts.user = t.user_id;
  if (folder) opts.folder = &*folder;
  // A walk's next pages are read while the client takes this one: several small pages
  // (each costs a round trip besides its reading), two large ones.
  constexpr std::int64_t kAheadEntries = 2000, kAheadPages = 8;
  if (cursor->limit > 0) {
    opts.ahead_pages = static_cast<std::size_t>(std::clamp(kAheadEntries / cursor->limit, std::int64_t{1}, kAheadPages));
  }
  const std::string fmt = TimeFormatOf(c.Req);
  // Entries that show no access views, attribute rights, retention blocks or deletions
  // are written as their statuses are read, part by part.
  const bool acl_shown = (d_.acl_page || d_.acl_attrs_hidden) && ACLViewed(t);
  const bool worm_shown = t.drive.IsSharedDrive() && t.root.snapshot_id.empty() && d_.db;
  // Files of a photo backup folder show their live-photo asset when asked.
  std::string listed_full;
  bool media_shown = false;
  if (!t.root.is_trash && t.root.snapshot_id.empty() && d_.in_photo_backup_folder && d_.media_asset && q.Has("expand")) {
    const auto expand = SplitComma(q.Get("expand"));
    if (std::find(expand.begin(), expand.end(), "mediaAsset") != expand.end()) {
      listed_full = t.drive.DrivePath()->GetDataPath(t.path).String();
      media_shown = d_.in_photo_backup_folder(listed_full);
    }
  }
  if (!t.root.is_trash && !acl_shown && !worm_shown && !media_shown) {
    opts.render = [&](std::span<const listing::Child> entries, std::string& text) {
      WriteEntries(text, entries, t.drive.id, names, fmt);
    };
    // The text shows the drive's entries in the caller's time format.
    opts.render_key = t.user_id;
    opts.render_key += '\0';
    opts.render_key += t.drive.id;
    opts.render_key += '\0';
    opts.render_key += fmt;
    // A page written before shows the owners' names of then: used only while they stay.
    opts.render_state = names.Map();
  }
  opts.complete = [&](std::vector<listing::Child>& batch) {
    for (auto& ch : batch) {
      if (auto who = names.ByUID(ch.info.uid)) ch.owner = who->full_name;
      if (!t.root.is_trash) continue;
      ch.delete_time = tr.found ? tr.deleted_at : ch.info.ctime;
      const auto& by = tr.found && tr.deleted_by ? tr.deleted_by : ch.info.attr_delete_by;
      if (by) {
        if (auto who = names.ByUIDText(*by)) ch.deleted_by = who->full_name;
      }
    }
  };
  auto page = listing::SelectChildren(c.Req.ctx, t.drive, t.root, t.path, opts);
  if (!page) {
    if (pellix::Is(page.error(), listing::kNotDirectory)) {
      return f_.AbortWithError(c, 400, "path is not a directory", &page.error());
    }
    return FailStatus(c, page.error(), "list drive files failed");
  }
  // The page's items as the access-list service names them, for its batched reads.
  std::vector<std::string> paths;
  if (acl_shown && !page->children.empty()) {
    paths.reserve(page->children.size());
    const std::string_view folder = ServicePath(t.path);
    for (const auto& ch : page->children) {
      paths.push_back(folder.empty() ? ch.info.name : pellix::path::Join({folder, ch.info.name}));
    }
  }
  // Which entries hide their size and times, learnt for the whole page at once.
  std::vector<bool> hidden;
  if (d_.acl_attrs_hidden && !paths.empty()) {
    auto got = d_.acl_attrs_hidden(c.Req.ctx, t, paths);
    if (!got) return f_.AbortWithInternalError(c, 500, "list children: acl state failed", &got.error());
    hidden = std::move(*got);
  }
  auto hidden_of = [&](std::size_t i) { return i < hidden.size() && hidden[i]; };
  // The page's ACL views, read in one batch and serialized once each.
  std::vector<std::optional<std::string>> acls;
  if (d_.acl_page && !paths.empty()) {
    auto views = d_.acl_page(c.Req.ctx, t, paths);
    if (!views) return f_.AbortWithInternalError(c, 500, "list children: read acl failed", &views.error());
    acls.resize(page->children.size());
    for (std::size_t i = 0; i < views->size() && i < acls.size(); ++i) {
      if (!(*views)[i]) continue;
      // Neighbours mostly inherit alike: an equal view keeps the text made before.
      if (i > 0 && acls[i - 1] && (*views)[i - 1] == (*views)[i]) {
        acls[i] = acls[i - 1];
        continue;
      }
      acls[i] = json::serialize(*(*views)[i]);
    }
  }
  auto acl_of = [&](std::size_t i) -> const std::string* {
    return i < acls.size() && acls[i] ? &*acls[i] : nullptr;
  };
  // The retention state of every entry, read for the whole page at once.
  std::vector<const FileInfo*> infos;
  infos.reserve(page->children.size());
  for (const auto& ch : page->children) infos.push_back(&ch.info);
  const auto worms = WormTexts(c.Req.ctx, d_, t, infos);
  auto worm_of = [&](std::size_t i) -> const std::string* { return i < worms.size() && worms[i] ? &*worms[i] : nullptr; };
  // The live-photo asset of every file of the page, serialized once each.
  std::vector<std::optional<std::string>> assets;
  if (media_shown) {
    assets.resize(page->children.size());
    for (std::size_t i = 0; i < page->children.size(); ++i) {
      const auto& ch = page->children[i];
      if (ch.info.is_dir) continue;
      if (auto a = d_.media_asset(t.drive, pellix::path::Join({listed_full, ch.info.name}))) assets[i] = json::serialize(*a);
    }
  }
  // Puts the entry's asset in front of the closing brace AppendEntry wrote.
  auto add_asset = [&](std::string& text, std::size_t i) {
    if (i >= assets.size() || !assets[i] || text.empty() || text.back() != '}') return;
    text.pop_back();
    text += R"(,"mediaAsset":)";
    text += *assets[i];
    text += '}';
  };
  // The answer is written as text: a page holds up to thousands of entries.
  KeptText answer;
  std::string& out = answer.text;
  out.reserve(64 + page->children.size() * 400);
  out += '{';
  if (!page->children.empty()) {
    out += R"("files":[)";
    const auto& children = page->children;
    const std::size_t parts = t.root.is_trash ? 1 : listing::PartsOf(children.size());
    auto join = [&](const std::vector<std::string>& texts) {
      for (const auto& text : texts) {
        if (text.empty()) continue;
        if (out.back() != '[') out += ',';
        out += text;
      }
    };
    if (page->rendered) {
      join(page->texts);
    } else if (parts > 1) {
      // A large page is written in parts on several threads. A part runs on a page
      // helper, which would only log a throw: the throw fails the answer instead.
      std::vector<std::string> texts(parts);
      std::vector<std::optional<pellix::Error>> failed(parts);
      listing::ForEachPart(children.size(), [&](std::size_t part, std::size_t begin, std::size_t end) {
        try {
          PartOwners owners(names);
          std::string& text = texts[part];
          text.reserve((end - begin) * 400);
          for (std::size_t i = begin; i < end; ++i) {
            if (i > begin) text += ',';
            AppendEntry(text, t.drive.id, children[i].info, names, fmt, nullptr, &owners, acl_of(i), hidden_of(i),
                        worm_of(i));
            add_asset(text, i);
          }
        } catch (const std::exception& e) {
          failed[part] = pellix::Error(pellix::Kind::kInternal, e.what());
        }
      });
      for (const auto& err : failed) {
        if (err) return f_.AbortWithInternalError(c, 500, "list drive files failed", &*err);
      }
      join(texts);
    } else {
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (out.back() != '[') out += ',';
        AppendEntry(out, t.drive.id, children[i].info, names, fmt, t.root.is_trash ? &tr : nullptr, nullptr, acl_of(i),
                    hidden_of(i), worm_of(i));
        add_asset(out, i);
      }
    }
    out += ']';
  }
  if (page->more && page->last) {
    auto token = listing::EncodeNextToken(
        listing::TokenAfter(*page->last, order,
                            static_cast<std::int32_t>(std::min<std::int64_t>(cursor->limit, INT32_MAX))));
    if (!token) return f_.AbortWithInternalError(c, 500, "encode next token failed", &token.error());
    out += R"(,"nextToken":)";
    AppendJSONString(out, *token);
  }
  out += '}';
  listing::Recycle(std::move(*page));  // its entries and texts are in the answer now
  c.Resp.Header().Set("Content-Type", "application/json; charset=utf-8");
  // Declared, so that a large page is sent straight from this text, not copied into a
  // chunk.
  c.Resp.Header().Set("Content-Length", std::to_string(out.size()));
  c.Resp.WriteHeader(200);
  if (!c.Resp.Write(out) || page->ahead.empty() || !folder || !d_.listing_statuses) return;
  // A walk's next pages are read in the background while the client reads this one, and
  // found kept (or waited for) when they are asked for. They are written as this page
  // was, by names of their own: this request's are gone by then.
  listing::Render later;
  if (opts.render) {
    later = [deps = std::weak_ptr<const Deps>(deps_), drive = t.drive.id, fmt](std::span<const listing::Child> entries,
                                                                                std::string& text) {
      auto d = deps.lock();
      if (!d) throw std::runtime_error("the file routes are gone");
      Names names(*d);
      WriteEntries(text, entries, drive, names, fmt);
    };
  }
  d_.listing_statuses->ReadAheadLater(std::make_shared<const drives::Folder>(std::move(*folder)), page->ahead,
                                      static_cast<std::size_t>(cursor->limit), std::move(later), opts.render_key,
                                      page->ticket);
}

// ---- folder creation ----------------------------------------------------------------

void API::PostFile(tree::Context& c, Target& t) const {
  const Query q = ParseQuery(c.Req);
  std::optional<bool> new_folder = false;
  if (q.Has("newFolder")) new_folder = ParseBool(q.Get("newFolder"));
  if (!q.ok || !new_folder) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
  if (!RequireACL(c, t, ParentOf(t.path), *new_folder ? kAddSubfolder : kAddFile)) return;
  if (t.user_id.empty()) {
    pellix::Error cause("missing login user");
    return f_.AbortWithInternalError(c, 401, "missing login user", &cause);
  }
  auto username = d_.username ? d_.username(c.Req.ctx, t.user_id)
                              : pellix::Result<std::string>(pellix::Fail(pellix::Errorf("no user lookup")));
  if (!username) return f_.AbortWithInternalError(c, 500, "get username by id failed", &username.error());
  if (!*new_folder) {
    if (d_.upload) return d_.upload(c, t);
    return GinError(c, 501, "not implemented");
  }
  CreateFolder(c, t, *username);
}

// Which of the names a client is about to upload exist in the folder already, in the
// order asked (a name asked twice is reported twice); null when none does.
void API::CheckFilenames(tree::Context& c, Target& t) const {
  auto body = tree::ReadJSONBody(c);
  std::vector<std::string> asked;
  bool ok = body && body->is_object();
  const json::value* list = ok ? body->as_object().if_contains("filenames") : nullptr;
  ok = ok && list != nullptr && list->is_array();
  if (ok) {
    for (const auto& v : list->as_array()) {
      if (!v.is_string() || v.as_string().empty()) {
        ok = false;
        break;
      }
      asked.emplace_back(v.as_string());
    }
  }
  if (!ok) return f_.AbortWithError(c, 400, "invalid request body", nullptr);
  if (!Guard(c, t, {}, t.path, false)) return;
  auto root = fio::OpenRoot(t.drive.DrivePath()->GetDataPath("").RootDir());
  if (!root) return FailStatus(c, root.error(), "read directory failed");
  std::optional<fio::UniqueFd> folder;
  if (t.path != "/") {
    auto opened = fio::OpenDirBeneath(root->get(), Rel(t.path), fio::Links::kInside);
    if (!opened) return FailStatus(c, opened.error(), "read directory failed");
    folder = std::move(*opened);
  }
  std::set<std::string> names;
  auto read = osext::ReadDirAt(c.Req.ctx, folder ? folder->get() : root->get(), [&](const osext::DirEntry& e) {
    names.insert(e.name);
    return true;
  });
  if (!read) return FailStatus(c, read.error(), "read directory failed");
  json::array existing;
  for (const auto& name : asked) {
    if (names.contains(name)) existing.emplace_back(name);
  }
  c.JSON(200, json::object{{"existingFilenames", existing.empty() ? json::value(nullptr) : json::value(std::move(existing))}});
}

void API::CreateFolder(tree::Context& c, Target& t, const std::string& username) const {
  if (t.root.is_trash || !t.root.snapshot_id.empty() || t.path == "/") {
    pellix::Error cause(fmt::format("create folder {} outside the live data root", t.path));
    return f_.AbortWithError(c, 403, "invalid path", &cause);
  }
  // The client's modification time, read before anything is made.
  std::optional<FileTime> mtime;
  if (auto header = c.Req.headers.Get("Upload-Metadata"); !header.empty()) {
    auto meta = fileupload::ParseMetadataHeader(header);
    if (meta) {
      if (auto it = meta->find("modify-time"); it != meta->end()) {
        auto parsed = brevane::util::ParseRFC3339(it->second);
        if (!parsed) return f_.AbortWithError(c, 400, "invalid mtime metadata", &parsed.error());
        mtime = std::chrono::time_point_cast<std::chrono::nanoseconds>(*parsed);
      }
    }
  }
  if (!Guard(c, t, {}, t.path, false)) return;
  auto root = fio::OpenRoot(t.drive.DrivePath()->GetDataPath("").RootDir());
  if (!root) return FailStatus(c, root.error(), "create new folder failed");
  auto parent = fio::OpenDirBeneath(root->get(), Rel(ParentOf(t.path)), fio::Links::kInside);
  if (!parent) return FailStatus(c, parent.error(), "create new folder failed");
  const std::string name = BaseName(t.path);
  // Made in place and never over anything: an existing name fails.
  if (auto st = fio::MkdirBeneath(parent->get(), name, 0770, fio::Links::kNone); !st) {
    return FailStatus(c, st.error(), "create new folder failed");
  }
  auto made = fio::OpenChildDir(parent->get(), name);
  if (!made) return FailStatus(c, made.error(), "create new folder failed");
  const std::string owner = t.drive.file_owner_not_supported ? std::string() : username;
  if (!owner.empty() && d_.uid_of_name) {
    auto uid = d_.uid_of_name(owner);
    std::uint32_t n = 0;
    if (uid && std::from_chars(uid->data(), uid->data() + uid->size(), n).ec == std::errc() && n != ::geteuid()) {
      if (::fchown(made->get(), n, static_cast<gid_t>(-1)) != 0) {
        d_.log->Warn("set owner {} of new folder {}: {}", owner, t.path, std::strerror(errno));
      }
    } else if (!uid) {
      d_.log->Warn("owner {} of new folder {}: {}", owner, t.path, uid.error());
    }
  }
  if (mtime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    const auto ns = mtime->time_since_epoch().count();
    times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    if (times[1].tv_nsec < 0) {
      times[1].tv_nsec += 1000000000;
      times[1].tv_sec -= 1;
    }
    if (::futimens(made->get(), times) != 0) {
      pellix::Error cause(fmt::format("chtimes: {}", std::strerror(errno)));
      return f_.AbortWithInternalError(c, 500, "chtimes on new folder failed", &cause);
    }
  }
  if (d_.acl_created) d_.acl_created(c.Req.ctx, t, t.path);
  if (d_.activity) d_.activity->ReportCreate(t.user_id, t.drive.OSPath({}, t.path));
  struct stat st{};
  if (::fstat(made->get(), &st) == 0) {
    c.Resp.Header().Set("X-File-Sync-Id", FileSyncID(t.drive.id, st.st_ino));
  } else {
    d_.log->Warn("stat created folder failed: {}", std::strerror(errno));
  }
  c.JSON(200, nullptr);
}

// ---- downloads ----------------------------------------------------------------------

void API::DownloadFiles(tree::Context& c, Target& t) const {
  if (t.user_id.empty()) {
    pellix::Error cause("missing login user");
    return f_.AbortWithInternalError(c, 401, "missing login user", &cause);
  }
  download_.fn(c);
  if (c.IsAborted()) return;
  const Query q = ParseQuery(c.Req);
  if (!q.ok) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
  if (q.Has("preview") && !ParseBool(q.Get("preview"))) {
    return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
  }
  std::vector<std::string> selection;
  if (!q.Get("files").empty()) {
    auto rec = ParseCSVRecord(q.Get("files"));
    if (!rec) return f_.AbortWithError(c, 400, "invalid files parameter", nullptr);
    selection = std::move(*rec);
  }
  // The live item is what is served, whatever "rootType" and "snapshotId" say.
  const drives::RootType live{};
  auto info = t.drive.StatFile(live, t.path);
  if (!RequireACL(c, t, t.path, info && info->is_dir ? kReadData | kTraverse : kReadData)) return;
  for (const auto& s : selection) {
    if (!RequireACL(c, t, pellix::path::Clean(t.path + "/" + s), kReadData)) return;
  }
  if (!Guard(c, t, live, t.path, false)) return;
  if (!info) return FailStatusWith(f_, c, info.error(), "failed to download resource");
  if (d_.activity) {
    // What was asked for: the items of a selection, or the item itself.
    if (!selection.empty()) {
      d_.activity->ReportDownloads(t.user_id, t.drive.OSPath(live, t.path), selection);
    } else if (t.path != "/") {
      d_.activity->ReportDownloads(t.user_id, t.drive.OSPath(live, ParentOf(t.path)), {BaseName(t.path)});
    }
  }
  if (info->is_dir || !selection.empty()) {
    Target live_target = t;
    live_target.root = live;
    if (d_.download_archive) return d_.download_archive(c, live_target, selection, q.Get("algo"));
    return GinError(c, 501, "not implemented");
  }
  ServeFile(c, t, f_);
}

void API::DownloadThumbnail(tree::Context& c, Target& t) const {
  const drives::RootType live{};
  if (!RequireACL(c, t, t.path, kReadData)) return;
  if (!Guard(c, t, live, t.path, false)) return;
  auto info = t.drive.StatFile(live, t.path);
  if (!info) return FailStatus(c, info.error(), "can not generate thumbnail");
  if (info->is_dir) {
    pellix::Error cause("folders have no thumbnail");
    return f_.AbortWithInternalError(c, 404, "can not generate thumbnail", &cause);
  }
  const tvpath::DriveFilePath file = t.drive.DrivePath()->GetDataPath(t.path);
  const std::string thumb = file.ThumbnailPath();
  auto current = [&]() -> bool {
    struct stat st{};
    auto fd = thumbnail::OpenThumbnail(thumb);
    if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto m = FileTime(pellix::clock::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    return m == info->mtime;
  };
  if (!current()) {
    if (!d_.make_thumbnail) {
      pellix::Error cause("no thumbnail generator");
      return f_.AbortWithInternalError(c, 404, "can not generate thumbnail", &cause);
    }
    auto st = d_.make_thumbnail(c.Req.ctx, file);
    if (!st) return f_.AbortWithInternalError(c, ThumbnailFailureStatus(st.error()), "generate thumbnail failed", &st.error());
  }
  // Read through the thumbnail tree: a link planted on the way is not followed.
  auto opened = thumbnail::OpenThumbnail(thumb);
  fio::UniqueFd fd = opened ? std::move(*opened) : fio::UniqueFd();
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    pellix::Error cause(fmt::format("open thumbnail {}", thumb));
    return FailNull(f_, c, 404, cause, "failed to download thumbnail");
  }
  const auto modtime = pellix::clock::FromUnix(st.st_mtim.tv_sec);
  c.Resp.Header().Set("Content-Type", "image/jpeg");
  ServeNullOnRefusal(c, BaseName(thumb), modtime, fd.get(), static_cast<std::uint64_t>(st.st_size));
}

// A thumbnail the client made for a HEIC or HEIF picture, which the console's tools
// cannot read: checked here, then uploaded as any file is and put in place when complete.
void API::UploadThumbnail(tree::Context& c, Target& t) const {
  const drives::RootType live{};
  if (!RequireACL(c, t, ParentOf(t.path), kAddFile)) return;
  if (!Guard(c, t, live, t.path, false)) return;
  auto info = t.drive.StatFile(live, t.path);
  if (!info) {
    if (pellix::Is(info.error(), pellix::kNotFound)) return f_.AbortWithError(c, 404, "original file not found", &info.error());
    return f_.AbortWithInternalError(c, 500, "stat original file failed", &info.error());
  }
  if (info->is_dir) return f_.AbortWithError(c, 400, "cannot upload thumbnail for a directory", nullptr);
  // The picture's kind by its content, read beneath the drive's root without following a link.
  const tvpath::DriveFilePath file = t.drive.DrivePath()->GetDataPath(t.path);
  std::string rel = file.FilePath();
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  auto root = fio::OpenRoot(file.RootDir());
  auto fd = root ? fio::OpenBeneath(root->get(), rel, O_RDONLY | O_NONBLOCK, fio::Links::kNone)
                 : pellix::Result<fio::UniqueFd>(pellix::Fail(root.error()));
  if (!fd) return f_.AbortWithInternalError(c, 500, "detect file type failed", &fd.error());
  std::array<char, 64> head{};
  const ssize_t n = ::pread(fd->get(), head.data(), head.size(), 0);
  if (n < 0) {
    pellix::Error cause(fmt::format("read {}: {}", file.String(), std::strerror(errno)));
    return f_.AbortWithInternalError(c, 500, "detect file type failed", &cause);
  }
  if (!thumbnail::IsHEIFType(thumbnail::PictureType(std::string_view(head.data(), static_cast<std::size_t>(n))))) {
    return f_.AbortWithError(c, 400, "thumbnail upload is only allowed for HEIC/HEIF files", nullptr);
  }
  if (t.user_id.empty()) {
    pellix::Error cause("missing login user");
    return f_.AbortWithInternalError(c, 401, "missing login user", &cause);
  }
  if (!d_.upload_thumbnail) return GinError(c, 501, "not implemented");
  d_.upload_thumbnail(c, t, info->mtime);
}

// ---- streaming ----------------------------------------------------------------------

// The playlist ("vod.m3u8") or the segment file ("media.mp4") of a video in the drive's
// data. The playlist request remuxes the video first when its stream set is missing or
// stale; the segment file is only served (a player asks for the playlist first).
void API::GetStreaming(tree::Context& c, Target& t, bool manifest) const {
  const drives::RootType live{};
  if (!RequireACL(c, t, t.path, kReadData)) return;
  if (!Guard(c, t, live, t.path, false)) return;
  if (!d_.streaming) return GinError(c, 501, "not implemented");
  const std::string media = t.drive.OSPath(live, t.path);
  auto file = manifest ? d_.streaming->Manifest(c.Req.ctx, media) : d_.streaming->Media(media);
  if (!file) {
    const auto& err = file.error();
    const int status = streaming::FailureStatus(err);
    // The server's own paths stay out of the answer.
    if (status == 404) return f_.AbortWithError(c, 404, "file not found", &err);
    if (status != 500) return f_.AbortWithError(c, status, err.message(), &err);
    return f_.AbortWithInternalError(c, 500, manifest ? "failed to get streaming manifest" : "failed to get streaming media",
                                     &err);
  }
  const auto slash = file->rfind('/');
  // The stream set is the daemon's own folder; its file is opened beneath it.
  ServeFileBeneath(c, file->substr(0, slash), "/" + file->substr(slash + 1), f_);
}

// ---- delete -------------------------------------------------------------------------

void API::DeleteFile(tree::Context& c, Target& t) const {
  const drives::RootType live{};
  if (d_.require_acl) {
    // The delete family: DELETE on the item, or DELETE_CHILD on its folder.
    if (!d_.require_acl(c.Req.ctx, t, t.path, kDelete) && !RequireACL(c, t, ParentOf(t.path), kDeleteChild)) return;
  }
  // A link is deleted itself, never followed.
  if (!Guard(c, t, live, t.path, true)) return;
  if (t.path == "/") {
    pellix::Error cause("the drive's root cannot be deleted");
    return f_.AbortWithError(c, 403, "invalid path", &cause);
  }
  if (t.drive.type == drives::kDriveTypeUSB) {
    if (auto st = t.drive.StatFile(live, t.path); !st) return FailStatus(c, st.error(), "delete file failed");
    if (auto st = t.drive.RemoveFile(t.path); !st) return FailStatus(c, st.error(), "delete file failed");
    return c.JSON(200, nullptr);
  }
  if (t.drive.type == drives::kDriveTypeShared) {
    auto info = t.drive.StatFile(live, t.path);
    if (!info) return FailStatus(c, info.error(), "delete file failed");
    // On a WORM drive a locked item stays, and any other goes for good instead of into
    // the trash; a decision that cannot be made otherwise is logged and the drive
    // handled as one without WORM.
    auto disp = WormItemGate(c.Req.ctx, *d_.db, t.drive.id, info->inode, info->is_dir);
    if (!disp && pellix::Is(disp.error(), kWormFileLocked)) {
      return f_.AbortWithErrorCode(c, 423, kWormFileLockedCode, std::string(kWormFileLocked.text()), &disp.error());
    }
    if (!disp && pellix::Is(disp.error(), kWormStatusUnavailable)) {
      return f_.AbortWithError(c, 503, std::string(kWormStatusUnavailable.text()), &disp.error());
    }
    if (!disp) {
      f_.log()->Error("worm delete disposition failed for {}, proceeding as non-worm: {}", t.drive.OSPath(live, t.path),
                      disp.error());
    } else if (disp->permanent) {
      if (auto st = t.drive.RemoveFile(t.path); !st) return FailStatus(c, st.error(), "delete file failed");
      return c.JSON(200, nullptr);
    }
    return MoveToTrash(c, t);
  }
  if (t.drive.type == drives::kDriveTypePersonal) return MoveToTrash(c, t);
  return f_.AbortWithError(c, 400, "invalid drive type", nullptr);
}

void API::RestoreFile(tree::Context& c, Target& t) const {
  const Query q = ParseQuery(c.Req);
  if (!q.ok) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
  const std::string snapshot_id = t.root.snapshot_id;
  if (snapshot_id.empty()) return f_.AbortWithError(c, 400, "missing snapshotId", nullptr);
  const std::string async_id = q.Get("asyncId");
  if (t.user_id.empty()) {
    pellix::Error cause("missing login user");
    return f_.AbortWithInternalError(c, 401, "missing login user", &cause);
  }
  if (tvorm::ParseUuid(t.drive.id)) {
    auto worm = IsWormDrive(c.Req.ctx, *d_.db, t.drive.id);
    if (!worm) return f_.AbortWithInternalError(c, 500, "check worm config failed", &worm.error());
    if (*worm) {
      d_.log->Warn("security audit: snapshot restore denied on WORM drive {}, userID: {}", t.drive.id, t.user_id);
      return f_.AbortWithErrorCode(c, 403, snapshot::item::kCodeWormRestoreBlocked, snapshot::item::kErrWormRestoreBlocked.text(),
                                   nullptr);
    }
  }
  if (t.path == "/") {
    pellix::Error cause("the drive's root is restored as a whole snapshot");
    return f_.AbortWithError(c, 403, "invalid file path", &cause);
  }
  snapshot::item::ItemRestore r{.snapshot_root = t.drive.OSPath({.snapshot_id = snapshot_id}, "/"),
                          .live_root = t.drive.OSPath({}, "/"),
                          .path = t.path};
  // The restored entries belong to the snapshot item's owner, or to the caller when that
  // owner is no user any more.
  struct stat st {};
  {
    auto root = fio::OpenRoot(r.snapshot_root);
    auto item = root ? fio::OpenBeneath(root->get(), t.path.substr(1), O_PATH | O_NOFOLLOW, fio::Links::kInside)
                     : pellix::Result<fio::UniqueFd>(pellix::Fail(root.error()));
    if (!item) {
      if (pellix::Is(item.error(), pellix::kNotFound)) {
        return f_.AbortWithError(c, 404, snapshot::item::kErrSnapshotItemNotFound.text(), &item.error());
      }
      if (pellix::Is(item.error(), fio::kOutsideRoot) || pellix::Is(item.error(), fio::kLinkRefused)) {
        return f_.AbortWithError(c, 403, "invalid file path", &item.error());
      }
      return f_.AbortWithInternalError(c, 500, "get owner failed", &item.error());
    }
    if (::fstat(item->get(), &st) != 0) {
      pellix::Error cause(std::string(std::strerror(errno)));
      return f_.AbortWithInternalError(c, 500, "get owner failed", &cause);
    }
  }
  if (d_.name_of_uid && d_.name_of_uid(st.st_uid)) {
    r.owner = st.st_uid;
  } else if (d_.username && d_.uid_of_name) {
    auto name = d_.username(c.Req.ctx, t.user_id);
    if (!name) return f_.AbortWithInternalError(c, 500, "get cur username failed", &name.error());
    d_.log->Warn("use current user {} as fileowner of {}", *name, t.path);
    if (auto uid = d_.uid_of_name(*name)) {
      std::uint64_t n = 0;
      if (std::from_chars(uid->data(), uid->data() + uid->size(), n).ec == std::errc()) r.owner = static_cast<uid_t>(n);
    }
  }
  // The quota is asked on the context of the step: an asynchronous step outlives the
  // request.
  auto step = [d = d_, r, drive = t.drive, user = t.user_id, snapshot_id, log = d_.log](const pellix::Context& ctx) -> int {
    auto run = r;
    if (d.available_bytes) run.available = [&] { return d.available_bytes(ctx, drive); };
    auto done = snapshot::item::RestoreItem(ctx, run);
    if (!done) {
      log->Warn("restore {} from snapshot {}: {}", r.path, snapshot_id, done.error());
      if (pellix::Is(done.error(), snapshot::item::kErrSnapshotItemNotFound)) return 404;
      if (pellix::Is(done.error(), snapshot::item::kErrInsufficientQuota)) return 403;
      return fileops::HTTPStatus(done.error());
    }
    if (d.acl_plan && tvorm::ParseUuid(drive.id)) d.acl_plan(ctx, drive, done->outcome);
    // The final place is told, a renamed arrival under its new name.
    const std::string full = drive.OSPath({}, done->outcome.path);
    if (done->replaced) {
      if (d.resource_updated) d.resource_updated(full);
    } else if (d.resource_created) {
      d.resource_created(full);
    }
    if (d.activity) d.activity->ReportSnapshotRestoreFile(user, snapshot_id, full);
    return 200;
  };
  if (async_id.empty()) {
    // Checked here too so the answer carries the client code.
    if (d_.available_bytes) {
      auto size = fileops::Size(c.Req.ctx, {.root = r.snapshot_root, .path = t.path, .area = fileops::Area::kSnapshot});
      if (!size) {
        if (pellix::Is(size.error(), pellix::kNotFound)) {
          return f_.AbortWithError(c, 404, snapshot::item::kErrSnapshotItemNotFound.text(), &size.error());
        }
        return f_.AbortWithInternalError(c, 500, "get size failed", &size.error());
      }
      auto left = d_.available_bytes(c.Req.ctx, t.drive);
      if (!left) return f_.AbortWithInternalError(c, 500, "check quota failed", &left.error());
      if (*size > *left) {
        pellix::Error cause("destination drive has no enough space");
        return f_.AbortWithErrorCode(c, 403, snapshot::item::kCodeInsufficientQuota, snapshot::item::kErrInsufficientQuota.text(),
                                     &cause);
      }
    }
    return c.JSON(step(c.Req.ctx), nullptr);
  }
  if (!d_.start_async) {
    pellix::Error cause("asynchronous operations are not available");
    return f_.AbortWithError(c, 501, "asynchronous restore is not available", &cause);
  }
  if (auto started = d_.start_async(async_id, t.user_id, step); !started) {
    const auto kind = pellix::KindOf(started.error());
    if (kind == pellix::Kind::kConflict) return f_.AbortWithError(c, 409, "operation already exists", &started.error());
    if (kind == pellix::Kind::kTooMany) return f_.AbortWithError(c, 429, "too many running operations", &started.error());
    return f_.AbortWithInternalError(c, 500, "start batch operation", &started.error());
  }
  c.JSON(202, nullptr);
}

void API::MoveToTrash(tree::Context& c, Target& t) const {
  if (t.user_id.empty()) {
    pellix::Error cause("missing login user");
    return f_.AbortWithInternalError(c, 401, "missing login user", &cause);
  }
  auto username = d_.username ? d_.username(c.Req.ctx, t.user_id)
                              : pellix::Result<std::string>(pellix::Fail(pellix::Errorf("no user lookup")));
  if (!username) return f_.AbortWithInternalError(c, 500, "get username failed", &username.error());
  drivetrash::Tags tags{.deleted_from = drivetrash::DeletedFrom(t.drive, t.path)};
  if (d_.uid_of_name) {
    if (auto uid = d_.uid_of_name(*username)) {
      tags.deleted_by = *uid;
    } else {
      d_.log->Warn("get user id by username {} err: {}", *username, uid.error());
    }
  }
  auto moved = drivetrash::MoveToTrash(t.drive, t.path, tags);
  if (!moved) {
    if (pellix::Is(moved.error(), fio::kOutsideRoot) || pellix::Is(moved.error(), fio::kLinkRefused)) {
      return f_.AbortWithError(c, 403, "invalid path", &moved.error());
    }
    return FailStatus(c, moved.error(), "move to trash failed");
  }
  if (moved->tag_error && !moved->is_link) d_.log->Error("set delete tags err: {}", *moved->tag_error);
  if (d_.trashed) d_.trashed(c.Req.ctx, t.drive, t.path, moved->trash_path);
  auto dp = t.drive.DrivePath();
  const auto to = dp->GetTrashPath(moved->trash_path);
  if (d_.move_thumbnail) d_.move_thumbnail(dp->GetDataPath(t.path), to);
  if (d_.activity) {
    d_.activity->ReportMove(t.user_id, t.drive.OSPath({}, t.path), t.drive.OSPath({.is_trash = true}, moved->trash_path));
  }
  c.JSON(200, json::object{{"path", tvpath::URLPath(to)}});
}

}  // namespace

json::object ItemEntry(const Deps& deps, const std::string& drive_id, const drives::FileInfo& fi,
                       const std::string& time_format) {
  Names names(deps);
  return EntryOf(drive_id, fi, names, time_format);
}

std::optional<Target> ResolveTarget(tree::Context& c, const WrapperDeps& d) {
  const Filters& f_ = *d.filters;
  auto drive = f_.MustGetDrive(c, {.active_only = true});
  if (!drive) return std::nullopt;
  // The drive must be the one the route's permission filter checked: the same id.
  auto asked = tvorm::ParseUuid(c.Param("driveId"));
  auto got = tvorm::ParseUuid(drive->id);
  if (!asked || !got || *asked != *got) {
    pellix::Error cause(fmt::format("drive {} resolved for the route's drive {}", drive->id, c.Param("driveId")));
    f_.AbortWithError(c, 403, "invalid path", &cause);
    return std::nullopt;
  }
  if (const auto pool = drive->StoragePoolID(); !pool.empty() && d.pool_status) {
    if (auto status = d.pool_status(pool); status && *status == "suspended") {
      pellix::Error cause(fmt::format("storage pool {} is suspended", pool));
      f_.AbortWithErrorCode(c, 403, "E_POOL_SUSPENDED", "Forbidden", &cause);
      return std::nullopt;
    }
  }
  const Query q = ParseQuery(c.Req);
  if (d.nfs_check && drive->IsSharedDrive() && drive->nfs_isolated &&
      !(q.Get("rootType") == "trash" && c.Req.method != "POST")) {
    pellix::Error cause(fmt::format("shared drive {} is isolated for NFS", drive->id));
    f_.AbortWithErrorCode(c, 403, "E_DRIVE_NFS_ISOLATED", "Forbidden", &cause);
    return std::nullopt;
  }
  // The router decoded the path once; the in-drive path was encoded once more inside it.
  auto decoded = api::DecodeFilePathParam(c.Param("filePath"));
  if (!decoded) {
    f_.AbortWithError(c, 400, "invalid file path", &decoded.error());
    return std::nullopt;
  }
  Target t;
  t.user_id = brevane::service::http::auth::tavos::UserOf(c.Req).UniqueID;
  if (q.Has("snapshotId")) {
    if (drive->IsSharedDrive()) {
      auto manager = utils::CheckManager(c.Req.ctx, *d.db, t.user_id);
      if (!manager) {
        f_.AbortWithInternalError(c, 500, "check manager for snapshot file access failed", &manager.error());
        return std::nullopt;
      }
      if (!*manager) {
        pellix::Error cause("non admin user try to access snapshot files in shared drive");
        f_.AbortWithInternalError(c, 403, "non admin user try to access snapshot files in shared drive", &cause);
        return std::nullopt;
      }
    }
    t.root.snapshot_id = q.Get("snapshotId");
    // A snapshot id becomes one folder name: nothing that could climb out of the
    // snapshots' folder.
    if (t.root.snapshot_id.empty() || t.root.snapshot_id.find('/') != std::string::npos ||
        t.root.snapshot_id == "." || t.root.snapshot_id == "..") {
      pellix::Error cause(fmt::format("snapshot id {:?}", t.root.snapshot_id));
      f_.AbortWithError(c, 403, "invalid path", &cause);
      return std::nullopt;
    }
  }
  t.root.is_trash = q.Get("rootType") == "trash";
  t.path = pellix::path::Clean("/" + *decoded);
  t.drive = std::move(*drive);
  return t;
}

namespace {

// SHA-1 through the crypto library, whose code uses the processor's SHA instructions:
// the digest is fetched once, and each thread keeps its context.
void Sha1(const unsigned char* data, std::size_t n, unsigned char (&digest)[20]) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  struct Ctx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Ctx c;
  unsigned int len = 0;
  if (md != nullptr && c.ctx != nullptr && EVP_DigestInit_ex2(c.ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(c.ctx, data, n) == 1 && EVP_DigestFinal_ex(c.ctx, digest, &len) == 1 && len == 20) {
    return;
  }
  boost::uuids::detail::sha1 h;  // without the library's digest
  h.process_bytes(data, n);
  unsigned int words[5];
  h.get_digest(words);
  for (int i = 0; i < 5; ++i) {
    for (int b = 0; b < 4; ++b) digest[i * 4 + b] = static_cast<unsigned char>(words[i] >> (24 - 8 * b));
  }
}

}  // namespace

std::string FileSyncID(std::string_view drive_id, std::uint64_t inode) {
  std::string out;
  AppendFileSyncID(out, drive_id, inode);
  return out;
}

namespace {

// The sync ids made last on this thread, by drive and inode: a folder listed again and
// again (a client opening it) shows the same ones, and a digest costs far more than a
// look here. Direct-mapped: a slot holds the last id made for inodes of its index.
class SyncIDMemo {
 public:
  static constexpr std::size_t kMaxDrive = 48;
  // The kept text of the file's id, or null.
  const char* Find(std::string_view drive_id, std::uint64_t inode) const {
    const Slot& s = slots_[Index(inode)];
    if (!s.used || s.inode != inode || s.drive_len != drive_id.size() ||
        std::memcmp(s.drive, drive_id.data(), drive_id.size()) != 0) {
      return nullptr;
    }
    return s.text;
  }
  void Keep(std::string_view drive_id, std::uint64_t inode, const char (&text)[36]) {
    if (drive_id.size() > kMaxDrive) return;
    Slot& s = slots_[Index(inode)];
    s.used = true;
    s.inode = inode;
    s.drive_len = static_cast<std::uint8_t>(drive_id.size());
    std::memcpy(s.drive, drive_id.data(), drive_id.size());
    std::memcpy(s.text, text, sizeof text);
  }

 private:
  static constexpr std::size_t kSlots = 512;
  static std::size_t Index(std::uint64_t inode) { return static_cast<std::size_t>(inode % kSlots); }
  struct Slot {
    bool used = false;
    std::uint8_t drive_len = 0;
    std::uint64_t inode = 0;
    char drive[kMaxDrive];
    char text[36];
  };
  std::array<Slot, kSlots> slots_{};
};

}  // namespace

void AppendFileSyncID(std::string& out, std::string_view drive_id, std::uint64_t inode) {
  // Held on the heap: only threads that list pay for its 52 KiB (each thread's
  // thread-local block is set up whole when the thread starts).
  thread_local const auto held = std::make_unique<SyncIDMemo>();
  SyncIDMemo& memo = *held;
  if (const char* kept = memo.Find(drive_id, inode)) {
    out.append(kept, 36);
    return;
  }
  // A name-based (SHA-1, version 5) UUID of "<drive id>/<inode>" in the sync-id namespace.
  static constexpr unsigned char kNamespace[16] = {0xd0, 0x14, 0x14, 0x29, 0x44, 0xff, 0x48, 0x1c,
                                                   0xa6, 0x9f, 0x57, 0x01, 0x5f, 0x03, 0x23, 0xc8};
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char input[16 + 256 + 1 + 20];
  std::size_t n = 0;
  std::memcpy(input, kNamespace, sizeof kNamespace);
  n += sizeof kNamespace;
  std::string long_input;  // a drive id far longer than any uuid
  unsigned char* at = input;
  if (drive_id.size() > 256) {
    long_input.assign(reinterpret_cast<const char*>(kNamespace), sizeof kNamespace);
    long_input += drive_id;
    long_input += '/';
    long_input += std::to_string(inode);
    at = reinterpret_cast<unsigned char*>(long_input.data());
    n = long_input.size();
  } else {
    std::memcpy(input + n, drive_id.data(), drive_id.size());
    n += drive_id.size();
    input[n++] = '/';
    n = static_cast<std::size_t>(std::to_chars(reinterpret_cast<char*>(input + n),
                                               reinterpret_cast<char*>(input + sizeof input), inode).ptr -
                                 reinterpret_cast<char*>(input));
  }
  unsigned char digest[20];
  Sha1(at, n, digest);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  char text[36];
  char* p = text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[digest[i] >> 4];
    *p++ = kHex[digest[i] & 15];
  }
  out.append(text, sizeof text);
  memo.Keep(drive_id, inode, text);
}

int ErrToStatus(const pellix::Error& err) {
  using pellix::Is;
  if (Is(err, fio::kAccessDenied) || HasSystemError(err, EROFS) || HasSystemError(err, EACCES) ||
      HasSystemError(err, EPERM)) {
    return 403;
  }
  if (Is(err, pellix::kNotFound) || HasSystemError(err, ENOENT)) return 404;
  if (Is(err, fio::kExists) || HasSystemError(err, EEXIST)) return 409;
  std::string text = err.message();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (text.find("disk quota exceeded") != std::string::npos) return 403;
  if (HasSystemError(err, ENOSPC)) return 507;
  if (text.find("file name too long") != std::string::npos || Is(err, fio::kOutsideRoot) || Is(err, fio::kLinkRefused)) {
    return 403;
  }
  return 500;
}



void ServeFile(tree::Context& c, const Target& t, const Aborter& errors) {
  ServeFileBeneath(c, t.drive.DrivePath()->GetDataPath("").RootDir(), t.path, errors);
}

int ThumbnailFailureStatus(const pellix::Error& err) {
  switch (pellix::KindOf(err)) {
    case pellix::Kind::kNotFound: return 404;
    case pellix::Kind::kPermission:
    case pellix::Kind::kUnavailable: return 403;
    case pellix::Kind::kConflict: return 409;
    case pellix::Kind::kTooMany: return 503;
    default: return 500;
  }
}

void ServeFileBeneath(tree::Context& c, const std::string& root_dir, const std::string& path, const Aborter& errors) {
  auto root = fio::OpenRoot(root_dir);
  if (!root) return FailStatusWith(errors, c, root.error(), "failed to download resource");
  // Non-blocking, so that a named pipe never holds the request.
  auto fd = fio::OpenBeneath(root->get(), Rel(path), O_RDONLY | O_NONBLOCK | O_NOFOLLOW, fio::Links::kInside);
  if (!fd) {
    if (pellix::Is(fd.error(), fio::kLinkRefused) || pellix::Is(fd.error(), fio::kOutsideRoot)) {
      return FailNull(errors, c, 403, fd.error(), "failed to download resource");
    }
    return FailStatusWith(errors, c, fd.error(), "failed to download resource");
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) {
    pellix::Error cause(fmt::format("stat: {}", std::strerror(errno)));
    return FailStatusWith(errors, c, cause, "failed to download resource");
  }
  const std::string name = BaseName(path);
  c.Resp.Header().Set("Content-Disposition", "attachment; filename*=utf-8''" + PercentEscape(name));
  if (S_ISFIFO(st.st_mode)) {
    c.Resp.WriteHeader(200);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    pellix::Error cause(fmt::format("{} is no regular file", path));
    return FailNull(errors, c, 403, cause, "failed to download resource");
  }
  c.Resp.Header().Set("Cache-Control", "private");
  // Never let a browser guess a type that runs script from what someone uploaded.
  c.Resp.Header().Set("X-Content-Type-Options", "nosniff");
  c.Resp.Header().Set("X-Accel-Buffering", "no");
  const auto modtime = pellix::clock::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  ServeNullOnRefusal(c, name, modtime, fd->get(), static_cast<std::uint64_t>(st.st_size));
}

// ---- an item's history ------------------------------------------------------------

void API::ListFileActivities(tree::Context& c, Target& t) const {
  // The caller must read the item's attributes or its extended attributes.
  if (d_.require_acl) {
    auto st = d_.require_acl(c.Req.ctx, t, t.path, 0x80);
    if (!st && !d_.require_acl(c.Req.ctx, t, t.path, 0x8)) {
      if (const auto* answer = pellix::DetailOf<GateAnswer>(st.error())) {
        return f_.AbortWithError(c, answer->status, answer->code, &st.error());
      }
      return f_.AbortWithInternalError(c, pellix::http::StatusForError(st.error()), "acl check failed", &st.error());
    }
  }
  const Query q = ParseQuery(c.Req);
  if (!q.ok) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
  std::int64_t limit = 100;
  bool is_dir = false;
  if (q.Has("limit")) {
    auto n = ParseInt(q.Get("limit"));
    if (!n) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
    limit = *n;
  }
  if (q.Has("isDir")) {
    auto b = ParseBool(q.Get("isDir"));
    if (!b) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
    is_dir = *b;
  }
  const std::string token = q.Get("nextToken");
  if (token.empty()) {
    if (limit <= 0) return f_.AbortWithError(c, 400, "limit must be greater than 0", nullptr);
    if (limit > kMaxActivityPage) {
      return f_.AbortWithError(c, 400, fmt::format("limit must not be greater than {}", kMaxActivityPage), nullptr);
    }
  }
  if (!Guard(c, t, t.root, t.path, true)) return;
  auto info = t.drive.StatFile(t.root, t.path);
  if (!info) {
    if (ErrToStatus(info.error()) == 404) return f_.AbortWithError(c, 404, "file not exists", &info.error());
    return f_.AbortWithInternalError(c, 500, "stat file failed", &info.error());
  }
  const std::int64_t born = std::chrono::floor<std::chrono::seconds>(info->btime.time_since_epoch()).count();
  const bool is_root = t.path == "/";
  ActivityQuery query{.ino = info->inode,
                      .is_dir = is_dir,
                      .limit = static_cast<std::int32_t>(limit),
                      .after_timestamp = born,
                      .is_root = is_root};
  if (!token.empty()) {
    auto decoded = DecodeActivityToken(token);
    if (!decoded) return f_.AbortWithError(c, 400, decoded.error().message(), &decoded.error());
    // A token reads the history of the item it was made for, and of no other.
    const auto& k = *decoded;
    if (k.ino != info->inode || k.after_timestamp != born || k.is_root != is_root || (k.is_dir && !info->is_dir) ||
        k.limit <= 0 || k.limit > kMaxActivityPage || k.start_id < 0) {
      pellix::Error cause(fmt::format("next token of another item or page size: ino {} limit {}", k.ino, k.limit));
      return f_.AbortWithError(c, 400, listing::kInvalidToken.text(), &cause);
    }
    query = k;
  }
  if (!d_.activity) return GinError(c, 501, "not implemented");
  fileactivity::FileQueryOptions o{.DriveID = t.drive.id,
                                   .IsDir = query.is_dir,
                                   .Ino = query.ino,
                                   .StartID = query.start_id,
                                   .Limit = query.limit + 1,
                                   .WithTakeSnapshot = query.is_root,
                                   .WithRestoreSnapshot = true,
                                   .WithSnapshotLock = query.is_root,
                                   .WithSnapshotCopySource = query.is_root,
                                   .After = pellix::clock::FromUnix(query.after_timestamp)};
  auto records = d_.activity->ListActivitiesForFile(o);
  if (!records) return f_.AbortWithInternalError(c, 500, "query db failed", &records.error());
  std::string next;
  if (records->size() > static_cast<std::size_t>(query.limit)) {
    query.start_id = records->back().ID + 1;
    auto text = EncodeActivityToken(query);
    if (!text) return f_.AbortWithInternalError(c, 500, "marshal next token failed", &text.error());
    next = std::move(*text);
    records->pop_back();
  }
  auto log = d_.log;
  auto users = pellix::cache::WrapFuncWithCache<ActivityUser>(
      [this, log](const std::string& id) -> pellix::Result<ActivityUser> {
        if (!d_.activity_user) return ActivityUser{.id = id};
        auto u = d_.activity_user(id);
        if (!u) {
          log->Error("get user({}) for file activities failed: {}", id, u.error());
          return ActivityUser{};
        }
        return u;
      });
  auto drives = pellix::cache::WrapFuncWithCache<ActivityDrive>([this](const std::string& id) {
    if (!d_.activity_drive) return pellix::Result<ActivityDrive>(ActivityDrive{.id = id});
    return d_.activity_drive(id);
  });
  auto encoded = EncodeFileActivities(
      t.drive.id, *records, [&users](const std::string& id) { return users(id).value_or(ActivityUser{}); }, drives);
  if (!encoded) return f_.AbortWithInternalError(c, 500, "encode file activities failed", &encoded.error());
  json::object out{{"activities", std::move(*encoded)}};
  if (!next.empty()) out["nextToken"] = next;
  c.JSON(200, out);
}

std::function<pellix::Result<std::int64_t>(const pellix::Context&, const drives::Drive&)> QuotaLeft(
    std::shared_ptr<tvdc::quota::Source> quota) {
  if (!quota) return nullptr;
  return [quota](const pellix::Context& ctx, const drives::Drive& drive) -> pellix::Result<std::int64_t> {
    auto folder = drive.DrivePath();
    if (!folder) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid destination"));
    PX_ASSIGN_OR_RETURN(auto q, quota->DriveQuotaGet(ctx, folder->String(), false));
    return q.avail;
  };
}

Handlers Routes(std::shared_ptr<const Deps> deps) {
  auto api = std::make_shared<const API>(std::move(deps));
  auto bind = [api](void (API::*m)(tree::Context&, Target&) const) {
    return api->Wrap([api, m](tree::Context& c, Target& t) { ((*api).*m)(c, t); });
  };
  Handlers h;
  h[{"files", "GetFileInfo"}] = bind(&API::GetFileInfo);
  h[{"files", "ListChildren"}] = bind(&API::ListChildren);
  h[{"files", "PostFile"}] = bind(&API::PostFile);
  h[{"files", "CheckFilenames"}] = bind(&API::CheckFilenames);
  h[{"files", "DownloadFiles"}] = bind(&API::DownloadFiles);
  h[{"files", "DownloadThumbnail"}] = bind(&API::DownloadThumbnail);
  h[{"files", "UploadThumbnail"}] = bind(&API::UploadThumbnail);
  h[{"files", "DeleteFile"}] = bind(&API::DeleteFile);
  h[{"files", "GetStreamingVodM3u8"}] = api->Wrap([api](tree::Context& c, Target& t) { api->GetStreaming(c, t, true); });
  h[{"files", "GetStreamingMediaMP4"}] = api->Wrap([api](tree::Context& c, Target& t) { api->GetStreaming(c, t, false); });
  h[{"files", "ListFileActivities"}] =
      api->WrapWithoutNFSCheck([api](tree::Context& c, Target& t) { api->ListFileActivities(c, t); });
  h[{"files", "RestoreFile"}] = bind(&API::RestoreFile);
  return h;
}

}  // namespace tavix::api::files
