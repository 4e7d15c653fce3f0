// The restoration routes: restorations of backed-up drive items (under a task, or in
// general with mailbox folders and messages), their list with progress and scope, their
// cancellation and the download of their error logs.
#include <cstring>
#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/m365backup/answers.h"
#include "internal/api/m365backup/requests.h"
#include "internal/api/m365backup/api.h"
#include "internal/api/m365backup/browse_params.h"
#include "internal/xqsbackup/browse.h"
#include "internal/api/urlpath.h"
#include "pellix/http/servecontent.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::m365backup {

namespace json = boost::json;
namespace restoremgr = m3::restoremgr;

// ---- Checks and shapes ------------------------------------------------------------------

pellix::Status ValidateRestorePath(std::string_view path) {
  // The limit counts bytes, because size() does: 100 times "é" is 200 bytes and passes, while 256
  // times "a" is refused.
  constexpr std::size_t kMax = 255;
  // An empty path is valid and means that no custom folder was asked for; ApplyConflictRule then
  // insists on an explicit conflictResolution. Returning here also lets front() and back() below
  // rely on at least one character.
  if (path.empty()) return pellix::Ok();
  if (path.size() > kMax) {
    return pellix::Failf("folder name exceeds maximum length: {} characters (max {})", path.size(), kMax);
  }
  // The characters refused are ASCII, and no byte of a multi-byte UTF-8 sequence is, so
  // the byte offsets are those of the decoded characters.
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The byte is read as unsigned because, where char is signed, a UTF-8 byte such as 0xC3 would
    // be negative and fall under the control character test.
    const unsigned char ch = static_cast<unsigned char>(path[i]);
    // strchr also finds the terminating NUL of its set, so without the second condition a NUL byte
    // would be reported here instead of as control character 0x00 below.
    if (std::strchr("\"/:\\|<>*?", ch) != nullptr && ch != '\0') {
      return pellix::Failf("folder name contains invalid character '{}' at position {}", static_cast<char>(ch), i);
    }
    // Covers 0x00 through 0x1F: in "x\ty" the tab gives 0x09 at position 1. The DEL byte 0x7F is
    // let through.
    if (ch <= 0x1F) {
      return pellix::Failf("folder name contains invalid control character (0x{:02X}) at position {}", ch, i);
    }
  }
  // The tests of the first and last character come after the scan, so "~a/b" is reported for its
  // slash at position 2, not for the tilde.
  if (path.front() == '~') return pellix::Failf("folder name cannot begin with tilde (~)");
  if (path.back() == '.') return pellix::Failf("folder name cannot end with period (.)");
  return pellix::Ok();
}

// Decides the strategy handed to the backend. A custom path fixes it to "overwrite" and tolerates
// no choice by the caller: ("Restored", "") gives "overwrite", ("Restored", "skip") fails. Without
// a path the caller has to choose: ("", "skip") gives "skip".
pellix::Result<std::string> ApplyConflictRule(std::string_view restore_path, std::string_view conflict_resolution) {
  if (!restore_path.empty()) {
    if (!conflict_resolution.empty()) {
      return pellix::Fail(pellix::Error(
          pellix::Kind::kInvalid,
          "conflictResolution must be empty when restoring to custom path (overwrite strategy is used)"));
    }
    return std::string("overwrite");
  }
  // An empty conflictResolution ends up here too and is refused, so there is no default without a
  // custom path. The comparison is case-sensitive: "Skip" fails.
  if (conflict_resolution != "overwrite" && conflict_resolution != "skip") {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "conflictResolution must be 'overwrite' or 'skip'"));
  }
  return std::string(conflict_resolution);
}

// The time is cut down to whole seconds first, since %S would otherwise print the fraction as
// well: 14:05:09.400 becomes 14-05-09. The target's name goes in unchanged; GetRestorationErrors
// leaves its encoding for the header to AttachmentDisposition.
std::string RestorationLogName(std::string_view target_name, Time when) {
  return fmt::format("M365_Backup_{}_{:%b-%d-%Y_%H-%M-%S}.log", target_name,
                     std::chrono::floor<std::chrono::seconds>(when));
}

// Shapes one restoration for the client. A null scope leaves the member unset; ListRestorations
// passes one only when it was asked for and could be read, and the create and cancel handlers pass
// none.
RestorationAnswer RestorationRecord(const m3::RestorationWithUsers& r, const m3::RestorationScope* scope) {
  RestorationAnswer out{
      .id = r.id,
      .status = std::string(m3::StatusText(r.status)),
      .createdAt = FormatSeconds(r.created_at),
      .source = {.id = r.source_user_id, .displayName = r.source_display_name, .email = r.source_user_principal_name},
      .target = {.id = r.target_user_id, .displayName = r.target_display_name, .email = r.target_user_principal_name},
      .progress = {.totalItems = r.progress.total_items,
                   .processedItems = r.progress.processed_items,
                   .failedItems = r.progress.failed_items},
      .scope = std::nullopt};
  if (scope) {
    RestorationScopeAnswer s{.type = scope->type, .userName = scope->user_name, .fileName = std::nullopt};
    // An empty file name counts as an absent one, so the client never gets an empty fileName.
    if (scope->file_name && !scope->file_name->empty()) s.fileName = *scope->file_name;
    out.scope = std::move(s);
  }
  return out;
}

// The JSON form for the handlers that answer with a single restoration. as_object() throws on a
// value of another kind, so this relies on RestorationAnswer being turned into an object.
json::object RestorationListItem(const m3::RestorationWithUsers& r, const m3::RestorationScope* scope) {
  return pellix::http::router::ToAnswer(RestorationRecord(r, scope)).as_object();
}

// Filters by a comma-separated list of ids. Empty text means no filter and keeps everything,
// whereas text holding only commas or blanks names no id and keeps nothing. The result follows the
// order of the list, not that of the ids: " c , ,a " over a, b, c gives a, c.
std::vector<m3::RestorationWithUsers> KeepRestorationIDs(std::vector<m3::RestorationWithUsers> list,
                                                         std::string_view ids) {
  if (ids.empty()) return list;
  // A set, so an id given twice counts once.
  std::set<std::string, std::less<>> wanted;
  while (true) {
    auto comma = ids.find(',');
    std::string_view part = ids.substr(0, comma);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (!part.empty()) wanted.emplace(part);
    // The loop has to stop before the prefix is removed: npos + 1 wraps around to 0, nothing would
    // be cut off and the last part would be read forever.
    if (comma == std::string_view::npos) break;
    ids.remove_prefix(comma + 1);
  }
  std::erase_if(list, [&](const m3::RestorationWithUsers& r) { return !wanted.contains(r.id); });
  return list;
}

// ---- Handlers ---------------------------------------------------------------------------

namespace {

// The common form of both request shapes, so that CreateDrive and CreateMailbox need not know
// which route was called. Members that a shape lacks stay empty.
struct RestoreBody {
  std::string service, task_id, source_email, target_email, version, conflict_resolution, restore_path;
  std::vector<std::string> folder_ids, message_ids, item_ids;
  bool restore_permissions = false;
};

// The body's members (keys matched without regard to case); false when one has the wrong
// type.
RestoreBody FromRequest(RestoreReq q) {
  // The request is taken by value, so its strings and lists can be moved out. Designated
  // initializers must follow the declaration order of RestoreBody, so reordering its members means
  // reordering these lines too.
  return {.service = std::move(q.service),
          .task_id = std::move(q.taskId),
          .source_email = std::move(q.sourceEmail),
          .target_email = std::move(q.targetEmail),
          .version = std::move(q.version),
          .conflict_resolution = std::move(q.conflictResolution),
          .restore_path = std::move(q.restorePath),
          .folder_ids = std::move(q.folderIds),
          .message_ids = std::move(q.messageIds),
          .item_ids = std::move(q.itemIds),
          .restore_permissions = q.restorePermissions};
}
// The target is written only after a successful read; on false it is as the caller passed it.
bool ReadRestoreBody(const json::object& o, RestoreBody& b) {
  RestoreReq q;
  if (!ReadMembersChecked(o, q, true)) return false;
  b = FromRequest(std::move(q));
  return true;
}
bool ReadOneDriveRestoreBody(const json::object& o, RestoreBody& b) {
  OneDriveRestoreReq q;
  if (!ReadMembersChecked(o, q, true)) return false;
  // The smaller shape goes through a temporary RestoreReq so that FromRequest stays the one
  // mapping. Service, task and the mailbox id lists are not set here; CreateOneDriveRestoration
  // supplies the first two.
  b = FromRequest({.sourceEmail = std::move(q.sourceEmail),
                   .targetEmail = std::move(q.targetEmail),
                   .version = std::move(q.version),
                   .conflictResolution = std::move(q.conflictResolution),
                   .restorePath = std::move(q.restorePath),
                   .itemIds = std::move(q.itemIds),
                   .restorePermissions = q.restorePermissions});
  return true;
}

// Shared by both create paths: an unknown user is the request's problem and gives 404, and
// everything else the backend reports gives 500.
void AnswerCreateFailure(tree::Context& c, const Aborter& f, const pellix::Error& err) {
  if (pellix::Is(err, m3::kErrUserNotFound)) return f.AbortWithError(c, 404, "user not found", &err);
  f.AbortWithInternalError(c, 500, "create restoration failed", &err);
}

// Checks the request before looking at the backend, so a wrong conflictResolution or version gets
// its 400 even when no backend is there. The pointer is borrowed from the handler's local, which
// outlives the call, and may be null.
void CreateDrive(tree::Context& c, const Aborter& f, BrowseBackend* b, const RestoreBody& body) {
  auto conflict = ApplyConflictRule(body.restore_path, body.conflict_resolution);
  if (!conflict) return f.AbortWithError(c, 400, conflict.error().message(), &conflict.error());
  auto version = ParseVersion(body.version);
  if (!version) return f.AbortWithError(c, 400, "invalid version format", &version.error());
  if (!b) return AnswerNoBackend(c, f);
  // The request carries the strategy from ApplyConflictRule, not the caller's text, which is empty
  // for a custom path.
  DriveRestoreRequest req{.task_id = body.task_id,
                          .source_email = body.source_email,
                          .target_email = body.target_email,
                          .version = *version,
                          .item_ids = body.item_ids,
                          .conflict_resolution = *conflict,
                          .restore_permissions = body.restore_permissions,
                          .restore_path = body.restore_path};
  auto r = b->CreateOneDriveRestoration(c.Req.ctx, req);
  if (!r) return AnswerCreateFailure(c, f, r.error());
  c.JSON(201, RestorationListItem(*r, nullptr));
}

// Needs exactly one of the two id lists: neither and both are refused, each with its own message.
// itemIds and restorePermissions do not reach the mailbox request.
void CreateMailbox(tree::Context& c, const Aborter& f, BrowseBackend* b, const RestoreBody& body) {
  if (body.folder_ids.empty() && body.message_ids.empty()) {
    // The cause is passed by address, so it has to be a named object that lives until the abort
    // call returns.
    pellix::Error cause("no folderIds and no messageIds");
    return f.AbortWithError(c, 400, "at least one of folderIds or messageIds must be provided", &cause);
  }
  if (!body.folder_ids.empty() && !body.message_ids.empty()) {
    pellix::Error cause("folderIds and messageIds");
    return f.AbortWithError(c, 400, "folderIds and messageIds are mutually exclusive", &cause);
  }
  auto conflict = ApplyConflictRule(body.restore_path, body.conflict_resolution);
  if (!conflict) return f.AbortWithError(c, 400, conflict.error().message(), &conflict.error());
  auto version = ParseVersion(body.version);
  if (!version) return f.AbortWithError(c, 400, "invalid version format", &version.error());
  if (!b) return AnswerNoBackend(c, f);
  MailboxRestoreRequest req{.task_id = body.task_id,
                            .source_email = body.source_email,
                            .target_email = body.target_email,
                            .version = *version,
                            .folder_ids = body.folder_ids,
                            .message_ids = body.message_ids,
                            .conflict_resolution = *conflict,
                            .restore_path = body.restore_path};
  auto r = b->CreateMailboxRestoration(c.Req.ctx, req);
  if (!r) return AnswerCreateFailure(c, f, r.error());
  c.JSON(201, RestorationListItem(*r, nullptr));
}

// The client's message is the same for each malformed body; the particular reason travels only in
// the cause.
void InvalidBody(tree::Context& c, const Aborter& f, std::string_view why) {
  pellix::Error cause(std::string{why});
  f.AbortWithError(c, 400, "invalid request body", &cause);
}

}  // namespace

void M365BackupApi::CreateOneDriveRestoration(tree::Context& c) const {
  auto o = ReadBodyObject(c);
  RestoreBody body;
  // The order of the two conditions matters: the body is dereferenced only once it is known to be
  // an object.
  if (!o || !ReadOneDriveRestoreBody(*o, body)) return InvalidBody(c, f(), "the body is not a restore request");
  if (body.source_email.empty() || body.target_email.empty() || body.version.empty() || body.item_ids.empty()) {
    return InvalidBody(c, f(), "sourceEmail, targetEmail, version and at least one of itemIds are required");
  }
  body.service = "drive";
  // The task comes from the path of the route, not from the body.
  body.task_id = c.Param("taskId");
  body.folder_ids.clear();
  body.message_ids.clear();
  auto b = BrowseBackendOf(deps_.service, backend_);
  CreateDrive(c, f(), b.get(), body);
}

void M365BackupApi::CreateRestoration(tree::Context& c) const {
  auto o = ReadBodyObject(c);
  RestoreBody body;
  if (!o || !ReadRestoreBody(*o, body)) return InvalidBody(c, f(), "the body is not a restore request");
  if (body.service.empty() || body.task_id.empty() || body.source_email.empty() || body.target_email.empty() ||
      body.version.empty()) {
    return InvalidBody(c, f(), "service, taskId, sourceEmail, targetEmail and version are required");
  }
  if (auto st = ValidateRestorePath(body.restore_path); !st) {
    return f().AbortWithError(c, 400, "invalid restore path", &st.error());
  }
  auto b = BrowseBackendOf(deps_.service, backend_);
  // Service names are compared exactly, so "Drive" falls through to the 400 below, as any unknown
  // service does. itemIds is not checked for being empty on this route.
  if (body.service == "drive") return CreateDrive(c, f(), b.get(), body);
  if (body.service == "exchange") return CreateMailbox(c, f(), b.get(), body);
  // The {:?} format quotes and escapes the service, so blanks or control characters in it stay
  // visible in the cause.
  pellix::Error cause(fmt::format("service {:?}", body.service));
  f().AbortWithError(c, 400, "unsupported service for restoration", &cause);
}

void M365BackupApi::ListRestorations(tree::Context& c) const {
  const std::string ids = QueryValue(c.Req, "ids");
  // Only the exact text "true" switches scopes on; "1" or "True" leaves them out.
  const bool with_scope = QueryValue(c.Req, "includeScope") == "true";
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  // Under the task group, a task id that no task can have names no task: it has no
  // restorations. Any spelling of a UUID is asked for in its canonical form.
  std::string task = c.Param("taskId");
  // On a route without a task parameter the text is empty and goes to the backend as it is.
  if (!task.empty()) {
    auto id = ParseUuidText(task);
    if (!id) return c.JSON(200, pellix::http::router::ToAnswer(std::vector<RestorationAnswer>{}));
    task = tvorm::ToString(*id);
  }
  auto list = b->ListRestorations(c.Req.ctx, task);
  if (!list) return f().AbortWithInternalError(c, 500, "list restorations failed", &list.error());
  std::vector<RestorationAnswer> out;
  // The filter runs on the fetched list, before the scopes are read, so a dropped restoration
  // costs no scope lookup.
  for (const auto& r : KeepRestorationIDs(std::move(*list), ids)) {
    std::optional<m3::RestorationScope> scope;
    if (with_scope) {
      auto got = b->GetRestorationScope(c.Req.ctx, r);
      if (got) {
        scope = std::move(*got);
      } else {
        // A scope that can't be read costs the client only that member; the restoration is still
        // listed and the answer stays 200.
        log()->Warn("failed to get restoration scope for {}: {}", r.id, got.error());
      }
    }
    out.push_back(RestorationRecord(r, scope ? &*scope : nullptr));
  }
  c.JSON(200, pellix::http::router::ToAnswer(out));
}

void M365BackupApi::CancelRestoration(tree::Context& c) const {
  const std::string id = c.Param("restorationId");
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  // The cancellation comes first and the record is read afterwards, so the answer carries the
  // status after the request. Two outcomes have answers of their own, 404 for an unknown id and
  // 400 for a restoration that can't be cancelled.
  if (auto st = b->CancelRestoration(c.Req.ctx, id); !st) {
    if (pellix::Is(st.error(), restoremgr::kErrRestorationNotFound)) {
      return f().AbortWithError(c, 404, "restoration not found", &st.error());
    }
    if (pellix::Is(st.error(), restoremgr::kErrRestorationCannotBeCancelled)) {
      return f().AbortWithError(c, 400, "restoration cannot be cancelled", &st.error());
    }
    return f().AbortWithInternalError(c, 500, "cancel restoration failed", &st.error());
  }
  // The second lookup can fail on its own, for instance when the record is gone by now, and
  // therefore maps its errors again.
  auto r = b->GetRestoration(c.Req.ctx, id);
  if (!r) {
    if (pellix::Is(r.error(), restoremgr::kErrRestorationNotFound)) {
      return f().AbortWithError(c, 404, "restoration not found", &r.error());
    }
    return f().AbortWithInternalError(c, 500, "failed to get restoration status", &r.error());
  }
  c.JSON(200, RestorationListItem(*r, nullptr));
}

void M365BackupApi::GetRestorationErrors(tree::Context& c) const {
  const std::string id = c.Param("restorationId");
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  auto r = b->GetRestoration(c.Req.ctx, id);
  if (!r) {
    if (pellix::Is(r.error(), restoremgr::kErrRestorationNotFound)) {
      return f().AbortWithError(c, 404, "restoration not found", &r.error());
    }
    return f().AbortWithInternalError(c, 500, "failed to get restoration", &r.error());
  }
  // No recorded error ends in 404 at once. A recorded one is still no proof of a file, since the
  // field may hold a plain message; opening the log below settles that.
  if (r->error.empty()) {
    log()->Warn("restoration {} has {} failed items but no error file available", r->id, r->progress.failed_items);
    pellix::Error cause("no error log recorded");
    return f().AbortWithError(c, 404, "no error file available", &cause);
  }
  auto log_file = b->OpenRestorationErrorLog(c.Req.ctx, id);
  if (!log_file) {
    // What a file server answers for a path that names no file.
    if (pellix::Is(log_file.error(), restoremgr::kErrNoErrorFile)) {
      return pellix::http::PlainError(c.Resp, 404, "404 page not found");
    }
    if (pellix::Is(log_file.error(), restoremgr::kErrRestorationNotFound)) {
      return f().AbortWithError(c, 404, "restoration not found", &log_file.error());
    }
    return f().AbortWithInternalError(c, 500, "failed to get restoration", &log_file.error());
  }
  // A restoration that has not completed is named by its creation time. One created at 08:00:00
  // and completed at 09:10:11 ends in 09-10-11.
  const std::string name = RestorationLogName(r->target_display_name, r->completed_at.value_or(r->created_at));
  // Both headers must be set before ServeContent, which sends the answer.
  c.Resp.Header().Set("Content-Type", "text/plain; charset=utf-8");
  c.Resp.Header().Set("Content-Disposition", xqsbackup::AttachmentDisposition(name));
  // The descriptor is only lent: log_file keeps owning it and must stay alive until the call
  // returns. Range requests are served here as well, with 206.
  pellix::http::ServeContent(c.Resp, c.Req, name, log_file->modified, log_file->fd.get(), log_file->size);
}

}  // namespace tavix::api::m365backup
