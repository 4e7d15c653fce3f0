/*
 * Decides whether a shared drive may take a name, by comparing it with the fixed reserved names
 * and by asking the database, under a lock, who already holds it.
 */
#include "internal/shareddrive/names.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "pkg/tvorm/orm.h"

namespace tavix::shareddrive {

bool IsReservedShareName(std::string_view name) {
  // The servers trim a section name's blanks before they compare it.
  const auto first = name.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  // For " Homes " the first non-blank is at 1 and the last at 5, so 5 characters remain: "Homes".
  name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
  return std::any_of(std::begin(kReservedShareNames), std::end(kReservedShareNames), [&](std::string_view r) {
    return r.size() == name.size() && std::equal(r.begin(), r.end(), name.begin(), [](char a, char b) {
             // Only the caller's letter is lowered, so the entries of kReservedShareNames must be
             // written in lower case to match.
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

pellix::Result<bool> SharedDriveNameTaken(pellix::database::Querier& q, std::string_view name,
                                          const model::Uuid& self) {
  // The lock key is constant, so callers asking for different names wait for each other too.
  PX_TRY(q.Query("SELECT pg_advisory_xact_lock(hashtext('shared_drives.name'))"));
  PX_ASSIGN_OR_RETURN(auto row, q.QueryRow("SELECT EXISTS (SELECT 1 FROM shared_drives WHERE type = 'shared' "
                                           "AND lower(name) = lower($1) AND id <> $2::uuid)",
                                           std::string(name), tvorm::ToString(self)));
  return row && (*row)[0].Bool().value_or(false);
}

}  // namespace tavix::shareddrive
