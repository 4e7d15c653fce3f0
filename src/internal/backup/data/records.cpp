/*
 * Writes and restores the backup's sections, most of them as JSON built from table rows, one as a
 * configuration file in the backup directory. A restore first turns its mode into an Action, and
 * kNothing returns before the section or any table is looked at; the other actions empty tables,
 * refill them or reconcile them with the section. Statements run on the handle passed in, so a
 * failure part way leaves earlier deletes for the caller's transaction to undo; SnapshotCollection
 * alone adds a savepoint of its own. Successful restores that stop in this code return an empty
 * CancelFunc, meaning there is no undo step.
 */
#include "internal/backup/data/records.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <boost/json.hpp>

#include "brevane/pkg/util/rfc3339.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pellix/path/path.h"

namespace tavix::backup::data {

namespace json = boost::json;

namespace {

pellix::Status Run(pellix::database::Querier& db, const std::string& sql) {
  auto res = db.Query(sql);
  if (!res) return pellix::Fail(std::move(res).error());
  return pellix::Ok();
}

// `rows` is bound as $1, the placeholder that Populate writes into the SQL, so a statement built
// with Populate has to go through here or pass the rows itself.
pellix::Status RunRows(pellix::database::Querier& db, const std::string& sql, const std::string& rows) {
  auto res = db.Query(sql, rows);
  if (!res) return pellix::Fail(std::move(res).error());
  return pellix::Ok();
}

pellix::Result<json::value> ParseSection(std::string_view name, std::string_view section) {
  const auto first = section.find_first_not_of(" \t\r\n");
  // A blank section becomes JSON null, the same as a literal null, so callers have one "nothing
  // there" case to handle. What it means is up to them: DecodeRows takes it as no records, while a
  // single-row restore refuses it.
  if (first == std::string_view::npos) return json::value(nullptr);
  boost::system::error_code ec;
  auto v = pellix::jsonlimit::Parse(section, ec);
  if (ec) return pellix::Fail(pellix::Errorf("decode {}: {}", name, ec.message()));
  return v;
}

// Objects with their keys in ascending byte order, all the way down.
json::value Sorted(const json::value& v) {
  if (const auto* o = v.if_object()) {
    // A JSON object serializes its keys in the order they were inserted, so filling `out` in
    // sorted order is what sorts the text: {"b":1,"a":2} comes out as {"a":2,"b":1}. The list
    // holds only views and pointers into `v`, so values are not copied just to be sorted.
    std::vector<std::pair<std::string_view, const json::value*>> items;
    for (const auto& kv : *o) items.emplace_back(kv.key(), &kv.value());
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::object out;
    for (const auto& [k, item] : items) out.emplace(k, Sorted(*item));
    return out;
  }
  // Elements keep their places, since order carries meaning in an array; only objects inside them
  // are rearranged.
  if (const auto* a = v.if_array()) {
    json::array out;
    for (const auto& item : *a) out.push_back(Sorted(item));
    return out;
  }
  return v;
}

// Rows arrive in jsonb's own key order, shorter keys first, so "b" comes before "aa". Sorted puts
// them in plain byte order, "aa" before "b", before the section is written.
pellix::Result<json::value> ParseDbJson(std::string_view text) {
  boost::system::error_code ec;
  auto v = pellix::jsonlimit::Parse(text, ec);
  if (ec) return pellix::Fail(pellix::Errorf("read rows: {}", ec.message()));
  return Sorted(v);
}

// NULL cast to the table's row type tells PostgreSQL which columns and types to read from the
// JSON; a column whose key is absent from a row comes out null.
std::string Populate(const std::string& table) {
  return "json_populate_recordset(NULL::" + QuoteIdent(table) + ", $1::json) AS r";
}

}  // namespace

Action Actions::For(const RestoreMode& mode) const {
  // The setup case has no phase, so it is settled first; std::get on the other alternative would
  // throw there.
  if (std::holds_alternative<RestoreDuringSetup>(mode)) return during_setup;
  return std::get<RestoreAfterSetup>(mode).phase == RestorePhase::kMustSucceed ? must_succeed : best_effort;
}

// A blank or null section is an empty list, not a failure, so a replacing restore given one leaves
// its table empty. Callers use as_object() on the entries without testing them, relying on the
// check of each row made here.
pellix::Result<json::array> DecodeRows(std::string_view name, std::string_view section) {
  PX_ASSIGN_OR_RETURN(auto v, ParseSection(name, section));
  if (v.is_null()) return json::array();
  auto* a = v.if_array();
  if (!a) return pellix::Fail(pellix::Errorf("decode {}: the section is not a list of records", name));
  for (const auto& row : *a)
    if (!row.is_object()) return pellix::Fail(pellix::Errorf("decode {}: a record is not an object", name));
  return std::move(*a);
}

// ---- RowsService -----------------------------------------------------------

pellix::Result<BackupResult> RowsService::Backup(const BackupOption&, pellix::database::Querier& db) {
  // A single-row section is a bare object, the other kind an array. Restore reads the same flag,
  // so changing it for a service makes its earlier sections undecodable.
  if (spec_.single_row) {
    PX_ASSIGN_OR_RETURN(auto rows, db.QueryOne("SELECT to_jsonb(t)::text FROM " + QuoteIdent(spec_.table) + " AS t LIMIT 1"));
    PX_ASSIGN_OR_RETURN(auto row, ParseDbJson(rows[0][0].Text()));
    return BackupResult{.section = json::serialize(row)};
  }
  PX_ASSIGN_OR_RETURN(auto dump, BackupTable(db, spec_.table));
  PX_ASSIGN_OR_RETURN(auto rows, ParseDbJson(dump.rows_json));
  return BackupResult{.section = json::serialize(rows)};
}

pellix::Status RowsService::Insert(pellix::database::Querier& db, const std::string& rows, bool only_absent) {
  const std::string t = QuoteIdent(spec_.table);
  // The parentheses keep an OR inside the filter from swallowing the conditions added below: a OR
  // b AND c would be read as a OR (b AND c).
  std::string cond = spec_.insert_filter.empty() ? "TRUE" : "(" + spec_.insert_filter + ")";
  // Rows whose id is already in the table are passed over, which lets a reconciling restore insert
  // only what is missing.
  if (only_absent) cond += " AND NOT EXISTS (SELECT 1 FROM " + t + " AS x WHERE x.id = r.id)";
  // The two conditions split the rows without overlap. IS DISTINCT FROM is true for a null type,
  // so such rows go in with the first pass; a plain <> would give null and lose them from both.
  if (spec_.default_rows_fresh.empty()) return InsertRows(db, spec_.table, rows, cond);
  // Default rows go in after the others, with times of this console.
  PX_TRY(InsertRows(db, spec_.table, rows, cond + " AND r.type IS DISTINCT FROM 'default'"));
  return InsertRows(db, spec_.table, rows, cond + " AND r.type = 'default'", spec_.default_rows_fresh);
}

pellix::Result<CancelFunc> RowsService::Restore(const RestoreOption& option, pellix::database::Querier& db,
                                                std::string_view section) {
  const Action action = spec_.actions.For(option.mode);
  if (action == Action::kNothing) return CancelFunc{};
  const std::string t = QuoteIdent(spec_.table);
  // Emptying does not need the section, so it is neither decoded nor checked in this case.
  if (action == Action::kEmpty) {
    PX_TRY(Run(db, "DELETE FROM " + t + " WHERE 1 = 1"));
    return CancelFunc{};
  }
  json::array rows;
  // The one record is wrapped in a list so that the hooks and SQL below serve both kinds. Unlike a
  // list section, a blank or null one fails here.
  if (spec_.single_row) {
    PX_ASSIGN_OR_RETURN(auto v, ParseSection(spec_.name, section));
    if (!v.is_object()) return pellix::Fail(pellix::Errorf("decode {}: the section is not a record", spec_.name));
    rows.push_back(std::move(v));
  } else {
    PX_ASSIGN_OR_RETURN(rows, DecodeRows(spec_.name, section));
  }
  // The order matters: `prepare` changes the records first, `filter_rows` then gets the prepared
  // list and its answer decides whether `after` runs, and the text is serialized last, so the SQL
  // works on what the hooks left.
  if (spec_.prepare)
    for (auto& row : rows) spec_.prepare(row.as_object());
  const bool run_after = spec_.filter_rows ? spec_.filter_rows(rows) : true;
  const std::string text = json::serialize(rows);
  if (action == Action::kReplace) {
    // The other tables are emptied first, so a foreign key from one of them to this table cannot
    // block the delete that follows.
    for (const auto& other : spec_.also_empty) PX_TRY(Run(db, "DELETE FROM " + QuoteIdent(other) + " WHERE 1 = 1"));
    PX_TRY(Run(db, "DELETE FROM " + t + " WHERE 1 = 1"));
    PX_TRY(Insert(db, text, false));
  } else {  // kReconcile
    // With ids 1, 2 and 3 in the table and 2 and 4 in the section, the delete removes 1 and 3 and
    // the insert adds 4. Row 2 stays as the table has it; its values in the section are not copied
    // over.
    std::string keep = "r.id = " + t + ".id";
    // A section row of type 'default' no longer protects the table row with its id. That row is
    // deleted, which makes the id absent, and the insert then puts the section's version in its
    // place.
    if (spec_.reconcile_replaces_defaults) keep += " AND r.type IS DISTINCT FROM 'default'";
    PX_TRY(RunRows(db, "DELETE FROM " + t + " WHERE NOT EXISTS (SELECT 1 FROM " + Populate(spec_.table) + " WHERE " + keep + ")",
                   text));
    PX_TRY(Insert(db, text, true));
  }
  if (spec_.after && run_after) PX_TRY(spec_.after(db));
  // This comes after the insert and the `after` hook because it takes the maximum from the table
  // as it then stands.
  if (spec_.bump) PX_TRY(BumpSequence(db, log_, spec_.bump->sequence, spec_.table, spec_.bump->column));
  // The count is of the decoded list and includes rows that the insert's conditions passed over.
  if (log_) log_->Debug("restored {} records of {}", rows.size(), spec_.name);
  return CancelFunc{};
}

// ---- TableDumpService ------------------------------------------------------

namespace {

// Each pair is a table and one of its columns. Both directions use this: a backup leaves the
// column out, and a restore also removes it from a document that carries it, so that no row names
// it and InsertRows leaves it to the column's default. Erasing a key that is not there does
// nothing.
void DropColumns(const std::vector<std::pair<std::string, std::string>>& dropped, std::string_view table,
                 json::array& rows) {
  for (const auto& [t, col] : dropped) {
    if (t != table) continue;
    for (auto& row : rows)
      if (auto* o = row.if_object()) o->erase(col);
  }
}

}  // namespace

pellix::Result<BackupResult> TableDumpService::Backup(const BackupOption&, pellix::database::Querier& db) {
  json::array out;
  for (const auto& table : spec_.tables) {
    auto dump = BackupTable(db, table);
    if (!dump) return pellix::Fail(pellix::Wrapf(std::move(dump).error(), "backup table {} failed", table));
    auto rows = ParseDbJson(dump->rows_json);
    if (!rows) return pellix::Fail(pellix::Wrapf(std::move(rows).error(), "backup table {} failed", table));
    DropColumns(spec_.dropped_columns, table, rows->as_array());
    // Entries follow the order of spec_.tables, and a restore works through them in the order it
    // finds them in the document.
    out.push_back(json::object{{"table", table}, {"rows", std::move(*rows)}});
  }
  return BackupResult{.section = json::serialize(out)};
}

pellix::Result<CancelFunc> TableDumpService::Restore(const RestoreOption& option, pellix::database::Querier& db,
                                                     std::string_view section) {
  const Action action = spec_.actions.For(option.mode);
  if (action == Action::kNothing) return CancelFunc{};
  if (action == Action::kEmpty) {
    for (const auto& table : spec_.tables) PX_TRY(Run(db, "DELETE FROM " + QuoteIdent(table) + " WHERE 1 = 1"));
    return CancelFunc{};
  }
  PX_ASSIGN_OR_RETURN(auto entries, DecodeRows(spec_.name, section));
  // Every entry is checked before any table is touched.
  std::vector<std::pair<std::string, json::array>> dumps;
  for (auto& entry : entries) {
    auto& o = entry.as_object();
    const auto* name = o.if_contains("table");
    if (!name || !name->is_string())
      return pellix::Fail(pellix::Errorf("decode {}: a table entry has no table name", spec_.name));
    const std::string table(name->as_string());
    // RestoreTable deletes all rows of the table it is given, so a name from the document has to
    // be on this service's own list before it gets that far.
    if (std::find(spec_.tables.begin(), spec_.tables.end(), table) == spec_.tables.end())
      return pellix::Fail(pellix::Errorf("restore table {} failed: not a table of {}", table, spec_.name));
    json::array rows;
    // Missing or null rows count as an empty list, so the entry still empties its table.
    if (const auto* r = o.if_contains("rows"); r && !r->is_null()) {
      const auto* a = r->if_array();
      if (!a) return pellix::Fail(pellix::Errorf("restore table {} failed: the rows are not a list", table));
      for (const auto& row : *a)
        if (!row.is_object()) return pellix::Fail(pellix::Errorf("restore table {} failed: a row is not an object", table));
      rows = *a;
    }
    DropColumns(spec_.dropped_columns, table, rows);
    dumps.emplace_back(table, std::move(rows));
  }
  // Only tables with an entry are touched: given tables a and b and a section naming just a, b
  // keeps its rows. If a table appears twice, the later entry deletes what the earlier one
  // inserted.
  for (const auto& [table, rows] : dumps) {
    auto st = RestoreTable(db, TableDump{.table = table, .rows_json = json::serialize(rows)});
    if (!st) return pellix::Fail(pellix::Wrapf(std::move(st).error(), "restore table {} failed", table));
  }
  return CancelFunc{};
}

// ---- ConsoleIdentity -------------------------------------------------------

pellix::Result<BackupResult> ConsoleIdentity::Backup(const BackupOption&, pellix::database::Querier&) {
  // Without a device id function the section is still written, with an empty id, which Restore
  // later treats as nothing to record.
  json::object o{{"consoleDeviceId", device_id_ ? device_id_() : std::string()}};
  return BackupResult{.section = json::serialize(o)};
}

pellix::Result<CancelFunc> ConsoleIdentity::Restore(const RestoreOption& option, pellix::database::Querier& db,
                                                    std::string_view section) {
  if (Actions{}.For(option.mode) == Action::kNothing) return CancelFunc{};
  PX_ASSIGN_OR_RETURN(auto v, ParseSection(Name(), section));
  // A null section, a missing key and a null value all leave `id` empty and end in the warning
  // below, while a value of the wrong type fails the restore.
  std::string id;
  if (!v.is_null()) {
    const auto* o = v.if_object();
    if (!o) return pellix::Fail(pellix::Error("decode console_identity: the section is not an object"));
    if (const auto* d = o->if_contains("consoleDeviceId"); d && !d->is_null()) {
      if (!d->is_string()) return pellix::Fail(pellix::Error("decode console_identity: \"consoleDeviceId\" is not a text"));
      id = std::string(d->as_string());
    }
  }
  // Skipping counts as success and leaves any id recorded by an earlier restore in place.
  if (id.empty()) {
    if (log_) log_->Warn("console identity restore: empty source device id, skipping");
    return CancelFunc{};
  }
  // One row holds the latest source id. A repeat restore replaces value and updated_at, while
  // created_at keeps the time of the first. The ::text cast is needed because to_jsonb accepts any
  // type and could not infer one from a bare parameter.
  auto res = db.Query(
      "INSERT INTO key_values (key, created_at, updated_at, value) "
      "VALUES ('last_restore_source_console_id', now(), now(), to_jsonb($1::text)) "
      "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at",
      id);
  if (!res) return pellix::Fail(std::move(res).error());
  return CancelFunc{};
}

// ---- SnapshotCollection ----------------------------------------------------

pellix::Result<BackupResult> SnapshotCollection::Backup(const BackupOption& option, pellix::database::Querier& db) {
  PX_ASSIGN_OR_RETURN(auto dump, BackupTable(db, spec_.table));
  PX_ASSIGN_OR_RETURN(auto rows, ParseDbJson(dump.rows_json));
  json::object o{{"Snapshots", std::move(rows)}, {"Timestamp", brevane::util::FormatRFC3339Nano(option.timestamp)}};
  return BackupResult{.section = json::serialize(o)};
}

// Compares the number of section rows per drive with that drive's limit and inserts the rows only
// when all drives pass. The counts cover the section alone, which is enough because Restore has
// already emptied the table.
pellix::Status SnapshotCollection::Check(pellix::database::Querier& db, const std::string& rows) {
  const std::string col = QuoteIdent(spec_.drive_column);
  // Reading the drive through the table's row type and then casting it to text, as the settings
  // query also does, makes equal drives spell the same, so they can meet as map keys.
  PX_ASSIGN_OR_RETURN(auto counts, db.Query("SELECT r." + col + "::text, count(*) FROM " + Populate(spec_.table) +
                                                " GROUP BY 1",
                                            rows));
  PX_ASSIGN_OR_RETURN(auto settings,
                      db.Query("SELECT " + col + "::text, max_snapshots FROM " + QuoteIdent(spec_.settings_table)));
  std::map<std::string, std::int64_t, std::less<>> limits;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (settings[i][0].IsNull()) continue;
    // A null maximum is a limit of 0, so a single snapshot for that drive is refused.
    auto max = settings[i][1].IsNull() ? pellix::Result<std::int64_t>(0) : settings[i][1].Int();
    if (!max) return pellix::Fail(std::move(max).error());
    limits[std::string(settings[i][0].Text())] = *max;  // the last row read wins
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // A row with no drive is handled like a drive without settings: both refuse the whole
    // collection.
    auto it = counts[i][0].IsNull() ? limits.end() : limits.find(counts[i][0].Text());
    if (it == limits.end()) return pellix::Fail(kNoSnapshotSetting);
    PX_ASSIGN_OR_RETURN(auto n, counts[i][1].Int());
    // Reaching the limit is allowed: with a maximum of 5, five snapshots pass and six fail.
    if (it->second < n) return pellix::Fail(kSnapshotLimit);
  }
  return InsertRows(db, spec_.table, rows, "TRUE");
}

pellix::Result<CancelFunc> SnapshotCollection::Restore(const RestoreOption& option, pellix::database::Querier& db,
                                                       std::string_view section) {
  const Action action = kEmptyThenRefill.For(option.mode);
  if (action == Action::kNothing) return CancelFunc{};
  // Both remaining actions start by emptying the table, before the section is read. A section
  // refused further down therefore returns its failure with the delete already done on this
  // handle.
  PX_TRY(Run(db, "DELETE FROM " + QuoteIdent(spec_.table) + " WHERE 1 = 1"));
  if (action == Action::kEmpty) return CancelFunc{};
  auto v = ParseSection(spec_.name, section);
  // Decoding problems of every kind below give this one error, so the parser's own message is not
  // passed on.
  if (!v) return pellix::Fail(kNoValidData);
  if (v->is_null()) return CancelFunc{};
  const auto* o = v->if_object();
  if (!o) return pellix::Fail(kNoValidData);
  // The time is checked for its form only and is stored nowhere; a missing or null one is
  // accepted.
  if (const auto* ts = o->if_contains("Timestamp"); ts && !ts->is_null()) {
    if (!ts->is_string() || !brevane::util::ParseRFC3339(ts->as_string())) return pellix::Fail(kNoValidData);
  }
  json::array snapshots;
  if (const auto* s = o->if_contains("Snapshots"); s && !s->is_null()) {
    const auto* a = s->if_array();
    if (!a) return pellix::Fail(kNoValidData);
    for (const auto& row : *a)
      if (!row.is_object()) return pellix::Fail(kNoValidData);
    snapshots = *a;
  }
  if (snapshots.empty()) return CancelFunc{};
  // A savepoint, so that a refused collection leaves the enclosing transaction usable.
  PX_TRY(Run(db, "SAVEPOINT snapshot_collection"));
  auto st = Check(db, json::serialize(snapshots));
  // ROLLBACK TO undoes the work but keeps the savepoint, so RELEASE has to follow to remove it.
  // Their own results are ignored so that the caller gets the first cause. The delete ran before
  // the savepoint and is not undone by this.
  if (!st) {
    (void)Run(db, "ROLLBACK TO SAVEPOINT snapshot_collection");
    (void)Run(db, "RELEASE SAVEPOINT snapshot_collection");
    if (log_) log_->Warn("{}: {}", spec_.failure_log, st.error());
    return pellix::Fail(std::move(st).error());
  }
  // Releasing only folds the inserted rows into the enclosing transaction; they last if that one
  // commits.
  PX_TRY(Run(db, "RELEASE SAVEPOINT snapshot_collection"));
  return CancelFunc{};
}

// ---- SystemService ---------------------------------------------------------

pellix::Result<BackupResult> SystemService::Backup(const BackupOption& option, pellix::database::Querier&) {
  // Restore builds its path the same way from its own option.dir, so both sides have to agree on
  // the directory and the file name.
  const auto path = pellix::path::Join({option.dir, kFirmwareBackupFile});
  if (log_) log_->Info("firmware backup: writing samba config to {}", path);
  if (!sys_) return pellix::Fail(pellix::Error("firmware backup: no configuration service"));
  if (auto st = sys_->DriveBackup(path); !st) {
    if (log_) log_->Error("failed to call drive backup: {}", st.error());
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "firmware backup"));
  }
  struct stat sb {};
  // The size is wanted for the log alone. DriveBackup has already reported success, so a failed
  // stat is a warning and the backup stands.
  if (::stat(path.c_str(), &sb) != 0) {
    if (log_) log_->Warn("firmware backup: stat after write failed: {}", std::strerror(errno));
  } else if (log_) {
    log_->Info("firmware backup: wrote {} ({} bytes)", path, static_cast<long long>(sb.st_size));
  }
  // The section stays empty because the content is in the file.
  return BackupResult{};
}

pellix::Result<CancelFunc> SystemService::Restore(const RestoreOption& option, pellix::database::Querier&,
                                                  std::string_view) {
  if (Actions{}.For(option.mode) == Action::kNothing) return CancelFunc{};
  const auto path = pellix::path::Join({option.dir, kFirmwareBackupFile});
  if (log_) log_->Info("firmware restore: looking for {}", path);
  struct stat sb {};
  // lstat looks at the entry itself, so a symbolic link is seen as a link and refused by the
  // regular-file test below; stat would have followed it.
  if (::lstat(path.c_str(), &sb) != 0) {
    // errno is copied at once, since the logging calls below may overwrite it.
    const int err = errno;
    if (err == ENOENT) {
      if (log_) log_->Error("firmware backup file not found at {}", path);
      // A missing file carries kNotFound, so a caller can tell a backup without this file from one
      // that could not be examined.
      return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("stat {}: {}", path, std::strerror(err))));
    }
    auto e = pellix::Errorf("stat {}: {}", path, std::strerror(err));
    if (log_) log_->Error("failed to check firmware backup file: {}", e);
    return pellix::Fail(pellix::Wrap(std::move(e), "check firmware backup file"));
  }
  if (!S_ISREG(sb.st_mode)) {
    auto e = pellix::Errorf("{} is not a regular file", path);
    if (log_) log_->Error("failed to check firmware backup file: {}", e);
    return pellix::Fail(pellix::Wrap(std::move(e), "check firmware backup file"));
  }
  if (log_) log_->Info("firmware restore: found {} ({} bytes), calling DriveRestore", path, static_cast<long long>(sb.st_size));
  if (!sys_) return pellix::Fail(pellix::Error("firmware restore: no configuration service"));
  if (auto st = sys_->DriveRestore(path); !st) {
    if (log_) log_->Error("failed to call drive restore: {}", st.error());
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "firmware restore"));
  }
  if (log_) log_->Info("firmware restore: DriveRestore completed for {}", path);
  return CancelFunc{};
}

}  // namespace tavix::backup::data
