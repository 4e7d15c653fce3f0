// The task-user and tenant-user listings (with a change feed by delta token) and the
// error-list download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <random>
#include <set>

#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "brevane/application/config.h"
#include "brevane/pkg/jsonwire/jsonwire.h"
#include "internal/api/m365backup/api.h"
#include "internal/api/m365backup/backend.h"
#include "internal/api/m365backup/answers.h"
#include "internal/api/m365backup/browse_params.h"
#include "internal/api/m365backup/internal.h"
#include "internal/api/m365backup/users.h"
#include "internal/xqsbackup/browse.h"
#include "pellix/fileio/fd.h"
#include "pellix/http/servecontent.h"
#include "pkg/protect/m365backup/errcode.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::m365backup {

namespace json = boost::json;

// ---- task users ----

std::string AggregateUserStatus(const std::vector<m3::BackupState>& states) {
  using m3::Status;
  if (states.empty()) return "no-backup-yet";
  auto any = [&](auto pred) { return std::any_of(states.begin(), states.end(), pred); };
  if (any([](const auto& s) { return s.status == Status::kInProgress; })) return "in-progress";
  if (!any([](const auto& s) { return s.last_backup_time.has_value(); })) return "no-backup-yet";
  if (any([](const auto& s) { return s.status == Status::kFailed; })) {
    return any([](const auto& s) { return s.status == Status::kSucceeded; }) ? "partially-successful" : "failed";
  }
  if (any([](const auto& s) { return s.last_error == m3::kErrCodeCancelled; })) return "partially-successful";
  if (any([](const auto& s) { return s.status == Status::kSucceeded; })) return "successful";
  if (any([](const auto& s) { return s.trigger_priority != 0; })) return "waiting";
  if (any([](const auto& s) { return s.data_deleting; })) return "data-deleting";
  return "successful";
}

namespace {

TaskUserAnswer TaskUserRecord(const svc::UserWithStates& u, const std::optional<m3::Time>& next_run) {
  TaskUserAnswer o{.id = u.user.user_id, .name = u.user.display_name, .email = u.user.user_principal_name};
  const bool enabled = std::any_of(u.states.begin(), u.states.end(), [](const auto& s) { return s.enabled; });
  if (!enabled) {
    o.status = "no-backup-yet";
    o.enabled = false;
    return o;
  }
  std::optional<m3::Time> last;
  std::int64_t items = 0;
  std::string error;
  for (const auto& s : u.states) {
    if (s.last_backup_time && (!last || *s.last_backup_time > *last)) last = s.last_backup_time;
    items += s.item_count;
    if (!s.last_error.Empty() && (error.empty() || error == m3::kErrCodeCancelled.String())) error = s.last_error.String();
  }
  o.status = AggregateUserStatus(u.states);
  o.enabled = true;
  if (!error.empty()) o.errorCode.value = error;
  o.backupItemCount = items;
  o.dataSize = 0;
  if (last) o.lastBackup.value = TimeText(*last);
  if (next_run) o.nextBackup.value = TimeText(*next_run);
  return o;
}

}  // namespace

void M365BackupApi::GetTaskUsers(tree::Context& c) const {
  auto data = B().GetTaskUsersWithStates(c.Req.ctx, c.Param("taskId"));
  if (!data) return f().AbortWithInternalError(c, 500, "get task users failed", &data.error());
  TaskUsersAnswer out;
  for (const auto& u : data->users) out.data.push_back(TaskUserRecord(u, data->next_trigger_time));
  c.JSON(200, pellix::http::router::ToAnswer(out));
}

// ---- tenant users ----

namespace {

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

std::optional<int> ParseInt(std::string_view v) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string Trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The state name of a user's backup state in a task of the tenant listing.
std::string StateName(const m3::BackupState& s) {
  using m3::Status;
  if (s.data_deleting) return "dataDeleting";
  if (s.trigger_priority != 0) return "queued";
  if (s.status == Status::kSucceeded && s.last_error == m3::kErrCodeCancelled) return "partialSuccess";
  if (s.status == Status::kSucceeded && s.error_count == 0) return "success";
  if (s.status == Status::kInProgress) return "inProgress";
  if (s.status == Status::kSucceeded && s.error_count > 0) return "partialSuccess";
  if (s.status == Status::kFailed && s.last_error == m3::kErrCodeUnlicensed) return "unlicensed";
  if (s.status == Status::kFailed) return "failed";
  if (s.status == Status::kIdle) return "noBackupYet";
  return "unknown";
}

}  // namespace

pellix::Result<std::pair<std::string, bool>> ParseTenantUserOrder(std::string_view text) {
  std::string t = Trimmed(text);
  std::string key = t, dir;
  if (auto colon = t.find(':'); colon != std::string::npos) {
    key = Trimmed(t.substr(0, colon));
    dir = Trimmed(t.substr(colon + 1));
  }
  std::string lower;
  for (char ch : dir) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  const bool desc = lower == "desc";
  static const std::set<std::string, std::less<>> keys{"", "email", "name", "status", "task", "nextBackupTime"};
  if (!keys.contains(key)) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("orderBy {:?}", key)));
  return std::pair{key, desc};
}

void M365BackupApi::GetTenantUsers(tree::Context& c) const {
  const std::string tenant = c.Param("tenantID");
  TenantUserQuery q;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const auto token = QueryValue(c, "deltaToken");
  const bool with_token = token && !token->empty();
  if (!with_token) {
    auto text = [&](std::string_view key, std::string& out) {
      if (auto v = QueryValue(c, key); v && !v->empty()) out = *v;
    };
    bool ok = true;
    auto flag = [&](std::string_view key, bool& out) {
      if (auto v = QueryValue(c, key); v && !v->empty()) {
        auto b = ParseBool(*v);
        if (!b) ok = false;
        out = b.value_or(false);
      }
    };
    auto number = [&](std::string_view key, int& out) {
      if (auto v = QueryValue(c, key); v && !v->empty()) {
        auto n = ParseInt(*v);
        if (!n) ok = false;
        out = n.value_or(0);
      }
    };
    flag("sync", q.sync);
    flag("delta", q.delta);
    text("taskId", q.task_id);
    text("storagePoolId", q.storage_pool_id);
    text("status", q.status);
    text("taskAssignment", q.task_assignment);
    text("deleted", q.deleted);
    text("keyword", q.keyword);
    text("orderBy", q.order_by);
    number("offset", q.offset);
    number("limit", q.limit);
    if (!ok) return f().AbortWithError(c, 400, "invalid query parameters", nullptr);
    if (q.delta) {
      auto v = B().GetMaxUserChangeVersion(c.Req.ctx);
      if (!v) return f().AbortWithInternalError(c, 500, "query max version failed", &v.error());
      q.delta_version = *v;
    }
  } else {
    auto decoded = DecodeDeltaToken(*token);
    if (!decoded) return f().AbortWithError(c, 400, "invalid deltaToken", &decoded.error());
    q = std::move(*decoded);
    q.sync = false;  // a token never asks for a directory synchronisation
    if (auto w = QueryValue(c, "deltaWait"); w && !w->empty()) {
      auto d = brevane::application::ParseDuration(*w);
      if (!d) return f().AbortWithError(c, 400, "invalid deltaWait format", &d.error());
      if (*d < std::chrono::seconds(10) || *d > std::chrono::seconds(120)) {
        return f().AbortWithError(c, 400, "invalid deltaWait parameter", nullptr);
      }
      deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*d);
    }
  }
  // Also a decoded token's page: the token comes back from the client.
  if (q.offset < 0 || q.limit < 0 || q.limit > kMaxPageLimit) {
    return f().AbortWithError(c, 400, "invalid query parameters", nullptr);
  }
  if (q.sync) {
    if (auto st = B().SyncTenantUsers(c.Req.ctx, tenant); !st) {
      log()->Warn("user sync failed for tenant {}: {}", tenant, st.error());
    }
  }
  auto query = B().NewTenantUserQuery(tenant);
  if (!q.task_id.empty()) query.WithTaskIDs({q.task_id});
  if (!q.storage_pool_id.empty()) query.WithStoragePoolIDs(SplitComma(q.storage_pool_id));
  if (!q.status.empty()) query.WithStatuses(SplitComma(q.status));
  if (q.task_assignment == "assigned") {
    query.WithTaskAssignedOnly();
  } else if (q.task_assignment == "unassigned") {
    query.WithTaskUnassignedOnly();
  } else if (q.task_assignment != "all") {
    return f().AbortWithError(c, 400, "invalid taskAssignment value", nullptr);
  }
  if (q.deleted == "active") query.WithActiveUsersOnly();
  if (q.deleted == "deleted") query.WithDeletedUsersOnly();
  if (!q.keyword.empty()) query.WithKeyword(q.keyword);
  auto order = ParseTenantUserOrder(q.order_by);
  if (!order) return f().AbortWithError(c, 400, "invalid orderBy", &order.error());
  const auto& [key, desc] = *order;
  if (key == "email") query.WithOrderByEmail();
  if (key == "name") query.WithOrderByName();
  if (key == "status") query.WithOrderByStatus();
  if (key == "task") query.WithOrderByTask();
  if (key == "nextBackupTime") query.WithOrderByNextBackupTime();
  if (desc && !key.empty()) query.WithDesc();
  query.WithOffset(q.offset).WithLimit(q.limit);
  if (with_token) query.WithDelta(q.delta_version);

  auto page = query.Execute(c.Req.ctx);
  if (!page) return f().AbortWithInternalError(c, 500, "query users failed", &page.error());
  if (deadline) {
    std::mt19937_64 rng(std::random_device{}());
    std::uniform_int_distribution<int> wait_ms(1000, 1999);
    while (page->users.empty() && std::chrono::steady_clock::now() < *deadline) {
      if (!c.Req.ctx.SleepFor(std::chrono::milliseconds(wait_ms(rng)))) return c.Abort();  // the client left
      page = query.Execute(c.Req.ctx);
      if (!page) return f().AbortWithInternalError(c, 500, "poll query failed", &page.error());
    }
  }

  // The cloud states of the page: one read per task.
  std::map<std::string, std::vector<std::string>> users_by_task;
  for (const auto& u : page->users) {
    for (const auto& t : u.backup_states) users_by_task[t.task_id].push_back(u.user.user_id);
  }
  std::map<std::string, m3::CloudBackupState> cloud;
  for (const auto& [task_id, ids] : users_by_task) {
    auto id = tvorm::ParseUuid(task_id);
    if (!id) {
      log()->Warn("failed to parse task ID {} for cloud backup state lookup: {}", task_id, id.error());
      continue;
    }
    auto states = B().GetCloudBackupStatesForUsers(*id, m3::EntityType::kUser, ids);
    if (!states) {
      log()->Warn("failed to get cloud backup states for task {}: {}", task_id, states.error());
      continue;
    }
    for (auto& [user, state] : *states) cloud[task_id + ":" + user] = std::move(state);
  }

  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  TenantUsersAnswer out;
  for (const auto& u : page->users) {
    TenantUserAnswer o{.id = u.user.user_id, .name = u.user.display_name, .email = u.user.user_principal_name};
    if (u.user.deleted) o.deleted = true;
    std::vector<TenantUserTaskAnswer> tasks;
    for (const auto& t : u.backup_states) {
      TenantUserTaskAnswer e{.id = t.task_id, .name = t.task_name};
      if (!t.local_deleted) {
        const auto& s = t.backup_state;
        TenantUserBackupStatusAnswer b{.status = StateName(s), .enabled = s.enabled};
        if (b.status == "partialSuccess" && !s.error_file_path.empty()) {
          b.errorListPath.value = fmt::format("{}/{}-{}.log", t.task_id, u.user.user_id, m3::String(s.service));
        }
        if (!s.last_error.Empty()) b.errorCode.value = s.last_error.String();
        b.backupItemCount = s.item_count;
        b.dataSize = s.total_size;
        if (s.last_backup_time) b.lastBackup.value = TimeText(*s.last_backup_time);
        if (s.enabled && t.next_backup_time) b.nextBackup.value = TimeText(*t.next_backup_time);
        e.backupStatus = std::move(b);
      }
      if (auto it = cloud.find(t.task_id + ":" + u.user.user_id); it != cloud.end()) {
        const auto& cs = it->second;
        std::string status;
        if (cs.data_deleting_at) {
          status = "dataDeleting";
        } else {
          switch (cs.status) {
            case m3::Status::kIdle: status = "scheduled"; break;
            case m3::Status::kInProgress:
            case m3::Status::kWaitingResume: status = "inProgress"; break;
            case m3::Status::kSucceeded: status = "success"; break;
            case m3::Status::kFailed: status = "failed"; break;
          }
        }
        auto id = tvorm::ParseUuid(t.task_id);
        auto progress = id ? B().CloudSyncProgress(*id, m3::EntityType::kUser, u.user.user_id, cs.service, now)
                           : svc::SyncProgress{};
        TenantUserCloudStatusAnswer x{.status = status,
                                      .backupItemCount = cs.item_count,
                                      .totalItemCount = cs.total_item_count,
                                      .errorCode = cs.last_error.String()};
        if (cs.status == m3::Status::kInProgress && progress.eta_seconds > 0) x.eta.value = progress.eta_seconds;
        if (!progress.oldest_item.empty()) x.currentItems = std::vector<CurrentItemAnswer>{{.name = progress.oldest_item}};
        e.xqsBackupStatus = std::move(x);
      }
      e.localDeleted = t.local_deleted;
      tasks.push_back(std::move(e));
    }
    if (!tasks.empty()) o.tasks = std::move(tasks);
    out.users.push_back(std::move(o));
  }

  if (!with_token) out.count = page->total;
  if (q.delta) {
    TenantUserQuery next = q;
    next.sync = false;
    next.order_by.clear();
    next.offset = 0;
    if (with_token && !page->users.empty()) next.delta_version = page->users.back().user.change_version;
    out.deltaToken = EncodeDeltaToken(next);
  }
  c.JSON(200, pellix::http::router::ToAnswer(out));
}

std::string EncodeDeltaToken(const TenantUserQuery& q) { return EncodeCursorToken(json::value_from(q)); }

pellix::Result<TenantUserQuery> DecodeDeltaToken(std::string_view token) {
  PX_ASSIGN_OR_RETURN(auto record, DecodeCursorToken(token));
  return brevane::jsonwire::Decode<TenantUserQuery>(record);
}

// ---- error lists ----

std::string ErrorListName(std::string_view display_name, m3::Time completed) {
  return fmt::format("M365_Backup_{}_{:%b-%d-%Y_%H-%M-%S}.log", display_name,
                     std::chrono::floor<std::chrono::seconds>(completed));
}

void M365BackupApi::GetErrorList(tree::Context& c) const {
  std::string path = c.Param("errorListPath");
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) return f().AbortWithError(c, 400, "missing errorListPath", nullptr);
  if (path.size() > 256) return f().AbortWithError(c, 400, "errorListPath too long", nullptr);
  auto file = B().GetErrorListByPath(c.Req.ctx, path);
  if (!file) {
    const auto& e = file.error();
    if (pellix::Is(e, svc::kErrInvalidErrorListPath)) return f().AbortWithError(c, 400, "invalid errorListPath", &e);
    if (pellix::KindOf(e) == pellix::Kind::kNotFound) return f().AbortWithError(c, 404, "no error file available", &e);
    return f().AbortWithInternalError(c, 500, "get error file failed", &e);
  }
  // The list is the backup core's own file: opened without following a link in its place.
  pellix::fileio::UniqueFd fd(::open(file->file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    const int err = errno;
    pellix::Error cause(fmt::format("open {}: {}", file->file_path, std::strerror(err)));
    if (err == ENOENT) {
      log()->Warn("error file missing on disk for errorListPath={:?}: {}", path, cause);
      return f().AbortWithError(c, 404, "no error file available", &cause);
    }
    log()->Error("stat error file failed for errorListPath={:?}: {}", path, cause);
    return f().AbortWithInternalError(c, 500, "get error file failed", &cause);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    pellix::Error cause(fmt::format("{} is no regular file", file->file_path));
    log()->Error("stat error file failed for errorListPath={:?}: {}", path, cause);
    return f().AbortWithInternalError(c, 500, "get error file failed", &cause);
  }
  const std::string name = ErrorListName(file->user_name, file->completed_at);
  auto& h = c.Resp.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("Content-Disposition", xqsbackup::AttachmentDisposition(name));
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  pellix::http::ServeContent(c.Resp, c.Req, name, std::chrono::time_point_cast<std::chrono::system_clock::duration>(mtime),
                             fd.get(), static_cast<std::uint64_t>(st.st_size));
  c.Abort();
}

}  // namespace tavix::api::m365backup
