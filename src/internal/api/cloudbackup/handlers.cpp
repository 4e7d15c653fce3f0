// The handlers of the cloud backup routes.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/api/cloudbackup/answers.h"
#include "internal/api/cloudbackup/cloudbackup.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/xqsbackup/ids.h"
#include "pellix/http/servecontent.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::cloudbackup {
namespace {

namespace json = boost::json;
namespace xb = xqsbackup;

constexpr std::size_t kMaxBodyBytes = 1 << 20;

// The first value of a query parameter, decoded; nullopt when absent.
std::optional<std::string> Query(const tree::Context& c, std::string_view name) {
  auto params = boost::urls::parse_query(c.Req.raw_query);
  if (!params) return std::nullopt;
  for (const auto& p : *params) {
    if (p.key.decode() == name) return p.value.decode();
  }
  return std::nullopt;
}

// "RFC 3339" in UTC to the second.
std::string UTCSeconds(model::Time t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

// The file name of an archive: the last element of its staging path.
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A path segment with everything but the unreserved characters and the sub-delimiters
// percent-encoded.
std::string EscapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(ch)) != std::string_view::npos) {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

using pellix::http::router::ToAnswer;

VersionAnswer VersionItem(const xb::SnapshotSummary& s, std::int64_t size) {
  return {.taskId = tvorm::ToString(s.task_id),
          .taskName = s.task_name,
          .version = tvorm::ToString(s.snapshot_id),
          .createdAt = UTCSeconds(s.created_at),
          .status = s.task_status,
          .size = size};
}

ArchiveAnswer ArchiveResponse(const xb::ArchiveJob& j) {
  std::string status = "inProgress";
  if (j.status == xb::kArchiveReady) status = "successful";
  if (j.status == xb::kArchiveFailed) status = "failed";
  ArchiveAnswer a{.id = tvorm::ToString(j.id),
                  .archiveName = LastElement(j.stage_path),
                  .progress = j.progress,
                  .downloadedBytes = j.downloaded_bytes,
                  .status = status,
                  .downloaded = j.downloaded};
  if (!j.error_code.empty()) a.errorCode = j.error_code;
  return a;
}

class API {
 public:
  explicit API(std::shared_ptr<const Deps> d) : d_(std::move(d)), f_(*d_->filters) {}

  void RequireService(tree::Context& c) const {
    if (d_->backend) return;
    pellix::Error cause("the cloud backup service is not set up");
    f_.AbortWithErrorCode(c, 503, "ErrCloudUnreachable", "xqs service not configured", &cause);
  }

  void ListVersions(tree::Context& c) const {
    auto task = Path(c, "taskId");
    if (!task) return;
    if (B().IsTaskInDeleteFlow(c.Req.ctx, *task)) return c.JSON(200, ToAnswer(VersionsAnswer{}));
    std::optional<Uuid> drive;
    if (auto q = Query(c, "driveId"); q && !q->empty()) {
      auto id = tvorm::ParseUuid(*q);
      if (!id) return f_.AbortWithError(c, 400, "invalid driveId", &id.error());
      drive = *id;
    }
    auto list = B().ListSnapshots(c.Req.ctx, *task);
    if (!list) return MapServiceError(f_, c, "list snapshots", list.error());
    VersionsAnswer out;
    for (const auto& s : **list) {
      if (!drive) {
        out.data.push_back(VersionItem(s, s.total_size));
        continue;
      }
      for (const auto& d : s.drives) {
        if (d.drive_id != *drive) continue;
        out.data.push_back(VersionItem(s, d.total_size));
        break;
      }
    }
    c.JSON(200, ToAnswer(out));
  }

  void ListDrivesInVersion(tree::Context& c) const {
    auto task = Path(c, "taskId");
    if (!task) return;
    auto snap = Path(c, "version");
    if (!snap) return;
    if (B().IsTaskInDeleteFlow(c.Req.ctx, *task)) return c.JSON(200, ToAnswer(VersionDrivesAnswer{}));
    auto seen = Visible(c, *task, *snap, "list drives");
    if (!seen) return;
    auto drives = B().ListDrives(c.Req.ctx, *task, *snap);
    if (!drives) return MapServiceError(f_, c, "list drives", drives.error());
    std::erase_if(*drives, [&](const xb::DriveSummary& d) { return seen->hidden.contains(d.drive_id); });
    auto active = B().ActiveRestoreStatus(c.Req.ctx, *task);
    if (!active) {
      f_.log()->Warn("failed to check whether task {} is restoring: {}", tvorm::ToString(*task), active.error());
    } else if (!active->empty()) {
      for (auto& d : *drives) d.restorable = false;
    }
    c.JSON(200, json::object{{"data", json::value_from(*drives)}});
  }

  void ListFiles(tree::Context& c) const {
    auto ids = FullPath(c, false);
    if (!ids) return;
    if (B().IsTaskInDeleteFlow(c.Req.ctx, ids->task)) {
      return c.JSON(200, ToAnswer(BackupFilesAnswer{}));
    }
    xb::FolderQuery q;
    q.search = Query(c, "search").value_or("");
    q.file_type = Query(c, "fileType").value_or("");
    q.order_by = Query(c, "orderBy").value_or("");
    q.next_token = Query(c, "nextToken").value_or("");
    if (auto limit = Query(c, "limit"); limit && !limit->empty()) {
      int n = 0;
      auto [end, ec] = std::from_chars(limit->data(), limit->data() + limit->size(), n);
      if (ec != std::errc() || end != limit->data() + limit->size() || n < 0) {
        pellix::Error cause(fmt::format("limit {:?}", *limit));
        return f_.AbortWithError(c, 400, "invalid limit", &cause);
      }
      q.limit = n;
    }
    std::string parent = Query(c, "parentId").value_or("");
    if (parent.empty() || parent == "root") parent = xb::RootID(ids->drive);
    if (!MaySee(c, *ids, parent, "list files")) return;
    auto page = B().GetFolder(c.Req.ctx, parent, q, ids->task, ids->snapshot);
    if (!page) return MapServiceError(f_, c, "list files", page.error());
    c.JSON(200, json::object{{"data", json::value_from(*page)}});
  }

  void GetItem(tree::Context& c) const {
    auto ids = FullPath(c, true);
    if (!ids) return;
    if (B().IsTaskInDeleteFlow(c.Req.ctx, ids->task)) {
      return f_.AbortWithErrorCode(c, 404, "ErrNotFound", "item not found", nullptr);
    }
    std::string item = ids->item == "root" ? xb::RootID(ids->drive) : ids->item;
    if (!MaySee(c, *ids, item, "get item")) return;
    auto info = B().GetItem(c.Req.ctx, item, ids->task, ids->snapshot);
    if (!info) return MapServiceError(f_, c, "get item", info.error());
    c.JSON(200, json::object{{"data", json::value_from(*info)}});
  }

  void DownloadFile(tree::Context& c) const {
    auto ids = FullPath(c, true);
    if (!ids) return;
    if (B().IsTaskInDeleteFlow(c.Req.ctx, ids->task)) {
      return f_.AbortWithErrorCode(c, 404, "ErrNotFound", "file not found", nullptr);
    }
    if (!MaySee(c, *ids, ids->item, "serve file content")) return;
    // The word "root" goes to the content server as it is: the root is no file.
    if (auto st = B().ServeFileContent(c.Req.ctx, ids->item, c.Resp, c.Req, ids->task, ids->snapshot); !st) {
      if (c.Resp.HeaderWritten()) {
        f_.log()->Warn("serve file content: {}", st.error());
        return c.Abort();
      }
      MapServiceError(f_, c, "serve file content", st.error());
    }
  }

  void CreateArchive(tree::Context& c) const {
    auto task = Path(c, "taskId");
    if (!task) return;
    auto snap = Path(c, "version");
    if (!snap) return;
    if (B().IsTaskInDeleteFlow(c.Req.ctx, *task)) {
      return f_.AbortWithErrorCode(c, 409, "ErrTaskInDeleteFlow", "task is being wiped", nullptr);
    }
    auto raw = tree::ReadJSONBody(c, kMaxBodyBytes);
    auto body = raw ? BindArchive(*raw) : std::nullopt;
    if (!body) return f_.AbortWithError(c, 400, "invalid archive request body", nullptr);
    if (!body->algo.empty() && body->algo != "zip") return f_.AbortWithError(c, 400, "unsupported algo (only zip)", nullptr);
    if (!body->drives.empty() && !body->items.empty()) {
      return f_.AbortWithError(c, 400, "driveIds and itemIds are mutually exclusive", nullptr);
    }
    if (!body->name.empty()) {
      if (auto why = ValidateArchiveName(body->name)) {
        pellix::Error cause(*why);
        return f_.AbortWithError(c, 400, "invalid archiveName", &cause);
      }
    }
    xb::Scope scope{.task = body->drives.empty() && body->items.empty(), .drives = body->drives, .item_ids = body->items};
    if (!Narrow(c, *task, *snap, scope, nullptr, "create archive")) return;
    auto id = B().CreateArchive(c.Req.ctx, *task, *snap, scope, body->name, Caller(c));
    if (!id) return MapServiceError(f_, c, "create archive", id.error());
    c.JSON(202, ToAnswer(ArchiveCreatedAnswer{.data = {.archiveId = tvorm::ToString(*id)}}));
  }

  void DeleteAllData(tree::Context& c) const {
    auto task = Path(c, "taskId");
    if (!task) return;
    if (auto st = B().DeleteAllData(c.Req.ctx, *task); !st) return MapServiceError(f_, c, "delete all data", st.error());
    c.Resp.WriteHeader(202);
  }

  void ListArchives(tree::Context& c) const {
    ArchivesAnswer out;
    // The empty user owns nothing.
    if (auto me = Caller(c); !me.empty()) {
      for (const auto& j : B().ListArchives(me)) out.data.push_back(ArchiveResponse(j));
    }
    c.JSON(200, ToAnswer(out));
  }

  void DownloadArchive(tree::Context& c) const {
    auto id = Path(c, "archiveId");
    if (!id) return;
    if (!OwnArchive(*id, Caller(c))) {
      pellix::Error cause(xb::kErrArchiveNotFound, fmt::format("{}: {}", xb::kErrArchiveNotFound.text(), tvorm::ToString(*id)));
      return MapServiceError(f_, c, "download archive", cause);
    }
    if (auto st = B().DownloadArchive(c.Resp, c.Req, *id); !st) {
      if (c.Resp.HeaderWritten()) return c.Abort();
      MapServiceError(f_, c, "download archive", st.error());
    }
  }

  void DeleteArchive(tree::Context& c) const {
    auto id = Path(c, "archiveId");
    if (!id) return;
    // Someone else's archive is answered as an unknown one and stays as it is.
    if (!OwnArchive(*id, Caller(c))) return c.Resp.WriteHeader(204);
    if (auto st = B().CancelArchive(*id); !st && !pellix::Is(st.error(), xb::kErrArchiveNotFound)) {
      return MapServiceError(f_, c, "delete archive", st.error());
    }
    c.Resp.WriteHeader(204);
  }

  void CreateRestoration(tree::Context& c) const {
    auto task = Path(c, "taskId");
    if (!task) return;
    if (B().IsTaskInDeleteFlow(c.Req.ctx, *task)) {
      return f_.AbortWithErrorCode(c, 409, "ErrTaskInDeleteFlow", "task is being wiped", nullptr);
    }
    auto raw = tree::ReadJSONBody(c, kMaxBodyBytes);
    auto body = raw ? BindRestoration(*raw) : std::nullopt;
    if (!body) return f_.AbortWithError(c, 400, "invalid restoration body", nullptr);
    if (body->conflict != xb::kConflictSkip && body->conflict != xb::kConflictOverwrite) {
      return f_.AbortWithError(
          c, 400, fmt::format("conflictResolution must be 'skip' or 'overwrite', got {:?}", body->conflict), nullptr);
    }
    if (!body->drives.empty() && !body->items.empty()) {
      pellix::Error cause("driveIds and itemIds are mutually exclusive");
      return f_.AbortWithError(c, 400, "invalid scope", &cause);
    }
    if (body->restore_path) {
      if (auto why = ValidateRestoreFolderName(*body->restore_path)) {
        pellix::Error cause(*why);
        return f_.AbortWithError(c, 400, "invalid restorePath", &cause);
      }
    }
    if (body->target != Uuid{} && body->restore_path.value_or("").empty()) {
      pellix::Error cause("targetDriveId requires restorePath");
      return f_.AbortWithError(c, 400, "invalid targetDriveId", &cause);
    }
    xb::CreateRestorationRequest req;
    if (!body->items.empty()) {
      req.scope_type = "items";
      req.scope.item_ids = body->items;
    } else if (!body->drives.empty()) {
      req.scope_type = "drives";
      req.scope.drives = body->drives;
    } else {
      req.scope_type = "task";
      req.scope.task = true;
    }
    auto user = brevane::service::http::auth::tavos::UserOf(c.Req);
    auto uid = tvorm::ParseUuid(user.UniqueID);
    if (!uid || *uid == Uuid{}) {
      pellix::Error cause("invalid user context");
      return f_.AbortWithInternalError(c, 401, "create restoration", &cause);
    }
    req.task_id = *task;
    req.source_snapshot_id = body->version;
    req.conflict_resolution = body->conflict;
    req.restore_path = body->restore_path;
    req.target_drive_id = body->target;
    req.triggered_by_user_id = *uid;
    req.triggered_by_is_owner = user.IsOwner;
    if (!Narrow(c, *task, body->version, req.scope, &req.scope_type, "create restoration")) return;
    auto id = B().CreateRestoration(c.Req.ctx, req);
    if (!id) return MapServiceError(f_, c, "create restoration", id.error());
    c.JSON(202, ToAnswer(RestorationCreatedAnswer{.data = {.restorationId = tvorm::ToString(*id)}}));
  }

  void CancelRestoration(tree::Context& c) const {
    auto id = Path(c, "restorationId");
    if (!id) return;
    // Someone else's restoration is answered as an unknown one and goes on.
    auto row = B().GetRestorationRow(c.Req.ctx, *id);
    if (!row) {
      if (pellix::Is(row.error(), xb::kErrRestorationNotFound)) return c.Resp.WriteHeader(204);
      return MapServiceError(f_, c, "cancel restoration", row.error());
    }
    if (!IsCaller(c, row->triggered_by_user_id)) return c.Resp.WriteHeader(204);
    auto st = B().CancelRestoration(c.Req.ctx, *id);
    if (!st && !pellix::Is(st.error(), xb::kErrRestorationTerminal) &&
        !pellix::Is(st.error(), xb::kErrRestorationNotFound)) {
      return MapServiceError(f_, c, "cancel restoration", st.error());
    }
    c.Resp.WriteHeader(204);
  }

  void GetRestorationErrorList(tree::Context& c) const {
    auto id = Path(c, "restorationId");
    if (!id) return;
    auto q = Query(c, "driveId");
    if (!q || q->empty()) return f_.AbortWithError(c, 400, "driveId is required for this restoration", nullptr);
    auto drive = tvorm::ParseUuid(*q);
    if (!drive) return f_.AbortWithError(c, 400, "invalid driveId", &drive.error());
    auto log = B().OpenDriveErrorLog(c.Req.ctx, *id, *drive);
    // Another user's restoration is answered as an unknown one.
    if (log.row && !IsCaller(c, log.row->triggered_by_user_id)) {
      pellix::Error cause(xb::kErrRestorationNotFound,
                          fmt::format("{}: {}", xb::kErrRestorationNotFound.text(), tvorm::ToString(*id)));
      return MapServiceError(f_, c, "open restoration error list", cause);
    }
    if (log.err) {
      if (pellix::Is(*log.err, pellix::kNotFound)) {
        return f_.AbortWithError(c, 404, "restoration error list not found", &*log.err);
      }
      return MapServiceError(f_, c, "open restoration error list", *log.err);
    }
    if (!log.row || !log.file.valid()) {
      pellix::Error cause("no error list and no error");
      return f_.AbortWithInternalError(c, 500, "open restoration error list", &cause);
    }
    struct stat st {};
    if (::fstat(log.file.get(), &st) != 0) {
      pellix::Error cause(fmt::format("fstat: errno {}", errno));
      return f_.AbortWithInternalError(c, 500, "stat restoration error list", &cause);
    }
    model::Time when = log.row->finished_at.value_or(log.row->created_at);
    std::string name = fmt::format("XQS_Restore_{}_{}_{}.csv", tvorm::ToString(*id), tvorm::ToString(*drive),
                                   ErrorListStamp(when));
    auto& h = c.Resp.Header();
    h.Set("Content-Disposition", "attachment; filename*=utf-8''" + EscapeSegment(name));
    h.Set("Content-Type", "text/csv; charset=utf-8");
    h.Set("Cache-Control", "private");
    h.Set("X-Accel-Buffering", "no");
    auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    pellix::http::ServeContent(c.Resp, c.Req, "", mtime, log.file.get(), static_cast<std::uint64_t>(st.st_size));
  }

 private:
  struct FullIDs {
    Uuid task{}, snapshot{}, drive{};
    std::string item;
  };

  Backend& B() const { return *d_->backend; }

  // A path parameter that must be a UUID; nullopt after answering 400 "invalid <name>".
  std::optional<Uuid> Path(tree::Context& c, std::string_view name) const {
    auto id = tvorm::ParseUuid(c.Param(name));
    if (!id) {
      f_.AbortWithError(c, 400, fmt::format("invalid {}", name), &id.error());
      return std::nullopt;
    }
    return *id;
  }

  std::optional<FullIDs> FullPath(tree::Context& c, bool with_item) const {
    FullIDs out;
    auto task = Path(c, "taskId");
    if (!task) return std::nullopt;
    auto snap = Path(c, "version");
    if (!snap) return std::nullopt;
    auto drive = Path(c, "driveId");
    if (!drive) return std::nullopt;
    out.task = *task, out.snapshot = *snap, out.drive = *drive;
    if (with_item) out.item = c.Param("itemId");
    return out;
  }

  static std::string Caller(const tree::Context& c) { return GetUserID(c.Req); }

  // The drives of a snapshot the caller may not see: the personal drives of other users
  // (and those without an owner), unless the caller is the console owner. `whole` holds
  // the drives a whole-task selection of the caller takes.
  struct Visibility {
    std::set<Uuid> hidden;
    std::vector<Uuid> whole;
  };
  std::optional<Visibility> Visible(tree::Context& c, const Uuid& task, const Uuid& snap, std::string_view what) const {
    const auto user = brevane::service::http::auth::tavos::UserOf(c.Req);
    if (user.IsOwner) return Visibility{};
    auto drives = B().SnapshotDrives(c.Req.ctx, task, snap);
    if (!drives) {
      MapServiceError(f_, c, what, drives.error());
      return std::nullopt;
    }
    const auto me = tvorm::ParseUuid(user.UniqueID);
    Visibility out;
    for (const auto& d : *drives) {
      const bool own = me && *me != Uuid{} && d.owner_user_id == *me;
      if (d.drive_type == xb::kDriveTypePersonal && !own) {
        out.hidden.insert(d.drive_id);
      } else if (d.status == xb::kDriveStatusSuccessful && !d.root_tree_id.empty()) {
        out.whole.push_back(d.drive_id);
      }
    }
    return out;
  }

  void NotPresent(tree::Context& c, std::string_view what) const {
    pellix::Error cause(xb::kErrDriveNotPresent);
    MapServiceError(f_, c, what, cause);
  }

  // The drive of the path and the drive `item` names are both the caller's to see; false
  // after answering. An item id that does not decode is left to the service.
  bool MaySee(tree::Context& c, const FullIDs& ids, std::string_view item, std::string_view what) const {
    auto seen = Visible(c, ids.task, ids.snapshot, what);
    if (!seen) return false;
    auto decoded = xb::DecodeItemID(item);
    if (seen->hidden.contains(ids.drive) || (decoded && seen->hidden.contains(decoded->drive_id))) {
      NotPresent(c, what);
      return false;
    }
    return true;
  }

  // A selection naming a drive the caller may not see is answered "drive not present";
  // a whole task without such a drive stays whole, with one it becomes the drives the
  // caller may see. False after answering.
  bool Narrow(tree::Context& c, const Uuid& task, const Uuid& snap, xb::Scope& scope, std::string* scope_type,
              std::string_view what) const {
    auto seen = Visible(c, task, snap, what);
    if (!seen) return false;
    if (seen->hidden.empty()) return true;
    const bool names_hidden =
        std::ranges::any_of(scope.drives, [&](const Uuid& d) { return seen->hidden.contains(d); }) ||
        std::ranges::any_of(scope.item_ids, [&](const xb::ItemID& item) {
          auto decoded = xb::DecodeItemID(item);
          return decoded && seen->hidden.contains(decoded->drive_id);
        });
    if (names_hidden || (scope.task && seen->whole.empty())) {
      NotPresent(c, what);
      return false;
    }
    if (scope.task) {
      scope.task = false;
      scope.drives = seen->whole;
      if (scope_type != nullptr) *scope_type = std::string(xb::kScopeDrives);
    }
    return true;
  }

  static bool IsCaller(const tree::Context& c, const Uuid& owner) {
    auto me = tvorm::ParseUuid(Caller(c));
    return me && *me != Uuid{} && *me == owner;
  }

  // The archive is the caller's, or unknown (then the manager answers not found).
  bool OwnArchive(const Uuid& id, const std::string& me) const {
    auto job = B().GetArchive(id);
    if (!job) return true;
    return !me.empty() && job->created_by == me;
  }

  std::shared_ptr<const Deps> d_;
  const Filters& f_;
};

}  // namespace

api::Handlers Handlers(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  auto api = std::make_shared<const API>(std::move(deps));
  auto bind = [api](void (API::*fn)(tree::Context&) const) {
    return [api, fn](tree::Context& c) { ((*api).*fn)(c); };
  };
  const std::string f = "cloudbackup";
  return {
      {{"filter", "cloud-service"}, bind(&API::RequireService)},
      {{f, "ListVersions"}, bind(&API::ListVersions)},
      {{f, "ListDrivesInVersion"}, bind(&API::ListDrivesInVersion)},
      {{f, "ListFiles"}, bind(&API::ListFiles)},
      {{f, "GetItem"}, bind(&API::GetItem)},
      {{f, "DownloadFile"}, bind(&API::DownloadFile)},
      {{f, "CreateArchive"}, bind(&API::CreateArchive)},
      {{f, "DeleteAllData"}, bind(&API::DeleteAllData)},
      {{f, "ListArchives"}, bind(&API::ListArchives)},
      {{f, "DownloadArchive"}, bind(&API::DownloadArchive)},
      {{f, "DeleteArchive"}, bind(&API::DeleteArchive)},
      {{f, "CreateRestoration"}, bind(&API::CreateRestoration)},
      {{f, "CancelRestoration"}, bind(&API::CancelRestoration)},
      {{f, "GetRestorationErrorList"}, bind(&API::GetRestorationErrorList)},
  };
}

}  // namespace tavix::api::cloudbackup
