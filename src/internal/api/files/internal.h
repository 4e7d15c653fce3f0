// What the drive-files routes share between their files: the handler object, the query
// and path helpers, the names shown beside files and the writing of entries.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/api/files/answers.h"
#include "internal/api/files/files.h"
#include "internal/api/jsontext.h"
#include "internal/api/listing/listing.h"
#include "pellix/fileio/beneath.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::files::handlers {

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

[[nodiscard]] Query ParseQuery(const pellix::http::Request& r);
// Go's boolean forms; nullopt for anything else.
[[nodiscard]] std::optional<bool> ParseBool(std::string_view v);
[[nodiscard]] std::optional<std::int64_t> ParseInt(std::string_view v);
[[nodiscard]] std::vector<std::string> SplitComma(std::string_view s);
[[nodiscard]] std::string ParentOf(const std::string& path);
[[nodiscard]] std::string BaseName(const std::string& path);
// The in-drive path relative to the drive's root ("" for the root).
[[nodiscard]] std::string Rel(const std::string& path);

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

// The entry, as its record and as JSON.
[[nodiscard]] FileEntryAnswer EntryRecord(const std::string& drive_id, const FileInfo& fi, Names& names, const std::string& fmt);
json::object EntryOf(const std::string& drive_id, const FileInfo& fi, Names& names, const std::string& fmt);


// What the trash keeps on the top-level item that went there.
struct TrashRoot {
  FileTime deleted_at{};
  std::optional<std::string> deleted_by;
  bool found = false;
};


[[nodiscard]] TrashRoot TrashRootInfo(const Deps& d, const drives::Drive& drive, const drives::RootType& root,
                                      const std::string& path);

// What an entry shows of an item whose attributes the caller may not read: size 0 and
// both times at the Unix epoch in UTC; name, type, owner and the rest stay.
void HideAttributes(FileEntryAnswer& o, const std::string& fmt);
// An in-drive path as the access-list service names items: without the leading slash,
// the root as "".
[[nodiscard]] std::string_view ServicePath(std::string_view path);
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
                 const std::string* type = nullptr);
// The entries of a page's part as a listing in names' order writes them, joined by commas.
void WriteEntries(std::string& text, std::span<const listing::Child> entries, const std::string& drive_id, Names& names,
                  const std::string& fmt);
// The retention blocks of live items of a shared drive (none elsewhere), serialized.
[[nodiscard]] std::vector<std::optional<std::string>> WormTexts(const pellix::Context& ctx, const Deps& d, const Target& t,
                                                                const std::vector<const FileInfo*>& infos);

// ---- the handler object -------------------------------------------------------------

using Handler = std::function<void(tree::Context&, Target&)>;

class API {
 public:
  explicit API(std::shared_ptr<const Deps> d)
      : deps_(std::move(d)), d_(*deps_), f_(*d_.filters),
        download_(f_.DrivePermission("perm:download", model::kPermissionDownloadFiles)),
        wrapper_{.db = d_.db, .filters = d_.filters, .pool_status = d_.pool_status},
        wrapper_no_nfs_{.db = d_.db, .filters = d_.filters, .pool_status = d_.pool_status, .nfs_check = false} {
    pellix::MustHave(wrapper_.Check());
  }
  // The pages read ahead are written with these routes' names: their reads end first.
  ~API() {
    if (d_.listing_statuses) d_.listing_statuses->StopReadingAhead();
  }
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // The drive-files wrapper around `h`.
  // Each thread fills one kept target per request, so that the room of its texts (the
  // drive's, the path's, the caller's) is used again; a request served while another's
  // handler runs on the same thread fills one of its own.
  tree::HandlerFunc Wrap(Handler h) const {
    return [this, h = std::move(h)](tree::Context& c) {
      thread_local Target kept;
      thread_local bool busy = false;
      if (busy) {
        auto target = Resolve(c);
        if (target) h(c, *target);
        return;
      }
      busy = true;
      struct Done {
        ~Done() {
          kept.acl_state.reset();  // what the gate learnt goes with the request
          busy = false;
        }
      } done;
      if (ResolveTargetInto(c, wrapper_, kept)) h(c, kept);
    };
  }

  void GetFileInfo(tree::Context& c, Target& t) const;
  void ListChildren(tree::Context& c, Target& t) const;
  void PostFile(tree::Context& c, Target& t) const;
  void CheckFilenames(tree::Context& c, Target& t) const;
  void DownloadFiles(tree::Context& c, Target& t) const;
  void ReportDownloaded(tree::Context& c, const Target& t, const std::vector<std::string>& selection) const;
  void DownloadThumbnail(tree::Context& c, Target& t) const;
  void UploadThumbnail(tree::Context& c, Target& t) const;
  void GetStreaming(tree::Context& c, Target& t, bool manifest) const;
  void DeleteFile(tree::Context& c, Target& t) const;
  void ListFileActivities(tree::Context& c, Target& t) const;

  // The wrapper without the NFS isolation check.
  tree::HandlerFunc WrapWithoutNFSCheck(Handler h) const {
    return [this, h = std::move(h)](tree::Context& c) {
      auto target = ResolveTarget(c, wrapper_no_nfs_);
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
  FileEntryAnswer Entry(const Target& t, const FileInfo& fi, Names& names, const std::string& fmt) const;
  void AddTrashInfo(FileDetailAnswer& o, const FileInfo& fi, const TrashRoot& tr, Names& names,
                    const std::string& fmt) const;
  void MoveToTrash(tree::Context& c, Target& t) const;
  void CreateFolder(tree::Context& c, Target& t, const std::string& username) const;

  std::shared_ptr<const Deps> deps_;
  const Deps& d_;
  const Filters& f_;
  // Content leaves the console only with the download permission, beside the view
  // permission the route's filter checked.
  tree::Filter download_;
  // What the drive-files wrappers resolve a target with, made once: the wrappers run for
  // every per-file request.
  WrapperDeps wrapper_;
  WrapperDeps wrapper_no_nfs_;
};


}  // namespace tavix::api::files::handlers
