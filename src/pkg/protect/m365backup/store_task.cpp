// TaskStore: backup tasks, their two-step deletion, imported tasks, the recovery of
// cloud-copy states after an import and the queue of task-level cloud copies.
#include <fmt/format.h>

#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/store_internal.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {

namespace db = pellix::database;
using store_internal::Bg;
using store_internal::FailWrap;
using store_internal::TaskIDOf;

namespace {

// Builds the SQL condition for which tasks a read may see. By default locally deleted tasks are
// hidden; with local_deleted they appear too, until their cloud data is marked as being deleted.
// The parentheses matter, because GetTask puts the text after "id = $1 AND" and a bare OR would
// let rows of other tasks through.
std::string_view Visible(std::initializer_list<TaskReadOption> options) {
  for (const auto& o : options) {
    if (o.local_deleted) return "(local_deleted_at IS NULL OR xqs_data_deleting_at IS NULL)";
  }
  return "local_deleted_at IS NULL";
}

// The record with its two deletion marks left to their own operations.
M365BackupTask WithoutDeletionMarks(M365BackupTask t) {
  t.local_deleted_at.reset();
  t.xqs_data_deleting_at.reset();
  return t;
}

// Shared by the import and the recovery of cloud states. It ends with a space and without a
// conflict clause, because each caller appends its own. The 13 columns must stay in the order in
// which CloudStateParams lists its values.
constexpr std::string_view kCloudStateInsert =
    "INSERT INTO m365_task_service_cloud_backup_states (task_id, entity_type, entity_id, service, status, "
    "last_error, trigger_priority, trigger_time, item_count, total_item_count, updated_at, storage_usage, "
    "data_deleting_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) ";

std::vector<db::Param> CloudStateParams(const CloudBackupState& s) {
  // A state without an update time is stamped with the current time; one that brings a time keeps
  // it.
  const Time updated = tvorm::IsZero(s.updated_at) ? tvorm::Now() : s.updated_at;
  return tvorm::Params(s.task_id, s.entity_type, s.entity_id, s.service, s.status, s.last_error, s.trigger_priority,
                       s.trigger_time, s.item_count, s.total_item_count, updated, s.storage_usage,
                       s.data_deleting_at);
}

}  // namespace

pellix::Status TaskStore::CreateTask(M365BackupTask& task) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::Insert(conn, M365BackupTaskTable(), task);
}

// A malformed id fails before a connection is taken. A task hidden by the visibility condition
// gives the same not-found error as one that does not exist, so callers cannot tell the two apart.
pellix::Result<M365BackupTask> TaskStore::GetTask(std::string_view task_id,
                                                  std::initializer_list<TaskReadOption> options) {
  PX_ASSIGN_OR_RETURN(Uuid id, TaskIDOf(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::First(conn, M365BackupTaskTable(), fmt::format("WHERE id = $1 AND {} ORDER BY id", Visible(options)),
                      id);
}

// No order is requested, so callers must not rely on the sequence of the tasks.
pellix::Result<std::vector<M365BackupTask>> TaskStore::ListTasks(std::initializer_list<TaskReadOption> options) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::Find(conn, M365BackupTaskTable(), fmt::format("WHERE {}", Visible(options)));
}

// Tasks that are locally deleted no longer count, even while their cloud data remains. The
// emptiness check before front() guards the access; the count itself gives one row.
pellix::Result<bool> TaskStore::HasEncryptedTasks(std::string_view storage_pool_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  auto n = tvorm::Pluck<std::int64_t>(conn,
                                      "SELECT count(*) FROM m365_backup_tasks WHERE storage_pool_id = $1 AND "
                                      "local_deleted_at IS NULL AND encryption_enabled = true",
                                      storage_pool_id);
  if (!n) return FailWrap(n.error(), "count encrypted tasks");
  return !n->empty() && n->front() > 0;
}

pellix::Result<std::vector<M365BackupTask>> TaskStore::GetTasksByStoragePool(std::string_view storage_pool_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::Find(conn, M365BackupTaskTable(), "WHERE storage_pool_id = $1 AND local_deleted_at IS NULL",
                     storage_pool_id);
}

pellix::Result<std::vector<M365BackupTask>> TaskStore::LoadScheduledTasks() {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // A JSON null in a jsonb column is a value and passes IS NOT NULL, so both forms of "no
  // schedule" have to be excluded.
  return tvorm::Find(conn, M365BackupTaskTable(),
                     "WHERE schedule IS NOT NULL AND schedule <> 'null'::jsonb AND local_deleted_at IS NULL");
}

// Saves the task as an update if its row exists and as an insert otherwise. A nil id goes straight
// to the insert; an id that matches no row gets there after an update of zero rows. The deletion
// marks are written on neither path, since they belong to the deletion methods.
pellix::Status TaskStore::UpdateTask(M365BackupTask& task) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  if (task.id != tvorm::kNilUuid) {
    // Has to run before the columns are encoded, because the update works on the encoded values
    // and would miss later changes to the record.
    task.BeforeSave();
    std::vector<std::pair<std::string, db::Param>> values;
    for (const auto& c : M365BackupTaskTable().columns()) {
      // A caller may hold a copy read before the task was deleted. Writing its empty marks back
      // would undo MarkTaskLocalDeleted, so the two columns are skipped along with the key and the
      // columns that are not updatable.
      if (c.Has(tvorm::kPrimaryKey) || c.Has(tvorm::kNoUpdate) || c.name == "local_deleted_at" ||
          c.name == "xqs_data_deleting_at") {
        continue;
      }
      PX_ASSIGN_OR_RETURN(auto p, c.encode(task));
      values.emplace_back(c.name, std::move(p));
    }
    PX_ASSIGN_OR_RETURN(auto n, tvorm::UpdateColumns(conn, M365BackupTaskTable(), values, "id = $1", {tvorm::Bind(task.id)}));
    if (n > 0) return pellix::Ok();
  }
  // The insert works on a copy, and the caller's record is replaced only after it succeeded. On an
  // error the caller keeps its own values, marks included.
  M365BackupTask fresh = WithoutDeletionMarks(task);
  PX_TRY(tvorm::Insert(conn, M365BackupTaskTable(), fresh));
  task = std::move(fresh);
  return pellix::Ok();
}

// Removes the row at once, without the two marks. An id that matches nothing is not an error.
pellix::Status TaskStore::DeleteTask(std::string_view task_id) {
  PX_ASSIGN_OR_RETURN(Uuid id, TaskIDOf(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn, "DELETE FROM m365_backup_tasks WHERE id = $1", id));
  return pellix::Ok();
}

// Hides the task locally and, if asked, also requests the deletion of its cloud data. Marks and
// removal of the local states share one transaction, so a hidden task never keeps half of them.
// Repeating the call is harmless: COALESCE keeps the first time of each mark. An unknown id
// changes nothing and still returns Ok.
pellix::Status TaskStore::MarkTaskLocalDeleted(std::string_view task_id, bool delete_cloud_data) {
  PX_ASSIGN_OR_RETURN(Uuid id, TaskIDOf(task_id));
  const Time now = tvorm::Now();
  return db_->WithTx(Bg(), [&](db::Tx& tx) -> pellix::Status {
    // The name takes the task id once, when the cloud deletion is first requested, so a
    // repeated deletion does not nest it.
    if (delete_cloud_data) {
      // PostgreSQL evaluates the right-hand sides of an UPDATE against the old row, so the CASE
      // still sees the mark as it was before this statement sets it. A task named Mail becomes
      // "<id>(Mail)" on the first request and keeps that name on the second. Only the first 100
      // characters of the old name are kept, and a missing name gives empty parentheses.
      PX_TRY(tvorm::Exec(tx,
                         "UPDATE m365_backup_tasks SET local_deleted_at = COALESCE(local_deleted_at, $1), "
                         "cloud_backup_enabled = false, xqs_data_deleting_at = COALESCE(xqs_data_deleting_at, $1), "
                         "name = CASE WHEN xqs_data_deleting_at IS NULL THEN $2 || '(' || substr(COALESCE(name, ''), 1, "
                         "100) || ')' ELSE name END, updated_at = $1 "
                         "WHERE id = $3",
                         now, tvorm::ToString(id), id));
    } else {
      // The cloud deletion mark and the name stay untouched, so a later call with
      // delete_cloud_data can still set the mark and rename the task.
      PX_TRY(tvorm::Exec(tx,
                         "UPDATE m365_backup_tasks SET local_deleted_at = COALESCE(local_deleted_at, $1), "
                         "cloud_backup_enabled = false, updated_at = $1 WHERE id = $2",
                         now, id));
    }
    PX_TRY(tvorm::Exec(tx, "UPDATE m365_task_service_backup_states SET updated_at = $1 WHERE task_id = $2", now, id));
    // Only the local states are deleted here. This method issues no statement against the
    // cloud-copy states, which are still needed to find the cloud data of the hidden task.
    PX_TRY(tvorm::Exec(tx, "DELETE FROM m365_task_service_backup_states WHERE task_id = $1", id));
    return pellix::Ok();
  });
}

// Requests the deletion of the cloud data of a task that stays in use locally. It runs inside the
// caller's transaction, so the caller must pass an error on for the task mark and the state marks
// to be undone together. A repeated request keeps the first mark.
pellix::Status TaskStore::MarkTaskXQSDataDeletingTx(db::Querier& tx, const Uuid& task_id) {
  PX_ASSIGN_OR_RETURN(auto n, tvorm::Exec(tx,
                                          "UPDATE m365_backup_tasks SET xqs_data_deleting_at = "
                                          "COALESCE(xqs_data_deleting_at, $1), updated_at = now() "
                                          "WHERE id = $2 AND local_deleted_at IS NULL",
                                          tvorm::Now(), task_id));
  // Zero rows means that the task is unknown or already locally deleted. Checking this first keeps
  // the states of such a task from being marked.
  if (n == 0) return pellix::Fail(pellix::Error(tvorm::kRecordNotFound, "record not found in m365_backup_tasks"));
  PX_TRY(MarkCloudDataDeletingTx(tx, task_id, EntityType::kUser, ""));
  return pellix::Ok();
}

pellix::Status TaskStore::MarkTaskXQSDataDeleting(const Uuid& task_id) {
  return db_->WithTx(Bg(), [&](db::Tx& tx) { return MarkTaskXQSDataDeletingTx(tx, task_id); });
}

// Closes a cloud deletion once the data is gone. A locally deleted task has no further use and
// loses its row, giving false; a task still in use is set back to the state before its first cloud
// copy, giving true.
pellix::Result<bool> TaskStore::FinishTaskCloudDataDeletion(const Uuid& task_id) {
  bool kept = false;
  PX_TRY(db_->WithTx(Bg(), [&](db::Tx& tx) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto gone, tvorm::Exec(tx,
                                               "DELETE FROM m365_backup_tasks WHERE id = $1 AND "
                                               "local_deleted_at IS NOT NULL",
                                               task_id));
    // The row was locally deleted and is now removed, so there is nothing to reset and kept stays
    // false.
    if (gone > 0) return pellix::Ok();
    // Clearing the mark lets FetchAndClaimTaskCloudBackup consider the task again, since it skips
    // marked tasks. The sync time goes as well, because MayHoldXQSData takes it as a sign of
    // existing cloud data.
    PX_TRY(tvorm::Exec(tx,
                       "UPDATE m365_backup_tasks SET xqs_data_deleting_at = NULL, cloud_sync_at = NULL, "
                       "cloud_backup_status = 1, updated_at = now() WHERE id = $1",
                       task_id));
    PX_TRY(ResetCloudBackupStatesTx(tx, task_id));
    kept = true;
    // Runs after the reset and judges the priorities it left. Only states queued for a new copy
    // survive, and only if the task still has cloud backup on: a state with priority 10 stays when
    // it is on and goes when it is off, and one with priority 0 goes either way.
    PX_TRY(tvorm::Exec(tx,
                       "DELETE FROM m365_task_service_cloud_backup_states WHERE task_id = $1 AND "
                       "(trigger_priority = 0 OR NOT EXISTS (SELECT 1 FROM m365_backup_tasks "
                       "WHERE id = $1 AND cloud_backup_enabled = true))",
                       task_id));
    return pellix::Ok();
  }));
  return kept;
}

pellix::Status TaskStore::UpdateLastTriggerTime(const Uuid& task_id, Time when) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn, "UPDATE m365_backup_tasks SET last_trigger_time = $1, updated_at = now() WHERE id = $2",
                     when, task_id));
  return pellix::Ok();
}

// Imports a task with its users and states as one unit; any error rolls back everything before it.
// The tenant's application must exist first, then the task row is inserted, then the rows that
// belong to it. The bundle is taken by value because the users are changed on the way.
pellix::Status TaskStore::CreateImportedTaskAtomic(const pellix::Context& ctx, ImportedTaskBundle bundle) {
  if (!bundle.task) return pellix::Failf("ImportedTaskBundle requires a Task");
  return db_->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    M365BackupTask& task = *bundle.task;
    // The row lock is held to the end of the transaction, so the application cannot be deleted or
    // changed by others while the import relies on it.
    auto app = tvorm::First(tx, M365ApplicationTable(), "WHERE tenant_id = $1 ORDER BY application_id FOR UPDATE",
                            task.tenant_id);
    if (!app) {
      if (pellix::Is(app.error(), tvorm::kRecordNotFound)) {
        return pellix::Fail(pellix::Error(kErrNoApplicationForTenant,
                                          fmt::format("{}: {}", kErrNoApplicationForTenant.text(), task.tenant_id)));
      }
      return FailWrap(app.error(), "lock tenant application");
    }
    const std::string id_text = tvorm::ToString(task.id);
    // The whole import fails on a conflict, so a row that exists already is the
    // unique-key violation of the insert.
    if (auto st = tvorm::Insert(tx, M365BackupTaskTable(), task); !st) {
      if (tvorm::IsUniqueViolation(st.error())) {
        return pellix::Fail(pellix::Error(kErrImportedTaskAlreadyExists,
                                          fmt::format("{}: {}", kErrImportedTaskAlreadyExists.text(), id_text)));
      }
      return FailWrap(st.error(), fmt::format("create imported task {}", id_text));
    }
    for (auto& u : bundle.missing_users) {
      // Each user gets its own number from the sequence. Sequence values are not given back on a
      // rollback, so a failed import leaves gaps in the numbering.
      auto next = tvorm::Pluck<std::int64_t>(tx, "SELECT nextval('m365_users_change_version_seq')");
      if (!next || next->empty()) {
        return FailWrap(next ? pellix::Error("no number drawn") : next.error(),
                        fmt::format("allocate change_version for user {}", u.user_id));
      }
      u.change_version = next->front();
      if (auto st = tvorm::Upsert(tx, UserTable(), u, {"tenant_id", "user_id"}, {}); !st) {
        return FailWrap(st.error(), fmt::format("insert user {}", u.user_id));
      }
    }
    for (auto& s : bundle.backup_states) {
      // A nil id is passed as NULL, so that the database draws a fresh UUID instead of storing the
      // nil one for several rows. A state that conflicts with a stored one, or with an earlier one
      // in the bundle, is skipped and the first stays. The placeholders and the values below must
      // be kept in the same order.
      if (auto st = tvorm::Exec(tx,
                                "INSERT INTO m365_task_service_backup_states (id, task_id, entity_type, entity_id, "
                                "service, enabled, data_deleting, status, last_backup_time, last_error, "
                                "trigger_priority, trigger_time, item_count, error_count, latest_version, total_size, "
                                "error_file_path, updated_at) VALUES (COALESCE($1::uuid, gen_random_uuid()), $2, $3, $4, "
                                "$5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) ON CONFLICT DO NOTHING",
                                s.id == tvorm::kNilUuid ? std::optional<Uuid>() : std::optional<Uuid>(s.id), s.task_id,
                                s.entity_type, s.entity_id, s.service, s.enabled, s.data_deleting, s.status,
                                s.last_backup_time, s.last_error, s.trigger_priority, s.trigger_time, s.item_count,
                                s.error_count, s.latest_version, s.total_size, s.error_file_path,
                                tvorm::IsZero(s.updated_at) ? tvorm::Now() : s.updated_at);
          !st) {
        return FailWrap(st.error(), fmt::format("insert backup_state ({}|{}|{})", static_cast<std::int64_t>(s.entity_type),
                                                s.entity_id, static_cast<std::int64_t>(s.service)));
      }
    }
    for (const auto& s : bundle.cloud_backup_states) {
      // As with the local states, a conflicting row is left as it is and the import goes on.
      const std::string sql = std::string(kCloudStateInsert) + "ON CONFLICT DO NOTHING";
      const auto params = CloudStateParams(s);
      if (auto st = tx.Exec(sql, params); !st) {
        return FailWrap(st.error(),
                        fmt::format("insert cloud_backup_state ({}|{}|{})", static_cast<std::int64_t>(s.entity_type),
                                    s.entity_id, static_cast<std::int64_t>(s.service)));
      }
    }
    return pellix::Ok();
  });
}

// True if at least one local state has no matching cloud state with a result. A cloud row with
// status 1 counts as no result unless it is being deleted: a drive state whose cloud row has
// status 1 gives true, with status 3 it gives false. A task without local states gives false.
pellix::Result<bool> TaskStore::LacksCloudBackupResults(const Uuid& task_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_ASSIGN_OR_RETURN(auto got, tvorm::Pluck<bool>(conn,
                                                   "SELECT EXISTS (SELECT 1 FROM m365_task_service_backup_states b "
                                                   "WHERE b.task_id = $1 AND NOT EXISTS (SELECT 1 FROM "
                                                   "m365_task_service_cloud_backup_states c WHERE c.task_id = b.task_id "
                                                   "AND c.entity_type = b.entity_type AND c.entity_id = b.entity_id AND "
                                                   "c.service = b.service AND (c.status <> 1 OR c.data_deleting_at IS "
                                                   "NOT NULL)))",
                                                   task_id));
  return !got.empty() && got.front();
}

pellix::Status TaskStore::RecoverCloudBackupStates(const pellix::Context& ctx, std::vector<CloudBackupState> states,
                                                   std::optional<Time> sync_time, const Uuid& task_id) {
  // Returns before the sync time is looked at, so a call without states does not move
  // cloud_sync_at either.
  if (states.empty()) return pellix::Ok();
  return db_->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    // A stored state with a result of its own (or being deleted) stays.
    const std::string sql = std::string(kCloudStateInsert) +
                            "ON CONFLICT (task_id, entity_type, entity_id, service) DO UPDATE SET "
                            "status = EXCLUDED.status, last_error = EXCLUDED.last_error, "
                            "updated_at = EXCLUDED.updated_at, data_deleting_at = EXCLUDED.data_deleting_at "
                            "WHERE m365_task_service_cloud_backup_states.status = 1 AND "
                            "m365_task_service_cloud_backup_states.data_deleting_at IS NULL";
    // One statement per state also copes with a key that occurs twice, which PostgreSQL rejects
    // within a single ON CONFLICT DO UPDATE. The second one then replaces the first only if that
    // has status 1 and no deletion mark.
    for (const auto& s : states) {
      const auto params = CloudStateParams(s);
      if (auto st = tx.Exec(sql, params); !st) return FailWrap(st.error(), "upsert cloud backup states");
    }
    if (sync_time) {
      // The sync time only moves forward: with 10:00 stored, a recovered 09:00 changes nothing and
      // 11:00 is taken. A task without a time takes whichever is given.
      PX_TRY(tvorm::Exec(tx,
                         "UPDATE m365_backup_tasks SET cloud_sync_at = $2, updated_at = now() "
                         "WHERE id = $1 AND (cloud_sync_at IS NULL OR cloud_sync_at < $2)",
                         task_id, *sync_time));
    }
    return pellix::Ok();
  });
}

// One sign is enough: a status other than 1, a sync time or a cloud state row of any status. The
// id matches at most one task, so the count is 0 or 1, and an unknown task gives false.
pellix::Result<bool> TaskStore::MayHoldXQSData(const Uuid& task_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_ASSIGN_OR_RETURN(auto n, tvorm::Pluck<std::int64_t>(
                                  conn,
                                  "SELECT count(*) FROM m365_backup_tasks t WHERE t.id = $1 AND "
                                  "(t.cloud_backup_status <> 1 OR t.cloud_sync_at IS NOT NULL OR EXISTS (SELECT 1 FROM "
                                  "m365_task_service_cloud_backup_states c WHERE c.task_id = t.id))",
                                  task_id));
  return !n.empty() && n.front() > 0;
}

// The result has two levels. A task with no trace of cloud use is missing from the map; for the
// others the value tells whether cloud backup is on or the task is locally deleted. False thus
// means a task still in use, with cloud backup switched off but with traces of earlier copies, so
// callers must not read a missing entry as false.
pellix::Result<std::map<Uuid, bool>> TaskStore::FilterCloudUsedTasks(const std::vector<Uuid>& task_ids) {
  std::map<Uuid, bool> out;
  if (task_ids.empty()) return out;
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // Without COALESCE an unset cloud_backup_enabled on a task that is not deleted would make the
  // whole expression NULL, which is no value for a bool.
  auto rows = conn.Query(
      "SELECT t.id, COALESCE(t.cloud_backup_enabled, false) OR t.local_deleted_at IS NOT NULL FROM m365_backup_tasks t "
      "WHERE t.id = ANY($1) AND (t.cloud_backup_enabled = true OR t.cloud_sync_at IS NOT NULL OR EXISTS (SELECT 1 FROM "
      "m365_task_service_cloud_backup_states c WHERE c.task_id = t.id))",
      tvorm::Bind(task_ids));
  if (!rows) return FailWrap(rows.error(), "filter cloud-used tasks");
  for (const auto& row : *rows) {
    Uuid id{};
    bool flag = false;
    if (auto st = tvorm::Codec<Uuid>::Decode(row[0], id); !st) return FailWrap(st.error(), "filter cloud-used tasks");
    if (auto st = tvorm::Codec<bool>::Decode(row[1], flag); !st) return FailWrap(st.error(), "filter cloud-used tasks");
    out[id] = flag;
  }
  return out;
}

// Queues a cloud copy or raises the priority of one already queued. An equal or lower priority
// changes nothing, so a repeated request keeps its first trigger time and its place: queued with
// 10, a second 10 is ignored and 100 replaces it. This also works during a running copy, whose
// claim has set the priority to 0; the new request then waits for its end.
pellix::Status TaskStore::TriggerTaskCloudBackup(std::string_view task_id, std::int32_t priority) {
  PX_ASSIGN_OR_RETURN(Uuid id, TaskIDOf(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn,
                     "UPDATE m365_backup_tasks SET cloud_backup_trigger_priority = $1, cloud_backup_trigger_time = $2, "
                     "updated_at = now() WHERE id = $3 AND cloud_backup_trigger_priority < $1",
                     priority, tvorm::Now(), id));
  return pellix::Ok();
}

// Takes the next task from the queue and marks it as running with status 2. Higher priorities come
// first, and within a priority the oldest trigger. With nothing to claim, the not-found error of
// the read reaches the caller, who has to treat it as an empty queue.
pellix::Result<M365BackupTask> TaskStore::FetchAndClaimTaskCloudBackup(const pellix::Context& ctx) {
  M365BackupTask claimed;
  PX_TRY(db_->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    // The row lock stops two workers from claiming the same task. The second waits for the first
    // to commit, and PostgreSQL then checks the condition again on the changed row, which no
    // longer matches.
    PX_ASSIGN_OR_RETURN(claimed, tvorm::First(tx, M365BackupTaskTable(),
                                              "WHERE cloud_backup_trigger_priority > 0 AND cloud_backup_status <> 2 AND "
                                              "local_deleted_at IS NULL AND xqs_data_deleting_at IS NULL "
                                              "ORDER BY cloud_backup_trigger_priority DESC, cloud_backup_trigger_time "
                                              "ASC NULLS LAST, id FOR UPDATE"));
    // The priority is cleared at the claim and not at the end, so that a request arriving during
    // the copy is not lost. The returned record was read before this update and still shows the
    // old status and priority.
    PX_TRY(tvorm::Exec(tx,
                       "UPDATE m365_backup_tasks SET cloud_backup_status = 2, cloud_backup_trigger_priority = 0, "
                       "updated_at = now() WHERE id = $1",
                       claimed.id));
    return pellix::Ok();
  }));
  return claimed;
}

// Ends a claimed copy with status 3 or 4. The trigger priority is left alone, so a request made
// during the run can be claimed as soon as status 2 is gone.
pellix::Status TaskStore::CompleteTaskCloudBackup(const pellix::Context& ctx, std::string_view task_id, bool success) {
  PX_ASSIGN_OR_RETURN(Uuid id, TaskIDOf(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  if (success) {
    PX_TRY(tvorm::Exec(conn,
                       "UPDATE m365_backup_tasks SET cloud_backup_status = 3, cloud_sync_at = $1, updated_at = now() "
                       "WHERE id = $2",
                       tvorm::Now(), id));
  } else {
    // A failure keeps cloud_sync_at, which therefore still names the last successful sync.
    PX_TRY(tvorm::Exec(conn, "UPDATE m365_backup_tasks SET cloud_backup_status = 4, updated_at = now() WHERE id = $1",
                       id));
  }
  return pellix::Ok();
}

// Sets the sync time without touching the copy status, and overwrites a stored time
// unconditionally, unlike RecoverCloudBackupStates.
pellix::Status TaskStore::MarkCloudSynced(std::string_view task_id) {
  PX_ASSIGN_OR_RETURN(Uuid id, TaskIDOf(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn, "UPDATE m365_backup_tasks SET cloud_sync_at = $1, updated_at = now() WHERE id = $2",
                     tvorm::Now(), id));
  return pellix::Ok();
}

// Puts every copy marked as running back into the queue with status 6. It cannot tell an
// interrupted copy from one still at work, so it must run before any worker claims a task;
// otherwise a running copy could be claimed a second time.
pellix::Status TaskStore::ResumeTaskCloudBackups() {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // Both changes are needed: the claim skips status 2, and it had set the priority to 0, so a new
  // status alone would leave the task outside the queue.
  PX_TRY(tvorm::Exec(conn,
                     "UPDATE m365_backup_tasks SET cloud_backup_status = 6, cloud_backup_trigger_priority = 100, "
                     "cloud_backup_trigger_time = $1, updated_at = now() WHERE cloud_backup_status = 2",
                     tvorm::Now()));
  return pellix::Ok();
}

}  // namespace tavix::m365backup
