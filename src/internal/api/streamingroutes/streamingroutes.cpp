/*
 * Answers a GET request with the playlist or the segment file of a video, once the caller's rights
 * on the video's drive are settled. GetStreaming finds the caller, splits the path into a video
 * and a stream file name, and picks the check for that kind of drive; Serve then asks the shared
 * streaming manager for the file and Send writes it out. Paths in the removed users' trash branch
 * off before the ordinary path parsing. A check that returns false or nullopt has already written
 * the response, so its caller must return without writing another.
 */
#include "internal/api/streamingroutes/streamingroutes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <boost/uuid/uuid_io.hpp>

#include "internal/api/caller.h"
#include "internal/api/failures.h"
#include "internal/api/urlpath.h"
#include "internal/drivepath/drivepath.h"
#include "internal/model/basic.h"
#include "internal/streaming/streaming.h"
#include "internal/tvpath/servicepath.h"
#include "internal/utils/lookups.h"
#include "pellix/clock/unix_time.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/responses/responses.h"
#include "pellix/http/servecontent.h"
#include "pellix/path/path.h"
#include "pkg/ffmpeg/ffmpeg.h"

namespace tavix::api::streamingroutes {
namespace {

namespace json = boost::json;
namespace responses = pellix::http::responses;
using pellix::http::router::Context;

// Used for a trash path that is too short to name a video and for an unknown stream file name.
inline constexpr pellix::Sentinel kBadPath{"bad path", pellix::Kind::kInvalid};

// The legacy envelope of a refused stream: type "single", the message, "data" [].
void Refused(Context& c, const pellix::Error& err) {
  responses::BaseResponse body;
  body.type = std::string(responses::kSingle);
  body.err = responses::Error{err.message(), {}, std::nullopt};
  c.JSON(403, std::move(body));
}

// Sends the stream file `path` (of the manager's stream set, which holds no link), or
// answers its status with null when it is not there.
void Send(Context& c, const std::string& path) {
  // The path must hold a slash: "/a/b/vod.m3u8" gives the directory "/a/b" and the name
  // "vod.m3u8".
  const auto slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  pellix::fileio::UniqueFd dir(::open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  pellix::fileio::UniqueFd fd;
  // O_NOFOLLOW makes the open fail if the name is a link, and O_NONBLOCK keeps it from hanging on
  // a pipe with no writer.
  if (dir) fd.Reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // The status is read from the open descriptor, not from the path, so the size and time sent
  // belong to the very file being sent even if the name is replaced meanwhile.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return c.JSON(404, json::value(nullptr));
  c.Resp.Header().Set("Content-Disposition", "attachment; filename*=utf-8''" + name);
  c.Resp.Header().Set("Cache-Control", "private");
  // Tells a proxy that honours this header, such as nginx, to pass the bytes on without buffering
  // them.
  c.Resp.Header().Set("X-Accel-Buffering", "no");
  const auto modtime = pellix::clock::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // The descriptor is only lent here; fd still owns it and closes it on return, so the content has
  // to be sent before this call ends.
  pellix::http::ServeContent(c.Resp, c.Req, name, modtime, fd.get(), static_cast<std::uint64_t>(st.st_size));
}

// A yes/no check's outcome: false after answering 500 (logged as "<what>: <error>") when
// the check failed, or 403 when it said no.
bool Granted(Context& c, const Deps& d, const pellix::Result<bool>& r, std::string_view what) {
  if (!r) {
    d.log->Error("{}: {}", what, r.error());
    c.InternalError(r.error());
    return false;
  }
  if (!*r) {
    c.Forbidden();
    return false;
  }
  return true;
}

// The shared drive's checks; false after answering.
bool SharedDriveAllows(Context& c, const Deps& d, const AuthUser& caller, const tvpath::DriveFilePath& media) {
  const std::string name = media.GetDrivePath()->DriveName();
  auto id = d.drives->GetSharedDriveIDByName(c.Req.ctx, name);
  // Only a real lookup failure is a 500. An unknown drive name falls through to the same 403 as a
  // missing permission, so the status does not tell the two apart.
  if (!id && !pellix::Is(id.error(), pellix::kNotFound)) {
    d.log->Error("check shared drive permission err: {}", id.error());
    c.InternalError(id.error());
    return false;
  }
  if (!id) {
    c.Forbidden();
    return false;
  }
  // A stream hands the file's content over, so it takes the download permission too.
  const model::Permission view[] = {model::kPermissionViewFiles, model::kPermissionDownloadFiles};
  if (!Granted(c, d, d.drives->CheckUserPermission(c.Req.ctx, caller.unique_id, *id, caller.is_owner, view),
               "check shared drive permission err")) {
    return false;
  }
  // A role can still exist on a drive that is no longer active, so the status is checked apart
  // from the permission.
  auto drive = d.drives->GetDrive(c.Req.ctx, *id);
  if (!drive) {
    d.log->Error("check shared drive active err: {}", drive.error());
    c.InternalError(drive.error());
    return false;
  }
  if (drive->status != "active") {
    d.log->Warn("shared drive {} is not active", name);
    c.Forbidden();
    return false;
  }
  // A snapshot does not go through the access list: after the checks above, the manager check at
  // the end decides.
  if (!media.IsSnapshot()) {
    if (!d.acl) return true;
    auto reads = d.acl(c.Req.ctx, c.Req.ctx, *id, caller.unique_id, caller.is_owner);
    // There are three outcomes: a failed lookup becomes the refusal itself, an empty reader leaves
    // the status good so that the roles checked above decide, and a reader is asked for the read
    // right.
    pellix::Status st = reads ? pellix::Status() : pellix::Status(pellix::Fail(reads.error()));
    // The path is anchored at the drive's root and cleaned, so "clips/v.mp4" and "/clips/v.mp4"
    // both ask about "/clips/v.mp4".
    if (reads && *reads) st = (*reads)->require(pellix::path::Clean("/" + media.FilePath()), kACLReadData);
    if (!st) {
      d.log->Warn("acl gate refused streaming {} on drive {} to user {}: {}", media.FilePath(), *id, caller.unique_id,
                  st.error());
      SendACLError(c, st.error());
      return false;
    }
    return true;
  }
  return Granted(c, d, utils::CheckManager(c.Req.ctx, *d.db, caller.unique_id), "check manager err");
}

// The caller's own personal drive must be active; another user's is refused.
bool PersonalDriveAllows(Context& c, const Deps& d, const AuthUser& caller, const std::string& username,
                         const tvpath::DriveFilePath& media) {
  // The name is put through SafeSegment before comparing, because the path holds a directory name
  // and not the raw username.
  if (media.GetDrivePath()->DirName() != pellix::path::SafeSegment(username)) {
    d.log->Warn("user {} asked for a stream of another personal drive", username);
    c.Forbidden();
    return false;
  }
  auto id = d.drives->GetUserDriveID(c.Req.ctx, caller.unique_id);
  // A failed id lookup is carried over into the drive's result, so the one branch below answers
  // both failures.
  auto drive = id ? d.drives->GetDrive(c.Req.ctx, *id) : pellix::Result<drives::Drive>(pellix::Fail(id.error()));
  if (!drive) {
    d.log->Error("check personal drive active err: {}", drive.error());
    c.InternalError(drive.error());
    return false;
  }
  if (drive->status != "active") {
    d.log->Warn("personal drive of user {} is not active", username);
    c.Forbidden();
    return false;
  }
  return true;
}

// A USB drive's files stream to those who may download them from that drive (view and
// download, as its downloads and archives ask).
bool USBDriveAllows(Context& c, const Deps& d, const AuthUser& caller, const tvpath::DriveFilePath& media) {
  const model::Permission view[] = {model::kPermissionViewFiles, model::kPermissionDownloadFiles};
  const std::string id = boost::uuids::to_string(media.GetDrivePath()->USBDriveID());
  return Granted(c, d, d.drives->CheckUserPermission(c.Req.ctx, caller.unique_id, id, caller.is_owner, view),
                 "check USB drive permission err");
}

// Whether the location path lies in the trash of removed users' drives ("trash/users/...").
bool InSystemTrash(std::string_view path) {
  // Whole segments are compared, so "trash/users2/v.mp4" does not match.
  auto first = tvpath::CutFirstSegment(path);
  return first.segment == "trash" && tvpath::CutFirstSegment(first.rest).segment == "users";
}

// The removed users' drives belong to nobody signed in: only the console's owner and its
// administrators stream from them. The media file's absolute path, or nullopt after
// answering.
std::optional<std::string> SystemTrashMedia(Context& c, const Deps& d, const AuthUser& caller,
                                            const std::string& username, const std::string& path) {
  // The owner skips the database query. For others Granted has already answered, and the warning
  // only adds who was refused.
  if (!caller.is_owner &&
      !Granted(c, d, utils::CheckManager(c.Req.ctx, *d.db, caller.unique_id), "check manager err")) {
    d.log->Warn("stream of the removed users' trash not given to user {}", username);
    return std::nullopt;
  }
  auto helper = drivepath::NewPathHelper(username, path);
  // "<folder>/<media file...>/<stream file>": the video lies inside a removed drive's folder.
  if (helper && (!helper->IsSystemTrash() || std::ranges::count(helper->ResourcePath(), '/') < 2)) {
    helper = pellix::Fail(pellix::Error(kBadPath));
  }
  if (!helper) {
    d.log->Info("invalid path: {}", path);
    c.BadRequest(helper.error());
    return std::nullopt;
  }
  return helper->FileFullPath();
}

// Serves the stream file `what` of the media file at `full`.
void Serve(Context& c, const Deps& d, const std::string& what, const std::string& full);

void GetStreaming(Context& c, const Deps& d) {
  auto caller = StorageAndCaller(c, d.storage_ready);
  if (!caller) return;
  // Cleaned before the drive is picked, so dot segments cannot hide the real target:
  // "mydrive/../trash/users/on/v.mp4/vod.m3u8" becomes a trash path and gets the trash check.
  const std::string path = pellix::path::Clean(c.Req.vars["streamingPath"]);
  d.log->Info("get streaming request, user: {}, path: {}", caller->unique_id, path);
  auto username = CallerUserName(c, *d.db, d.log, *caller);
  if (!username) return;
  if (InSystemTrash(path)) {
    auto full = SystemTrashMedia(c, d, *caller, *username, path);
    if (!full) return;
    // The last segment is the stream file and the rest is the video: ".../o.mp4/vod.m3u8" splits
    // into "vod.m3u8" and ".../o.mp4".
    const auto slash = full->rfind('/');
    return Serve(c, d, full->substr(slash + 1), full->substr(0, slash));
  }
  auto file = ParseURLPath(c.Req.ctx, *d.drives, *username, path);
  if (!file) {
    d.log->Info("invalid path: {}", path);
    return c.BadRequest(file.error());
  }
  // The URL treats the video as if it were a folder holding its stream files, so the parent of
  // "v.mp4/vod.m3u8" is the video itself. The rights are checked on that parent.
  const tvpath::DriveFilePath media = file->Dir();
  const auto& drive = media.GetDrivePath();
  // Starts as refused, so a path of no known drive kind cannot get through.
  bool allowed = false;
  if (drive->IsShared()) {
    allowed = SharedDriveAllows(c, d, *caller, media);
  } else if (drive->IsPersonal()) {
    allowed = PersonalDriveAllows(c, d, *caller, *username, media);
  } else if (drive->IsUSB()) {
    allowed = USBDriveAllows(c, d, *caller, media);
  } else {
    d.log->Warn("stream of {} refused: not a drive's file", path);
    c.Forbidden();
  }
  if (!allowed) return;
  Serve(c, d, file->BaseName(), media.String());
}

void Serve(Context& c, const Deps& d, const std::string& what, const std::string& full) {
  // Only these two names reach the manager. A request that stops at the video, such as
  // ".../clips/o.mp4", arrives here with "o.mp4" as the name and gets a 400.
  if (what != streaming::kManifestName && what != streaming::kMediaName) return c.BadRequest(kBadPath);
  if (!d.streaming) return c.InternalError(pellix::Error("streaming is not available"));
  // The segment file has no mapping of causes as the playlist has below: a failure of Media is
  // answered with 500.
  if (what == streaming::kMediaName) {
    auto segment = d.streaming->Media(full);
    if (!segment) {
      d.log->Error("failed to get streaming media: {}", segment.error());
      return c.InternalError(segment.error());
    }
    return Send(c, *segment);
  }
  auto playlist = d.streaming->Manifest(c.Req.ctx, full);
  if (playlist) return Send(c, *playlist);
  const auto& err = playlist.error();
  if (pellix::Is(err, pellix::kNotFound)) {
    d.log->Info("media file ({}) not found: {}", full, err);
    return c.NotFound(err.message());
  }
  // This and the unsupported case go through Refused, so the client is told the reason along with
  // the 403. The link case further down gets a plain 403 and its cause is only logged.
  if (pellix::Is(err, streaming::kErrBlockedBySystemOperation)) {
    d.log->Info("aborted generating for media file ({}): {}", full, err);
    return Refused(c, err);
  }
  if (ffmpeg::IsUnsupported(err)) {
    d.log->Info("unsupported media file ({}): {}", full, err);
    return Refused(c, err);
  }
  if (streaming::FailureStatus(err) == 403) {  // a link that leaves the drive
    d.log->Warn("media file ({}) refused: {}", full, err);
    return c.Forbidden();
  }
  d.log->Error("failed to get streaming manifest: {}", err);
  c.InternalError(err);
}

}  // namespace

std::vector<brevane::restful::API> Routes(std::shared_ptr<const Deps> deps) {
  // Checked once while the routes are built, so the handlers can use log, db and drives without
  // testing them for null.
  pellix::MustHave(deps->Check());
  // The handler holds its own copy of the shared pointer, which keeps the dependencies alive for
  // as long as the route exists.
  return {{"GET", "/v1/streaming/{streamingPath:.*}", [deps](Context& c) { GetStreaming(c, *deps); }, false}};
}

}  // namespace tavix::api::streamingroutes
