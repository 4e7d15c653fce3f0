// The console user of a request of the internal server, as the console's core service
// describes it; the authentication layer stores it in the request's context under
// kUserKey.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"

namespace brevane::auth {

struct User;
inline const pellix::Key<User> kUserKey{"user"};

struct User {
  bool IsOwner = false;                                   // "isOwner"
  bool IsSuperAdmin = false;                              // "isSuperAdmin"
  std::map<std::string, std::vector<std::string>> Permissions;  // "permissions"
  std::vector<std::string> Scopes;                        // "scopes"
  std::string SsoUUID;                                    // "sso_uuid"
  std::string UniqueID;                                   // "unique_id"
};

}  // namespace brevane::auth
