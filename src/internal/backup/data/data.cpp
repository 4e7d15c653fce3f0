#include "internal/backup/data/data.h"

#include <string>

namespace tavix::backup::data {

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
  if (!rows.empty()) dump.rows_json = std::string(rows[0][0].Text());
  return dump;
}

pellix::Status InsertRecords(pellix::database::Querier& db, std::string_view table, std::string_view rows_json) {
  // The rows travel as one bound parameter; json_populate_recordset maps keys to
  // columns by name, ignores keys that name no column and leaves the others null.
  const std::string t = QuoteIdent(table);
  const std::string sql = "INSERT INTO " + t + " SELECT * FROM json_populate_recordset(NULL::" + t + ", $1::json)";
  auto res = db.Query(sql, std::string(rows_json));
  if (!res) return pellix::Fail(pellix::Wrap(std::move(res).error(), "insert record failed"));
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
  auto set = db.Query("SELECT setval($1::regclass, $2)", std::string(sequence), value);
  if (!set) return pellix::Fail(pellix::Wrapf(std::move(set).error(), "setval {} to {}", sequence, value));
  if (log) log->Debug("bumped sequence {} to {} (max {} of {})", sequence, value, column, table);
  return pellix::Ok();
}

}  // namespace tavix::backup::data
