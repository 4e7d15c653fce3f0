#include "internal/api/uploads/uploads.h"
#include "internal/api/uploads/answers.h"
#include "internal/tvpath/servicepath.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/fs.h>

#include <charconv>
#include <climits>
#include <cerrno>
#include <cstring>
#include <random>
#include <span>

#include <arpa/inet.h>

#include <boost/json.hpp>

#include "brevane/pkg/auth/auth.h"
#include "brevane/pkg/util/rfc3339.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/files/files.h"
#include "internal/api/filters.h"
#include "internal/api/room.h"
#include "internal/api/wormgate.h"
#include "internal/network/network.h"
#include "internal/upload/server.h"
#include "internal/filestore/move.h"
#include "internal/fileupload/metadata.h"
#include "internal/fileupload/resp_writer.h"
#include "internal/thumbnail/client.h"
#include "internal/tvpath/drivepath.h"
#include "internal/utils/lookups.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/router/mux.h"
#include "pellix/path/path.h"
#include "pkg/auth/auth.h"
#include "pkg/httpext/httpext.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::uploads {

namespace json = boost::json;
namespace resp = pellix::http::responses;
namespace fileio = pellix::fileio;
using pellix::http::router::Context;

namespace {

inline constexpr pellix::Sentinel kAccess{"access", pellix::Kind::kPermission};

void Envelope(Context& c, int status, std::string message, std::optional<json::object> meta = std::nullopt) {
  resp::BaseResponse r;
  r.type = resp::kSingle;
  r.err = resp::NewError(std::move(message), std::move(meta));
  c.JSON(status, std::move(r));
}

// A failure of ours: 500 "internal error", or 503 while a service the request needs (the
// database) is away, so that the client tries again.
void InternalError(Context& c, const pellix::Error* cause = nullptr) {
  if (cause != nullptr && pellix::KindOf(*cause) == pellix::Kind::kUnavailable) {
    return c.InternalError(pellix::Error(pellix::Kind::kUnavailable, "service unavailable"));
  }
  c.InternalError(pellix::Error("internal error"));
}

const DriveGate& GateOf(const Deps& d) { return *d.filters->Gate(); }

// The caller's user name, from her row as the gate keeps it; kAccess when no user has
// that id.
pellix::Result<std::string> UserName(const pellix::Context& ctx, const Deps& d, const std::string& id) {
  PX_ASSIGN_OR_RETURN(auto name, GateOf(d).UserName(ctx, id));
  if (!name) return pellix::Fail(kAccess);
  return *std::move(name);
}

// Whether the user's personal drive may be used: whether her storage profile is enabled
// (a user without one has none). Read through the gate's read cache.
pellix::Result<bool> IsPersonalDriveActive(const pellix::Context& ctx, const Deps& d, const std::string& name) {
  PX_ASSIGN_OR_RETURN(auto row, pellix::database::QueryRowThrough(GateOf(d).Reads(), *d.db, ctx,
                                            "SELECT p.enable FROM policies p JOIN users u ON u.applied_policy_id = p.id "
                                            "WHERE u.username = $1 LIMIT 1",
                                            name));
  // A user without a storage profile applied has no personal drive to upload into.
  if (!row) return false;
  return (*row)[0].Bool();
}

// The user as the drive gate asks about her. The console owner's role comes from the
// identity users the daemon keeps (is_console_owner) where it is wired: an upload's
// creation asks the identity service nothing of its own.
pellix::Result<GateCaller> GateCallerOf(const Deps& d, const std::string& user_id) {
  GateCaller caller{.user_id = user_id};
  if (d.is_console_owner) {
    PX_ASSIGN_OR_RETURN(caller.console_owner, d.is_console_owner(user_id));
  } else if (d.identity) {
    PX_ASSIGN_OR_RETURN(caller.console_owner, IdentityOwner(d.identity)(user_id));
  }
  return caller;
}

// Whether the user holds the permissions on the shared drive, as the drive gate decides
// it (her roles and her groups'). A drive known by its name alone is looked up; one of
// no such name is pellix::kNotFound.
pellix::Result<bool> MayOnSharedDrive(const pellix::Context& ctx, const Deps& d, const drives::Drive& drive,
                                      std::span<const model::Permission> permissions, const model::Uuid& user) {
  if (user == tvorm::kNilUuid) return false;
  std::string id = drive.id;
  if (id.empty()) {
    PX_ASSIGN_OR_RETURN(const auto found, utils::GetSharedDriveID(ctx, *d.db, drive.name));
    id = tvorm::ToString(found);
  }
  PX_ASSIGN_OR_RETURN(const GateCaller caller, GateCallerOf(d, tvorm::ToString(user)));
  return GateOf(d).HasPermissions(ctx, caller, id, permissions);
}

// A file name is one path segment the file system can hold.
bool ValidFileName(const std::string& name) {
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Answers the request and returns true when the caller may not reach the upload: one a
// share-link guest started (403), or one another user created (403). An unknown upload
// passes; the protocol answers it.
bool RejectUpload(Context& c, const Deps& d, const std::string& id, const std::string* caller) {
  if (id.empty()) return false;
  auto origin = d.store->GetUploadOrigin(c.Req.ctx, id);
  if (!origin) {
    d.log->Error("failed to get upload origin for {}: {}", id, origin.error());
    InternalError(c, &origin.error());
    return true;
  }
  if (origin->found && origin->origin == "guest") {
    d.log->Warn("security audit: rejected authenticated access to guest-origin upload {}", id);
    c.Forbidden();
    return true;
  }
  if (caller == nullptr || !origin->found) return false;
  if (origin->owner_id.empty() || origin->owner_id != *caller) {
    d.log->Warn("security audit: rejected access of user {} to upload {} of another user", *caller, id);
    c.Forbidden();
    return true;
  }
  return false;
}

// Sends the held reply of an upload operation, or "internal error" for a 500 (its body
// only goes to the log).
void Answer(Context& c, const Deps& d, const fileupload::RespWriter& rw, std::string_view what) {
  if (rw.Status() == 500) {
    d.log->Error("failed to {} file, status: {}, body: {}", what, rw.Status(), rw.Body().empty() ? "<nil>" : rw.Body());
    return InternalError(c);
  }
  if (auto st = rw.RewriteResponse(c.Resp); !st) d.log->Warn("fileupload: failed to write response: {}", st.error());
}

// The declared "Upload-Length" of a creation request; nullopt when it declares none or
// one the uploader refuses as malformed.
std::optional<std::int64_t> DeclaredLength(const pellix::http::Request& r) {
  const std::string text = r.headers.Get("Upload-Length");
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// What must hold before an upload is made in a drive: an upload that may replace an
// existing file does not do so on a retention drive, and the declared length fits into
// what the drive has left. Fails with kWormStatusUnavailable, kInsufficientDiskQuota or
// kInsufficientSpace of failures.h, or the lookup's failure.
pellix::Status CheckUploadInto(const pellix::Context& ctx, const Deps& d, const pellix::http::Request& r,
                               const std::string& drive_id, const std::string& drive_folder, bool usb,
                               const fileupload::MetaData& meta) {
  if (auto it = meta.find("conflict-handling"); it != meta.end() && it->second == "overwrite") {
    PX_TRY(WormGate(ctx, *d.db, drive_id));
  }
  if (!d.room || usb) return pellix::Ok();
  auto length = DeclaredLength(r);
  if (!length) return pellix::Ok();
  return CheckRoom(ctx, *d.room, drive_folder, *length);
}

// The bytes a chunk brings: its Content-Length, else what the upload still lacks of its
// declared length; nullopt when neither is known.
std::optional<std::int64_t> ChunkBytes(const pellix::http::Request& r, const fileupload::FileInfo& info) {
  const std::string text = r.headers.Get("Content-Length");
  std::int64_t v = 0;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size()) return v;
  }
  if (!info.size_is_deferred) return std::max<std::int64_t>(0, info.size - info.offset);
  return std::nullopt;
}

// Answers a chunk the drive has no room for in the envelope of every 507: the code, the
// message, and the protocol's header.
void NoRoom(Context& c, const pellix::Error& err) {
  c.Resp.Header().Set("Tus-Resumable", "1.0.0");
  if (!SendError(c, err)) SendError(c, pellix::Error(kInsufficientDiskQuota));
}

// The browser of a request as its client hints name it: "chrome", "edge" or "others".
std::string HintedBrowser(const pellix::http::Request& r) {
  const auto brands = httpext::ParseClientHints(r.headers.Get("sec-ch-ua"));
  if (httpext::Contains(brands, "Google Chrome")) return "chrome";
  if (httpext::Contains(brands, "Microsoft Edge")) return "edge";
  return "others";
}

// The console's address as the client reached it: a bare IPv4 or IPv6 address (IPv6
// possibly bracketed), no port and no name; IPv6 comes back bracketed for a URL.
std::optional<std::string> ServerHost(std::string_view host) {
  std::string text(host);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return text;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) return "[" + text + "]";
  return std::nullopt;
}

// The path and query of an upload's address, its path cleaned.
std::optional<std::string> UploadURI(std::string_view uri) {
  if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    auto slash = uri.find('/', scheme + 3);
    uri = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
  }
  if (uri.empty() || uri.front() != '/') return std::nullopt;
  const auto q = uri.find('?');
  std::string out = pellix::path::Clean(uri.substr(0, q));
  if (q != std::string_view::npos) out += std::string(uri.substr(q));
  for (unsigned char ch : out) {
    if (ch <= 0x20 || ch == 0x7f) return std::nullopt;
  }
  return out;
}

// Points the held reply at the direct upload server when the client qualifies.
void OfferDirectUpload(const Deps& d, const pellix::http::Request& r, fileupload::RespWriter& rw, std::string_view uri,
                       const std::string& user_id) {
  auto offer = DirectUploadOffer(d, r, uri, user_id);
  if (!offer) return;
  rw.WithLocation(offer->url);
  rw.Header().Set("X-Upload-Key", offer->key);
}

// Whether a folder of the metadata has a ".." segment.
bool ClimbsOut(std::string_view dir) {
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t end = dir.find('/', pos);
    if (end == std::string_view::npos) end = dir.size();
    if (dir.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

std::string CallerID(Context& c) {
  const brevane::auth::User* user = c.Req.ctx.Value(brevane::auth::kUserKey);
  return user != nullptr ? user->UniqueID : std::string();
}

// Answers a refusal of CheckUploadRight in the envelope of these routes; false when the
// failure is no refusal.
bool SendRefusal(Context& c, const pellix::Error& err) {
  const auto* refusal = pellix::DetailOf<UploadRefusal>(err);
  if (refusal == nullptr) return false;
  if (refusal->status == 403 && refusal->code.empty()) {
    c.Forbidden();
  } else if (refusal->code.empty()) {
    Envelope(c, refusal->status, refusal->message);
  } else {
    Envelope(c, refusal->status, refusal->message, json::object{{"code", refusal->code}});
  }
  return true;
}

void UploadFile(Context& c, const Deps& d) {
  auto caller = ParseAuthUser(c);
  if (!caller) return;
  const pellix::Context& ctx = c.Req.ctx;
  d.log->Info("upload file, userId: {}", caller->unique_id);
  auto client = fileupload::ParseMetadataHeader(c.Req.headers.Get("Upload-Metadata"));
  if (!client) return c.BadRequest(client.error());
  auto username = UserName(ctx, d, caller->unique_id);
  if (!username && pellix::Is(username.error(), kAccess)) return c.Forbidden();
  if (!username) {
    d.log->Error("get user failed: {}", username.error());
    return InternalError(c, &username.error());
  }
  auto value = [&](const char* key) {
    auto it = client->find(key);
    return it == client->end() ? std::string() : it->second;
  };
  // The folder is one of the drive: a ".." in it is refused, never clamped to the root.
  if (ClimbsOut(value("dir"))) return c.BadRequest(pellix::Error(pellix::Kind::kInvalid, "invalid dir"));
  std::string shared = value("shared-drive");
  drives::Drive into;
  if (shared.empty()) {
    into.type = drives::kDriveTypePersonal;
    into.name = *username;
    into.owner_id = caller->unique_id;
  } else {
    auto row = pellix::database::QueryRowThrough(
        GateOf(d).Reads(), *d.db, ctx,
        "SELECT id::text, coalesce(acl_type, ''), name, status FROM shared_drives WHERE lower(name) = lower($1) "
        "ORDER BY type <> 'shared', name <> $1, id LIMIT 1",
        shared);
    if (!row) {
      d.log->Error("get shared drive id err: {}", row.error());
      return InternalError(c, &row.error());
    }
    if (!*row) return c.Forbidden();
    into.type = drives::kDriveTypeShared;
    into.name = std::string((**row)[2].Text());
    // From here on the drive goes by its own name, whatever the case it was asked in.
    shared = into.name;
    into.id = std::string((**row)[0].Text());
    into.acl_type = std::string((**row)[1].Text());
    into.status = std::string((**row)[3].Text());
  }
  auto drive = shared.empty() ? tvpath::NewPersonalDrivePathByName(*username) : tvpath::NewSharedDrivePathByName(shared);
  if (!drive) {
    d.log->Info("failed to get drive path: {}", drive.error());
    return c.BadRequest(drive.error());
  }
  if (auto may = CheckUploadRight(ctx, d, into, **drive, caller->unique_id, pellix::path::Clean("/" + value("dir"))); !may) {
    if (SendRefusal(c, may.error())) return;
    d.log->Error("check upload right err: {}", may.error());
    return InternalError(c, &may.error());
  }
  bool may_replace = true;  // the owner of a personal drive
  if (!shared.empty()) {
    const model::Permission replace[] = {model::kPermissionUploadFiles, model::kPermissionDeleteFiles};
    auto can_replace = MayOnSharedDrive(ctx, d, into, replace, caller->id);
    may_replace = can_replace && *can_replace;
  }
  // A shared drive by its status, a personal drive by its owner's storage profile.
  auto active = shared.empty() ? IsPersonalDriveActive(ctx, d, *username) : pellix::Result<bool>(into.status == "active");
  if (!active) {
    d.log->Error("check drive active err: {}", active.error());
    return InternalError(c, &active.error());
  }
  if (!*active) {
    d.log->Warn("drive {} is not active", shared.empty() ? *username : shared);
    return c.Forbidden();
  }
  const std::string filename = value("filename");
  if (!ValidFileName(filename)) return c.BadRequest(pellix::Error(pellix::Kind::kInvalid, "invalid file name"));
  const std::string id = tvorm::ToString(tvorm::NewUuid());
  const std::string target = (*drive)->GetDataPath(value("dir") + "/" + filename).String();
  if (!shared.empty() && d.filters && d.filters->CheckSharedDriveOnFoundPoolByName(ctx, shared)) {
    return Envelope(c, 403, "Forbidden", json::object{{"code", "E_POOL_READ_ONLY"}});
  }
  auto staging = StagingPath(**drive, id);
  if (!staging) {
    d.log->Error("failed to prepare upload staging folder: {}", staging.error());
    return InternalError(c, &staging.error());
  }
  fileupload::MetaData meta = fileupload::FilterClientMetadata(*client, {.may_replace = may_replace});
  {
    const std::string& drive_id = into.id;
    if (auto fits = CheckUploadInto(ctx, d, c.Req, drive_id, (*drive)->String(), false, meta); !fits) {
      if (pellix::Is(fits.error(), kWormStatusUnavailable)) {
        d.log->Warn("upload into {}: {}", shared, fits.error());
        return Envelope(c, 503, std::string(kWormStatusUnavailable.text()));
      }
      if (SendError(c, fits.error())) return;
      d.log->Error("check upload destination err: {}", fits.error());
      return InternalError(c, &fits.error());
    }
  }
  meta["owner"] = *username;
  meta["upload-name"] = id;
  meta["upload-bin-path"] = *staging;
  meta["upload-final-path"] = target;
  meta["upload-original-path"] = target;
  meta["owner-id"] = caller->unique_id;
  c.Req.headers.Set("Upload-Metadata", fileupload::FormatMetadataHeader(meta));
  fileupload::RespWriter rw;
  d.uploader->PostFile(rw, c.Req);
  if (rw.Status() == 201) {
    OfferDirectUpload(d, c.Req, rw, rw.Header().Get("Location"), caller->unique_id);
  }
  Answer(c, d, rw, "create");
}

// What the routes on one upload do first: the caller (403 without one), the log line,
// the user record where `load_user` asks for it, and the upload out of the caller's reach.
// The upload id, or nullopt once the request is answered.
std::optional<std::string> UploadOfCaller(Context& c, const Deps& d, std::string_view what, bool load_user) {
  auto caller = ParseAuthUser(c);
  if (!caller) return std::nullopt;
  std::string id = c.Req.vars["uploadID"];
  d.log->Info("{} file, userId: {}", what, caller->unique_id);
  if (load_user) {
    auto username = UserName(c.Req.ctx, d, caller->unique_id);
    if (!username) {
      if (pellix::Is(username.error(), kAccess)) {
        c.Forbidden();
      } else {
        d.log->Error("get user failed: {}", username.error());
        InternalError(c, &username.error());
      }
      return std::nullopt;
    }
  }
  if (RejectUpload(c, d, id, &caller->unique_id)) return std::nullopt;
  return id;
}

void CheckFile(Context& c, const Deps& d) {
  auto id = UploadOfCaller(c, d, "check", true);
  if (!id) return;
  fileupload::RespWriter rw;
  d.uploader->HeadFile(rw, c.Req, *id);
  // The metadata holds server paths and owner names.
  rw.Header().Del("Upload-Metadata");
  if (rw.Status() == 200) OfferDirectUpload(d, c.Req, rw, c.Req.target, CallerID(c));
  Answer(c, d, rw, "check");
}

// Appends the chunk of a request to upload `id`, which the caller may reach. The chunk
// holds the room it brings in the upload's drive while it is written: one that does not
// fit beside the drive's usage and what other writers hold is answered 507 before its
// body is read.
void AppendChunk(Context& c, const Deps& d, const std::string& id) {
  room::Hold held;
  if (d.room) {
    auto room = HoldChunkRoom(c.Req.ctx, *d.room, *d.store, id, c.Req);
    if (!room && IsNoRoom(room.error())) {
      d.log->Info("patch of upload {} refused: {}", id, room.error());
      return NoRoom(c, room.error());
    }
    if (!room) {
      if (SendError(c, room.error())) return;
      d.log->Error("check quota of upload {}: {}", id, room.error());
      return InternalError(c, &room.error());
    }
    held = std::move(*room);
  }
  fileupload::RespWriter rw;
  d.uploader->PatchFile(rw, c.Req, id);
  if (rw.Status() == 500) {
    d.log->Error("failed to patch file, status: {}, body: {}", rw.Status(), rw.Body().empty() ? "<nil>" : rw.Body());
    if (SendError(c, pellix::Error(rw.Body()))) return;
    return InternalError(c);
  }
  if (rw.Status() == 507) {
    // The file system refused the bytes (a write at another door took the room first).
    held.End(0);
    d.log->Info("patch of upload {} refused by the file system: {}", id, rw.Body());
    return NoRoom(c, pellix::Error(rw.Body()));
  }
  Answer(c, d, rw, "patch");
}

void PatchFile(Context& c, const Deps& d) {
  auto id = UploadOfCaller(c, d, "patch", false);
  if (!id) return;
  AppendChunk(c, d, *id);
}

// The append of the direct upload server, whose token names the upload's address.
void DirectPatchFile(Context& c, const Deps& d) {
  const std::string header = c.Req.headers.Get("Authorization");
  std::string_view token = header;
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  auto claims = d.tokens ? d.tokens->ParseToken(token) : std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!claims) return std::nullopt;
    const auto* v = claims->if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  const std::string uid = text("uid").value_or("");
  d.log->Info("patch file, userId: {}", uid);
  auto rsrc = text("rsrc");
  if (!rsrc || *rsrc != c.Req.target) {
    d.log->Warn("claim rsrc {} is mismatch with URI {}", rsrc.value_or("<none>"), c.Req.target);
    return c.Forbidden();
  }
  const std::string id = c.Req.vars["uploadID"];
  if (RejectUpload(c, d, id, &uid)) return;
  AppendChunk(c, d, id);
}

void DeleteFile(Context& c, const Deps& d) {
  auto id = UploadOfCaller(c, d, "delete", false);
  if (!id) return;
  fileupload::RespWriter rw;
  d.uploader->DelFile(rw, c.Req, *id);
  Answer(c, d, rw, "delete");
}

void GetUploadStatus(Context& c, const Deps& d) {
  const std::string id = c.Req.vars["uploadID"];
  if (RejectUpload(c, d, id, nullptr)) return;
  if (auto status = d.statuses->Get(id)) return c.JSON(200, pellix::http::router::ToAnswer(UploadStatusAnswer{std::string(*status)}));
  auto origin = d.store->GetUploadOrigin(c.Req.ctx, id);
  if (!origin) {
    d.log->Error("query upload info err: {}", origin.error());
    return c.InternalError(origin.error());
  }
  if (!origin->found) return c.NotFound("upload not found");
  c.JSON(200, pellix::http::router::ToAnswer(UploadStatusAnswer{"uploading"}));
}

// The staging file of an upload into a USB drive: a free "Unconfirmed <n>.upload" in the
// target folder (made when missing), else one named by the upload id.
pellix::Result<std::string> USBStagingPath(const std::string& data_root, const std::string& parent_rel,
                                           const std::string& id) {
  PX_ASSIGN_OR_RETURN(auto root, fileio::OpenRoot(data_root));
  PX_ASSIGN_OR_RETURN(auto dir, fileio::MkdirAllBeneath(root.get(), parent_rel, 0770));
  const std::string folder = parent_rel.empty() ? data_root : data_root + "/" + parent_rel;
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 100; ++i) {
    const std::string name = fmt::format("Unconfirmed {}.upload", static_cast<std::uint32_t>(rng()));
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return folder + "/" + name;
      return pellix::Failf("unexpected error while checking temp file path: {}", std::strerror(errno));
    }
  }
  return folder + "/Unconfirmed " + id + ".upload";
}

}  // namespace

void AbortUploadRefused(const Deps& d, tree::Context& c, const pellix::Error& err) {
  const auto* refusal = pellix::DetailOf<UploadRefusal>(err);
  if (refusal == nullptr) return d.filters->AbortWithInternalError(c, 500, "check upload right failed", &err);
  if (refusal->code.empty()) return d.filters->AbortWithError(c, refusal->status, refusal->message, &err);
  d.filters->AbortWithErrorCode(c, refusal->status, refusal->code, refusal->message, &err);
}

pellix::Status CheckUploadRight(const pellix::Context& ctx, const Deps& d, const drives::Drive& drive,
                                const tvpath::DrivePath& at, const std::string& user_id, const std::string& folder) {
  auto refuse = [&](int status, std::string code, std::string message, std::string cause) -> pellix::Status {
    return pellix::Fail(pellix::WithDetail(pellix::Error(pellix::Kind::kPermission, std::move(cause)),
                                           UploadRefusal{status, std::move(code), std::move(message)}));
  };
  // The drive gate's answer, in the words of these routes: its plain refusal is theirs.
  auto refused_by_gate = [&](const GateRefusal& f) -> pellix::Status {
    if (f.status == 403 && f.code.empty()) return refuse(403, "", "Forbidden", f.cause.message());
    return refuse(f.status, f.code, f.msg, f.cause.message());
  };
  // A deactivated account uploads nowhere.
  PX_ASSIGN_OR_RETURN(auto refused, GateOf(d).CheckCaller(ctx, user_id));
  if (refused) return refused_by_gate(*refused);
  if (d.drive_locked) {
    PX_ASSIGN_OR_RETURN(const bool locked, d.drive_locked(at));
    if (locked) return refuse(423, "E_DRIVE_LOCKED", "drive is locked", fmt::format("drive {} is locked", drive.id));
  }
  if (drive.IsPersonalDrive()) {
    if (!drive.owner_id.empty() && drive.owner_id != user_id) {
      return refuse(403, "", "Forbidden", fmt::format("user {} does not own drive {}", user_id, drive.id));
    }
    return pellix::Ok();
  }
  if (!drive.IsSharedDrive()) return pellix::Ok();
  // The right, the lock and a migration of the shared drive: the gate's one decision.
  std::string drive_id = drive.id;
  if (drive_id.empty()) {
    auto id = utils::GetSharedDriveID(ctx, *d.db, drive.name);
    if (!id && pellix::Is(id.error(), pellix::kNotFound)) {
      return refuse(403, "", "Forbidden", fmt::format("shared drive {:?} not found", drive.name));
    }
    if (!id) return pellix::Fail(pellix::Wrap(std::move(id).error(), "check upload permission"));
    drive_id = tvorm::ToString(*id);
  }
  PX_ASSIGN_OR_RETURN(const GateCaller caller, GateCallerOf(d, user_id));
  auto checked = GateOf(d).CheckDrive(ctx, caller, drive_id, DriveUse::kWrite);
  if (!checked) return pellix::Fail(pellix::Wrap(std::move(checked).error(), "check upload permission"));
  if (*checked) return refused_by_gate(**checked);
  if (d.acl_add_file) {
    // The folders of the upload's place that do not exist yet are made by the upload: the
    // entries asked are those of the nearest folder that exists.
    std::string place = pellix::path::Clean("/" + folder);
    bool make_folders = false;
    const auto data_root = at.Copy();
    while (place != "/") {
      struct stat st {};
      if (::lstat(data_root->GetDataPath(place).String().c_str(), &st) == 0 || errno != ENOENT) break;
      place = place.substr(0, std::max<std::size_t>(1, place.rfind('/')));
      make_folders = true;
    }
    PX_TRY(d.acl_add_file(ctx, drive, user_id, place, make_folders));
  }
  return pellix::Ok();
}

void UploadIntoDrive(const Deps& d, tree::Context& c, const drives::Drive& drive, const drives::RootType& root,
                     const std::string& path, const std::string& user_id) {
  const pellix::Context& ctx = c.Req.ctx;
  if (root.is_trash || !root.snapshot_id.empty() || path.empty() || path == "/") {
    pellix::Error cause(fmt::format("upload {} outside the live data root", path));
    return d.filters->AbortWithError(c, 403, "invalid path", &cause);
  }
  auto username = UserName(ctx, d, user_id);
  if (!username) return d.filters->AbortWithInternalError(c, 500, "get username by id failed", &username.error());
  auto client = fileupload::ParseMetadataHeader(c.Req.headers.Get("Upload-Metadata"));
  if (!client) return d.filters->AbortWithError(c, 400, client.error().message(), &client.error());
  auto drive_path = drive.DrivePath();
  {
    const std::string clean = pellix::path::Clean("/" + path);
    const std::string folder = clean.substr(0, std::max<std::size_t>(1, clean.rfind('/')));
    if (auto may = CheckUploadRight(ctx, d, drive, *drive_path, user_id, folder); !may) {
      return AbortUploadRefused(d, c, may.error());
    }
  }
  const tvpath::DriveFilePath target = drive_path->GetDataPath(path);
  const std::string data_root = target.RootDir();
  std::string rel = target.FilePath();
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  const std::string parent_rel = rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
  // A folder on the way that is a link is refused before anything is made.
  if (auto root_fd = fileio::OpenRoot(data_root); root_fd) {
    auto parent = fileio::OpenDirBeneath(root_fd->get(), parent_rel, fileio::Links::kNone);
    if (!parent && pellix::Is(parent.error(), fileio::kLinkRefused)) {
      return d.filters->AbortWithError(c, 403, "symbolic link is not allowed", &parent.error());
    }
  }
  const std::string id = tvorm::ToString(tvorm::NewUuid());
  auto staging = drive.type == drives::kDriveTypeUSB ? USBStagingPath(data_root, parent_rel, id) : StagingPath(*drive_path, id);
  if (!staging) return d.filters->AbortWithInternalError(c, 500, "create file failed", &staging.error());
  // The client's conflict handling ("overwrite" included) stays for whoever may replace
  // files: the owner of a personal drive, and on a shared drive a user who may delete.
  bool may_replace = drive.IsPersonalDrive();
  if (drive.IsSharedDrive()) {
    auto caller = tvorm::ParseUuid(user_id);
    if (caller && (d.identity || d.is_console_owner)) {
      const model::Permission replace[] = {model::kPermissionUploadFiles, model::kPermissionDeleteFiles};
      auto can = MayOnSharedDrive(ctx, d, drive, replace, *caller);
      if (!can) d.log->Warn("check replace permission of {} on {}: {}", user_id, drive.id, can.error());
      may_replace = can && *can;
    }
  }
  fileupload::MetaData meta = fileupload::FilterClientMetadata(*client, {.may_replace = may_replace});
  if (auto fits = CheckUploadInto(ctx, d, c.Req, drive.id, drive_path->String(), drive.type == drives::kDriveTypeUSB, meta);
      !fits) {
    if (pellix::Is(fits.error(), kWormStatusUnavailable)) {
      return d.filters->AbortWithError(c, 503, std::string(kWormStatusUnavailable.text()), &fits.error());
    }
    if (pellix::Is(fits.error(), kInsufficientDiskQuota)) {
      return d.filters->AbortWithErrorCode(c, 507, "E_INSUFFICIENT_DISK_QUOTA", "disk quota exceeded", &fits.error());
    }
    if (pellix::Is(fits.error(), kInsufficientSpace)) {
      return d.filters->AbortWithErrorCode(c, 507, "E_INSUFFICIENT_SPACE", "no space left on device", &fits.error());
    }
    return d.filters->AbortWithInternalError(c, 500, "check quota failed", &fits.error());
  }
  meta["owner"] = drive.file_owner_not_supported && !d.drive_user.empty() ? d.drive_user : *username;
  meta["upload-name"] = id;
  meta["upload-bin-path"] = *staging;
  meta["upload-final-path"] = target.String();
  meta["upload-original-path"] = target.String();
  meta["owner-id"] = user_id;
  c.Req.headers.Set("Upload-Metadata", fileupload::FormatMetadataHeader(meta));
  fileupload::RespWriter rw;
  d.uploader->PostFile(rw, c.Req);
  if (rw.Status() == 201) {
    OfferDirectUpload(d, c.Req, rw, rw.Header().Get("Location"), user_id);
    struct stat st {};
    if (::lstat(staging->c_str(), &st) == 0) rw.Header().Set("X-File-Sync-Id", files::FileSyncID(drive.id, st.st_ino));
  }
  if (rw.Status() == 500) {
    pellix::Error cause(rw.Body().empty() ? "<nil>" : rw.Body());
    return d.filters->AbortWithInternalError(c, 500, "create file failed", &cause);
  }
  c.Abort();
  if (auto st = rw.RewriteResponse(c.Resp); !st) d.log->Warn("fileupload: failed to write response: {}", st.error());
}

void UploadThumbnail(const Deps& d, tree::Context& c, const drives::Drive& drive, const std::string& path,
                     const std::string& user_id, drives::FileTime picture_mtime) {
  const pellix::Context& ctx = c.Req.ctx;
  auto username = UserName(ctx, d, user_id);
  if (!username) return d.filters->AbortWithInternalError(c, 500, "get user failed", &username.error());
  auto client = fileupload::ParseMetadataHeader(c.Req.headers.Get("Upload-Metadata"));
  if (!client) return d.filters->AbortWithError(c, 400, client.error().message(), &client.error());
  auto drive_path = drive.DrivePath();
  const tvpath::DriveFilePath picture = drive_path->GetDataPath(path);
  std::string rel = picture.FilePath();
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  const std::string parent_rel = rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
  const std::string id = tvorm::ToString(tvorm::NewUuid());
  auto bin = drive.type == drives::kDriveTypeUSB ? USBStagingPath(picture.RootDir(), parent_rel, id)
                                                 : StagingPath(*drive_path, id);
  if (!bin) return d.filters->AbortWithInternalError(c, 500, "create thumbnail upload failed", &bin.error());
  fileupload::MetaData meta = fileupload::FilterClientMetadata(*client, {.may_replace = false});
  meta["owner"] = drive.file_owner_not_supported && !d.drive_user.empty() ? d.drive_user : *username;
  meta["upload-name"] = id;
  meta["upload-bin-path"] = *bin;
  meta["upload-final-path"] = thumbnail::StagingPathOf(picture, id);
  meta["thumbnail-final-path"] = picture.ThumbnailPath();
  meta["conflict-handling"] = "overwrite";
  meta["modify-time"] = brevane::util::FormatRFC3339Nano(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(picture_mtime.time_since_epoch()))));
  meta["is-thumbnail"] = "true";
  meta["owner-id"] = user_id;
  c.Req.headers.Set("Upload-Metadata", fileupload::FormatMetadataHeader(meta));
  fileupload::RespWriter rw;
  d.uploader->PostFile(rw, c.Req);
  if (rw.Status() == 500) {
    pellix::Error cause(fmt::format("create thumbnail upload failed: {}", rw.Body().empty() ? "<nil>" : rw.Body()));
    return d.filters->AbortWithInternalError(c, 500, "create thumbnail upload failed", &cause);
  }
  c.Abort();
  if (auto st = rw.RewriteResponse(c.Resp); !st) d.log->Warn("fileupload: failed to write response: {}", st.error());
}

std::vector<NamedRoute> UploadRoutes(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  auto bind = [deps](void (*fn)(Context&, const Deps&)) { return [deps, fn](Context& c) { fn(c, *deps); }; };
  const std::string one = "/v1/files/{uploadID:" + std::string(pellix::http::router::kUUIDPattern) + "}";
  return {
      {"uploadFile", {"POST", "/v1/files", bind(UploadFile), false}},
      {"checkFile", {"HEAD", one, bind(CheckFile), false}},
      {"patchFile", {"PATCH", one, bind(PatchFile), false}},
      {"deleteFile", {"DELETE", one, bind(DeleteFile), false}},
      {"getUploadStatus", {"GET", one, bind(GetUploadStatus), false}},
  };
}

std::vector<NamedRoute> DirectUploadRoutes(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  const std::string one = "/v1/files/{uploadID:" + std::string(pellix::http::router::kUUIDPattern) + "}";
  // The direct server is one of the dependencies: its routes hold them weakly.
  std::weak_ptr<const Deps> weak = deps;
  return {{"patchFile", {"PATCH", one,
                         [weak](Context& c) {
                           auto d = weak.lock();
                           if (!d) return c.FailWith(pellix::Error(pellix::Kind::kUnavailable, "upload service stopped"));
                           DirectPatchFile(c, *d);
                         },
                         false}}};
}

std::optional<DirectOffer> DirectUploadOffer(const Deps& d, const pellix::http::Request& r, std::string_view upload_uri,
                                             const std::string& user_id) {
  if (!d.direct || !d.tokens || !d.local_network) return std::nullopt;
  const std::string browser = HintedBrowser(r);
  if (!d.direct->IsInSupportList(browser)) {
    d.log->Info("the client browser is not in support list, browser: {}", browser);
    return std::nullopt;
  }
  // Forwarded addresses count only from the console's proxy on loopback.
  const bool proxied = r.remote_ip.starts_with("127.") || r.remote_ip == "::1";
  auto client = proxied ? httpext::GetClientIP(r.headers) : std::nullopt;
  if (!client) {
    d.log->Info("falied to get client IP");
    return std::nullopt;
  }
  auto local = d.local_network->IsFromLocal(*client);
  if (!local || !*local) {
    d.log->Info("client is not from local network");
    return std::nullopt;
  }
  if (!r.headers.Get("X-Group-Console-Id").empty()) {
    d.log->Info("request is from co-located console");
    return std::nullopt;
  }
  d.direct->Start();
  auto port = d.direct->Port();
  if (!port) {
    d.log->Debug("falied to get upload server port");
    return std::nullopt;
  }
  auto host = ServerHost(r.headers.Get("X-Forwarded-Host"));
  if (!host) {
    d.log->Debug("falied to get server IP");
    return std::nullopt;
  }
  auto uri = UploadURI(upload_uri);
  if (!uri) {
    d.log->Debug("faile to parse url: {}", upload_uri);
    return std::nullopt;
  }
  const std::string url = fmt::format("https://{}:{}{}", *host, *port, *uri);
  auto token = d.tokens->CreateToken(upload::kTokenSubject, std::chrono::hours(1), {{"uid", user_id}, {"rsrc", *uri}});
  if (!token) {
    d.log->Debug("failed to create token: {}", token.error());
    return std::nullopt;
  }
  d.log->Debug("The following uploading will be boosted by upload server with url: {}", url);
  return DirectOffer{url, std::move(*token)};
}

pellix::Status CompleteUpload(const pellix::logger::LoggerPtr& log, const fileupload::FileInfo& info,
                              fileupload::UploadIndexer* indexer) {
  auto get = [&](const char* key) {
    auto it = info.meta_data.find(key);
    return it == info.meta_data.end() ? std::string() : it->second;
  };
  const std::string final_path = get("upload-final-path");
  log->Info("upload {} completed", info.id);
  if (get("is-thumbnail") == "true" && !fileupload::IsGuestUploadID(info.id)) {
    log->Debug("Start complete upload for thumbnail file: {}", final_path);
    std::optional<struct timespec> mtime;
    if (const std::string when = get("modify-time"); !when.empty()) {
      if (auto t = brevane::util::ParseRFC3339(when); t) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
        mtime = timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      } else {
        log->Warn("failed to apply source mtime to thumbnail {}: parse modify time \"{}\": {}", get("thumbnail-final-path"),
                  when, t.error());
      }
    }
    if (auto st = thumbnail::PromoteStaging(final_path, get("thumbnail-final-path"), mtime); !st) {
      log->Error("failed to promote thumbnail staging ({} -> {}): {}", final_path, get("thumbnail-final-path"), st.error());
      // No thumbnail was put in place: the upload failed, though all its bytes came.
      return pellix::Fail(pellix::Wrap(std::move(st).error(), fileupload::kCompletionFailed, "complete thumbnail upload"));
    }
    return pellix::Ok();
  }
  if (get("checksum").empty()) {
    log->Debug("upload complete: no checksum supplied for file({}), skipping verification", final_path);
  } else {
    log->Info("file({}) checksum verified", final_path);
  }
  auto parsed = tvpath::ParseDriveFilePath(final_path);
  if (!parsed) {
    if (indexer) indexer->DropPendingIndex(info.id, final_path);
    return pellix::Fail(pellix::Wrapf(parsed.error(), "parse file path ({}) failed", final_path));
  }
  log->Info("Start complete upload for file: {}", tvpath::URLPath(*parsed));
  if (!indexer || fileupload::IsGuestUploadID(info.id) || get("is-thumbnail") == "true") return pellix::Ok();
  const std::string asset_id = get("photo-backup-media-asset-id");
  if (get("photo-backup-media-asset-role") == "paired_video" && !asset_id.empty()) {
    // <backup folder>/.../.livephoto/<asset id>/paired_video.mov
    const std::filesystem::path p(final_path);
    if (p.filename() == "paired_video.mov" && p.parent_path().filename() == asset_id &&
        p.parent_path().parent_path().filename() == ".livephoto" && indexer->IsPhotoBackupPath(final_path)) {
      auto srv = tvpath::ParseServicePath(final_path);
      if (!srv) {
        log->Error("upload complete: parse service path for paired video {}: {}", final_path, srv.error());
        return pellix::Ok();
      }
      if (auto st = indexer->OnPairedVideoUploaded({srv->first.StoragePoolID(), asset_id, final_path}); !st) {
        log->Error("upload complete: OnPairedVideoUploaded: {}", st.error());
      }
      return pellix::Ok();
    }
  }
  indexer->OnFileUploadAsync({.upload_id = info.id,
                              .final_path = final_path,
                              .local_id = get("photo-backup-local-id"),
                              .create_date = get("photo-backup-create-date"),
                              .asset_id = asset_id,
                              .asset_type = get("photo-backup-media-asset-type"),
                              .asset_role = get("photo-backup-media-asset-role")});
  return pellix::Ok();
}

namespace {

pellix::Status MoveIntoDriveMaking(const pellix::Context& ctx, const std::string& source, const std::string& destination,
                                   bool replace, const FoldersMadeFn* made) {
  // A client-made thumbnail is staged in the thumbnail tree, not in a drive.
  if (thumbnail::IsStagingPath(destination)) return thumbnail::MoveIntoShadowTree(source, destination);
  PX_ASSIGN_OR_RETURN(auto parsed, tvpath::ParseDriveFilePath(destination));
  std::string rel = parsed.FilePath();
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  const auto slash = rel.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return pellix::Failf("invalid destination {}", destination);
  struct stat src {};
  if (::lstat(source.c_str(), &src) != 0) {
    if (errno == ENOENT) return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("move {}: no such file", source)));
    return pellix::Failf("stat {}: {}", source, std::strerror(errno));
  }
  PX_ASSIGN_OR_RETURN(auto root, fileio::OpenRoot(parsed.RootDir()));
  std::string first_made;
  fileio::MkdirAllOptions mkdir{.first_made = &first_made};
  // The new folders are the uploader's, as the file is.
  if (made != nullptr) mkdir.owner = std::pair<uid_t, gid_t>{src.st_uid, src.st_gid};
  PX_ASSIGN_OR_RETURN(auto dir, fileio::MkdirAllBeneath(root.get(), parent, 0770, mkdir));
  if (made != nullptr && *made && !first_made.empty()) (*made)(parsed.RootDir() + "/" + first_made);
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), dir.get(), name.c_str(), flags) == 0) return pellix::Ok();
  const int e = errno;
  if (e == EEXIST) return pellix::Fail(pellix::Error(filestore::kDestinationExists, fmt::format("{} exists", destination)));
  if (e == EXDEV && !replace) return filestore::Move(ctx, source, destination);
  return pellix::Failf("move {} {}: {}", source, destination, std::strerror(e));
}

}  // namespace

pellix::Result<std::string> StagingPath(const tvpath::DrivePath& drive, const std::string& id) {
  const std::string folder = drive.String();
  PX_ASSIGN_OR_RETURN(auto root, fileio::OpenRoot(folder));
  PX_ASSIGN_OR_RETURN(auto dir, fileio::MkdirAllBeneath(root.get(), ".uploads", 0770));
  struct stat st {};
  if (::fstat(root.get(), &st) == 0 && ::fchown(dir.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    return pellix::Failf("chown {}/.uploads: {}", folder, std::strerror(errno));
  }
  return folder + "/.uploads/" + id;
}

pellix::Result<room::Hold> HoldChunkRoom(const pellix::Context& ctx, room::Ledger& ledger, fileupload::FileStore& store,
                                         const std::string& id, const pellix::http::Request& r) {
  auto info = store.GetUpload(ctx, id);
  if (!info) return room::Hold();
  std::string final_path;
  if (auto it = info->meta_data.find("upload-final-path"); it != info->meta_data.end()) final_path = it->second;
  auto target = tvpath::ParseDriveFilePath(final_path);
  if (!target || target->GetDrivePath()->IsUSB()) return room::Hold();
  const std::string drive = target->GetDrivePath()->String();
  if (auto length = DeclaredLength(r); length && info->size_is_deferred) PX_TRY(CheckRoom(ctx, ledger, drive, *length));
  auto bytes = ChunkBytes(r, *info);
  if (!bytes) return room::Hold();
  return HoldRoom(ctx, ledger, drive, *bytes);
}

pellix::Status MoveIntoDrive(const pellix::Context& ctx, const std::string& source, const std::string& destination,
                             bool replace) {
  return MoveIntoDriveMaking(ctx, source, destination, replace, nullptr);
}

fileupload::MoveFn MoveIntoDriveReporting(FoldersMadeFn made) {
  return [made = std::move(made)](const pellix::Context& ctx, const std::string& source, const std::string& destination,
                                  bool replace) { return MoveIntoDriveMaking(ctx, source, destination, replace, &made); };
}

}  // namespace tavix::api::uploads
