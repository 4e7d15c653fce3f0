/*
 * Turns whole tables into JSON text and back into rows, leaving PostgreSQL to convert between
 * columns and JSON on both sides. A dump is one SELECT; a restore deletes the table's rows and
 * then inserts through InsertRecords and InsertRows, which match the keys in the rows against the
 * table's own columns. No transaction is opened here, so undoing a delete whose insert failed is
 * left to the transaction on the caller's handle. BumpSequence is a separate step that belongs
 * after the inserts, since it reads the largest value from the table itself.
 */
#include "internal/backup/data/data.h"

#include <algorithm>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "pellix/jsonlimit/jsonlimit.h"

namespace tavix::backup::data {

// Embedded quotes are doubled, so a"b becomes "a""b" and cannot end the identifier early. Quoting
// also keeps upper case, which PostgreSQL folds to lower case in bare names.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

pellix::Result<TableDump> BackupTable(pellix::database::Querier& db, std::string_view table) {
  // The database builds the objects itself: every column under its own name, in the
  // order the table returns its rows.
  const std::string sql =
      "SELECT COALESCE(json_agg(to_jsonb(t)), '[]'::json)::text FROM " + QuoteIdent(table) + " AS t";
  PX_ASSIGN_OR_RETURN(auto rows, db.Query(sql));
  TableDump dump{.table = std::string(table), .rows_json = "[]"};
  // json_agg over an empty table gives NULL, which COALESCE turns into '[]', so the text is a JSON
  // array either way.
  if (!rows.empty()) dump.rows_json = std::string(rows[0][0].Text());
  return dump;
}

pellix::Result<std::vector<std::string>> TableColumns(pellix::database::Querier& db, std::string_view table) {
  PX_ASSIGN_OR_RETURN(auto rows, db.Query("SELECT column_name::text FROM information_schema.columns WHERE table_schema = "
                                          "current_schema() AND table_name = $1 ORDER BY ordinal_position",
                                          std::string(table)));
  std::vector<std::string> cols;
  for (std::size_t i = 0; i < rows.size(); ++i) cols.emplace_back(rows[i][0].Text());
  // A missing table is no error to information_schema, it just has no columns there, so the empty
  // list is the sign of it.
  if (cols.empty()) return pellix::Fail(pellix::Errorf("table {} does not exist", table));
  return cols;
}

pellix::Status InsertRows(pellix::database::Querier& db, std::string_view table, std::string_view rows_json,
                          std::string_view where, const std::vector<std::string>& fresh) {
  boost::system::error_code ec;
  auto parsed = pellix::jsonlimit::Parse(rows_json, ec);
  if (ec || !parsed.is_array()) return pellix::Fail(pellix::Errorf("rows of {} are not a list", table));
  // An empty list succeeds before the table is looked up, so a missing table goes unnoticed in
  // that case.
  if (parsed.as_array().empty()) return pellix::Ok();
  // The union of keys over all rows: {"a":1} and {"b":2} put both a and b in the insert, and each
  // row gets null for the one it lacks.
  std::set<std::string, std::less<>> named;
  for (const auto& row : parsed.as_array())
    if (const auto* o = row.if_object())
      for (const auto& kv : *o) named.emplace(kv.key());
  PX_ASSIGN_OR_RETURN(auto cols, TableColumns(db, table));
  std::string names, values;
  for (const auto& col : cols) {
    const bool is_fresh = std::find(fresh.begin(), fresh.end(), col) != fresh.end();
    if (!is_fresh && !named.contains(col)) continue;
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += QuoteIdent(col);
    // With columns id and updated_at, the second one fresh, the lists become "id", "updated_at"
    // and r."id", now(). A fresh column takes now() even when the rows carry a value for it.
    values += is_fresh ? std::string("now()") : "r." + QuoteIdent(col);
  }
  if (names.empty()) return pellix::Fail(pellix::Errorf("rows of {} name none of its columns", table));
  // The rows travel as one bound parameter; json_populate_recordset maps keys to columns
  // by name and ignores keys that name no column.
  const std::string t = QuoteIdent(table);
  // `where` is spliced in as it stands, so it has to be the caller's own SQL and not text from the
  // document.
  const std::string sql = "INSERT INTO " + t + " (" + names + ") SELECT " + values +
                          " FROM json_populate_recordset(NULL::" + t + ", $1::json) AS r WHERE " + std::string(where);
  auto res = db.Query(sql, std::string(rows_json));
  if (!res) return pellix::Fail(std::move(res).error());
  return pellix::Ok();
}

pellix::Status InsertRecords(pellix::database::Querier& db, std::string_view table, std::string_view rows_json) {
  auto st = InsertRows(db, table, rows_json, "TRUE");
  if (!st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "insert record failed"));
  return pellix::Ok();
}

pellix::Status RestoreTable(pellix::database::Querier& db, const TableDump& dump) {
  auto del = db.Query("DELETE FROM " + QuoteIdent(dump.table) + " WHERE 1 = 1");
  if (!del) return pellix::Fail(pellix::Wrap(std::move(del).error(), "delete table rows failed"));
  return InsertRecords(db, dump.table, dump.rows_json);
}

pellix::Status BumpSequence(pellix::database::Querier& db, const pellix::logger::LoggerPtr& log,
                            std::string_view sequence, std::string_view table, std::string_view column) {
  auto max = db.Query("SELECT MAX(" + QuoteIdent(column) + ")::bigint FROM " + QuoteIdent(table));
  if (!max) return pellix::Fail(pellix::Wrapf(std::move(max).error(), "read max {} from {}", column, table));
  // MAX over an empty table still returns one row, holding null, so the null test is what catches
  // that case.
  if (max->empty() || (*max)[0][0].IsNull()) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto value, (*max)[0][0].Int());
  // Restored values below the sequence's floor need no bump: it hands out nothing that
  // low, and setval would refuse the value.
  auto floor = db.Query("SELECT seqmin FROM pg_sequence WHERE seqrelid = $1::regclass", std::string(sequence));
  if (!floor) return pellix::Fail(pellix::Wrapf(std::move(floor).error(), "setval {} to {}", sequence, value));
  if (!floor->empty()) {
    PX_ASSIGN_OR_RETURN(auto min, (*floor)[0][0].Int());
    if (value < min) return pellix::Ok();
  }
  // The two-argument setval marks the value as already used: after 41, a sequence with step 1
  // hands out 42.
  auto set = db.Query("SELECT setval($1::regclass, $2)", std::string(sequence), value);
  if (!set) return pellix::Fail(pellix::Wrapf(std::move(set).error(), "setval {} to {}", sequence, value));
  if (log) log->Debug("bumped sequence {} to {} (max {} of {})", sequence, value, column, table);
  return pellix::Ok();
}

}  // namespace tavix::backup::data
