// TaskStore: the per-user cloud-copy states: requests, the claim of the next copy, its
// outcome, the resume after a restart, the counts and sums of the task views and
// reports, and the marking, listing and completion of cloud data deletions.
#include <fmt/format.h>

#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/store_internal.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {

namespace db = pellix::database;
using store_internal::Bg;
using store_internal::FailWrap;

namespace {

// Keeps one row per task, entity and service that serves as both request queue and result record.
// A trigger raises trigger_priority, the claim sets it back to 0 and puts the row in progress, and
// UpdateCloudBackupState writes the outcome without touching the priority, so a request made
// during a copy survives it. A deletion mark in data_deleting_at keeps the whole entity out of the
// claim until FinishCloudDataDeletion clears or removes its rows. The SQL writes many statuses and
// entity types as plain numbers, which have to stay in step with the enums.
constexpr std::string_view kCloud = "m365_task_service_cloud_backup_states";

// The parser's own error is replaced by one of kind kInvalid that quotes the text. Callers run
// this before they acquire a connection, so a malformed id fails without reaching the database.
pellix::Result<Uuid> CloudTaskID(std::string_view text) {
  auto id = tvorm::ParseUuid(text);
  if (!id) {
    return pellix::Fail(pellix::Wrap(pellix::Error(pellix::Kind::kInvalid, "invalid UUID format"),
                                     fmt::format("invalid task ID '{}'", text)));
  }
  return *id;
}

// The cloud-copy columns prefixed with the alias, without the joined local version.
std::string CloudColumns(std::string_view alias) {
  std::string cols;
  for (const auto& c : CloudBackupStateTable().columns()) {
    // Query-only columns don't exist in the table itself, so selecting them through the alias
    // would fail; the claim adds local_version from the joined backup state instead.
    if (c.Has(tvorm::kQueryOnly)) continue;
    if (!cols.empty()) cols += ", ";
    cols += fmt::format("{}.{}", alias, c.name);
  }
  return cols;
}

// The codec is chosen by the type of the output variable, so that type has to suit the column at
// the same position in the SELECT list.
template <typename T>
pellix::Status DecodeField(const db::Field& f, T& out) {
  return tvorm::Codec<T>::Decode(f, out);
}

// The working form of one user's states in the counts.
struct UserState {
  bool deleting = false;
  bool running = false;
  bool queued = false;
  bool succeeded = false;
  bool failed = false;
  bool cancelled = false;
  std::string error_code;
};

}  // namespace

pellix::Status TaskStore::TriggerCloudBackup(std::string_view task_id, EntityType entity_type,
                                             std::string_view entity_id, M365Service service) {
  PX_ASSIGN_OR_RETURN(Uuid id, CloudTaskID(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // A repeated request also renews trigger_time, which moves the row behind others of equal
  // priority. No local backup state is checked here, but the claim joins one, so a request without
  // it is not picked up.
  PX_TRY(tvorm::Exec(conn,
                     fmt::format("INSERT INTO {} (task_id, entity_type, entity_id, service, last_error, "
                                 "trigger_priority, trigger_time, item_count, total_item_count, updated_at) "
                                 "VALUES ($1, $2, $3, $4, '', $5, $6, 0, 0, $6) "
                                 "ON CONFLICT (task_id, entity_type, entity_id, service) DO UPDATE SET "
                                 "trigger_priority = EXCLUDED.trigger_priority, trigger_time = EXCLUDED.trigger_time, "
                                 "updated_at = EXCLUDED.updated_at",
                                 kCloud),
                     id, entity_type, entity_id, service, kPriorityScheduled, tvorm::Now()));
  return pellix::Ok();
}

pellix::Status TaskStore::TriggerCloudBackupAll(std::string_view task_id) {
  PX_ASSIGN_OR_RETURN(Uuid id, CloudTaskID(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // Entity-services with no local version yet are skipped: with enabled services at versions 4, 0
  // and 2, the first and third get a request. A copy in progress has priority 0 from its claim, so
  // it passes the final condition and is requested again for after it ends. All rows share one
  // trigger time, which leaves their order to the tie-breakers of the claim.
  PX_TRY(tvorm::Exec(conn,
                     fmt::format("INSERT INTO {0} (task_id, entity_type, entity_id, service, last_error, "
                                 "trigger_priority, trigger_time, item_count, total_item_count, updated_at) "
                                 "SELECT b.task_id, b.entity_type, b.entity_id, b.service, '', $2, $3, 0, 0, $3 "
                                 "FROM m365_task_service_backup_states b "
                                 "WHERE b.task_id = $1 AND b.latest_version > 0 AND b.enabled = true "
                                 "ON CONFLICT (task_id, entity_type, entity_id, service) DO UPDATE SET "
                                 "trigger_priority = EXCLUDED.trigger_priority, trigger_time = EXCLUDED.trigger_time, "
                                 "updated_at = EXCLUDED.updated_at WHERE {0}.trigger_priority = 0",
                                 kCloud),
                     id, kPriorityScheduled, tvorm::Now()));
  return pellix::Ok();
}

pellix::Result<CloudBackupState> TaskStore::FetchAndClaimCloudBackup(const pellix::Context& ctx) {
  // One timestamp serves both the UPDATE and the returned state, so the two agree.
  const Time now = tvorm::Now();
  CloudBackupState claimed;
  PX_TRY(db_->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    // A user whose cloud data is being deleted is copied for no service; a user-service
    // whose local backup runs or waits to resume is copied once that has ended.
    PX_ASSIGN_OR_RETURN(
        auto rows,
        tvorm::Query(tx, CloudBackupStateTable(),
                     fmt::format("SELECT {1}, b.latest_version AS local_version FROM {0} c "
                                 "JOIN m365_task_service_backup_states b ON b.task_id = c.task_id AND "
                                 "b.entity_type = c.entity_type AND b.entity_id = c.entity_id AND b.service = c.service "
                                 "JOIN m365_backup_tasks t ON t.id = c.task_id "
                                 "WHERE t.local_deleted_at IS NULL AND t.xqs_data_deleting_at IS NULL AND "
                                 "c.trigger_priority > 0 AND c.status <> 2 AND b.status NOT IN (2, 6) AND "
                                 "c.data_deleting_at IS NULL AND NOT EXISTS (SELECT 1 FROM {0} d WHERE "
                                 "d.task_id = c.task_id AND d.entity_type = c.entity_type AND d.entity_id = c.entity_id "
                                 "AND d.data_deleting_at IS NOT NULL) "
                                 "ORDER BY c.trigger_priority DESC, c.trigger_time ASC NULLS LAST, c.task_id, "
                                 "c.entity_id, c.service LIMIT 1 FOR UPDATE OF c SKIP LOCKED",
                                 kCloud, CloudColumns("c"))));
    if (rows.empty()) {
      // Failing inside the transaction ends it with nothing changed; callers see an empty queue as
      // this error kind.
      return pellix::Fail(pellix::Error(tvorm::kRecordNotFound, fmt::format("record not found in {}", kCloud)));
    }
    claimed = std::move(rows.front());
    // The priority must drop to 0 in the same transaction as the lock; otherwise the request would
    // still stand after the copy and be run again. The deletion mark, last error and storage usage
    // keep their values.
    PX_TRY(tvorm::Exec(tx,
                       fmt::format("UPDATE {} SET trigger_priority = 0, status = $1, item_count = 0, "
                                   "total_item_count = 0, updated_at = $2 WHERE task_id = $3 AND entity_type = $4 AND "
                                   "entity_id = $5 AND service = $6",
                                   kCloud),
                       Status::kInProgress, now, claimed.task_id, claimed.entity_type, claimed.entity_id,
                       claimed.service));
    return pellix::Ok();
  }));
  // The row was read before the UPDATE, so the same changes are repeated on the returned copy.
  claimed.trigger_priority = 0;
  claimed.status = Status::kInProgress;
  claimed.item_count = 0;
  claimed.total_item_count = 0;
  claimed.updated_at = now;
  return claimed;
}

pellix::Status TaskStore::UpdateCloudBackupState(const CloudBackupState& s) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // Neither trigger_priority nor data_deleting_at is written, so a request or a deletion mark that
  // arrived during the copy outlives its outcome. Storage usage is overwritten with whatever the
  // state carries, so a caller with no new measurement has to pass the old value on.
  PX_TRY(tvorm::Exec(conn,
                     fmt::format("UPDATE {} SET status = $1, last_error = $2, item_count = $3, total_item_count = $4, "
                                 "storage_usage = $5, updated_at = $6 WHERE task_id = $7 AND entity_type = $8 AND "
                                 "entity_id = $9 AND service = $10",
                                 kCloud),
                     s.status, s.last_error, s.item_count, s.total_item_count, s.storage_usage,
                     tvorm::IsZero(s.updated_at) ? tvorm::Now() : s.updated_at, s.task_id, s.entity_type, s.entity_id,
                     s.service));
  return pellix::Ok();
}

pellix::Status TaskStore::ResumeCloudBackups() {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // The statement can't tell a copy cut off by a stop from one that is running now, so it belongs
  // before any copy is started. Without it the interrupted rows would stay in progress, a status
  // the claim passes over.
  PX_TRY(tvorm::Exec(conn,
                     fmt::format("UPDATE {} SET status = $1, trigger_priority = $2, trigger_time = $3, "
                                 "updated_at = $3 WHERE status = $4",
                                 kCloud),
                     Status::kWaitingResume, kPriorityResume, tvorm::Now(), Status::kInProgress));
  return pellix::Ok();
}

pellix::Result<std::map<std::string, UserStatusCount>> TaskStore::GetCloudBackupStatusCount(
    const std::vector<Uuid>& task_ids) {
  std::map<std::string, UserStatusCount> out;
  if (task_ids.empty()) return out;
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // The query starts from the enabled local states of users, so a service without a cloud-copy row
  // still counts: the left join and COALESCE give it status 1, priority 0 and no error. With the
  // cloud copy on, a local backup that is running, waiting to resume or requested counts as a
  // queued copy, since a copy is expected to follow it.
  auto rows = conn.Query(
      fmt::format("SELECT b.task_id, b.entity_id, COALESCE(c.status, 1), COALESCE(c.trigger_priority, 0), "
                  "COALESCE(c.last_error, ''), (COALESCE(t.cloud_backup_enabled, false) AND (b.status IN (2, 6) OR "
                  "b.trigger_priority > 0)), c.data_deleting_at IS NOT NULL "
                  "FROM m365_task_service_backup_states b JOIN m365_backup_tasks t ON t.id = b.task_id "
                  "LEFT JOIN {} c ON c.task_id = b.task_id AND c.entity_type = b.entity_type AND "
                  "c.entity_id = b.entity_id AND c.service = b.service "
                  "WHERE b.entity_type = 1 AND b.enabled = true AND b.task_id = ANY($1) ORDER BY b.service ASC",
                  kCloud),
      tvorm::Bind(task_ids));
  if (!rows) return FailWrap(rows.error(), "query cloud backup states");
  std::map<Uuid, std::map<std::string, UserState>> users;
  for (const auto& row : *rows) {
    Uuid task{};
    std::string entity;
    std::int64_t status = 0;
    std::int64_t priority = 0;
    std::string last_error;
    bool local_pending = false;
    bool deleting = false;
    // The positions follow the SELECT list. All fields are decoded before the first check, and the
    // first failure in column order fails the whole count.
    for (auto st : {DecodeField(row[0], task), DecodeField(row[1], entity), DecodeField(row[2], status),
                    DecodeField(row[3], priority), DecodeField(row[4], last_error), DecodeField(row[5], local_pending),
                    DecodeField(row[6], deleting)}) {
      if (!st) return FailWrap(st.error(), "query cloud backup states");
    }
    // The entry is created even when no flag gets set below, which is how a user with only idle
    // services reaches no_backup_yet.
    UserState& u = users[task][entity];
    // Each row sets the flag of its most pressing condition only: a service that succeeded but is
    // requested again counts as queued, not as succeeded.
    if (deleting) {
      u.deleting = true;
    } else if (status == 2 || status == 6) {
      u.running = true;
    } else if (priority > 0 || local_pending) {
      u.queued = true;
    } else if (status == 3) {
      u.succeeded = true;
      // A cancelled copy is stored as a success with the cancelled code as its error, so both
      // flags are set and the user ends up under partial success.
      if (last_error == kErrCodeCancelled.String()) u.cancelled = true;
    } else if (status == 4) {
      // Rows come in service order, so the first failing service names the error.
      if (!u.failed) u.error_code = last_error;
      u.failed = true;
    }
  }
  for (const auto& [task, per_user] : users) {
    UserStatusCount& c = out[tvorm::ToString(task)];
    for (const auto& [_, u] : per_user) {
      // Each user lands in exactly one bucket, and the order of the tests decides which. One
      // succeeded and one failed service make a partial success; add a third that is still running
      // and the user counts as in progress.
      if (u.deleting) {
        ++c.data_deleting;
      } else if (u.running) {
        ++c.in_progress;
      } else if (u.queued) {
        ++c.queued;
      } else if (u.succeeded && (u.failed || u.cancelled)) {
        ++c.partial_success;
      } else if (u.succeeded) {
        ++c.success;
      } else if (u.failed) {
        // A failure stored without a code is counted under the internal error code, so no empty
        // key enters the map.
        ++c.failed[u.error_code.empty() ? std::string(kErrCodeInternal.String()) : u.error_code];
      } else {
        ++c.no_backup_yet;
      }
    }
  }
  return out;
}

pellix::Result<std::optional<std::int64_t>> TaskStore::SumCloudStorageUsage(std::string_view task_id) {
  PX_ASSIGN_OR_RETURN(Uuid id, CloudTaskID(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // SUM skips unmeasured rows, so usages of 100, NULL and 50 give 150. With no measured row at all
  // it returns one NULL row, which becomes an empty optional and stays distinct from a measured 0.
  PX_ASSIGN_OR_RETURN(auto got, tvorm::Pluck<std::optional<std::int64_t>>(
                                    conn, fmt::format("SELECT sum(storage_usage)::bigint FROM {} WHERE task_id = $1", kCloud),
                                    id));
  if (got.empty()) return std::optional<std::int64_t>();
  return got.front();
}

pellix::Result<bool> TaskStore::HasPendingCloudBackup(std::string_view task_id) {
  PX_ASSIGN_OR_RETURN(Uuid id, CloudTaskID(task_id));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // A running copy counts as pending even while the entity's data is being deleted; every other
  // reason is ignored once one of its services carries a deletion mark. The left join matters when
  // no cloud-copy row exists: the comparisons on c are then NULL, yet a running local backup with
  // the cloud copy on still makes the condition true.
  PX_ASSIGN_OR_RETURN(
      auto got,
      tvorm::Pluck<bool>(
          conn,
          fmt::format("SELECT EXISTS (SELECT 1 FROM m365_task_service_backup_states b "
                      "JOIN m365_backup_tasks t ON t.id = b.task_id "
                      "LEFT JOIN {0} c ON c.task_id = b.task_id AND c.entity_type = b.entity_type AND "
                      "c.entity_id = b.entity_id AND c.service = b.service "
                      "WHERE b.task_id = $1 AND b.entity_type = 1 AND b.enabled = true AND (c.status = 2 OR ("
                      "NOT EXISTS (SELECT 1 FROM {0} d WHERE d.task_id = b.task_id AND d.entity_type = b.entity_type "
                      "AND d.entity_id = b.entity_id AND d.data_deleting_at IS NOT NULL) AND (c.status = 6 OR "
                      "c.trigger_priority > 0 OR (COALESCE(t.cloud_backup_enabled, false) AND (b.status IN (2, 6) OR "
                      "b.trigger_priority > 0))))))",
                      kCloud),
          id));
  return !got.empty() && got.front();
}

// Entities without a cloud-copy state are absent from the map, so callers have to handle a missing
// key.
pellix::Result<std::map<std::string, CloudBackupState>> TaskStore::GetCloudBackupStatesForUsers(
    const Uuid& task_id, EntityType entity_type, const std::vector<std::string>& entity_ids) {
  std::map<std::string, CloudBackupState> out;
  if (entity_ids.empty()) return out;
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_ASSIGN_OR_RETURN(auto rows, tvorm::Find(conn, CloudBackupStateTable(),
                                             "WHERE task_id = $1 AND entity_type = $2 AND entity_id = ANY($3)",
                                             task_id, entity_type, entity_ids));
  for (auto& r : rows) out.insert_or_assign(r.entity_id, std::move(r));
  return out;
}

pellix::Result<std::int64_t> TaskStore::MarkCloudDataDeletingTx(db::Querier& tx, const Uuid& task_id,
                                                               EntityType entity_type, std::string_view entity_id) {
  // An existing state keeps its status: a copy still running shows as syncing to the
  // deletion worker, which waits for it.
  auto n = tvorm::Exec(
      tx,
      fmt::format("INSERT INTO {0} (task_id, entity_type, entity_id, service, status, last_error, item_count, "
                  "total_item_count, data_deleting_at, updated_at) "
                  "SELECT $1::uuid, e.entity_type, e.entity_id, e.service, 1, '', 0, 0, $4, $4 FROM ("
                  "  SELECT entity_type, entity_id, service FROM m365_task_service_backup_states WHERE task_id = $1"
                  "  UNION SELECT entity_type, entity_id, service FROM {0} WHERE task_id = $1"
                  ") e WHERE true AND ($3 = '' OR (e.entity_type = $2 AND e.entity_id = $3)) "
                  "ON CONFLICT (task_id, entity_type, entity_id, service) DO UPDATE SET "
                  "data_deleting_at = COALESCE({0}.data_deleting_at, EXCLUDED.data_deleting_at), "
                  "updated_at = EXCLUDED.updated_at",
                  kCloud),
      task_id, entity_type, entity_id, tvorm::Now());
  if (!n) return FailWrap(n.error(), "mark cloud data deleting");
  return *n;
}

pellix::Status TaskStore::MarkCloudDataDeleting(const Uuid& task_id, EntityType entity_type,
                                                std::string_view entity_id) {
  // This check must stay ahead of the call below, where an empty id selects every entity of the
  // task.
  if (entity_id.empty()) return pellix::Fail(pellix::Error(kErrUserNotFound));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // The marking is a single statement, so it is atomic on a plain connection without a
  // transaction.
  PX_ASSIGN_OR_RETURN(auto n, MarkCloudDataDeletingTx(conn, task_id, entity_type, entity_id));
  if (n == 0) return pellix::Fail(pellix::Error(kErrUserNotFound));
  return pellix::Ok();
}

pellix::Status TaskStore::ResetCloudBackupStatesTx(db::Querier& tx, const Uuid& task_id,
                                                   const std::optional<CloudEntity>& entity) {
  // A wiped entity-service holds nothing in cloud storage: its usage is measured as 0.
  const std::string set = fmt::format(
      "UPDATE {} SET data_deleting_at = NULL, status = 1, last_error = '', item_count = 0, total_item_count = 0, "
      "storage_usage = 0, updated_at = $1 WHERE task_id = $2",
      kCloud);
  // The added conditions continue the numbering after $1 and $2. No service is named, so all
  // services of the entity are reset together.
  if (entity) {
    PX_TRY(tvorm::Exec(tx, set + " AND entity_type = $3 AND entity_id = $4", tvorm::Now(), task_id,
                       entity->entity_type, entity->entity_id));
  } else {
    PX_TRY(tvorm::Exec(tx, set, tvorm::Now(), task_id));
  }
  return pellix::Ok();
}

pellix::Result<std::vector<CloudDataDeletion>> TaskStore::ListCloudDataDeletions() {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // Tasks whose whole cloud data is being deleted are left to ListTaskCloudDataDeletions, so their
  // entities don't appear twice. The sort order is needed by the merge below, which compares a row
  // only with the last entry.
  auto rows = conn.Query(fmt::format("SELECT c.task_id, c.entity_type, c.entity_id, c.data_deleting_at, c.status "
                                     "FROM {} c JOIN m365_backup_tasks t ON t.id = c.task_id "
                                     "WHERE c.data_deleting_at IS NOT NULL AND t.xqs_data_deleting_at IS NULL "
                                     "ORDER BY c.task_id, c.entity_type, c.entity_id, c.data_deleting_at",
                                     kCloud));
  if (!rows) return FailWrap(rows.error(), "list cloud data deletions");
  std::vector<CloudDataDeletion> out;
  for (const auto& row : *rows) {
    CloudDataDeletion d;
    std::int64_t status = 0;
    for (auto st : {DecodeField(row[0], d.task_id), DecodeField(row[1], d.entity_type),
                    DecodeField(row[2], d.entity_id), DecodeField(row[3], d.requested_at),
                    DecodeField(row[4], status)}) {
      if (!st) return FailWrap(st.error(), "list cloud data deletions");
    }
    d.syncing = status == static_cast<std::int64_t>(Status::kInProgress);
    // Rows of one entity are adjacent and sorted by mark. An idle service marked first and a
    // running one marked later give one entry with the earlier time and syncing true.
    if (!out.empty() && out.back().task_id == d.task_id && out.back().entity_type == d.entity_type &&
        out.back().entity_id == d.entity_id) {
      out.back().syncing = out.back().syncing || d.syncing;  // the first row has the earliest mark
      continue;
    }
    out.push_back(std::move(d));
  }
  return out;
}

pellix::Result<std::vector<TaskCloudDataDeletion>> TaskStore::ListTaskCloudDataDeletions() {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // A task counts as syncing when its task-level copy or the copy of any of its entities is
  // running. The longest-waiting deletions come first.
  auto rows = conn.Query(fmt::format("SELECT t.id, t.xqs_data_deleting_at, (t.cloud_backup_status = 2 OR EXISTS "
                                     "(SELECT 1 FROM {} c WHERE c.task_id = t.id AND c.status = 2)) "
                                     "FROM m365_backup_tasks t WHERE t.xqs_data_deleting_at IS NOT NULL "
                                     "ORDER BY t.xqs_data_deleting_at, t.id",
                                     kCloud));
  if (!rows) return FailWrap(rows.error(), "list task xqs data deletions");
  std::vector<TaskCloudDataDeletion> out;
  for (const auto& row : *rows) {
    TaskCloudDataDeletion d;
    for (auto st : {DecodeField(row[0], d.id), DecodeField(row[1], d.requested_at), DecodeField(row[2], d.syncing)}) {
      if (!st) return FailWrap(st.error(), "list task xqs data deletions");
    }
    out.push_back(std::move(d));
  }
  return out;
}

pellix::Status TaskStore::FinishCloudDataDeletion(const Uuid& task_id, EntityType entity_type,
                                                  std::string_view entity_id) {
  // Both steps share one transaction. The reset locks the rows it updates, so a concurrent
  // TriggerCloudBackup on one of them waits for the commit and then inserts a fresh row if the old
  // one was deleted.
  return db_->WithTx(Bg(), [&](db::Tx& tx) -> pellix::Status {
    // Clearing the mark on all services first lets a kept row be claimed, since a single remaining
    // mark would block the entity.
    PX_TRY(ResetCloudBackupStatesTx(tx, task_id, CloudEntity{entity_type, std::string(entity_id)}));
    // A state requested again while the wipe ran stays, to be copied afresh.
    PX_TRY(tvorm::Exec(tx,
                       fmt::format("DELETE FROM {} WHERE task_id = $1 AND entity_type = $2 AND entity_id = $3 AND "
                                   "trigger_priority = 0",
                                   kCloud),
                       task_id, entity_type, entity_id));
    return pellix::Ok();
  });
}

pellix::Result<std::set<TaskUser>> TaskStore::CloudDataDeletingUsers(const std::vector<Uuid>& task_ids) {
  std::set<TaskUser> out;
  if (task_ids.empty()) return out;
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // A user has a row per service, so DISTINCT reduces them to one; a mark on any service is enough
  // to list the user.
  auto rows = conn.Query(fmt::format("SELECT DISTINCT task_id, entity_id FROM {} WHERE entity_type = 1 AND "
                                     "data_deleting_at IS NOT NULL AND task_id = ANY($1)",
                                     kCloud),
                         tvorm::Bind(task_ids));
  if (!rows) return FailWrap(rows.error(), "list xqs data deletions");
  for (const auto& row : *rows) {
    TaskUser u;
    for (auto st : {DecodeField(row[0], u.task_id), DecodeField(row[1], u.user_id)}) {
      if (!st) return FailWrap(st.error(), "list xqs data deletions");
    }
    out.insert(std::move(u));
  }
  return out;
}

}  // namespace tavix::m365backup
