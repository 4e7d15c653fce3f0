// TaskStore: the bookkeeping of restores from cloud storage: the rows of user restores
// that have started and not ended (resumed at the next start), the restored version as a
// snapshot of the user's backup state, and a never-run state marked as backed up.
#include <fmt/format.h>

#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/store_internal.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {

namespace db = pellix::database;
using store_internal::Bg;
using store_internal::FailWrap;
using store_internal::TaskIDOf;

// Upserts on the key (task_id, user_id, target_version): saving the same restore again moves only
// created_at, so a restore has one row however often it is saved. The row is taken by value, so
// filling in a zero created_at does not reach the caller's object.
pellix::Status TaskStore::SaveCloudPendingRestore(CloudPendingRestore row) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  if (tvorm::IsZero(row.created_at)) row.created_at = tvorm::Now();
  PX_TRY(tvorm::Exec(conn,
                     "INSERT INTO m365_cloud_pending_restores (task_id, user_id, target_version, created_at) "
                     "VALUES ($1, $2, $3, $4) ON CONFLICT (task_id, user_id, target_version) DO UPDATE SET "
                     "created_at = EXCLUDED.created_at",
                     row.task_id, row.user_id, row.target_version, row.created_at));
  return pellix::Ok();
}

// The empty clause selects the rows of all tasks and sets no order, so callers must filter by task
// themselves.
pellix::Result<std::vector<CloudPendingRestore>> TaskStore::GetPendingCloudRestores() {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::Find(conn, CloudPendingRestoreTable(), "");
}

// The key lacks the target version, so one call drops every pending version of the user: with rows
// for versions 3 and 4, both go. Deleting nothing is still Ok.
pellix::Status TaskStore::DeleteCloudPendingRestore(std::string_view task_id, std::string_view user_id) {
  PX_ASSIGN_OR_RETURN(Uuid id, TaskIDOf(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn, "DELETE FROM m365_cloud_pending_restores WHERE task_id = $1 AND user_id = $2", id,
                     user_id));
  return pellix::Ok();
}

pellix::Status TaskStore::DeleteCloudPendingRestoresByTask(std::string_view task_id) {
  PX_ASSIGN_OR_RETURN(Uuid id, TaskIDOf(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn, "DELETE FROM m365_cloud_pending_restores WHERE task_id = $1", id));
  return pellix::Ok();
}

// Needs an existing backup state, because the snapshot hangs on its id. A version that is already
// there is left as it is, with its first created_at, and the call still returns Ok.
pellix::Status TaskStore::InsertCloudRestoreSnapshot(std::string_view task_id, EntityType entity_type,
                                                     std::string_view entity_id, M365Service service,
                                                     std::uint64_t version, Time created_at) {
  auto id = TaskIDOf(task_id);
  if (!id) return FailWrap(id.error(), "find backup state");
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  auto state = tvorm::First(conn, BackupStateTable(),
                            "WHERE task_id = $1 AND entity_type = $2 AND entity_id = $3 AND service = $4 ORDER BY id",
                            *id, entity_type, entity_id, service);
  // A missing state is an error here, not a no-op. The wrapped error still matches
  // tvorm::kRecordNotFound, so callers can tell it from a database failure.
  if (!state) return FailWrap(state.error(), "find backup state");
  // One statement, so two restores of one version cannot both add it.
  PX_TRY(tvorm::Exec(conn,
                     "INSERT INTO m365_snapshots (backup_state_id, version, created_at) "
                     "SELECT $1, $2, $3 WHERE NOT EXISTS (SELECT 1 FROM m365_snapshots "
                     "WHERE backup_state_id = $1 AND version = $2)",
                     state->id, version, tvorm::IsZero(created_at) ? tvorm::Now() : created_at));
  return pellix::Ok();
}

// The WHERE clause decides: only a state that is kIdle and has no last_backup_time changes. A
// failed, already backed up or absent state matches no row, and the call returns Ok without saying
// so.
pellix::Status TaskStore::MarkRestoredAsBackedUp(std::string_view task_id, EntityType entity_type,
                                                 std::string_view entity_id, M365Service service, Time when) {
  // A zero time means there is nothing to record. This check comes before the task ID is parsed,
  // so even a malformed ID gives Ok here.
  if (tvorm::IsZero(when)) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(Uuid id, TaskIDOf(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn,
                     "UPDATE m365_task_service_backup_states SET status = $1, last_backup_time = $2 "
                     "WHERE task_id = $3 AND entity_type = $4 AND entity_id = $5 AND service = $6 AND status = $7 "
                     "AND last_backup_time IS NULL",
                     Status::kSucceeded, when, id, entity_type, entity_id, service, Status::kIdle));
  return pellix::Ok();
}

}  // namespace tavix::m365backup
