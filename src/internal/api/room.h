// Whether what a copy, a move or an upload brings fits into its destination drive: the
// one quota check those routes share.
#pragma once

#include <cstdint>
#include <string>

#include "internal/tvdc/quota/quota.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::api {

// Passes when `size` bytes fit into what the drive folder `drive_folder` has left, as
// the configuration service's live quota of the folder gives it (an answer without
// figures leaves no room); fails with kInsufficientDiskQuota of failures.h when they do
// not, and with the service's failure when it cannot tell.
[[nodiscard]] pellix::Status CheckRoom(const pellix::Context& ctx, tvdc::quota::Source& quota,
                                       const std::string& drive_folder, std::int64_t size);

}  // namespace tavix::api
