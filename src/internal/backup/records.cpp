#include "internal/backup/records.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <boost/json.hpp>

namespace tavix::backup {

namespace json = boost::json;

namespace {

using data::Action;
using data::Actions;
using data::RowsSpec;

constexpr Actions kReplaceUntilSetUp = data::kReplaceUntilSetUp;

std::shared_ptr<data::Service> Rows(const RecordDeps& d, RowsSpec spec) {
  return std::make_shared<data::RowsService>(std::move(spec), d.logger);
}

std::shared_ptr<data::Service> Table(const RecordDeps& d, std::string name, Actions actions = kReplaceUntilSetUp) {
  RowsSpec spec;
  spec.table = name;
  spec.name = std::move(name);
  spec.actions = actions;
  return Rows(d, std::move(spec));
}

std::string Text(const json::object& row, std::string_view key) {
  const auto* v = row.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The remote backup feature's tables: replaced during set-up, merged into what the
// console has in the must-succeed phase.
class RemoteBackupRecords final : public data::Service {
 public:
  explicit RemoteBackupRecords(pellix::logger::LoggerPtr log)
      : log_(std::move(log)),
        dump_(data::TableDumpSpec{.name = "remote_backup", .tables = {kTables.begin(), kTables.end()}}, log_) {}

  pellix::Result<data::BackupResult> Backup(const data::BackupOption& o, pellix::database::Querier& db) override {
    return dump_.Backup(o, db);
  }
  bool HasDataRecord() const override { return true; }
  std::string Name() const override { return "remote_backup"; }

  pellix::Result<data::CancelFunc> Restore(const data::RestoreOption& option, pellix::database::Querier& db,
                                           std::string_view section) override {
    const Action action = kReplaceUntilSetUp.For(option.mode);
    if (action == Action::kNothing) return data::CancelFunc{};
    const bool merge = !std::holds_alternative<data::RestoreDuringSetup>(option.mode);
    if (merge) {
      log_->Debug("merging remote_backup tables (restore-after-setup)");
    } else {
      log_->Debug("restoring remote_backup tables");
    }
    PX_ASSIGN_OR_RETURN(auto entries, data::DecodeRows("remote_backup", section));
    std::map<std::string, json::array, std::less<>> dumps;  // ours only; a later dump wins
    for (auto& entry : entries) {
      auto& o = entry.as_object();
      const std::string table = Text(o, "table");
      if (std::find(kTables.begin(), kTables.end(), table) == kTables.end()) continue;
      json::array rows;
      if (const auto* r = o.if_contains("rows"); r && !r->is_null()) {
        if (!r->is_array()) return pellix::Fail(pellix::Errorf("restore table {} failed: the rows are not a list", table));
        for (const auto& row : r->as_array())
          if (!row.is_object()) return pellix::Fail(pellix::Errorf("restore table {} failed: a row is not an object", table));
        rows = r->as_array();
      }
      PrepareRemoteBackupRows(table, rows);
      dumps[table] = std::move(rows);
    }
    if (merge) {
      PX_TRY(Merge(db, dumps));
      return data::CancelFunc{};
    }
    for (auto it = kTables.rbegin(); it != kTables.rend(); ++it) {
      auto del = db.Query("DELETE FROM " + data::QuoteIdent(*it));
      if (!del) return pellix::Fail(pellix::Wrapf(std::move(del).error(), "delete table {} failed", *it));
    }
    for (const auto& table : kTables) {
      auto it = dumps.find(table);
      if (it == dumps.end()) continue;
      auto st = data::InsertRecords(db, table, json::serialize(it->second));
      if (!st) return pellix::Fail(pellix::Wrapf(std::move(st).error(), "restore table {} failed", table));
    }
    return data::CancelFunc{};
  }

 private:
  static constexpr std::array<std::string_view, 4> kTables{"remote_backup_accounts", "remote_backup_tavix_devices",
                                                           "remote_backup_tasks", "remote_backup_task_runs"};

  static pellix::Result<std::set<std::string>> Ids(pellix::database::Querier& db, std::string_view table) {
    PX_ASSIGN_OR_RETURN(auto rows, db.Query("SELECT id::text FROM " + data::QuoteIdent(table)));
    std::set<std::string> ids;
    for (std::size_t i = 0; i < rows.size(); ++i) ids.emplace(rows[i][0].Text());
    return ids;
  }

  pellix::Status Merge(pellix::database::Querier& db, std::map<std::string, json::array, std::less<>>& dumps) {
    for (std::string_view table : {kTables[0], kTables[1]}) {
      auto it = dumps.find(table);
      if (it == dumps.end()) continue;
      auto ids = Ids(db, table);
      if (!ids) return pellix::Fail(pellix::Wrapf(std::move(ids).error(), "merge {}: read existing ids", table));
      json::array absent;
      for (const auto& row : it->second)
        if (!ids->contains(Text(row.as_object(), "id"))) absent.push_back(row);
      if (auto st = data::InsertRecords(db, table, json::serialize(absent)); !st)
        return pellix::Fail(pellix::Wrapf(std::move(st).error(), "merge {}: insert absent", table));
    }
    std::set<std::string> fresh;  // ids of tasks inserted as new
    if (auto it = dumps.find(kTables[2]); it != dumps.end()) PX_TRY(MergeTasks(db, it->second, fresh));
    if (auto it = dumps.find(kTables[3]); it != dumps.end()) {
      // A run already on the console stays as it is (its task may have been deleted and
      // brought back by this restore while its runs remained).
      auto present = Ids(db, kTables[3]);
      if (!present) return pellix::Fail(pellix::Wrap(std::move(present).error(), "merge task_runs: read existing ids"));
      json::array runs;
      for (const auto& row : it->second) {
        const auto& r = row.as_object();
        if (fresh.contains(Text(r, "task_id")) && !present->contains(Text(r, "id"))) runs.push_back(row);
      }
      if (auto st = data::InsertRecords(db, kTables[3], json::serialize(runs)); !st)
        return pellix::Fail(pellix::Wrap(std::move(st).error(), "merge task_runs: insert"));
    }
    return pellix::Ok();
  }

  pellix::Status MergeTasks(pellix::database::Querier& db, json::array& rows, std::set<std::string>& fresh) {
    auto existing = Ids(db, kTables[2]);
    if (!existing) return pellix::Fail(pellix::Wrap(std::move(existing).error(), "merge tasks: read existing ids"));
    std::set<std::string> incoming;
    for (const auto& row : rows)
      if (const auto* id = row.as_object().if_contains("id"); id && id->is_string()) incoming.emplace(id->as_string());
    auto current = db.Query("SELECT id::text, name FROM remote_backup_tasks");
    if (!current) return pellix::Fail(pellix::Wrap(std::move(current).error(), "merge tasks: read current names"));
    std::set<std::string> used;
    for (std::size_t i = 0; i < current->size(); ++i)
      if (!incoming.contains(std::string((*current)[i][0].Text()))) used.emplace((*current)[i][1].Text());
    auto columns = db.Query(
        "SELECT column_name::text FROM information_schema.columns WHERE table_schema = current_schema() AND "
        "table_name = 'remote_backup_tasks'");
    if (!columns) return pellix::Fail(pellix::Wrap(std::move(columns).error(), "merge tasks: read columns"));
    std::set<std::string, std::less<>> known;
    for (std::size_t i = 0; i < columns->size(); ++i) known.emplace((*columns)[i][0].Text());

    json::array overwrite, insert;
    for (auto& value : rows) {
      auto& row = value.as_object();
      std::string name = Text(row, "name");
      if (used.contains(name)) {
        for (int n = 2;; ++n) {
          auto candidate = fmt::format("{} ({})", name, n);
          if (!used.contains(candidate)) {
            name = std::move(candidate);
            break;
          }
        }
      }
      row["name"] = name;
      used.insert(name);
      const std::string id = Text(row, "id");
      if (existing->contains(id)) {
        overwrite.push_back(row);
      } else {
        fresh.insert(id);
        insert.push_back(row);
      }
    }
    // Overwritten tasks first give up their names, so that names can move between them.
    for (const auto& value : overwrite) {
      const std::string id = Text(value.as_object(), "id");
      auto park = db.Query("UPDATE remote_backup_tasks SET name = $1 WHERE id::text = $2", "__merge_tmp__" + id, id);
      if (!park) return pellix::Fail(pellix::Wrapf(std::move(park).error(), "merge tasks: park {}", id));
    }
    for (const auto& value : overwrite) {
      const auto& row = value.as_object();
      const std::string id = Text(row, "id");
      std::string cols, vals;
      for (const auto& kv : row) {
        if (!known.contains(kv.key())) continue;  // only this table's own columns
        const auto col = data::QuoteIdent(kv.key());
        if (!cols.empty()) {
          cols += ", ";
          vals += ", ";
        }
        cols += col;
        vals += "r." + col;
      }
      if (cols.empty()) continue;
      auto upd = db.Query("UPDATE remote_backup_tasks AS t SET (" + cols + ") = (SELECT " + vals +
                              " FROM json_populate_record(NULL::remote_backup_tasks, $1::json) AS r) WHERE t.id::text = $2",
                          json::serialize(row), id);
      if (!upd) return pellix::Fail(pellix::Wrapf(std::move(upd).error(), "merge tasks: overwrite {}", id));
    }
    if (auto st = data::InsertRecords(db, kTables[2], json::serialize(insert)); !st)
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "merge tasks: insert new"));
    return pellix::Ok();
  }

  pellix::logger::LoggerPtr log_;
  data::TableDumpService dump_;
};

}  // namespace

void PrepareNotificationConfig(json::object& row) {
  static constexpr std::pair<std::string_view, std::string_view> kLegacy[] = {
      {"scheduled_shared_drive_snapshot_failed_storage_full", "scheduled_drive_snapshot_failed_storage_full"},
      {"scheduled_shared_drive_snapshot_failed_all_locked", "scheduled_drive_snapshot_failed_all_locked"},
  };
  for (const auto& [legacy, column] : kLegacy) {
    const auto* v = row.if_contains(legacy);
    if (v && v->is_number()) row[column] = *v;
  }
}

void PrepareRemoteBackupRows(std::string_view table, json::array& rows) {
  for (auto& value : rows) {
    auto* row = value.if_object();
    if (!row) continue;
    if (table == "remote_backup_tasks") row->erase("storage_usage");
    if (table == "remote_backup_task_runs") {
      const std::string status = Text(*row, "status");
      if (status == "pending" || status == "in-progress" || status == "deleting") (*row)["status"] = "failed";
    }
  }
}

std::shared_ptr<data::Service> NewSnapshotRecords(bool personal, pellix::logger::LoggerPtr log) {
  if (personal) {
    return std::make_shared<data::SnapshotCollection>(
        data::SnapshotSpec{.name = "personal_drive_snapshots",
                           .table = "personal_drive_snapshots",
                           .settings_table = "personal_drive_snapshot_settings",
                           .drive_column = "user_id",
                           .failure_log = "restore personal drive snapshot collection failed"},
        std::move(log));
  }
  return std::make_shared<data::SnapshotCollection>(
      data::SnapshotSpec{.name = "shared_drive_snapshots",
                         .table = "shared_drive_snapshots",
                         .settings_table = "shared_drive_snapshot_settings",
                         .drive_column = "shared_drive_id",
                         .failure_log = "restore shared drive snapshot collection failed"},
      std::move(log));
}

std::vector<std::shared_ptr<data::Service>> NewRecordServices(const RecordDeps& d) {
  pellix::MustHave(d.Check());
  std::vector<std::shared_ptr<data::Service>> out;
  {
    RowsSpec users{.name = "users", .table = "users"};
    // The shadow accounts' secrets are never in a document; a restore leaves none behind.
    users.also_empty = {"shadow_user_secrets"};
    out.push_back(Rows(d, std::move(users)));
  }
  out.push_back(Rows(d, RowsSpec{.name = "settings", .table = "settings", .single_row = true}));
  out.push_back(Table(d, "users_services"));
  {
    RowsSpec drives{.name = "shared_drives", .table = "shared_drives", .actions = data::kReplaceThenReconcile};
    drives.filter_rows = [has = d.has_usb_storage](json::array& rows) {
      if (has && has()) return true;
      json::array kept;
      for (auto& row : rows)
        if (Text(row.as_object(), "type") != "usb") kept.push_back(std::move(row));
      rows = std::move(kept);
      return false;
    };
    if (d.sync_usb_drives)
      drives.after = [sync = d.sync_usb_drives](pellix::database::Querier& db) -> pellix::Status {
        auto st = sync(db);
        if (!st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "sync usb drive status failed"));
        return pellix::Ok();
      };
    out.push_back(Rows(d, std::move(drives)));
  }
  out.push_back(Rows(d, RowsSpec{.name = "shared_drives_users_roles",
                                 .table = "shared_drives_users_roles",
                                 .insert_filter = "r.shared_drive_id IN (SELECT id FROM shared_drives)"}));
  out.push_back(Rows(d, RowsSpec{.name = "groups", .table = "groups", .default_rows_fresh = {"created_at", "updated_at"}}));
  out.push_back(Table(d, "groups_users"));
  out.push_back(Rows(d, RowsSpec{.name = "group_gids", .table = "group_gids",
                                 .bump = RowsSpec::Sequence{"groups_gid_seq", "gid"}}));
  out.push_back(Rows(d, RowsSpec{.name = "group_rids", .table = "group_rids",
                                 .bump = RowsSpec::Sequence{"group_rids_seq", "rid"}}));
  out.push_back(Rows(d, RowsSpec{.name = "policies",
                                 .table = "policies",
                                 .actions = data::kReplaceThenReconcile,
                                 .default_rows_fresh = {"created_at"},
                                 .reconcile_replaces_defaults = true}));
  out.push_back(Table(d, "policies_users"));
  out.push_back(Table(d, "policies_groups"));
  // Roles are the target console's own; rows pointing at nothing here are dropped.
  out.push_back(Rows(d, RowsSpec{.name = "groups_drives_roles",
                                 .table = "groups_drives_roles",
                                 .insert_filter = "r.role_id IN (SELECT id FROM roles) AND ("
                                                  "(r.drive_type IN ('shared', 'usb') AND r.drive_id IN (SELECT id FROM shared_drives)) OR "
                                                  "(r.drive_type = 'personal' AND r.drive_id IN (SELECT id FROM policies)))"}));
  out.push_back(Table(d, "services"));
  out.push_back(Table(d, "rsync_service_settings"));
  out.push_back(std::make_shared<data::SystemService>(d.system, d.logger));
  out.push_back(Table(d, "personal_drive_snapshot_settings", data::kEmptyThenRefill));
  out.push_back(Table(d, "shared_drive_snapshot_settings", data::kEmptyThenRefill));
  {
    RowsSpec configs{.name = "user_notification_configs", .table = "user_notification_configs"};
    configs.prepare = PrepareNotificationConfig;
    out.push_back(Rows(d, std::move(configs)));
  }
  out.push_back(Table(d, "storages"));
  out.push_back(Table(d, "storage_pools", data::kReplaceThenReconcile));
  out.push_back(Table(d, "raid_groups", data::kReplaceThenReconcile));
  out.push_back(NewSnapshotRecords(true, d.logger));
  out.push_back(NewSnapshotRecords(false, d.logger));
  out.push_back(std::make_shared<data::TableDumpService>(
      data::TableDumpSpec{.name = "m365_backup",
                          .tables = {"m365_applications", "m365_backup_tasks", "m365_task_service_backup_states",
                                     "m365_snapshots", "m365_task_protection_locks"},
                          .dropped_columns = {{"m365_applications", "users_delta_link"}, {"m365_snapshots", "serial_id"}}},
      d.logger));
  // The iSCSI tables, LUNs before the targets whose mappings name them; restored only on
  // hardware that can serve iSCSI, written on every console.
  out.push_back(std::make_shared<data::HardwareGatedService>(
      std::make_shared<data::TableDumpService>(
          data::TableDumpSpec{.name = "iscsi",
                              .tables = {"iscsi_luns", "iscsi_targets", "iscsi_target_portals", "iscsi_target_acls",
                                         "iscsi_target_luns"}},
          d.logger),
      kISCSIHardwareFeature, d.has_hardware_feature));
  out.push_back(std::make_shared<data::TableDumpService>(
      data::TableDumpSpec{.name = "data_scrubbing", .tables = {"data_scrubbing_configs"}, .actions = data::kEmptyThenRefill},
      d.logger));
  out.push_back(std::make_shared<RemoteBackupRecords>(d.logger ? d.logger : pellix::logger::Discard()));
  out.push_back(std::make_shared<data::ConsoleIdentity>(d.device_id, d.logger));
  return out;
}

}  // namespace tavix::backup
