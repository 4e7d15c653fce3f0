// TaskStore: reads across users, tasks and versions: the versions of a user, protection
// locks with the users they protect, the statistics of the task views, and the reads of
// the cloud copy (disabled states with their users, one state, one user).
#include <chrono>
#include <unordered_map>

#include <date/tz.h>
#include <fmt/format.h>

#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/store_internal.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {

namespace db = pellix::database;
using store_internal::Bg;
using store_internal::FailWrap;

namespace {

// A task id given as text for the lock and statistics reads; one that is no UUID is
// refused instead of reaching the database.
pellix::Result<Uuid> LockTaskID(std::string_view text) {
  auto id = tvorm::ParseUuid(text);
  if (!id) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid task id {:?}", text)));
  return *id;
}

template <typename V>
pellix::Result<V> One(db::Querier& q, std::string_view sql, const auto&... args) {
  PX_ASSIGN_OR_RETURN(auto got, tvorm::Pluck<V>(q, sql, args...));
  if (got.empty()) return V{};
  return got.front();
}

constexpr std::string_view kProtectedUsersAt =
    "SELECT count(DISTINCT b.entity_id) FROM m365_task_service_backup_states b WHERE b.task_id = $1 AND "
    "b.entity_type = 1 AND EXISTS (SELECT 1 FROM m365_snapshots s WHERE s.backup_state_id = b.id AND "
    "s.created_at <= $2)";

}  // namespace

pellix::Result<bool> TaskStore::HasUserSnapshot(const Uuid& task_id, std::string_view user_id, M365Service service,
                                                std::uint64_t version) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_ASSIGN_OR_RETURN(auto n, One<std::int64_t>(conn,
                                                "SELECT count(*) FROM m365_snapshots s JOIN "
                                                "m365_task_service_backup_states b ON b.id = s.backup_state_id "
                                                "WHERE b.task_id = $1 AND b.entity_id = $2 AND b.service = $3 AND "
                                                "s.version = $4",
                                                task_id, user_id, service, version));
  return n > 0;
}

pellix::Result<std::vector<UserVersionInfo>> TaskStore::ListUserVersions(std::string_view user_id,
                                                                         M365Service service) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_ASSIGN_OR_RETURN(auto rows, conn.Query("SELECT s.serial_id, b.task_id, COALESCE(t.name, ''), "
                                            "COALESCE(t.storage_pool_id, ''), s.version, s.created_at "
                                            "FROM m365_snapshots s JOIN m365_task_service_backup_states b ON "
                                            "b.id = s.backup_state_id JOIN m365_backup_tasks t ON t.id = b.task_id "
                                            "WHERE b.entity_id = $1 AND b.service = $2 "
                                            "ORDER BY s.created_at DESC, s.serial_id DESC",
                                            user_id, tvorm::Bind(service)));
  std::vector<UserVersionInfo> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    UserVersionInfo v;
    PX_TRY(tvorm::Codec<std::int64_t>::Decode(row[0], v.serial_id));
    PX_TRY(tvorm::Codec<Uuid>::Decode(row[1], v.task_id));
    PX_TRY(tvorm::Codec<std::string>::Decode(row[2], v.task_name));
    PX_TRY(tvorm::Codec<std::string>::Decode(row[3], v.storage_pool_id));
    PX_TRY(tvorm::Codec<std::uint64_t>::Decode(row[4], v.version));
    PX_TRY(tvorm::Codec<Time>::Decode(row[5], v.created_at));
    out.push_back(std::move(v));
  }
  return out;
}

pellix::Result<std::vector<UserTaskRef>> TaskStore::ListUserTasks(std::string_view user_id, M365Service service) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_ASSIGN_OR_RETURN(auto pairs,
                      (tvorm::PluckPairs<Uuid, std::string>(
                          conn,
                          "SELECT t.id, COALESCE(t.name, '') FROM m365_task_service_backup_states b JOIN "
                          "m365_backup_tasks t ON t.id = b.task_id WHERE b.entity_type = 1 AND b.entity_id = $1 AND "
                          "b.service = $2 "
                          "UNION ALL SELECT t.id, COALESCE(t.name, '') FROM m365_task_service_cloud_backup_states c JOIN "
                          "m365_backup_tasks t ON t.id = c.task_id WHERE c.entity_type = 1 AND c.entity_id = $1 AND "
                          "c.service = $2 AND t.local_deleted_at IS NOT NULL AND t.xqs_data_deleting_at IS NULL",
                          user_id, service)));
  std::vector<UserTaskRef> out;
  out.reserve(pairs.size());
  for (auto& [id, name] : pairs) out.push_back({id, std::move(name)});
  return out;
}

pellix::Status TaskStore::CreateProtectionLock(std::string_view task_id, Time time) {
  PX_ASSIGN_OR_RETURN(Uuid id, LockTaskID(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn, "INSERT INTO m365_task_protection_locks (task_id, time) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                     id, time));
  return pellix::Ok();
}

pellix::Result<std::vector<ProtectionLock>> TaskStore::ListProtectionLocks(std::string_view task_id) {
  PX_ASSIGN_OR_RETURN(Uuid id, LockTaskID(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::Find(conn, ProtectionLockTable(), "WHERE task_id = $1 ORDER BY time, id", id);
}

pellix::Status TaskStore::DeleteProtectionLocks(std::string_view task_id, const std::vector<Uuid>& lock_ids) {
  PX_ASSIGN_OR_RETURN(Uuid id, LockTaskID(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  if (lock_ids.empty()) {
    PX_TRY(tvorm::Exec(conn, "DELETE FROM m365_task_protection_locks WHERE task_id = $1", id));
  } else {
    PX_TRY(tvorm::Exec(conn, "DELETE FROM m365_task_protection_locks WHERE task_id = $1 AND id = ANY($2)", id, lock_ids));
  }
  return pellix::Ok();
}

pellix::Result<std::int64_t> TaskStore::GetProtectedUserCount(std::string_view task_id, Time time) {
  PX_ASSIGN_OR_RETURN(Uuid id, LockTaskID(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return One<std::int64_t>(conn, kProtectedUsersAt, id, time);
}

pellix::Result<std::vector<ProtectionLockWithCount>> TaskStore::GetProtectionLocksWithUserCounts(
    std::string_view task_id) {
  PX_ASSIGN_OR_RETURN(Uuid id, LockTaskID(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::Query(conn, ProtectionLockWithCountTable(),
                      "SELECT l.id, l.task_id, l.time, l.created_at, (SELECT count(DISTINCT b.entity_id) FROM "
                      "m365_task_service_backup_states b WHERE b.task_id = l.task_id AND b.entity_type = 1 AND EXISTS "
                      "(SELECT 1 FROM m365_snapshots s WHERE s.backup_state_id = b.id AND s.created_at <= l.time))::int "
                      "AS protected_user_count FROM m365_task_protection_locks l WHERE l.task_id = $1 "
                      "ORDER BY l.time, l.id",
                      id);
}

pellix::Result<std::vector<BackupStatistic>> TaskStore::GetBackupStatistics(std::string_view task_id,
                                                                            std::int64_t interval_seconds, Time from,
                                                                            Time to,
                                                                            std::optional<std::int64_t> utc_offset) {
  PX_ASSIGN_OR_RETURN(Uuid id, LockTaskID(task_id));
  if (interval_seconds <= 0) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid interval {}", interval_seconds)));
  }
  std::int64_t off = 0;
  if (utc_offset) {
    off = *utc_offset;
  } else {
    const auto info = date::current_zone()->get_info(std::chrono::system_clock::now());
    off = std::chrono::duration_cast<std::chrono::seconds>(info.offset).count();
  }
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // The bucket starts at local midnight plus whole intervals, written back in UTC.
  PX_ASSIGN_OR_RETURN(
      auto pairs,
      (tvorm::PluckPairs<std::int64_t, std::int64_t>(
          conn,
          "SELECT x.b, count(*) FROM (SELECT (floor(l / 86400) * 86400 + floor((l - floor(l / 86400) * 86400) / $3) * "
          "$3 - $2)::bigint AS b FROM (SELECT floor(extract(epoch FROM s.created_at))::bigint + $2 AS l FROM "
          "m365_snapshots s JOIN m365_task_service_backup_states st ON st.id = s.backup_state_id WHERE st.task_id = $1 "
          "AND s.created_at >= $4 AND s.created_at <= $5) y) x GROUP BY x.b ORDER BY x.b",
          id, off, interval_seconds, from, to)));
  std::vector<BackupStatistic> out;
  out.reserve(pairs.size());
  for (const auto& [start, count] : pairs) {
    out.push_back({Time(std::chrono::seconds(start)), count});
  }
  return out;
}

pellix::Result<std::map<std::string, Time>> TaskStore::GetLastBackupTime(const std::vector<Uuid>& task_ids) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  auto pairs = tvorm::PluckPairs<Uuid, Time>(
      conn,
      "SELECT task_id, max(last_backup_time) FROM m365_task_service_backup_states WHERE status = 3 AND "
      "last_backup_time IS NOT NULL AND (cardinality($1::uuid[]) = 0 OR task_id = ANY($1)) GROUP BY task_id",
      task_ids);
  if (!pairs) return FailWrap(pairs.error(), "query last backup times");
  std::map<std::string, Time> out;
  for (const auto& [id, t] : *pairs) out[tvorm::ToString(id)] = t;
  return out;
}

namespace {

struct UserFold {
  Status status = Status::kIdle;
  BackupErrorCode error_code;
  bool partial = false;
  bool queued = false;
  bool data_deleting = false;
};

bool PartialRun(const BackupState& s) { return s.error_count > 0 || s.last_error == kErrCodeCancelled; }

void Fold(UserFold& u, const BackupState& s) {
  if (s.status == Status::kInProgress || s.status == Status::kWaitingResume) {
    u.status = Status::kInProgress;
  } else if (s.trigger_priority > 0) {
    u.queued = true;
  } else if (s.data_deleting) {
    u.data_deleting = true;
  } else if (s.status == Status::kSucceeded) {
    if (PartialRun(s)) {
      u.partial = true;
    } else if (u.status == Status::kIdle) {
      u.status = Status::kSucceeded;
    } else if (u.status == Status::kFailed) {
      u.partial = true;
    }
  } else if (s.status == Status::kFailed) {
    if (u.status == Status::kSucceeded) u.partial = true;
    u.status = Status::kFailed;
    u.error_code = s.last_error;
  }
}

}  // namespace

pellix::Result<std::map<std::string, UserStatusCount>> TaskStore::GetUserStatusCount(
    const std::vector<Uuid>& task_ids) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  auto states = tvorm::Find(conn, BackupStateTable(),
                            "WHERE entity_type = 1 AND enabled = true AND (cardinality($1::uuid[]) = 0 OR "
                            "task_id = ANY($1)) ORDER BY last_backup_time ASC",
                            task_ids);
  if (!states) return FailWrap(states.error(), "query backup states");
  // Task, then user, in the order the states came.
  std::map<Uuid, std::map<std::string, UserFold>> users;
  for (const auto& s : *states) {
    auto& per_task = users[s.task_id];
    auto [it, first] = per_task.try_emplace(s.entity_id);
    if (first) {
      it->second = UserFold{.status = s.status,
                            .error_code = s.last_error,
                            .partial = s.status == Status::kSucceeded && PartialRun(s),
                            .queued = s.trigger_priority > 0,
                            .data_deleting = s.data_deleting};
    } else {
      Fold(it->second, s);
    }
  }
  std::map<std::string, UserStatusCount> out;
  for (const auto& [task, per_user] : users) {
    UserStatusCount& c = out[tvorm::ToString(task)];
    for (const auto& [_, u] : per_user) {
      if (u.status == Status::kInProgress) {
        ++c.in_progress;
      } else if (u.queued) {
        ++c.queued;
      } else if (u.data_deleting) {
        ++c.data_deleting;
      } else if (u.status == Status::kIdle) {
        ++c.no_backup_yet;
      } else if (u.status == Status::kSucceeded) {
        ++(u.partial ? c.partial_success : c.success);
      } else if (u.status == Status::kFailed) {
        ++c.failed[u.error_code.String().empty() ? std::string(kErrCodeInternal.String()) : u.error_code.String()];
      } else {
        ++c.no_backup_yet;
      }
    }
  }
  return out;
}

pellix::Result<DisabledBackupStates> TaskStore::ListDisabledBackupStatesWithEntities(const pellix::Context& ctx,
                                                                                     const Uuid& task_id) {
  const std::string id_text = tvorm::ToString(task_id);
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  DisabledBackupStates out;
  auto states = tvorm::Find(conn, BackupStateTable(),
                            "WHERE task_id = $1 AND enabled = false ORDER BY entity_type, entity_id, service", task_id);
  if (!states) return FailWrap(states.error(), fmt::format("list disabled backup states for task {}", id_text));
  out.states = std::move(*states);
  auto cloud = tvorm::Find(conn, CloudBackupStateTable(), "WHERE task_id = $1", task_id);
  if (!cloud) return FailWrap(cloud.error(), fmt::format("list cloud backup states for task {}", id_text));
  for (auto& c : *cloud) out.cloud_states.emplace(c.GetBackupID(), std::move(c));
  std::vector<std::string> user_ids;
  for (const auto& s : out.states) {
    if (s.entity_type == EntityType::kUser) user_ids.push_back(s.entity_id);
  }
  if (user_ids.empty()) return out;
  auto tenant = tvorm::Pluck<std::string>(conn, "SELECT COALESCE(tenant_id, '') FROM m365_backup_tasks WHERE id = $1",
                                          task_id);
  if (!tenant) return FailWrap(tenant.error(), fmt::format("get task tenant for {}", id_text));
  if (tenant->empty()) {
    return FailWrap(pellix::Error(tvorm::kRecordNotFound, "record not found in m365_backup_tasks"),
                    fmt::format("get task tenant for {}", id_text));
  }
  auto users = tvorm::Find(conn, UserTable(), "WHERE tenant_id = $1 AND user_id = ANY($2)", tenant->front(), user_ids);
  if (!users) return FailWrap(users.error(), fmt::format("fetch entity users for task {}", id_text));
  for (auto& u : *users) out.users.emplace(u.user_id, std::move(u));
  return out;
}

pellix::Result<BackupState> TaskStore::GetBackupState(const pellix::Context& ctx, const Uuid& task_id,
                                                      EntityType entity_type, std::string_view entity_id,
                                                      M365Service service) {
  auto wrap = [&](const pellix::Error& e) {
    return FailWrap(e, fmt::format("get backup state (task={} entity={}/{} service={})", tvorm::ToString(task_id),
                                   static_cast<std::int64_t>(entity_type), entity_id,
                                   static_cast<std::int64_t>(service)));
  };
  auto conn = db_->Acquire(ctx);
  if (!conn) return wrap(conn.error());
  auto s = tvorm::First(*conn, BackupStateTable(),
                        "WHERE task_id = $1 AND entity_type = $2 AND entity_id = $3 AND service = $4", task_id,
                        entity_type, entity_id, service);
  if (!s) return wrap(s.error());
  return std::move(*s);
}

pellix::Result<User> TaskStore::GetUser(const pellix::Context& ctx, std::string_view tenant_id,
                                        std::string_view user_id) {
  auto wrap = [&](const pellix::Error& e) { return FailWrap(e, fmt::format("get user {}/{}", tenant_id, user_id)); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return wrap(conn.error());
  auto u = tvorm::First(*conn, UserTable(), "WHERE tenant_id = $1 AND user_id = $2", tenant_id, user_id);
  if (!u) return wrap(u.error());
  return std::move(*u);
}

}  // namespace tavix::m365backup
