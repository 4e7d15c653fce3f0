// Account names are one name whatever their case, as the file servers treat them: a name
// another user's account holds in any case, or one the console's platform keeps for an
// account of its own, is never given to a user.
#include <fmt/format.h>

#include "internal/strchecker/strchecker.h"
#include "internal/userservice/userservice.h"
#include "pkg/tvorm/orm.h"

namespace tavix::userservice {

bool IsReservedAccountName(std::string_view name) {
  const std::string lower = strchecker::ToLower(name);
  for (std::string_view reserved : kReservedAccountNames) {
    if (lower == reserved) return true;
  }
  return false;
}

std::string NameHolder::String() const {
  if (!user_id) return fmt::format("the console's account {}", username);
  return fmt::format("user {} ({})", username, tvorm::ToString(*user_id));
}

pellix::Result<std::optional<NameHolder>> HeldName(pellix::database::Querier& q, std::string_view name,
                                                   const Uuid& except) {
  if (IsReservedAccountName(name)) return std::optional<NameHolder>(NameHolder{.username = strchecker::ToLower(name)});
  auto found = tvorm::PluckPairs<Uuid, std::string>(
      q, "SELECT id, username FROM users WHERE lower(username) = lower($1) AND id <> $2 ORDER BY created_at, id LIMIT 1",
      std::string(name), except);
  if (!found) return pellix::Fail(found.error());
  const auto& rows = *found;
  if (rows.empty()) return std::optional<NameHolder>();
  return std::optional<NameHolder>(NameHolder{.user_id = rows.front().first, .username = rows.front().second});
}

pellix::Status ClaimName(pellix::database::Querier& q, std::string_view name, const Uuid& id) {
  // One claim at a time until the transaction ends, so that two users never take one
  // name in two cases at once.
  PX_TRY(tvorm::Exec(q, "SELECT pg_advisory_xact_lock(hashtext('users.username'))"));
  PX_ASSIGN_OR_RETURN(auto held, HeldName(q, name, id));
  if (held) return pellix::Fail(pellix::Error(kNameHeld, fmt::format("name {} is held by {}", name, held->String())));
  return pellix::Ok();
}

pellix::Result<std::optional<NameHolder>> UserService::NameHeld(std::string_view name, const Uuid& except) const {
  PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
  auto held = HeldName(conn, name, except);
  if (!held) return pellix::Fail(pellix::Wrapf(held.error(), "check name {}", name));
  return held;
}

bool UserService::RefuseHeldName(const Uuid& user_id, const std::string& name, std::string_view what) {
  auto held = NameHeld(name, user_id);
  if (!held) {
    // The name cannot be checked: it is not given this time.
    log_->Warn("user {}: name {} not taken up: {}", tvorm::ToString(user_id), name, held.error());
    return true;
  }
  if (!*held) return false;
  bool first = false;
  {
    std::lock_guard lock(held_names_mu_);
    if (held_names_logged_.size() >= 4096) held_names_logged_.clear();
    first = held_names_logged_.emplace(user_id, strchecker::ToLower(name)).second;
  }
  if (first) {
    log_->Warn("user {} ({}): the name is held by {} in another case or for the console; {}", tvorm::ToString(user_id),
               name, (*held)->String(), what);
  }
  return true;
}

}  // namespace tavix::userservice
