/*
 * Answers the HTTP requests for remote backup tasks, their run error lists, the schedule overview
 * and the linked accounts. Routes, at the end, binds the methods of one shared, immutable Handlers
 * object to the route table. A typical request is parsed, checked for a manager, bound and
 * validated before the task or account manager is called. The shared steps write the refusal
 * themselves and return false or nullopt, so a handler then just returns and must not answer
 * again. Tasks that were read are decorated with derived values before they are encoded, and
 * system events are reported after the answer.
 */
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>

#include "pellix/fileio/beneath.h"
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/remotebackup/answers.h"
#include "internal/api/remotebackup/destinations.h"
#include "internal/api/remotebackup/errors.h"
#include "internal/api/remotebackup/remotebackup.h"
#include "internal/api/remotebackup/requests.h"
#include "internal/api/routes/routes.h"
#include "internal/drivepath/drivepath.h"
#include "internal/systemevent/builders.h"
#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/schedule.h"
#include "internal/utils/lookups.h"
#include "internal/xqsbackup/paused.h"
#include "pkg/xqs/xqs.h"
#include "pellix/http/requests/requests.h"
#include "pellix/http/servecontent.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"
#include "settings_backups.pb.h"

namespace tavix::api::remotebackup {

namespace json = boost::json;
namespace resp = pellix::http::responses;
namespace pb = ::tavix::drive::sysevent;
using model::RemoteBackupTask;
using model::Uuid;
using pellix::http::router::Context;

namespace {

// This text is also the key by which EnrichXQSTask looks up a pause reason, so its form has to
// match the keys of that map.
std::string IdText(const Uuid& id) { return tvorm::ToString(id); }

// The batch body.
class Handlers {
 public:
  // The logger is reached through d_ and not through d, because d has already been moved from at
  // that point.
  explicit Handlers(std::shared_ptr<const Deps> d) : d_(std::move(d)), log_(*d_->log) {}

  // ---- tasks ----

  void CreateTask(Context& c) const {
    constexpr std::string_view kName = "createTask";
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("create a remote backup task, userID: {}", caller->unique_id);
    if (!Manager(c, kName, *caller)) return;
    CreateTaskReq req;
    if (!Bind(c, req)) return;
    // SourceDirs is dereferenced below without a test, so binding and validation have to refuse a
    // body that lacks it.
    if (auto st = req.ValidateRequest(); !st) return Invalid(c, st.error());
    // Rsync folders are only normalised, while folders for the other types are looked up in the
    // drives by CheckSrcDirs. The empty list handed to it says that no folder was accepted
    // earlier, so a folder on an NFS-isolated drive gets no exemption in a new task.
    if (EffectiveType(req.Remote) == model::kRemoteRsync) {
      if (auto st = NormalizeRsyncSourceDirs(*req.SourceDirs); !st) {
        log_.Warn("invalid rsync src dirs: {}", st.error());
        return SendRemoteBackupError(c, st.error());
      }
    } else if (auto st = CheckSrcDirs(c.Req.ctx, *req.SourceDirs, {}, caller->id); !st) {
      log_.Warn("invalid src dirs: {}", st.error());
      return SendRemoteBackupError(c, st.error());
    }
    auto task = req.ToTask(caller->id);
    // The user is needed only for the event at the end but is fetched before the task is created.
    // If the identity service fails, the request stops with nothing written.
    auto user = IdentityUser(caller->unique_id);
    if (!user) {
      // The answer is written before the log call, which takes the response as an argument. The
      // other handlers keep the same order.
      SendRemoteBackupError(c, user.error());
      return api::LogAnswered(log_, c.Resp, "get admin from zulm-go err: {}", user.error());
    }
    if (auto st = d_->tasks->CreateTask(c.Req.ctx, task); !st) {
      SendRemoteBackupError(c, st.error());
      return api::LogAnswered(log_, c.Resp, "failed to create task by user {}: {}", caller->unique_id, st.error());
    }
    if (!Detail(c, task)) return;
    ReportTaskEvents("remoteBackupTaskCreated", true, *user, {task});
  }

  void GetTasks(Context& c) const {
    constexpr std::string_view kName = "getTasks";
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("get remote backup tasks, userID: {}", caller->unique_id);
    if (!Manager(c, kName, *caller)) return;
    auto tasks = d_->tasks->GetTasks(c.Req.ctx);
    if (!tasks) {
      SendRemoteBackupError(c, tasks.error());
      return api::LogAnswered(log_, c.Resp, "failed to get tasks by user {}: {}", caller->unique_id, tasks.error());
    }
    // The lookups behind these decorations are shared across the list: one credential test per
    // account and one read of the pause reasons, instead of one for each task.
    EnrichNeedReauth(c.Req.ctx, *tasks);
    auto paused = PausedXQSTasks(c.Req.ctx, *tasks);
    for (auto& t : *tasks) EnrichXQSTask(c.Req.ctx, t, paused);
    json::array items;
    items.reserve(tasks->size());
    for (const auto& t : *tasks) {
      auto v = t.ToDetail();
      // One task that can't be encoded fails the whole list. The log gets its id and the cause,
      // the client a plain internal error.
      if (!v) {
        log_.Error("encode remote backup task {}: {}", IdText(t.id), v.error());
        return c.InternalError(pellix::Error(rb::kErrInternal));
      }
      items.push_back(std::move(*v));
    }
    CollectionData(c, std::move(items));
  }

  void GetTask(Context& c) const {
    auto begun = BeginTask(c, "getTask", "get remote backup task {}, userID: {}");
    if (!begun) return;
    auto& [caller, id] = *begun;
    auto task = LoadTask(c, id, caller);
    if (!task) return;
    // The decorating helpers work on lists, so a single task travels as a list of one.
    std::vector<RemoteBackupTask> one{std::move(*task)};
    EnrichXQSTask(c.Req.ctx, one[0], PausedXQSTasks(c.Req.ctx, one));
    EnrichNeedReauth(c.Req.ctx, one);
    Detail(c, one[0]);
  }

  void PatchTask(Context& c) const {
    auto begun = BeginTask(c, "patchTask", "patch remote backup task {}, userID: {}");
    if (!begun) return;
    auto& [caller, id] = *begun;
    // The flag comes from the request parameters and not from the body; when it is absent it
    // counts as false.
    const bool force = ParseOptionalBool(ParamsOf(c.Req), "force", false);
    PatchTaskReq req;
    if (!Bind(c, req)) return;
    if (auto st = req.ValidateRequest(); !st) return Invalid(c, st.error());
    // The stored task is read before the remaining checks because they depend on it: its remote
    // type decides how the destination folder is validated, and its source folders may be exempt
    // from the isolation rule.
    auto task = d_->tasks->GetTask(c.Req.ctx, id);
    if (!task) {
      SendRemoteBackupError(c, task.error());
      return api::LogAnswered(log_, c.Resp, "failed to get task by user {}: {}", caller.unique_id, task.error());
    }
    const std::string current = task->remote.type;
    if (auto st = req.ValidateDestinationDir(current); !st) return Invalid(c, st.error());
    // The folders are judged by the type the task will have after the patch. If the body brings a
    // new remote, that one decides, otherwise the stored type does: an SMB task patched to rsync
    // gets its folders normalised instead of looked up. The task's present folders are passed
    // along so that keeping one on a drive isolated since then is still accepted.
    if (req.SourceDirs) {
      const std::string type = req.Remote ? EffectiveType(*req.Remote) : current;
      if (type == model::kRemoteRsync) {
        if (auto st = NormalizeRsyncSourceDirs(*req.SourceDirs); !st) {
          log_.Warn("invalid rsync src dirs: {}", st.error());
          return SendRemoteBackupError(c, st.error());
        }
      } else if (auto st = CheckSrcDirs(c.Req.ctx, *req.SourceDirs, task->source_dirs.items, caller.id); !st) {
        log_.Warn("invalid src dirs: {}", st.error());
        return SendRemoteBackupError(c, st.error());
      }
    }
    // Existence is tested before deactivation, so an owner who is gone is reported as deleted and
    // the second test is reached only for a user who exists.
    if (task->user_id.is_nil() || !task->DoesUserExist()) {
      log_.Warn("can't update the task whose owner {} has been deleted", caller.unique_id);
      return SendRemoteBackupError(c, pellix::Error(kErrTaskOwnerDeleted));
    }
    if (task->IsUserDeactivated()) {
      log_.Warn("can't update the task whose owner {} has been deactivated", caller.unique_id);
      return SendRemoteBackupError(c, pellix::Error(kErrTaskOwnerDeactivated));
    }
    const auto update = req.ToTaskUpdate(current);
    // A manager who doesn't own the task may still patch it, but not the five fields tested below.
    // The test runs on the converted update and not on the raw request, so it judges what would
    // really be applied.
    if (task->user_id != caller.id) {
      // The first field set in this order is the one named in the refusal: an update with both
      // remote and sourceDirs mentions only remote.
      const char* field = update.remote                           ? "remote"
                          : update.source_dirs                    ? "sourceDirs"
                          : update.destination_dir                ? "destinationDir"
                          : update.keep_destination_data          ? "keepDestinationData"
                          : update.destination_dir_rename_skipped ? "destinationDirRenameSkipped"
                                                                  : nullptr;
      if (field != nullptr) {
        return SendRemoteBackupError(
            c, pellix::Error(kNoPermission, fmt::format("no permission: modification to {} is only allowed for the owner", field)));
      }
    }
    auto patched = d_->tasks->PatchTask(c.Req.ctx, id, update, force);
    if (!patched) {
      SendRemoteBackupError(c, patched.error());
      return api::LogAnswered(log_, c.Resp, "failed to patch task {} by user {}: {}", IdText(id), caller.unique_id, patched.error());
    }
    std::vector<RemoteBackupTask> one{std::move(*patched)};
    EnrichXQSTask(c.Req.ctx, one[0], PausedXQSTasks(c.Req.ctx, one));
    Detail(c, one[0]);
  }

  void DeleteTask(Context& c) const {
    auto begun = BeginTask(c, "deleteTask", "delete remote backup task {}, userID: {}");
    if (!begun) return;
    auto& [caller, id] = *begun;
    // As in CreateTask, the user for the event is resolved first, so a failing identity service
    // leaves the task in place.
    auto user = IdentityUser(caller.unique_id);
    if (!user) {
      SendRemoteBackupError(c, user.error());
      return api::LogAnswered(log_, c.Resp, "get admin from zulm-go err: {}", user.error());
    }
    // Read before the deletion, because the remote type and the name are needed afterwards for the
    // reap and the event. Brief mode is enough for that.
    auto task = d_->tasks->GetTask(c.Req.ctx, id, {rb::WithBriefMode()});
    if (!task) {
      SendRemoteBackupError(c, task.error());
      return api::LogAnswered(log_, c.Resp, "failed to get task by user {}: {}", caller.unique_id, task.error());
    }
    if (auto st = d_->tasks->DeleteTask(c.Req.ctx, id); !st) {
      SendRemoteBackupError(c, st.error());
      return api::LogAnswered(log_, c.Resp, "failed to delete task {} by user {}: {}", IdText(id), caller.unique_id, st.error());
    }
    // Wakes the reap of empty cloud tasks only after the deletion succeeded, and only if the
    // deleted task was a cloud one.
    if (task->remote.type == model::kRemoteXQS) KickReap();
    c.Ok();
    ReportTaskEvents("remoteBackupTaskDeleted", false, *user, {*task});
  }

  // ---- actions ----

  void CheckTask(Context& c) const {
    auto begun = BeginTask(c, "checkTask", "check remote backup task {}, userID: {}");
    if (!begun) return;
    auto& [caller, id] = *begun;
    auto task = LoadTask(c, id, caller);
    if (!task) return;
    // A copy, since EnrichNeedReauth writes into its list while the task as loaded is still used
    // for the checks below.
    std::vector<RemoteBackupTask> one{*task};
    EnrichNeedReauth(c.Req.ctx, one);
    // Asked before the other checks, so that an unusable credential is answered as
    // "re-authentication required" and not as whatever failure the later steps would run into.
    if (one[0].need_reauth.value_or(false)) {
      log_.Warn("checkTask: task {} needs re-auth, rejecting check request", IdText(id));
      return SendRemoteBackupError(c, pellix::Error(rb::kErrNeedReauth));
    }
    if (auto st = d_->tasks->CheckTaskHealth(c.Req.ctx, *task); !st) {
      log_.Warn("check task {} health failed: {}", IdText(id), st.error());
      return SendRemoteBackupError(c, st.error());
    }
    const std::string& type = task->remote.type;
    // For rsync and cloud tasks the check ends with CheckTaskHealth; the folder listing and the
    // quota test are for the other types.
    if (type != model::kRemoteRsync && type != model::kRemoteXQS) {
      const std::string dir = task->RemoteDirForHealthCheck();
      if (!d_->dirs) return SendRemoteBackupError(c, pellix::Error("no directory lister"));
      if (auto listed = d_->dirs->ListDir(c.Req.ctx, task->remote.id, dir); !listed) {
        // For these three types a missing folder does not fail the check; for the rest it does.
        // Other listing failures, such as a refused access, fail the check for all types that get
        // here.
        const bool cloud_drive = type == model::kRemoteGoogleDrive || type == model::kRemoteOneDrive ||
                                 type == model::kRemoteDropbox;
        if (!(cloud_drive && pellix::Is(listed.error(), rb::kErrDirNotFound))) {
          log_.Warn("failed to list remote {} dir {}: {}", task->remote.id, dir, listed.error());
          return SendRemoteBackupError(c, listed.error());
        }
      }
      // These object stores skip the quota test, so a missing storage_usage hook does not matter
      // for them.
      const bool object_store = type == "b2" || type == "s3" || type == model::kRemoteWasabi;
      if (!object_store) {
        auto usage = d_->storage_usage ? d_->storage_usage(c.Req.ctx, task->remote.id)
                                       : pellix::Result<StorageUsage>(pellix::Failf("no remote storage manager"));
        if (!usage) {
          SendRemoteBackupError(c, usage.error());
          return api::LogAnswered(log_, c.Resp, "failed to get remote {} storage usage: {}", task->remote.id, usage.error());
        }
        // The added 1 keeps the division defined when the remote reports a total of 0. With a
        // total of 1,000,000 units, 998,000 used gives about 99.8 and passes, while 999,500 gives
        // about 99.95 and is refused. Converting to double first avoids integer overflow in the
        // multiplication and truncation in the division.
        const auto ratio = static_cast<float>(static_cast<double>(usage->used) * 100 /
                                              (static_cast<double>(usage->total) + 1));
        if (ratio > 99.9F) {
          log_.Warn("remote ({}) quota limit reached", task->remote.id);
          return SendRemoteBackupError(c, pellix::Error(rb::kErrStorageQuotaExceeded));
        }
      }
    }
    c.Ok();
  }

  void RunTask(Context& c) const {
    auto begun = BeginTask(c, "runTask", "run remote backup task {}, userID: {}");
    if (!begun) return;
    auto& [caller, id] = *begun;
    // Success means that the task manager accepted the run; how the run ends is not part of this
    // answer. An already-running error coming back here is answered 409.
    if (auto st = d_->tasks->RunTaskAsync(c.Req.ctx, id, "manual", nullptr); !st) {
      SendRemoteBackupError(c, st.error());
      return api::LogAnswered(log_, c.Resp, "failed to run task {} by user {}: {}", IdText(id), caller.unique_id, st.error());
    }
    c.Ok();
  }

  void StopTask(Context& c) const {
    auto begun = BeginTask(c, "stopTask", "stop remote backup task {}, userID: {}");
    if (!begun) return;
    auto& [caller, id] = *begun;
    if (auto st = d_->tasks->StopTask(c.Req.ctx, id); !st) {
      SendRemoteBackupError(c, st.error());
      return api::LogAnswered(log_, c.Resp, "failed to stop task {} by user {}: {}", IdText(id), caller.unique_id, st.error());
    }
    c.Ok();
  }

  void OperateBatchTasks(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("operate batch of remote backup tasks, userID: {}", caller->unique_id);
    if (!Manager(c, "operateBatchTasks", *caller)) return;
    BatchReq req;
    if (!Bind(c, req)) return;
    std::vector<Uuid> ids;
    // The ids are all parsed before anything is done, so one malformed id refuses the whole batch
    // and leaves the tasks untouched. Tasks is dereferenced right after Bind, which therefore has
    // to refuse a body without it.
    for (const auto& t : *req.Tasks) {
      auto id = tvorm::ParseUuid(t);
      if (!id) {
        log_.Warn("failed to bind request body: invalid task id {:?}", t);
        return SendRemoteBackupError(c, pellix::Error(kInvalidRequestBody));
      }
      ids.push_back(*id);
    }
    auto user = IdentityUser(caller->unique_id);
    if (!user) {
      SendRemoteBackupError(c, user.error());
      return api::LogAnswered(log_, c.Resp, "get admin from zulm-go err: {}", user.error());
    }
    // Read ahead of the operation: after a delete the names and remote types could no longer be
    // looked up for the events and the reap.
    auto tasks = d_->tasks->GetTasks(c.Req.ctx, {rb::WithBriefMode(), rb::WithTaskIDs(ids)});
    if (!tasks) {
      SendRemoteBackupError(c, tasks.error());
      return api::LogAnswered(log_, c.Resp, "failed to get tasks by user {}: {}", caller->unique_id, tasks.error());
    }
    // The status is held back and not returned at once, because a batch that failed may still have
    // deleted some of its tasks. The reap is therefore woken on both outcomes.
    auto st = d_->tasks->OperateBatchTasks(c.Req.ctx, req.Action, ids);
    if (req.Action == rb::kBatchOpDelete) {
      for (const auto& t : *tasks) {
        if (t.remote.type == model::kRemoteXQS) {
          // One wake-up serves the whole batch, so the search stops at the first cloud task.
          KickReap();
          break;
        }
      }
    }
    if (!st) {
      std::vector<std::string> texts;
      for (const auto& id : ids) texts.push_back(IdText(id));
      log_.Error("failed to {} batch tasks ({}) by user {}: {}", req.Action, fmt::join(texts, " "), caller->unique_id,
                 st.error());
      return SendRemoteBackupError(c, st.error());
    }
    c.Ok();
    if (req.Action == rb::kBatchOpDelete) {
      log_.Info("in delete sys");
      // The events use the tasks read before the deletion. This is their last use, so the list is
      // moved.
      ReportTaskEvents("remoteBackupTaskDeleted", false, *user, std::move(*tasks));
    }
  }

  void RemoveDstDirRenameRequiredAlert(Context& c) const {
    auto begun = BeginTask(c, "removeDstDirRenameRequiredAlert",
                           "remove dst dir rename alert of remote backup task {}, userID: {}");
    if (!begun) return;
    auto& [caller, id] = *begun;
    // An id that matches no task has no alert to clear.
    if (auto st = d_->tasks->RemoveDstDirRenameRequiredAlert(c.Req.ctx, id); !st && !pellix::Is(st.error(), tvorm::kRecordNotFound)) {
      log_.Error("failed to remove dst dir rename alert of task {} by user {}: {}", IdText(id), caller.unique_id,
                 st.error());
      return SendRemoteBackupError(c, st.error());
    }
    c.Ok();
  }

  void DecideInheritanceComplete(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller || !Manager(c, "decideInheritanceComplete", *caller)) return;
    if (auto st = d_->tasks->CompleteAllXQSInheritance(c.Req.ctx); !st) {
      SendRemoteBackupError(c, st.error());
      return api::LogAnswered(log_, c.Resp, "failed to complete all XQS inheritance: {}", st.error());
    }
    // Reached only when the inheritance was completed; after a failure the reap is not woken.
    KickReap();
    c.JSON(200, router::ToAnswer(InheritanceCompleteAnswer{true}));
  }

  void InheritanceInfo(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller || !Manager(c, "inheritanceInfo", *caller)) return;
    std::string source;
    // The operator #>> with an empty path returns the JSON value as text without its quotes. The
    // type condition leaves out values that are not strings, which would otherwise come back as
    // their JSON text.
    auto row = d_->db->QueryRow(c.Req.ctx, "SELECT value #>> '{}' FROM key_values WHERE key = $1 AND jsonb_typeof(value) = 'string'",
                                std::string("last_restore_source_console_id"));
    // The outer test is for a failed query, the inner one for no matching row. Both leave the
    // source empty and the answer is still 200.
    if (row && *row) {
      if (auto text = (**row)[0].String()) source = *text;
    }
    c.JSON(200, router::ToAnswer(InheritanceInfoAnswer{source}));
  }

  // ---- run error lists ----

  void GetErrorList(Context& c) const {
    auto run = ParseRequiredUUID(ParamsOf(c.Req), "taskRunId");
    if (!run) return c.BadRequest(pellix::Error(kInvalidValue));
    const std::string name = c.Req.vars["filename"];
    // The name is checked before it goes on to the file lookup, so one with a slash or ".."
    // doesn't reach it.
    if (!IsValidErrorListFilename(name)) {
      log_.Warn("getErrorList: invalid filename {:?}", name);
      return SendRemoteBackupError(c, pellix::Error(kInvalidRequestBody));
    }
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("get remote backup task run error list {}/{}, userID: {}", IdText(*run), name, caller->unique_id);
    if (!Manager(c, "getErrorList", *caller)) return;
    auto info = d_->tasks->GetTaskRunErrorList(c.Req.ctx, *run, name);
    if (!info) {
      log_.Error("failed to get task run error list {}/{} by user {}: {}", IdText(*run), name, caller->unique_id,
                 info.error());
      // A missing run or file, or a failed read: none is the client's to see (the
      // failure names paths on the pool).
      return SendRemoteBackupError(c, pellix::Error(rb::kErrInternal));
    }
    // Asks the open descriptor and not the path, so the size and time belong to the very file that
    // is served, even if its name is meanwhile given to another one.
    struct stat st {};
    if (::fstat(info->log_file.get(), &st) != 0) {
      const auto err = pellix::Errorf("stat: {}", std::strerror(errno));
      log_.Error("failed to stat task run error list file {}/{} by user {}: {}", IdText(*run), name, caller->unique_id,
                 err);
      return SendRemoteBackupError(c, err);
    }
    // The time in the download name is that of the run, not of the file. A run of Nightly created
    // on 7 March 2026 at 14:03:59 gives Backup_Nightly_Mar-07-2026_14-03-59_errors.csv.
    const std::string download = ErrorListDownloadName(info->task.name, info->task_run.created_at, name);
    auto& h = c.Resp.Header();
    // The extended filename* form declares its charset and carries percent-escaped bytes, so task
    // names outside ASCII survive in the header. A space, for example, is sent as %20.
    h.Set("Content-Disposition", "attachment; filename*=utf-8''" + EscapeFileNameSegment(download));
    // Lets the user's own browser keep the file but keeps shared caches from storing it.
    h.Set("Cache-Control", "private");
    // Asks a reverse proxy that honours this header to pass the data on as it comes instead of
    // buffering it.
    h.Set("X-Accel-Buffering", "no");
    // Nanoseconds are dropped because HTTP dates have whole seconds; with them, a date echoed back
    // by a client would not equal the file's time.
    const auto modtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // The descriptor is only lent: info owns it and has to stay alive until this call returns.
    pellix::http::ServeContent(c.Resp, c.Req, download, modtime, info->log_file.get(),
                               static_cast<std::uint64_t>(st.st_size));
  }

  // ---- schedule overview ----

  void GetScheduleOverview(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("get remote backup schedule overview, userID: {}", caller->unique_id);
    // Does its own manager check instead of calling Manager, since this endpoint answers with the
    // plain internal-error and forbidden replies and not through SendRemoteBackupError.
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, caller->unique_id);
    if (!manager) {
      log_.Error("check manager err: {}", manager.error());
      return c.InternalError(pellix::Error(rb::kErrInternal));
    }
    if (!*manager) {
      log_.Warn("non-admin user {} tries to access remote backup schedule overview", caller->unique_id);
      return c.Forbidden();
    }
    const auto params = ParamsOf(c.Req);
    std::vector<rb::ScheduleOverviewOption> options;
    // A parameter that is absent adds no option, which leaves that side of the window to the
    // schedule code. The label goes into the error text, as in "past days: value out of range".
    for (auto [key, label] : {std::pair{"pastDays", "past days"}, {"futureDays", "future days"}}) {
      auto it = params.find(key);
      if (it == params.end()) continue;
      auto n = ParseDays(it->second, label);
      if (!n) {
        log_.Warn("get remote backup schedule overview: {}", n.error());
        return c.BadRequest(n.error());
      }
      // The key is a C string, so it is wrapped in a string_view; a bare == would compare
      // addresses instead of characters.
      options.push_back(std::string_view(key) == "pastDays" ? rb::WithPastDays(*n) : rb::WithFutureDays(*n));
    }
    auto overview = d_->tasks->GetScheduleOverview(c.Req.ctx, options);
    // A window past the limits is the caller's mistake.
    if (!overview && pellix::KindOf(overview.error()) == pellix::Kind::kInvalid) return c.BadRequest(overview.error());
    // What remains after the invalid-input case is the console's own trouble: the cause is logged
    // and hidden from the client.
    if (!overview) {
      log_.Error("get remote backup schedule overview err: {}", overview.error());
      return c.InternalError(pellix::Error(rb::kErrInternal));
    }
    auto v = overview->ToBrief();
    if (!v) return c.InternalError(pellix::Error(rb::kErrInternal));
    SingleData(c, std::move(*v));
  }

  // ---- accounts ----

  void ListAccounts(Context& c) const {
    auto& p = pellix::http::requests::ParseParams(c.Req);
    std::vector<std::string> types;
    if (auto it = p.find("remoteTypes"); it != p.end() && !it->second.empty()) {
      // A view into the parameter's text, which must stay unchanged while the loop runs. Blanks
      // around a type are trimmed but empty pieces are kept: "smb, s3" gives two types, and "smb,"
      // gives "smb" and an empty one.
      std::string_view rest = it->second;
      while (true) {
        const auto comma = rest.find(',');
        types.push_back(Trim(rest.substr(0, comma)));
        // Without a further comma the piece just taken was the last. Leaving here is needed for
        // the loop to end, because npos + 1 wraps to 0 and would remove nothing.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    const bool mine = IsTrueText(p, "mine");
    const bool include_tasks = IsTrueText(p, "includeTasks");
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("list remote backup accounts, currentUserID: {}, mine: {}, remoteTypes: [{}], includeTasks: {}",
              caller->unique_id, mine, fmt::join(types, " "), include_tasks);
    if (!Manager(c, "getRemoteBackupAccounts", *caller, "getRemoteBackAccounts is restricted to system managers only")) {
      return;
    }
    std::vector<rb::account::ListAccountsOption> options;
    if (mine) options.push_back(rb::account::WithAccountUserID(caller->id));
    if (!types.empty()) options.push_back(rb::account::WithAccountRemoteTypes(types));
    auto accounts = d_->accounts ? d_->accounts->ListAccounts(c.Req.ctx, options)
                                 : pellix::Result<std::vector<model::RemoteBackupAccount>>(pellix::Failf("no account manager"));
    if (!accounts) {
      log_.Error("failed to list accounts: {}", accounts.error());
      return c.InternalError(pellix::Error(rb::kErrInternal));
    }
    // The cloud account is added only when it is the one type asked for; a request for "smb,xqs"
    // or one without types does not get it.
    const bool want_xqs = types.size() == 1 && types[0] == model::kRemoteXQS;
    std::vector<RemoteBackupTask> tasks;
    bool have_tasks = false;
    if (include_tasks || want_xqs) {
      // One read serves both uses. If it fails, the accounts are still listed: their task lists
      // are not filled, and the cloud account is judged as if there were no cloud tasks.
      auto read = d_->tasks->GetTasks(c.Req.ctx);
      if (!read) {
        log_.Error("failed to get tasks: {}", read.error());
      } else {
        tasks = std::move(*read);
        have_tasks = true;
      }
    }
    // Done before the cloud account is appended, as that account gets its task list from
    // SynthesizeXQSAccount.
    if (include_tasks && have_tasks) PopulateAccountTasks(*accounts, tasks);
    if (want_xqs) {
      if (auto xqs = SynthesizeXQSAccount(c.Req.ctx, tasks, include_tasks)) accounts->push_back(std::move(*xqs));
    }
    json::array items;
    for (const auto& a : *accounts) {
      auto v = a.ToBrief();
      if (!v) return c.InternalError(pellix::Error(rb::kErrInternal));
      items.push_back(std::move(*v));
    }
    CollectionData(c, std::move(items));
  }

  void DeleteAccount(Context& c) const {
    // An id that doesn't parse becomes the nil id and goes on to the account manager, whose
    // failure then decides the answer. CheckAccountStatus treats its id the same way.
    const auto id = tvorm::ParseUuid(c.Req.vars["accountId"]).value_or(tvorm::kNilUuid);
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("delete account, accountID: {}, currentUserID: {}", IdText(id), caller->unique_id);
    if (!Manager(c, "delete account", *caller, "delete account is restricted to system managers only")) return;
    // Without an account manager the request fails like any other error, so one branch below
    // handles both cases.
    auto st = d_->accounts ? d_->accounts->DeleteAccount(c.Req.ctx, id) : pellix::Status(pellix::Failf("no account manager"));
    if (!st) {
      SendRemoteBackupError(c, st.error());
      return api::LogAnswered(log_, c.Resp, "failed to delete account: {}", st.error());
    }
    log_.Info("successfully deleted account {}", IdText(id));
    c.Ok();
  }

  void CheckAccountStatus(Context& c) const {
    const auto id = tvorm::ParseUuid(c.Req.vars["accountId"]).value_or(tvorm::kNilUuid);
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("check account status, accountID: {}, currentUserID: {}", IdText(id), caller->unique_id);
    if (!Manager(c, "check account status", *caller, "check account status is restricted to system managers only")) return;
    // The account returned by the check is itself what gets encoded for the answer; there is no
    // second read.
    auto account = d_->accounts ? d_->accounts->CheckAccountStatus(c.Req.ctx, id)
                                : pellix::Result<model::RemoteBackupAccount>(pellix::Failf("no account manager"));
    if (!account) {
      SendRemoteBackupError(c, account.error());
      return api::LogAnswered(log_, c.Resp, "failed to check account status: {}", account.error());
    }
    auto v = account->ToBrief();
    if (!v) return c.InternalError(pellix::Error(rb::kErrInternal));
    SingleData(c, std::move(*v));
  }

 private:
  // ---- shared steps ----

  // The task id of the path, the caller and the manager check; nullopt once answered.
  std::optional<std::pair<AuthUser, Uuid>> BeginTask(Context& c, std::string_view name,
                                                     std::string_view line) const {
    // A malformed task id is answered 400 before the caller is even looked at.
    auto id = ParseRequiredUUID(ParamsOf(c.Req), "taskId");
    if (!id) {
      c.BadRequest(pellix::Error(kInvalidValue));
      return std::nullopt;
    }
    auto caller = ParseAuthUser(c);
    if (!caller) return std::nullopt;
    // The line is a format string known only at run time, with places for the task id and then the
    // user id. The compiler can't check it: a caller that passes more placeholders than these two
    // gets an exception during the request.
    log_.Info("{}", fmt::format(fmt::runtime(line), IdText(*id), caller->unique_id));
    if (!Manager(c, name, *caller)) return std::nullopt;
    // The order, caller then id, is what the structured bindings in the handlers rely on.
    return std::pair{std::move(*caller), *id};
  }

  // The task with its details; nullopt once answered.
  std::optional<RemoteBackupTask> LoadTask(Context& c, const Uuid& id, const AuthUser& caller) const {
    // Reads the task in full, not in brief mode, because the callers go on to encode it or check
    // its remote.
    auto task = d_->tasks->GetTask(c.Req.ctx, id);
    if (!task) {
      SendRemoteBackupError(c, task.error());
      api::LogAnswered(log_, c.Resp, "failed to get task {} by user {}: {}", IdText(id), caller.unique_id, task.error());
      return std::nullopt;
    }
    return std::move(*task);
  }

  // Refuses when the lookup itself fails as well as when the caller is no manager, so true means a
  // confirmed manager. The refused text changes only the log line; the client gets the same
  // kManagerOnly answer, a 403, either way.
  bool Manager(Context& c, std::string_view name, const AuthUser& caller, std::string_view refused = {}) const {
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, caller.unique_id);
    if (!manager) {
      SendRemoteBackupError(c, manager.error());
      api::LogAnswered(log_, c.Resp, "{}: check manager err: {}", name, manager.error());
      return false;
    }
    if (!*manager) {
      if (refused.empty()) {
        log_.Warn("{} is restricted to system managers only", name);
      } else {
        log_.Warn("{}", refused);
      }
      SendRemoteBackupError(c, pellix::Error(kManagerOnly));
      return false;
    }
    return true;
  }

  template <typename T>
  bool Bind(Context& c, T& req) const {
    // The parser's own message goes to the log only; the client gets the fixed invalid-body error.
    if (auto st = c.BindBody(req); !st) {
      log_.Warn("failed to bind request body: {}", st.error());
      SendRemoteBackupError(c, pellix::Error(kInvalidRequestBody));
      return false;
    }
    return true;
  }

  void Invalid(Context& c, const pellix::Error& err) const {
    log_.Warn("invalid request body: {}", err);
    // Wrapping keeps the validation error as the cause and marks it as an invalid request body,
    // unlike Bind, which replaces its cause altogether.
    SendRemoteBackupError(c, pellix::Wrap(err, kInvalidRequestBody, "invalid request body"));
  }

  // Returns false once it has answered with an internal error, so that CreateTask can stop before
  // it reports an event.
  bool Detail(Context& c, const RemoteBackupTask& task) const {
    auto v = task.ToDetail();
    if (!v) {
      c.InternalError(pellix::Error(rb::kErrInternal));
      return false;
    }
    SingleData(c, std::move(*v));
    return true;
  }

  // The service is optional. Its absence becomes an ordinary failure, so callers have one error
  // path; the task handlers give up on it, while SynthesizeXQSAccount goes on without an email.
  pellix::Result<model::TavosUser> IdentityUser(const std::string& id) const {
    if (!d_->identity_user) return pellix::Failf("identity service unavailable");
    return d_->identity_user(id);
  }

  void KickReap() const {
    // Both the cloud part and its hook are optional, and without them this does nothing. That lets
    // callers wake the reap without testing first.
    if (d_->cloud && d_->cloud->kick_empty_task_reap) d_->cloud->kick_empty_task_reap();
  }

  // The system events of created or deleted tasks. The event center queues them until
  // its log is ready and writes them in batches, so reporting never waits here.
  void ReportTaskEvents(std::string legacy_type, bool created, model::TavosUser user,
                        std::vector<RemoteBackupTask> tasks) const {
    // The callers have to keep legacy_type and created in step, "remoteBackupTaskCreated" with
    // true and "remoteBackupTaskDeleted" with false, because the first names the legacy event and
    // the second picks the message type. Nothing here compares them.
    if (!d_->events || tasks.empty()) return;
    const auto& events = d_->events;
    {
      // One actor serves the events of all the tasks, since a batch has a single performer.
      const systemevent::ConsoleUser actor(user);
      for (const auto& task : tasks) {
        std::unique_ptr<const sysevent::Message> message;
        // The two messages are filled with the same fields but are distinct generated types, so
        // each branch builds its own and hands it over through the common base.
        if (created) {
          auto m = std::make_unique<pb::BackupTaskCreatedV1>();
          m->mutable_data()->set_user(user.Name());
          m->mutable_data()->set_task(task.name);
          m->mutable_panel_data()->mutable_performedby()->set_id(IdText(user.id));
          m->mutable_panel_data()->mutable_backuptask()->set_id(IdText(task.id));
          message = std::move(m);
        } else {
          auto m = std::make_unique<pb::BackupTaskDeletedV1>();
          m->mutable_data()->set_user(user.Name());
          m->mutable_data()->set_task(task.name);
          m->mutable_panel_data()->mutable_performedby()->set_id(IdText(user.id));
          m->mutable_panel_data()->mutable_backuptask()->set_id(IdText(task.id));
          message = std::move(m);
        }
        events->ProcessAndReportNewEvent(systemevent::GenRemoteBackupTaskSysEvent(legacy_type, actor, task),
                                         std::move(message));
      }
    }
  }

  // ---- decorations ----

  // Whether an account's credential decrypts, asked once per account of a list.
  using DecryptableMemo = std::map<Uuid, bool>;

  bool DeriveNeedReauth(const pellix::Context& ctx, const RemoteBackupTask& t, DecryptableMemo& memo) const {
    const std::string& type = t.remote.type;
    // These types keep their credential in a linked account. A task without such a link has
    // nothing to renew here. With a link but no account manager the credential can't be tested,
    // and the task is reported as needing it.
    if (type == "b2" || type == "s3" || type == model::kRemoteWasabi || type == model::kRemoteDropbox ||
        type == model::kRemoteOneDrive || type == model::kRemoteGoogleDrive || type == model::kRemoteKnav) {
      if (!t.remote.account_id) return false;
      if (!d_->accounts) return true;
      // try_emplace inserts only for an account not met before. Two tasks on the same account thus
      // cost one decryption test: the first fills the entry, the second finds it and reads the
      // result.
      auto [it, fresh] = memo.try_emplace(*t.remote.account_id, false);
      if (fresh) it->second = d_->accounts->CredentialDecryptable(ctx, *t.remote.account_id);
      return !it->second;
    }
    if (type == model::kRemoteSMB) return SMBNeedsReauth(ctx, t);
    // A cloud task has no credential to test; it needs the user as long as its inheritance is
    // pending.
    if (type == model::kRemoteXQS) return t.xqs_inheritance_pending;
    if (type == model::kRemoteRsync) {
      // An rsync task carries its own encrypted secret. A secret that is absent or empty, or a
      // console without a cryptor, counts as needing it again.
      if (!t.remote.encrypted_secret || t.remote.encrypted_secret->empty() || !d_->cryptor) return true;
      // Only whether the decryption succeeds matters; the plain text is dropped at once.
      return !d_->cryptor->Decrypt(*t.remote.encrypted_secret).has_value();
    }
    return false;
  }

  bool SMBNeedsReauth(const pellix::Context& ctx, const RemoteBackupTask& t) const {
    if (!d_->smb_config) return false;
    auto cfg = d_->smb_config(ctx, rb::TaskRemoteName(t.id));
    // A read that succeeds without finding a configuration and a configuration with an empty
    // password mean the same: there is nothing to log in with.
    if (cfg) return !cfg->has_value() || (*cfg)->pass.empty();
    // The not-found error is supplied by the dependencies and may be null. Just this error proves
    // that the configuration is gone; the others may pass, so they are logged and the user isn't
    // asked to enter a password again because of them.
    if (d_->smb_config_not_found != nullptr && pellix::Is(cfg.error(), *d_->smb_config_not_found)) return true;
    log_.Warn("needReauth: smb GetConfig for task {} failed (transient), defaulting to needReauth=false: {}", IdText(t.id),
              cfg.error());
    return false;
  }

  // A list reads the SMB remotes' passwords once for all its SMB tasks; when that read
  // fails, each task's configuration is read on its own as for a single task.
  void EnrichNeedReauth(const pellix::Context& ctx, std::vector<RemoteBackupTask>& tasks) const {
    // The memo lives for one call, so a credential renewed in between is seen by the next request.
    DecryptableMemo memo;
    std::optional<std::map<std::string, bool>> smb_passwords;
    // The bulk read is skipped when the list holds no SMB task.
    if (d_->smb_passwords &&
        std::any_of(tasks.begin(), tasks.end(), [](const RemoteBackupTask& t) { return t.remote.type == model::kRemoteSMB; })) {
      if (auto all = d_->smb_passwords(ctx)) {
        smb_passwords = std::move(*all);
      } else {
        log_.Warn("needReauth: reading the smb remotes failed, reading them one by one: {}", all.error());
      }
    }
    for (auto& t : tasks) {
      if (smb_passwords && t.remote.type == model::kRemoteSMB) {
        auto it = smb_passwords->find(rb::TaskRemoteName(t.id));
        // A remote that is absent from the map is treated like one without a password, matching
        // what SMBNeedsReauth says of a single task.
        t.need_reauth = it == smb_passwords->end() || !it->second;
        continue;
      }
      t.need_reauth = DeriveNeedReauth(ctx, t, memo);
    }
  }

  // The pause reasons of the cloud tasks, read once for the whole list.
  std::optional<std::map<std::string, std::string>> PausedXQSTasks(const pellix::Context& ctx,
                                                                   const std::vector<RemoteBackupTask>& tasks) const {
    // The result is nullopt when there is no cloud part, no cloud task or a failed read. An empty
    // map says something else, that the read succeeded and no task is paused. EnrichXQSTask leaves
    // the reason untouched in both cases.
    if (!d_->cloud) return std::nullopt;
    bool any = false;
    for (const auto& t : tasks) any = any || t.remote.type == model::kRemoteXQS;
    if (!any) return std::nullopt;
    auto paused = xqsbackup::LoadPausedTasks(ctx, d_->db);
    // A failed read costs the answer its pause reasons but not the tasks themselves.
    if (!paused) {
      log_.Warn("load paused xqs tasks: {}", paused.error());
      return std::nullopt;
    }
    return std::move(paused->remote_backup);
  }

  void EnrichXQSTask(const pellix::Context& ctx, RemoteBackupTask& t,
                     const std::optional<std::map<std::string, std::string>>& paused) const {
    // Other task types pass through unchanged, so callers can hand over the whole list without
    // sorting it first.
    if (!d_->cloud || t.remote.type != model::kRemoteXQS) return;
    if (d_->cloud->live_storage_usage) {
      // The live figure replaces the stored one; without a live figure the stored one stands.
      if (auto bytes = d_->cloud->live_storage_usage(t.id)) t.storage_usage = *bytes;
    }
    if (paused) {
      if (auto it = paused->find(IdText(t.id)); it != paused->end()) t.pause_reason = it->second;
    }
    // With no way to ask about running restores, the task is taken as restorable.
    if (!d_->cloud->active_restore_status) {
      t.restorable = true;
      return;
    }
    auto status = d_->cloud->active_restore_status(ctx, t.id);
    // On a failed lookup the flag keeps the value it came with, since neither answer could be
    // justified.
    if (!status) {
      log_.Warn("xqsbackup: active restore lookup task={}: {}", IdText(t.id), status.error());
      return;
    }
    // An empty status stands for no active restore, and only then can another one be started.
    t.restorable = status->empty();
  }

  // ---- accounts ----

  static void PopulateAccountTasks(std::vector<model::RemoteBackupAccount>& accounts,
                                   const std::vector<RemoteBackupTask>& tasks) {
    if (accounts.empty() || tasks.empty()) return;
    // The tasks are grouped by account first, so that each account needs one lookup instead of a
    // pass over all the tasks. Tasks without a linked account are left out.
    std::map<Uuid, std::vector<model::RemoteBackupAccountTask>> by_account;
    for (const auto& t : tasks) {
      if (!t.remote.account_id) continue;
      by_account[*t.remote.account_id].push_back({.id = t.id, .name = t.name, .last_task_run = t.last_task_run});
    }
    for (auto& a : accounts) {
      if (auto it = by_account.find(a.id); it != by_account.end()) a.tasks = it->second;
    }
  }

  std::optional<model::RemoteBackupAccount> SynthesizeXQSAccount(const pellix::Context& ctx,
                                                                 const std::vector<RemoteBackupTask>& tasks,
                                                                 bool include_tasks) const {
    // Holds pointers into the caller's tasks, so that list must not change while this method runs.
    std::vector<const RemoteBackupTask*> cloud;
    for (const auto& t : tasks) {
      if (t.remote.type == model::kRemoteXQS) cloud.push_back(&t);
    }
    auto sub = d_->subscription ? d_->subscription(ctx)
                                : pellix::Result<Subscription>(pellix::Fail(kErrXQSClientNotConfigured));
    std::string status = std::string(rb::account::kStatusUnknown);
    // The same state can arrive as the cloud client's error or as the remote backup package's own,
    // so both are tested.
    const bool no_subscription =
        !sub && (pellix::Is(sub.error(), tavix::xqs::kErrNoSubscription) || pellix::Is(sub.error(), rb::kXQSNoSubscription));
    // A console without a subscription counts as expired only if cloud tasks remain from earlier.
    // With no such tasks the status stays unknown, and the next test leaves the account out.
    if (no_subscription && !cloud.empty()) {
      status = rb::account::kStatusExpired;
    } else if (sub && sub->status == "subscribed") {
      status = rb::account::kStatusActive;
    } else if (sub && (sub->status == "unsubscribed" || sub->status == "expired")) {
      status = rb::account::kStatusExpired;
    }
    // Nothing is shown when there are neither cloud tasks nor a known subscription. With cloud
    // tasks the account appears even if its status is unknown, so the tasks keep a place in the
    // list.
    if (cloud.empty() && status != rb::account::kStatusActive && status != rb::account::kStatusExpired) {
      return std::nullopt;
    }
    const Uuid owner = d_->owner ? d_->owner() : tvorm::kNilUuid;
    std::string email;
    // The owner's email is decoration: if the lookup fails, the account is still returned with an
    // empty name.
    if (auto user = IdentityUser(IdText(owner)); !user) {
      log_.Warn("xqs account: resolve owner email failed: {}", user.error());
    } else {
      email = user->email.empty() ? user->user_email : user->email;
    }
    model::RemoteBackupAccount a;
    // The account is made up on each request, so it takes a fixed id. The result is dereferenced
    // without a test, which requires the constant to be a well-formed UUID.
    a.id = *tvorm::ParseUuid(kXQSAccountID);
    a.account = email;
    a.user_id = owner;
    a.remote_type = std::string(model::kRemoteXQS);
    a.status = status;
    if (include_tasks) {
      // These entries also carry the pending-inheritance and deleted marks, which
      // PopulateAccountTasks does not set for other accounts.
      for (const auto* t : cloud) {
        a.tasks.push_back({.id = t->id,
                           .name = t->name,
                           .last_task_run = t->last_task_run,
                           .need_reauth = t->xqs_inheritance_pending,
                           .deleted = t->IsDeleted()});
      }
    }
    return a;
  }

  // ---- source folders ----

  pellix::Status CheckSrcDirs(const pellix::Context& ctx, const std::vector<std::string>& dirs,
                              const std::vector<std::string>& current, const Uuid& caller) const {
    if (!d_->user_details) return pellix::Failf("user details unavailable");
    // The user is read once for the whole list. The folders are then checked in order, and the
    // first one that fails decides the error.
    PX_ASSIGN_OR_RETURN(auto user, d_->user_details(ctx, caller));
    for (const auto& dir : dirs) {
      PX_TRY(CheckSrcDir(ctx, user, dir, current));
    }
    return pellix::Ok();
  }

  pellix::Status CheckSrcDir(const pellix::Context& ctx, const model::User& user, const std::string& dir,
                             const std::vector<std::string>& current) const {
    // Tested before the drive is looked up, so the refusal is the same whether or not the personal
    // drive exists.
    if (!user.is_owner && drivepath::IsPersonalDriveURLPath(dir)) {
      return pellix::Fail(kOwnerOnly);
    }
    PX_ASSIGN_OR_RETURN(auto ph, SrcDirPathHelper(ctx, user.username, dir));
    if (!ph.IsMyDrive() && !ph.IsSharedDrive() && !ph.IsSystemTrash()) {
      return pellix::Fail(pellix::Error(kInvalidPath, fmt::format("invalid path: {}", dir)));
    }
    if (ph.IsSharedDrive()) {
      // Names are matched without regard to case, so several drives can match. False sorts before
      // true in the ordering: drives of type 'shared' come first, then a name with the exact case,
      // then the lowest id. Asking for "media" when "Media" exists too picks "media" if both are
      // of the same type.
      auto row = d_->db->QueryRow(ctx, "SELECT nfs_isolated FROM shared_drives WHERE lower(name) = lower($1) "
                                       "ORDER BY type <> 'shared', name <> $1, id LIMIT 1",
                                  ph.SharedDriveName());
      if (!row) return pellix::Fail(pellix::Wrap(row.error(), "check NFS isolation for source drive"));
      if (!*row) return pellix::Fail(pellix::Wrap(pellix::Error("record not found"), "check NFS isolation for source drive"));
      auto isolated = (**row)[0].Bool();
      if (!isolated) return pellix::Fail(pellix::Wrap(isolated.error(), "check NFS isolation for source drive"));
      // A folder the task already had stays allowed after its drive was isolated, so that other
      // folders can still be edited. The comparison is on the exact text; the same folder written
      // differently counts as new.
      if (*isolated && std::find(current.begin(), current.end(), dir) == current.end()) {
        return pellix::Fail(kErrSrcNFSIsolated);
      }
    }
    // The folder must exist inside its drive: resolved beneath the drive's data root, so
    // that a link planted in the drive cannot make a folder elsewhere on the console pass
    // (or tell whether such a folder exists).
    const std::string base = ph.BaseFullPath();
    // Must outlive rel, which is a view into it.
    const std::string full = ph.FileFullPath();
    std::string_view rel(full);
    // OpenBeneath is given a path relative to the root: with the base /pool/media and the full
    // path /pool/media/docs, /docs remains, and the loop below strips its slash to give docs.
    if (rel.starts_with(base)) rel.remove_prefix(base.size());
    while (rel.starts_with('/')) rel.remove_prefix(1);
    auto root = pellix::fileio::OpenRoot(base);
    // O_PATH yields a handle without opening the folder for reading, which is enough to prove that
    // it exists. The handle closes itself when the method returns.
    auto found = root ? pellix::fileio::OpenBeneath(root->get(), rel, O_PATH, pellix::fileio::Links::kInside)
                      : pellix::Result<pellix::fileio::UniqueFd>(pellix::Fail(std::move(root).error()));
    if (!found) {
      const auto& e = found.error();
      // A missing folder, a link out of the drive and a path through something that is no folder
      // get the same text, so the caller can't tell them apart. Other failures are reported as a
      // failed check and not as a bad path.
      if (pellix::Is(e, pellix::kNotFound) || pellix::Is(e, pellix::fileio::kOutsideRoot) ||
          pellix::Is(e, pellix::fileio::kLinkRefused) || pellix::Is(e, pellix::fileio::kNotDir)) {
        return pellix::Fail(pellix::Error(kInvalidPath, fmt::format("invalid path, {}", dir)));
      }
      return pellix::Failf("check src err: {}", e.message());
    }
    return pellix::Ok();
  }

  pellix::Result<drivepath::PathHelper> SrcDirPathHelper(const pellix::Context& ctx, const std::string& username,
                                                        const std::string& dir) const {
    auto invalid = [&dir] { return pellix::Fail(pellix::Error(kInvalidPath, fmt::format("invalid path: {}", dir))); };
    if (!drivepath::IsPersonalDriveURLPath(dir)) {
      // A path that names no personal drive by id is resolved for the given user name, and one
      // that doesn't parse is reported as an invalid path.
      auto ph = drivepath::NewPathHelper(username, dir);
      if (!ph) return invalid();
      return ph;
    }
    auto id = drivepath::ParsePersonalDriveID(dir);
    if (!id) return invalid();
    if (!d_->personal_drive) return pellix::Failf("get personal drive by id {} err: unavailable", IdText(*id));
    auto drive = d_->personal_drive(ctx, *id);
    if (!drive) return pellix::Failf("get personal drive by id {} err: {}", IdText(*id), drive.error());
    // A nil user id means that the drive's user was removed. The drive is then located through its
    // storage profile and pool, and otherwise through the name of the user it belongs to, who need
    // not be the caller.
    auto ph = drive->user.id.is_nil()
                  ? drivepath::NewPathHelperFromRemovedPersonalDrive(drive->storage_profile.name,
                                                                     drive->storage_profile.storage_pool_id, "")
                  : drivepath::NewPathHelperFromMyDrive(drive->user.username, "");
    if (!ph) return invalid();
    return ph;
  }

  // ---- parameters ----

  static std::string Trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    // Text made up only of blanks gives an empty string. Leaving here also keeps npos out of the
    // length computed below: for " smb " the positions are 1 and 3, hence 3 characters.
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
  }

  static bool IsTrueText(const Params& p, std::string_view key) {
    auto it = p.find(std::string(key));
    if (it == p.end()) return false;
    // The match is exact, so "yes" or "tRUE" counts as false, just like an absent parameter. No
    // spelling is reported as an error.
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    return std::find(std::begin(kTrue), std::end(kTrue), it->second) != std::end(kTrue);
  }

  static pellix::Result<int> ParseDays(const std::string& text, std::string_view label) {
    if (text.empty()) return pellix::Failf("{}: strconv.Atoi: parsing \"\": invalid syntax", label);
    // Skips one leading sign; a sign with nothing after it is refused on the next line.
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i == text.size()) return pellix::Failf("{}: strconv.Atoi: parsing {:?}: invalid syntax", label, text);
    for (std::size_t k = i; k < text.size(); ++k) {
      if (text[k] < '0' || text[k] > '9') return pellix::Failf("{}: strconv.Atoi: parsing {:?}: invalid syntax", label, text);
    }
    // Tested after the digits, so "-x" is a syntax error while "-5" is out of range. "-0" is
    // refused as well.
    if (text[0] == '-') return pellix::Failf("{}: value out of range", label);
    long long v = 0;
    for (std::size_t k = i; k < text.size(); ++k) {
      v = v * 10 + (text[k] - '0');
      // Testing after each digit keeps v from overflowing however long the text is: before the
      // next digit it is below 2147483647, and ten times that fits easily in a long long. The
      // limit itself is refused, so 2147483646 is the largest value accepted.
      if (v >= 2147483647LL) return pellix::Failf("{}: value out of range", label);
    }
    return static_cast<int>(v);
  }

  // Has to stay declared before log_: members are initialised in declaration order, and the logger
  // reference is taken through this pointer. Holding it also keeps the dependencies alive for as
  // long as the handlers exist.
  std::shared_ptr<const Deps> d_;
  const pellix::logger::Logger& log_;
};

}  // namespace

std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps) {
  // Checked once, before any handler is built from the dependencies. The parts that handlers test
  // for null themselves, such as the account manager, can still be absent later.
  pellix::MustHave(deps->Check());
  // Takes its own copy of the pointer, so it must come before the next line moves deps away.
  auto destinations = DestinationHandlers(deps);
  auto h = std::make_shared<const Handlers>(std::move(deps));
  using Fn = void (Handlers::*)(Context&) const;
  // Each bound function holds a share of the handler object, which therefore lives until the last
  // route is gone, long after this function has returned.
  auto bind = [h](Fn fn) { return [h, fn](Context& c) { ((*h).*fn)(c); }; };
  std::map<std::string_view, pellix::http::router::HandlerFunc> by_name = {
      {"createTask", bind(&Handlers::CreateTask)},
      {"getTasks", bind(&Handlers::GetTasks)},
      {"getTask", bind(&Handlers::GetTask)},
      {"patchTask", bind(&Handlers::PatchTask)},
      {"deleteTask", bind(&Handlers::DeleteTask)},
      {"checkTask", bind(&Handlers::CheckTask)},
      {"runTask", bind(&Handlers::RunTask)},
      {"stopTask", bind(&Handlers::StopTask)},
      {"operateBatchTasks", bind(&Handlers::OperateBatchTasks)},
      {"removeDstDirRenameRequiredAlert", bind(&Handlers::RemoveDstDirRenameRequiredAlert)},
      {"getErrorList", bind(&Handlers::GetErrorList)},
      {"decideInheritanceComplete", bind(&Handlers::DecideInheritanceComplete)},
      {"inheritanceInfo", bind(&Handlers::InheritanceInfo)},
      {"getRemoteBackupScheduleOverview", bind(&Handlers::GetScheduleOverview)},
      {"listAccounts", bind(&Handlers::ListAccounts)},
      {"deleteAccount", bind(&Handlers::DeleteAccount)},
      {"checkAccountStatus", bind(&Handlers::CheckAccountStatus)},
  };
  // emplace does not replace an existing entry, so if a destination handler had the same name as
  // one in the table above, the one above would stay.
  for (auto& [name, fn] : destinations) by_name.emplace(name, std::move(fn));
  std::vector<NamedRoute> out;
  // The route table decides what is served and in which order. Rows of other families are passed
  // over, and so is a row whose handler name isn't in the map, without an error.
  for (const auto& row : routes::LegacyRows()) {
    if (row.family != kFamily) continue;
    auto it = by_name.find(row.handler);
    if (it == by_name.end()) continue;
    // The handler is copied and not moved out of the map, so several rows may name the same one.
    out.push_back({std::string(row.handler),
                   brevane::restful::API{std::string(row.method), routes::LegacyPath(row), it->second, row.is_public}});
  }
  return out;
}

}  // namespace tavix::api::remotebackup
