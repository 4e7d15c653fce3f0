// The session line the helper script prints for one live session:
// "Remote=<initiator address>,Local=<console address>" (either order, no blanks).
#pragma once

#include <string>
#include <string_view>

#include "internal/iscsi/service.h"
#include "pellix/error.h"

namespace tavix::iscsi {

[[nodiscard]] pellix::Result<SessionInfo> ParseSessionLine(std::string_view line, const std::string& target_iqn,
                                                           const std::string& initiator_iqn);

}  // namespace tavix::iscsi
