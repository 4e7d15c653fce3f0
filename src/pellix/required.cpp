/*
 * Turns a list of name-and-set pairs into one Status naming the unset members, and raises a failed
 * Status as an exception.
 */
#include "pellix/required.h"

namespace pellix {

Status RequireMembers(std::string_view type, std::initializer_list<Member> members) {
  std::string missing;
  for (const auto& m : members) {
    if (m.set) continue;
    if (!missing.empty()) missing += ", ";
    missing += std::string(type) + "." + std::string(m.name);
  }
  if (missing.empty()) return Ok();
  // One gap gives "T.a is required"; two give "T.a, T.b are required".
  return Fail(Wrap(Error(kMissingDependency), missing + (missing.find(',') == std::string::npos ? " is required" : " are required")));
}

void MustHave(const Status& check) {
  if (!check) throw MissingDependency(check.error().message());
}

}  // namespace pellix
