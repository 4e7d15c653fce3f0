// The task routes: create, list, read, change and delete a task; enable or disable its
// users; run or cancel backups; delete one user's backed-up data.
#include <algorithm>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "brevane/pkg/jsonwire/jsonwire.h"
#include "internal/api/errors.h"
#include "internal/api/m365backup/api.h"
#include "internal/api/m365backup/answers.h"
#include "internal/api/m365backup/requests.h"
#include "internal/api/m365backup/backend.h"
#include "internal/api/m365backup/browse_params.h"
#include "internal/api/m365backup/internal.h"
#include "internal/api/m365backup/schedule.h"
#include "pkg/tvorm/codec.h"
#include "settings_m365backups.pb.h"

namespace tavix::api::m365backup {

namespace json = boost::json;
namespace pb = ::tavix::drive::sysevent;

namespace {

// ---- request bodies ----

bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// The name and pool are plain strings because BindCreate refuses a body without them. Both ids
// stay optional, as either one is enough; the switches are off when the body does not mention
// them.
struct CreateRequest {
  std::string name;
  std::optional<std::string> application_id;
  std::optional<std::string> tenant_id;
  std::string storage_pool_id;
  std::string service = "drive";
  std::optional<ScheduleForm> schedule;
  std::optional<RetentionForm> retention;
  bool immutability = false;
  bool auto_enable = false;
  bool xqs_backup = false;
  bool encryption = false;
};

// A form member read: within its bounds.
template <typename T>
bool InBounds(const std::optional<T>& form) {
  // An absent form passes. T needs a CheckBounds overload, which the schedule and the retention
  // form have.
  return !form || CheckBounds(*form);
}

// Every refusal here is a bare nullopt, which the handler answers with "invalid request body" and
// no cause. Checks whose reason should reach the error belong in ValidateCreate.
std::optional<CreateRequest> BindCreate(const std::optional<json::value>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  CreateTaskReq q;
  // The order matters: the bounds are checked only after the members were read without error.
  if (!ReadMembersChecked(body->get_object(), q) || !InBounds(q.schedule) || !InBounds(q.retentionPolicy)) return std::nullopt;
  CreateRequest r;
  r.application_id = q.applicationId;
  r.tenant_id = q.tenantId;
  r.schedule = q.schedule;
  r.retention = q.retentionPolicy;
  const auto& name = q.name;
  const auto& pool = q.storagePoolId;
  const auto& service = q.service;
  // A name of spaces alone counts as missing, but an accepted name is kept as it came, with any
  // spaces around it.
  if (!name || Blank(*name) || !pool || Blank(*pool)) return std::nullopt;
  // An id may be left out but not sent blank, so a tenant that is present can be used as it is and
  // CreateTask looks one up only when it is absent.
  if (r.application_id && Blank(*r.application_id)) return std::nullopt;
  if (r.tenant_id && Blank(*r.tenant_id)) return std::nullopt;
  if (service && *service != "drive" && *service != "exchange") return std::nullopt;
  r.name = *name;
  r.storage_pool_id = *pool;
  // Without a service in the body the default "drive" stays.
  if (service) r.service = *service;
  r.immutability = q.immutabilityEnabled.value_or(false);
  r.auto_enable = q.autoEnableNewUsers.value_or(false);
  r.xqs_backup = q.xqsBackupEnabled.value_or(false);
  r.encryption = q.encryptionEnabled.value_or(false);
  return r;
}

pellix::Status ValidateCreate(const CreateRequest& r) {
  // CreateTask relies on this: when there is no tenant it reads application_id without checking it
  // again.
  if (!r.application_id && !r.tenant_id) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "at least one of applicationId or tenantId must be provided"));
  }
  if (auto st = ValidateSchedule(r.schedule); !st) return pellix::Fail(pellix::Wrapf(st.error(), "invalid schedule"));
  if (auto st = ValidateRetention(r.retention); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "invalid retention policy"));
  }
  return pellix::Ok();
}

// An empty optional means the stored value stays as it is, which differs from false for the
// switches. delete_xqs_data is an order for this one request and not a setting, so it is a plain
// bool.
struct PatchRequest {
  std::optional<std::string> name;
  std::optional<ScheduleForm> schedule;
  std::optional<RetentionForm> retention;
  std::optional<bool> immutability, auto_enable, xqs_backup, encryption;
  bool delete_xqs_data = false;
};

std::optional<PatchRequest> BindPatch(const std::optional<json::value>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  PatchTaskReq q;
  if (!ReadMembersChecked(body->get_object(), q) || !InBounds(q.schedule) || !InBounds(q.retentionPolicy)) return std::nullopt;
  // Tenant, storage pool and service are not carried over, so a change request cannot alter them.
  PatchRequest r;
  r.name = q.name;
  r.schedule = q.schedule;
  r.retention = q.retentionPolicy;
  r.immutability = q.immutabilityEnabled;
  r.auto_enable = q.autoEnableNewUsers;
  r.xqs_backup = q.xqsBackupEnabled;
  r.encryption = q.encryptionEnabled;
  // Leaving the name out is fine; sending a blank one is not.
  if (r.name && Blank(*r.name)) return std::nullopt;
  r.delete_xqs_data = q.deleteXqsData.value_or(false);
  return r;
}

// ---- answers ----

struct Expands {
  // Everything is off until asked for, so a plain request skips the queries behind these parts.
  bool last_backup_time = false, created_by = false, user_status_count = false, xqs_status_count = false, usage = false;
};

Expands QueryExpands(const tree::Context& c) {
  Expands e;
  // A missing parameter becomes an empty text, which yields one empty item that matches nothing.
  auto text = QueryValue(c, "expand").value_or("");
  std::size_t start = 0;
  // The comparison includes the size so that an empty last item is handled like any other. For
  // "usage" the end is 5, start becomes 6 and the loop stops.
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    // The view points into text, which lives until the method returns, so trimming copies nothing.
    std::string_view item(text.data() + start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Names are compared with their exact case. An unknown one is ignored without an error, and a
    // repeated one sets the same flag again.
    if (item == "lastBackupTime") e.last_backup_time = true;
    if (item == "createdBy") e.created_by = true;
    if (item == "userStatusCount") e.user_status_count = true;
    if (item == "xqsBackupStatusCount") e.xqs_status_count = true;
    if (item == "usage") e.usage = true;
    start = end + 1;
  }
  return e;
}

StatusCountAnswer StatusCounts(const m3::UserStatusCount& n) {
  // A count of 0 becomes an absent value, so the answer carries just the states that occur.
  auto put = [](std::int64_t v) { return v != 0 ? std::optional<std::int64_t>(v) : std::nullopt; };
  StatusCountAnswer o{.success = put(n.success),
                      .inProgress = put(n.in_progress),
                      .queued = put(n.queued),
                      .dataDeleting = put(n.data_deleting),
                      .partialSuccess = put(n.partial_success),
                      .cancelled = put(n.cancelled),
                      .noBackupYet = put(n.no_backup_yet),
                      .failed = std::nullopt};
  // Failures are a collection rather than a single number, so emptiness decides here instead of 0.
  if (!n.failed.empty()) o.failed = n.failed;
  return o;
}

RetentionAnswer RetentionOf(const RetentionForm& r) {
  RetentionAnswer o;
  o.keepCount.value = r.keep_count;
  o.keepDays.value = r.keep_days;
  o.advanced = r.advanced;
  return o;
}

MigrationStateAnswer MigrationOf(const m3::MigrationStateResponse& m) {
  MigrationStateAnswer o{.status = m.status, .progress = m.progress, .targetState = m.target_state, .eta = m.eta};
  if (m.started_at) o.startedAt = FormatSeconds(std::chrono::floor<std::chrono::microseconds>(*m.started_at));
  if (m.completed_at) o.completedAt = FormatSeconds(std::chrono::floor<std::chrono::microseconds>(*m.completed_at));
  o.lastError = m.last_error;
  return o;
}

// Turns the stored number back into the API's word, the reverse of the mapping in CreateTask: 1 is
// "drive" and 2 is "exchange". Only the first entry is looked at; an empty list or another number
// gives an empty text.
std::string ServiceName(const m3::M365BackupTask& t) {
  if (t.services.items.empty()) return {};
  if (t.services.items[0] == 1) return "drive";
  if (t.services.items[0] == 2) return "exchange";
  return {};
}

// What a task's answer shows beyond the row.
struct Extras {
  std::optional<m3::UserStatistics> statistics;
  std::optional<m3::MigrationStateResponse> migration;
  std::optional<m3::Time> last_backup;
  std::optional<TaskCreatorAnswer> created_by;
  std::optional<m3::UserStatusCount> status_count;
  std::optional<m3::UserStatusCount> xqs_status_count;
  std::optional<std::uint64_t> usage;
  std::string pause_reason;
  bool encryption_locked = false;
  // Starts as true so that a failed check reports the data as present instead of hiding it.
  bool has_xqs_data = true;
  bool xqs_data_deleting = false;
};

// Does no lookups of its own: what is not in the row must be in x beforehand. An optional left
// empty in x leaves its member of the answer unset.
TaskAnswer TaskRecord(const m3::M365BackupTask& t, const Extras& x) {
  const bool deleted = t.local_deleted_at.has_value();
  TaskAnswer o;
  o.id = tvorm::ToString(t.id);
  o.tenantId = t.tenant_id;
  o.name = t.name;
  o.storagePoolId = t.storage_pool_id;
  o.service = ServiceName(t);
  // A deleted task shows neither a schedule nor a next run, even if its row still holds a
  // schedule.
  if (!deleted) {
    o.schedule = ConfigToSchedule(t.schedule);
    if (auto next = t.NextTriggerTime()) o.nextTriggerTime = TimeText(*next);
  }
  if (auto r = PolicyToRetention(t.retention_policy)) o.retentionPolicy = RetentionOf(*r);
  o.immutabilityEnabled = t.immutability_enabled;
  o.autoEnableNewUsers = t.auto_enable_new_users;
  // The setting has two names: xqsBackupEnabled in the API is cloud_backup_enabled in the row.
  o.xqsBackupEnabled = t.cloud_backup_enabled;
  o.encryptionEnabled = !deleted && t.encryption_enabled;
  // Locked implies encrypted: the lock is shown only for a task that is not deleted and has
  // encryption on. A deleted task reports both as false, whatever its row says.
  o.encryptionLocked = !deleted && t.encryption_enabled && x.encryption_locked;
  if (x.migration) o.encryptionMigrationState = MigrationOf(*x.migration);
  if (x.statistics) {
    o.userStatistics = UserStatisticsAnswer{.enabledCount = x.statistics->enabled_count,
                                            .disabledCount = x.statistics->disabled_count,
                                            .neverEnabledCount = x.statistics->never_enabled_count};
  }
  if (x.status_count) o.userStatusCount = StatusCounts(*x.status_count);
  if (x.xqs_status_count) o.xqsBackupStatusCount = StatusCounts(*x.xqs_status_count);
  if (!x.pause_reason.empty()) o.pauseReason = x.pause_reason;
  o.usage = x.usage;
  o.createdAt = TimeText(t.created_at);
  if (x.last_backup) o.lastBackupTime = TimeText(*x.last_backup);
  o.createdBy = x.created_by;
  o.hasXqsData = x.has_xqs_data;
  o.xqsDataDeleting = x.xqs_data_deleting;
  o.localDeleted = deleted;
  return o;
}

boost::json::value TaskResponse(const m3::M365BackupTask& t, const Extras& x) {
  return pellix::http::router::ToAnswer(TaskRecord(t, x));
}

TaskCreatorAnswer CreatedBy(std::string_view id, const IdentityUser& u) {
  TaskCreatorAnswer o{.id = std::string(id)};
  if (!u.first_name.empty()) o.firstName = u.first_name;
  if (!u.last_name.empty()) o.lastName = u.last_name;
  // The name put together by Name() is the fallback when there is no stored full name. If that is
  // empty too, fullName stays unset.
  const std::string full = u.full_name.empty() ? u.Name() : u.full_name;
  if (!full.empty()) o.fullName = full;
  return o;
}

// M can be any event message with a user and a task under its data and ids for both under its
// panel data; a message without these fields does not compile.
template <typename M>
void ReportCloudEvent(m3::EventReporter& reporter, const Performer& who, const m3::M365BackupTask& t) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_user(who.name);
  m->mutable_data()->set_task(t.name);
  m->mutable_panel_data()->mutable_performedby()->set_id(who.id);
  m->mutable_panel_data()->mutable_backuptask()->set_id(tvorm::ToString(t.id));
  // The message is handed over to the reporter, so m must not be used after this line.
  reporter.Report(std::move(m));
}

}  // namespace

// ---- shared parts of the answers ----

namespace {

// Gathers the Extras of one request. It holds references to the API object, the backend and the
// context, so it must not outlive the handler that made it. The pause reasons are loaded once by
// Answerer and then looked up per task, so a list of tasks does not ask for them again each time.
struct TaskAnswerer {
  const M365BackupApi& api;
  Backend& b;
  tree::Context& c;
  std::map<std::string, std::string> paused;

  // Fills what every answer needs, deleted tasks included. No failure here ends the request.
  Extras Base(const m3::M365BackupTask& t) {
    Extras x;
    x.xqs_data_deleting = t.xqs_data_deleting_at.has_value();
    if (auto it = paused.find(tvorm::ToString(t.id)); it != paused.end()) x.pause_reason = it->second;
    auto has = b.HasXqsData(t.id);
    // A failed check is logged, and has_xqs_data keeps its default of true.
    if (!has) {
      api.log()->Warn("failed to check xqs data of task {}: {}, reporting it present", tvorm::ToString(t.id), has.error());
    } else {
      x.has_xqs_data = *has;
    }
    // The lock is asked for only when the answer can show it, matching the conditions in
    // TaskRecord.
    if (!t.local_deleted_at && t.encryption_enabled) x.encryption_locked = b.IsStoragePoolLocked(t.storage_pool_id);
    return x;
  }
  // The migration state of an open task; none when it cannot be opened or has none.
  void Migration(const std::string& id, Extras& x) {
    auto open = b.Open(id);
    if (!open) return;
    // Both failures, of opening and of reading the state, simply leave x.migration empty; nothing
    // is logged.
    if (auto st = (*open)->MigrationState(); st) x.migration = *st;
  }
  std::uint64_t Usage(const m3::M365BackupTask& t) {
    // Without a usage source the result is 0, so a caller that asked for usage gets a number and
    // not an absent member.
    return api.deps().task_usage ? api.deps().task_usage(c.Req.ctx, tvorm::ToString(t.id), t.storage_pool_id) : 0;
  }
  std::optional<TaskCreatorAnswer> Creator(const m3::M365BackupTask& t) {
    // No recorded creator, no identity source and a failed lookup all end the same way, with no
    // creator in the answer.
    if (!t.created_by_user_id || !api.deps().identity) return std::nullopt;
    const auto id = tvorm::ToString(*t.created_by_user_id);
    auto u = api.deps().identity(c.Req.ctx, id);
    if (!u) return std::nullopt;
    return CreatedBy(id, *u);
  }
};

TaskAnswerer Answerer(const M365BackupApi& api, Backend& b, tree::Context& c) {
  // The members are matched by position, and the references are bound here, so the order must
  // follow the struct.
  TaskAnswerer a{api, b, c, {}};
  if (api.deps().paused_reasons) a.paused = api.deps().paused_reasons(c.Req.ctx);
  return a;
}

}  // namespace

// Works from cheap checks to lasting changes: read the body, validate it, check the pool, find the
// tenant, build the task, store it, then report and answer. Nothing is stored before every
// conversion has succeeded.
void M365BackupApi::CreateTask(tree::Context& c) const {
  auto req = BindCreate(JSONBody(c));
  if (!req) return f().AbortWithError(c, 400, "invalid request body", nullptr);
  if (auto st = ValidateCreate(*req); !st) return f().AbortWithError(c, 400, "request body validation failed", &st.error());
  if (!RequireProvisionedStoragePool(c, req->storage_pool_id, "create m365 task")) return;

  // A request that names only the application takes the tenant of that application.
  std::string tenant = req->tenant_id.value_or("");
  if (tenant.empty()) {
    auto apps = B().ListApplications();
    // Failing to read the applications is a server error, while an application that is not in the
    // list below is the client's mistake and gives 400.
    if (!apps) return f().AbortWithInternalError(c, 500, "list m365 applications failed", &apps.error());
    auto it = std::find_if(apps->begin(), apps->end(),
                           [&](const m3::M365Application& a) { return a.application_id == *req->application_id; });
    if (it == apps->end()) {
      pellix::Error cause(fmt::format("no application {}", *req->application_id));
      return f().AbortWithError(c, 400, "request body validation failed", &cause);
    }
    tenant = it->tenant_id;
  }

  m3::M365BackupTask task;
  task.name = req->name;
  task.tenant_id = tenant;
  task.storage_pool_id = req->storage_pool_id;
  // Stores the service as a number in a list of one, which ServiceName reads back for the answer.
  task.services.items = {req->service == "exchange" ? 2 : 1};
  task.immutability_enabled = req->immutability;
  task.auto_enable_new_users = req->auto_enable;
  task.cloud_backup_enabled = req->xqs_backup;
  task.encryption_enabled = req->encryption;
  auto login = brevane::service::http::auth::tavos::UserOf(c.Req);
  // A login id that is no UUID, or is the nil UUID, leaves the creator unset instead of stopping
  // the request.
  if (auto id = tvorm::ParseUuid(login.UniqueID); id && *id != m3::Uuid{}) task.created_by_user_id = *id;
  if (req->schedule) {
    // ValidateSchedule passing does not mean this succeeds: "9:00" and "09:00" share the hour 9
    // and pass there, but the conversion sees a window of no length and refuses it.
    auto s = ScheduleToConfig(*req->schedule);
    if (!s) return f().AbortWithError(c, 400, "invalid schedule", &s.error());
    // The value is itself optional: a disabled schedule is stored as no schedule at all, so its
    // times and days are not kept.
    task.schedule = *s;
  }
  if (req->retention) {
    auto p = RetentionToPolicy(*req->retention);
    if (!p) return f().AbortWithError(c, 400, "invalid retention policy", &p.error());
    task.retention_policy = *p;
  }
  if (auto st = B().CreateTask(c.Req.ctx, task); !st) {
    return f().AbortWithInternalError(c, 500, "create m365 backup task failed", &st.error());
  }
  // The event is reported only after the task was stored. An unknown performer skips the event but
  // does not fail the request.
  if (deps_.events) {
    if (auto who = EventPerformer(c)) {
      m3::ReportM365BackupTaskCreated(*deps_.events, who->id, who->name, tvorm::ToString(task.id), task.name);
    }
  }
  auto a = Answerer(*this, B(), c);
  auto x = a.Base(task);
  a.Migration(tvorm::ToString(task.id), x);
  c.JSON(200, TaskResponse(task, x));
}

// Runs the status and last-backup queries once for the whole list and then joins the results to
// the tasks by id. Pause reasons and creators are shared between tasks as well, while the
// migration state and usage are looked up task by task.
void M365BackupApi::GetTasks(tree::Context& c) const {
  const auto ex = QueryExpands(c);
  auto tasks = B().ListTasks(true);
  if (!tasks) return f().AbortWithInternalError(c, 500, "list m365 backup tasks failed", &tasks.error());
  std::vector<m3::Uuid> ids, cloud_ids;
  for (const auto& t : *tasks) {
    ids.push_back(t.id);
    // Tasks with the cloud backup off are kept out of the second status query; the loop below
    // skips them for the same reason.
    if (t.cloud_backup_enabled) cloud_ids.push_back(t.id);
  }
  std::map<std::string, m3::Time> last;
  // Failing here ends the whole request with 500, unlike the status counts below, which are left
  // out with a warning.
  if (ex.last_backup_time) {
    auto got = B().GetLastBackupTime({});
    if (!got) return f().AbortWithInternalError(c, 500, "failed to query last backup times", &got.error());
    last = std::move(*got);
  }
  std::map<std::string, m3::UserStatusCount> counts, xqs_counts;
  bool have_counts = false, have_xqs = false;
  if (ex.user_status_count) {
    auto got = B().GetUserStatusCount(ids);
    if (!got) {
      log()->Warn("failed to get user status counts: {}", got.error());
    } else {
      counts = std::move(*got);
      have_counts = true;
    }
  }
  if (ex.xqs_status_count) {
    auto got = B().GetCloudBackupStatusCount(cloud_ids);
    if (!got) {
      log()->Warn("failed to get XQS backup user status counts: {}", got.error());
    } else {
      xqs_counts = std::move(*got);
      have_xqs = true;
    }
  }
  // Remembers creators by user id, so ten tasks of one user need one lookup. The value is optional
  // so that a failed lookup is remembered too and not tried again for the next task.
  std::map<std::string, std::optional<TaskCreatorAnswer>> creators;
  auto a = Answerer(*this, B(), c);
  TasksAnswer out;
  for (const auto& t : *tasks) {
    const std::string id = tvorm::ToString(t.id);
    auto x = a.Base(t);
    // A deleted task gets only the basic part; it is not opened, and the expansions do not apply
    // to it.
    if (!t.local_deleted_at) {
      a.Migration(id, x);
      if (auto it = last.find(id); it != last.end()) x.last_backup = it->second;
      if (ex.created_by && t.created_by_user_id) {
        const auto cid = tvorm::ToString(*t.created_by_user_id);
        if (!creators.contains(cid)) creators[cid] = a.Creator(t);
        x.created_by = creators[cid];
      }
      if (have_counts) {
        if (auto it = counts.find(id); it != counts.end()) x.status_count = it->second;
      }
      if (have_xqs && t.cloud_backup_enabled) {
        if (auto it = xqs_counts.find(id); it != xqs_counts.end()) x.xqs_status_count = it->second;
      }
      if (ex.usage) x.usage = a.Usage(t);
    }
    out.tasks.push_back(TaskRecord(t, x));
  }
  c.JSON(200, pellix::http::router::ToAnswer(out));
}

// Answers with as much as could be gathered: once the row is read, a task that cannot be opened or
// counted still gives 200 with fewer members. A failed query of the last backup time is the
// exception and gives 500.
void M365BackupApi::GetTask(tree::Context& c) const {
  const auto ex = QueryExpands(c);
  const std::string id = c.Param("taskId");
  auto task = B().GetTask(id, true);
  if (!task) {
    if (pellix::Is(task.error(), m3::kErrTaskNotFound)) return f().AbortWithError(c, 404, "task not found", &task.error());
    return f().AbortWithInternalError(c, 500, "get m365 backup task failed", &task.error());
  }
  auto a = Answerer(*this, B(), c);
  auto x = a.Base(*task);
  // A deleted task is answered from its row and the basic part, before any attempt to open it.
  if (task->local_deleted_at) return c.JSON(200, TaskResponse(*task, x));
  auto open = B().Open(id);
  if (!open) {
    log()->Warn("failed to open task for statistics: {}", open.error());
    // Leaves before the expansions, so a task that cannot be opened shows none of them, even if
    // they were asked for.
    return c.JSON(200, TaskResponse(*task, x));
  }
  if (auto st = (*open)->MigrationState(); st) x.migration = *st;
  auto stats = (*open)->GetUserStatistics();
  if (!stats) {
    log()->Warn("failed to get user statistics for task {}: {}", id, stats.error());
    // The migration state was set above and is still in this answer; the statistics and the
    // expansions are missing.
    return c.JSON(200, TaskResponse(*task, x));
  }
  x.statistics = *stats;
  if (ex.last_backup_time) {
    auto got = B().GetLastBackupTime({task->id});
    if (!got) return f().AbortWithInternalError(c, 500, "failed to query last backup time", &got.error());
    if (auto it = got->find(id); it != got->end()) x.last_backup = it->second;
  }
  if (ex.created_by) x.created_by = a.Creator(*task);
  if (ex.user_status_count) {
    auto got = B().GetUserStatusCount({task->id});
    if (!got) {
      log()->Warn("failed to get user status count for task {}: {}", id, got.error());
    } else {
      auto it = got->find(id);
      // No entry for the task counts as a status count with nothing in it, so the member is
      // present. GetTasks leaves it out in the same case.
      x.status_count = it != got->end() ? it->second : m3::UserStatusCount{};
    }
  }
  if (ex.xqs_status_count && task->cloud_backup_enabled) {
    auto got = B().GetCloudBackupStatusCount({task->id});
    if (!got) {
      log()->Warn("failed to get XQS backup user status count for task {}: {}", id, got.error());
    } else {
      auto it = got->find(id);
      x.xqs_status_count = it != got->end() ? it->second : m3::UserStatusCount{};
    }
  }
  if (ex.usage) x.usage = a.Usage(*task);
  c.JSON(200, TaskResponse(*task, x));
}

// Validates the forms before it reads the task, lays the members that were sent over the stored
// row, and saves the row as a whole. Events and the answer follow only after the save succeeded.
void M365BackupApi::UpdateTask(tree::Context& c) const {
  auto req = BindPatch(JSONBody(c));
  if (!req) return f().AbortWithError(c, 400, "invalid request body", nullptr);
  if (auto st = ValidateSchedule(req->schedule); !st) return f().AbortWithError(c, 400, "invalid request body", &st.error());
  if (auto st = ValidateRetention(req->retention); !st) {
    return f().AbortWithError(c, 400, "invalid request body", &st.error());
  }
  const std::string id = c.Param("taskId");
  auto task = B().GetTask(id, false);
  if (!task) {
    if (pellix::Is(task.error(), m3::kErrTaskNotFound)) return f().AbortWithError(c, 404, "task not found", &task.error());
    return f().AbortWithInternalError(c, 500, "get m365 backup task failed", &task.error());
  }
  // Must be read before the new values are laid over the row; afterwards a switch-off could not be
  // told from a backup that was already off.
  const bool cloud_was_on = task->cloud_backup_enabled;
  if (req->name) task->name = *req->name;
  if (req->schedule) {
    auto s = ScheduleToConfig(*req->schedule);
    if (!s) return f().AbortWithError(c, 400, "invalid schedule", &s.error());
    // A disabled schedule converts to nullopt and so clears the stored one, whereas a body without
    // a schedule leaves it alone.
    task->schedule = *s;
  }
  if (req->retention) {
    auto p = RetentionToPolicy(*req->retention);
    if (!p) return f().AbortWithError(c, 400, "invalid retention policy", &p.error());
    // The policy is replaced as a whole, not merged: sending keepDays 30 over a stored count of 4
    // leaves no count.
    task->retention_policy = *p;
  }
  if (req->immutability) task->immutability_enabled = *req->immutability;
  if (req->auto_enable) task->auto_enable_new_users = *req->auto_enable;
  if (req->xqs_backup) task->cloud_backup_enabled = *req->xqs_backup;
  if (req->encryption) task->encryption_enabled = *req->encryption;

  // The change goes on when the client leaves: it may wait for the migration slot.
  auto result = B().UpdateTask(pellix::Context::Background(), *task, req->delete_xqs_data);
  if (!result) {
    // A locked pool is something the user can resolve, so it gets its own answer instead of the
    // general 500.
    if (pellix::Is(result.error(), m3::kErrStoragePoolIsLocked)) {
      AbortWithStoragePoolLocked(c, task->storage_pool_id,
                                 "Storage pool is locked. Please unlock it first to change encryption settings.");
      return;
    }
    return f().AbortWithInternalError(c, 500, "update m365 backup task failed", &result.error());
  }
  // Looked up once, outside the check for an event reporter, because the migration below needs it
  // as well.
  const auto who = EventPerformer(c);
  if (who && deps_.events) {
    m3::ReportM365BackupTaskUpdated(*deps_.events, who->id, who->name, tvorm::ToString(task->id), task->name);
    // One cloud event at most is reported: switched off with its data deleted, switched off with
    // the data kept, or data deleted without a switch-off. The last also covers a backup that was
    // off before this request. The general update event goes out in each case.
    const bool switched_off = cloud_was_on && !task->cloud_backup_enabled;
    if (switched_off && req->delete_xqs_data) {
      ReportCloudEvent<pb::M365SecondaryBackupTurnedOffCloudBackupsDeletedV1>(*deps_.events, *who, *task);
    } else if (switched_off) {
      ReportCloudEvent<pb::M365SecondaryBackupTurnedOffV1>(*deps_.events, *who, *task);
    } else if (req->delete_xqs_data) {
      ReportCloudEvent<pb::M365CloudBackupDataDeletedV1>(*deps_.events, *who, *task);
    }
  }
  // Results are present only when this change started a migration. An unknown user costs a
  // warning, but the migration is still handed on to be followed, with who left empty.
  if (auto results = result->migration_result) {
    if (!who) {
      log()->Warn("migration started but audit event skipped: failed to get admin user: {}", "the acting user is unknown");
    }
    ReportMigrationWhenDone(std::move(results), result->target_encrypted, who);
  }
  auto a = Answerer(*this, B(), c);
  auto x = a.Base(*task);
  // The row was read before the deletion was asked for, so its own mark may not show it yet; the
  // request's flag fills that gap.
  x.xqs_data_deleting = x.xqs_data_deleting || req->delete_xqs_data;
  a.Migration(id, x);
  c.JSON(200, TaskResponse(*task, x));
}

void M365BackupApi::DeleteTask(tree::Context& c) const {
  bool delete_xqs = false;
  if (auto v = QueryValue(c, "deleteXqsData"); v && !v->empty()) {
    // The value must match one of these spellings exactly: "tRUE" or "yes" gives 400 before
    // anything is touched. A missing or empty parameter means the cloud data is not to be deleted.
    if (*v == "true" || *v == "1" || *v == "t" || *v == "T" || *v == "TRUE" || *v == "True") {
      delete_xqs = true;
    } else if (*v == "false" || *v == "0" || *v == "f" || *v == "F" || *v == "FALSE" || *v == "False") {
      delete_xqs = false;
    } else {
      return f().AbortWithError(c, 400, "invalid deleteXqsData", nullptr);
    }
  }
  const std::string id = c.Param("taskId");
  log()->Info("deleting m365 backup task: {}", id);
  // Read before the deletion because the events and the last log line need the name and tenant of
  // the task.
  auto task = B().GetTask(id, true);
  if (!task) {
    if (pellix::Is(task.error(), m3::kErrTaskNotFound)) return f().AbortWithError(c, 404, "task not found", &task.error());
    return f().AbortWithInternalError(c, 500, "get m365 backup task failed", &task.error());
  }
  // The restore is cancelled before the deletion starts, and stays cancelled if the deletion then
  // fails.
  B().CancelCloudRestore(id);
  auto outcome = B().DeleteTask(id, delete_xqs);
  if (!outcome) return f().AbortWithInternalError(c, 500, "delete m365 backup task failed", &outcome.error());
  if (deps_.events) {
    if (auto who = EventPerformer(c)) {
      // The event follows the outcome the backend reports and not the request's flag, so it tells
      // what happened to the cloud data rather than what was asked.
      switch (*outcome) {
        case svc::XQSDataOutcome::kKept:
          ReportCloudEvent<pb::M365BackupTaskDeletedCloudBackupsKeptV1>(*deps_.events, *who, *task);
          break;
        case svc::XQSDataOutcome::kDeleting:
          ReportCloudEvent<pb::M365BackupTaskDeletedCloudBackupsDeletedV1>(*deps_.events, *who, *task);
          break;
        case svc::XQSDataOutcome::kAbsent:
          m3::ReportM365BackupTaskDeleted(*deps_.events, who->id, who->name, id, task->name);
          break;
      }
    }
  }
  c.Resp.WriteHeader(204);
  c.Abort();
  log()->Info("m365 backup task deleted successfully: {} (tenant: {})", id, task->tenant_id);
}

// Enables first and disables after, as separate steps without a rollback: if disabling fails, the
// answer is 500 but the users enabled before it stay enabled. A body that names nobody changes
// nothing and still gives 204.
void M365BackupApi::UpdateTaskUserBackups(tree::Context& c) const {
  auto body = JSONBody(c);
  if (!body || !body->is_object()) return f().AbortWithError(c, 400, "invalid request body", nullptr);
  TaskUserBackupsReq q;
  if (!ReadMembersChecked(body->get_object(), q)) return f().AbortWithError(c, 400, "invalid request body", nullptr);
  const auto& all = q.enableAllUsers;
  const auto& enable = q.enableUsers;
  const auto& disable = q.disableUsers;
  auto open = B().Open(c.Param("taskId"));
  if (!open && HandleOpenTaskError(c, &open.error())) return;
  if (all.value_or(false)) {
    // An empty list stands for every user here. enableAllUsers also wins over enableUsers, whose
    // names are then not used.
    if (auto st = (*open)->EnableUsers({}); !st) return f().AbortWithInternalError(c, 500, "enable all users failed", &st.error());
  } else if (!enable.empty()) {
    // Reached only with names in the list. Without that condition an empty enableUsers would be
    // passed on and mean all users.
    if (auto st = (*open)->EnableUsers(enable); !st) return f().AbortWithInternalError(c, 500, "enable users failed", &st.error());
  }
  if (!disable.empty()) {
    // Runs after enabling, so enableAllUsers together with disableUsers can express "everyone
    // except these".
    if (auto st = (*open)->DisableUsers(disable); !st) return f().AbortWithInternalError(c, 500, "disable users failed", &st.error());
  }
  c.Resp.WriteHeader(204);
  c.Abort();
}

namespace {

// {"userIds": [...]} or an empty body; nullopt when it cannot be read.
std::optional<std::vector<std::string>> BindOptionalUserIDs(tree::Context& c) {
  auto body = OptionalJSONBody(c);
  if (!body) return std::nullopt;
  // An empty body is valid and gives an empty list, which differs from nullopt, the sign of a body
  // that cannot be read.
  if (body->is_null()) return std::vector<std::string>();
  BackupRunReq q;
  if (!body->is_object() || !ReadMembersChecked(body->get_object(), q)) return std::nullopt;
  // The move is spelled out because a member of a local object is not moved on return by itself.
  return std::move(q.userIds);
}

// Runs or cancels backups of the task: of the listed users, or of the whole task.
void BackupRunOrCancel(const M365BackupApi& api, Backend& b, tree::Context& c, bool run) {
  // The body is read before the task is opened, so a malformed request is refused without touching
  // the task.
  auto ids = BindOptionalUserIDs(c);
  if (!ids) return api.f().AbortWithError(c, 400, "invalid request body", nullptr);
  auto open = b.Open(c.Param("taskId"));
  if (!open && api.HandleOpenTaskError(c, &open.error())) return;
  auto& t = **open;
  // An empty list means the whole task, so {"userIds": []} acts just like an empty body.
  const bool users = !ids->empty();
  // Two choices give four calls: run or cancel, each for the listed users or for the task. The
  // messages below are picked by the same two conditions and must stay in step with them.
  auto st = run ? (users ? t.TriggerUserBackup(*ids) : t.TriggerBackup())
                : (users ? t.CancelUserBackup(*ids) : t.CancelTaskBackup());
  if (!st) {
    const char* what = run ? (users ? "trigger user backup failed" : "trigger task backup failed")
                           : (users ? "cancel user backup failed" : "cancel task backup failed");
    return api.f().AbortWithInternalError(c, 500, what, &st.error());
  }
  c.Resp.WriteHeader(204);
  c.Abort();
}

}  // namespace

void M365BackupApi::TriggerTaskBackup(tree::Context& c) const { BackupRunOrCancel(*this, B(), c, true); }

void M365BackupApi::CancelTaskBackup(tree::Context& c) const { BackupRunOrCancel(*this, B(), c, false); }

// The deletion is only started here, so 204 means it was accepted and not that the data is already
// gone.
void M365BackupApi::DeleteTaskUserData(tree::Context& c) const {
  const std::string task_id = c.Param("taskId");
  const std::string user_id = c.Param("userId");
  // Both ids are checked before the task is opened, so an empty user id cannot reach the deletion.
  if (task_id.empty() || user_id.empty()) return f().AbortWithError(c, 400, "taskId and userId required", nullptr);
  auto open = B().Open(task_id);
  if (!open && HandleOpenTaskError(c, &open.error())) return;
  if (auto st = (*open)->TriggerUserDataDeletion(c.Req.ctx, user_id); !st) {
    return f().AbortWithInternalError(c, 500, "initiate data deletion failed", &st.error());
  }
  c.Resp.WriteHeader(204);
  c.Abort();
}

}  // namespace tavix::api::m365backup
