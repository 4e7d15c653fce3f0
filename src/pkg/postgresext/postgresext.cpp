#include "pkg/postgresext/postgresext.h"

#include "pellix/database/database.h"

namespace tavix::postgresext {

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

bool IsDuplicatedKeyErr(const pellix::Error& err) { return pellix::Is(err, pellix::database::kUniqueViolation); }

bool IsForeignKeyViolationErr(const pellix::Error& err) {
  return pellix::Is(err, pellix::database::kForeignKeyViolation);
}

}  // namespace tavix::postgresext
