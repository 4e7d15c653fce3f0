// The cloud-storage routes of the backup feature: the console's cloud subscription with
// its retention plan and usage, a user's versions across local and cloud storage, the
// versions of a task restorable from the cloud, restores from the cloud (started in the
// background, cancelled by task), the deletion of one user's cloud data, and the tasks
// that exist only in the cloud with their import.
#include <string_view>

#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/m365backup/answers.h"
#include "internal/api/m365backup/requests.h"
#include "internal/api/m365backup/api.h"
#include "internal/api/m365backup/browse_params.h"
#include "internal/api/timeformat.h"
#include "pellix/thread/parallel.h"
#include "pkg/tvorm/orm.h"
#include "settings_m365backups.pb.h"

namespace tavix::api::m365backup {

namespace json = boost::json;
using pellix::http::router::ToAnswer;

// ---- Shapes and error tables -------------------------------------------------------------

std::string XQSCloudErrorStatus(const pellix::Error* err) {
  // Matching looks through wrapping, so an error with added context keeps its status. A null err
  // means that there was nothing to ask, and it ends as "unreachable" like an error that matches
  // neither line.
  if (err && pellix::Is(*err, xqs::kErrHostConflict)) return "transferring";
  if (err && pellix::Is(*err, xqs::kErrServerError)) return "server_error";
  return "unreachable";
}

std::string XQSCredsErrorStatus(const pellix::Error* err) {
  // A refused login counts as "server_error" just for credentials; XQSCloudErrorStatus alone would
  // call the same error "unreachable".
  if (err && pellix::Is(*err, xqs::kErrUnauthorized)) return "server_error";
  return XQSCloudErrorStatus(err);
}

ImportErrorAnswer ClassifyImportError(const pellix::Error& err) {
  // The known task errors are tested first, then errors that carry a cloud storage status, and
  // what is left becomes a 500. ImportCloudTask picks its way of answering by whether the status
  // is below 500, so a new row also decides that.
  if (pellix::Is(err, m3::kErrInvalidCloudTaskID)) return {400, "invalid cloudTaskId"};
  if (pellix::Is(err, m3::kErrImportedTaskAlreadyExists)) return {409, "task already imported"};
  if (pellix::Is(err, m3::kErrCloudTaskBeingDeleted)) return {409, "task is being deleted"};
  if (pellix::Is(err, m3::kErrNoApplicationForTenant)) return {404, "no M365 application registered for tenant"};
  if (const auto* cse = xqs::AsCloudStorageError(err)) {
    // No status at all (0), throttling (429) and the 5xx range may pass with time: 503 reads
    // "temporarily unavailable", while 403 gives the plain "cloud storage error". Both are
    // answered as 502.
    if (cse->status_code == 0 || cse->status_code == 429 || cse->status_code >= 500) {
      return {502, "cloud storage temporarily unavailable"};
    }
    return {502, "cloud storage error"};
  }
  return {500, "import failed"};
}

// Builds one of two shapes. Without a subscription it gives the expiry and deletion dates and
// ignores settings and usage; with one it gives plan, usage and a scheduled cancellation. Members
// left unset do not appear in the JSON.
json::object CloudInfoJSON(const xqs::SubscriptionInfo& sub, bool subscribed,
                           const std::optional<xqs::SettingsResponse>& settings,
                           const std::optional<xqs::UsageResponse>& usage) {
  CloudInfoAnswer out;
  // Passes on just these two reasons; a different one becomes an empty string, which put then
  // turns into an absent member.
  auto reason_of = [&]() -> std::string {
    if (sub.reason == "canceled" || sub.reason == "payment_failed") return sub.reason;
    return {};
  };
  // An empty string counts as absent, so a client does not meet a member such as "expiredAt" with
  // an empty value.
  auto put = [](const std::optional<std::string>& v) {
    return v && !v->empty() ? v : std::nullopt;
  };
  if (!subscribed) {
    out.status = "expired";
    out.expiredAt = put(sub.expired_at);
    out.dataWillBeDeletedAt = put(sub.data_will_be_deleted_at);
    out.dataDeletedAt = put(sub.data_deleted_at);
    out.reason = put(reason_of());
    return pellix::http::router::ToAnswer(out).as_object();
  }
  out.status = "subscribed";
  // The plan needs both sources, the type from the subscription and the count from the settings.
  // If the settings could not be fetched, the whole plan is left out and not shown half filled.
  if (settings) out.retentionPlan = CloudRetentionPlanAnswer{.type = sub.type, .keepCount = settings->retention_policy.keep_versions};
  if (usage) out.usage = CloudUsageAnswer{.used = usage->total_used_bytes, .capacity = usage->total_quota_bytes};
  // A scheduled cancellation outranks the stored reason: with reason "payment_failed" and
  // cancel_at set, the answer says "cancel_scheduled".
  const bool cancel_scheduled = sub.cancel_at && !sub.cancel_at->empty();
  out.reason = put(cancel_scheduled ? std::string("cancel_scheduled") : reason_of());
  out.cancelAt = put(sub.cancel_at);
  return pellix::http::router::ToAnswer(out).as_object();
}

// A status that is not listed here is announced as a failure, so a new state needs its own line
// before the backend reports it.
std::string_view CloudRestoreEventType(std::string_view status) {
  if (status == "idle") return "M365_RESTORE_XQS_IDLE";
  if (status == "in_progress") return "M365_RESTORE_XQS_IN_PROGRESS";
  if (status == "successful") return "M365_RESTORE_XQS_SUCCESSFUL";
  if (status == "cancelled") return "M365_RESTORE_XQS_CANCELLED";
  return "M365_RESTORE_XQS_FAILED";
}

// ---- Handlers ---------------------------------------------------------------------------

namespace {

// Shown as capacity, with zero bytes used, when the usage request ends in kErrHostNotFound.
constexpr std::int64_t kPlaceholderCapacity = 1099511627776;  // 1 TiB

// Shared refusal of the handlers that need the cloud copy. GetXQSInfo does not use it, since there
// a missing client is a state to show and not an error.
void NotConfigured(tree::Context& c, const Aborter& f) {
  f.AbortWithError(c, 503, "cloud storage not configured", nullptr);
}

// The reservation of a running restore: given back once, when the restore ends or when
// its task is dropped without running.
struct HeldReservation {
  CloudRestoreReservation r;
  // The release function may be empty, as it is between creating the holder and moving the
  // reservation in. Keep the holder behind its shared pointer: one object means one destructor run
  // and one release.
  ~HeldReservation() {
    if (r.release) r.release();
  }
};

}  // namespace

// Lists a user's versions for one service. The service name is checked before the backend is
// asked, so an unknown name gives 400 even when no backend is there.
void M365BackupApi::GetServiceUserVersions(tree::Context& c) const {
  const std::string service = c.Param("service");
  M365Service svc = M365Service::kDrive;
  if (service == "onedrive") {
    svc = M365Service::kDrive;
  } else if (service == "exchange") {
    svc = M365Service::kMailbox;
  } else {
    pellix::Error cause(fmt::format("unsupported service: {}", service));
    return f().AbortWithError(c, 400, "invalid service", &cause);
  }
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  auto listing = b->ListUserVersions(c.Req.ctx, c.Param("userId"), svc);
  if (!listing) return f().AbortWithInternalError(c, 500, "list versions failed", &listing.error());
  // An unreachable cloud does not fail the request: the versions that the listing holds still go
  // out with 200, and the status tells the client that the list may be incomplete.
  UserVersionsAnswer out{.versions = {}, .status = listing->cloud_unavailable ? "xqsUnavailable" : "ok"};
  for (const auto& v : listing->versions) {
    // A version without a recorded time holds the zero time, which comes out as
    // 0001-01-01T00:00:00Z.
    const auto created = TimeJSON(JSONTime::FromMicros(v.created_at), "");
    out.versions.push_back({.taskId = tvorm::ToString(v.task_id),
                            .taskName = v.task_name,
                            .version = std::to_string(v.version),
                            .createdAt = std::string(created.as_string()),
                            .storageTargets = {v.storage_targets.begin(), v.storage_targets.end()}});
  }
  c.JSON(200, ToAnswer(out));
}

// Reports problems with the cloud inside a 200 answer, through the status member, so a console can
// show them as a state. The subscription is fetched first because it decides whether settings and
// usage are needed at all.
void M365BackupApi::GetXQSInfo(tree::Context& c) const {
  auto answer_status = [&](std::string_view what, const pellix::Error* err, std::string status) {
    if (err) log()->Warn("xqs {}: {}", what, *err);
    c.JSON(200, ToAnswer(CloudInfoAnswer{.status = status}));
  };
  auto b = BrowseBackendOf(deps_.service, backend_);
  // The null error keeps this case out of the log and makes the status "unreachable".
  if (!b || !b->HasCloudAPI()) return answer_status("no cloud client configured", nullptr, XQSCloudErrorStatus(nullptr));
  auto sub = b->GetSubscription(c.Req.ctx);
  if (!sub) {
    // Having no subscription is a normal state, so it is answered without a warning.
    if (pellix::Is(sub.error(), xqs::kErrNoSubscription)) return c.JSON(200, ToAnswer(CloudInfoAnswer{.status = "unsubscribed"}));
    return answer_status("subscription fetch", &sub.error(), XQSCloudErrorStatus(&sub.error()));
  }
  // Both states give status "expired" with their dates, even when the subscription itself says
  // "unsubscribed".
  if (sub->status == "expired" || sub->status == "unsubscribed") {
    return c.JSON(200, CloudInfoJSON(*sub, false, std::nullopt, std::nullopt));
  }
  // An unknown state such as "pending" counts as unsubscribed and goes out without dates or
  // reason.
  if (sub->status != "subscribed") return c.JSON(200, ToAnswer(CloudInfoAnswer{.status = "unsubscribed"}));

  // Settings and usage at the same time; each side writes only its own result.
  std::optional<pellix::Result<xqs::SettingsResponse>> settings;
  // Two layers: the optional is filled once the call has ended, and the result inside says whether
  // it succeeded.
  std::optional<pellix::Result<xqs::UsageResponse>> fetched_usage;
  {
    const pellix::Context& ctx = c.Req.ctx;
    // Turns a throw into a failed result. That way both optionals are filled when the loop is
    // over, which the unchecked dereferences below depend on.
    auto guarded = [](std::string_view what, auto& out, auto fetch) {
      try {
        out = fetch();
      } catch (const std::exception& e) {
        out = pellix::Failf("{} fetch: {}", what, e.what());
      } catch (...) {
        out = pellix::Failf("{} fetch: unknown exception", what);
      }
    };
    // The lambdas refer to locals of this block by reference, so both calls must have ended before
    // the results are read.
    pellix::thread::ForEachBounded(2, 2, [&](std::size_t i) {
      if (i == 0) {
        guarded("settings", settings, [&] { return b->GetSettings(ctx); });
      } else {
        guarded("usage", fetched_usage, [&] { return b->GetUsage(ctx); });
      }
    });
    const auto& usage = *fetched_usage;
    std::optional<xqs::SettingsResponse> plan;
    // A failure here costs the answer its plan and nothing else; usage is judged separately in the
    // same way.
    if (*settings) {
      plan = **settings;
    } else {
      log()->Warn("xqs settings fetch: {}", settings->error());
    }
    std::optional<xqs::UsageResponse> used;
    if (usage) {
      used = *usage;
    } else if (pellix::Is(usage.error(), xqs::kErrHostNotFound)) {
      used = xqs::UsageResponse{.total_used_bytes = 0, .total_quota_bytes = kPlaceholderCapacity};
      log()->Debug("xqs usage: cloud returned 404; applied mock placeholder");
    } else {
      log()->Warn("xqs usage fetch: {}", usage.error());
    }
    c.JSON(200, CloudInfoJSON(*sub, true, plan, used));
  }
}

void M365BackupApi::GetXQSVersions(tree::Context& c) const {
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b || !b->HasCloudCopy()) return NotConfigured(c, f());
  // A task id that no task can have names no task: it has no cloud versions.
  auto task = ParseUuidText(c.Param("taskId"));
  // Answered as an empty list with 200, where DeleteTaskUserXQSData answers 400 to the same kind
  // of id.
  if (!task) return c.JSON(200, ToAnswer(CloudVersionsAnswer{}));
  // The parsed id is written out again, so the backend sees one spelling whatever form the path
  // used.
  auto records = b->ListCloudVersions(c.Req.ctx, tvorm::ToString(*task));
  if (!records) return f().AbortWithInternalError(c, 500, "failed to list cloud versions", &records.error());
  CloudVersionsAnswer out;
  // The version goes out as decimal text, the form that CreateXQSRestore accepts and hands to
  // ParseVersion.
  for (const auto& r : *records) out.versions.push_back({.version = std::to_string(r.RestoreVersion()), .createdAt = r.created_at});
  c.JSON(200, ToAnswer(out));
}

// Checks the body, reserves the task, checks the user if one is named, then starts the restore in
// the background and answers 202 without waiting for it. Later states reach the client through
// on_status; the log gets cancellations and failures.
void M365BackupApi::CreateXQSRestore(tree::Context& c) const {
  auto body = ReadBodyObject(c);
  XQSRestoreReq q;
  // An absent userId means the whole task. An empty one is refused, because from here on the empty
  // string itself stands for "no user" and a blank field would otherwise restore everybody.
  if (!body || !ReadMembersChecked(*body, q, true) || q.version.empty() || (q.userId && q.userId->empty())) {
    pellix::Error cause("version is required; userId, when given, is not empty");
    return f().AbortWithError(c, 400, "invalid request body", &cause);
  }
  const std::string& version_text = q.version;
  const std::string user_id = q.userId.value_or("");
  auto version = ParseVersion(version_text);
  if (!version) return f().AbortWithError(c, 400, "invalid version format", &version.error());
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b || !b->HasCloudCopy()) return NotConfigured(c, f());
  const std::string task_id = c.Param("taskId");
  // This is what limits a task to one restore at a time, and it is taken before the user lookup so
  // that two requests cannot both get past it. From here on each way out has to give it back.
  auto reservation = b->ReserveTaskRestore(task_id);
  if (!reservation) return f().AbortWithError(c, 409, reservation.error().message(), nullptr);
  if (!user_id.empty()) {
    auto has = b->HasRestorableCloudUser(c.Req.ctx, task_id, user_id);
    if (!has || !*has) {
      // Given back by hand, since no holder owns it yet. Without this call the task would keep
      // answering 409.
      reservation->release();
      if (!has) return f().AbortWithInternalError(c, 500, "failed to list cloud users", &has.error());
      pellix::Error cause(fmt::format("user {} has no cloud data in task {}", user_id, task_id));
      return f().AbortWithError(c, 404, "user has no cloud backup to restore", &cause);
    }
  }
  auto log = deps_.log;
  auto notify = deps_.notify;
  // Stays empty when there is nobody to notify; the restore then runs without progress events.
  CloudRestoreStatusFn on_status;
  if (notify) {
    // The callback runs after the request has ended, so it captures copies and nothing of c or
    // this.
    on_status = [b, notify, task_id, version_text](const std::string& user, const std::string& status,
                                                     const std::vector<std::string>& reasons) {
      json::object n{{"id", task_id},   {"taskId", task_id}, {"version", version_text}, {"userId", user},
                     {"userName", b->GetCloudUserDisplayName(task_id, user)}};
      // The member "reason" is present just when there are reasons to give.
      if (!reasons.empty()) {
        json::array list;
        for (const auto& r : reasons) list.push_back(json::string(r));
        n["reason"] = std::move(list);
      }
      notify(CloudRestoreEventType(status), n);
    };
  }
  // The handler and the background task both keep a pointer to the holder; the reservation goes
  // back when the last of them is gone.
  auto held = std::make_shared<HeldReservation>();
  // The duty to release moves to the holder here, so the paths below drop held and do not call
  // release themselves.
  held->r = std::move(*reservation);
  // The restore outlives the request: it runs on the handler object's background group
  // (joined when the object stops) and ends when its reservation is cancelled too.
  // (A throw is caught and logged by the group runner, under this name.)
  auto started = Background(
      fmt::format("cloud restore (taskId={})", task_id),
      [b, log, task_id, user_id, version = *version, on_status, held](const pellix::Context& group_ctx) mutable {
        {
          // The restore can be stopped from two sides: group_ctx passes on the stop of the handler
          // object, and the callback below passes on a cancelled reservation.
          auto [ctx, cancel] = pellix::WithCancel(group_ctx);
          // If the reservation was cancelled before the task got to run, the callback fires right
          // in its constructor, so an early cancel is not lost. The inner block ends its life
          // before held is dropped, because it watches a token of that reservation.
          std::stop_callback on_cancel(held->r.ctx.token(), [&cancel] { cancel(); });
          auto st = b->RestoreFromCloud(ctx, task_id, user_id, version, on_status);
          cancel();
          // A cancelled restore may fail with some other error, so the reservation's own context
          // is asked too. It must be that one and not ctx, which the line above has just cancelled
          // in every case.
          if (!st && (pellix::Is(st.error(), pellix::kCanceled) || held->r.ctx.Done())) {
            log->Info("cloud restore cancelled (taskId={}, userId={})", task_id, user_id);
          } else if (!st) {
            log->Error("cloud restore failed: {} (taskId={}, userId={})", st.error(), task_id, user_id);
          }
        }
        held.reset();  // the reservation is given back last (unless a copy of the task still holds it)
      });
  if (!started) {
    // Nothing runs: the task is free for the next request before the answer goes out.
    held.reset();
    return f().AbortWithInternalError(c, 500, "failed to start cloud restore", &started.error());
  }
  // "idle" is the fixed starting state of an accepted restore, not a state read from the backend.
  c.JSON(202, ToAnswer(CloudRestoreAnswer{.taskId = task_id, .version = version_text, .status = "idle"}));
}

// Asks a running restore to stop and does not wait for it. The reservation goes back when the
// background task ends, so a new restore sent right after this 200 can still meet a 409.
void M365BackupApi::CancelXQSRestore(tree::Context& c) const {
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b || !b->HasCloudCopy()) return NotConfigured(c, f());
  const std::string task_id = c.Param("taskId");
  if (!b->CancelTaskCloudRestore(task_id)) {
    pellix::Error cause(fmt::format("task {} has no cloud restore running", task_id));
    return f().AbortWithError(c, 404, "no active cloud restore for this task", &cause);
  }
  c.JSON(200, ToAnswer(CloudRestoreAnswer{.taskId = task_id, .version = std::nullopt, .status = "cancelled"}));
}

void M365BackupApi::DeleteTaskUserXQSData(tree::Context& c) const {
  auto id = ParseUuidText(c.Param("taskId"));
  if (!id) return f().AbortWithError(c, 400, "invalid task id", &id.error());
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b || !b->HasCloudCopy()) return NotConfigured(c, f());
  const std::string task_id = tvorm::ToString(*id);
  const std::string user_id = c.Param("userId");
  // The lookup separates an unknown task from an unknown user, which both end in 404 with
  // different messages, and it supplies the tenant and the task name for the audit event.
  auto task = b->GetTaskWithLocalDeleted(task_id);
  if (!task) {
    if (IsRecordNotFound(task.error())) return f().AbortWithError(c, 404, "task not found", &task.error());
    return f().AbortWithInternalError(c, 500, "get m365 backup task failed", &task.error());
  }
  if (auto st = b->DeleteUserCloudData(*id, user_id); !st) {
    if (pellix::Is(st.error(), m3::kErrUserNotFound)) {
      return f().AbortWithError(c, 404, "user not found in task", &st.error());
    }
    return f().AbortWithInternalError(c, 500, "request xqs data deletion failed", &st.error());
  }
  // The event is built after the deletion has succeeded, so a refused deletion leaves no trace of
  // this kind. Without a known performer or a reporter the step is skipped and the answer stays
  // 204.
  if (auto who = EventPerformer(c); who && deps_.events) {
    // The id stands in until a display name is found. A failed lookup costs a warning but not the
    // event, because the deletion has already been requested.
    std::string target = user_id;
    if (auto user = b->GetUser(c.Req.ctx, task->tenant_id, user_id); user) {
      target = user->display_name;
    } else {
      log()->Warn("failed to get m365 user {} for an audit event: {}, using its id", user_id, user.error());
    }
    auto m = std::make_unique<::tavix::drive::sysevent::M365UserCloudBackupDataDeletedV1>();
    m->mutable_data()->set_user(who->name);
    m->mutable_data()->set_targetuser(target);
    m->mutable_data()->set_task(task->name);
    m->mutable_panel_data()->mutable_performedby()->set_id(who->id);
    m->mutable_panel_data()->mutable_backuptask()->set_id(task_id);
    deps_.events->Report(std::move(m));
  }
  c.Resp.WriteHeader(204);
}

void M365BackupApi::ListCloudTasks(tree::Context& c) const {
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b || !b->HasCloudCopy()) return NotConfigured(c, f());
  auto tasks = b->ListCloudTasks(c.Req.ctx);
  if (!tasks) return f().AbortWithInternalError(c, 500, "failed to list cloud tasks", &tasks.error());
  CloudTasksAnswer out;
  for (const auto& t : *tasks) {
    // The cloudTaskId listed here is the value that ImportCloudTask expects back in its body.
    out.tasks.push_back({.cloudTaskId = t.cloud_task_id,
                         .name = t.name,
                         .tenantId = t.tenant_id,
                         .tenantName = t.tenant_name,
                         .services = t.services});
  }
  c.JSON(200, ToAnswer(out));
}

// Brings a task that exists in the cloud into a local storage pool. Body and pool are checked
// before the backend, so a bad request is told as such even without cloud storage.
void M365BackupApi::ImportCloudTask(tree::Context& c) const {
  auto body = ReadBodyObject(c);
  ImportCloudTaskReq q;
  if (!body || !ReadMembersChecked(*body, q, true) || q.cloudTaskId.empty() || q.storagePoolId.empty()) {
    pellix::Error cause("cloudTaskId and storagePoolId are required");
    return f().AbortWithError(c, 400, "invalid request body", &cause);
  }
  const std::string& cloud_task_id = q.cloudTaskId;
  const std::string& pool_id = q.storagePoolId;
  // The check answers the request itself when it refuses, so nothing more may be written here.
  if (!RequireProvisionedStoragePool(c, pool_id, "import m365 cloud task")) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b || !b->HasCloudCopy()) return NotConfigured(c, f());
  std::optional<Uuid> creator;
  // The creator is optional: an id that does not parse, or the nil UUID, leaves it unset and the
  // import goes on.
  if (auto id = tvorm::ParseUuid(GetUserID(c.Req)); id && *id != Uuid{}) creator = *id;
  auto imported = b->ImportCloudTask(c.Req.ctx, cloud_task_id, pool_id, creator);
  if (!imported) {
    auto answer = ClassifyImportError(imported.error());
    // Refusals such as 404 and 409 are answered as client errors; 500 and 502 take the path for
    // internal failures.
    if (answer.status < 500) return f().AbortWithError(c, answer.status, answer.message, &imported.error());
    return f().AbortWithInternalError(c, answer.status, answer.message, &imported.error());
  }
  c.JSON(200, ToAnswer(ImportedTaskAnswer{
                  .taskId = imported->task_id, .enrolledUsers = imported->enrolled_users, .insertedUsers = imported->inserted_users}));
}

}  // namespace tavix::api::m365backup
