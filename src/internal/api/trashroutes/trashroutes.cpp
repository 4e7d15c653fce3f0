/*
 * Lists, restores and purges what lies in the trash of personal and shared drives, and reads live
 * files and folders as resources in the same shape. Each handler first gets the caller from
 * CallerOf, then has Item parse the route's path and check the caller's rights. Both answer the
 * request themselves when they fail, so a handler just returns. The work on disk goes through
 * descriptors opened beneath the drive's root, with entries rendered by TrashEntry from a status
 * and the deletion attributes TagsOf reads. Events, activity records and hooks follow only after a
 * move or removal has succeeded.
 */
#include "internal/api/trashroutes/trashroutes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <optional>
#include <set>

#include "internal/acl/gate.h"
#include "internal/api/trashroutes/answers.h"
#include "internal/api/caller.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/urlpath.h"
#include "internal/api/wormgate.h"
#include "internal/drives/fileinfo.h"
#include "internal/fileclass/fileclass.h"
#include "internal/fileactivity/client.h"
#include "internal/fileops/fileops.h"
#include "internal/utils/lookups.h"
#include "internal/xattr/xattr.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/responses/responses.h"
#include "pellix/path/path.h"
#include "pkg/osext/readdir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::trashroutes {
namespace {

namespace fio = pellix::fileio;
namespace json = boost::json;
using pellix::http::router::Context;

// The path without its leading slash, as the calls that open beneath a root take it: "/a/b" gives
// "a/b", and the root gives the empty text, which callers test for.
std::string Rel(const std::string& path) {
  std::string clean = pellix::path::Clean("/" + path);
  return clean == "/" ? std::string() : clean.substr(1);
}

// "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, so a climb has to stop on
// Rel() being empty.
std::string Parent(const std::string& path) {
  std::string clean = pellix::path::Clean("/" + path);
  const auto slash = clean.rfind('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

// The last name of the path: "/a/b" gives "b", the root gives the empty text.
std::string Base(const std::string& path) {
  std::string clean = pellix::path::Clean("/" + path);
  return clean.substr(clean.rfind('/') + 1);
}

// The item as an O_PATH descriptor beneath its root, never following the item itself.
pellix::Result<fio::UniqueFd> OpenItem(const std::string& root_dir, const std::string& path, struct stat* st) {
  PX_ASSIGN_OR_RETURN(auto root, fio::OpenRoot(root_dir));
  const std::string rel = Rel(std::string(path));
  const auto slash = rel.rfind('/');
  // The folder part may pass through links that stay inside the root, but the last name is opened
  // with kNone and O_NOFOLLOW, so a link is returned as itself. For "a/b/c" the folder is "a/b"
  // and the name "c".
  PX_ASSIGN_OR_RETURN(auto dir, fio::OpenDirBeneath(root.get(), slash == std::string::npos ? "" : rel.substr(0, slash),
                                                    fio::Links::kInside));
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  PX_ASSIGN_OR_RETURN(auto item, fio::OpenBeneath(dir.get(), name, O_PATH | O_NOFOLLOW, fio::Links::kNone));
  // Asked of the descriptor and not of the path, so status and descriptor describe the same object
  // even if the name is replaced meanwhile. On an earlier failure `st` stays as the caller set it.
  if (::fstat(item.get(), st) != 0) return pellix::Failf("stat {}: {}", path, std::strerror(errno));
  return item;
}

// The caller and their account name; answers and fails on the way.
struct Caller {
  AuthUser auth;
  std::string username;
};

pellix::Result<Caller> CallerOf(Context& c, const Deps& d) {
  PX_ASSIGN_OR_RETURN(auto auth, StorageAndCaller(c, d.storage_ready));
  PX_ASSIGN_OR_RETURN(auto username, CallerUserName(c, *d.db, d.log, auth));
  return Caller{auth, std::move(username)};
}

// A plain 403 that also carries a code in its data, so that a client can tell a read-only pool
// from an isolated drive.
void CodedForbidden(Context& c, std::string_view code) {
  pellix::http::responses::BaseResponse body;
  body.type = std::string(pellix::http::responses::kSingle);
  body.err = pellix::http::responses::Error{"Forbidden", {}, json::object{{"code", code}}};
  c.JSON(403, std::move(body));
}

// kRestoreOver: a restore that replaces what holds the item's name.
enum class Op { kList, kRestore, kRestoreOver, kDelete };

// On a drive under advanced ACLs, whether the caller may do `op` on the trash item (the
// composed descriptors decide); nullopt where the drive's roles decide. A migration in
// progress refuses changes; a failure refuses.
std::optional<bool> TrashACLAllows(Context& c, const Deps& d, const Caller& caller, const std::string& drive_id,
                                   const tvpath::DriveFilePath& item, Op op) {
  // No gate configured, or an id that is no UUID: the question goes back to the drive's roles.
  if (!d.acl) return std::nullopt;
  auto id = tvorm::ParseUuid(drive_id);
  if (!id) return std::nullopt;
  tavix::acl::Gate gate(*d.acl);
  tavix::acl::GateRequest r;
  // Restoring needs the delete right as well, since it takes the item out of the trash.
  const std::uint32_t mask = op == Op::kList ? tavix::acl::kGateRead : tavix::acl::ntacl::kDelete;
  auto st = gate.RequireTrash(c.Req.ctx, r, *id, caller.auth.unique_id, item.FilePath(), mask);
  // The mode is looked at before the verdict: on an unmanaged drive the roles decide, whatever
  // RequireTrash returned. If the mode could not be found out, the verdict below stands, and a
  // failure becomes false, which Item answers with 403 and not 500.
  if (r.mode && !r.mode->managed) return std::nullopt;
  if (!st) d.log->Warn("trash acl check of {} for {}: {}", item.FilePath(), caller.username, st.error());
  return static_cast<bool>(st);
}

// The trash item the route names, its drive checked for the caller: a personal drive
// is served to its owner or a manager; a shared drive needs the view permission to be
// listed, and the delete permission and a pool that is not a found one to be changed
// (and, to restore, no NFS isolation). Answers and fails on the way.
pellix::Result<tvpath::DriveFilePath> Item(Context& c, const Deps& d, const Caller& caller, Op op) {
  const std::string url = c.Req.vars["urlPath"];
  auto item = ParseURLPath(c.Req.ctx, *d.drives, caller.username, url);
  if (!item) {
    d.log->Warn("invalid path: {}", url);
    c.BadRequest(item.error());
    return pellix::Fail(item.error());
  }
  auto dp = item->GetDrivePath();
  // Snapshots are refused even where the path names a trash, and so are drives that are neither
  // personal nor shared.
  if (!item->IsTrash() || item->IsSnapshot() || !(dp->IsShared() || dp->IsPersonal())) {
    d.log->Warn("trash path which is not in mydrive or shared drive: {}", url);
    c.Forbidden();
    return pellix::Fail(kAccessProhibited);
  }
  // The drive's folder is compared with the SafeSegment form of the account name, not the raw
  // name. Only when they differ is the manager lookup made, and a failed lookup is a 500, not a
  // refusal.
  if (dp->IsPersonal() && dp->DirName() != pellix::path::SafeSegment(caller.username)) {
    auto manager = utils::CheckManager(c.Req.ctx, *d.db, caller.auth.unique_id);
    if (!manager) {
      c.InternalError(manager.error());
      return pellix::Fail(manager.error());
    }
    if (!*manager) {
      c.Forbidden();
      return pellix::Fail(kAccessProhibited);
    }
  }
  if (dp->IsShared()) {
    const std::string name = dp->DriveName();
    // Listing stays possible on a found pool; the check is for changes alone.
    if (op != Op::kList && d.filters && d.filters->CheckSharedDriveOnFoundPoolByName(c.Req.ctx, name)) {
      CodedForbidden(c, "E_POOL_READ_ONLY");
      return pellix::Fail(kAccessProhibited);
    }
    auto id = d.drives->GetSharedDriveIDByName(c.Req.ctx, name);
    // Starts as the lookup's error or as a placeholder false. With an id, one of the two branches
    // below overwrites it, so an error that is still here means the drive was not resolved, or the
    // role check failed, and gives 500.
    pellix::Result<bool> allowed = id ? pellix::Result<bool>(false) : pellix::Result<bool>(pellix::Fail(id.error()));
    std::optional<bool> by_acl = id ? TrashACLAllows(c, d, caller, *id, *item, op) : std::nullopt;
    // An ACL verdict replaces the roles altogether: a refusal here is not softened by a role that
    // would allow it.
    if (id && by_acl) {
      allowed = *by_acl;
    } else if (id) {
      // As with the ACL mask, restoring asks for the delete permission, not just the view one.
      model::Permission perms[] = {op == Op::kList ? model::kPermissionViewFiles : model::kPermissionDeleteFiles};
      allowed = d.drives->CheckUserPermission(c.Req.ctx, caller.auth.unique_id, *id, caller.auth.is_owner, perms);
    }
    if (!allowed) {
      d.log->Error("check shared drive permission err: {}", allowed.error());
      c.InternalError(allowed.error());
      return pellix::Fail(allowed.error());
    }
    if (!*allowed) {
      d.log->Warn("user {} don't have shared drive {} permission", caller.username, name);
      c.Forbidden();
      return pellix::Fail(kAccessProhibited);
    }
    // A plain restore passes by this gate, as it neither purges nor replaces anything. That is why
    // the handler must pass kRestoreOver when the override is set.
    if (op == Op::kDelete || op == Op::kRestoreOver) {
      // Purging or replacing an item of a retention drive waits for its ledger.
      if (auto gate = WormGate(c.Req.ctx, *d.db, *id); !gate) {
        // An unavailable ledger is a passing state and is answered with 503; any other failure of
        // the gate is a 500.
        if (!pellix::Is(gate.error(), kWormStatusUnavailable)) {
          d.log->Error("check worm config failed: {}", gate.error());
          c.InternalError(gate.error());
          return pellix::Fail(gate.error());
        }
        d.log->Warn("{}: {}", url, gate.error());
        pellix::http::responses::BaseResponse body;
        body.type = std::string(pellix::http::responses::kSingle);
        body.err = pellix::http::responses::Error{std::string(kWormStatusUnavailable.text()), {}, std::nullopt};
        c.JSON(503, std::move(body));
        return pellix::Fail(gate.error());
      }
    }
    // Comes after the permission check, so a caller without rights gets the plain 403 and does not
    // learn that the drive is isolated.
    if (op == Op::kRestore || op == Op::kRestoreOver) {
      auto isolated = d.drives->IsSharedDriveNFSIsolated(c.Req.ctx, name);
      if (!isolated) {
        d.log->Error("failed to check NFS isolation for shared drive: {}", isolated.error());
        c.InternalError(isolated.error());
        return pellix::Fail(isolated.error());
      }
      if (*isolated) {
        CodedForbidden(c, "E_DRIVE_NFS_ISOLATED");
        return pellix::Fail(kAccessProhibited);
      }
    }
  }
  return *item;
}

// Whether the folder holds at least one entry; fails when it cannot be read.
pellix::Result<bool> HoldsSomething(const pellix::Context& ctx, const std::string& folder) {
  bool any = false;
  // Returning false ends the reading at the first entry, so a very full trash costs no more than
  // one with a single item.
  PX_TRY(osext::ReadDir(ctx, folder, [&](const osext::DirEntry&) {
    any = true;
    return false;
  }));
  return any;
}

// The caller's active shared drives whose trash holds something, in the manager's order:
// drives on a suspended pool are left out; a drive that stays encrypted is listed without
// its trash being read (it cannot be while locked).
void GetSharedTrashcans(Context& c, const Deps& d, const Caller& caller) {
  if (!d.shared_drives) return c.InternalError(pellix::Errorf("no shared-drive manager"));
  auto drives = d.shared_drives(c.Req.ctx, caller.auth.id);
  if (!drives) {
    d.log->Error("get shared drives from db err: {}", drives.error());
    return c.InternalError(drives.error());
  }
  // Stays empty when no source is set or the fetch fails. Then no drive is taken for suspended and
  // all go on to the checks below; a drive whose pool is not in the map is treated the same way.
  std::map<std::string, std::string> statuses;
  if (d.pool_statuses) {
    if (auto got = d.pool_statuses()) {
      statuses = std::move(*got);
    } else {
      d.log->Warn("failed to fetch pool statuses for trashcan filter, falling back: {}", got.error());
    }
  }
  json::array items;
  for (const auto& drive : *drives) {
    if (auto it = statuses.find(drive.storage_pool_id); it != statuses.end() && it->second == "suspended") continue;
    if (drive.encryption_status == model::kEncryptionUnencrypted) {
      const std::string root = tvpath::NewSharedDrivePath(drive.storage_pool_id, drive.on_disk_name)->GetTrashPath("").RootDir();
      auto held = HoldsSomething(c.Req.ctx, root);
      if (!held) {
        // One unreadable trash costs just its own drive's place in the list, while a drive that
        // cannot be rendered further down fails the whole answer.
        d.log->Warn("get shared drive resource err: {}", held.error());
        continue;
      }
      if (!*held) continue;
    }
    auto view = drive.ToDetail();
    if (!view) {
      d.log->Error("shared drive {} view err: {}", drive.name, view.error());
      return c.InternalError(view.error());
    }
    items.push_back(std::move(*view));
  }
  c.JSON(200, pellix::http::responses::NewCollectionArbitraryResponse(std::move(items)));
}

// On a drive under advanced ACLs a trash listing shows only what the caller may read.
void HideUnreadable(Context& c, const Deps& d, const Caller& caller, const tvpath::DriveFilePath& folder,
                    model::Trash& trash) {
  // Personal drives have no such filter: Item has already let in just the owner or a manager.
  if (!d.acl || !folder.GetDrivePath()->IsShared()) return;
  auto text = d.drives->GetSharedDriveIDByName(c.Req.ctx, folder.GetDrivePath()->DriveName());
  auto id = text ? tvorm::ParseUuid(*text) : pellix::Result<model::Uuid>(pellix::Fail(text.error()));
  tavix::acl::Gate gate(*d.acl);
  tavix::acl::GateRequest r;
  // The page's names are judged in one batch of composed descriptors.
  std::optional<std::set<std::string>> readable = std::set<std::string>();
  // Without an id the set stays present but empty, so nothing is shown. An absent set is the other
  // case: it means there is nothing to filter by, and the listing stays as it is.
  if (id) {
    std::vector<std::string> names;
    names.reserve(trash.items.size());
    for (const auto& t : trash.items) names.push_back(t.item.name);
    readable = gate.ReadableTrashNames(c.Req.ctx, r, *id, caller.auth.unique_id, folder.FilePath(), names);
  }
  if (!readable) return;
  std::vector<model::TrashItem> kept;
  // Counted anew from the entries that stay. The old totals would tell the caller how many entries
  // were hidden: with five files and two readable, the answer says 2.
  trash.num_dirs = trash.num_files = 0;
  for (auto& t : trash.items) {
    if (!readable->contains(t.item.name)) continue;
    ++(t.item.is_dir ? trash.num_dirs : trash.num_files);
    kept.push_back(std::move(t));
  }
  trash.items = std::move(kept);
}

void GetTrashResources(Context& c, const Deps& d) {
  d.log->Info("get trash resources, path: {}", c.Req.vars["urlPath"]);
  auto caller = CallerOf(c, d);
  if (!caller) return;
  // Trimmed for the comparison below alone, so "/trash/shared/" matches too; Item reads the
  // route's value itself.
  std::string_view url = c.Req.vars["urlPath"];
  while (url.starts_with('/')) url.remove_prefix(1);
  while (url.ends_with('/')) url.remove_suffix(1);
  // This path names no single drive but the collection of them, so it has to be caught before
  // Item, which checks one drive.
  if (url == "trash/shared") return GetSharedTrashcans(c, d, *caller);
  auto item = Item(c, d, *caller, Op::kList);
  if (!item) return;
  model::NameMap names;
  // Without the names the listing still works; owners and deleters are then left empty by
  // NameOfUID.
  if (d.full_names) {
    if (auto got = d.full_names()) {
      names = std::move(*got);
    } else {
      d.log->Warn("get users from zulmgo err: {}", got.error());
    }
  }
  auto trash = ListTrash(c.Req.ctx, *item, names, d.account_name ? d.account_name : model::SystemFileLookup().user_name);
  if (!trash) {
    api::SendItemFailure(c, fileops::HTTPStatus(trash.error()));
    return api::LogAnswered(*d.log, c.Resp, "get resource in trashcan failed: {}", trash.error());
  }
  // Has to come before ToBrief, which builds the body from the entries and counts left in the
  // trash.
  HideUnreadable(c, d, *caller, *item, *trash);
  auto body = trash->ToBrief();
  if (!body) return c.InternalError(body.error());
  c.JSON(200, pellix::http::responses::NewSingleArbitraryResponse(std::move(*body)));
}

// Tells the stream that the entry at `path` (inside the trash of the shared drive `item`
// lies in) left it.
void PublishRemoved(const pellix::Context& ctx, const Deps& d, const tvpath::DriveFilePath& item, std::string_view path) {
  // Called after the item has left the trash, so a failure here is logged and the request still
  // succeeds.
  if (!d.trash_removed || !item.GetDrivePath()->IsShared()) return;
  auto text = d.drives->GetSharedDriveIDByName(ctx, item.GetDrivePath()->DriveName());
  auto id = text ? tvorm::ParseUuid(*text) : pellix::Result<model::Uuid>(pellix::Fail(text.error()));
  if (!id) {
    d.log->Warn("resolve trash path {:?} for event publish failed: {}", std::string(path), id.error());
    return;
  }
  d.trash_removed->Publish(model::NewTrashRemovedEvent(*id, path));
}

void RestoreTrashResources(Context& c, const Deps& d) {
  const bool override = ParseOptionalBool(ParamsOf(c.Req), "override", false);
  d.log->Info("restore trash resources, path: {}, override: {}", c.Req.vars["urlPath"], override);
  auto caller = CallerOf(c, d);
  if (!caller) return;
  // The override has to be known before the check, because it decides whether the retention gate
  // applies.
  auto item = Item(c, d, *caller, override ? Op::kRestoreOver : Op::kRestore);
  if (!item) return;
  auto restored = Restore(c.Req.ctx, *d.drives, caller->username, *item, override, d.log);
  if (!restored) {
    api::SendItemFailure(c, fileops::HTTPStatus(restored.error()));
    return api::LogAnswered(*d.log, c.Resp, "restore {} failed: {}", item->String(), restored.error());
  }
  // The stream is told the old path in the trash, while the answer below gives the new one, as it
  // may differ from the place the item was deleted from.
  PublishRemoved(c.Req.ctx, d, *item, item->FilePath());
  if (d.restored) d.restored(tvpath::URLPath(*item), *restored);
  if (d.activity) d.activity->ReportMove(tvorm::ToString(caller->auth.id), item->String(), restored->String());
  c.JSON(200, pellix::http::responses::NewSingleArbitraryResponse(
                  pellix::http::router::ToAnswer(LegacyPathAnswer{tvpath::URLPath(*restored)})));
}

void DeleteTrashResources(Context& c, const Deps& d) {
  d.log->Info("delete trash resources, path: {}", c.Req.vars["urlPath"]);
  auto caller = CallerOf(c, d);
  if (!caller) return;
  auto item = Item(c, d, *caller, Op::kDelete);
  if (!item) return;
  const std::string root = item->RootDir();
  std::vector<std::string> paths;
  // All names are collected before the first removal, as changing a folder while reading it can
  // make the reading skip entries.
  if (item->IsRootDir()) {
    // The whole trash: every entry, the trash folder itself kept.
    auto st = osext::ReadDir(c.Req.ctx, root, [&](const osext::DirEntry& e) {
      paths.push_back("/" + e.name);
      return true;
    });
    // A trash folder that does not exist is an empty trash: no paths, and the answer is 200.
    if (!st && !pellix::Is(st.error(), pellix::kNotFound)) {
      d.log->Error("get file list in dir err: {}", st.error());
      return c.InternalError(st.error());
    }
  } else {
    paths.push_back(item->FilePath());
  }
  // A failure does not stop the loop. If the second of three entries cannot be removed, the first
  // and third are still purged and reported, and the answer is 500.
  int status = 200;
  for (const auto& p : paths) {
    struct stat before{};
    const std::string full = root + p;
    // Asked before the removal, since afterwards nothing is left to ask. lstat does not follow a
    // link, so a link to a folder counts as no folder.
    const bool is_dir = ::lstat(full.c_str(), &before) == 0 && S_ISDIR(before.st_mode);
    if (auto st = fileops::Remove({root, p, fileops::Area::kTrash}); !st) {
      // A name that is not in the trash is the caller's mistake (at the trash root an
      // entry gone meanwhile is simply gone).
      if (pellix::Is(st.error(), pellix::kNotFound)) {
        d.log->Info("trash item {} not found", p);
        if (!item->IsRootDir()) status = 404;
        continue;
      }
      d.log->Error("remove trash item {} failed: {}", p, st.error());
      status = 500;
      continue;
    }
    // From here on the entry is gone. The hooks run per removed entry, so even a request that ends
    // with 500 has told them about what it did remove.
    if (d.thumbnail_removed) d.thumbnail_removed(item->GetDrivePath()->GetTrashPath(p), is_dir);
    if (d.removed) d.removed(item->GetDrivePath()->GetTrashPath(p), tvorm::ToString(caller->auth.id));
    PublishRemoved(c.Req.ctx, d, *item, p);
    if (d.activity) d.activity->ReportPermanentDelete(tvorm::ToString(caller->auth.id), full, is_dir);
  }
  if (status != 200) return api::SendItemFailure(c, status);
  c.JSON(200, json::value(nullptr));
}

// What a trash entry's status leaves out: its mode and its deletion attributes, read
// from the entry itself (a link carries none).
struct Tags {
  std::uint32_t mode = 0;
  std::string deleted_from;
  std::optional<std::string> deleted_by;
};

Tags TagsOf(int fd) {
  Tags t;
  struct stat st{};
  // A failed status gives mode 0 and no attributes, and callers go on with that instead of
  // dropping the entry.
  if (::fstat(fd, &st) != 0) return t;
  t.mode = st.st_mode;
  if (S_ISLNK(st.st_mode)) return t;
  if (auto from = xattr::GetFd(fd, xattr::kDeleteFrom)) t.deleted_from = std::move(*from);
  if (auto by = xattr::GetFd(fd, xattr::kDeleteBy)) t.deleted_by = std::move(*by);
  return t;
}

// Rounds down, also before 1970, where a plain cast would round toward zero and so to a later
// time.
model::Time ToTime(drives::FileTime t) { return std::chrono::floor<std::chrono::microseconds>(t); }

// Goes from the uid's text to the account name and from there to the full name. A miss at any step
// gives an empty name, not an error.
model::UserFullName NameOfUID(std::string_view uid_text, const model::NameMap& names, const AccountOf& account) {
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
  // The whole text must be a number that fits 32 bits: "1000" passes, while "1000x", the empty
  // text and "4294967296" do not.
  if (ec != std::errc() || end != uid_text.data() + uid_text.size() || !account) return {};
  auto name = account(uid);
  if (!name) return {};
  auto it = names.find(*name);
  return it == names.end() ? model::UserFullName{} : it->second;
}

// The status the entries' mode and class are made from.
struct stat StatOf(const drives::FileInfo& fi, const Tags& tags) {
  // Mode and size are the only fields filled; the rest is zero, so a classifier given this must
  // not rely on times or owner.
  struct stat st{};
  st.st_mode = static_cast<mode_t>(tags.mode);
  st.st_size = static_cast<off_t>(fi.size);
  return st;
}

// `type` is the entry's class; a listed entry's comes from its name alone.
model::TrashItem TrashEntry(const drives::FileInfo& fi, const Tags& tags, std::string path,
                            const model::UserFullName& deleter, const model::NameMap& names, const AccountOf& account,
                            std::optional<std::string> type = std::nullopt) {
  model::TrashItem e;
  model::Item& i = e.item;
  i.name = fi.name;
  i.extension = fi.extension;
  i.is_dir = fi.is_dir;
  i.is_symlink = fi.is_symlink;
  i.mode = fileclass::LegacyMode(static_cast<mode_t>(tags.mode));
  i.birth_time = ToTime(fi.btime);
  i.modify_time = ToTime(fi.mtime);
  i.change_time = ToTime(fi.ctime);
  i.access_time = ToTime(fi.atime);
  i.path = std::move(path);
  i.size = fi.size;
  i.type = type ? std::move(*type) : fileclass::ClassOfListed(fi.name, StatOf(fi, tags));
  i.owner = NameOfUID(std::to_string(fi.uid), names, account);
  // No attribute for the time of deletion is read; the status change time stands in for it, and it
  // moves again if the entry's mode or attributes are changed later.
  e.deleted_at = i.change_time;
  e.deleted_from = tags.deleted_from;
  e.deleted_by = deleter;
  // The name handed in wins over the entry's own attribute, which is the fallback when that name
  // is empty.
  if (e.deleted_by == model::UserFullName{} && tags.deleted_by) e.deleted_by = NameOfUID(*tags.deleted_by, names, account);
  return e;
}

}  // namespace

pellix::Result<model::Trash> ListTrash(const pellix::Context& ctx, const tvpath::DriveFilePath& folder, const model::NameMap& names,
                                       const AccountOf& account) {
  if (!folder.IsTrash()) return pellix::Fail(pellix::Error(fio::kOutsideRoot, "not a trash path"));
  PX_ASSIGN_OR_RETURN(auto root, fio::OpenRoot(folder.RootDir()));
  const std::string rel = Rel(folder.FilePath());
  PX_ASSIGN_OR_RETURN(auto self_info, drives::StatBeneath(root.get(), rel));
  // Turns a path inside the trash into its web path, on a copy, so that `folder` keeps its own
  // path.
  auto web = [&](const std::string& in_drive) {
    tvpath::DriveFilePath p = folder;
    return tvpath::URLPath(p.ReplaceFilePath(in_drive));
  };
  // The deleter of the nearest deleted folder holds for everything inside it.
  model::UserFullName deleter;
  // Climbs from the listed folder toward the root: "a/b/c", "a/b", "a", then the empty text ends
  // it. A folder that cannot be opened is passed over, and the first one with the attribute ends
  // the search even if its uid has no known name.
  for (std::string up = rel; !up.empty(); up = Rel(Parent(up))) {
    auto fd = fio::OpenBeneath(root.get(), up, O_PATH | O_NOFOLLOW, fio::Links::kInside);
    if (!fd) continue;
    if (auto by = TagsOf(fd->get()).deleted_by) {
      deleter = NameOfUID(*by, names, account);
      break;
    }
  }
  model::Trash trash;
  const std::string self_path = rel.empty() ? std::string("/") : "/" + rel;
  if (!self_info.is_dir) {
    PX_ASSIGN_OR_RETURN(auto fd, fio::OpenBeneath(root.get(), rel, O_PATH | O_NOFOLLOW, fio::Links::kInside));
    const Tags tags = TagsOf(fd.get());
    // A file read on its own is classed by its first bytes.
    std::string type = "blob";
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. If the file cannot be
    // opened for reading, or is a link, it stays a "blob" and is still answered.
    if (auto readable = fio::OpenBeneath(root.get(), rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, fio::Links::kInside)) {
      type = fileclass::ClassOfOpen(readable->get(), self_info.name, StatOf(self_info, tags));
    }
    trash.self = TrashEntry(self_info, tags, web(self_path), {}, names, account, std::move(type));
    return trash;
  }
  PX_ASSIGN_OR_RETURN(auto dir, fio::OpenDirBeneath(root.get(), rel, fio::Links::kInside));
  trash.self = TrashEntry(self_info, TagsOf(dir.get()), web(self_path), deleter, names, account);
  // Done for the root alone, whose relative path holds no name, and after TrashEntry has set the
  // item's path.
  if (rel.empty()) trash.self.item.SetItemNameExtByPath();
  std::vector<std::string> entries;
  // Just the names are gathered here; each is then looked up relative to the open folder, so
  // renaming the folder meanwhile does not lead elsewhere.
  PX_TRY(osext::ReadDirAt(ctx, dir.get(), [&](const osext::DirEntry& e) {
    entries.push_back(e.name);
    return true;
  }));
  for (const auto& name : entries) {
    auto info = drives::StatEntryAt(dir.get(), name);
    if (!info) continue;  // gone meanwhile
    if (info->is_symlink) continue;  // links are neither listed nor counted
    auto fd = fio::OpenBeneath(dir.get(), name, O_PATH | O_NOFOLLOW, fio::Links::kNone);
    // An entry whose attributes cannot be read is still listed, with mode 0 and without its
    // deletion data.
    const Tags tags = fd ? TagsOf(fd->get()) : Tags{};
    (info->is_dir ? trash.num_dirs : trash.num_files)++;
    trash.items.push_back(
        TrashEntry(*info, tags, web(pellix::path::Join({self_path, name})), deleter, names, account));
  }
  return trash;
}

// Binds ReadResourceBeneath to a drive path: the root and path come from `at`, and the web path of
// each entry from a copy of it.
pellix::Result<model::Resource> ReadResource(const pellix::Context& ctx, const tvpath::DriveFilePath& at,
                                             const model::NameMap& names, const AccountOf& account,
                                             std::size_t max_children) {
  return ReadResourceBeneath(
      ctx, at.RootDir(), at.FilePath(),
      [&](const std::string& in_drive) {
        tvpath::DriveFilePath p = at;
        return tvpath::URLPath(p.ReplaceFilePath(in_drive));
      },
      names, account, max_children);
}

pellix::Result<model::Resource> ReadResourceWithoutChildren(const pellix::Context& ctx, const tvpath::DriveFilePath& at,
                                                            const model::NameMap& names, const AccountOf& account) {
  PX_ASSIGN_OR_RETURN(auto root, fio::OpenRoot(at.RootDir()));
  const std::string rel = Rel(std::string(at.FilePath()));
  PX_ASSIGN_OR_RETURN(auto self_info, drives::StatBeneath(root.get(), rel));
  // Just a folder can skip its children. A file has none, and its class comes from its content, so
  // ReadResource does the whole work.
  if (!self_info.is_dir) return ReadResource(ctx, at, names, account);
  const std::string self_path = rel.empty() ? std::string("/") : "/" + rel;
  tvpath::DriveFilePath p = at;
  const std::string web = tvpath::URLPath(p.ReplaceFilePath(self_path));
  model::Resource r;
  Tags tags;
  if (auto fd = fio::OpenBeneath(root.get(), rel, O_PATH | O_NOFOLLOW, fio::Links::kInside)) tags = TagsOf(fd->get());
  // Takes the plain item and drops the deletion fields around it. Counts and children keep their
  // defaults, so they say nothing about what the folder holds.
  r.item = TrashEntry(self_info, tags, web, {}, names, account).item;
  if (rel.empty()) r.item.SetItemNameExtByPath();
  return r;
}

pellix::Result<model::Resource> ReadResourceBeneath(const pellix::Context& ctx, const std::string& root_dir,
                                                    std::string_view path, const WebPathOf& web,
                                                    const model::NameMap& names, const AccountOf& account,
                                                    std::size_t max_children) {
  PX_ASSIGN_OR_RETURN(auto root, fio::OpenRoot(root_dir));
  const std::string rel = Rel(std::string(path));
  PX_ASSIGN_OR_RETURN(auto self_info, drives::StatBeneath(root.get(), rel));
  const std::string self_path = rel.empty() ? std::string("/") : "/" + rel;
  model::Resource r;
  if (!self_info.is_dir) {
    PX_ASSIGN_OR_RETURN(auto fd, fio::OpenBeneath(root.get(), rel, O_PATH | O_NOFOLLOW, fio::Links::kInside));
    const Tags tags = TagsOf(fd.get());
    std::string type = "blob";
    // A link is not opened for its content and stays a "blob".
    if (!self_info.is_symlink) {
      if (auto readable = fio::OpenBeneath(root.get(), rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, fio::Links::kInside)) {
        type = fileclass::ClassOfOpen(readable->get(), self_info.name, StatOf(self_info, tags));
      }
    }
    r.item = TrashEntry(self_info, tags, web(self_path), {}, names, account, std::move(type)).item;
    return r;
  }
  PX_ASSIGN_OR_RETURN(auto dir, fio::OpenDirBeneath(root.get(), rel, fio::Links::kInside));
  r.item = TrashEntry(self_info, TagsOf(dir.get()), web(self_path), {}, names, account).item;
  if (rel.empty()) r.item.SetItemNameExtByPath();
  std::vector<std::string> entries;
  std::int64_t dirs = 0, unknown = 0;
  PX_TRY(osext::ReadDirAt(ctx, dir.get(), [&](const osext::DirEntry& e) {
    entries.push_back(e.name);
    // The listing usually tells the kind of an entry for free. Some file systems report
    // DT_UNKNOWN, and those entries are counted apart so that the shortcut below knows when to
    // ask.
    if (e.IsDir()) ++dirs;
    if (e.type == DT_UNKNOWN) ++unknown;
    return true;
  }));
  if (entries.size() > max_children) {
    // Counted from the listing; only entries whose kind it does not tell are looked at.
    if (unknown > 0) {
      // Starts from zero because the loop looks at every entry again, including the folders the
      // listing had already counted.
      dirs = 0;
      for (const auto& name : entries) {
        auto info = drives::StatEntryAt(dir.get(), name);
        if (info && info->is_dir) ++dirs;
      }
    }
    r.num_dirs = dirs;
    // Whatever is not a folder counts as a file, links and entries gone meanwhile included. With a
    // limit of 2 and five entries, two of them folders, this gives 2 and 3, and `items` stays
    // unset.
    r.num_files = static_cast<std::int64_t>(entries.size()) - dirs;
    return r;
  }
  // Set even when the folder is empty, so an empty list means no children, while an unset one
  // means they were left out.
  r.items.emplace();
  for (const auto& name : entries) {
    auto info = drives::StatEntryAt(dir.get(), name);
    if (!info) continue;  // gone meanwhile
    Tags tags;
    if (auto fd = fio::OpenBeneath(dir.get(), name, O_PATH | O_NOFOLLOW, fio::Links::kNone)) tags = TagsOf(fd->get());
    (info->is_dir ? r.num_dirs : r.num_files)++;
    // Links are kept here, unlike in ListTrash, and no deleter is handed down from a parent
    // folder.
    r.items->push_back(TrashEntry(*info, tags, web(pellix::path::Join({self_path, name})), {}, names, account).item);
  }
  return r;
}

pellix::Result<tvpath::DriveFilePath> Restore(const pellix::Context& ctx, const drives::Drives& drives,
                                              std::string_view username, const tvpath::DriveFilePath& item,
                                              bool override, const pellix::logger::LoggerPtr& log) {
  const std::string trash_root = item.RootDir();
  tvpath::DriveFilePath data = item.GetDrivePath()->GetDataPath("/");
  const std::string data_root = data.RootDir();
  struct stat st{};
  // Opened before anything else is decided, so an item that is not in the trash fails here and
  // nothing has been touched.
  PX_ASSIGN_OR_RETURN(auto fd, OpenItem(trash_root, item.FilePath(), &st));
  // Where it came from: the mirrored folder unless the attribute names a folder of this
  // drive's data.
  std::string folder = Parent(item.FilePath());
  // No attribute is read from a link, so it goes back to the mirrored folder: "/docs/l" in the
  // trash returns to "/docs".
  if (!S_ISLNK(st.st_mode)) {
    auto from = xattr::GetFd(fd.get(), xattr::kDeleteFrom);
    if (from) {
      auto parsed = ParseURLPath(ctx, drives, username, *from);
      // An attribute that does not parse ends the restore with an error. One that parses but
      // points to another drive, a trash or a snapshot is just logged, and the mirrored folder is
      // used.
      if (!parsed) return pellix::Fail(pellix::Wrapf(parsed.error(), "invalid deleted from url path ({})", *from));
      if (parsed->GetDrivePath()->Equals(item.GetDrivePath().get()) && !parsed->IsTrash() && !parsed->IsSnapshot()) {
        folder = parsed->FilePath().empty() ? "/" : parsed->FilePath();
      } else {
        log->Warn("restore {}: deleted-from {:?} lies outside the drive's data, restoring to {}", item.String(), *from,
                  folder);
      }
    } else if (!pellix::Is(from.error(), pellix::kNotFound)) {
      return pellix::Fail(pellix::Wrap(from.error(), "get deleted from err"));
    }
  }
  fd.Reset();
  // A folder that is gone (or is no folder) sends the item to the data's root.
  struct stat dst{};
  auto dir = OpenItem(data_root, folder, &dst);
  // The root is tested first because OpenItem splits off a last name, which the root does not
  // have; its result does not matter then.
  if (Rel(folder).empty()) {
    folder = "/";
  } else if (!dir) {
    // Only a folder that is gone falls back to the root. Another failure, such as a denied access,
    // ends the restore before the move.
    if (!pellix::Is(dir.error(), pellix::kNotFound)) return pellix::Fail(pellix::Wrap(dir.error(), "stat restore path failed"));
    folder = "/";
  } else if (!S_ISDIR(dst.st_mode)) {
    folder = "/";
  }
  // The item keeps its own name: folder "/docs" and item "/old/a.txt" give "/docs/a.txt". The
  // steps after the move use moved.path, the place MoveTrash reports, and not this target.
  const std::string target = pellix::path::Join({folder, Base(item.FilePath())});
  PX_ASSIGN_OR_RETURN(auto moved, fileops::MoveTrash(ctx, {trash_root, item.FilePath(), fileops::Area::kTrash},
                                                     {data_root, target, fileops::Area::kData}, override));
  struct stat restored_st{};
  // The move is done by now, so failing to open the item again or to remove its attributes does
  // not fail the restore. The attributes describe a deletion that no longer holds, and a leftover
  // deleted-from would be read again by a later restore.
  if (auto restored = OpenItem(data_root, moved.path, &restored_st); restored && !S_ISLNK(restored_st.st_mode)) {
    (void)xattr::RemoveFd(restored->get(), xattr::kDeleteBy);    // an attribute already gone is fine
    (void)xattr::RemoveFd(restored->get(), xattr::kDeleteFrom);
  }
  return data.ReplaceFilePath(moved.path);
}

std::vector<NamedRoute> TrashRoutes(std::shared_ptr<const Deps> deps) {
  // Checked while the routes are built, so a missing required member shows up at start and not in
  // the first request.
  pellix::MustHave(deps->Check());
  // Each handler holds its own share of `deps`, which keeps them alive as long as the route
  // exists; the functions themselves take a plain reference.
  auto bind = [deps](void (*fn)(Context&, const Deps&)) { return [deps, fn](Context& c) { fn(c, *deps); }; };
  return {
      {"getTrashResources", {"GET", "/v1/trash-resources/{urlPath:.*}", bind(GetTrashResources), false}},
      {"restoreTrashResources", {"PUT", "/v1/trash-resources/{urlPath:.*}", bind(RestoreTrashResources), false}},
      {"deleteTrashResources", {"DELETE", "/v1/trash-resources/{urlPath:.*}", bind(DeleteTrashResources), false}},
  };
}

}  // namespace tavix::api::trashroutes
