// The names shown beside files: every identity user by account name (and by the system
// account the users table gives them), plus the account NFS clients write as.
#pragma once

#include <string_view>

#include "internal/model/file_item.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pkg/zulmgo/helper/helper.h"

namespace tavix::api {

// The names of the NFS account: no console user stands behind it.
[[nodiscard]] model::UserFullName NFSUserFullName();

// Full names by account name: the identity service's users under their account names and
// under the user names the users table records for their ids, and `nfs_user` (when not
// empty) as NFSUserFullName, replacing whatever else had that name.
[[nodiscard]] pellix::Result<model::NameMap> UserFullNameMap(const pellix::Context& ctx,
                                                            const zulmgo::helper::UsersGetter& identity,
                                                            pellix::database::Service& db, std::string_view nfs_user);

}  // namespace tavix::api
