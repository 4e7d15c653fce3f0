// The mapping between a record type and its table, declared once by the model:
//
//   const tvorm::Table<Group>& GroupTable() {
//     static const tvorm::Table<Group> t("groups", {
//         tvorm::Col<Group>("id", tvorm::kPrimaryKey, &Group::id),
//         tvorm::Col<Group>("name", &Group::name),
//         tvorm::Col<Group>("schedule_enable", &Group::schedule, &Schedule::enable),  // a nested record
//     });
//     return t;
//   }
//
// A column reads and writes one field (reached through a path of members) with the
// field type's Codec; a codec whose writing can fail offers TryEncode instead of
// Encode. Flags say how the helpers of orm.h treat it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pellix/error.h"
#include "pkg/tvorm/codec.h"

namespace tavix::tvorm {

enum ColumnFlags : unsigned {
  kNone = 0,
  kPrimaryKey = 1u << 0,  // part of the key that Save and Delete match on
  kReadOnly = 1u << 1,    // read, never written by the mapper (supplied by the database or a query)
  kDbDefault = 1u << 2,   // left out of an INSERT while the field holds its type's zero value (ZeroValue)
  kNoUpdate = 1u << 3,    // written on INSERT only (created_at)
  kQueryOnly = 1u << 4,   // not a column of the table: filled when a query's row supplies it
  kNullIfZero = 1u << 5,  // written as NULL while the field holds its type's zero value (the
                          // zero time, the nil uuid); NULL reads back as that zero value
};

template <typename T>
struct Column {
  std::string name;
  unsigned flags = kNone;
  std::function<pellix::Result<db::Param>(const T&)> encode;
  std::function<pellix::Status(T&, const db::Field&)> decode;
  std::function<bool(const T&)> is_zero;

  bool Has(unsigned f) const { return (flags & f) != 0; }
};

namespace detail {
template <typename Obj, typename M>
decltype(auto) Walk(Obj& obj, M m) {
  return (obj.*m);
}
template <typename Obj, typename M, typename... Ms>
decltype(auto) Walk(Obj& obj, M m, Ms... rest) {
  return Walk(obj.*m, rest...);
}
}  // namespace detail

// A column over the field reached by the member path, with its type's codec.
template <typename T, typename M, typename... Ms>
  requires std::is_member_object_pointer_v<M>
Column<T> Col(std::string name, unsigned flags, M member, Ms... path) {
  using Field = std::remove_cvref_t<decltype(detail::Walk(std::declval<T&>(), member, path...))>;
  Column<T> c;
  c.name = std::move(name);
  c.flags = flags;
  c.encode = [=](const T& rec) -> pellix::Result<db::Param> {
    const auto& field = detail::Walk(rec, member, path...);
    if ((flags & kNullIfZero) != 0 && field == ZeroValue<Field>()) return db::Param(nullptr);
    if constexpr (requires { Codec<Field>::TryEncode(field); }) {
      return Codec<Field>::TryEncode(field);
    } else {
      return Codec<Field>::Encode(field);
    }
  };
  c.decode = [=](T& rec, const db::Field& f) { return Codec<Field>::Decode(f, detail::Walk(rec, member, path...)); };
  c.is_zero = [=](const T& rec) { return detail::Walk(rec, member, path...) == ZeroValue<Field>(); };
  return c;
}
template <typename T, typename M, typename... Ms>
  requires std::is_member_object_pointer_v<M>
Column<T> Col(std::string name, M member, Ms... path) {
  return Col<T>(std::move(name), kNone, member, path...);
}

template <typename T>
class Table {
 public:
  Table(std::string name, std::vector<Column<T>> columns) : name_(std::move(name)), columns_(std::move(columns)) {
    for (const auto& c : columns_) {
      if (c.Has(kQueryOnly)) continue;
      if (!select_list_.empty()) select_list_ += ", ";
      select_list_ += Quote(c.name);
    }
  }
  const std::string& name() const { return name_; }
  const std::vector<Column<T>>& columns() const { return columns_; }
  // "col1", "col2", ... for SELECT lists.
  const std::string& select_list() const { return select_list_; }
  const Column<T>* Find(std::string_view column) const {
    for (const auto& c : columns_) {
      if (c.name == column) return &c;
    }
    return nullptr;
  }

  // The table's column for each column of a result, in the result's order (null for
  // a result column the table does not declare): looked up once, used for every row.
  using ResultMap = std::vector<const Column<T>*>;
  ResultMap Map(const db::Rows& rows) const {
    ResultMap map(rows.columns(), nullptr);
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = Find(rows.ColumnName(i));
    return map;
  }

  // Fills the record from the columns of a row that the table declares; columns the
  // row lacks keep their value, extra row columns are ignored.
  pellix::Status Scan(const ResultMap& map, const db::Row& row, T& rec) const {
    for (std::size_t i = 0; i < map.size() && i < row.size(); ++i) {
      if (map[i] != nullptr) PX_TRY(map[i]->decode(rec, row[i]));
    }
    return pellix::Ok();
  }
  pellix::Status Scan(const db::Rows& rows, std::size_t index, T& rec) const { return Scan(Map(rows), rows[index], rec); }
  // One row on its own: each column looked up by name.
  pellix::Status Scan(const db::Row& row, T& rec) const {
    for (std::size_t i = 0; i < row.size(); ++i) {
      db::Field f = row[i];
      if (const Column<T>* c = Find(f.name())) PX_TRY(c->decode(rec, f));
    }
    return pellix::Ok();
  }

  static std::string Quote(std::string_view ident) {
    std::string out = "\"";
    for (char ch : ident) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
    return out;
  }

 private:
  std::string name_;
  std::vector<Column<T>> columns_;
  std::string select_list_;
};

}  // namespace tavix::tvorm
