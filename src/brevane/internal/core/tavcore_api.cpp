#include "brevane/internal/core/tavcore_api.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "brevane/internal/core/answers.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fileio.h"
#include "pellix/path/path.h"
#include "pellix/http/responses/responses.h"

namespace brevane::core {

namespace fs = std::filesystem;
using pellix::Fail;
using pellix::Failf;
using pellix::Ok;
using pellix::Result;
using pellix::Status;
using pellix::fileio::UniqueFd;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsLoopback(const std::string& ip) { return ip.starts_with("127.") || ip == "::1"; }

}  // namespace

std::string AddVersionSuffix(const std::set<std::string>& used, const std::string& destination) {
  auto slash = destination.rfind('/');
  std::string folder = slash == std::string::npos ? "" : destination.substr(0, slash + 1);
  std::string base = destination.substr(folder.size());
  auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  std::string stem = base.substr(0, base.size() - ext.size());
  std::string candidate = destination;
  for (int n = 1; used.contains(Lower(candidate)); ++n) candidate = folder + stem + " (" + std::to_string(n) + ")" + ext;
  return candidate;
}

// True when one blank-separated word is "Tavix-OS/<version>" with a version of
// [0-9a-z.-+~]. A plain scan: a regex matcher recurses once per character, and the
// header may be as long as the header limit.
bool IsConsoleUserAgent(std::string_view ua) {
  constexpr std::string_view kProduct = "Tavix-OS/";
  auto version_char = [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || ch == '.' || ch == '-' || ch == '+' || ch == '~';
  };
  for (std::size_t start = 0; start <= ua.size();) {
    std::size_t end = ua.find(' ', start);
    if (end == std::string_view::npos) end = ua.size();
    std::string_view word = ua.substr(start, end - start);
    if (word.size() > kProduct.size() && word.starts_with(kProduct) &&
        std::all_of(word.begin() + kProduct.size(), word.end(), version_char)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

TavcoreAPI::TavcoreAPI(pellix::logger::LoggerPtr log, TavcoreDeps deps)
    : log_(std::move(log)), deps_((pellix::MustHave(deps.Check()), std::move(deps))) {}

void TavcoreAPI::SetSupportFiles(std::map<std::string, std::vector<std::string>> files) { support_files_ = std::move(files); }
void TavcoreAPI::AddSupportBeforeHook(std::function<Status()> hook) { support_before_hooks_.push_back(std::move(hook)); }
void TavcoreAPI::SetSupportFileHandler(std::function<Status(int)> handler) {
  support_file_handler_ = std::move(handler);
}
void TavcoreAPI::SetStorageCleanService(std::shared_ptr<StorageCleanService> service) { storage_clean_ = std::move(service); }

pellix::http::router::HandlerFunc TavcoreAPI::Guarded(void (TavcoreAPI::*handler)(Context&)) {
  return [self = shared_from_this(), handler](Context& c) {
    if (!IsLoopback(c.Req.remote_ip) || c.Req.headers.Has("X-Forwarded-For") || c.Req.headers.Has("X-UserId")) {
      self->log_->Warn("refused {} {} from {}: only local console services may call it", c.Req.method, c.Req.path,
                       c.Req.remote_addr);
      c.Forbidden();
      return;
    }
    ((*self).*handler)(c);
  };
}

const std::vector<TavcoreRow>& TavcoreRows() {
  static const std::vector<TavcoreRow> rows = {
      {"GET", "/tavcore/status", "getStatus"},
      {"GET", "/tavcore/manifest", "getManifest"},
      {"GET", "/tavcore/devices", "getDevices"},
      {"POST", "/tavcore/support-dump", "getSupportDumps"},
      {"POST", "/tavcore/backup/import", "restore"},
      {"POST", "/tavcore/backup/export", "backup"},
      {"POST", "/tavcore/cloud-dm", "cloudDM"},
      {"POST", "/tavcore/storage/clean", "storageClean"},
      {"GET", "/sys/healthcheck", "getHealthStatus"},
      {"GET", "/sys/storage", "getStorage"},
      {"GET", "/sys/storage/state", "getStorageState"},
  };
  return rows;
}

void TavcoreAPI::Register(service::http::Server& s) {
  const std::map<std::string_view, pellix::http::router::HandlerFunc> handlers = {
      {"getStatus", Guarded(&TavcoreAPI::GetStatus)},
      {"getManifest", Guarded(&TavcoreAPI::GetManifest)},
      {"getDevices", Guarded(&TavcoreAPI::GetDevices)},
      {"getSupportDumps", Guarded(&TavcoreAPI::GetSupportDumps)},
      {"restore", Guarded(&TavcoreAPI::Restore)},
      {"backup", Guarded(&TavcoreAPI::Backup)},
      // Cloud direct messages carry their own caller check.
      {"cloudDM", [self = shared_from_this()](Context& c) { self->CloudDM(c); }},
      {"storageClean", Guarded(&TavcoreAPI::StorageClean)},
      {"getHealthStatus", Guarded(&TavcoreAPI::GetHealthStatus)},
      {"getStorage", Guarded(&TavcoreAPI::GetStorage)},
      {"getStorageState", Guarded(&TavcoreAPI::GetStorageState)},
  };
  for (const auto& row : TavcoreRows()) {
    s.RegisterHandler(std::string(row.method), std::string(row.path), handlers.at(row.handler));
  }
}

void TavcoreAPI::GetStorage(Context& c) {
  auto storage = deps_.storage ? deps_.storage() : std::nullopt;
  if (!storage) return c.Ok();
  c.JSON(200, pellix::http::responses::NewSingleArbitraryResponse(std::move(*storage)));
}

void TavcoreAPI::GetStorageState(Context& c) {
  const bool ready = deps_.storage_ready && deps_.storage_ready();
  c.JSON(200, pellix::http::responses::NewSingleArbitraryResponse(pellix::http::router::ToAnswer(StorageStateAnswer{.ready = ready})));
}

void TavcoreAPI::GetStatus(Context& c) {
  log_->Debug("get app status");
  c.JSON(200, deps_.status());
}

void TavcoreAPI::GetManifest(Context& c) {
  log_->Debug("get app manifest");
  c.JSON(200, json::object{{"apps", json::array{deps_.manifest()}}});
}

void TavcoreAPI::GetDevices(Context& c) {
  log_->Debug("get devices");
  json::array devices;
  if (deps_.devices) {
    auto list = deps_.devices();
    if (!list) return c.InternalError(list.error());
    devices = std::move(*list);
  }
  c.JSON(200, json::object{{"devices", std::move(devices)}});
}

Result<UniqueFd> TavcoreAPI::OpenRequestDir(const std::string& dir) const {
  if (dir.empty() || dir.front() != '/') return Failf("dir {} is not an absolute path", dir);
  const std::string clean = pellix::path::Clean(dir);
  std::string rel;
  auto beneath = [&](const std::string& root) {
    if (clean == root) {
      rel = ".";
      return true;
    }
    const std::string prefix = root == "/" ? root : root + "/";
    if (!clean.starts_with(prefix)) return false;
    rel = clean.substr(prefix.size());
    return true;
  };
  std::error_code ec;
  const std::string root = pellix::path::Clean(fs::absolute(deps_.exchange_root, ec).string());
  bool inside = beneath(root);
  if (!inside) {
    // The console may name the folder by the root's real path.
    const fs::path real = fs::canonical(root, ec);
    inside = !ec && beneath(real.string());
  }
  if (!inside) return Failf("dir {} is outside the exchange folder", dir);
  auto root_fd = pellix::fileio::OpenRoot(root);
  if (!root_fd) return Failf("exchange folder {}: {}", deps_.exchange_root, root_fd.error());
  // Nothing below the root may be a link: a link planted there could lead anywhere.
  auto fd = pellix::fileio::OpenDirBeneath(root_fd->get(), rel, pellix::fileio::Links::kNone);
  if (!fd && (pellix::Is(fd.error(), pellix::fileio::kLinkRefused) || pellix::Is(fd.error(), pellix::fileio::kOutsideRoot))) {
    return Failf("dir {} is outside the exchange folder: {}", dir, fd.error());
  }
  if (!fd) return Fail(pellix::Wrapf(fd.error(), "dir {}", dir));
  return fd;
}

void TavcoreAPI::GetSupportDumps(Context& c) {
  SupportDumpRequest req;
  if (auto st = c.BindBody(req); !st) return c.BadRequest(st.error());
  auto dir = OpenRequestDir(req.Dir);
  if (!dir) return c.BadRequest(dir.error());
  log_->Debug("Prepare support dump in {}", req.Dir);
  for (const auto& hook : support_before_hooks_) {
    if (auto st = hook(); !st) log_->Error("running support extension func: \"{}\"", st.error());
  }
  for (const auto& [label, paths] : support_files_) {
    const std::string name = pellix::path::SafeSegment(fs::path(label).filename().string());
    auto made = pellix::fileio::MkdirAllBeneath(dir->get(), name, 0700);
    if (!made) {
      log_->Error("mkdir err: {}", made.error());
      continue;
    }
    for (const auto& path : paths) CopyInto(made->get(), path);
  }
  if (support_file_handler_) {
    if (auto st = support_file_handler_(dir->get()); !st) log_->Error("running support file handler failed: {}", st.error());
  }
  c.Ok();
}

namespace {

// Copies a file of ours into a new file `name` of the folder `dir`: created exclusively,
// never through a link, readable by us only.
Status CopyFileInto(int dir, const std::string& name, const std::string& source) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Failf("open {}: {}", source, std::strerror(errno));
  PX_ASSIGN_OR_RETURN(UniqueFd out, pellix::fileio::CreateBeneath(dir, name, 0600, pellix::fileio::Links::kNone));
  if (auto st = pellix::fileio::CopyFd(in.get(), out.get()); !st) return Fail(pellix::Wrapf(st.error(), "copy {}", source));
  return Ok();
}

}  // namespace

void TavcoreAPI::CopyInto(int target, const std::string& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) {
    log_->Error("stat: \"{}\"", ec.message());
    return;
  }
  if (!fs::is_directory(status)) {
    const std::string dest = fs::path(path).filename().string();
    if (auto st = CopyFileInto(target, dest, path); !st) log_->Error("Failed to copy the file {} to {}, err: {}", path, dest, st.error());
    return;
  }
  std::set<std::string> used;
  // Visits the folder and everything below it, in lexical order within each folder.
  std::function<void(const fs::path&)> walk = [&](const fs::path& p) {
    std::error_code wec;
    auto st = fs::symlink_status(p, wec);
    if (wec) {
      log_->Error("filepath walk err: {}", wec.message());
      return;
    }
    if (fs::is_regular_file(st)) {
      std::string dest = AddVersionSuffix(used, p.filename().string());
      if (auto cst = CopyFileInto(target, dest, p.string()); !cst) {
        log_->Error("Failed to copy the file {} to {}, err: {}", p.string(), dest, cst.error());
      } else {
        used.insert(Lower(dest));
      }
      return;
    }
    log_->Error("file is not regular: {}", p.filename().string());
    if (!fs::is_directory(st)) return;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(p, wec), end; !wec && it != end; it.increment(wec)) entries.push_back(it->path());
    if (wec) log_->Error("filepath walk err: {}", wec.message());
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) walk(e);
  };
  walk(fs::path(path));
}

std::optional<UniqueFd> TavcoreAPI::ExistingDir(Context& c, const std::string& requested) {
  auto dir = OpenRequestDir(requested);
  if (dir) return std::move(*dir);
  // A folder that is not there, or is no folder, is the caller's mistake.
  if (pellix::Is(dir.error(), pellix::kNotFound)) {
    pellix::Error err = pellix::Errorf("stat {}: no such file or directory", requested);
    log_->Warn("read dir error: {}", err);
    c.BadRequest(err);
  } else if (pellix::Is(dir.error(), pellix::fileio::kNotDir)) {
    log_->Warn("dir({}) is not a directory", requested);
    c.BadRequest(pellix::Error("dir is not a directory"));
  } else {
    c.BadRequest(dir.error());
  }
  return std::nullopt;
}

void TavcoreAPI::Backup(Context& c) {
  BackupBody body;
  if (auto st = c.BindBody(body); !st) return c.BadRequest(st.error());
  log_->Info("backup request received");
  auto dir = ExistingDir(c, body.dir);
  if (!dir) return;
  if (auto r = deps_.backup->Backup({body.dir, body.withFullData, dir->get()}); !r) {
    log_->Error("failed to create backup: {}", r.error());
    return c.InternalError(r.error());
  }
  log_->Info("backup exported");
  c.Ok();
}

void TavcoreAPI::Restore(Context& c) {
  RestoreBody body;
  if (auto st = c.BindBody(body); !st) return c.BadRequest(st.error());
  log_->Info("restore request received");
  auto dir = ExistingDir(c, body.dir);
  if (!dir) return;
  auto r = deps_.backup->Restore({body.dir, dir->get()});
  if (!r && pellix::Is(r.error(), backup::kErrPartialRestore)) {
    log_->Info("restore partially completed: {}", r.error());
    return c.JSON(200, pellix::http::responses::BaseResponse(pellix::http::responses::NewSingleArbitraryResponse(
                           json::object{{"status", "partial"}, {"error", r.error().message()}})));
  }
  // A folder without an export in it (its files missing) is the caller's mistake.
  if (!r && pellix::Is(r.error(), pellix::kNotFound)) {
    log_->Warn("restore from {}: {}", body.dir, r.error());
    return c.BadRequest(pellix::Errorf("dir {} holds no configuration backup: {}", body.dir, r.error().message()));
  }
  if (!r) {
    log_->Error("failed to restore: {}", r.error());
    return c.InternalError(r.error());
  }
  log_->Info("restore imported");
  c.JSON(200, pellix::http::responses::BaseResponse(
                  pellix::http::responses::NewSingleArbitraryResponse(json::object{{"status", "success"}})));
}

void TavcoreAPI::CloudDM(Context& c) {
  auto& r = c.Req;
  if (!IsLoopback(r.remote_ip)) {
    log_->Warn("IP {} tries to access get cloud DM API", r.remote_ip);
    return c.Forbidden();
  }
  if (r.headers.Has("X-Forwarded-For")) {
    auto values = r.headers.Values("X-Forwarded-For");
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : ",") + v;
    log_->Warn("forwarded IP {} tries to access cloud DM API", joined);
    return c.Forbidden();
  }
  if (r.headers.Has("X-UserId")) {
    log_->Warn("a request on behalf of a user tries to access cloud DM API");
    return c.Forbidden();
  }
  std::string ua = r.headers.Get("User-Agent");
  if (!IsConsoleUserAgent(ua)) {
    log_->Warn("client with invalid user-agent {} tries to access cloud DM API", ua);
    return c.Forbidden();
  }
  auto raw = [&](std::string_view type, int status, std::string_view body) {
    c.Resp.Header().Add("Content-Type", std::string(type));
    c.Resp.WriteHeader(status);
    (void)c.Resp.Write(body);
  };
  auto body = r.ReadAll(pellix::http::router::kMaxJSONBody);
  if (!body) {
    log_->Error("failed to get request body: {}", body.error());
    return raw("text/plain", 500, body.error().message());
  }
  if (!deps_.cloud) return raw("text/plain", 404, "no DM listener registered");
  auto [status, answer, err] = deps_.cloud->RequestDM(r.ctx, *body);
  if (err) {
    log_->Error("failed to process cloud DM: {}", *err);
    return raw("text/plain", status >= 400 ? status : 500, err->message());
  }
  log_->Info("cloud DM finished");
  raw("application/octet-stream", 200, answer);
}

void TavcoreAPI::StorageClean(Context& c) {
  log_->Info("storage clean request received");
  if (storage_clean_) {
    if (auto st = storage_clean_->StorageClean(); !st) {
      log_->Error("failed to clean storage: {}", st.error());
      return c.InternalError(st.error());
    }
  } else {
    log_->Warn("storage clean service not registered, skipping");
  }
  c.Ok();
}

void TavcoreAPI::GetHealthStatus(Context& c) { c.Ok(); }

}  // namespace brevane::core
