// The archive routes: a zip of backed-up drive items of one version is built in the
// background (progress and end pushed to the requesting user), then its status is read,
// the zip downloaded and deleted. Mailbox archives share the last three routes.
#include <ctime>

#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/m365backup/answers.h"
#include "internal/api/m365backup/requests.h"
#include "internal/api/m365backup/api.h"
#include "internal/api/m365backup/browse_params.h"
#include "internal/xqsbackup/browse.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::m365backup {

namespace json = boost::json;
namespace browse = m3::browse;

namespace {

constexpr std::string_view kEventArchiveProgress = "M365_ARCHIVE_CREATE_PROGRESS";
constexpr std::string_view kEventArchiveCreated = "M365_ARCHIVE_CREATED";
constexpr std::string_view kEventArchiveFailed = "M365_ARCHIVE_CREATE_FAILED";

// "20250131_174502" in the process's local time.
std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// The archive id of the path in its canonical text; nullopt after answering 400.
std::optional<std::string> ArchiveID(tree::Context& c, const Aborter& f) {
  auto id = ParseUuidText(c.Param("archiveId"));
  if (!id) {
    f.AbortWithError(c, 400, "invalid archive id", &id.error());
    return std::nullopt;
  }
  return tvorm::ToString(*id);
}

browse::ArchiveManager* ArchivesOf(BrowseBackend* b) { return b ? b->Archives() : nullptr; }

// The caller as an archive owner: the canonical text of its user id.
std::string CallerOwner(tree::Context& c) {
  const std::string user = GetUserID(c.Req);
  auto id = tvorm::ParseUuid(user);
  return id ? tvorm::ToString(*id) : user;
}

// An archive is its requester's: for anybody else it does not exist. False after
// answering 404 (or 500 when the owner cannot be read).
bool OwnedByCaller(tree::Context& c, const Aborter& f, browse::ArchiveManager* mgr, const std::string& id) {
  auto owner = mgr->GetArchiveOwner(id);
  if (!owner) {
    if (pellix::Is(owner.error(), browse::kErrArchiveNotFound)) {
      f.AbortWithError(c, 404, "archive not found", &owner.error());
    } else {
      f.AbortWithInternalError(c, 500, "get archive owner failed", &owner.error());
    }
    return false;
  }
  auto want = tvorm::ParseUuid(*owner);
  auto caller = tvorm::ParseUuid(GetUserID(c.Req));
  if (!want || !caller || *want != *caller) {
    pellix::Error cause(fmt::format("archive {} belongs to another user", id));
    f.AbortWithError(c, 404, "archive not found", &cause);
    return false;
  }
  return true;
}

}  // namespace

ArchiveCallbacks ArchiveNotifications(const Deps& deps, std::string user_id) {
  ArchiveCallbacks out;
  auto notify = deps.notify_user;
  out.on_progress = [notify, user_id](const std::string& archive_id, double progress) {
    if (notify) notify(user_id, kEventArchiveProgress, json::object{{"id", archive_id}, {"progress", progress}});
  };
  out.on_complete = [notify, user_id](const std::string& archive_id, const std::optional<pellix::Error>& err) {
    if (!notify) return;
    if (err) {
      notify(user_id, kEventArchiveFailed, json::object{{"id", archive_id}, {"error", err->message()}});
    } else {
      notify(user_id, kEventArchiveCreated, json::object{{"id", archive_id}});
    }
  };
  return out;
}

void M365BackupApi::CreateOneDriveArchive(tree::Context& c) const {
  auto tv = ParseVersionParams(c, f());
  if (!tv) return;
  auto body = ReadBodyObject(c);
  OneDriveArchiveReq q;
  if (!body || !ReadMembersChecked(*body, q, true) || q.algo.empty()) {
    pellix::Error cause("the body is not a valid archive request");
    return f().AbortWithError(c, 400, "invalid request body", &cause);
  }
  const auto& item_ids = q.itemIds;
  const bool archive_root = q.archiveRoot;
  std::string name = q.archiveName;
  const std::string& algo = q.algo;
  if (archive_root && !item_ids.empty()) {
    pellix::Error cause("archiveRoot with itemIds");
    return f().AbortWithError(c, 400, "cannot specify both archiveRoot and itemIds", &cause);
  }
  if (!archive_root && item_ids.empty()) {
    pellix::Error cause("neither archiveRoot nor itemIds");
    return f().AbortWithError(c, 400, "must specify either archiveRoot or itemIds", &cause);
  }
  if (!CheckArchiveFormat(c, f(), algo, name)) return;
  const std::string user_id = GetUserID(c.Req);
  if (name.empty()) {
    name = archive_root ? fmt::format("OneDrive_Backup_v{}", tv->version) : "OneDrive_Archive_" + LocalStamp();
  }
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  auto generator =
      b->CreateOneDriveArchiverGenerator(c.Req.ctx, tv->task_id, tv->user_id, tv->version, item_ids, archive_root);
  if (!generator) return f().AbortWithInternalError(c, 500, "create onedrive archiver failed", &generator.error());
  StartArchive(c, f(), deps_, b.get(), name, std::move(*generator), user_id);
}

bool CheckArchiveFormat(tree::Context& c, const Aborter& f, std::string_view algo, std::string_view name) {
  if (algo != "zip") {
    pellix::Error cause(fmt::format("algo {:?}", algo));
    f.AbortWithError(c, 400, "unsupported algo, only 'zip' is supported", &cause);
    return false;
  }
  if (!name.empty() && !IsPlainFileName(name)) {
    pellix::Error cause(fmt::format("archiveName {:?} is not a plain file name", name));
    f.AbortWithError(c, 400, "invalid request body", &cause);
    return false;
  }
  return true;
}

void StartArchive(tree::Context& c, const Aborter& f, const Deps& deps, BrowseBackend* b, const std::string& name,
                  browse::ArchiverFactory generator, const std::string& user_id) {
  auto* mgr = ArchivesOf(b);
  if (mgr == nullptr) {
    pellix::Error cause("no archive manager");
    return f.AbortWithInternalError(c, 500, "create archive failed", &cause);
  }
  auto cb = ArchiveNotifications(deps, user_id);
  // The job outlives the request: it gets a context of its own.
  auto id = mgr->CreateArchive(pellix::Context::Background(), name, std::move(generator), cb.on_progress,
                               cb.on_complete, CallerOwner(c));
  if (!id) return f.AbortWithInternalError(c, 500, "create archive failed", &id.error());
  c.JSON(202, pellix::http::router::ToAnswer(ArchiveStartedAnswer{.archiveId = *id}));
}

void M365BackupApi::GetOneDriveArchiveStatus(tree::Context& c) const {
  auto id = ArchiveID(c, f());
  if (!id) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  auto* mgr = ArchivesOf(b.get());
  if (mgr == nullptr) return AnswerNoBackend(c, f());
  if (!OwnedByCaller(c, f(), mgr, *id)) return;
  auto st = mgr->GetArchiveStatus(*id);
  if (!st) {
    if (pellix::Is(st.error(), browse::kErrArchiveNotFound)) {
      return f().AbortWithError(c, 404, "archive not found", &st.error());
    }
    return f().AbortWithInternalError(c, 500, "get archive status failed", &st.error());
  }
  ArchiveStatusAnswer out{.status = st->status, .progress = st->progress, .errorMessage = std::nullopt};
  if (!st->error_message.empty()) out.errorMessage = st->error_message;
  c.JSON(200, pellix::http::router::ToAnswer(out));
}

void M365BackupApi::DownloadOneDriveArchive(tree::Context& c) const {
  auto id = ArchiveID(c, f());
  if (!id) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  auto* mgr = ArchivesOf(b.get());
  if (mgr == nullptr) return AnswerNoBackend(c, f());
  if (!OwnedByCaller(c, f(), mgr, *id)) return;
  auto path = mgr->GetArchivePath(*id);
  if (!path) {
    if (pellix::Is(path.error(), browse::kErrArchiveNotReady)) {
      return f().AbortWithError(c, 409, "archive not ready yet", &path.error());
    }
    if (pellix::Is(path.error(), browse::kErrArchiveNotFound)) {
      return f().AbortWithError(c, 404, "archive not found", &path.error());
    }
    return f().AbortWithInternalError(c, 500, "get archive path failed", &path.error());
  }
  c.Resp.Header().Set("Content-Type", "application/zip");
  c.Resp.Header().Set("Content-Disposition", xqsbackup::AttachmentDisposition(path->name));
  ServeLocalFile(c, path->path.string());
}

void M365BackupApi::DeleteOneDriveArchive(tree::Context& c) const {
  auto id = ArchiveID(c, f());
  if (!id) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  auto* mgr = ArchivesOf(b.get());
  if (mgr == nullptr) return AnswerNoBackend(c, f());
  if (!OwnedByCaller(c, f(), mgr, *id)) return;
  if (auto st = mgr->DeleteArchive(*id); !st) {
    if (pellix::Is(st.error(), browse::kErrArchiveNotFound)) {
      return f().AbortWithError(c, 404, "archive not found", &st.error());
    }
    return f().AbortWithInternalError(c, 500, "delete archive failed", &st.error());
  }
  c.Resp.WriteHeader(204);
}

}  // namespace tavix::api::m365backup
