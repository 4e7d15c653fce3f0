#include "pkg/protect/m365backup/task_db.h"

#include <fmt/format.h>

#include "pkg/protect/m365backup/store_internal.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {

namespace db = pellix::database;
using store_internal::Bg;
using store_internal::FailWrap;

namespace {

constexpr std::string_view kStateKey = "task_id = $1 AND entity_type = $2 AND entity_id = $3 AND service = $4";

std::vector<std::int64_t> Signed(const std::vector<std::uint64_t>& v) {
  return std::vector<std::int64_t>(v.begin(), v.end());
}

}  // namespace

pellix::Result<std::string> TaskDB::GetTenantID() {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_ASSIGN_OR_RETURN(auto task, tvorm::First(conn, M365BackupTaskTable(), "WHERE id = $1", task_id_));
  return task.tenant_id;
}

pellix::Status TaskDB::CreateUser(User user) {
  PX_ASSIGN_OR_RETURN(user.tenant_id, GetTenantID());
  user.synced_at = tvorm::Now();
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::Upsert(conn, UserTable(), user, {"tenant_id", "user_id"},
                       {"user_principal_name", "display_name", "user_type", "deleted", "synced_at", "updated_at",
                        "change_version"});
}

pellix::Result<User> TaskDB::GetUser(std::string_view user_id) {
  PX_ASSIGN_OR_RETURN(auto tenant, GetTenantID());
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::First(conn, UserTable(), "WHERE tenant_id = $1 AND user_id = $2", tenant, user_id);
}

pellix::Result<User> TaskDB::GetUserByEmail(std::string_view user_principal_name) {
  PX_ASSIGN_OR_RETURN(auto tenant, GetTenantID());
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::First(conn, UserTable(), "WHERE tenant_id = $1 AND user_principal_name = $2 ORDER BY user_id", tenant,
                      user_principal_name);
}

pellix::Result<std::vector<User>> TaskDB::GetUsers(std::optional<bool> enabled,
                                                   const std::vector<std::string>& user_ids) {
  PX_ASSIGN_OR_RETURN(auto tenant, GetTenantID());
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  if (!enabled) {
    return tvorm::Find(conn, UserTable(),
                       "WHERE tenant_id = $1 AND (cardinality($2::text[]) = 0 OR user_id = ANY($2)) "
                       "ORDER BY display_name, user_id",
                       tenant, user_ids);
  }
  PX_ASSIGN_OR_RETURN(auto ids, tvorm::Pluck<std::string>(
                                    conn,
                                    "SELECT DISTINCT entity_id FROM m365_task_service_backup_states WHERE task_id = $1 "
                                    "AND enabled = $2 AND (cardinality($3::text[]) = 0 OR entity_id = ANY($3))",
                                    task_id_, *enabled, user_ids));
  if (ids.empty()) return std::vector<User>{};
  return tvorm::Find(conn, UserTable(), "WHERE tenant_id = $1 AND user_id = ANY($2) ORDER BY display_name, user_id",
                     tenant, ids);
}

pellix::Result<std::vector<User>> TaskDB::GetDeletingUsers() {
  PX_ASSIGN_OR_RETURN(auto tenant, GetTenantID());
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_ASSIGN_OR_RETURN(auto ids, tvorm::Pluck<std::string>(conn,
                                                          "SELECT DISTINCT entity_id FROM "
                                                          "m365_task_service_backup_states WHERE task_id = $1 AND "
                                                          "data_deleting = true",
                                                          task_id_));
  if (ids.empty()) return std::vector<User>{};
  return tvorm::Find(conn, UserTable(), "WHERE tenant_id = $1 AND user_id = ANY($2)", tenant, ids);
}

pellix::Status TaskDB::EnableUsers(const std::vector<std::string>& user_ids) {
  return db_->WithTx(Bg(), [&](db::Tx& tx) -> pellix::Status {
    auto task = tvorm::First(tx, M365BackupTaskTable(), "WHERE id = $1", task_id_);
    if (!task) return FailWrap(task.error(), "get task");
    const auto services = task->services.ToSlice();
    if (services.empty()) return pellix::Ok();
    auto users = tvorm::Pluck<std::string>(tx,
                                           "SELECT user_id FROM m365_users WHERE tenant_id = $1 AND deleted = false "
                                           "AND (cardinality($2::text[]) = 0 OR user_id = ANY($2)) ORDER BY user_id "
                                           "FOR UPDATE",
                                           task->tenant_id, user_ids);
    if (!users) return FailWrap(users.error(), "query valid users");
    const Time now = tvorm::Now();
    for (const auto& user : *users) {
      for (M365Service s : services) {
        auto st = tvorm::Exec(tx,
                              "INSERT INTO m365_task_service_backup_states (task_id, entity_type, entity_id, service, "
                              "enabled, status, updated_at) VALUES ($1, 1, $2, $3, true, 1, $4) "
                              "ON CONFLICT (task_id, entity_type, entity_id, service) DO UPDATE SET enabled = true",
                              task_id_, user, s, now);
        if (!st) return FailWrap(st.error(), fmt::format("enable user service({}:{}) failed", user, String(s)));
      }
    }
    return pellix::Ok();
  });
}

pellix::Status TaskDB::DisableUsers(const std::vector<std::string>& user_ids) {
  if (user_ids.empty()) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn,
                     "UPDATE m365_task_service_backup_states SET enabled = false, updated_at = now() "
                     "WHERE task_id = $1 AND entity_type = 1 AND entity_id = ANY($2)",
                     task_id_, user_ids));
  return pellix::Ok();
}

pellix::Status TaskDB::SetUserDataDeleting(std::string_view user_id, bool deleting) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn,
                     "UPDATE m365_task_service_backup_states SET data_deleting = $1, updated_at = now() "
                     "WHERE task_id = $2 AND entity_type = 1 AND entity_id = $3",
                     deleting, task_id_, user_id));
  return pellix::Ok();
}

pellix::Status TaskDB::DeleteUser(std::string_view user_id) {
  PX_ASSIGN_OR_RETURN(auto tenant, GetTenantID());
  return db_->WithTx(Bg(), [&](db::Tx& tx) -> pellix::Status {
    PX_TRY(tvorm::Exec(tx,
                       "DELETE FROM m365_task_service_backup_states WHERE task_id = $1 AND entity_type = 1 AND "
                       "entity_id = $2",
                       task_id_, user_id));
    PX_ASSIGN_OR_RETURN(auto left, tvorm::Pluck<std::int64_t>(tx,
                                                              "SELECT count(*) FROM m365_task_service_backup_states "
                                                              "WHERE entity_type = 1 AND entity_id = $1",
                                                              user_id));
    if (!left.empty() && left.front() > 0) return pellix::Ok();
    PX_TRY(tvorm::Exec(tx, "DELETE FROM m365_users WHERE tenant_id = $1 AND user_id = $2", tenant, user_id));
    return pellix::Ok();
  });
}

pellix::Result<UserStatistics> TaskDB::GetUserStatistics() {
  auto tenant = GetTenantID();
  if (!tenant) return FailWrap(tenant.error(), "get tenant ID");
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  auto rows = conn.Query(
      "SELECT count(*) FILTER (WHERE x.has AND x.on_), count(*) FILTER (WHERE x.has AND NOT x.on_), "
      "count(*) FILTER (WHERE NOT x.has) FROM (SELECT u.user_id, "
      "EXISTS (SELECT 1 FROM m365_task_service_backup_states b WHERE b.task_id = $2 AND b.entity_type = 1 AND "
      "b.entity_id = u.user_id) AS has, "
      "EXISTS (SELECT 1 FROM m365_task_service_backup_states b WHERE b.task_id = $2 AND b.entity_type = 1 AND "
      "b.entity_id = u.user_id AND b.enabled) AS on_ "
      "FROM m365_users u WHERE u.tenant_id = $1 AND u.deleted = false) x",
      *tenant, tvorm::Bind(task_id_));
  if (!rows) return FailWrap(rows.error(), "query user statistics");
  UserStatistics out;
  if (rows->empty()) return out;
  const auto& row = (*rows)[0];
  for (auto [i, field] : {std::pair{0, &out.enabled_count}, std::pair{1, &out.disabled_count},
                          std::pair{2, &out.never_enabled_count}}) {
    if (auto st = tvorm::Codec<std::int64_t>::Decode(row[i], *field); !st) {
      return FailWrap(st.error(), "query user statistics");
    }
  }
  return out;
}

pellix::Result<BackupState> TaskDB::GetUserBackupState(std::string_view user_id, M365Service service) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::First(conn, BackupStateTable(), fmt::format("WHERE {}", kStateKey), task_id_, EntityType::kUser,
                      user_id, service);
}

pellix::Result<std::vector<BackupState>> TaskDB::GetUserBackupStates(std::string_view user_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::Find(conn, BackupStateTable(), "WHERE task_id = $1 AND entity_type = 1 AND entity_id = $2", task_id_,
                     user_id);
}

pellix::Result<std::vector<BackupState>> TaskDB::GetAllBackupStates() {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::Find(conn, BackupStateTable(), "WHERE task_id = $1", task_id_);
}

pellix::Status TaskDB::ResetBackupState(EntityType entity_type, std::string_view entity_id, M365Service service) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  auto state =
      tvorm::First(conn, BackupStateTable(), fmt::format("WHERE {}", kStateKey), task_id_, entity_type, entity_id, service);
  if (!state) {
    if (pellix::Is(state.error(), tvorm::kRecordNotFound)) return pellix::Ok();
    return FailWrap(state.error(), "get backup state failed");
  }
  if (state->enabled) {
    PX_TRY(tvorm::Exec(conn,
                       "UPDATE m365_task_service_backup_states SET last_backup_time = NULL, trigger_time = NULL, "
                       "status = 1, last_error = '', trigger_priority = 0, item_count = 0, error_count = 0, "
                       "total_size = 0, data_deleting = false, updated_at = now() WHERE id = $1 AND task_id = $2",
                       state->id, task_id_));
  } else {
    PX_TRY(tvorm::Exec(conn, "DELETE FROM m365_task_service_backup_states WHERE id = $1 AND task_id = $2", state->id,
                       task_id_));
  }
  return pellix::Ok();
}

pellix::Status TaskDB::TriggerEntityBackups(EntityType entity_type, std::int32_t priority,
                                            const std::vector<std::string>& entity_ids) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn,
                     "UPDATE m365_task_service_backup_states SET trigger_priority = $1, trigger_time = $2, "
                     "updated_at = $2 WHERE task_id = $3 AND entity_type = $4 AND enabled = true AND "
                     "data_deleting = false AND status <> 2 AND (cardinality($5::text[]) = 0 OR entity_id = ANY($5))",
                     priority, tvorm::Now(), task_id_, entity_type, entity_ids));
  return pellix::Ok();
}

pellix::Status TaskDB::ResumeBackups() {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn,
                     "UPDATE m365_task_service_backup_states SET status = 6, trigger_priority = 100, updated_at = now() "
                     "WHERE task_id = $1 AND status = 2",
                     task_id_));
  return pellix::Ok();
}

pellix::Result<BackupState> TaskDB::FetchAndClaimBackup(const ClaimHook& hook) {
  BackupState state;
  PX_TRY(db_->WithTx(Bg(), [&](db::Tx& tx) -> pellix::Status {
    auto next = tvorm::First(tx, BackupStateTable(),
                             "WHERE task_id = $1 AND trigger_priority > 0 AND status <> 2 "
                             "ORDER BY trigger_priority DESC, trigger_time ASC NULLS LAST, entity_id, service "
                             "FOR UPDATE",
                             task_id_);
    if (!next) return FailWrap(next.error(), "fetch backup state failed");
    state = std::move(*next);
    if (state.trigger_priority != kPriorityResume) {
      ++state.latest_version;
      Snapshot snap{.backup_state_id = state.id, .version = state.latest_version, .created_at = tvorm::Now()};
      if (auto st = tvorm::Insert(tx, SnapshotTable(), snap); !st) return FailWrap(st.error(), "create snapshot failed");
    }
    state.status = Status::kInProgress;
    state.item_count = 0;
    state.error_count = 0;
    state.last_error = {};
    state.trigger_priority = 0;
    if (auto st = tvorm::Save(tx, BackupStateTable(), state); !st) {
      return FailWrap(st.error(), "update backup state failed");
    }
    if (hook) PX_TRY(hook(state));
    return pellix::Ok();
  }));
  return state;
}

pellix::Status TaskDB::CancelBackup(EntityType entity_type, std::string_view entity_id, M365Service service) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn,
                     fmt::format("UPDATE m365_task_service_backup_states SET {} WHERE task_id = $3 AND "
                                 "entity_type = $4 AND entity_id = $5 AND service = $6 AND trigger_priority > 0",
                                 kCancelQueuedBackupSet),
                     Status::kWaitingResume, Status::kIdle, task_id_, entity_type, entity_id, service));
  return pellix::Ok();
}

pellix::Status TaskDB::CancelEntityBackups(EntityType entity_type, const std::vector<std::string>& entity_ids) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn,
                     fmt::format("UPDATE m365_task_service_backup_states SET {} WHERE task_id = $3 AND "
                                 "entity_type = $4 AND trigger_priority > 0 AND "
                                 "(cardinality($5::text[]) = 0 OR entity_id = ANY($5))",
                                 kCancelQueuedBackupSet),
                     Status::kWaitingResume, Status::kIdle, task_id_, entity_type, entity_ids));
  return pellix::Ok();
}

pellix::Status TaskDB::SaveProgress(const BackupState& state) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn,
                     "UPDATE m365_task_service_backup_states SET item_count = $1, error_count = $2, updated_at = now() "
                     "WHERE id = $3 AND task_id = $4",
                     state.item_count, state.error_count, state.id, task_id_));
  return pellix::Ok();
}

pellix::Status TaskDB::FinalizeBackup(BackupState& state) {
  state.last_backup_time = tvorm::Now();
  state.trigger_priority = 0;
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn,
                     "UPDATE m365_task_service_backup_states SET status = $1, last_backup_time = $2, item_count = $3, "
                     "error_count = $4, last_error = $5, trigger_priority = $6, total_size = $7, error_file_path = $8, "
                     "updated_at = now() WHERE id = $9 AND task_id = $10",
                     state.status, state.last_backup_time, state.item_count, state.error_count, state.last_error,
                     state.trigger_priority, state.total_size, state.error_file_path, state.id, task_id_));
  return pellix::Ok();
}

pellix::Status TaskDB::UpdateTotalSize(EntityType entity_type, std::string_view entity_id, M365Service service,
                                       std::int64_t size) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn,
                     fmt::format("UPDATE m365_task_service_backup_states SET total_size = $5, updated_at = now() "
                                 "WHERE {}",
                                 kStateKey),
                     task_id_, entity_type, entity_id, service, size));
  return pellix::Ok();
}

pellix::Result<std::vector<Snapshot>> TaskDB::ListSnapshots(EntityType entity_type, std::string_view entity_id,
                                                            M365Service service) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::Query(conn, SnapshotTable(),
                      "SELECT s.serial_id, s.id, s.backup_state_id, s.version, s.created_at FROM m365_snapshots s "
                      "JOIN m365_task_service_backup_states b ON b.id = s.backup_state_id WHERE b.task_id = $1 AND "
                      "b.entity_type = $2 AND b.entity_id = $3 AND b.service = $4 ORDER BY s.version DESC, s.serial_id DESC",
                      task_id_, entity_type, entity_id, service);
}

pellix::Status TaskDB::DeleteSnapshots(EntityType entity_type, std::string_view entity_id, M365Service service) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  auto state =
      tvorm::First(conn, BackupStateTable(), fmt::format("WHERE {}", kStateKey), task_id_, entity_type, entity_id, service);
  if (!state) {
    if (pellix::Is(state.error(), tvorm::kRecordNotFound)) return pellix::Ok();
    return FailWrap(state.error(), "get backup state");
  }
  PX_TRY(tvorm::Exec(conn, "DELETE FROM m365_snapshots WHERE backup_state_id = $1", state->id));
  return pellix::Ok();
}

pellix::Status TaskDB::DeleteSnapshotsByVersions(EntityType entity_type, std::string_view entity_id,
                                                 M365Service service, const std::vector<std::uint64_t>& versions) {
  if (versions.empty()) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  auto state =
      tvorm::First(conn, BackupStateTable(), fmt::format("WHERE {}", kStateKey), task_id_, entity_type, entity_id, service);
  if (!state) return FailWrap(state.error(), "get backup state");
  PX_TRY(tvorm::Exec(conn, "DELETE FROM m365_snapshots WHERE backup_state_id = $1 AND version = ANY($2)", state->id,
                     Signed(versions)));
  return pellix::Ok();
}

}  // namespace tavix::m365backup
