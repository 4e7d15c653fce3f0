/*
 * Resolves a request's drive, path and root into a Target and answers the requests for an item's
 * details, a new folder, a check of upload names and an item's history. Routes binds these
 * handlers, and those of its neighbours, to route names around one shared API object;
 * ResolveTargetInto fills the Target they work on. A handler then tests rights with RequireACL or
 * its own hook where it needs them, and calls Guard before it works on the path. These checks
 * write the refusal themselves and return false, so a caller has nothing left to do but return.
 * Optional hooks in Deps may be empty; the code then skips the feature, falls back or answers 501.
 */
#include "internal/api/files/internal.h"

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

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "brevane/pkg/util/rfc3339.h"
#include "internal/api/bodies.h"
#include "internal/api/files/requests.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/jsontext.h"
#include "internal/api/listing/listing.h"
#include "internal/api/timeformat.h"
#include "internal/api/urlpath.h"
#include "internal/api/wormgate.h"
#include "internal/worm/embed.h"
#include "internal/drives/folder.h"
#include "internal/fileactivity/client.h"
#include "internal/fileops/fileops.h"
#include "internal/fileupload/uploader.h"
#include "internal/snapshot/item/item.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/utils/file_type.h"
#include "internal/utils/lookups.h"
#include "pellix/cache/cached_lookup.h"
#include "pellix/clock/unix_time.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
#include "pkg/osext/readdir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::files {

// Trash items count as viewed too, since a snapshot id is the one root setting that rules the list
// out. A drive id that does not parse as a UUID gives false as well.
bool ACLViewed(const Target& t) {
  return t.drive.IsSharedDrive() && t.drive.acl_type == "acl" && t.root.snapshot_id.empty() &&
         static_cast<bool>(tvorm::ParseUuid(t.drive.id));
}

namespace handlers {

// An empty query string is valid and gives no pairs. When parsing fails, ok is cleared and no pair
// is kept, so callers must look at ok before they take a missing key for one the client left out.
Query ParseQuery(const pellix::http::Request& r) {
  Query q;
  if (r.raw_query.empty()) return q;
  auto params = boost::urls::parse_query(r.raw_query);
  if (!params) {
    q.ok = false;
    return q;
  }
  // Keys and values are decoded after the split into pairs, so an escaped "&" or "=" stays inside
  // its value. With this option "a+b%20c" becomes "a b c"; without it the plus would stay.
  boost::urls::encoding_opts plus;
  plus.space_as_plus = true;
  for (const auto& p : *params) {
    // A key without "=" is kept with an empty text, so Has finds it. A bare "newFolder" therefore
    // reaches ParseBool as "" and is refused instead of counting as absent.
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

// Takes the text only as a whole: "-5" gives -5, while "12x", "+5", " 5", the empty text and a
// number too big for 64 bits give nullopt.
std::optional<std::int64_t> ParseInt(std::string_view v) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

// Empty parts are kept, so the result has at least one element: "" gives one empty text, "a,,b"
// gives "a", "" and "b", and "a," ends with an empty one.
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

// "/a/b" gives "/a"; "/a", "/" and a text without a slash give "/".
std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// "/a/b" gives "b" and "/" gives the empty name, so a caller that needs a real name has to rule
// out the root first.
std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Turns an in-drive path into the form the beneath-the-root calls take: "/a/b" becomes "a/b", the
// root "". The path must start with its slash, as the first character is dropped unseen, and must
// not be empty, because substr(1) would throw.
std::string Rel(const std::string& path) { return path == "/" ? std::string() : path.substr(1); }

// The deletion is read from the topmost item in the trash, not from the item asked for: for
// "/a/b/c" it is "/a" that is looked up. The trash root and a failed lookup give found = false, on
// which AddTrashInfo and AppendEntry fall back to the item's own change time and attribute.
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

std::optional<Target> API::Resolve(tree::Context& c) const {
  return ResolveTarget(c, wrapper_);
}

// False means that the refusal is already written. True does not mean that the item exists: a stat
// failure other than the two path errors passes, so callers still have to handle a failing stat of
// their own. With link_allowed a link as the item itself passes, but a path the stat refuses as
// leading outside or through a link does not.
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

// Without the hook nothing is refused. On false the answer is written: the gate's own status and
// code if the error carries a GateAnswer, otherwise a status derived from the error, so that a
// failed check is not mistaken for a permission.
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

// ---- details ------------------------------------------------------------------------

void API::GetFileInfo(tree::Context& c, Target& t) const {
  const Query q = ParseQuery(c.Req);
  if (!q.ok) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
  // Only the two plain counts come unasked; "numTypes" and "mediaAsset" have to be named. An
  // "expand" with an empty value yields a single empty name that matches nothing, which is how a
  // client turns the counting off.
  std::vector<std::string> expand = q.Has("expand") ? SplitComma(q.Get("expand"))
                                                    : std::vector<std::string>{"numFiles", "numDirs"};
  auto asked = [&](std::string_view k) { return std::find(expand.begin(), expand.end(), k) != expand.end(); };
  if (!RequireACL(c, t, t.path, kReadData)) return;
  if (!Guard(c, t, t.root, t.path, false)) return;
  // Guard keeps its stat result to itself and lets a missing item pass, so the item is looked up
  // again and its absence answered here.
  auto info = t.drive.StatFile(t.root, t.path);
  if (!info) return FailStatus(c, info.error(), "stat drive file failed");
  Names names(d_);
  const std::string fmt = TimeFormatOf(c.Req);
  FileDetailAnswer o;
  // Fills just the part shared with listing entries; what FileDetailAnswer adds is set by the
  // steps below, each under its own condition.
  static_cast<FileEntryAnswer&>(o) = Entry(t, *info, names, fmt);
  if (t.root.is_trash) AddTrashInfo(o, *info, TrashRootInfo(d_, t.drive, t.root, t.path), names, fmt);
  // WormTexts returns one slot for each item passed in, so front() exists here even when no
  // retention applies; the slot is then empty and the member stays unset.
  if (auto worm = WormTexts(c.Req.ctx, d_, t, {&*info}); worm.front()) o.worm = json::parse(*worm.front());
  if (d_.acl_attrs_hidden && ACLViewed(t)) {
    // Where the caller's rights on the item cannot be learnt, its attributes stay hidden.
    auto hidden = d_.acl_attrs_hidden(c.Req.ctx, t, {std::string(ServicePath(t.path))});
    if (!hidden) d_.log->Warn("get file info: attribute rights of {}/{} unknown: {}", t.drive.id, t.path, hidden.error());
    // Has to come after Entry, because it overwrites the size and times that Entry wrote. An empty
    // list from the hook hides nothing.
    if (!hidden || (!hidden->empty() && hidden->front())) HideAttributes(o, fmt);
  }
  // One pass over the entries serves the three counts, and it is skipped when none of them was
  // asked for, as reading a large folder is costly.
  if (info->is_dir && (asked("numFiles") || asked("numDirs") || asked("numTypes"))) {
    std::int64_t files = 0, dirs = 0;
    std::map<std::string, std::int64_t> types;
    auto folder = drives::Folder::Open(t.drive, t.root, t.path);
    if (!folder) return FailStatus(c, folder.error(), "count containing files failed");
    auto st = t.drive.ReadDir(c.Req.ctx, t.root, t.path, [&](const osext::DirEntry& e) {
      bool is_dir = e.type == DT_DIR;
      // Links count neither as files nor as folders.
      if (e.type == DT_LNK) return true;
      // Some file systems do not report a type while reading a folder, so the entry is looked up
      // through the folder opened above. One that has vanished since, or turns out to be a link,
      // is left out.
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
        // Whatever is neither folder nor link is counted here by its name, a pipe or socket
        // included. Two subfolders and one file of no known type give {"folder": 2, "others": 1}.
        std::string type = utils::FileNameToFileType(e.name);
        ++types[type.empty() ? "others" : type];
      }
      return true;
    }, d_.nfs_repair.get());
    // A read that breaks off fails the request, so a partial count is not passed off as the whole.
    if (!st) return FailStatus(c, st.error(), "count containing files failed");
    if (asked("numFiles")) o.numFiles = files;
    if (asked("numDirs")) o.numDirs = dirs;
    if (asked("numTypes")) o.numTypes = std::move(types);
  }
  // Photo backup: whether the item lies in a backup folder, and a file's live-photo asset.
  const bool live = !t.root.is_trash && t.root.snapshot_id.empty();
  // The photo backup hooks get the full path of live data only; for trash and snapshots the path
  // stays empty and the test on live keeps it from reaching them.
  const std::string full = live ? t.drive.DrivePath()->GetDataPath(t.path).String() : std::string();
  const bool in_backup = live && d_.in_photo_backup_folder && d_.in_photo_backup_folder(full);
  o.isInPhotoBackupFolder = in_backup;
  if (in_backup && !info->is_dir && asked("mediaAsset") && d_.media_asset) {
    if (auto asset = d_.media_asset(t.drive, full)) o.mediaAsset = json::value(std::move(*asset));
  }
  if (d_.acl_item && ACLViewed(t)) {
    auto view = d_.acl_item(c.Req.ctx, t, t.path);
    if (!view) {
      // A failure here costs only the "acl" member, whereas unknown attribute rights above hide
      // the values: leaving this member out reveals nothing.
      d_.log->Warn("get file info: embed acl for {}/{} failed: {}", t.drive.id, t.path, view.error());
    } else if (*view) {
      o.acl = json::value(std::move(**view));
    }
  }
  c.JSON(200, pellix::http::router::ToAnswer(o));
}

// ---- folder creation ----------------------------------------------------------------

void API::PostFile(tree::Context& c, Target& t) const {
  const Query q = ParseQuery(c.Req);
  // Starts as false, so that a missing parameter means an upload; nullopt then stands for a value
  // that is no boolean.
  std::optional<bool> new_folder = false;
  if (q.Has("newFolder")) new_folder = ParseBool(q.Get("newFolder"));
  if (!q.ok || !new_folder) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
  // The item need not exist yet, so the right is asked of its parent: a new folder "/a/b" needs
  // kAddSubfolder on "/a", a file there kAddFile.
  if (!RequireACL(c, t, ParentOf(t.path), *new_folder ? kAddSubfolder : kAddFile)) return;
  if (t.user_id.empty()) {
    pellix::Error cause("missing login user");
    return f_.AbortWithInternalError(c, 401, "missing login user", &cause);
  }
  // Looked up before the two ways part, so an upload also ends with 500 when the user has no name,
  // although only CreateFolder receives it. A missing hook counts as a failed lookup.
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
  CheckFilenamesReq req;
  bool ok = body && body->is_object() && ReadMembersChecked(body->as_object(), req) && req.filenames;
  // One empty name refuses the whole request, while an empty list passes and finds nothing.
  if (ok) ok = std::none_of(req.filenames->begin(), req.filenames->end(), [](const std::string& n) { return n.empty(); });
  if (!ok) return f_.AbortWithError(c, 400, "invalid request body", nullptr);
  const std::vector<std::string>& asked = *req.filenames;
  if (!Guard(c, t, {}, t.path, false)) return;
  auto root = fio::OpenRoot(t.drive.DrivePath()->GetDataPath("").RootDir());
  if (!root) return FailStatus(c, root.error(), "read directory failed");
  std::optional<fio::UniqueFd> folder;
  // The drive's root has no relative path to open, so its descriptor, already open, is read
  // directly.
  if (t.path != "/") {
    auto opened = fio::OpenDirBeneath(root->get(), Rel(t.path), fio::Links::kInside);
    if (!opened) return FailStatus(c, opened.error(), "read directory failed");
    folder = std::move(*opened);
  }
  // The folder is read once into a set and the names are then looked up in it, rather than one
  // stat per name. They are compared byte for byte, so "A.txt" does not match "a.txt".
  std::set<std::string> names;
  auto read = osext::ReadDirAt(c.Req.ctx, folder ? folder->get() : root->get(), [&](const osext::DirEntry& e) {
    names.insert(e.name);
    return true;
  });
  if (!read) return FailStatus(c, read.error(), "read directory failed");
  std::vector<std::string> existing;
  for (const auto& name : asked) {
    if (names.contains(name)) existing.emplace_back(name);
  }
  ExistingFilenamesAnswer out;
  if (!existing.empty()) out.existingFilenames.value = std::move(existing);
  c.JSON(200, pellix::http::router::ToAnswer(out));
}

// Checks what it can before the mkdir, since no later step takes the folder away again. After it,
// a failure to set the owner is logged, but one to set the requested time is answered with 500.
void API::CreateFolder(tree::Context& c, Target& t, const std::string& username) const {
  if (t.root.is_trash || !t.root.snapshot_id.empty() || t.path == "/") {
    pellix::Error cause(fmt::format("create folder {} outside the live data root", t.path));
    return f_.AbortWithError(c, 403, "invalid path", &cause);
  }
  // The client's modification time, read before anything is made.
  std::optional<FileTime> mtime;
  if (auto header = c.Req.headers.Get("Upload-Metadata"); !header.empty()) {
    auto meta = fileupload::ParseMetadataHeader(header);
    // A header that cannot be parsed is ignored as a whole, but a "modify-time" in a readable
    // header has to be a valid time.
    if (meta) {
      if (auto it = meta->find("modify-time"); it != meta->end()) {
        auto parsed = brevane::util::ParseRFC3339(it->second);
        if (!parsed) return f_.AbortWithError(c, 400, "invalid mtime metadata", &parsed.error());
        mtime = std::chrono::time_point_cast<std::chrono::nanoseconds>(*parsed);
      }
    }
  }
  // For a new name the stat fails and Guard passes. An existing link is refused with 403, and
  // another existing item goes on to fail at the mkdir.
  if (!Guard(c, t, {}, t.path, false)) return;
  auto root = fio::OpenRoot(t.drive.DrivePath()->GetDataPath("").RootDir());
  if (!root) return FailStatus(c, root.error(), "create new folder failed");
  // The parent is held by descriptor, so making the folder and opening it work in the same
  // directory even if its path is renamed in between.
  auto parent = fio::OpenDirBeneath(root->get(), Rel(ParentOf(t.path)), fio::Links::kInside);
  if (!parent) return FailStatus(c, parent.error(), "create new folder failed");
  const std::string name = BaseName(t.path);
  // Made in place and never over anything: an existing name fails.
  if (auto st = fio::MkdirBeneath(parent->get(), name, 0770, fio::Links::kNone); !st) {
    return FailStatus(c, st.error(), "create new folder failed");
  }
  // Owner, times and sync id below go through this descriptor and so concern one and the same
  // folder, whatever happens to its name.
  auto made = fio::OpenChildDir(parent->get(), name);
  if (!made) return FailStatus(c, made.error(), "create new folder failed");
  const std::string owner = t.drive.file_owner_not_supported ? std::string() : username;
  if (!owner.empty() && d_.uid_of_name) {
    auto uid = d_.uid_of_name(owner);
    std::uint32_t n = 0;
    // A folder this process makes belongs to its effective user already, so the change is skipped
    // for that id. The group passed to fchown is -1, which leaves it as it is.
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
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder, which
    // futimens rejects. For -1.5 seconds the parts are -1 and -500000000; the correction makes
    // them -2 and 500000000, the same instant.
    if (times[1].tv_nsec < 0) {
      times[1].tv_nsec += 1000000000;
      times[1].tv_sec -= 1;
    }
    if (::futimens(made->get(), times) != 0) {
      pellix::Error cause(fmt::format("chtimes: {}", std::strerror(errno)));
      return f_.AbortWithInternalError(c, 500, "chtimes on new folder failed", &cause);
    }
  }
  // The access-list hook and the activity record follow only when the steps that can still refuse
  // the request are done.
  if (d_.acl_created) d_.acl_created(c.Req.ctx, t, t.path);
  if (d_.activity) d_.activity->ReportCreate(t.user_id, t.drive.OSPath({}, t.path));
  struct stat st{};
  // The folder exists by now, so a failing stat merely leaves the header out.
  if (::fstat(made->get(), &st) == 0) {
    c.Resp.Header().Set("X-File-Sync-Id", FileSyncID(t.drive.id, st.st_ino));
  } else {
    d_.log->Warn("stat created folder failed: {}", std::strerror(errno));
  }
  c.JSON(200, nullptr);
}

// ---- an item's history ------------------------------------------------------------

void API::ListFileActivities(tree::Context& c, Target& t) const {
  // The caller must read the item's attributes or its extended attributes.
  if (d_.require_acl) {
    auto st = d_.require_acl(c.Req.ctx, t, t.path, 0x80);
    // Either right is enough; the second is asked only when the first is refused. If both are, the
    // client gets the reason of the first.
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
  // The limit is bounded here for a first page only. With a token, the page size inside it
  // replaces this one and gets its own check below.
  if (token.empty()) {
    if (limit <= 0) return f_.AbortWithError(c, 400, "limit must be greater than 0", nullptr);
    if (limit > kMaxActivityPage) {
      return f_.AbortWithError(c, 400, fmt::format("limit must not be greater than {}", kMaxActivityPage), nullptr);
    }
  }
  // Unlike the details, the history may be asked of a link itself.
  if (!Guard(c, t, t.root, t.path, true)) return;
  auto info = t.drive.StatFile(t.root, t.path);
  if (!info) {
    if (ErrToStatus(info.error()) == 404) return f_.AbortWithError(c, 404, "file not exists", &info.error());
    return f_.AbortWithInternalError(c, 500, "stat file failed", &info.error());
  }
  // Inode numbers can be used again, so the birth second helps to tell this item from an earlier
  // one with the same number. It is rounded down, also before 1970: 12.9 gives 12 and -0.5 gives
  // -1.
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
    // is_dir is compared in one direction only: it comes from the client's "isDir", so a token
    // with false is accepted for a folder too, but one with true is not accepted for a file.
    if (k.ino != info->inode || k.after_timestamp != born || k.is_root != is_root || (k.is_dir && !info->is_dir) ||
        k.limit <= 0 || k.limit > kMaxActivityPage || k.start_id < 0) {
      pellix::Error cause(fmt::format("next token of another item or page size: ino {} limit {}", k.ino, k.limit));
      return f_.AbortWithError(c, 400, listing::kInvalidToken.text(), &cause);
    }
    // The token's query replaces the one built above entirely, so "limit" and "isDir" of this
    // request no longer count.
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
  // One record more than the page was asked for, which shows whether another page follows without
  // a second query. With a limit of 100, the 101st record is dropped and the token carries its ID
  // plus one, 42 for ID 41; this has to be read before pop_back removes the record.
  if (records->size() > static_cast<std::size_t>(query.limit)) {
    query.start_id = records->back().ID + 1;
    auto text = EncodeActivityToken(query);
    if (!text) return f_.AbortWithInternalError(c, 500, "marshal next token failed", &text.error());
    next = std::move(*text);
    records->pop_back();
  }
  auto log = d_.log;
  // The wrapper keeps answers by id, since many records tend to name the same user. A failed
  // lookup is logged and becomes an empty user, so one deleted account does not fail the page.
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
  // Other than for users, a failed drive lookup is handed on to the encoder as an error.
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

}  // namespace handlers

using namespace handlers;

json::object ItemEntry(const Deps& deps, const std::string& drive_id, const drives::FileInfo& fi,
                       const std::string& time_format) {
  // Made anew for each call, so owner names found for one item are not carried over to the next
  // through it; for many items EntryOf with a shared Names avoids that.
  Names names(deps);
  return EntryOf(drive_id, fi, names, time_format);
}

std::optional<Target> ResolveTarget(tree::Context& c, const WrapperDeps& d) {
  Target t;
  if (!ResolveTargetInto(c, d, t)) return std::nullopt;
  return t;
}

// On false the refusal is written and t may be half filled, so it must not be used. The target may
// come from an earlier use: acl_state and root are reset first, the other members are overwritten
// on the way.
bool ResolveTargetInto(tree::Context& c, const WrapperDeps& d, Target& t) {
  const Filters& f_ = *d.filters;
  t.acl_state.reset();
  t.root = {};
  if (!f_.MustGetDriveInto(c, t.drive, {.active_only = true})) return false;
  const drives::Drive* drive = &t.drive;
  // The drive must be the one the route's permission filter checked: the same id (the
  // same text, as nearly always, or another spelling of it).
  if (const std::string_view asked_text = c.ParamView("driveId"); asked_text != drive->id) {
    auto asked = tvorm::ParseUuid(asked_text);
    auto got = tvorm::ParseUuid(drive->id);
    if (!asked || !got || *asked != *got) {
      pellix::Error cause(fmt::format("drive {} resolved for the route's drive {}", drive->id, asked_text));
      f_.AbortWithError(c, 403, "invalid path", &cause);
      return false;
    }
  }
  // Only a status known to be "suspended" refuses; a pool whose status cannot be learnt lets the
  // request through.
  if (const std::string& pool = drive->StoragePoolID(); !pool.empty() && d.pool_status) {
    if (auto status = d.pool_status(pool); status && *status == "suspended") {
      pellix::Error cause(fmt::format("storage pool {} is suspended", pool));
      f_.AbortWithErrorCode(c, 403, "E_POOL_SUSPENDED", "Forbidden", &cause);
      return false;
    }
  }
  const Query q = ParseQuery(c.Req);
  // An isolated shared drive stays open for requests on its trash other than POST: a GET with
  // rootType=trash passes, while a POST with it, or a GET without it, gets 403.
  if (d.nfs_check && drive->IsSharedDrive() && drive->nfs_isolated &&
      !(q.Get("rootType") == "trash" && c.Req.method != "POST")) {
    pellix::Error cause(fmt::format("shared drive {} is isolated for NFS", drive->id));
    f_.AbortWithErrorCode(c, 403, "E_DRIVE_NFS_ISOLATED", "Forbidden", &cause);
    return false;
  }
  // The router decoded the path once; the in-drive path was encoded once more inside it.
  auto decoded = api::DecodeFilePathParam(c.Param("filePath"));
  if (!decoded) {
    f_.AbortWithError(c, 400, "invalid file path", &decoded.error());
    return false;
  }
  // An empty id is not refused here; handlers that need a user, such as PostFile and
  // DownloadFiles, test for it themselves.
  t.user_id = brevane::service::http::auth::tavos::UserRef(c.Req).UniqueID;
  if (q.Has("snapshotId")) {
    if (drive->IsSharedDrive()) {
      auto manager = utils::CheckManager(c.Req.ctx, *d.db, t.user_id);
      if (!manager) {
        f_.AbortWithInternalError(c, 500, "check manager for snapshot file access failed", &manager.error());
        return false;
      }
      if (!*manager) {
        pellix::Error cause("non admin user try to access snapshot files in shared drive");
        f_.AbortWithInternalError(c, 403, "non admin user try to access snapshot files in shared drive", &cause);
        return false;
      }
    }
    // An empty snapshot_id means live data everywhere else, so "snapshotId=" with no value is
    // refused below rather than quietly answered from the live files.
    t.root.snapshot_id = q.Get("snapshotId");
    // A snapshot id becomes one folder name: nothing that could climb out of the
    // snapshots' folder.
    if (t.root.snapshot_id.empty() || t.root.snapshot_id.find('/') != std::string::npos ||
        t.root.snapshot_id == "." || t.root.snapshot_id == "..") {
      pellix::Error cause(fmt::format("snapshot id {:?}", t.root.snapshot_id));
      f_.AbortWithError(c, 403, "invalid path", &cause);
      return false;
    }
  }
  t.root.is_trash = q.Get("rootType") == "trash";
  // The slash put in front makes the path absolute, which Rel, ParentOf and the comparisons with
  // "/" depend on.
  t.path = pellix::path::Clean("/" + *decoded);
  return true;
}

// Without a source the returned function is itself empty, so it has to be tested before a call.
// Otherwise it shares ownership of the source and can outlive the caller's pointer.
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
  // Checked once while the routes are built, so incomplete dependencies show up then and not
  // during a request. The pointer itself must not be null.
  pellix::MustHave(deps->Check());
  auto api = std::make_shared<const API>(std::move(deps));
  // Each handler holds a share of the API object, which therefore lives as long as any of them
  // does.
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
  // GetStreaming takes an extra flag and does not fit bind; true asks for the playlist, false for
  // the media file.
  h[{"files", "GetStreamingVodM3u8"}] = api->Wrap([api](tree::Context& c, Target& t) { api->GetStreaming(c, t, true); });
  h[{"files", "GetStreamingMediaMP4"}] = api->Wrap([api](tree::Context& c, Target& t) { api->GetStreaming(c, t, false); });
  h[{"files", "ListFileActivities"}] =
      api->WrapWithoutNFSCheck([api](tree::Context& c, Target& t) { api->ListFileActivities(c, t); });
  h[{"files", "RestoreFile"}] = bind(&API::RestoreFile);
  return h;
}

}  // namespace tavix::api::files
