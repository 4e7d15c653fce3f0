// The profile of a task's owner that cloud task configurations and reports carry: a
// console user as the daemon's users table stores them, with what the identity service
// knows of them merged in. The identity service is optional: when it has no answer the
// record holds only the stored columns (the user name and the status).
//
//   auto owners = xqsbackup::NewOwnerProfiles(db, identity_user);
//   PX_ASSIGN_OR_RETURN(auto creator, owners->OwnerProfile(task.created_by_user_id));
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/model/tavos_user.h"
#include "internal/xqsbackup/configsync.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::xqsbackup {

// One identity user by id (its canonical text).
using IdentityUserFn = std::function<pellix::Result<model::TavosUser>(const std::string& user_id)>;

// Fails only when the user row cannot be read ("get user <id>: ..."; a missing row is
// tvorm's record-not-found). `identity` may be empty.
[[nodiscard]] std::shared_ptr<OwnerProfileLookup> NewOwnerProfiles(
    std::shared_ptr<pellix::database::Service> db, IdentityUserFn identity);

}  // namespace tavix::xqsbackup
