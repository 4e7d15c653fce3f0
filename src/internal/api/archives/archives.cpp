/*
 * Serves the routes that build archives in the background, fetch or delete built ones, and
 * download files and folders directly. The handlers that read a drive resolve the caller, then the
 * path, then the right to the drive with CheckDrive, and on ACL-managed drives the right to each
 * item with ReadsOf and RequireReads. Those two and Named send the error answer themselves, so a
 * handler just returns when they fail. Built archives belong to the archive manager, which is
 * asked by owner and path. The handlers share the Deps given to Routes and DownloadRoutes.
 */
#include "internal/api/archives/archives.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <boost/describe.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/api/archives/requests.h"
#include "internal/api/caller.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/urlpath.h"
#include "internal/archive/download.h"
#include "internal/drives/permission.h"
#include "internal/utils/lookups.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/abort.h"
#include "pellix/http/router/context.h"
#include "pellix/http/servecontent.h"
#include "pellix/path/path.h"
#include "pellix/restclient/restclient.h"

namespace tavix::api::archives {

namespace {

namespace fio = pellix::fileio;
namespace json = boost::json;
using pellix::http::router::Context;

// The key under which the manager knows a caller's archives. Creating, checking and removing must
// all form it the same way, or callers would not find their own archives.
std::string Owner(const AuthUser& u) { return "user:" + u.unique_id; }

enum class Allowed { kYes, kNo };

// Who may read a drive besides its own rules.
enum class Managers {
  kNo,   // nobody: a personal drive is its owner's alone
  kYes,  // managers read other users' personal drives, and only they read shared drives' snapshots
};

// Whether the caller may read files of the item's drive: the drive is active, and it is
// the caller's own personal drive, or a shared or USB drive on which the caller may view
// and download files.
pellix::Result<Allowed> CheckDrive(const pellix::Context& ctx, const Deps& d, const AuthUser& u,
                                   const std::string& username, const tvpath::DriveFilePath& folder,
                                   Managers managers = Managers::kNo) {
  // A refusal is the value kNo and a failed lookup is an error; the handlers answer 403 to the
  // first and 500 to the second. An unknown user and a missing or inactive drive count as
  // refusals.
  const auto& dp = folder.GetDrivePath();
  auto is_manager = [&]() { return utils::CheckManager(ctx, *d.db, u.unique_id); };
  // A manager who passes here still needs the view and download permissions checked at the end.
  if (managers == Managers::kYes && dp->IsShared() && dp->IsSnapshot()) {
    PX_ASSIGN_OR_RETURN(bool manager, is_manager());
    if (!manager) return Allowed::kNo;
  }
  std::string id;
  if (dp->IsPersonal()) {
    // The caller's name goes through SafeSegment first because the drive path holds a directory
    // name, not the raw user name.
    if (dp->DirName() != pellix::path::SafeSegment(username)) {
      if (managers == Managers::kNo) return Allowed::kNo;
      PX_ASSIGN_OR_RETURN(bool manager, is_manager());
      if (!manager) return Allowed::kNo;
    }
    // The id is looked up from the directory's name, not taken from the caller, so a manager
    // reading another user's drive has that user's drive checked for being active.
    auto owner = d.db->QueryRow(ctx, "SELECT id::text FROM users WHERE username = $1", dp->DirName());
    if (!owner) return pellix::Fail(pellix::Wrap(owner.error(), "check personal drive active failed"));
    // Two levels: the result above says whether the query ran, this one whether it found a row.
    if (!owner->has_value()) return Allowed::kNo;
    auto got = d.drives->GetUserDriveID(ctx, std::string((**owner)[0].Text()));
    if (!got) {
      if (pellix::Is(got.error(), pellix::kNotFound)) return Allowed::kNo;
      return pellix::Fail(pellix::Wrap(got.error(), "check personal drive active failed"));
    }
    id = *got;
  } else if (dp->IsShared()) {
    auto got = d.drives->GetSharedDriveIDByName(ctx, dp->DriveName());
    if (!got) {
      if (pellix::Is(got.error(), pellix::kNotFound)) return Allowed::kNo;
      return pellix::Fail(pellix::Wrap(got.error(), "check shared drive permission failed"));
    }
    id = *got;
  } else if (dp->IsUSB()) {
    // The path of a USB drive carries the id itself, so no lookup by name is needed.
    id = boost::uuids::to_string(dp->USBDriveID());
  } else {
    return pellix::Failf("unsupported drive type: {}", dp->String());
  }
  auto drive = d.drives->GetDrive(ctx, id, {.active_only = true});
  if (!drive) {
    if (pellix::Is(drive.error(), drives::kDriveNotFound)) return Allowed::kNo;
    return pellix::Fail(pellix::Wrap(drive.error(), "check drive active failed"));
  }
  // Ownership or the manager role has settled personal drives by now; the permissions below are
  // asked for shared and USB drives.
  if (dp->IsPersonal()) return Allowed::kYes;
  static constexpr model::Permission kPerms[] = {model::kPermissionViewFiles, model::kPermissionDownloadFiles};
  PX_ASSIGN_OR_RETURN(bool ok, d.drives->CheckUserPermission(ctx, u.unique_id, id, u.is_owner, kPerms));
  return ok ? Allowed::kYes : Allowed::kNo;
}

// "/a/b" gives "/a"; "/a" gives "/", as its only slash is at position 0, and so does text without
// a slash.
std::string ParentOf(const std::string& rooted) {
  const auto slash = rooted.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : rooted.substr(0, slash);
}

// Declared ahead because ArchiveName calls it and stands before its definition.
std::string RootName(const pellix::Context& ctx, const Deps& d, const tvpath::DriveFilePath& folder);

// The caller's ACL reads of the item's drive; nullopt where the drive's roles decide: no
// ACL service, not a shared drive, a snapshot or the trash, or a drive not ACL-managed.
// Answers a failure itself and fails.
pellix::Result<std::optional<DriveReads>> ReadsOf(Context& c, const Deps& d, const AuthUser& u,
                                                  const tvpath::DriveFilePath& item, const pellix::Context& walk) {
  const auto& dp = item.GetDrivePath();
  if (!d.acl || !dp->IsShared() || dp->IsSnapshot() || item.IsTrash()) return std::optional<DriveReads>();
  auto id = d.drives->GetSharedDriveIDByName(c.Req.ctx, dp->DriveName());
  if (!id) {
    d.log->Error("resolve drive for acl gate err: {}", id.error());
    // The client is told no more than "internal error"; the cause goes to the log.
    c.InternalError(pellix::Error("internal error"));
    return pellix::Fail(std::move(id).error());
  }
  auto reads = d.acl(c.Req.ctx, walk, *id, u.unique_id, u.is_owner);
  if (!reads) {
    SendACLError(c, reads.error());
    api::LogAnswered(*d.log, c.Resp, "acl gate on drive {} for user {}: {}", *id, u.unique_id, reads.error());
  }
  return reads;
}

// Whether the rooted in-drive path names a folder (not through a final link).
bool IsFolder(int root, const std::string& rooted) {
  // OpenBeneath gets the path relative to the root, so the leading slash goes and the root itself
  // becomes the empty string.
  const std::string rel = rooted == "/" ? "" : rooted.substr(1);
  // With O_PATH and O_NOFOLLOW a final link is opened as the link itself, so fstat reports a link
  // and the answer is false. A missing item gives false as well.
  auto item = fio::OpenBeneath(root, rel, O_PATH | O_NOFOLLOW, fio::Links::kInside);
  struct stat st{};
  return item && ::fstat(item->get(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Checks every item (rooted in-drive paths) with `mask` (folders with list and traverse
// when `folder_mask` is set) and answers the first refusal itself.
bool RequireReads(Context& c, const Deps& d, const DriveReads& reads, int root, const std::vector<std::string>& items,
                  std::optional<std::uint32_t> folder_mask, std::uint32_t mask, const std::string& user) {
  for (const auto& item : items) {
    // The disk is asked only when folder_mask is set. An item that is no folder, or cannot be
    // opened, is checked with the plain mask.
    const std::uint32_t want = folder_mask && IsFolder(root, item) ? *folder_mask : mask;
    if (auto st = reads.require(item, want); !st) {
      d.log->Warn("acl gate refused {} to user {}: {}", item, user, st.error());
      SendACLError(c, st.error());
      return false;
    }
  }
  return true;
}

// The archive's base name: the folder holding every selection, or at a drive's root the
// drive ("Ann's Drive" for a personal one); "Download" when the selections lie in
// different folders.
std::string ArchiveName(const pellix::Context& ctx, const Deps& d, const tvpath::DriveFilePath& folder,
                        const std::vector<std::string>& selected) {
  constexpr std::string_view kDefault = "Download";
  if (selected.empty()) return std::string(kDefault);
  // The first selection sets the parent the others must share: "/docs/a" and "/docs/b" give
  // "docs", "/docs/a" and "/b" give "Download", and "/a" and "/b" fall through to the drive's
  // name.
  const std::string parent = ParentOf(selected.front());
  for (const auto& s : selected) {
    if (ParentOf(s) != parent) return std::string(kDefault);
  }
  if (parent != "/") return parent.substr(parent.rfind('/') + 1);
  return RootName(ctx, d, folder);
}

// The name of an archive of a drive's root: the drive's, a personal drive's after its
// user ("Ann's Drive").
std::string RootName(const pellix::Context& ctx, const Deps& d, const tvpath::DriveFilePath& folder) {
  constexpr std::string_view kDefault = "Download";
  const auto& dp = folder.GetDrivePath();
  if (dp->IsPersonal()) {
    const std::string& user = dp->DirName();
    // Both a missing first_name function and an empty first name fall back to the user name.
    std::string first = d.first_name ? d.first_name(user) : "";
    return fmt::format("{}'s Drive", first.empty() ? user : first);
  }
  if (dp->IsUSB()) {
    auto usb = d.drives->GetUSBDriveByVolumeUUID(ctx, dp->DirName());
    // A failed lookup costs only the name: the archive is still made, as "Download".
    if (!usb) {
      d.log->Warn("failed to get usb drive by volume uuid {}: {}", dp->DirName(), usb.error());
      return std::string(kDefault);
    }
    return usb->name;
  }
  return dp->DriveName();
}

// Where a built archive is fetched: the request's path with the id and the name.
std::string Location(std::string base, const archive::ArchivePath& p) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The id and the name are escaped one by one, so the slash between them stays a separator.
  // "/v1/archives/" with id "i1" and name "a.zip" gives "/v1/archives/i1/a.zip".
  return base + "/" + pellix::restclient::EscapeSegment(p.id) + "/" + pellix::restclient::EscapeSegment(p.name);
}

// Answers 202 as soon as the build has been handed to the manager; progress and outcome follow
// through d.notify. The path and the rights are checked before a limiter place is taken, so a
// request refused for those uses none.
void CreateArchive(Context& c, const Deps& d) {
  auto caller = StorageAndCaller(c, d.storage_ready);
  if (!caller) return;
  auto params = ParamsOf(c.Req);
  std::string async_id = params["asyncId"];
  if (!async_id.empty()) {
    // VerifyArchivePath expects an id and a name, so a placeholder name is appended to have the
    // client's id checked. Only the parsed id is kept.
    auto parsed = archive::VerifyArchivePath(async_id + "/x");
    if (!parsed) return c.BadRequest(pellix::Error("invalid async ID"));
    async_id = parsed->id;
  }
  CreateArchiveReq req;
  if (auto st = c.BindBody(req); !st) return c.BadRequest(st.error());
  d.log->Info("create folder archive, path: {}", req.ResourcePath);
  auto username = CallerUserName(c, *d.db, d.log, *caller);
  if (!username) return;

  auto folder = ParseURLPath(c.Req.ctx, *d.drives, *username, req.ResourcePath);
  if (!folder) {
    pellix::Error err(fmt::format("invalid url path ({}): {}", req.ResourcePath, folder.error().message()));
    d.log->Warn("invalid request body to create archive: {}", err);
    return c.BadRequest(err);
  }
  auto allowed = CheckDrive(c.Req.ctx, d, *caller, *username, *folder);
  if (!allowed) {
    d.log->Error("check files permission for archive creation failed: {}", allowed.error());
    return c.InternalError(allowed.error());
  }
  if (*allowed == Allowed::kNo) {
    d.log->Warn("user {} has no permission to create archive", caller->unique_id);
    return c.Forbidden();
  }
  auto format = archive::ParseFormat(req.Algo);
  if (!format) {
    d.log->Error("failed to download directory, parse algorithm err: {}", format.error());
    return c.JSON(500, json::value(nullptr));
  }
  // The checks below and the build itself use this one descriptor, so they work on the same
  // directory even if its path is renamed meanwhile.
  auto root = fio::OpenRoot(folder->RootDir());
  if (!root) {
    d.log->Warn("download refused for {:?}: {}", folder->String(), root.error());
    return c.JSON(404, json::value(nullptr));
  }
  // Neighbours naming the same item are packed once.
  std::vector<std::string> files;
  for (auto& f : req.Files) {
    // Only adjacent repeats are dropped and the order is kept: a, a, b, a becomes a, b, a.
    if (files.empty() || files.back() != f) files.push_back(std::move(f));
  }
  const std::string in_drive = pellix::path::Clean("/" + folder->FilePath());
  // An empty list stands for the folder itself, which therefore has to exist as a directory. A
  // final link is opened as a link, fails S_ISDIR and gets the 404 too.
  if (files.empty()) {
    struct stat st{};
    auto dir = fio::OpenBeneath(root->get(), in_drive == "/" ? "" : in_drive.substr(1), O_PATH | O_NOFOLLOW,
                                fio::Links::kInside);
    if (!dir || ::fstat(dir->get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      d.log->Warn("download refused for {:?}: no such folder", folder->String());
      return c.JSON(404, json::value(nullptr));
    }
  }
  auto plan = archive::PlanSelection(root->get(), in_drive, files, /*flatten=*/true);
  // Refused entries are logged and left out while the rest is packed; the request fails below only
  // when nothing remains.
  if (!plan.refused.empty()) {
    d.log->Warn("{}", archive::RefusalText(plan.refused, files.size(), in_drive));
  }
  if (plan.selected.empty()) {
    d.log->Warn("download refused for {:?}: {}", folder->String(), "symbolic links are not allowed");
    return c.JSON(403, json::value(nullptr));
  }
  // Under advanced ACLs: every selection readable, and the build pruned as it walks. The
  // build runs after the answer, so its reads do not end with the request.
  auto reads = ReadsOf(c, d, *caller, *folder, pellix::Context::Background());
  if (!reads) return;
  if (*reads && !RequireReads(c, d, **reads, root->get(), plan.selected, kACLReadData | kACLTraverse, kACLReadData,
                              caller->unique_id)) {
    return;
  }
  // The build holds its place until it ends.
  std::shared_ptr<inflight::Limiter::Slot> slot;
  // Without a limiter the slot stays null and its reset in on_complete does nothing.
  if (d.limiter) {
    auto got = d.limiter->Acquire(caller->unique_id);
    if (!got) {
      d.log->Warn("create archive refused: {}", got.error());
      return c.JSON(503, json::value(nullptr));
    }
    slot = std::make_shared<inflight::Limiter::Slot>(std::move(*got));
  }
  const std::string base = ArchiveName(c.Req.ctx, d, *folder, plan.selected);
  archive::Build b;
  b.owner = Owner(*caller);
  b.id = async_id;
  b.name = archive::FileName(base, archive::Extension(*format), plan.selected.size(), std::chrono::system_clock::now());
  b.format = *format;
  // Moves the descriptor out, so root must not be used below. The folder test, PlanSelection and
  // RequireReads need it and stand above.
  b.root = std::move(*root);
  b.selection = archive::SelectionOf(plan);
  // Without ACL reads the selection keeps the filters that SelectionOf gave it.
  if (*reads) {
    b.selection.filter = std::move((*reads)->filter);
    b.selection.traversable = std::move((*reads)->traversable);
  }
  b.source = pellix::path::Clean(folder->RootDir() + plan.common);
  // Copied into strings because the callbacks run after the request is over and must not refer to
  // the context.
  const std::string user = caller->unique_id;
  const std::string url = c.Req.raw_path;
  if (d.notify) {
    b.on_progress = [notify = d.notify, user](const archive::Progress& p, const std::string& id) {
      notify("ARCHIVE_CREATE_PROGRESS", user,
             json::object{{"id", id}, {"eta", p.eta_seconds}, {"speed", p.speed}, {"progress", p.percent}});
    };
  }
  // Set even without d.notify, because it also gives up the build's place. The slot is shared with
  // this handler's own variable, so if a build ends before the handler returns, the place becomes
  // free at that return. The place is given up before the message goes out.
  b.on_complete = [notify = d.notify, user, url, slot](const archive::ArchivePath& p,
                                                       const std::optional<pellix::Error>& err,
                                                       const std::string& id) mutable {
    slot.reset();  // the build is over: its place is free
    if (!notify) return;
    // The location is sent for success and failure alike; "errorCode" is added only on failure.
    json::object data{{"id", id}, {"location", Location(url, p)}};
    if (err) data["errorCode"] = "E_INTERNAL";
    notify(err ? "ARCHIVE_CREATE_FAILED" : "ARCHIVE_CREATED", user, std::move(data));
  };
  auto made = d.manager->Create(std::move(b));
  if (!made) {
    d.log->Error("failed to create temp archive, err: {}", made.error());
    // The tests run in order and a later match overwrites an earlier one, so a full disk gives 507
    // whatever else the error matches. An error that matches none stays 500.
    int status = 500;
    if (pellix::Is(made.error(), archive::kArchiveExists)) status = 409;
    if (pellix::Is(made.error(), archive::kArchiveBusy)) status = 503;
    if (HasSystemError(made.error(), ENOSPC)) status = 507;
    return c.JSON(status, json::value(nullptr));
  }
  // Taken from the path Create returned rather than from the request, since the client may have
  // sent no id.
  c.Resp.Header().Set("Location", Location(c.Req.raw_path, *made));
  c.JSON(202, json::value(nullptr));
}

// The archive the route names, for the caller; answers 403 for a malformed path.
pellix::Result<archive::ArchivePath> Named(Context& c, const Deps& d, std::string_view what) {
  // The name must be the one in the route patterns of Routes, where it covers the rest of the URL,
  // slash included.
  const std::string text = ParamsOf(c.Req)["archivePath"];
  d.log->Info("{}, path: {}", what, text);
  auto p = archive::VerifyArchivePath(text);
  if (!p) {
    d.log->Warn("failed to verify archive path {}: {}", text, p.error());
    c.Forbidden();
  }
  return p;
}

// Sends an open regular file as an attachment named `name`, with byte ranges and the
// conditional requests.
void ServeAttachment(Context& c, const std::string& name, int fd, const struct stat& st) {
  // The filename*=utf-8'' form carries a percent-encoded name, which lets names outside ASCII
  // reach the client.
  c.Resp.Header().Set("Content-Disposition", "attachment; filename*=utf-8''" + pellix::restclient::EscapeSegment(name));
  c.Resp.Header().Set("Cache-Control", "private");
  // Tells a proxy such as nginx to pass the bytes on as they come instead of buffering the answer.
  c.Resp.Header().Set("X-Accel-Buffering", "no");
  const auto modtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The descriptor is only borrowed: the callers hold it in a UniqueFd that stays open until this
  // returns.
  pellix::http::ServeContent(c.Resp, c.Req, name, modtime, fd, static_cast<std::uint64_t>(st.st_size));
}

void DownloadArchive(Context& c, const Deps& d) {
  auto caller = StorageAndCaller(c, d.storage_ready);
  if (!caller) return;
  d.log->Info("download file, userId: {}", caller->unique_id);
  auto p = Named(c, d, "download archive");
  if (!p) return;
  // The lookup uses the caller's own key together with the path, so the path alone does not select
  // an archive.
  auto state = d.manager->Check(Owner(*caller), *p);
  if (!state) return c.JSON(404, json::value(nullptr));
  // A client that polls can tell the states apart: 404 for an archive the check does not find, 202
  // while it is being built, 500 when the build failed.
  if (state->state == archive::State::kBuilding) return c.JSON(202, json::value(nullptr));
  if (state->state == archive::State::kFailed) return c.JSON(500, json::value(nullptr));
  const std::string full = d.manager->FullPath(*p);
  // O_NOFOLLOW makes the open fail on a link in the file's place. Type and size are then read from
  // the descriptor, so they describe the very file that is sent.
  fio::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    d.log->Info("failed to download file: {}: {}", full, std::strerror(errno));
    return c.JSON(404, json::value(nullptr));
  }
  ServeAttachment(c, p->name, fd.get(), st);
}

void DeleteArchive(Context& c, const Deps& d) {
  auto caller = StorageAndCaller(c, d.storage_ready);
  if (!caller) return;
  d.log->Info("delete archive file, userId: {}", caller->unique_id);
  auto p = Named(c, d, "delete resource");
  if (!p) return;
  auto st = d.manager->Remove(Owner(*caller), *p);
  if (!st) {
    // An archive that is not available is an ordinary 404 and is not logged as an error; other
    // failures are logged and give 500.
    if (pellix::Is(st.error(), archive::kArchiveUnavailable)) return c.JSON(404, json::value(nullptr));
    d.log->Error("failed to delete archive {}: {}", p->Key(), st.error());
    return c.JSON(500, json::value(nullptr));
  }
  c.JSON(200, json::value(nullptr));
}

// A file, a folder or a selection inside a folder of a drive: a file as it is, the rest
// as an archive streamed while it is built. Thumbnails are served when they were made.
void DownloadFiles(Context& c, const Deps& d) {
  auto caller = StorageAndCaller(c, d.storage_ready);
  if (!caller) return;
  auto params = ParamsOf(c.Req);
  const std::string url = params["urlPath"];
  const bool thumbnail = ParseOptionalBool(params, "thumbnail", false);
  const bool preview = ParseOptionalBool(params, "preview", false);
  d.log->Info("download resource, path, preview='{}', thumbnail='{}': {}", preview, thumbnail, url);
  auto username = CallerUserName(c, *d.db, d.log, *caller);
  if (!username) return;
  auto target = ParseURLPath(c.Req.ctx, *d.drives, *username, url);
  if (!target) {
    d.log->Warn("invalid path: {}", url);
    return c.BadRequest(target.error());
  }
  // With kYes, managers get into other users' personal drives on this route, which CreateArchive's
  // default does not allow.
  auto allowed = CheckDrive(c.Req.ctx, d, *caller, *username, *target, Managers::kYes);
  if (!allowed) {
    d.log->Error("check drive permission err: {}", allowed.error());
    return c.InternalError(allowed.error());
  }
  if (*allowed == Allowed::kNo) {
    d.log->Warn("user {} may not download {}", caller->unique_id, url);
    return c.Forbidden();
  }
  std::vector<std::string> files;
  // An absent or empty parameter leaves files empty, which stands for the target itself.
  if (!params["files"].empty()) {
    auto rec = ParseCSVRecord(params["files"]);
    if (!rec) {
      pellix::Error err("invalid files: malformed comma-separated values");
      d.log->Info("failed to read files parameter: {}", err);
      return c.BadRequest(err);
    }
    files = std::move(*rec);
  }
  // The same place in two forms: rooted for the ACL checks and the archive, relative for
  // OpenBeneath. "docs/a.txt" gives "/docs/a.txt" and "docs/a.txt"; the drive's root gives "/" and
  // "".
  const std::string in_drive = pellix::path::Clean("/" + target->FilePath());
  const std::string rel = in_drive == "/" ? "" : in_drive.substr(1);
  auto root = fio::OpenRoot(target->RootDir());
  if (!root) {
    d.log->Warn("download refused for {:?}: {}", target->String(), root.error());
    return c.JSON(404, json::value(nullptr));
  }
  // Under advanced ACLs: the item readable (a folder listed and traversed), and so is
  // every selection in it; an archive leaves out what the caller may not read.
  auto reads = ReadsOf(c, d, *caller, *target, c.Req.ctx);
  if (!reads) return;
  if (*reads) {
    std::optional<std::uint32_t> folder_mask;
    // For a thumbnail or a preview the mask stays unset, so a folder too is checked for the read
    // right alone.
    if (!thumbnail && !preview) folder_mask = kACLReadData | kACLTraverse;
    if (!RequireReads(c, d, **reads, root->get(), {in_drive}, folder_mask, kACLReadData, caller->unique_id)) return;
    std::vector<std::string> selected;
    // Selections are named relative to the target, while the checks want in-drive paths: "a.txt"
    // in "/docs" is checked as "/docs/a.txt".
    for (const auto& f : files) selected.push_back(pellix::path::Join({in_drive, pellix::path::Clean("/" + f)}));
    if (!RequireReads(c, d, **reads, root->get(), selected, std::nullopt, kACLReadData, caller->unique_id)) return;
  }
  if (thumbnail) {
    if (d.make_thumbnail) {
      // Without a maker this step is skipped and only a thumbnail that exists already can be
      // served. Every case of the switch returns, so the code below it runs only when the maker
      // reported no error.
      if (auto made = d.make_thumbnail(c.Req.ctx, *target); !made) {
        const auto& err = made.error();
        switch (pellix::KindOf(err)) {
          case pellix::Kind::kConflict:
            d.log->Warn("thumbnail is already waiting to be created, name: {}", target->String());
            return c.DuplicatedResource(err);
          case pellix::Kind::kPermission:
            d.log->Info("can not generate thumbnail for {}: {}", target->String(), err);
            return c.Forbidden();
          case pellix::Kind::kNotFound:
            d.log->Info("can not generate thumbnail for {}: {}", target->String(), err);
            return c.NotFound("not found");
          case pellix::Kind::kUnavailable:
            d.log->Warn("aborted generating thumbnail for {}: {}", target->String(), err);
            return c.JSON(403, json::object{{"msg", err.message()}});
          default:
            d.log->Error("failed to generate thumbnail: {}", err);
            return c.InternalError(pellix::Error("failed to generate thumbnail"));
        }
      }
    }
    const std::string thumb = target->ThumbnailPath();
    fio::UniqueFd fd(::open(thumb.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    // A missing thumbnail gives 404 even when the file it would show exists.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return c.JSON(404, json::value(nullptr));
    return ServeAttachment(c, target->BaseName() + std::string(tvpath::kThumbnailSuffix), fd.get(), st);
  }
  // The item itself, never a link in its place; links inside the drive may lead to it.
  auto item = fio::OpenBeneath(root->get(), rel, O_PATH | O_NOFOLLOW, fio::Links::kInside);
  struct stat st{};
  if (!item) {
    // Missing, or reached only through a link that leaves the drive.
    d.log->Warn("download refused for {:?}: {}", target->String(), item.error());
    return c.JSON(pellix::Is(item.error(), pellix::kNotFound) ? 404 : 403, json::value(nullptr));
  }
  if (::fstat(item->get(), &st) != 0) {
    d.log->Error("failed to download resource: {}", std::strerror(errno));
    return c.JSON(500, json::value(nullptr));
  }
  // O_PATH with O_NOFOLLOW opens a final link as the link itself instead of failing, so it has to
  // be recognised by its type here.
  if (S_ISLNK(st.st_mode)) {
    d.log->Warn("download refused for {:?}: symbolic links are not allowed", target->String());
    return c.JSON(403, json::value(nullptr));
  }
  // With a selection the request goes to ServeFolder whatever the target's type is.
  if (S_ISDIR(st.st_mode) || !files.empty()) {
    // The archive is streamed within this call, so a local slot is enough: it is released on every
    // way out. CreateArchive has to share its slot with a callback instead.
    std::optional<inflight::Limiter::Slot> slot;
    if (d.limiter) {
      auto got = d.limiter->Acquire(caller->unique_id);
      if (!got) {
        d.log->Warn("download refused for {:?}: {}", target->String(), got.error());
        return c.JSON(503, json::value(nullptr));
      }
      slot.emplace(std::move(*got));
    }
    // The root is only lent here, unlike in CreateArchive, because the download ends before this
    // function does.
    archive::FolderDownload fd{.root = root->get(), .folder = in_drive, .files = files, .algo = params["algo"]};
    if (target->IsRootDir()) fd.name = RootName(c.Req.ctx, d, *target);
    if (*reads) {
      fd.filter = std::move((*reads)->filter);
      fd.traversable = std::move((*reads)->traversable);
    }
    auto r = archive::ServeFolder(c.Resp, fd);
    if (!r.refused.empty()) {
      d.log->Warn("{}", archive::RefusalText(r.refused, files.size(), in_drive));
    }
    if (r.status == 200) return;
    d.log->Error("failed to download directory: {}", r.err ? r.err->message() : std::string("unknown error"));
    // Bytes of the archive went out already: the client must not take what it got for the whole.
    if (c.Resp.HeaderWritten()) pellix::http::AbortResponse("archive cut short");
    c.JSON(r.status, json::value(nullptr));
    return;
  }
  const std::string name = target->BaseName();
  // A FIFO is answered with the headers and an empty body and is not opened for reading, since
  // such an open would wait for a writer.
  if (S_ISFIFO(st.st_mode)) {
    c.Resp.Header().Set("Content-Disposition", "attachment; filename*=utf-8''" + pellix::restclient::EscapeSegment(name));
    c.Resp.WriteHeader(200);
    return;
  }
  if (!S_ISREG(st.st_mode)) return c.JSON(403, json::value(nullptr));
  // The first descriptor was opened with O_PATH and cannot be read from. The name may lead to
  // something else by the time of this second open, so type and size are taken again from the new
  // descriptor.
  auto fd = fio::OpenBeneath(root->get(), rel, O_RDONLY | O_NOFOLLOW, fio::Links::kInside);
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    d.log->Info("failed to download file: {}", target->String());
    return c.JSON(404, json::value(nullptr));
  }
  ServeAttachment(c, name, fd->get(), st);
}

}  // namespace

std::vector<brevane::restful::API> Routes(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  // Turns a handler with two parameters into the one-parameter form a route takes. Each closure
  // holds its own shared_ptr, so the Deps live as long as any route does.
  auto bind = [deps](void (*fn)(Context&, const Deps&)) { return [deps, fn](Context& c) { fn(c, *deps); }; };
  return {
      {"POST", "/v1/archives", bind(CreateArchive), false},
      {"DELETE", "/v1/archives/{archivePath:.*}", bind(DeleteArchive), false},
      {"GET", "/v1/archives/{archivePath:.*}", bind(DownloadArchive), false},
  };
}

std::vector<brevane::restful::API> DownloadRoutes(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  // The pattern ".*" lets urlPath span several segments, and DownloadFiles reads it under exactly
  // this name.
  return {{"GET", "/v1/files/{urlPath:.*}", [deps](Context& c) { DownloadFiles(c, *deps); }, false}};
}

}  // namespace tavix::api::archives
