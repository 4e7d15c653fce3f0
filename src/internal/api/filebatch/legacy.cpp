// The legacy resource routes: one copy or move by web path (PATCH), a batch of up to 20
// pairs inside the request or in the background, and the cancel of a background batch.
#include <algorithm>
#include <cctype>

#include <boost/json/array.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "internal/api/bodies.h"
#include "internal/api/failures.h"
#include "internal/api/filebatch/filebatch.h"
#include "internal/api/filebatch/snapshotcopy.h"
#include "internal/api/room.h"
#include "internal/api/urlpath.h"
#include "internal/api/wormgate.h"
#include "internal/worm/facts.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/responses/responses.h"
#include "pellix/http/router/context.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filebatch {
namespace {

namespace json = boost::json;
namespace fileio = pellix::fileio;
using pellix::http::router::Context;

constexpr std::size_t kMaxPairs = 20;
const pellix::Sentinel kInvalidBatchSize{"invalid batch size", pellix::Kind::kInvalid};
const pellix::Sentinel kActionNotSupported{"action not supported", pellix::Kind::kInvalid};
const pellix::Sentinel kFoundPool{"drive is on a found pool", pellix::Kind::kPermission};

// The legacy answers of a failed pair.
void SendResourceError(Context& c, int status, const pellix::Error& err, const pellix::logger::LoggerPtr& log) {
  auto coded = [&](int st, std::string msg, std::optional<json::object> meta) {
    pellix::http::responses::BaseResponse body;
    body.type = std::string(pellix::http::responses::kSingle);
    body.err = pellix::http::responses::Error{std::move(msg), {}, std::move(meta)};
    c.JSON(st, std::move(body));
  };
  const int answered = [&] {
    if (pellix::Is(err, kInvalidPath) || pellix::Is(err, kActionNotSupported) || pellix::Is(err, kInvalidBatchSize) ||
        pellix::Is(err, fileops::kSourceIsParent) || pellix::Is(err, fileops::kProtectedDestination) ||
        pellix::Is(err, fileops::kSameItem) || pellix::Is(err, fileops::kTooDeep)) {
      c.BadRequest(err);
      return 400;
    }
    if (pellix::Is(err, fileops::kNameTooLong)) {
      coded(status ? status : 403, "file name too long", json::object{{"code", ToErrCode(err)}});
      return status ? status : 403;
    }
    if (pellix::Is(err, pellix::kNotFound)) {
      coded(404, err.message(), std::nullopt);
      return 404;
    }
    if (pellix::Is(err, kAccessProhibited)) {
      c.Forbidden();
      return 403;
    }
    if (pellix::Is(err, kInsufficientDiskQuota)) {
      coded(403, err.message(), std::nullopt);
      return 403;
    }
    if (pellix::Is(err, kInsufficientSpace)) {
      coded(507, "no space left on device", json::object{{"code", "E_INSUFFICIENT_SPACE"}});
      return 507;
    }
    if (pellix::Is(err, kFoundPool)) {
      coded(403, "Forbidden", json::object{{"code", "E_POOL_READ_ONLY"}});
      return 403;
    }
    if (pellix::Is(err, kWormReplaceForbidden)) {
      coded(403, err.message(), json::object{{"code", "E_WORM_REPLACE_FORBIDDEN"}});
      return 403;
    }
    if (pellix::Is(err, kWormStatusUnavailable)) {
      coded(503, std::string(kWormStatusUnavailable.text()), std::nullopt);
      return 503;
    }
    if (status != 0) {
      c.JSON(status, json::value(nullptr));
      return status;
    }
    c.InternalError(pellix::Error("internal error"));
    return 500;
  }();
  if (answered >= 500) {
    log->Error("Request failed {} '{} {}': {}", answered, c.Req.method, c.Req.path, err);
  } else {
    log->Warn("Request failed {} '{} {}': {}", answered, c.Req.method, c.Req.path, err);
  }
}

}  // namespace

// An element of "SrcDsts" that is no object has neither path.
SrcDstReq tag_invoke(const json::value_to_tag<SrcDstReq>&, const json::value& v) {
  SrcDstReq r;
  if (v.is_object()) ReadMembersLenient(v.as_object(), r, true);
  return r;
}

// One pair: parse both web paths, check the drives' permissions, copy or move.
std::optional<LegacyFailure> FileBatch::LegacyPair(const pellix::Context& ctx, const LegacyCaller& caller,
                                                   const std::string& src_url, const std::string& dst_url, bool move,
                                                   bool override, bool rename) const {
  auto fail = [&](int status, pellix::Error err) { return LegacyFailure{src_url, std::move(err), status}; };
  if (src_url.empty() || dst_url.empty()) return fail(0, pellix::Error(kInvalidPath, "invalid path: empty"));
  auto src = ParseURLPath(ctx, *deps_.drives, caller.username, src_url);
  if (!src) return fail(0, pellix::Wrap(pellix::Error(kInvalidPath, src.error().message()), "invalid source path"));
  auto dst = ParseURLPath(ctx, *deps_.drives, caller.username, dst_url);
  if (!dst) return fail(0, pellix::Wrap(pellix::Error(kInvalidPath, dst.error().message()), "invalid destination path"));
  if (dst->IsTrash() || dst->IsSnapshot()) return fail(0, pellix::Error(fileops::kProtectedDestination));
  // Which drive each side is, as the permission check knows it.
  struct Side {
    std::string id;
    std::string kind;  // "personal" (the caller's own), "shared", "usb"
    std::string name;
  };
  auto side = [&](const tvpath::DriveFilePath& df) -> pellix::Result<Side> {
    auto dp = df.GetDrivePath();
    if (dp->IsPersonal()) {
      if (dp->DirName() != pellix::path::SafeSegment(caller.username)) {
        return pellix::Fail(pellix::Error(kAccessProhibited, "access prohibited"));
      }
      return Side{"", "personal", dp->DirName()};
    }
    if (dp->IsUSB()) return Side{boost::uuids::to_string(dp->USBDriveID()), "usb", dp->DirName()};
    const std::string name = dp->DriveName();
    PX_ASSIGN_OR_RETURN(auto id, deps_.drives->GetSharedDriveIDByName(ctx, name));
    return Side{id, "shared", name};
  };
  auto s = side(*src);
  if (!s) return fail(0, pellix::Wrap(s.error(), "invalid action permission"));
  auto d = side(*dst);
  if (!d) return fail(0, pellix::Wrap(d.error(), "invalid action permission"));
  // USB drives take part in member and group roles as shared drives do.
  auto check = [&](const Side& on, model::Permission p) -> pellix::Status {
    if (on.kind == "personal") return pellix::Ok();
    model::Permission perms[] = {p};
    PX_ASSIGN_OR_RETURN(bool ok, deps_.drives->CheckUserPermission(ctx, caller.user_id, on.id, caller.is_owner, perms));
    if (!ok) return pellix::Fail(pellix::Error(kAccessProhibited, "access prohibited"));
    return pellix::Ok();
  };
  pellix::Status allowed = pellix::Ok();
  if (s->kind != "personal" && s->id == d->id) {
    allowed = check(*s, model::kPermissionEditFiles);
  } else {
    allowed = check(*s, move ? model::kPermissionDeleteFiles : model::kPermissionViewFiles);
    if (allowed) allowed = check(*d, model::kPermissionUploadFiles);
  }
  if (!allowed) return fail(0, pellix::Wrap(allowed.error(), "invalid action permission"));
  // Retention drives: a move takes the item out of its drive, an override replaces what
  // the destination holds.
  if (move && s->kind == "shared") {
    if (auto gate = WormGate(ctx, *deps_.db, s->id); !gate) {
      if (pellix::Is(gate.error(), kWormStatusUnavailable)) return fail(503, std::move(gate).error());
      return fail(503, pellix::Wrap(gate.error(), "check source worm config failed"));
    }
    // A locked item does not leave its place.
    if (auto f = worm::StatNoFollow(src->RootDir(), worm::JoinRoot(src->RootDir(), src->FilePath()))) {
      auto disp = WormItemGate(ctx, *deps_.db, s->id, static_cast<std::uint64_t>(f->ino), f->type == worm::FileType::kDir);
      if (!disp && pellix::Is(disp.error(), kWormFileLocked)) return fail(423, std::move(disp).error());
      if (!disp && pellix::Is(disp.error(), kWormStatusUnavailable)) return fail(503, std::move(disp).error());
    }
  }
  if (override && d->kind == "shared") {
    auto worm = IsWormDrive(ctx, *deps_.db, d->id);
    if (!worm) return fail(503, pellix::Wrap(worm.error(), "check destination worm config failed"));
    if (*worm) return fail(403, pellix::Error(kWormReplaceForbidden));
  }
  // Room in the destination, unless a move stays inside one drive (USB drives keep no quota).
  const bool same_drive = src->GetDrivePath()->String() == dst->GetDrivePath()->String();
  // The room is held until the item is in place, as every writer into the drive holds it.
  room::Hold held;
  const bool counted = deps_.room && d->kind != "usb";
  if (counted && !(move && same_drive)) {
    fileops::Place item{src->RootDir(), src->FilePath(), fileops::Area::kData};
    auto size = fileops::Size(ctx, item);
    if (!size && !pellix::Is(size.error(), pellix::kNotFound) && !pellix::Is(size.error(), fileio::kLinkRefused) &&
        !pellix::Is(size.error(), fileio::kOutsideRoot)) {
      return fail(0, pellix::Wrap(size.error(), "quota check failed"));
    }
    if (size) {
      auto room = HoldRoom(ctx, *deps_.room, dst->GetDrivePath()->String(), *size);
      if (!room) return fail(0, pellix::Wrap(room.error(), "quota check failed"));
      held = std::move(*room);
    }
  }
  if (deps_.filters) {
    if ((move && s->kind == "shared" && deps_.filters->CheckSharedDriveOnFoundPoolByName(ctx, s->name)) ||
        (d->kind == "shared" && deps_.filters->CheckSharedDriveOnFoundPoolByName(ctx, d->name))) {
      return fail(0, pellix::Error(kFoundPool));
    }
  }
  std::optional<uid_t> owner = deps_.uid_of(caller.username);
  fileops::Place from{src->RootDir(), src->FilePath(), src->IsTrash() ? fileops::Area::kTrash : fileops::Area::kData};
  if (src->IsSnapshot()) from.area = fileops::Area::kSnapshot;
  fileops::Place to{dst->RootDir(), dst->FilePath(), fileops::Area::kData};
  auto done = fileops::Transfer(ctx, move ? fileops::Action::kMove : fileops::Action::kCopy, from, to,
                                {.override = override, .rename = rename, .owner = owner, .share_extents = !counted});
  if (!done) {
    held.End(0);
    if (pellix::Is(done.error(), pellix::kNotFound)) {
      return fail(404, pellix::Wrapf(done.error(), "source resource {}", src_url));
    }
    return fail(fileops::HTTPStatus(done.error()), std::move(done).error());
  }
  // The people of both drives hear of it, as after a batch: an entry made by a copy with the
  // space figures of the drive that took it; an entry moved, with the space figures of both
  // drives when it left its own.
  {
    tvpath::DriveFilePath landed = *dst;
    landed.ReplaceFilePath(done->path);
    const std::string src_full = src->String(), dst_full = landed.String();
    if (move) {
      if (deps_.resource_updated) deps_.resource_updated(src_full, dst_full);
      if (deps_.storage_changed && !same_drive) {
        deps_.storage_changed(src_full);
        deps_.storage_changed(dst_full);
      }
    } else {
      if (deps_.resource_created) deps_.resource_created(dst_full);
      if (deps_.storage_changed) deps_.storage_changed(dst_full);
    }
  }
  // A move out of a shared drive's trash takes the entry out of it.
  if (move && src->IsTrash() && s->kind == "shared" && deps_.trash_removed) {
    if (auto id = tvorm::ParseUuid(s->id)) deps_.trash_removed->Publish(model::NewTrashRemovedEvent(*id, src->FilePath()));
  }
  return std::nullopt;
}

std::optional<LegacyCaller> FileBatch::LegacyCallerOf(Context& c) const {
  if (deps_.storage_ready && !deps_.storage_ready()) {
    c.InternalError(pellix::Error("storage is not ready"));
    return std::nullopt;
  }
  auto auth = ParseAuthUser(c);
  if (!auth) return std::nullopt;
  auto name = UserName(c.Req.ctx, auth->unique_id);
  if (!name) {
    // An id that names no user is the caller's; a failed lookup is ours.
    if (pellix::Is(name.error(), pellix::kNotFound)) {
      abort_.log()->Info("failed to get username err: {}", name.error());
    } else {
      abort_.log()->Error("failed to get username err: {}", name.error());
    }
    c.Forbidden();
    return std::nullopt;
  }
  return LegacyCaller{auth->unique_id, auth->is_owner, *name};
}

std::vector<brevane::restful::API> FileBatch::LegacyRoutes() {
  auto params = [](Context& c) {
    auto p = ParamsOf(c.Req);
    return std::tuple{p["action"], ParseOptionalBool(p, "override", false), ParseOptionalBool(p, "rename", false), p};
  };
  // The handlers hold the object: a request still being served keeps it alive.
  auto self = shared_from_this();
  auto single = [this, self, params](Context& c) {
    auto caller = LegacyCallerOf(c);
    if (!caller) return;
    auto body = c.ReadJSON();
    ResourceDestinationReq req;
    if (body && body->is_object()) ReadMembersLenient(body->as_object(), req, true);
    const std::string& dest = req.Destination;
    if (pellix::http::router::IsBlank(dest)) {
      return c.BadRequest(pellix::Error(kInvalidRequestBody, "Destination is required"));
    }
    auto [action, override, rename, p] = params(c);
    if (action != "copy" && action != "rename") return SendResourceError(c, 0, pellix::Error(kActionNotSupported), abort_.log());
    auto failed = LegacyPair(c.Req.ctx, *caller, c.Req.vars["urlPath"], dest, action == "rename",
                             override, rename);
    if (failed) return SendResourceError(c, failed->status, failed->err, abort_.log());
    c.JSON(200, json::value(nullptr));
  };
  auto batch = [this, self, params](Context& c) {
    auto caller = LegacyCallerOf(c);
    if (!caller) return;
    auto [action, override, rename, p] = params(c);
    const std::string async_id = p["asyncId"];
    auto parsed_id = tvorm::ParseUuid(async_id);
    if (!async_id.empty() && !parsed_id) return c.BadRequest(pellix::Error(kInvalidValue, "asyncId not a valid UUID"));
    const bool background = parsed_id && *parsed_id != tvorm::kNilUuid;
    auto body = c.ReadJSON();
    if (!body || !body->is_object()) return c.BadRequest(pellix::Error(kInvalidRequestBody, "invalid request body"));
    BatchResourcesReq req;
    ReadMembersLenient(body->as_object(), req, true);
    if (!req.SrcDsts) return c.BadRequest(pellix::Error(kInvalidRequestBody, "SrcDsts is required"));
    if (req.SrcDsts->empty() || req.SrcDsts->size() > kMaxPairs) {
      return SendResourceError(c, 0, pellix::Error(kInvalidBatchSize), abort_.log());
    }
    std::vector<std::pair<std::string, std::string>> list;
    for (auto& v : *req.SrcDsts) list.emplace_back(std::move(v.Src), std::move(v.Dst));
    const bool move = action == "rename";
    auto run = [this, list, move, override, rename, caller = *caller](const pellix::Context& ctx,
                                                                       std::vector<LegacyFailure>* failures) {
      for (const auto& [src, dst] : list) {
        if (ctx.Done()) return false;
        auto failed = LegacyPair(ctx, caller, src, dst, move, override, rename);
        if (failed && pellix::Is(failed->err, pellix::kCanceled)) return false;
        if (failed) failures->push_back(std::move(*failed));
      }
      return true;
    };
    if (action != "copy" && action != "rename") {
      return SendResourceError(c, 0, pellix::Error(kActionNotSupported), abort_.log());
    }
    if (!background) {
      std::vector<LegacyFailure> failures;
      if (!run(c.Req.ctx, &failures)) return c.JSON(408, json::value(nullptr));
      if (failures.empty()) return c.JSON(200, pellix::http::responses::NewSingleArbitraryResponse("OK"));
      if (failures.size() < list.size()) {
        return c.JSON(207, pellix::http::responses::NewSingleArbitraryResponse(
                               json::object{{"totalCnt", list.size()}, {"failedCnt", failures.size()}}));
      }
      return SendResourceError(c, failures.front().status, failures.front().err, abort_.log());
    }
    const std::string key = tvorm::ToString(*parsed_id);
    const std::string user = caller->user_id;
    auto st = legacy_.Start(key, user, {}, [this, run, key, user, total = list.size()](const pellix::Context& ctx) {
      std::vector<LegacyFailure> failures;
      if (!run(ctx, &failures)) return;
      batchjobs::FileResult r;
      for (auto& f : failures) r.failed.push_back({f.url, f.err, ToErrCode(f.err)});
      legacy_.Notify({user, std::string(batchjobs::kEventBatchCompleted),
                      batchjobs::BatchCompletedData(key, static_cast<std::int64_t>(total), r)});
    });
    if (st) return c.JSON(202, pellix::http::responses::NewSingleArbitraryResponse("Accepted"));
    if (pellix::Is(st.error(), batchjobs::kAlreadyExists)) return c.JSON(409, json::value(nullptr));
    if (pellix::Is(st.error(), batchjobs::kBusy)) return c.JSON(429, json::value(nullptr));
    c.JSON(500, json::value(nullptr));
  };
  auto cancel = [this, self](Context& c) {
    auto auth = ParseAuthUser(c);
    if (!auth) return;
    auto id = tvorm::ParseUuid(c.Req.vars["asyncId"]);
    if (!id || *id == tvorm::kNilUuid) return c.BadRequest(pellix::Error(kInvalidValue, "asyncId not a valid UUID"));
    if (legacy_.Cancel(tvorm::ToString(*id), auth->unique_id)) {
      return c.JSON(200, pellix::http::responses::NewSingleArbitraryResponse("OK"));
    }
    pellix::http::responses::BaseResponse body;
    body.type = std::string(pellix::http::responses::kSingle);
    body.err = pellix::http::responses::Error{"batch resources op asyncID: not found", {}, std::nullopt};
    c.JSON(404, std::move(body));
  };
  return {
      {"PATCH", "/v1/resources/{urlPath:.*}", single, false},
      {"POST", "/v1/resources/batch-operation", batch, false},
      {"DELETE",
       "/v1/resources/batch-operation/{asyncId:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}}", cancel,
       false},
  };
}

}  // namespace tavix::api::filebatch
