// Drive content copies: every entry at the top of one drive copied to the same path of
// another, inside the request or in the background with progress, per-entry tasks and a
// downloadable error list; the listing of the copies running and the list's download.
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json/array.hpp>

#include "internal/api/bodies.h"
#include "internal/api/filebatch/snapshotcopy.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/filebatch/answers.h"
#include "internal/api/filebatch/filebatch.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/servecontent.h"
#include "pkg/osext/readdir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filebatch {
namespace {

namespace json = boost::json;
namespace fio = pellix::fileio;

// The body carries little more than two drive ids, so 1 MiB is ample.
constexpr std::size_t kBodyLimit = 1u << 20;
// Each poll costs one query, and a destination that becomes ready is noticed up to half a second
// late.
constexpr auto kReadyPoll = std::chrono::milliseconds(500);

enum class Readiness { kReady, kInProgress, kFailed };

// The destination's encryption state from its first encryption record: none is ready, an
// error code or error details are a failure, encrypting or decrypting is in progress.
pellix::Result<Readiness> DestReadiness(const pellix::Context& ctx, pellix::database::Service& db,
                                        const std::string& drive_id) {
  // A NULL error_code makes the whole expression NULL unless the details decide it, and error
  // details count only as a non-empty JSON object. The record with the lowest id is the one read.
  PX_ASSIGN_OR_RETURN(auto row, db.QueryRow(ctx,
                                            "SELECT status, error_code <> '' OR (jsonb_typeof(error_metadata) = 'object' "
                                            "AND error_metadata <> '{}'::jsonb) FROM shared_drive_encryptions "
                                            "WHERE shared_drive_id = $1 ORDER BY id LIMIT 1",
                                            drive_id));
  if (!row) return Readiness::kReady;
  // NULL is read as no error. The failure is looked at before the status, so a record that still
  // says "encrypting" but carries an error code ends the wait instead of prolonging it.
  if ((*row)[1].Bool().value_or(false)) return Readiness::kFailed;
  const std::string_view status = (*row)[0].Text();
  return status == "encrypting" || status == "decrypting" ? Readiness::kInProgress : Readiness::kReady;
}

}  // namespace

// Polls until the destination is ready, has failed, the limit is over or the context ends; each of
// the last three gives a different error. The copy in the request answers 409 with that error's
// code, while the background copy gives it to every entry it lists.
pellix::Status FileBatch::AwaitDestReady(const pellix::Context& ctx, const drives::Drive& dst) const {
  // An id that is not a UUID counts as ready at once, without a query.
  if (!tvorm::ParseUuid(dst.id)) return pellix::Ok();
  const auto deadline = std::chrono::steady_clock::now() + deps_.dest_ready_limit;
  for (;;) {
    PX_ASSIGN_OR_RETURN(Readiness state, DestReadiness(ctx, *deps_.db, dst.id));
    if (state == Readiness::kReady) return pellix::Ok();
    if (state == Readiness::kFailed) return pellix::Fail(kDestEncryptionFailed);
    // The deadline is checked after the state, so even a limit of zero allows one query: a ready
    // destination still passes, and one in progress gives kDestProvisioning. The last round may
    // end a little past the limit, by the poll's sleep and the query.
    if (std::chrono::steady_clock::now() >= deadline) return pellix::Fail(kDestProvisioning);
    if (!ctx.SleepFor(kReadyPoll)) return pellix::Fail(ctx.Err());
  }
}

namespace {

// The text comes back untrimmed: blanks around an id are kept, and such an id then has to match a
// drive's id exactly.
std::optional<std::string> NonBlank(const std::string& s) {
  if (s.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return s;
}

// The entries at the top of a drive's data, in directory order.
pellix::Result<std::vector<osext::DirEntry>> TopEntries(const pellix::Context& ctx, const drives::Drive& d) {
  std::vector<osext::DirEntry> out;
  // Returning true asks for the next entry. A listing that breaks off gives an error, not the
  // entries read so far, so a partial list is never taken for the whole drive.
  PX_TRY(d.ReadDir(ctx, {}, "/", [&](const osext::DirEntry& e) {
    out.push_back(e);
    return true;
  }));
  return out;
}

}  // namespace

// Everything that can refuse the request is checked before the first entry is copied: parameters,
// login, both drives, view permission on the source, upload permission on the destination, and the
// destination's pool. After that the copy runs inside the request, or in the background when an
// asyncId was given.
void FileBatch::DriveContentCopy(tree::Context& c) {
  auto params = ParamsOf(c.Req);
  const std::string async_id = params.contains("asyncId") ? params["asyncId"] : "";
  if (!async_id.empty() && !tvorm::ParseUuid(async_id)) return abort_.AbortWithError(c, 400, "invalid asyncId", nullptr);
  auto raw = c.Req.ReadAll(kBodyLimit);
  boost::system::error_code ec;
  // A body that could not be read is not parsed; this, broken JSON and missing ids all meet in the
  // one 400 below.
  json::value body = raw ? tvorm::ParseJson(*raw, ec) : json::value();
  DriveContentCopyReq req;
  if (body.is_object()) ReadMembersLenient(body.as_object(), req);
  auto from_id = NonBlank(req.fromDriveId);
  auto to_id = NonBlank(req.toDriveId);
  if (!raw || ec || !from_id || !to_id) return abort_.AbortWithError(c, 400, "invalid parameters", nullptr);
  const auto login = LoginUser(c);
  if (!login) return;
  const std::string user_id = *login;
  auto listed = deps_.drives->ListDrivesByIDs(c.Req.ctx, {*from_id, *to_id});
  if (!listed) return abort_.AbortWithInternalError(c, 500, "list drives by ids failed", &listed.error());
  std::optional<drives::Drive> src, dst;
  for (auto& d : *listed) {
    if (d.id == *from_id) src = d;
    // The drives are matched by id, whatever order the list has. When both ids are the same, dst
    // stays empty on purpose, so copying a drive onto itself is refused with the same 400 as an
    // unknown drive.
    if (d.id == *to_id && *to_id != *from_id) dst = d;
  }
  if (!src || !dst) return abort_.AbortWithError(c, 400, "source or destination drive not found", nullptr);
  // Without the identity_owner hook nobody is treated as owner and the drive's permissions alone
  // decide.
  auto owner = deps_.identity_owner ? deps_.identity_owner(user_id) : pellix::Result<bool>(false);
  if (!owner) return abort_.AbortWithInternalError(c, 500, "check source permission failed", &owner.error());
  model::Permission view[] = {model::kPermissionViewFiles};
  auto ok = deps_.drives->CheckUserPermission(c.Req.ctx, user_id, src->id, *owner, view);
  if (!ok) return abort_.AbortWithInternalError(c, 500, "check source permission failed", &ok.error());
  if (!*ok) return abort_.AbortWithError(c, 403, "missing source drive permission", nullptr);
  model::Permission upload[] = {model::kPermissionUploadFiles};
  ok = deps_.drives->CheckUserPermission(c.Req.ctx, user_id, dst->id, *owner, upload);
  if (!ok) return abort_.AbortWithInternalError(c, 500, "check destination permission failed", &ok.error());
  if (!*ok) return abort_.AbortWithError(c, 403, "missing destination drive permission", nullptr);
  if (dst->IsSharedDrive() && deps_.filters && deps_.filters->CheckSharedDrivesOnFoundPoolByIDs(c.Req.ctx, {dst->id})) {
    pellix::Error cause("drive is on a found pool");
    return abort_.AbortWithErrorCode(c, 403, "E_POOL_READ_ONLY", "Forbidden", &cause);
  }
  // This listing shows that the source can be read and fixes the total. The copy lists the drive
  // again later, because waiting for the destination can take a while and entries may come or go
  // meanwhile.
  auto counted = TopEntries(c.Req.ctx, *src);
  if (!counted) return abort_.AbortWithInternalError(c, 500, "list source drive contents failed", &counted.error());
  auto name = UserName(c.Req.ctx, user_id);
  if (!name) return abort_.AbortWithInternalError(c, 500, "get username by id failed", &name.error());
  const auto total = static_cast<std::int64_t>(counted->size());
  if (deps_.content_copy_started) deps_.content_copy_started(c.Req.ctx, user_id, *src, *dst);

  // One entry: the same path in the destination, never replacing what is there.
  auto copy_entry = [this, s = *src, d = *dst, user = *name](const pellix::Context& ctx, const std::string& entry) {
    const std::string path = "/" + entry;
    // Both flags are off: an entry whose name is taken in the destination is neither replaced nor
    // given another name, but becomes a failure of its own while the others go on.
    auto done = Transfer(ctx, fileops::Action::kCopy, user, s, path, d, path, false, false);
    batchjobs::FileResult r;
    // Successes and failures are both recorded under the source's web path, the one the caller
    // knows the entry by.
    const std::string url = tvpath::URLPath(s.DrivePath()->GetDataPath(path));
    if (done.err) {
      r.failed.push_back({url, *done.err, ToErrCode(*done.err)});
    } else {
      r.succeeded.push_back({url, ""});
    }
    return r;
  };

  if (async_id.empty()) {
    // The request stays open during this wait, so a caller who does not want to hold it for up to
    // dest_ready_limit sends an asyncId.
    if (auto ready = AwaitDestReady(c.Req.ctx, *dst); !ready) {
      return abort_.AbortWithErrorCode(c, 409, ToErrCode(ready.error()), "destination drive not ready for copy",
                                       &ready.error());
    }
    std::vector<pellix::Error> errs;
    auto entries = TopEntries(c.Req.ctx, *src);
    if (!entries) return abort_.AbortWithInternalError(c, 500, "list source drive contents failed", &entries.error());
    for (const auto& e : *entries) {
      auto r = copy_entry(c.Req.ctx, e.name);
      for (auto& f : r.failed) errs.push_back(*f.err);
    }
    if (errs.empty()) return c.JSON(200, nullptr);
    // With 5 entries counted and 2 failures the answer is 207 with totalCnt 5 and failedCnt 2;
    // with all 5 failed it is the 500 below. An empty source has no failures and has already given
    // 200.
    if (static_cast<std::int64_t>(errs.size()) < total) {
      return c.JSON(207, pellix::http::router::ToAnswer(
                             BatchCountsAnswer{.totalCnt = total, .failedCnt = static_cast<std::int64_t>(errs.size())}));
    }
    pellix::Error cause = pellix::Join(errs);
    return abort_.AbortWithError(c, 500, "duplicate failed", &cause);
  }

  // In the background: each entry a hidden task of its own, the failures in a list on the
  // destination's pool (or the source's).
  const std::string pool = !dst->StoragePoolID().empty() ? dst->StoragePoolID() : src->StoragePoolID();
  // Everything is captured by value, since the list is written after the handler has returned. Not
  // being able to write it is logged and gives nullopt; the copy itself is not undone or failed
  // for it.
  auto write_list = [pool, async_id, log = abort_.log()](
                        const std::vector<model::ResourceBatchOperationError>& failures) -> std::optional<std::string> {
    if (pool.empty()) {
      log->Warn("file-batch error list: cannot resolve pool for {}", async_id);
      return std::nullopt;
    }
    auto token = batchjobs::WriteErrorList(tvpath::GetServicePathByStoragePoolID(pool).String(), pool, async_id, failures);
    if (!token) {
      log->Warn("file-batch error list {}: {}", async_id, token.error());
      return std::nullopt;
    }
    return *token;
  };
  // Runs after the request is over, so the drives, the ids and copy_entry are copies, and the
  // context is the job's own rather than the request's.
  auto work = [this, s = *src, d = *dst, user_id, async_id, copy_entry, total](const pellix::Context& ctx) {
    // A destination that does not get ready fails every entry with the reason.
    auto ready = AwaitDestReady(ctx, d);
    // A wait that ended because the job was cancelled is no fault of the destination and is not
    // logged as one.
    if (!ready && !ctx.Done()) {
      abort_.log()->Warn("duplicate: destination drive {} not ready, failing {} entries: {}", d.id, total, ready.error());
    }
    // The source is listed even when the destination is not ready: the entry names are needed to
    // give each one its failure.
    auto entries = TopEntries(ctx, s);
    if (!entries) {
      if (!ctx.Done()) abort_.log()->Warn("duplicate: read source drive {}: {}", s.id, entries.error());
      return;
    }
    for (const auto& e : *entries) {
      if (ctx.Done()) return;
      // Each entry gets a new task id under the common asyncId, which makes it a file task of its
      // own within the copy.
      batchjobs::FileTask task{.task_id = tvorm::ToString(tvorm::NewUuid()),
                               .async_id = async_id,
                               .action = "copy-drive-contents",
                               .ui_action = "DuplicateDrive",
                               .from = {s.id, "/" + e.name},
                               .to = batchjobs::Endpoint{d.id, "/" + e.name},
                               .is_dir = e.IsDir(),
                               .user_id = user_id,
                               .hidden = true};
      // An entry that cannot be registered is passed over, and the loop goes on with the next.
      if (!batches_.RegisterOne(task)) continue;
      batches_.RunFileTask(ctx, user_id, async_id, task.task_id, [&](const pellix::Context& tctx) {
        // The reason found once before the loop is reused here, so an unready destination is not
        // waited for again with every entry.
        if (ready) return copy_entry(tctx, e.name);
        batchjobs::FileResult r;
        r.failed.push_back({tvpath::URLPath(s.DrivePath()->GetDataPath("/" + e.name)), ready.error(),
                            ToErrCode(ready.error())});
        return r;
      });
    }
  };
  auto st = batches_.StartWithProgress(async_id, user_id, total, {src->id, dst->id}, dst->id, write_list, work);
  if (st) return c.JSON(202, nullptr);
  // An asyncId already in use is a conflict (409) and a full registry asks the caller to come back
  // later (429); anything else is a failure of the server (500).
  if (pellix::Is(st.error(), batchjobs::kAlreadyExists)) {
    return abort_.AbortWithError(c, 409, "operation already exists", &st.error());
  }
  if (pellix::Is(st.error(), batchjobs::kBusy)) return abort_.AbortWithError(c, 429, "too many running operations", &st.error());
  abort_.AbortWithInternalError(c, 500, "start batch operation", &st.error());
}

void FileBatch::ListDriveContentCopyOperations(tree::Context& c) {
  // A missing status reads as empty and is refused too: the caller has to ask for "in_progress"
  // explicitly.
  if (ParamsOf(c.Req)["status"] != "in_progress") return abort_.AbortWithError(c, 400, "unsupported status", nullptr);
  const auto login = LoginUser(c);
  if (!login) return;
  const std::string user = *login;
  ContentCopiesAnswer out;
  for (const auto& v : batches_.ProgressOf(user)) {
    out.data.push_back({.asyncId = v.async_id, .driveId = v.drive_id, .processedCnt = v.processed, .totalCnt = v.total});
  }
  c.JSON(200, pellix::http::router::ToAnswer(out));
}

// The token in the route names a pool and an asyncId, and both the service folder and the list's
// relative path are derived from them. The caller never passes a file path.
void FileBatch::GetDriveContentCopyErrorList(tree::Context& c) {
  std::string text = c.Param("errorListPath");
  // One leading slash may come with the route parameter and is not part of the token.
  if (text.starts_with('/')) text.erase(0, 1);
  auto token = batchjobs::ParseErrorListToken(text);
  if (!token) return abort_.AbortWithError(c, 400, "invalid errorListPath", nullptr);
  const std::string service = tvpath::GetServicePathByStoragePoolID(token->pool_id).String();
  auto root = fio::OpenRoot(service);
  // A root that does not open hands its error on into file, so a missing service folder gives the
  // same 404 as a missing list. Links are not followed anywhere on the way.
  auto file = root ? fio::OpenBeneath(root->get(), batchjobs::ErrorListRelPath(token->async_id),
                                      O_RDONLY | O_NOFOLLOW, fio::Links::kNone)
                   : pellix::Result<fio::UniqueFd>(pellix::Fail(root.error()));
  if (!file) {
    if (pellix::Is(file.error(), pellix::kNotFound)) return abort_.AbortWithError(c, 404, "error list not found", &file.error());
    return abort_.AbortWithInternalError(c, 500, "open error list", &file.error());
  }
  struct stat st{};
  // The open descriptor is examined, not the path, so the size and time sent belong to the very
  // file being served. A directory can be opened for reading as well, which is why the type is
  // checked.
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    pellix::Error cause("not a regular file");
    return abort_.AbortWithInternalError(c, 500, "stat error list", &cause);
  }
  const std::string name = fmt::format("FileBatchErrors_{}.csv", token->async_id);
  c.Resp.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  c.Resp.Header().Set("Cache-Control", "private");
  c.Abort();
  // The modification time is cut to whole seconds, the resolution HTTP dates have.
  pellix::http::ServeContent(c.Resp, c.Req, name,
                             std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)), file->get(),
                             static_cast<std::uint64_t>(st.st_size));
}

}  // namespace tavix::api::filebatch
