// Record helpers over a database::Querier (a pooled connection or a transaction).
// Values always travel as bound parameters; SQL text comes from the code only, and
// column names only from the table declarations.
//
// Optional record hooks, called when the record type has them:
//   pellix::Status BeforeCreate();            before Insert/Upsert
//   void BeforeSave();                        before Insert/Upsert/Save
//   static pellix::Status AfterFindAll(db::Querier&, std::span<T>);
//                                             once for all the records a Query/Find/First read,
//                                             so a list costs one query per relation, not per row
//   pellix::Status AfterFind(db::Querier&);   after each record read, when there is no AfterFindAll
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/table.h"

namespace tavix::tvorm {

// No row matched First.
inline constexpr pellix::Sentinel kRecordNotFound{"record not found", pellix::Kind::kNotFound};

// Server-error classes (the SQLSTATE stays available through db::SqlState).
[[nodiscard]] bool IsUniqueViolation(const pellix::Error& err);      // 23505
[[nodiscard]] bool IsForeignKeyViolation(const pellix::Error& err);  // 23503

template <typename... Args>
[[nodiscard]] std::vector<db::Param> Params(const Args&... args) {
  return std::vector<db::Param>{Bind(args)...};
}

namespace detail {
// Renumbers $n placeholders (outside quoted text) by `shift`.
[[nodiscard]] std::string ShiftPlaceholders(std::string_view sql, int shift);
[[nodiscard]] std::string Placeholder(std::size_t n);

template <typename T>
pellix::Status RunBeforeCreate(T& rec) {
  if constexpr (requires { rec.BeforeCreate(); }) PX_TRY(rec.BeforeCreate());
  if constexpr (requires { rec.BeforeSave(); }) rec.BeforeSave();
  return pellix::Ok();
}

template <typename T>
pellix::Status ScanAll(db::Querier& q, const Table<T>& table, const db::Rows& rows, std::vector<T>& out) {
  if (rows.empty()) return pellix::Ok();
  const std::size_t first = out.size();
  out.reserve(first + rows.size());
  const auto map = table.Map(rows);
  for (const auto& row : rows) {
    T rec{};
    PX_TRY(table.Scan(map, row, rec));
    out.push_back(std::move(rec));
  }
  if constexpr (requires(std::span<T> all) { T::AfterFindAll(q, all); }) {
    PX_TRY(T::AfterFindAll(q, std::span<T>(out).subspan(first)));
  } else if constexpr (requires(T & rec) { rec.AfterFind(q); }) {
    for (std::size_t i = first; i < out.size(); ++i) PX_TRY(out[i].AfterFind(q));
  }
  return pellix::Ok();
}

template <typename T>
pellix::Result<std::string> KeyCondition(const Table<T>& table, const T& rec, std::vector<db::Param>& params) {
  std::string where;
  for (const auto& c : table.columns()) {
    if (!c.Has(kPrimaryKey)) continue;
    if (!where.empty()) where += " AND ";
    PX_ASSIGN_OR_RETURN(auto p, c.encode(rec));
    params.push_back(std::move(p));
    where += Table<T>::Quote(c.name) + " = " + Placeholder(params.size());
  }
  if (where.empty()) return pellix::Failf("{}: table has no primary key", table.name());
  return where;
}

template <typename T>
pellix::Status InsertImpl(db::Querier& q, const Table<T>& table, T& rec, std::string_view conflict_clause) {
  PX_TRY(RunBeforeCreate(rec));
  std::string cols, values;
  std::vector<db::Param> params;
  for (const auto& c : table.columns()) {
    if (c.Has(kReadOnly) || c.Has(kQueryOnly) || (c.Has(kDbDefault) && c.is_zero(rec))) continue;
    if (!cols.empty()) {
      cols += ", ";
      values += ", ";
    }
    PX_ASSIGN_OR_RETURN(auto p, c.encode(rec));
    params.push_back(std::move(p));
    cols += Table<T>::Quote(c.name);
    values += Placeholder(params.size());
  }
  std::string sql = "INSERT INTO " + Table<T>::Quote(table.name()) + " (" + cols + ") VALUES (" + values + ")";
  sql += conflict_clause;
  sql += " RETURNING " + table.select_list();
  PX_ASSIGN_OR_RETURN(auto rows, q.Exec(sql, params));
  if (rows.empty()) return pellix::Ok();  // ON CONFLICT DO NOTHING skipped the row
  return table.Scan(rows, 0, rec);
}
}  // namespace detail

// Inserts the record and reads back what the database filled in (defaults, generated keys).
template <typename T>
[[nodiscard]] pellix::Status Insert(db::Querier& q, const Table<T>& table, T& rec) {
  return detail::InsertImpl(q, table, rec, "");
}

// Inserts, or on a conflict over `conflict` columns updates the `update` columns from
// the proposed row. A unique index over the conflict columns must exist.
template <typename T>
[[nodiscard]] pellix::Status Upsert(db::Querier& q, const Table<T>& table, T& rec,
                                    std::initializer_list<std::string_view> conflict,
                                    std::initializer_list<std::string_view> update) {
  std::string clause = " ON CONFLICT (";
  bool first = true;
  for (auto c : conflict) {
    if (!table.Find(c)) return pellix::Failf("upsert {}: unknown column {}", table.name(), c);
    clause += (first ? "" : ", ") + Table<T>::Quote(c);
    first = false;
  }
  clause += ")";
  if (update.size() == 0) {
    clause += " DO NOTHING";
  } else {
    clause += " DO UPDATE SET ";
    first = true;
    for (auto c : update) {
      if (!table.Find(c)) return pellix::Failf("upsert {}: unknown column {}", table.name(), c);
      clause += (first ? "" : ", ") + Table<T>::Quote(c) + " = EXCLUDED." + Table<T>::Quote(c);
      first = false;
    }
  }
  return detail::InsertImpl(q, table, rec, clause);
}

// Writes every stored column of the record to its row (matched by the primary key).
// Gives the number of rows changed (0: no such row).
template <typename T>
[[nodiscard]] pellix::Result<std::int64_t> Save(db::Querier& q, const Table<T>& table, T& rec) {
  if constexpr (requires { rec.BeforeSave(); }) rec.BeforeSave();
  std::string set;
  std::vector<db::Param> params;
  for (const auto& c : table.columns()) {
    if (c.Has(kPrimaryKey) || c.Has(kReadOnly) || c.Has(kQueryOnly) || c.Has(kNoUpdate)) continue;
    if (!set.empty()) set += ", ";
    PX_ASSIGN_OR_RETURN(auto p, c.encode(rec));
    params.push_back(std::move(p));
    set += Table<T>::Quote(c.name) + " = " + detail::Placeholder(params.size());
  }
  PX_ASSIGN_OR_RETURN(std::string where, detail::KeyCondition(table, rec, params));
  PX_ASSIGN_OR_RETURN(auto rows, q.Exec("UPDATE " + Table<T>::Quote(table.name()) + " SET " + set + " WHERE " + where,
                                        params));
  return rows.affected();
}

// Sets the named columns on the rows matching `where` (its $1... are `args`). Column
// names must be columns of the table.
template <typename T>
[[nodiscard]] pellix::Result<std::int64_t> UpdateColumns(db::Querier& q, const Table<T>& table,
                                                        const std::vector<std::pair<std::string, db::Param>>& values,
                                                        std::string_view where, std::vector<db::Param> args = {}) {
  if (values.empty()) return 0;
  std::string set;
  std::vector<db::Param> params;
  for (const auto& [name, value] : values) {
    const Column<T>* c = table.Find(name);
    if (c == nullptr || c->Has(kReadOnly) || c->Has(kQueryOnly)) {
      return pellix::Failf("update {}: unknown column {}", table.name(), name);
    }
    if (!set.empty()) set += ", ";
    params.push_back(value);
    set += Table<T>::Quote(name) + " = " + detail::Placeholder(params.size());
  }
  std::string sql = "UPDATE " + Table<T>::Quote(table.name()) + " SET " + set;
  if (!where.empty()) sql += " WHERE " + detail::ShiftPlaceholders(where, static_cast<int>(params.size()));
  for (auto& a : args) params.push_back(std::move(a));
  PX_ASSIGN_OR_RETURN(auto rows, q.Exec(sql, params));
  return rows.affected();
}

// Deletes the record's row (by primary key); gives the number of rows removed.
template <typename T>
[[nodiscard]] pellix::Result<std::int64_t> Delete(db::Querier& q, const Table<T>& table, const T& rec) {
  std::vector<db::Param> params;
  PX_ASSIGN_OR_RETURN(std::string where, detail::KeyCondition(table, rec, params));
  PX_ASSIGN_OR_RETURN(auto rows, q.Exec("DELETE FROM " + Table<T>::Quote(table.name()) + " WHERE " + where, params));
  return rows.affected();
}

// Rows of an arbitrary query scanned into records of a table's mapping (joins, views).
template <typename T, typename... Args>
[[nodiscard]] pellix::Result<std::vector<T>> Query(db::Querier& q, const Table<T>& table, std::string_view sql,
                                                   const Args&... args) {
  auto params = Params(args...);
  PX_ASSIGN_OR_RETURN(auto rows, q.Exec(sql, params));
  std::vector<T> out;
  PX_TRY(detail::ScanAll(q, table, rows, out));
  return out;
}

// SELECT <the table's columns> FROM <table> <tail>; `tail` holds WHERE/ORDER BY/LIMIT
// with $1... placeholders for `args`.
template <typename T, typename... Args>
[[nodiscard]] pellix::Result<std::vector<T>> Find(db::Querier& q, const Table<T>& table, std::string_view tail,
                                                  const Args&... args) {
  std::string sql = "SELECT " + table.select_list() + " FROM " + Table<T>::Quote(table.name());
  if (!tail.empty()) sql += " " + std::string(tail);
  return Query(q, table, sql, args...);
}

// The first row of Find (LIMIT 1 is added), or kRecordNotFound.
template <typename T, typename... Args>
[[nodiscard]] pellix::Result<T> First(db::Querier& q, const Table<T>& table, std::string_view tail,
                                      const Args&... args) {
  std::string t(tail);
  t += " LIMIT 1";
  PX_ASSIGN_OR_RETURN(auto found, Find(q, table, t, args...));
  if (found.empty()) return pellix::Fail(pellix::Error(kRecordNotFound, "record not found in " + table.name()));
  return std::move(found.front());
}

// The first column of every row, decoded as V.
template <typename V, typename... Args>
[[nodiscard]] pellix::Result<std::vector<V>> Pluck(db::Querier& q, std::string_view sql, const Args&... args) {
  auto params = Params(args...);
  PX_ASSIGN_OR_RETURN(auto rows, q.Exec(sql, params));
  std::vector<V> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    V v{};
    PX_TRY(Codec<V>::Decode(row[0], v));
    out.push_back(std::move(v));
  }
  return out;
}

// The first two columns of every row, decoded as K and V: the rows of a relation
// loaded for a whole result at once ("SELECT owner_id, item_id ... WHERE owner_id = ANY($1)").
template <typename K, typename V, typename... Args>
[[nodiscard]] pellix::Result<std::vector<std::pair<K, V>>> PluckPairs(db::Querier& q, std::string_view sql,
                                                                     const Args&... args) {
  auto params = Params(args...);
  PX_ASSIGN_OR_RETURN(auto rows, q.Exec(sql, params));
  std::vector<std::pair<K, V>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::pair<K, V> p{};
    PX_TRY(Codec<K>::Decode(row[0], p.first));
    PX_TRY(Codec<V>::Decode(row[1], p.second));
    out.push_back(std::move(p));
  }
  return out;
}

// Runs a statement; gives the rows it changed.
template <typename... Args>
[[nodiscard]] pellix::Result<std::int64_t> Exec(db::Querier& q, std::string_view sql, const Args&... args) {
  auto params = Params(args...);
  PX_ASSIGN_OR_RETURN(auto rows, q.Exec(sql, params));
  return rows.affected();
}

}  // namespace tavix::tvorm
