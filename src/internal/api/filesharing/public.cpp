#include "internal/api/filesharing/public.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fcntl.h>

#include <charconv>
#include <climits>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>

#include "internal/api/errors.h"
#include "internal/api/filesharing/aclgate.h"
#include "internal/api/failures.h"
#include "internal/api/uploads/uploads.h"
#include "internal/filesharing/guest_upload.h"
#include "internal/fileupload/resp_writer.h"
#include "internal/fileupload/uploader.h"
#include "internal/tvpath/drivepath.h"
#include "internal/filesharing/errors.h"
#include "internal/archive/download.h"
#include "internal/archive/manager.h"
#include "internal/search/search.h"
#include "pellix/executor/executor.h"
#include "pellix/fileio/beneath.h"
#include "pellix/restclient/restclient.h"
#include "pellix/http/responses/responses.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filesharing {

namespace {

namespace json = boost::json;
namespace fs = tavix::filesharing;
namespace responses = pellix::http::responses;

// A guest search answers at most this many items.
constexpr std::size_t kMaxSearchHits = 10000;

// The longest path a guest upload may land at, in bytes, separators aside.
constexpr std::int64_t kGuestPathBudget = 4094;
// The largest file a size-limited link takes, whatever its own limit says.
constexpr std::int64_t kMaxLimitedUpload = 999'999'999'999;

// The sign-in body is a handful of short texts.
constexpr std::size_t kMaxAuthBodyBytes = 64 << 10;


// Rights on NT access masks.
constexpr std::uint32_t kListReadData = 0x1;
constexpr std::uint32_t kTraverseExecute = 0x20;

std::string QueryValue(const tree::Context& c, std::string_view key) {
  auto params = boost::urls::parse_query(c.Req.raw_query);
  if (!params) return {};
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (auto p : *params) {
    if (p.key.decode(opts) == key) return p.has_value ? p.value.decode(opts) : std::string();
  }
  return {};
}

void Single(tree::Context& c, int status, json::value data) {
  c.JSON(status, responses::ToJSON(responses::NewSingleArbitraryResponse(std::move(data))));
}

// The last element of a rooted path ("" for "/").
std::string LastElement(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

// The guest's address as the console's proxy gave it, or the stand-in.
std::string Address(const tree::Context& c) {
  std::string ip = c.ClientIP();
  return ip.empty() ? std::string(kUnknownIP) : ip;
}

struct AuthRequest {
  std::string auth_type;
  fs::Challenge challenge;
  std::string access_token;
  bool remember_me = false;
};

std::optional<AuthRequest> BindAuth(const json::value& body) {
  if (!body.is_object()) return std::nullopt;
  const auto& o = body.as_object();
  AuthRequest r;
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"authType", &r.auth_type},
                          {"username", &r.challenge.username},
                          {"password", &r.challenge.password},
                          {"accessToken", &r.access_token}}) {
    const auto* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *out = std::string(v->as_string());
  }
  if (const auto* v = o.if_contains("rememberMe"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return std::nullopt;
    r.remember_me = v->as_bool();
  }
  return r;
}

class PublicAPI {
 public:
  explicit PublicAPI(std::shared_ptr<const PublicDeps> d) : d_(std::move(d)) {}

  void DriveInfo(tree::Context& c) const {
    d_->log->Info("guest gets drive info");
    Single(c, 200, json::object{{"version", d_->version}});
    d_->log->Debug("guest got drive info successfully");
  }

  void LinkInfo(tree::Context& c) const {
    const std::string token = QueryValue(c, "token");
    if (token.empty()) return GinError(c, 403, "invalid request");
    auto l = d_->links->GetFileSharingPublic(c.Req.ctx, token, "", true);
    if (!l) return SendFileSharingError(c, l.error());
    bool upload = false;
    if (d_->switches) {
      auto available = d_->switches->IsGuestUploadAvailable(c.Req.ctx, l->link, tvorm::Now());
      if (available) {
        upload = *available;
      } else {
        d_->log->Error("failed to check guest upload availability for link {}, reporting unavailable: {}",
                       tvorm::ToString(l->link.id), available.error());
      }
    }
    auto view = l->link.PublicView();
    if (!view || !view->is_object()) {
      d_->log->Error("build file-sharing link response failed: {}",
                     view ? std::string("invalid data transfer object") : view.error().message());
      return GinError(c, 500, "Internal Server Error");
    }
    auto& o = view->as_object();
    o["guestUpload"] = upload;
    o["maxUploadSize"] = l->link.max_upload_file_size;
    o["sizeLimitMode"] = l->link.size_limit_mode;
    Single(c, 200, std::move(*view));
  }

  void Auth(tree::Context& c) const {
    const std::string token = QueryValue(c, "token");
    if (token.empty()) return GinError(c, 403, "invalid request");
    const std::string address = Address(c);
    // Key derivations are few: one address may not take them all.
    if (d_->address_limiter && !d_->address_limiter->Allow(address)) {
      d_->log->Info("auth rejected: too many sign-ins from one address");
      return SendFileSharingError(c, pellix::Error(fs::kErrTooManyRequests));
    }
    auto body = tree::ReadJSONBody(c, kMaxAuthBodyBytes);
    std::optional<AuthRequest> req;
    if (body) req = BindAuth(*body);
    if (!req) {
      d_->log->Warn("failed to bind request body: not a sign-in object");
      return SendFileSharingError(c, pellix::Error(api::kInvalidRequestBody));
    }
    d_->log->Info("guest requests an access token of a file-sharing link");
    d_->log->Debug("payload {{\"AuthType\":{},\"Password\":\"{}\",\"AccessToken\":\"{}\",\"RememberMe\":{}}}",
                   json::serialize(json::value(req->auth_type)), req->challenge.password.empty() ? "" : "<erased>",
                   req->access_token.empty() ? "" : "<erased>", req->remember_me);
    pellix::Result<std::string> issued = pellix::Fail(fs::kErrUnknownAuthType);
    bool challenged = false;
    if (req->auth_type == "public" || req->auth_type == "password" || req->auth_type == "user-login") {
      issued = d_->access->Issue(c.Req.ctx, token, req->challenge, req->remember_me);
      challenged = true;
    } else if (req->auth_type == "access-token") {
      issued = d_->access->IssueByAccessToken(c.Req.ctx, token, req->access_token);
    }
    bool remove = false;
    if (challenged) remove = CountAttempt(c.Req.ctx, token, address, issued ? nullptr : &issued.error());
    if (!issued) {
      pellix::Error err = issued.error();
      if (remove) {
        err = pellix::Error(fs::kErrAttemptLimitReached, err.message() + "; auth failed and attempt limit reached");
      }
      if (pellix::Is(err, fs::kErrUnknownAuthType)) {
        d_->log->Info("unknown auth type: {}", req->auth_type);
      } else if (pellix::Is(err, fs::kErrAttemptLimitReached) || pellix::Is(err, fs::kErrInvalidAccessToken) ||
                 pellix::Is(err, fs::kErrChallengeFailed) || pellix::Is(err, fs::kErrAccessLimitReached)) {
        d_->log->Info("auth rejected: {}", err);
      } else {
        d_->log->Warn("failed to authorize client: {}", err);
      }
      SendFileSharingError(c, err);
      Later([d = d_, token, address, remove, err] {
        ReportAttempt(*d, token, address, &err, 0);
        if (remove) RemoveLink(*d, token, address);
      });
      return;
    }
    Later([d = d_, token, address] { ReportAttempt(*d, token, address, nullptr, 0); });
    Single(c, 200, json::object{{"accessToken", *issued}});
    d_->log->Debug("guest got an access token of a file-sharing link");
  }

  void Resources(tree::Context& c) const {
    auto token = Credentials(c);
    if (!token) return;
    auto l = d_->links->GetFileSharingPublic(c.Req.ctx, *token, c.Param("resourcePath"), true);
    if (!l) return SendFileSharingError(c, l.error());
    if (!l->resource) {
      if (!l->resource_status) return SendFileSharingError(c, l->resource_status.error());
      d_->log->Error("unexpected nil resource; file-sharing link {}", tvorm::ToString(l->link.id));
      return GinError(c, 500, "unexpected nil resource");
    }
    if (auto st = BrowseGate(c.Req.ctx, *l); !st) {
      d_->log->Warn("file-sharing link {} resource acl gate denied: {}", tvorm::ToString(l->link.id), st.error());
      return SendFileSharingError(c, st.error());
    }
    MapToLink(*l->resource, *l);
    Single(c, 200, l->resource->BriefObject());
  }

  void Download(tree::Context& c) const {
    auto token = Credentials(c);
    if (!token) return;
    auto l = d_->links->GetFileSharingPublic(c.Req.ctx, *token, c.Param("resourcePath"), false);
    if (!l) return SendFileSharingError(c, l.error());
    auto file = drivepath::ToTVDriveFilePath(*l->resource_path);
    if (!file) {
      d_->log->Error("failed to convert path helper ({}) to file path: {}", l->resource_path->FilePath(), file.error());
      return SendFileSharingError(c, file.error());
    }
    std::vector<std::string> selection;
    if (const std::string files = QueryValue(c, "files"); !files.empty()) {
      auto record = ParseCSVRecord(files);
      if (!record) {
        d_->log->Error("failed to read files parameter: malformed record");
        return GinError(c, 400, "invalid request body");
      }
      selection = std::move(*record);
    }
    if (const std::string t = QueryValue(c, "thumbnail"); t == "1" || t == "t" || t == "T" || t == "true" ||
                                                          t == "TRUE" || t == "True") {
      return GinError(c, 501, "thumbnails are not available yet");
    }
    struct stat st{};
    const bool folder = ::lstat(l->resource_path->FileFullPath().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (auto gate = DownloadGate(c.Req.ctx, *l, folder, selection); !gate) {
      d_->log->Warn("file-sharing link {} download denied by sharer acl: {}", tvorm::ToString(l->link.id), gate.error());
      return SendFileSharingError(c, gate.error());
    }
    // Guests may have uploaded what administrators open here: never let a browser guess
    // a type that runs script.
    c.Resp.Header().Set("X-Content-Type-Options", "nosniff");
    if (folder || !selection.empty()) {
      return d_->serve_folder(c, file->RootDir(), file->FilePath(), selection, QueryValue(c, "algo"));
    }
    d_->serve_file(c, file->RootDir(), file->FilePath());
  }

  // The names in the link's own folder that match "query" and "type"; "location" is not
  // used (a guest always searches the whole link). Paths are shown through the link.
  void Search(tree::Context& c) const {
    auto token = Credentials(c);
    if (!token) return;
    auto l = d_->links->GetFileSharingPublic(c.Req.ctx, *token, "", false);
    if (!l) return SendFileSharingError(c, l.error());
    auto judge = Sharer(l->link);
    if (!judge) return SendFileSharingError(c, judge.error());
    const std::optional<model::Uuid> sharer = *judge;
    json::array out;
    struct stat st{};
    const std::string full = l->resource_path->FileFullPath();
    if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return c.JSON(200, responses::ToJSON(responses::NewCollectionArbitraryResponse(std::move(out))));
    }
    auto file = drivepath::ToTVDriveFilePath(*l->resource_path);
    if (!file) {
      d_->log->Error("failed to get search paths: {}", file.error());
      return SendFileSharingError(c, file.error());
    }
    const auto query = search::Query::Parse(search::Query::Build(QueryValue(c, "type"), QueryValue(c, "query")));
    auto stream = search::Stream::Start(c.Req.ctx, {{file->RootDir(), file->FilePath().empty() ? "/" : file->FilePath()}},
                                        query.AsFilter(), {.concurrency = 2});
    std::vector<model::Item> items;
    while (items.size() < kMaxSearchHits) {
      auto hit = stream->Next(c.Req.ctx);
      if (!hit) {
        d_->log->Warn("failed to search resources in path {}: {}", file->FilePath(), hit.error());
        break;
      }
      if (!*hit) break;
      model::Item i;
      i.name = (*hit)->name;
      i.is_dir = (*hit)->is_dir;
      i.size = (*hit)->is_dir ? 0 : (*hit)->size;
      i.mode = (*hit)->mode;
      i.modify_time = model::Time(std::chrono::seconds((*hit)->mtime)) +
                      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds((*hit)->mtime_nsec));
      i.path = (*hit)->path;  // in-drive
      const auto dot = i.name.rfind('.');
      if (!i.is_dir && dot != std::string::npos && dot != 0) i.extension = i.name.substr(dot + 1);
      items.push_back(std::move(i));
    }
    stream.reset();
    if (sharer) {
      // What the creator may not read is not shown; a failed lookup hides everything.
      std::vector<model::Item> kept;
      for (auto& i : items) {
        auto ok = d_->gate->RequireAll(c.Req.ctx, *sharer, *l->link.shared_drive_id, i.path, kListReadData);
        if (ok) {
          kept.push_back(std::move(i));
        } else if (!pellix::Is(ok.error(), kErrACLDenied)) {
          d_->log->Warn("hiding file-sharing search results, acl lookup failed: {}", ok.error());
          kept.clear();
          break;
        }
      }
      items = std::move(kept);
    }
    for (auto& i : items) {
      i.path = LinkRelativePath(l->link.resource_path, i.path);
      auto brief = i.ToBrief();
      if (brief) out.push_back(std::move(*brief));
    }
    c.JSON(200, responses::ToJSON(responses::NewCollectionArbitraryResponse(std::move(out))));
  }

  // Builds an archive of the link's folder (or of "ResourcePath" inside it), or of the
  // items "Files" names, in the background; 202 with where to fetch it. The archive
  // belongs to this link and this guest's session.
  void CreateArchive(tree::Context& c) const {
    auto token = Credentials(c);
    if (!token) return;
    auto body = tree::ReadJSONBody(c, kMaxAuthBodyBytes);
    if (!body || !body->is_object()) {
      d_->log->Warn("failed to bind request body: not an archive object");
      return GinError(c, 400, "invalid request body");
    }
    std::string resource_path, algo;
    std::vector<std::string> files;
    for (const auto& [key, v] : body->as_object()) {
      std::string k(key);
      std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      if (v.is_null()) continue;
      if (k == "resourcepath" || k == "algo") {
        if (!v.is_string()) return GinError(c, 400, "invalid request body");
        (k == "algo" ? algo : resource_path) = std::string(v.as_string());
      } else if (k == "files") {
        if (!v.is_array()) return GinError(c, 400, "invalid request body");
        for (const auto& f : v.as_array()) {
          if (!f.is_string()) return GinError(c, 400, "invalid request body");
          files.emplace_back(f.as_string());
        }
      }
    }
    if (algo.empty()) return GinError(c, 400, "invalid request body");
    auto l = d_->links->GetFileSharingPublic(c.Req.ctx, *token, resource_path, false);
    if (!l) return SendFileSharingError(c, l.error());
    if (resource_path.empty() || resource_path == "/") {
      // Items of the link's own folder are named after it: "2024/a.txt" for "a.txt".
      const std::string name = LastElement(pellix::path::Clean("/" + l->link.resource_path));
      for (auto& f : files) {
        const std::string abs = pellix::path::Clean("/" + f);
        const std::string prefix = "/" + name;
        if (abs != prefix && !abs.starts_with(prefix + "/")) {
          return SendFileSharingError(
              c, pellix::Error(api::kInvalidPath, "file " + f + ": invalid path"));
        }
        f = abs.substr(prefix.size());
        if (f.empty()) f = "/";
      }
    }
    if (auto gate = DownloadGate(c.Req.ctx, *l, true, files); !gate) {
      d_->log->Warn("file-sharing link {} download denied by sharer acl: {}", tvorm::ToString(l->link.id), gate.error());
      return SendFileSharingError(c, gate.error());
    }
    auto manager = d_->archives ? d_->archives() : nullptr;
    if (!manager) return c.JSON(503, json::value(nullptr));
    auto format = archive::ParseFormat(algo);
    if (!format) return c.JSON(500, json::value(nullptr));
    auto file = drivepath::ToTVDriveFilePath(*l->resource_path);
    if (!file) return SendFileSharingError(c, file.error());
    auto root = pellix::fileio::OpenRoot(file->RootDir());
    if (!root) return c.JSON(404, json::value(nullptr));
    const std::string in_drive = pellix::path::Clean("/" + file->FilePath());
    auto plan = archive::PlanSelection(root->get(), in_drive, files, /*flatten=*/true);
    if (!plan.refused.empty()) d_->log->Warn("{}", archive::RefusalText(plan.refused, files.size(), in_drive));
    if (plan.selected.empty()) return c.JSON(403, json::value(nullptr));
    const std::string link_id = tvorm::ToString(l->link.id);
    if (!TakeArchiveSlot(link_id)) {
      d_->log->Warn("file-sharing link {} archive refused: too many being built", link_id);
      return c.JSON(503, json::value(nullptr));
    }
    archive::Build b;
    b.owner = ArchiveOwner(c, l->link);
    const std::string base = in_drive == "/" ? std::string("Download") : LastElement(in_drive);
    b.name = archive::FileName(base, archive::Extension(*format), plan.selected.size(), std::chrono::system_clock::now());
    b.format = *format;
    b.root = std::move(*root);
    b.selection = archive::SelectionOf(plan);
    b.source = pellix::path::Clean(file->RootDir() + plan.common);
    b.on_complete = [this, link_id](const archive::ArchivePath&, const std::optional<pellix::Error>&,
                                    const std::string&) { GiveArchiveSlot(link_id); };
    auto made = manager->Create(std::move(b));
    if (!made) {
      GiveArchiveSlot(link_id);
      d_->log->Error("failed to create temp archive for file-sharing link {}: {}", link_id, made.error());
      int status = 500;
      if (pellix::Is(made.error(), archive::kArchiveExists)) status = 409;
      if (pellix::Is(made.error(), archive::kArchiveBusy)) status = 503;
      return c.JSON(status, json::value(nullptr));
    }
    std::string url = c.Req.raw_path;
    while (!url.empty() && url.back() == '/') url.pop_back();
    c.Resp.Header().Set("Location", url + "/" + pellix::restclient::EscapeSegment(made->id) + "/" +
                                        pellix::restclient::EscapeSegment(made->name));
    c.JSON(202, json::value(nullptr));
  }

  void ArchiveStatus(tree::Context& c) const {
    auto found = GuestArchive(c);
    if (!found) return;
    auto& [manager, owner, path] = *found;
    auto state = manager->Check(owner, path);
    if (!state) return SendFileSharingError(c, pellix::Error(fs::kErrResourceNotFound, "archive unavailable"));
    model::FileSharingArchiveStatus status;
    status.ready = state->state == archive::State::kReady;
    if (state->state == archive::State::kFailed) {
      d_->log->Warn("check archive {} readiness err: {}", path.Key(), state->err ? state->err->message() : "failed");
      return GinError(c, 500, "archive build failed");
    }
    if (state->progress) {
      status.progress = model::FileSharingArchiveProgress{
          .eta = model::DurationSec{std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::duration<double>(state->progress->eta_seconds))},
          .speed = state->progress->speed,
          .progress = state->progress->percent};
    }
    auto brief = status.ToBrief();
    if (!brief) return GinError(c, 500, "Internal Server Error");
    Single(c, status.ready ? 200 : 202, std::move(*brief));
  }

  void DownloadArchive(tree::Context& c) const {
    auto found = GuestArchive(c);
    if (!found) return;
    auto& [manager, owner, path] = *found;
    auto state = manager->Check(owner, path);
    if (!state) return c.JSON(404, json::value(nullptr));
    if (state->state == archive::State::kBuilding) return c.JSON(202, json::value(nullptr));
    if (state->state == archive::State::kFailed) return c.JSON(500, json::value(nullptr));
    const std::string full = manager->FullPath(path);
    c.Resp.Header().Set("X-Content-Type-Options", "nosniff");
    d_->serve_file(c, full.substr(0, full.rfind('/')), "/" + path.name);
  }

  void DeleteArchive(tree::Context& c) const {
    auto found = GuestArchive(c);
    if (!found) return;
    auto& [manager, owner, path] = *found;
    if (auto st = manager->Remove(owner, path); !st) {
      if (pellix::Is(st.error(), archive::kArchiveUnavailable)) return c.JSON(404, json::value(nullptr));
      d_->log->Error("failed to delete archive {}: {}", path.Key(), st.error());
      return c.JSON(500, json::value(nullptr));
    }
    c.JSON(200, json::value(nullptr));
  }

  // POST "/public/uploads": a resumable upload into the link's folder, for the link's
  // creator, with the upload key that ties its later requests to the link.
  void CreateUpload(tree::Context& c) const {
    auto token = Credentials(c);
    if (!token) return;
    if (!d_->access->AllowUploadCreate(*token)) {
      return GinErrorWithErrCode(c, 429, "too many upload creation attempts", "E_TOO_MANY_REQUESTS");
    }
    auto loaded = d_->links->GetFileSharingPublic(c.Req.ctx, *token, "", false);
    if (!loaded) return SendFileSharingError(c, loaded.error());
    const model::FileSharing& link = loaded->link;
    const std::string link_id = tvorm::ToString(link.id);
    if (link.Expired(tvorm::Now()) || !tvorm::IsZero(link.revoked_at)) {
      return GinErrorWithErrCode(c, 403, "share link is no longer available", "E_FORBIDDEN");
    }
    if (!link.created_by || !link.created_by_user || link.created_by_user->status == model::kUserStatusDeactivated) {
      return GinErrorWithErrCode(c, 403, "share link creator is deactivated", "E_FORBIDDEN");
    }
    if (!link.upload_enabled) {
      return GinErrorWithErrCode(c, 403, "guest upload not allowed on this link", "E_GUEST_UPLOAD_NOT_ALLOWED");
    }
    if (d_->switches) {
      auto allowed = d_->switches->PersonalDriveUploadAllowedByToggle(c.Req.ctx, link);
      if (!allowed) {
        d_->log->Error("get file sharing settings failed: {}", allowed.error());
        return GinError(c, 500, "Internal Server Error");
      }
      if (!*allowed) {
        return GinErrorWithErrCode(c, 403, "guest upload not allowed on this link", "E_GUEST_UPLOAD_NOT_ALLOWED");
      }
    }
    if (!d_->upload_store || !d_->uploader) return GinError(c, 503, "uploads are not available");
    auto client = fileupload::ParseMetadataHeader(c.Req.headers.Get("Upload-Metadata"));
    const fileupload::MetaData meta_in = client ? std::move(*client) : fileupload::MetaData{};
    const auto value = [&](const char* key) {
      auto it = meta_in.find(key);
      return it == meta_in.end() ? std::string() : it->second;
    };
    const std::string guest = value("guest-name"), filename = value("filename"), dir = value("dir"),
                      checksum = value("checksum");
    if (auto st = fs::ValidateGuestName(guest); !st) return SendFileSharingError(c, st.error());
    pellix::Result<tvpath::DrivePathPtr> drive = pellix::Fail(pellix::Error("no drive"));
    if (link.shared_drive_id) {
      if (!link.shared_drive) {
        d_->log->Error("file-sharing link {} has shared drive {} but no preloaded drive record", link_id,
                       tvorm::ToString(*link.shared_drive_id));
        return GinError(c, 500, "Internal Server Error");
      }
      drive = tvpath::NewSharedDrivePathByName(link.shared_drive->name);
    } else {
      drive = tvpath::NewPersonalDrivePathByName(link.created_by_user->username);
    }
    if (!drive) {
      d_->log->Error("failed to resolve drive path for file-sharing link {}: {}", link_id, drive.error());
      return GinError(c, 500, "Internal Server Error");
    }
    const tvpath::DriveFilePath share = (*drive)->GetDataPath(link.resource_path);
    std::string share_root = share.String();
    while (share_root.size() > 1 && share_root.ends_with('/')) share_root.pop_back();
    const std::size_t name_limit = NameLimit(share.RootDir());
    if (auto st = fs::ValidateGuestFilename(filename, name_limit); !st) return SendFileSharingError(c, st.error());
    const std::int64_t budget = kGuestPathBudget - static_cast<std::int64_t>(filename.size()) -
                                static_cast<std::int64_t>(share_root.size());
    if (budget < 0) return SendFileSharingError(c, pellix::Error(fs::kErrInvalidFilename));
    if (auto st = fs::ValidateGuestRelativeDir(dir, name_limit, static_cast<std::size_t>(budget)); !st) {
      return SendFileSharingError(c, st.error());
    }
    if (auto st = fs::ValidateFileExtension(filename); !st) return SendFileSharingError(c, st.error());
    const std::string length_text = c.Req.headers.Get("Upload-Length");
    if (length_text.empty()) return GinErrorWithErrCode(c, 400, "missing Upload-Length header", "E_INVALID_VALUE");
    std::int64_t length = 0;
    {
      const char* first = length_text.data();
      const char* last = first + length_text.size();
      if (*first == '+') return GinErrorWithErrCode(c, 400, "invalid Upload-Length header", "E_INVALID_VALUE");
      auto [end, ec] = std::from_chars(first, last, length);
      if (ec != std::errc() || end != last) {
        return GinErrorWithErrCode(c, 400, "invalid Upload-Length header", "E_INVALID_VALUE");
      }
    }
    if (length < 0 || (link.size_limit_mode != "unlimited" &&
                       (length > link.max_upload_file_size || length > kMaxLimitedUpload))) {
      return SendFileSharingError(c, pellix::Error(fs::kErrFileSizeExceedsLimit));
    }
    if (link.drive_locked) return GinErrorWithErrCode(c, 403, "share link drive is locked", "E_FORBIDDEN");
    if (d_->drive_active) {
      auto active = d_->drive_active(c.Req.ctx, link);
      if (!active) {
        d_->log->Error("failed to check whether drive {} is active for link {}: {}", link.DriveID(), link_id,
                       active.error());
        return GinError(c, 500, "Internal Server Error");
      }
      if (!*active) {
        d_->log->Warn("guest upload rejected: drive {} is not active", link.DriveID());
        return GinErrorWithErrCode(c, 403, "share link drive is not available", "E_FORBIDDEN");
      }
    }
    const std::string id = "guest-" + tvorm::ToString(tvorm::NewUuid());
    std::string rel = link.resource_path;
    if (!dir.empty()) rel += "/" + dir;
    const std::string target = (*drive)->GetDataPath(rel + "/" + filename).String();
    auto staging = api::uploads::StagingPath(**drive, id);
    if (!staging) {
      d_->log->Error("failed to prepare guest upload staging folder: {}", staging.error());
      return GinError(c, 500, "Internal Server Error");
    }
    const std::string address = Address(c);
    fileupload::MetaData meta{{"filename", filename},
                              {"owner", link.created_by_user->username},
                              {"upload-name", id},
                              {"upload-bin-path", *staging},
                              {"upload-final-path", target},
                              {"upload-original-path", target},
                              {"guest-name", guest},
                              {"share-link-id", link_id},
                              {"guest-ip", address}};
    if (!checksum.empty()) meta["checksum"] = checksum;
    if (auto made = TopmostMissing(target.substr(0, target.rfind('/')), share_root); !made.empty()) {
      meta["guest-folder-created"] = made;
    }
    c.Req.headers.Set("Upload-Metadata", fileupload::FormatMetadataHeader(meta));
    fileupload::RespWriter rw;
    d_->uploader->PostFile(rw, c.Req);
    if (rw.Status() == 500) return UploadFailed(c, rw, "failed to create guest upload", "create guest upload failed");
    if (rw.Status() == 201) {
      if (auto st = d_->upload_store->SetUploadOrigin(c.Req.ctx, id, "guest", link_id); !st) {
        d_->log->Error("failed to tag upload {} as guest-origin: {}", id, st.error());
        return GinError(c, 500, "Internal Server Error");
      }
      auto key = d_->access->IssueGuestUploadToken(*token, id, link);
      if (!key) {
        d_->log->Error("failed to issue guest upload token for upload {}: {}", id, key.error());
        return GinError(c, 500, "Internal Server Error");
      }
      rw.WithLocation("file-sharing/public/uploads/" + id);
      c.Resp.Header().Add("X-Upload-Key", *key);
      d_->log->Info("guest upload {} created on link {}", id, link_id);
      if (d_->events) {
        const auto param = [](const std::string& v) { return json::object{{"id", v}, {"text", v}}; };
        d_->events->ProcessAndReportNewEvent(
            {.type = "guestUploadCreated",
             .data = json::object{{"guestName", param(guest)},
                                  {"linkId", param(link_id)},
                                  {"targetFolder", param(link.resource_path)},
                                  {"clientIP", param(address)}}},
            {});
      }
    }
    if (auto st = rw.RewriteResponse(c.Resp); !st) d_->log->Warn("fileupload: failed to write response: {}", st.error());
  }

  // PATCH "/public/uploads/:uploadId": the upload's next bytes.
  void PatchUpload(tree::Context& c) const {
    auto id = GuestUpload(c);
    if (!id) return;
    fileupload::RespWriter rw;
    d_->uploader->PatchFile(rw, c.Req, *id);
    if (rw.Status() == 500) {
      return UploadFailed(c, rw, fmt::format("failed to patch guest upload {}", *id), "patch guest upload failed");
    }
    SendHeld(c, rw, *id, "patch");
  }

  // HEAD "/public/uploads/:uploadId": how far the upload got.
  void CheckUpload(tree::Context& c) const {
    auto id = GuestUpload(c);
    if (!id) return;
    fileupload::RespWriter rw;
    d_->uploader->HeadFile(rw, c.Req, *id);
    if (rw.Status() == 500) {
      d_->log->Error("failed to check guest upload {}, status: {}, body: {}", *id, rw.Status(),
                     rw.Body().empty() ? "<nil>" : rw.Body());
      d_->log->Error("check guest upload failed");
      return GinError(c, 500, "Internal Server Error");
    }
    SendHeld(c, rw, *id, "check");
  }

  // Routes whose managers do not exist yet: the guest's credentials, then 501.
  void NotYet(tree::Context& c) const {
    if (!Credentials(c)) return;
    GinError(c, 501, "not implemented");
  }

 private:
  // The link token of a request whose guest credentials hold; answered otherwise.
  std::optional<std::string> Credentials(tree::Context& c) const {
    std::string token = QueryValue(c, "token");
    if (token.empty()) {
      GinError(c, 403, "invalid request");
      return std::nullopt;
    }
    const std::string jwt = c.Req.headers.Get("JWT");
    if (jwt.empty()) {
      GinError(c, 403, "invalid access token");
      return std::nullopt;
    }
    if (auto st = d_->access->Validate(c.Req.ctx, token, jwt); !st) {
      SendFileSharingError(c, st.error());
      return std::nullopt;
    }
    return token;
  }

  // The upload id of a request on one guest upload whose credentials and upload key
  // hold and whose upload a guest of this link created; answered otherwise.
  std::optional<std::string> GuestUpload(tree::Context& c) const {
    auto token = Credentials(c);
    if (!token) return std::nullopt;
    if (!d_->access->AllowUploadChunk(*token)) {
      GinErrorWithErrCode(c, 429, "too many upload chunk requests", "E_TOO_MANY_REQUESTS");
      return std::nullopt;
    }
    const std::string key = c.Req.headers.Get("X-Upload-Key");
    if (key.empty()) {
      GinErrorWithErrCode(c, 403, "missing upload key", "E_FORBIDDEN");
      return std::nullopt;
    }
    std::string id = c.Param("uploadId");
    auto link = d_->access->ValidateGuestUploadToken(c.Req.ctx, key, id);
    if (!link) {
      d_->log->Warn("guest upload token validation failed for upload {}: {}", id, link.error());
      GinErrorWithErrCode(c, 403, "invalid upload key", "E_FORBIDDEN");
      return std::nullopt;
    }
    if (link->token != *token) {
      d_->log->Warn("security audit: guest upload key for upload {} does not belong to the requested share link", id);
      GinErrorWithErrCode(c, 403, "invalid upload key", "E_FORBIDDEN");
      return std::nullopt;
    }
    if (!d_->upload_store || !d_->uploader) {
      GinError(c, 503, "uploads are not available");
      return std::nullopt;
    }
    auto origin = d_->upload_store->GetUploadOrigin(c.Req.ctx, id);
    if (!origin) {
      d_->log->Error("get upload origin failed: {}", origin.error());
      GinError(c, 500, "Internal Server Error");
      return std::nullopt;
    }
    if (!origin->found || origin->origin != "guest" || origin->share_link_id != tvorm::ToString(link->id)) {
      GinErrorWithErrCode(c, 403, "upload not found or not guest-owned", "E_FORBIDDEN");
      return std::nullopt;
    }
    return id;
  }

  // A held 500 of the upload store: 507 when it ran out of room, else 500.
  void UploadFailed(tree::Context& c, const fileupload::RespWriter& rw, const std::string& what,
                    std::string_view fallback) const {
    d_->log->Error("{}, status: {}, body: {}", what, rw.Status(), rw.Body().empty() ? "<nil>" : rw.Body());
    if (auto code = GuestChunkWriteErrCode(rw.Body())) return GinErrorWithErrCode(c, 507, "insufficient space", *code);
    d_->log->Error("{}", fallback);
    GinError(c, 500, "Internal Server Error");
  }

  void SendHeld(tree::Context& c, const fileupload::RespWriter& rw, const std::string& id, std::string_view what) const {
    if (rw.Status() < 400) {
      d_->log->Debug("guest {}ed upload {} successfully", what, id);
    } else {
      d_->log->Warn("guest {} upload {} returned status {}", what, id, rw.Status());
    }
    if (auto st = rw.RewriteResponse(c.Resp); !st) d_->log->Warn("fileupload: failed to write response: {}", st.error());
  }

  // A lack of room named in the upload store's failure text.
  static std::optional<std::string> GuestChunkWriteErrCode(const std::string& text) {
    if (text.empty()) return std::nullopt;
    auto code = CommonFileOpErrCode(pellix::Error(text));
    if (code && (*code == "E_INSUFFICIENT_SPACE" || *code == "E_INSUFFICIENT_DISK_QUOTA")) return code;
    return std::nullopt;
  }

  // The longest file name the file system under `root` takes.
  static std::size_t NameLimit(const std::string& root) {
    struct statvfs vfs{};
    if (::statvfs(root.c_str(), &vfs) == 0 && vfs.f_namemax > 0) return vfs.f_namemax;
    return NAME_MAX;
  }

  // The topmost folder between `share_root` and `folder` that does not exist yet, or "".
  // Only a hint for the report: the folders are made, beneath the drive, when the upload
  // lands.
  std::string TopmostMissing(std::string folder, const std::string& share_root) const {
    std::string topmost;
    while (folder != share_root && folder.size() > share_root.size()) {
      if (!folder.starts_with(share_root + "/")) {
        d_->log->Error("guest upload: topmost-missing-ancestor walk left share root ({} not under {}), aborting", folder,
                       share_root);
        break;
      }
      struct stat st{};
      if (::lstat(folder.c_str(), &st) == 0 || errno != ENOENT) break;
      topmost = folder;
      folder = folder.substr(0, folder.rfind('/'));
    }
    return topmost;
  }

  // Archives are the link's and the guest session's: another link's guest, or another
  // session of this link, finds none.
  std::string ArchiveOwner(const tree::Context& c, const model::FileSharing& link) const {
    return "link:" + tvorm::ToString(link.id) + ":" + d_->access->SessionOf(c.Req.headers.Get("JWT"));
  }

  struct FoundArchive {
    std::shared_ptr<archive::Manager> manager;
    std::string owner;
    archive::ArchivePath path;
  };
  // The archive the route names for this guest; answered when there is none to look at.
  std::optional<FoundArchive> GuestArchive(tree::Context& c) const {
    auto token = Credentials(c);
    if (!token) return std::nullopt;
    auto l = d_->links->GetFileSharingPublic(c.Req.ctx, *token, "", false);
    if (!l) {
      SendFileSharingError(c, l.error());
      return std::nullopt;
    }
    const std::string text = c.Param("archivePath");
    auto p = archive::VerifyArchivePath(text);
    if (!p) {
      d_->log->Warn("failed to verify archive path {}: {}", text, p.error());
      GinError(c, 403, "Forbidden");
      return std::nullopt;
    }
    auto manager = d_->archives ? d_->archives() : nullptr;
    if (!manager) {
      c.JSON(503, json::value(nullptr));
      return std::nullopt;
    }
    return FoundArchive{manager, ArchiveOwner(c, l->link), *p};
  }

  bool TakeArchiveSlot(const std::string& link) const {
    const std::lock_guard lock(archives_mu_);
    int& n = building_[link];
    if (n >= d_->max_archives_per_link) return false;
    ++n;
    return true;
  }
  void GiveArchiveSlot(const std::string& link) const {
    const std::lock_guard lock(archives_mu_);
    auto it = building_.find(link);
    if (it != building_.end() && --it->second <= 0) building_.erase(it);
  }

  // Counts a failed challenge of a password link, or clears the address after a passed
  // one. True when this failure reached the limit.
  bool CountAttempt(const pellix::Context& ctx, const std::string& token, const std::string& address,
                    const pellix::Error* failure) const {
    if (!d_->guard) return false;
    if (failure == nullptr) {
      d_->guard->CleanUpByRequestIP(token, address);
      return false;
    }
    if (pellix::Is(*failure, fs::kErrFileSharingNotFound)) return false;
    // Counters only for links that exist and have a password.
    auto link = d_->links->store().GetByToken(ctx, token);
    if (!link || !link->HasPassword()) return false;
    return !d_->guard->Allow(token, address);
  }

  // After the answer, on the bounded pool of sign-in reports: a flood of sign-ins queues
  // there instead of starting a thread each; when even the queue is full the work runs
  // here (a removal of a link past its attempts is never dropped).
  void Later(std::function<void()> work) const {
    if (d_->background) return d_->background(std::move(work));
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    if (!later_.Go([shared](const pellix::Context&) { (*shared)(); })) (*shared)();
  }

  static bool Tracking(const PublicDeps& d) { return d.ip_tracking && d.ip_tracking(); }

  static void Report(const PublicDeps& d, const model::FileSharing& link, const std::string& address,
                     std::string message, bool succeeded, int attempts) {
    const std::string path = pellix::path::Clean("/" + link.resource_path);
    std::string drive = "Unknown Drive";
    if (link.shared_drive) {
      drive = link.shared_drive->name;
    } else if (link.created_by_user) {
      std::string name = link.created_by_user->first_name + " " + link.created_by_user->last_name;
      while (!name.empty() && name.back() == ' ') name.pop_back();
      while (!name.empty() && name.front() == ' ') name.erase(name.begin());
      drive = name + "'s Drive";
    }
    json::object legacy{{"succeeded", succeeded}, {"address", address}, {"path", path}, {"linkId", tvorm::ToString(link.id)}};
    if (attempts > 0) legacy["attempts"] = attempts;
    d.log->Info("file-sharing link {} sign-in event {} from {}", tvorm::ToString(link.id), message, address);
    if (!d.events) return;
    d.events->ProcessAndReportNewEvent(
        {.type = "sharedLinkAuthAttempt", .data = std::move(legacy)},
        {.message = std::move(message),
         .data = {{"drive", drive}, {"path", path}, {"address", address}},
         .panel_data = {{"path", json::object{{"driveId", link.DriveID()}, {"path", path}}}}});
  }

  static void ReportAttempt(const PublicDeps& d, const std::string& token, const std::string& address,
                            const pellix::Error* failure, int attempts) {
    if (!Tracking(d)) return;
    auto l = d.links->GetFileSharingPublic(pellix::Context::Background(), token, "", false);
    if (!l) {
      d.log->Info("get file sharing public err: {}", l.error());
      return;
    }
    Report(d, l->link, address, failure ? "SharedLinkAccessFailedV1" : "SharedLinkAccessSuccessfulV1",
           failure == nullptr, attempts);
  }

  static void RemoveLink(const PublicDeps& d, const std::string& token, const std::string& address) {
    const auto ctx = pellix::Context::Background();
    auto l = d.links->GetFileSharingPublic(ctx, token, "", false);
    if (!l) {
      d.log->Error("get file sharing public err: {}", l.error());
      return;
    }
    const std::string id = tvorm::ToString(l->link.id);
    if (auto st = d.links->DeleteFileSharingBySystem(ctx, token); !st) {
      d.log->Error("failed to remove file sharing link {}, err: {}", id, st.error());
      return;
    }
    d.log->Warn("file sharing link {} removed due to too many password failures from IP: {}", id, address);
    if (Tracking(d)) {
      Report(d, l->link, address, "SharedLinkRemovedAfterFailedAttemptsV1", false, d.guard->max_attempts());
    }
  }

  // The link's creator as the judge of what its guests see: none for a personal drive.
  pellix::Result<std::optional<model::Uuid>> Sharer(const model::FileSharing& link) const {
    if (!link.created_by || !link.created_by_user) return pellix::Fail(kErrShareLinkNoCreator);
    if (link.created_by_user->status == model::kUserStatusDeactivated) {
      return pellix::Fail(kErrShareLinkCreatorDeactivated);
    }
    if (!link.shared_drive_id || !d_->gate) return std::optional<model::Uuid>();
    return std::optional<model::Uuid>(*link.created_by);
  }

  static std::string DriveRel(const drivepath::PathHelper& at) { return pellix::path::Clean("/" + at.ResourcePath()); }

  pellix::Status BrowseGate(const pellix::Context& ctx, fs::LinkWithPaths& l) const {
    PX_ASSIGN_OR_RETURN(auto sharer, Sharer(l.link));
    if (!sharer) return {};
    const std::string rel = DriveRel(*l.resource_path);
    const model::Uuid drive = *l.link.shared_drive_id;
    auto& r = *l.resource;
    if (!r.item.is_dir || !r.items) return d_->gate->RequireAll(ctx, *sharer, drive, rel, kListReadData);
    PX_TRY(d_->gate->RequireAll(ctx, *sharer, drive, rel, kTraverseExecute));
    model::Items kept;
    for (auto& child : *r.items) {
      const std::string path = pellix::path::Join({rel, child.name});
      auto st = d_->gate->RequireAll(ctx, *sharer, drive, path, kListReadData);
      if (st) {
        kept.push_back(std::move(child));
      } else if (!pellix::Is(st.error(), kErrACLDenied)) {
        return st;
      }
    }
    r.items = std::move(kept);
    r.num_dirs = std::count_if(r.items->begin(), r.items->end(), [](const model::Item& i) { return i.is_dir; });
    r.num_files = static_cast<std::int64_t>(r.items->size()) - r.num_dirs;
    return {};
  }

  pellix::Status DownloadGate(const pellix::Context& ctx, const fs::LinkWithPaths& l, bool folder,
                              const std::vector<std::string>& names) const {
    PX_ASSIGN_OR_RETURN(auto sharer, Sharer(l.link));
    if (!sharer) return {};
    const std::string rel = DriveRel(*l.resource_path);
    const model::Uuid drive = *l.link.shared_drive_id;
    PX_TRY(d_->gate->RequireAll(ctx, *sharer, drive, rel, folder ? kListReadData | kTraverseExecute : kListReadData));
    for (const auto& name : names) {
      PX_TRY(d_->gate->RequireAll(ctx, *sharer, drive, pellix::path::Join({rel, name}), kListReadData));
    }
    return {};
  }

  std::shared_ptr<const PublicDeps> d_;
  // Sign-in reports run after the answer; the group ends them when the routes go.
  mutable pellix::executor::TaskGroup later_{pellix::executor::Shared("fileSharingSignIns")};
  mutable std::mutex archives_mu_;
  mutable std::map<std::string, int> building_;  // background builds per link id
};

}  // namespace

api::Handlers PublicHandlers(std::shared_ptr<const PublicDeps> deps) {
  auto api = std::make_shared<const PublicAPI>(std::move(deps));
  const auto bind = [api](void (PublicAPI::*fn)(tree::Context&) const) {
    return [api, fn](tree::Context& c) { ((*api).*fn)(c); };
  };
  api::Handlers h = {
      {{"filesharing-public", "getDriveInfo"}, bind(&PublicAPI::DriveInfo)},
      {{"filesharing-public", "getLink"}, bind(&PublicAPI::LinkInfo)},
      {{"filesharing-public", "auth"}, bind(&PublicAPI::Auth)},
      {{"filesharing-public", "getLinkResource"}, bind(&PublicAPI::Resources)},
      {{"filesharing-public", "downloadLinkResource"}, bind(&PublicAPI::Download)},
      {{"filesharing-public", "searchResources"}, bind(&PublicAPI::Search)},
      {{"filesharing-public", "createArchive"}, bind(&PublicAPI::CreateArchive)},
      {{"filesharing-public", "checkArchiveTaskStatus"}, bind(&PublicAPI::ArchiveStatus)},
      {{"filesharing-public", "downloadArchive"}, bind(&PublicAPI::DownloadArchive)},
      {{"filesharing-public", "deleteArchive"}, bind(&PublicAPI::DeleteArchive)},
  };
  h[{"filesharing-public", "createGuestUpload"}] = bind(&PublicAPI::CreateUpload);
  h[{"filesharing-public", "patchGuestUpload"}] = bind(&PublicAPI::PatchUpload);
  h[{"filesharing-public", "checkGuestUpload"}] = bind(&PublicAPI::CheckUpload);
  h[{"filesharing-public", "getStreaming"}] = bind(&PublicAPI::NotYet);
  return h;
}

}  // namespace tavix::api::filesharing
