// The parts of the user listings that have rules of their own: the summary status of a
// task user, the ordering text of the tenant listing, the delta token of its change
// feed, and the download name of an error list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "pellix/error.h"
#include "pkg/protect/m365backup/model.h"
#include "internal/api/m365backup/wire/wire.h"
#include "pkg/protect/m365backup/service/service.h"

namespace tavix::api::m365backup {

// The summary status of a task user over all their states, first rule that applies.
[[nodiscard]] std::string AggregateUserStatus(const std::vector<::tavix::m365backup::BackupState>& states);

// "key" or "key:desc" (any letter case, blanks around the parts); the key and whether
// descending. An empty key is the query builder's own order.
[[nodiscard]] pellix::Result<std::pair<std::string, bool>> ParseTenantUserOrder(std::string_view text);

// The delta token of the tenant-user listing: the whole query record in a cursor token.
[[nodiscard]] std::string EncodeDeltaToken(const TenantUserQuery& q);
[[nodiscard]] pellix::Result<TenantUserQuery> DecodeDeltaToken(std::string_view token);

// "M365_Backup_<name>_Mar-07-2025_09-05-33.log".
[[nodiscard]] std::string ErrorListName(std::string_view display_name, ::tavix::m365backup::Time completed);

}  // namespace tavix::api::m365backup
