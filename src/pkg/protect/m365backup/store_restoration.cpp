// TaskStore: restore requests, read with the names of their source and target users,
// claimed oldest first, and failed when a restart cut them off.
#include <fmt/format.h>

#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/store_internal.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {

namespace db = pellix::database;
using store_internal::Bg;

namespace {

// Every restoration column with the users' names, over restorations whose task exists.
std::string WithUsersSelect(std::string_view tail) {
  std::string cols;
  for (const auto& c : RestorationTable().columns()) {
    if (!cols.empty()) cols += ", ";
    cols += "r." + tvorm::Table<Restoration>::Quote(c.name);
  }
  return fmt::format(
      "SELECT {}, COALESCE(su.user_principal_name, '') AS source_user_principal_name, "
      "COALESCE(su.display_name, '') AS source_display_name, "
      "COALESCE(tu.user_principal_name, '') AS target_user_principal_name, "
      "COALESCE(tu.display_name, '') AS target_display_name "
      "FROM m365_restorations r JOIN m365_backup_tasks t ON t.id = r.task_id "
      "LEFT JOIN m365_users su ON su.tenant_id = t.tenant_id AND su.user_id = r.source_user_id "
      "LEFT JOIN m365_users tu ON tu.tenant_id = t.tenant_id AND tu.user_id = r.target_user_id {}",
      cols, tail);
}

}  // namespace

pellix::Status TaskStore::CreateRestoration(Restoration& r) {
  r.created_at = tvorm::Now();
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::Insert(conn, RestorationTable(), r);
}

pellix::Result<RestorationWithUsers> TaskStore::GetRestoration(const pellix::Context& ctx, std::string_view id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  PX_ASSIGN_OR_RETURN(auto found, tvorm::Query(conn, RestorationWithUsersTable(), WithUsersSelect("WHERE r.id = $1"), id));
  if (found.empty()) return pellix::Fail(pellix::Error(tvorm::kRecordNotFound, "record not found in m365_restorations"));
  return std::move(found.front());
}

pellix::Result<std::vector<RestorationWithUsers>> TaskStore::ListRestorationsByTask(const pellix::Context& ctx,
                                                                                    const Uuid& task_id,
                                                                                    M365Service service) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  return tvorm::Query(conn, RestorationWithUsersTable(),
                      WithUsersSelect("WHERE r.task_id = $1 AND r.service = $2 ORDER BY r.created_at DESC, r.id"),
                      task_id, service);
}

pellix::Result<std::vector<RestorationWithUsers>> TaskStore::ListRestorationsByTaskAllServices(
    const pellix::Context& ctx, const Uuid& task_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  return tvorm::Query(conn, RestorationWithUsersTable(),
                      WithUsersSelect("WHERE r.task_id = $1 ORDER BY r.created_at DESC, r.id"), task_id);
}

pellix::Result<std::vector<RestorationWithUsers>> TaskStore::ListRestorations(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  return tvorm::Query(conn, RestorationWithUsersTable(), WithUsersSelect("ORDER BY r.created_at DESC, r.id"));
}

pellix::Status TaskStore::UpdateRestoreStatus(const pellix::Context& ctx, std::string_view id,
                                              RestorationStatus status) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  const auto n = static_cast<std::int64_t>(status);
  std::string_view stamp;
  if (status == RestorationStatus::kInProgress) {
    stamp = ", started_at = $3";
  } else if (n >= 3 && n <= 6) {
    stamp = ", completed_at = $3";
  }
  if (stamp.empty()) {
    PX_TRY(tvorm::Exec(conn, "UPDATE m365_restorations SET status = $1 WHERE id = $2", status, id));
  } else {
    PX_TRY(tvorm::Exec(conn, fmt::format("UPDATE m365_restorations SET status = $1{} WHERE id = $2", stamp), status, id,
                       tvorm::Now()));
  }
  return pellix::Ok();
}

pellix::Status TaskStore::UpdateRestoreProgress(const pellix::Context& ctx, std::string_view id, std::int32_t total,
                                                std::int32_t processed, std::int32_t failed) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  PX_TRY(tvorm::Exec(conn,
                     "UPDATE m365_restorations SET total_items = $1, processed_items = $2, failed_items = $3 "
                     "WHERE id = $4",
                     total, processed, failed, id));
  return pellix::Ok();
}

pellix::Status TaskStore::UpdateRestoreError(const pellix::Context& ctx, std::string_view id, std::string_view text) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  PX_TRY(tvorm::Exec(conn, "UPDATE m365_restorations SET error = $1 WHERE id = $2", text, id));
  return pellix::Ok();
}

pellix::Status TaskStore::DeleteRestoration(std::string_view id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn, "DELETE FROM m365_restorations WHERE id = $1", id));
  return pellix::Ok();
}

pellix::Result<Restoration> TaskStore::FetchIdleRestoration(const pellix::Context& ctx) {
  Restoration claimed;
  PX_TRY(db_->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(claimed, tvorm::First(tx, RestorationTable(),
                                              "WHERE status = $1 ORDER BY created_at, id FOR UPDATE",
                                              RestorationStatus::kIdle));
    claimed.status = RestorationStatus::kInProgress;
    claimed.started_at = tvorm::Now();
    PX_TRY(tvorm::Exec(tx, "UPDATE m365_restorations SET status = $1, started_at = $2 WHERE id = $3", claimed.status,
                       claimed.started_at, claimed.id));
    return pellix::Ok();
  }));
  return claimed;
}

pellix::Status TaskStore::FailStaleRestorations(const Uuid& task_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn,
                     "UPDATE m365_restorations SET status = 4, completed_at = $1, "
                     "error = 'restoration interrupted by service restart' "
                     "WHERE task_id = $2 AND status IN (1, 2)",
                     tvorm::Now(), task_id));
  return pellix::Ok();
}

}  // namespace tavix::m365backup
