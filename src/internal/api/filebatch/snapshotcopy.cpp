// Copying items out of a WORM drive's snapshot into a new wrapper folder of another
// drive. Everything is checked in the request (drives, permissions, the WORM source, the
// snapshot and its items, the destination's room) before the wrapper is made; the items
// are then copied one by one as the file tasks of a background operation. The wrapper is
// removed again only when the operation cannot start.
#include "internal/api/filebatch/snapshotcopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <set>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/api/bodies.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/filebatch/answers.h"
#include "internal/api/filebatch/filebatch.h"
#include "internal/api/room.h"
#include "internal/api/wormgate.h"
#include "internal/fileactivity/client.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/clock/clock.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filebatch {

namespace json = boost::json;
namespace fio = pellix::fileio;

namespace {

// 8u << 20 is 8,388,608 bytes, the most CopySnapshotItems reads of a request body. A body that
// cannot be read under it is answered 400.
constexpr std::size_t kBodyLimit = 8u << 20;
// Stored in each file task as the server's own name for the action; the client's uiAction travels
// beside it and never replaces it.
constexpr std::string_view kAction = "snapshot-items-copy";
// Names tried for the wrapper before giving up: "<name>", "<name> (1)", ...
constexpr int kWrapperNames = 10000;
// Three tries mean at most two waits, since StatSnapshotRoot does not wait after its last one.
constexpr int kRootStatAttempts = 3;

const pellix::Sentinel kFoundPoolDestination{"drive is on a found pool", pellix::Kind::kPermission};
// Of this sentinel and the next, only the text goes out, as the message of the 403 answer; the
// error code beside it tells the client which side is isolated.
const pellix::Sentinel kSnapshotSrcNFSIsolated{"source drive is in NFS isolated mode", pellix::Kind::kPermission};
const pellix::Sentinel kSnapshotDstNFSIsolated{"destination drive is in NFS isolated mode", pellix::Kind::kPermission};

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// A required text member: present, a text, not blank.
std::string Rooted(std::string_view p) { return pellix::path::Clean("/" + std::string(p)); }

// The last element of a rooted, cleaned path; "/" for the root.
std::string BaseOf(std::string_view p) {
  // Cleaning first matters because a trailing slash would leave an empty last element.
  // "/docs/a.txt" has its last slash at index 5, so substr(6) gives "a.txt".
  const std::string clean = Rooted(p);
  if (clean == "/") return clean;
  return clean.substr(clean.rfind('/') + 1);
}

// A dir of "/" gives "//name" before cleaning, and Rooted brings that back to "/name", so callers
// need no special case for the drive's root.
std::string JoinRooted(std::string_view dir, std::string_view name) {
  return Rooted(std::string(dir) + "/" + std::string(name));
}

// The data folder of a drive, or of one of its snapshots.
std::string DataRootOf(const drives::Drive& d, const std::string& snapshot_id = {}) {
  // The id is set on a copy, so the drive's own path keeps pointing at the live data and later
  // calls without an id are unaffected.
  auto dp = d.DrivePath()->Copy();
  if (!snapshot_id.empty()) dp->SetSnapshotID(snapshot_id);
  return dp->GetDataPath("").RootDir();
}
// Gives the form used in file tasks and their results, while DataRootOf gives the folder on disk
// that the file operations work beneath. Both must be called with the same snapshot id to speak of
// the same item.
std::string WebPath(const drives::Drive& d, std::string_view path, const std::string& snapshot_id = {}) {
  auto dp = d.DrivePath()->Copy();
  if (!snapshot_id.empty()) dp->SetSnapshotID(snapshot_id);
  return tvpath::URLPath(dp->GetDataPath(Rooted(path)));
}

// One item, resolved before anything is written.
struct ResolvedItem {
  std::string task_id;
  std::string path;      // as sent
  std::string url;       // web path inside the snapshot
  std::string base;      // the name it gets in the wrapper
  // Taken from an fstat that does not follow a final link, so a link to a folder counts as no
  // folder.
  bool is_dir = false;
};

// Makes `name` in the folder `parent_rel` beneath `root` (parents made as needed), or the
// first free "<name> (n)". Gives the in-root path of what was made.
pellix::Result<std::string> MkdirWithRename(int root, const std::string& parent_rel, const std::string& name,
                                            std::optional<uid_t> owner) {
  fio::MkdirAllOptions opts;
  // A group of -1 leaves the group as it is; only the user is changed.
  if (owner) opts.owner = std::pair<uid_t, gid_t>(*owner, static_cast<gid_t>(-1));
  // The beneath calls take a path without its leading slash: "/restored/here" becomes
  // "restored/here", and the root becomes the empty path.
  const std::string rel = parent_rel == "/" ? "" : parent_rel.substr(1);
  PX_ASSIGN_OR_RETURN(auto parent, fio::MkdirAllBeneath(root, rel, 0755, opts));
  // Making the folder is itself the test for a free name. Looking first and making afterwards
  // would let two requests pick the same name; here mkdirat gives EEXIST to the later one, which
  // moves on to the next number. The names run from "<name>" to "<name> (9999)".
  for (int n = 0; n < kWrapperNames; ++n) {
    const std::string candidate = n == 0 ? name : fmt::format("{} ({})", name, n);
    if (::mkdirat(parent.get(), candidate.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return pellix::Failf("create folder {}: {}", candidate, std::strerror(errno));
    }
    // Without AT_SYMLINK_NOFOLLOW, a link put in the folder's place in the meantime would have its
    // target's owner changed.
    if (owner && ::fchownat(parent.get(), candidate.c_str(), *owner, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) {
      // Kept before unlinkat, which may overwrite errno; the message must tell why the owner could
      // not be set.
      const int err = errno;
      (void)::unlinkat(parent.get(), candidate.c_str(), AT_REMOVEDIR);  // empty: just made
      return pellix::Failf("set owner of {}: {}", candidate, std::strerror(err));
    }
    return JoinRooted(parent_rel, candidate);
  }
  return pellix::Fail(pellix::Error(fileops::kNoFreeName, fmt::format("no free name for {}", name)));
}

// Whether the snapshot's data folder is there; tried a few times (a snapshot that was
// just taken may still be appearing).
pellix::Status StatSnapshotRoot(const pellix::Context& ctx, const std::string& root) {
  pellix::clock::Backoff backoff({}, pellix::clock::System());
  pellix::Status last;
  for (int attempt = 0; attempt < kRootStatAttempts; ++attempt) {
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0) {
      // Something that exists but is no folder will not turn into one by waiting, so this ends at
      // once, with the same kNotFound as a missing snapshot.
      if (S_ISDIR(st.st_mode)) return pellix::Ok();
      return pellix::Fail(pellix::Error(pellix::kNotFound, "snapshot root is no folder"));
    }
    const int err = errno;
    // The kind decides the caller's answer: kNotFound becomes 404, anything else 500. Both are
    // tried again while attempts are left.
    last = err == ENOENT || err == ENOTDIR ? pellix::Fail(pellix::Error(pellix::kNotFound, std::strerror(err)))
                                           : pellix::Failf("stat {}: {}", root, std::strerror(err));
    if (attempt + 1 == kRootStatAttempts) break;
    auto wait = backoff.Next();
    // A backoff with no further wait, or a sleep that reports false, ends the tries early. `last`
    // holds a real error by then, because this point is reached only after a failed stat.
    if (!wait || !ctx.SleepFor(*wait)) break;
  }
  return last;
}

}  // namespace

// Boost.JSON finds this overload when it converts an element of "items", and an exception is how
// such a converter refuses a value.
SnapshotItemsCopyItemReq tag_invoke(const json::value_to_tag<SnapshotItemsCopyItemReq>&, const json::value& v) {
  if (!v.is_object()) throw std::invalid_argument("an item is no object");
  SnapshotItemsCopyItemReq i;
  ReadMembersLenient(v.as_object(), i);
  return i;
}

pellix::Result<SnapshotItemsCopyRequest> ParseSnapshotItemsCopy(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return pellix::Fail(pellix::Error(kBadSnapshotCopyBody, "body is not a JSON object"));
  const auto& o = v.as_object();
  // Checked on the raw object because the lenient read below treats a member of the wrong kind as
  // absent, which would hide the mistake for an optional field. A null passes and counts as not
  // given.
  if (const auto* ui = o.if_contains("uiAction"); ui && !ui->is_null() && !ui->is_string()) {
    return pellix::Fail(pellix::Error(kBadSnapshotCopyBody, "uiAction is no text"));
  }
  SnapshotItemsCopyReq q;
  ReadMembersLenient(o, q);
  // Gives the value back unchanged: blanks around it are not cut, since they may belong to a path.
  // The key is named in the error, which is passed on as the cause while the client reads "invalid
  // parameters".
  auto required = [](const std::string& value, std::string_view key) -> pellix::Result<std::string> {
    if (Blank(value)) return pellix::Fail(pellix::Error(kBadSnapshotCopyBody, fmt::format("{} is required", key)));
    return value;
  };
  SnapshotItemsCopyRequest r;
  PX_ASSIGN_OR_RETURN(r.async_id, required(q.asyncId, "asyncId"));
  // The parse is a check and its result is dropped; the id is kept in the client's own spelling.
  if (!tvorm::ParseUuid(r.async_id)) return pellix::Fail(pellix::Error(kBadSnapshotCopyBody, "asyncId is no UUID"));
  r.ui_action = q.uiAction;
  PX_ASSIGN_OR_RETURN(r.src_drive_id, required(q.srcDriveId, "srcDriveId"));
  PX_ASSIGN_OR_RETURN(r.snapshot_id, required(q.snapshotId, "snapshotId"));
  PX_ASSIGN_OR_RETURN(r.dst_drive_id, required(q.dstDriveId, "dstDriveId"));
  PX_ASSIGN_OR_RETURN(r.dst_path, required(q.dstPath, "dstPath"));
  if (q.items.empty()) return pellix::Fail(pellix::Error(kBadSnapshotCopyBody, "items is required"));
  for (auto& item : q.items) {
    SnapshotItemsCopyItem i;
    PX_ASSIGN_OR_RETURN(i.path, required(item.path, "path"));
    if (item.taskId.empty()) return pellix::Fail(pellix::Error(kBadSnapshotCopyBody, "taskId is required"));
    i.task_id = std::move(item.taskId);
    r.items.push_back(std::move(i));
  }
  return r;
}

pellix::Status ValidateSnapshotItemsCopy(const SnapshotItemsCopyRequest& r) {
  // A snapshot id names one folder of the drive's snapshot folder, never a way out of it.
  const std::string& id = r.snapshot_id;
  // DataRootOf builds a folder path from this id. A NUL is refused too, because stat takes a C
  // string and would stop there, looking at another path than the one checked. An empty id has
  // already been refused by ParseSnapshotItemsCopy.
  if (id == "." || id == ".." || id.find('/') != std::string::npos || id.find('\0') != std::string::npos) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid snapshotId"));
  }
  std::set<std::string> tasks;
  for (const auto& i : r.items) {
    // insert().second is false when the id is already in the set. Ids must differ because
    // RunFileTask is told which task to run by the operation's id and this one.
    if (!tasks.insert(i.task_id).second) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "duplicate taskId in request"));
    // Uses the same Rooted that later opens and copies the item, so the check and the work agree
    // on what a path means. "/" and "//" are caught alike.
    if (Rooted(i.path) == "/") {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("item path resolves to drive root: {:?}", i.path)));
    }
  }
  return pellix::Ok();
}

std::string SanitizeFolderSegment(std::string_view text) {
  static constexpr std::string_view kBad = "\"\\/:|<>*?";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, UTF-8 bytes from 128 up would be negative and fall under the "< 32"
    // test; as unsigned they pass through, and "Ünïcode" stays whole.
    const auto u = static_cast<unsigned char>(ch);
    out.push_back(u < 32 || u == 127 || kBad.find(ch) != std::string_view::npos ? '_' : ch);
  }
  // Control characters are "_" by now, so a leading tab stays as "_" while spaces are cut. "
  // padded  " has its first kept character at 2 and its last at 7, giving substr(2, 6).
  const auto first = out.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "drive";
  out = out.substr(first, out.find_last_not_of(" \t\r\n\v\f") - first + 1);
  // A name of dots alone could mean the folder itself or its parent. ". ." is kept, as the space
  // between makes it an ordinary name.
  if (out.find_first_not_of('.') == std::string::npos) return "drive";
  return out;
}

std::string SnapshotCopyWrapperBaseName(std::string_view drive_name, std::chrono::system_clock::time_point at) {
  // Whole seconds only: two copies of one drive within the same second get the same base name, and
  // MkdirWithRename then numbers the later one.
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0, so March 2026 is held as 126 and 2 and written
  // "2026-03". The time uses hyphens because the colon is among the characters cleaned out of
  // folder names.
  return fmt::format("Snapshot_{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", SanitizeFolderSegment(drive_name),
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Every refusal answers and returns at once, so the order of the checks decides which error a
// request with several faults gets. Nothing is written to the destination before MkdirWithRename,
// and a new check belongs above it, where it has no wrapper to take away.
void FileBatch::CopySnapshotItems(tree::Context& c) {
  // Read before the checks, so the wrapper carries the time the request came in, however long the
  // sizes take to add up.
  const auto now = deps_.now ? deps_.now() : std::chrono::system_clock::now();
  auto body = c.Req.ReadAll(kBodyLimit);
  if (!body) return abort_.AbortWithError(c, 400, "invalid parameters", &body.error());
  auto req = ParseSnapshotItemsCopy(*body);
  if (!req) return abort_.AbortWithError(c, 400, "invalid parameters", &req.error());
  if (auto st = ValidateSnapshotItemsCopy(*req); !st) return abort_.AbortWithError(c, 400, st.error().message(), nullptr);
  const auto login = LoginUser(c);
  if (!login) return;
  const std::string user_id = *login;
  const auto& ctx = c.Req.ctx;

  auto src = deps_.drives->GetDrive(ctx, req->src_drive_id);
  if (!src) return abort_.AbortWithError(c, 404, "source drive not found", &src.error());
  auto dst = deps_.drives->GetDrive(ctx, req->dst_drive_id);
  if (!dst) return abort_.AbortWithError(c, 404, "destination drive not found", &dst.error());
  const drives::Drive& s = *src;
  const drives::Drive& d = *dst;

  if (d.IsSharedDrive() && deps_.filters && deps_.filters->CheckSharedDrivesOnFoundPoolByIDs(ctx, {d.id})) {
    pellix::Error cause(kFoundPoolDestination);
    return abort_.AbortWithErrorCode(c, 403, "E_POOL_READ_ONLY", "Forbidden", &cause);
  }
  // Shared and USB drives need the upload permission; a personal drive must be the
  // caller's own (the permission check's owner rule).
  {
    // This owner is a yes or no about the user and lives only in these braces; the later one is
    // the uid given to new files. With no identity_owner set, the user counts as not being the
    // owner.
    auto owner = deps_.identity_owner ? deps_.identity_owner(user_id) : pellix::Result<bool>(false);
    if (!owner) return abort_.AbortWithInternalError(c, 500, "check destination drive permission failed", &owner.error());
    const model::Permission perms[] = {model::kPermissionUploadFiles};
    auto ok = deps_.drives->CheckUserPermission(ctx, user_id, d.id, *owner, perms);
    if (!ok) return abort_.AbortWithInternalError(c, 500, "check destination drive permission failed", &ok.error());
    if (!*ok) return abort_.AbortWithError(c, 403, "missing destination drive permission", nullptr);
  }
  // Two results in one: a failed lookup is a 500, a plain "no" is the client's mistake and a 400.
  auto worm = IsWormDrive(ctx, *deps_.db, s.id);
  if (!worm) return abort_.AbortWithInternalError(c, 500, "check worm config failed", &worm.error());
  if (!*worm) return abort_.AbortWithErrorCode(c, 400, "E_WORM_NOT_ENABLED", "drive is not WORM-enabled", nullptr);
  if (s.IsSharedDrive() && s.nfs_isolated) {
    return abort_.AbortWithErrorCode(c, 403, "E_SRC_NFS_ISOLATED", kSnapshotSrcNFSIsolated.text(), nullptr);
  }
  if (d.IsSharedDrive() && d.nfs_isolated) {
    return abort_.AbortWithErrorCode(c, 403, "E_DST_NFS_ISOLATED", kSnapshotDstNFSIsolated.text(), nullptr);
  }
  // Fetched while nothing is written yet, so a failure here leaves no trace; it is needed below to
  // find the uid for the new files.
  auto user_name = UserName(ctx, user_id);
  if (!user_name) return abort_.AbortWithInternalError(c, 500, "get username failed", &user_name.error());

  // The snapshot and its items, resolved beneath the snapshot's data folder.
  const std::string snap_root = DataRootOf(s, req->snapshot_id);
  if (auto st = StatSnapshotRoot(ctx, snap_root); !st) {
    if (pellix::Is(st.error(), pellix::kNotFound)) return abort_.AbortWithError(c, 404, "snapshot not found", &st.error());
    return abort_.AbortWithInternalError(c, 500, "stat snapshot root failed", &st.error());
  }
  // One descriptor serves the whole loop, so the items are all resolved beneath the same folder
  // even if its path is renamed meanwhile.
  auto root_fd = fio::OpenRoot(snap_root);
  if (!root_fd) return abort_.AbortWithInternalError(c, 500, "stat snapshot root failed", &root_fd.error());
  std::vector<ResolvedItem> items;
  std::int64_t total = 0;
  for (const auto& i : req->items) {
    const std::string rooted = Rooted(i.path);
    // O_PATH gives a descriptor good enough for fstat without opening the content. Together with
    // O_NOFOLLOW it opens a final link itself, so such an item passes here and is left to the copy
    // to judge.
    auto fd = fio::OpenBeneath(root_fd->get(), rooted.substr(1), O_PATH | O_NOFOLLOW, fio::Links::kInside);
    struct stat st {};
    // A failed fstat is put into fd, so the branch below handles both failures in one place.
    if (fd && ::fstat(fd->get(), &st) != 0) fd = pellix::Fail(pellix::Errorf("stat {}: {}", rooted, std::strerror(errno)));
    if (!fd) {
      // The cause gets the path as the client sent it, while the kind is still read from the
      // unwrapped error.
      pellix::Error cause = pellix::Wrapf(fd.error(), "{}", i.path);
      if (pellix::Is(fd.error(), pellix::kNotFound)) {
        return abort_.AbortWithError(c, 404, "snapshot item not found", &cause);
      }
      // A link on the way that leaves the snapshot is refused, never followed.
      if (pellix::Is(fd.error(), fio::kOutsideRoot) || pellix::Is(fd.error(), fio::kLinkRefused)) {
        return abort_.AbortWithError(c, 403, "invalid path", &cause);
      }
      return abort_.AbortWithInternalError(c, 500, "stat snapshot item failed", &cause);
    }
    auto size = fileops::Size(ctx, {snap_root, rooted, fileops::Area::kSnapshot});
    if (!size) return abort_.AbortWithInternalError(c, 500, "get size failed", &size.error());
    // An item sent twice, or lying inside another, adds its size each time, because each task
    // makes its own copy.
    total += *size;
    items.push_back({.task_id = i.task_id,
                     .path = i.path,
                     .url = WebPath(s, rooted, req->snapshot_id),
                     .base = BaseOf(i.path),
                     .is_dir = S_ISDIR(st.st_mode)});
  }
  // The room of every item is held until the operation ends, as every writer into the
  // drive holds it.
  auto held = std::make_shared<room::Hold>();
  // When this is false no room is asked for and `held` stays empty. It also sets share_extents in
  // the copy below: sharing is allowed only where the room is not counted.
  const bool counted = deps_.room && d.type != drives::kDriveTypeUSB;
  if (counted) {
    auto room = HoldRoom(ctx, *deps_.room, d.DrivePath()->String(), total);
    if (!room) {
      if (pellix::Is(room.error(), kInsufficientSpace)) {
        return abort_.AbortWithErrorCode(c, 507, "E_INSUFFICIENT_SPACE", "no space left on device", &room.error());
      }
      if (pellix::Is(room.error(), kInsufficientDiskQuota)) {
        pellix::Error cause("destination drive has no enough space");
        return abort_.AbortWithErrorCode(c, 403, "ErrInsufficientDiskQuota", "insufficient disk quota", &cause);
      }
      return abort_.AbortWithInternalError(c, 500, "check quota failed", &room.error());
    }
    *held = std::move(*room);
  }

  // The wrapper: beneath the destination's data folder, never through a link.
  const std::string dst_root = DataRootOf(d);
  std::optional<uid_t> owner;
  // Left empty where the drive has no file owners or no lookup is set; MkdirWithRename then skips
  // the change of owner.
  if (!d.file_owner_not_supported && deps_.uid_of) owner = deps_.uid_of(*user_name);
  auto dst_fd = fio::OpenRoot(dst_root);
  // A failed open is turned into the same result type, so the tests below cover opening the root
  // and making the folder together.
  auto wrapper = dst_fd ? MkdirWithRename(dst_fd->get(), Rooted(req->dst_path),
                                          SnapshotCopyWrapperBaseName(s.name, now), owner)
                        : pellix::Result<std::string>(pellix::Fail(dst_fd.error()));
  // A link, a plain file or a way out in dstPath comes from the request, so it is a 403 and not a
  // server failure.
  if (!wrapper && (pellix::Is(wrapper.error(), fio::kLinkRefused) || pellix::Is(wrapper.error(), fio::kNotDir) ||
                   pellix::Is(wrapper.error(), fio::kOutsideRoot))) {
    return abort_.AbortWithError(c, 403, "invalid path", &wrapper.error());
  }
  if (!wrapper) return abort_.AbortWithInternalError(c, 500, "create wrapper folder failed", &wrapper.error());
  // The path actually made, with its number if it got one. Everything below must use it and not
  // the base name.
  const std::string wrapper_path = *wrapper;
  if (deps_.acl_follow_up && tvorm::ParseUuid(d.id)) {
    deps_.acl_follow_up(ctx, d, {.path = wrapper_path, .is_dir = true, .plan = {{wrapper_path, true, fileops::PlanAction::kReset}}});
  }
  const std::string wrapper_full = d.OSPath({}, wrapper_path);
  if (deps_.activity) deps_.activity->ReportCreate(user_id, wrapper_full);
  if (deps_.resource_created) deps_.resource_created(wrapper_full);

  // The target named here is the planned one. If the name is taken, the copy ends under another,
  // and the task's result carries the real path: with "/a.txt" and "/other/a.txt" both are planned
  // as "a.txt".
  std::vector<batchjobs::FileTask> tasks;
  for (const auto& i : items) {
    tasks.push_back({.task_id = i.task_id,
                     .async_id = req->async_id,
                     .action = std::string(kAction),
                     .ui_action = req->ui_action,
                     .override = false,
                     .rename = false,
                     .from = {s.id, i.url},
                     .to = batchjobs::Endpoint{d.id, WebPath(d, JoinRooted(wrapper_path, i.base))},
                     .is_dir = i.is_dir,
                     .user_id = user_id});
  }
  // Captured by value, since the handler's locals may be gone while the operation runs; `this` is
  // a bare pointer, so the FileBatch must outlive it. `held` is not used in the body: capturing it
  // keeps the room held for as long as the operation's function exists.
  auto run = [this, s, d, items, owner, user_id, wrapper_path, snap_root, dst_root, snapshot_id = req->snapshot_id,
              async_id = req->async_id, held, counted](const pellix::Context& op_ctx) {
    for (const auto& item : items) {
      // Looked at between items; within an item the copy gets a context of its own.
      if (op_ctx.Done()) return;
      const std::string to = JoinRooted(wrapper_path, item.base);
      // Captures by reference, so it must be called before RunFileTask returns; item and to end
      // with this round of the loop.
      batches_.RunFileTask(op_ctx, user_id, async_id, item.task_id, [&](const pellix::Context& tctx) {
        batchjobs::FileResult r;
        // The wrapper is new, so a taken name can come from an earlier item of the same request.
        // With rename on and override off, the later one gets a number and neither is lost.
        auto done = fileops::Transfer(tctx, fileops::Action::kCopy, {snap_root, Rooted(item.path), fileops::Area::kSnapshot},
                                      {dst_root, to, fileops::Area::kData},
                                      {.override = false, .rename = true, .owner = owner, .share_extents = !counted});
        // A failure is recorded in this task's result and the loop goes on with the next item.
        if (!done) {
          abort_.log()->Error("snapshot item copy failed ({} -> {}): {}", item.url, d.OSPath({}, to), done.error());
          std::string code = ToErrCode(done.error());
          r.failed.push_back({item.url, done.error(), std::move(code)});
          return r;
        }
        if (deps_.acl_follow_up && tvorm::ParseUuid(d.id)) deps_.acl_follow_up(tctx, d, *done);
        // Built from done->path and not from `to`, which is wrong as soon as the item was renamed.
        const std::string written = d.OSPath({}, done->path);
        if (deps_.resource_created) deps_.resource_created(written);
        if (deps_.activity) deps_.activity->ReportCopiedFromSnapshot(user_id, s.id, snapshot_id, item.path, written);
        r.succeeded.push_back({item.url, WebPath(d, done->path)});
        return r;
      });
    }
  };
  auto started = batches_.Start(req->async_id, user_id, std::move(tasks), std::move(run));
  if (!started) {
    // Nothing will be copied, so the hold is ended here explicitly instead of waiting for the last
    // owner of the shared pointer to go.
    held->End(0);
    // A failed removal is only logged; the client still learns why the start failed, which is what
    // it can act on.
    if (auto st = fileops::Remove({dst_root, wrapper_path, fileops::Area::kData}); !st) {
      abort_.log()->Warn("failed to remove orphaned snapshot copy wrapper {:?}: {}", wrapper_full, st.error());
    }
    if (pellix::Is(started.error(), batchjobs::kAlreadyExists)) {
      return abort_.AbortWithError(c, 409, "operation already exists", &started.error());
    }
    if (pellix::Is(started.error(), batchjobs::kBusy)) {
      return abort_.AbortWithError(c, 429, "too many running operations", &started.error());
    }
    return abort_.AbortWithInternalError(c, 500, "start batch operation", &started.error());
  }
  // 202 means the copy was accepted, not finished. Failures of single items show up in their tasks
  // and never in this answer.
  c.JSON(202, pellix::http::router::ToAnswer(SnapshotCopyAnswer{.dstDriveId = d.id, .wrapperPath = wrapper_path}));
}

}  // namespace tavix::api::filebatch
