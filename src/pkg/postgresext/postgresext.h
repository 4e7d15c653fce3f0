// Small PostgreSQL helpers: LIKE-pattern escaping and classification of server errors.
#pragma once

#include <string>
#include <string_view>

#include "pellix/error.h"

namespace tavix::postgresext {

// Escapes backslash, "%" and "_" with a backslash, so the text matches itself inside a
// LIKE pattern (PostgreSQL's default escape character is the backslash). The pattern
// still travels as a bound parameter: `name LIKE $1` with "%" + EscapeLike(x) + "%".
[[nodiscard]] std::string EscapeLike(std::string_view text);

// True when the error (or one it wraps) is a unique violation (SQLSTATE 23505).
[[nodiscard]] bool IsDuplicatedKeyErr(const pellix::Error& err);
// True when the error (or one it wraps) is a foreign-key violation (SQLSTATE 23503).
[[nodiscard]] bool IsForeignKeyViolationErr(const pellix::Error& err);

}  // namespace tavix::postgresext
