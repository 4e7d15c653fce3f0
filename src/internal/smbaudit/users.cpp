/*
 * Turns an account name or a numeric owner into a user's id and name. A numeric owner is first
 * mapped to a host account name and then takes the same path as a name. That path finds the id, in
 * the name itself or in the users table, and then asks the identity service for the user. An error
 * at any step ends the look-up.
 */
#include "internal/smbaudit/users.h"

#include <charconv>

#include "internal/model/basic.h"

namespace tavix::smbaudit {

DBUserDirectory::DBUserDirectory(std::shared_ptr<pellix::database::Service> db,
                                 std::shared_ptr<const zulmgo::Client> identity, osext::AccountFiles accounts)
    : db_(std::move(db)), identity_(std::move(identity)), accounts_(std::move(accounts)) {}

pellix::Result<std::string> DBUserDirectory::GetDBUserIDByUsername(const std::string& username) {
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(10));
  // The file servers take a name in any case: "BOB" signs in as bob. The exact name goes
  // first where rows from before names were claimed in any case hold two spellings.
  PX_ASSIGN_OR_RETURN(auto row, db_->QueryRow(ctx,
                                              "SELECT id FROM users WHERE lower(username) = lower($1) "
                                              "ORDER BY (username = $1) DESC, id LIMIT 1",
                                              username));
  cancel();
  if (!row) return pellix::Fail(pellix::Error(pellix::kNotFound, "record not found"));
  return (*row)[0].String();
}

pellix::Result<SambaUser> DBUserDirectory::FetchSambaUser(const std::string& name) {
  std::string id;
  // A generated name yields the id by itself, so the users table is not queried for it.
  if (auto [uid, generated] = model::GetUserIDFromPrefixGeneratedUser(name); generated) {
    id = tvorm::ToString(uid);
  } else {
    auto found = GetDBUserIDByUsername(name);
    if (!found) return pellix::Fail(pellix::Wrap(std::move(found).error(), "get user id from db"));
    id = *found;
  }
  // Checked only here, so GetDBUserIDByUsername also works in a directory built without an
  // identity client.
  if (!identity_) return pellix::Failf("get user from zulm-go: no identity client");
  auto user = identity_->GetUser(id);
  if (!user) return pellix::Fail(pellix::Wrap(std::move(user).error(), "get user from zulm-go"));
  return SambaUser{id, user->Name()};
}

pellix::Result<SambaUser> DBUserDirectory::LookupUserByUID(const std::string& uid) {
  uid_t value = 0;
  auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
  // from_chars stops at the first non-digit: "1000x" parses as 1000 but leaves end short of the
  // string, so it is refused, as is a number too large for uid_t.
  if (ec != std::errc() || end != uid.data() + uid.size() || uid.empty()) {
    return pellix::Failf("lookup uid: not a numeric user id: {}", uid);
  }
  auto name = accounts_.UserName(value);
  if (!name) return pellix::Fail(pellix::Wrap(std::move(name).error(), "lookup uid"));
  return FetchSambaUser(*name);
}

}  // namespace tavix::smbaudit
