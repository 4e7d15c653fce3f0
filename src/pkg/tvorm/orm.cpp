/*
 * Holds the non-template helpers of the record layer: matching errors to the constraint-violation
 * sentinels, and renumbering placeholders so that a caller's WHERE text can follow parameters
 * already bound.
 */
#include "pkg/tvorm/orm.h"

namespace tavix::tvorm {

bool IsUniqueViolation(const pellix::Error& err) { return pellix::Is(err, db::kUniqueViolation); }
bool IsForeignKeyViolation(const pellix::Error& err) { return pellix::Is(err, db::kForeignKeyViolation); }

namespace detail {

std::string Placeholder(std::size_t n) { return "$" + std::to_string(n); }

std::string ShiftPlaceholders(std::string_view sql, int shift) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    // A doubled quote inside a literal flips the flag twice, so the text after it still counts as
    // quoted.
    if (c == '\'') quoted = !quoted;
    if (quoted || c != '$' || i + 1 >= sql.size() || sql[i + 1] < '0' || sql[i + 1] > '9') {
      out += c;
      continue;
    }
    std::size_t j = i + 1;
    int n = 0;
    for (; j < sql.size() && sql[j] >= '0' && sql[j] <= '9'; ++j) n = n * 10 + (sql[j] - '0');
    out += Placeholder(static_cast<std::size_t>(n + shift));
    i = j - 1;
  }
  return out;
}

}  // namespace detail
}  // namespace tavix::tvorm
