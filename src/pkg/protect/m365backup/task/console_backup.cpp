/*
 * Copies task configuration into a pool's volume database and, in the other direction, rebuilds
 * the main database's rows from a pool's files. Restoring opens the pool's volume database, turns
 * each listed row into a task and hands it to the per-task step, which upserts the task, then its
 * backup states, then its snapshots. That order matters, because snapshots are linked through the
 * ids that the stored states have. Conflicts are settled by comparing update times, so a stale
 * file does not overwrite a newer row. Trouble during a restore is logged and the steps already
 * done stay in place.
 */
#include "pkg/protect/m365backup/task/console_backup.h"

#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {

namespace {

namespace fs = std::filesystem;
namespace db = pellix::database;

// A multi-row INSERT of the records' columns as they are (no hooks stamp them), leaving
// out `skip`; `tail` follows the VALUES list (conflict clause, RETURNING).
template <typename T>
pellix::Result<db::Rows> InsertAsIs(db::Querier& q, const tvorm::Table<T>& table, const std::vector<T>& recs,
                                    const std::set<std::string>& skip, std::string_view tail) {
  // The column filter here must match the one in the value loop below, or names and values would
  // no longer line up. Callers pass at least one record, since an empty VALUES list is not valid
  // SQL. With an upsert tail, no two records of one call may share the conflict key, as PostgreSQL
  // refuses to update a row twice in one statement.
  std::string cols;
  for (const auto& c : table.columns()) {
    if (skip.contains(c.name) || c.Has(tvorm::kReadOnly) || c.Has(tvorm::kQueryOnly)) continue;
    cols += (cols.empty() ? "" : ", ") + tvorm::Table<T>::Quote(c.name);
  }
  std::string values;
  std::vector<db::Param> params;
  for (const auto& rec : recs) {
    std::string row;
    for (const auto& c : table.columns()) {
      if (skip.contains(c.name) || c.Has(tvorm::kReadOnly) || c.Has(tvorm::kQueryOnly)) continue;
      PX_ASSIGN_OR_RETURN(auto p, c.encode(rec));
      params.push_back(std::move(p));
      // The placeholder number is the parameter count after the push, so numbering runs on across
      // records: two records of two columns give ($1, $2), ($3, $4).
      row += (row.empty() ? "$" : ", $") + std::to_string(params.size());
    }
    values += (values.empty() ? "(" : ", (") + row + ")";
  }
  const std::string sql = "INSERT INTO " + tvorm::Table<T>::Quote(table.name()) + " (" + cols + ") VALUES " + values +
                          " " + std::string(tail);
  return q.Exec(sql, params);
}

// "SET a = EXCLUDED.a, ..." of every column but `keep`.
template <typename T>
std::string SetFromExcluded(const tvorm::Table<T>& table, const std::set<std::string>& keep) {
  std::string set;
  for (const auto& c : table.columns()) {
    // At least one column must remain, because DO UPDATE SET does not accept an empty list.
    if (keep.contains(c.name) || c.Has(tvorm::kReadOnly) || c.Has(tvorm::kQueryOnly)) continue;
    const auto q = tvorm::Table<T>::Quote(c.name);
    set += (set.empty() ? "" : ", ") + q + " = EXCLUDED." + q;
  }
  return set;
}

// Recovery runs under no caller's context, so it cannot be cancelled through one.
pellix::Context Bg() { return pellix::Context::Background(); }

// Inserts the snapshots that the main database lacks. The table has no unique key over
// (state, version), so a plain insert-or-skip would add every version again on each
// recovery of the same pool; versions already stored are left out instead.
pellix::Status InsertNewSnapshots(db::Querier& q, const std::vector<Snapshot>& snaps) {
  // Without rows the VALUES list below would be empty and the statement invalid.
  if (snaps.empty()) return {};
  std::string values;
  std::vector<db::Param> params;
  for (const auto& s : snaps) {
    params.push_back(tvorm::Codec<Uuid>::Encode(s.backup_state_id));
    params.push_back(db::Param(std::to_string(s.version)));
    params.push_back(db::Param(FormatVolumeTime(s.created_at)));
    // The row's three parameters were just pushed, so they are the last three: for the second
    // snapshot n is 6 and the row reads ($4, $5, $6). The casts are needed because PostgreSQL
    // would otherwise type bare parameters in a VALUES list as text, which does not compare with
    // uuid or bigint columns.
    const auto n = params.size();
    values += fmt::format("{}(${}::uuid, ${}::bigint, ${}::timestamptz)", values.empty() ? "" : ", ", n - 2, n - 1, n);
  }
  const std::string sql =
      "INSERT INTO m365_snapshots (backup_state_id, version, created_at) SELECT v.b, v.ver, v.c FROM (VALUES " + values +
      ") AS v(b, ver, c) WHERE NOT EXISTS (SELECT 1 FROM m365_snapshots s WHERE s.backup_state_id = v.b AND "
      "s.version = v.ver) ON CONFLICT DO NOTHING";
  PX_TRY(q.Exec(sql, params));
  return {};
}

}  // namespace

// A null logger is replaced by a discarding one, so the methods can log without checking.
ConsoleBackup::ConsoleBackup(std::shared_ptr<TaskStore> store, std::shared_ptr<VolumeDBManager> volumes,
                             pellix::logger::LoggerPtr logger)
    : store_(std::move(store)),
      volumes_(std::move(volumes)),
      logger_(logger ? std::move(logger) : pellix::logger::Discard()) {}

// One database per pool holds the configuration of its tasks, while each task's own history lies
// in task.db below TaskDir. Changing either path would hide existing files from recovery.
fs::path ConsoleBackup::VolumeDBPath(const fs::path& pool) { return pool / ".m365_backups" / "volume.db"; }

fs::path ConsoleBackup::TaskDir(const fs::path& pool, const Uuid& task_id) {
  return pool / ".m365_backups" / "tasks" / tvorm::ToString(task_id);
}

pellix::Status ConsoleBackup::StoreTaskConfig(const M365BackupTask& task, const fs::path& pool) {
  auto vdb = volumes_->Open(VolumeDBPath(pool));
  if (!vdb) return pellix::Fail(pellix::Wrap(std::move(vdb).error(), "open volume service db"));
  return (*vdb)->WriteTask(task);
}

pellix::Status ConsoleBackup::DeleteTaskConfig(const fs::path& pool, const Uuid& task_id) {
  auto vdb = volumes_->Open(VolumeDBPath(pool));
  if (!vdb) return pellix::Fail(pellix::Wrap(std::move(vdb).error(), "open volume service db"));
  return (*vdb)->DeleteTask(task_id);
}

// The directory check keeps a task whose data is not in this pool out of the pool's volume
// database, from which a later recovery would recreate it.
void ConsoleBackup::MigrateOneTask(const fs::path& pool, const M365BackupTask& task) {
  const std::string id = tvorm::ToString(task.id);
  std::error_code ec;
  auto status = fs::status(TaskDir(pool, task.id), ec);
  // Either an error code or a not-found status skips the task. The fixed text serves the case
  // where no error code was set.
  if (ec || !fs::exists(status)) {
    logger_->Warn("migrate task {}: task directory not found, skipping: {}", id,
                  ec ? ec.message() : std::string("no such file or directory"));
    return;
  }
  if (auto st = StoreTaskConfig(task, pool); !st) {
    logger_->Warn("migrate task {}: failed to store task config: {}", id, st.error().message());
  }
}

// False covers both trouble and a run in which no task row changed, so callers cannot tell the two
// apart. A task that fails does not stop the ones after it.
bool ConsoleBackup::RestoreFromVolumeDB(const fs::path& pool) {
  const fs::path path = VolumeDBPath(pool);
  auto vdb = volumes_->Open(path);
  if (!vdb) {
    if (pellix::Is(vdb.error(), kErrVolumeLocked)) {
      logger_->Warn("recover tasks: skipping {}: volume is locked", pool.string());
    } else {
      logger_->Warn("recover tasks: failed to open volume db at {}: {}", path.string(), vdb.error().message());
    }
    return false;
  }
  auto rows = (*vdb)->ListAllTasks();
  if (!rows) {
    logger_->Warn("recover tasks: failed to list tasks from volume db: {}", rows.error().message());
    return false;
  }
  bool any = false;
  for (const auto& r : *rows) {
    M365BackupTask t;
    t.id = r.id;
    t.name = r.name;
    t.tenant_id = r.tenant_id;
    t.storage_pool_id = r.storage_pool_id;
    t.services = r.services;
    t.schedule = r.schedule;
    t.last_trigger_time = r.last_trigger_time;
    t.retention_policy = r.retention_policy;
    t.immutability_enabled = r.immutability_enabled;
    t.auto_enable_new_users = r.auto_enable_new_users;
    t.cloud_backup_enabled = r.cloud_backup_enabled;
    t.cloud_sync_at = r.cloud_sync_at;
    t.cloud_backup_status = r.cloud_backup_status;
    t.encryption_enabled = r.encryption_enabled;
    t.created_at = r.created_at;
    t.updated_at = r.updated_at;
    t.created_by_user_id = r.created_by_user_id;
    if (RestoreOneTask(pool, std::move(t))) any = true;
  }
  return any;
}

// Takes the task by value because it resets the runtime fields before storing it. The result
// speaks of the task row alone: once that is written, a later failure still returns `changed`.
// States and snapshots are merged even when the task row was left as it was. No transaction is
// opened here, so a failure keeps what earlier steps wrote, and running the recovery again picks
// up the rest.
bool ConsoleBackup::RestoreOneTask(const fs::path& pool, M365BackupTask task) {
  const std::string id = tvorm::ToString(task.id);
  logger_->Info("recovering task {} ({}) from volume db", id, task.name);
  // Run state from the file belongs to a run that this console does not have, so the task starts
  // idle with no trigger. If cloud backup is enabled, a run at scheduled priority is requested for
  // now.
  task.cloud_backup_status = Status::kIdle;
  task.cloud_backup_trigger_priority = 0;
  task.cloud_backup_trigger_time.reset();
  task.local_deleted_at.reset();
  task.xqs_data_deleting_at.reset();
  if (task.cloud_backup_enabled) {
    task.cloud_backup_trigger_priority = kPriorityScheduled;
    task.cloud_backup_trigger_time = tvorm::Now();
  }

  const auto& tasks = M365BackupTaskTable();
  auto conn = store_->GetDB()->Acquire(Bg());
  if (!conn) {
    logger_->Warn("recover task {}: failed to upsert task record: {}", id, conn.error().message());
    return false;
  }
  // The file's copy wins only when it is strictly newer. With a stored row from 10:00, a copy from
  // 09:00 changes nothing and one from 11:00 overwrites it. updated_at is kept out of the
  // generated list because it is set separately, and SQL rejects a column assigned twice.
  // RETURNING yields a row only for an insert or an actual update, which is how `changed` is
  // known.
  const std::string tail = "ON CONFLICT (id) DO UPDATE SET " + SetFromExcluded(tasks, {"id", "created_at", "updated_at"}) +
                           ", updated_at = now() WHERE EXCLUDED.updated_at > " + tvorm::Table<M365BackupTask>::Quote(tasks.name()) +
                           ".updated_at RETURNING id";
  auto upserted = InsertAsIs(*conn, tasks, std::vector<M365BackupTask>{task}, {}, tail);
  if (!upserted) {
    logger_->Warn("recover task {}: failed to upsert task record: {}", id, upserted.error().message());
    return false;
  }
  const bool changed = !upserted->empty();

  auto tdb = TaskVolumeDB::Open(TaskDir(pool, task.id) / "task.db");
  if (!tdb) {
    logger_->Warn("recover task {}: failed to open volume db: {}", id, tdb.error().message());
    return changed;
  }
  // Closes the task database on every return below. It is declared after `tdb`, so it runs while
  // the object still exists.
  struct Closer {
    TaskVolumeDB* db;
    ~Closer() { (void)db->Close(); }
  } closer{tdb->get()};

  auto rows = (*tdb)->ListAllBackupStates();
  if (!rows) {
    logger_->Warn("recover task {}: failed to list backup states: {}", id, rows.error().message());
    return changed;
  }
  if (rows->empty()) {
    logger_->Info("recovered task {} ({}) with no backup history", id, task.name);
    return changed;
  }
  const Time now = tvorm::Now();
  std::vector<BackupState> states;
  states.reserve(rows->size());
  for (const auto& r : *rows) {
    BackupState s;
    s.task_id = task.id;
    s.entity_type = r.entity_type;
    s.entity_id = r.entity_id;
    s.service = r.service;
    s.enabled = r.enabled;
    s.data_deleting = r.data_deleting;
    s.status = r.status;
    s.last_backup_time = r.last_backup_time;
    s.last_error = r.last_error;
    s.item_count = r.item_count;
    s.error_count = r.error_count;
    s.latest_version = r.latest_version;
    s.total_size = r.total_size;
    s.updated_at = r.updated_at;
    // No worker is running a backup that the file shows as in progress, so it is queued for
    // resumption. States already waiting get a fresh trigger too, since the trigger fields are not
    // copied from the file.
    if (s.status == Status::kInProgress || s.status == Status::kWaitingResume) {
      s.status = Status::kWaitingResume;
      s.trigger_priority = kPriorityResume;
      s.trigger_time = now;
    }
    states.push_back(std::move(s));
  }
  const auto& st_table = BackupStateTable();
  const std::string st_tail = "ON CONFLICT (task_id, entity_type, entity_id, service) DO UPDATE SET " +
                              SetFromExcluded(st_table, {"id", "task_id", "entity_type", "entity_id", "service", "updated_at"}) +
                              " WHERE EXCLUDED.updated_at > " + tvorm::Table<BackupState>::Quote(st_table.name()) +
                              ".updated_at";
  // Batches keep the number of bound parameters per statement down, as PostgreSQL caps it. With 5
  // states and a batch size of 2 the slices are 0 to 2, 2 to 4 and 4 to 5; the min stops the last
  // one at the end.
  for (std::size_t i = 0; i < states.size(); i += kVolumeBatchRows) {
    std::vector<BackupState> batch(states.begin() + static_cast<std::ptrdiff_t>(i),
                                   states.begin() + static_cast<std::ptrdiff_t>(std::min(states.size(), i + kVolumeBatchRows)));
    // The id column is left out, so a state that already exists keeps its id and the snapshots
    // that refer to it stay linked.
    if (auto up = InsertAsIs(*conn, st_table, batch, {"id"}, st_tail); !up) {
      logger_->Warn("recover task {}: failed to upsert backup states: {}", id, up.error().message());
      return changed;
    }
  }

  // The ids are read back instead of taken from the upsert, because rows that were not overwritten
  // need to be in the map as well.
  auto stored = tvorm::Find(*conn, st_table, "WHERE task_id = $1", task.id);
  if (!stored) {
    logger_->Warn("recover task {}: failed to query backup states: {}", id, stored.error().message());
    return changed;
  }
  std::map<VolumeEntityKey, Uuid> ids;
  for (const auto& s : *stored) ids.emplace(s.GetBackupID(), s.id);

  auto snaps = (*tdb)->ListAllSnapshots();
  if (!snaps) {
    logger_->Warn("recover task {}: failed to list snapshots: {}", id, snaps.error().message());
    return changed;
  }
  std::vector<Snapshot> out;
  for (const auto& v : *snaps) {
    auto it = ids.find(VolumeEntityKey{v.entity_type, v.entity_id, v.service});
    // A snapshot needs a state to belong to, so one without a match is logged and dropped while
    // the others go on.
    if (it == ids.end()) {
      logger_->Warn("recover task {}: no backup state for {}/{}, skipping snapshot v{}", id, v.entity_id,
                    String(v.service), v.version);
      continue;
    }
    Snapshot s;
    s.backup_state_id = it->second;
    s.version = v.version;
    s.created_at = v.created_at;
    out.push_back(s);
  }
  for (std::size_t i = 0; i < out.size(); i += kVolumeBatchRows) {
    std::vector<Snapshot> batch(out.begin() + static_cast<std::ptrdiff_t>(i),
                                out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), i + kVolumeBatchRows)));
    if (auto ins = InsertNewSnapshots(*conn, batch); !ins) {
      logger_->Warn("recover task {}: failed to insert snapshots: {}", id, ins.error().message());
      // Leaves only the loop, so the version sync below still covers the batches that went in.
      break;
    }
  }
  std::vector<db::Param> params{db::Param(tvorm::ToString(task.id))};
  // Raises latest_version to the highest stored snapshot and never lowers it: 3 with snapshots up
  // to 5 becomes 5, 7 stays 7, and without snapshots the 0 changes nothing. This matters when a
  // state row was not overwritten but newer snapshots were added to it.
  if (auto up = conn->Exec(
          "UPDATE m365_task_service_backup_states bs SET latest_version = GREATEST(bs.latest_version, "
          "COALESCE((SELECT MAX(s.version) FROM m365_snapshots s WHERE s.backup_state_id = bs.id), 0)) "
          "WHERE bs.task_id = $1::uuid",
          params);
      !up) {
    logger_->Warn("recover task {}: failed to sync latest_version: {}", id, up.error().message());
  }
  // The counts are states read and snapshots matched to a state, including those that were stored
  // before.
  logger_->Info("recovered task {} ({}) with {} backup states and {} snapshots", id, task.name, rows->size(), out.size());
  return changed;
}

}  // namespace tavix::m365backup
