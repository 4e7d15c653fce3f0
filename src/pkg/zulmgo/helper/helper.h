// Drive-access assignments of identity users, and user lookups built from one fetch
// of the identity service's user list.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/model/tavos_user.h"
#include "pellix/error.h"

namespace tavix::zulmgo::helper {

using model::Uuid;

// A user's drive access, as the identity service keeps it in assignments.
struct UserPermission {
  Uuid user_id{};
  bool has_local_access = false;
  bool has_personal_drive = false;
  bool has_shared_drives = false;
  bool has_usb_drives = false;
};

struct UserAssignments {
  Uuid user_id{};
  std::vector<std::string> assignments;
};

// The assignment names of the set flags, always in the order local access, personal
// drive, shared drives, USB drives.
[[nodiscard]] std::vector<std::string> AssignmentNames(const UserPermission& p);
[[nodiscard]] UserAssignments ToUserAssignments(const UserPermission& p);
// The names joined by ",".
[[nodiscard]] std::string ToUserAssignmentsString(const UserPermission& p);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const UserPermission& p);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const UserAssignments& a);

// A shared, read-only list of identity users.
using UserList = std::shared_ptr<const std::vector<model::TavosUser>>;

// Where the lookups fetch users from (the identity-service client).
class UsersGetter {
 public:
  virtual ~UsersGetter() = default;
  // The cached list of every user.
  [[nodiscard]] virtual pellix::Result<UserList> GetAllUsersWithCache() const = 0;
  // The users matching a search condition, fetched anew ("" matches everyone).
  [[nodiscard]] virtual pellix::Result<UserList> GetUsers(std::string_view condition) const = 0;
};

// Required: none (the arguments of one call).
struct GetUsersOptions {
  bool no_cache = false;
};
// Fetches the list anew instead of taking the cached one (and leaves the cache alone).
[[nodiscard]] inline GetUsersOptions WithNoCache() { return GetUsersOptions{.no_cache = true}; }

inline constexpr pellix::Sentinel kGenSysUsername{"gen sys username error"};

// Users by id; a later user with the same id replaces an earlier one.
[[nodiscard]] pellix::Result<std::map<Uuid, model::TavosUser>> GetUserMap(const UsersGetter& getter,
                                                                        GetUsersOptions opts = {});
// Names by account name: the user name (or the generated system name "qxsys-…" when
// it is empty), and the shadow account name "qxshd-…" as well.
[[nodiscard]] pellix::Result<std::map<std::string, model::UserFullName>> GetUserFullNameMap(const UsersGetter& getter,
                                                                                          GetUsersOptions opts = {});
// Names by user id.
[[nodiscard]] pellix::Result<std::map<Uuid, model::UserFullName>> GetIDUserFullNameMap(const UsersGetter& getter,
                                                                                     GetUsersOptions opts = {});
// True when every part of the error is an account-name generation failure, which
// leaves a name map usable.
[[nodiscard]] bool EnsureOnlyErrSysUsername(const pellix::Error& err);

}  // namespace tavix::zulmgo::helper
