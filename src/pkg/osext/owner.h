// Owners of files as names of the system's user database, and user ids by name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "pellix/error.h"

namespace tavix::osext {

// The user name of a numeric user id; pellix::kNotFound when the database has none.
[[nodiscard]] pellix::Result<std::string> UserNameOfUID(uid_t uid);
// The user name of the path's owner (a link itself is not followed).
[[nodiscard]] pellix::Result<std::string> GetOwner(const std::string& path);
// The owner of an open file.
[[nodiscard]] pellix::Result<std::string> GetOwnerFd(int fd);
// The numeric id of a user name, as decimal text; pellix::kNotFound for an unknown name.
[[nodiscard]] pellix::Result<std::string> GetUserID(const std::string& name);
// The same as a number; -1 on any failure.
[[nodiscard]] std::int64_t GetUserIDInt(const std::string& name);

}  // namespace tavix::osext
