#include "internal/api/trashroutes/trashroutes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "internal/api/failures.h"
#include "internal/api/urlpath.h"
#include "internal/fileops/fileops.h"
#include "internal/utils/lookups.h"
#include "internal/xattr/xattr.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/responses/responses.h"
#include "pellix/path/path.h"
#include "pkg/osext/readdir.h"

namespace tavix::api::trashroutes {
namespace {

namespace fio = pellix::fileio;
namespace json = boost::json;
using pellix::http::router::Context;

std::string Rel(const std::string& path) {
  std::string clean = pellix::path::Clean("/" + path);
  return clean == "/" ? std::string() : clean.substr(1);
}

std::string Parent(const std::string& path) {
  std::string clean = pellix::path::Clean("/" + path);
  const auto slash = clean.rfind('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

std::string Base(const std::string& path) {
  std::string clean = pellix::path::Clean("/" + path);
  return clean.substr(clean.rfind('/') + 1);
}

// The item as an O_PATH descriptor beneath its root, never following the item itself.
pellix::Result<fio::UniqueFd> OpenItem(const std::string& root_dir, const std::string& path, struct stat* st) {
  PX_ASSIGN_OR_RETURN(auto root, fio::OpenRoot(root_dir));
  const std::string rel = Rel(path);
  const auto slash = rel.rfind('/');
  PX_ASSIGN_OR_RETURN(auto dir, fio::OpenDirBeneath(root.get(), slash == std::string::npos ? "" : rel.substr(0, slash),
                                                    fio::Links::kInside));
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  PX_ASSIGN_OR_RETURN(auto item, fio::OpenBeneath(dir.get(), name, O_PATH | O_NOFOLLOW, fio::Links::kNone));
  if (::fstat(item.get(), st) != 0) return pellix::Failf("stat {}: {}", path, std::strerror(errno));
  return item;
}

// The caller and their account name; answers and fails on the way.
struct Caller {
  AuthUser auth;
  std::string username;
};

pellix::Result<Caller> CallerOf(Context& c, const Deps& d) {
  if (d.storage_ready && !d.storage_ready()) {
    pellix::Error err("storage is not ready");
    c.InternalError(err);
    return pellix::Fail(err);
  }
  PX_ASSIGN_OR_RETURN(auto auth, ParseAuthUser(c));
  auto row = d.db->QueryRow(c.Req.ctx, "SELECT username FROM users WHERE id = $1::uuid", auth.unique_id);
  if (!row) {
    d.log->Error("get user err: {}", row.error());
    c.InternalError(row.error());
    return pellix::Fail(row.error());
  }
  if (!row->has_value()) {
    pellix::Error err(kAccessProhibited, "access prohibited: unknown user");
    d.log->Error("get user err: {}", err);
    c.Forbidden();
    return pellix::Fail(err);
  }
  return Caller{auth, std::string((**row)[0].Text())};
}

void CodedForbidden(Context& c, std::string_view code) {
  pellix::http::responses::BaseResponse body;
  body.type = std::string(pellix::http::responses::kSingle);
  body.err = pellix::http::responses::Error{"Forbidden", {}, json::object{{"code", code}}};
  c.JSON(403, std::move(body));
}

// The trash item the route names, its drive checked for the caller: a personal drive
// is served to its owner or a manager, a shared drive needs the delete permission and
// a pool that is not a found one (and, to restore, no NFS isolation). Answers and fails
// on the way.
pellix::Result<tvpath::DriveFilePath> Item(Context& c, const Deps& d, const Caller& caller, bool restore) {
  const std::string url = c.Req.vars["urlPath"];
  auto item = ParseURLPath(c.Req.ctx, *d.drives, caller.username, url);
  if (!item) {
    d.log->Warn("invalid path: {}", url);
    c.BadRequest(item.error());
    return pellix::Fail(item.error());
  }
  auto dp = item->GetDrivePath();
  if (!item->IsTrash() || item->IsSnapshot() || !(dp->IsShared() || dp->IsPersonal())) {
    d.log->Warn("can't restore or delete trash which is not in mydrive or shared drive: {}", url);
    c.Forbidden();
    return pellix::Fail(kAccessProhibited);
  }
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
    if (d.filters && d.filters->CheckSharedDriveOnFoundPoolByName(c.Req.ctx, name)) {
      CodedForbidden(c, "E_POOL_READ_ONLY");
      return pellix::Fail(kAccessProhibited);
    }
    auto id = d.drives->GetSharedDriveIDByName(c.Req.ctx, name);
    pellix::Result<bool> allowed = id ? pellix::Result<bool>(false) : pellix::Result<bool>(pellix::Fail(id.error()));
    if (id) {
      model::Permission perms[] = {model::kPermissionDeleteFiles};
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
    if (restore) {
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

void RestoreTrashResources(Context& c, const Deps& d) {
  const bool override = ParseOptionalBool(ParamsOf(c.Req), "override", false);
  d.log->Info("restore trash resources, path: {}, override: {}", c.Req.vars["urlPath"], override);
  auto caller = CallerOf(c, d);
  if (!caller) return;
  auto item = Item(c, d, *caller, true);
  if (!item) return;
  auto restored = Restore(c.Req.ctx, *d.drives, caller->username, *item, override, d.log);
  if (!restored) {
    d.log->Error("restore {} failed: {}", item->String(), restored.error());
    const int status = fileops::HTTPStatus(restored.error());
    return c.JSON(status == 409 || status == 400 ? 500 : status, json::value(nullptr));
  }
  c.JSON(200, pellix::http::responses::NewSingleArbitraryResponse(json::object{{"path", tvpath::URLPath(*restored)}}));
}

void DeleteTrashResources(Context& c, const Deps& d) {
  d.log->Info("delete trash resources, path: {}", c.Req.vars["urlPath"]);
  auto caller = CallerOf(c, d);
  if (!caller) return;
  auto item = Item(c, d, *caller, false);
  if (!item) return;
  const std::string root = item->RootDir();
  std::vector<std::string> paths;
  if (item->IsRootDir()) {
    // The whole trash: every entry, the trash folder itself kept.
    auto st = osext::ReadDir(c.Req.ctx, root, [&](const osext::DirEntry& e) {
      paths.push_back("/" + e.name);
      return true;
    });
    if (!st && !pellix::Is(st.error(), pellix::kNotFound)) {
      d.log->Error("get file list in dir err: {}", st.error());
      return c.InternalError(st.error());
    }
  } else {
    paths.push_back(item->FilePath());
  }
  int status = 200;
  for (const auto& p : paths) {
    if (auto st = fileops::Remove({root, p, fileops::Area::kTrash}); !st) {
      d.log->Error("remove trash item {} failed: {}", p, st.error());
      status = 500;
    }
  }
  c.JSON(status, json::value(nullptr));
}

}  // namespace

pellix::Result<tvpath::DriveFilePath> Restore(const pellix::Context& ctx, const drives::Drives& drives,
                                              std::string_view username, const tvpath::DriveFilePath& item,
                                              bool override, const pellix::logger::LoggerPtr& log) {
  const std::string trash_root = item.RootDir();
  tvpath::DriveFilePath data = item.GetDrivePath()->GetDataPath("/");
  const std::string data_root = data.RootDir();
  struct stat st{};
  PX_ASSIGN_OR_RETURN(auto fd, OpenItem(trash_root, item.FilePath(), &st));
  // Where it came from: the mirrored folder unless the attribute names a folder of this
  // drive's data.
  std::string folder = Parent(item.FilePath());
  if (!S_ISLNK(st.st_mode)) {
    auto from = xattr::GetFd(fd.get(), xattr::kDeleteFrom);
    if (from) {
      auto parsed = ParseURLPath(ctx, drives, username, *from);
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
  if (Rel(folder).empty()) {
    folder = "/";
  } else if (!dir) {
    if (!pellix::Is(dir.error(), pellix::kNotFound)) return pellix::Fail(pellix::Wrap(dir.error(), "stat restore path failed"));
    folder = "/";
  } else if (!S_ISDIR(dst.st_mode)) {
    folder = "/";
  }
  const std::string target = pellix::path::Join({folder, Base(item.FilePath())});
  PX_ASSIGN_OR_RETURN(auto moved, fileops::MoveTrash(ctx, {trash_root, item.FilePath(), fileops::Area::kTrash},
                                                     {data_root, target, fileops::Area::kData}, override));
  struct stat restored_st{};
  if (auto restored = OpenItem(data_root, moved.path, &restored_st); restored && !S_ISLNK(restored_st.st_mode)) {
    (void)xattr::RemoveFd(restored->get(), xattr::kDeleteBy);    // an attribute already gone is fine
    (void)xattr::RemoveFd(restored->get(), xattr::kDeleteFrom);
  }
  return data.ReplaceFilePath(moved.path);
}

std::vector<NamedRoute> TrashRoutes(std::shared_ptr<const Deps> deps) {
  auto bind = [deps](void (*fn)(Context&, const Deps&)) { return [deps, fn](Context& c) { fn(c, *deps); }; };
  return {
      {"restoreTrashResources", {"PUT", "/v1/trash-resources/{urlPath:.*}", bind(RestoreTrashResources), false}},
      {"deleteTrashResources", {"DELETE", "/v1/trash-resources/{urlPath:.*}", bind(DeleteTrashResources), false}},
  };
}

}  // namespace tavix::api::trashroutes
