// Whether what a copy, a move or an upload brings fits into its destination drive: the
// one room check those routes share, over the daemon's room ledger (internal/room).
#pragma once

#include <cstdint>
#include <string>

#include "internal/room/room.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::api {

// Holds the room `size` bytes take in the drive folder `drive_folder` until the hold
// ends (the writer's end); fails with kInsufficientDiskQuota of failures.h when they do
// not fit into the drive's quota beside what the drive holds and what other writers hold,
// with kInsufficientSpace when the quota has room but the drive's pool has not, and with
// the ledger's failure when it cannot tell.
[[nodiscard]] pellix::Result<room::Hold> HoldRoom(const pellix::Context& ctx, room::Ledger& ledger,
                                                  const std::string& drive_folder, std::int64_t size);
// As HoldRoom, holding nothing: whether `size` bytes fit now.
[[nodiscard]] pellix::Status CheckRoom(const pellix::Context& ctx, room::Ledger& ledger, const std::string& drive_folder,
                                       std::int64_t size);
// Whether a failure of HoldRoom or CheckRoom is a refusal for room (quota or pool).
[[nodiscard]] bool IsNoRoom(const pellix::Error& err);

}  // namespace tavix::api
