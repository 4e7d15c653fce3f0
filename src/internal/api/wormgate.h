// The retention (WORM) gate: every route that deletes, purges, replaces or renames over an
// item asks it first. On a drive with a WORM configuration:
//   - while the drive's ledger is being rebuilt (or no retention daemon answers for it),
//     the item is refused as "not known yet" (kWormStatusUnavailable, 503);
//   - a file the ledger holds locked, or a folder with a locked file anywhere beneath it,
//     is refused with kWormFileLocked (423 "E_WORM_FILE_LOCKED");
//   - any other item may go, and goes for good: an unlocked item of a WORM drive is
//     deleted permanently instead of being moved into the trash.
// A lock is in force while its expiry lies ahead (an expiry equal to now has passed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::api {

// The item's drive has a WORM configuration and its ledger cannot answer for it.
inline constexpr pellix::Sentinel kWormStatusUnavailable{"worm status unavailable, try again later",
                                                     pellix::Kind::kUnavailable};
// The item is locked by retention (or holds a locked file).
inline constexpr pellix::Sentinel kWormFileLocked{"worm file is locked and cannot be deleted"};
inline constexpr std::string_view kWormFileLockedCode = "E_WORM_FILE_LOCKED";

// Whether a drive's ledger is ready, answered by the retention daemon; installed once by
// the daemon's wiring. Until then every WORM drive counts as not ready.
void SetWormLedgerReadiness(std::function<bool(const std::string& drive_id)> ready);
[[nodiscard]] bool WormLedgerReady(const std::string& drive_id);

// Whether the drive is a shared drive with a WORM configuration (a JSON null counts as
// none). Ids that are no UUID and drives without a row have none.
[[nodiscard]] pellix::Result<bool> IsWormDrive(const pellix::Context& ctx, pellix::database::Service& db,
                                               std::string_view drive_id);

// Passes a drive without WORM configuration or one whose ledger is ready; fails with
// kWormStatusUnavailable otherwise. A failed lookup is returned as it is (the caller
// answers 500).
[[nodiscard]] pellix::Status WormGate(const pellix::Context& ctx, pellix::database::Service& db,
                                      std::string_view drive_id);

// The delete decision for one item (its inode and whether it is a folder) of a drive.
struct WormDisposition {
  bool worm = false;       // the drive has a WORM configuration
  bool permanent = false;  // delete for good instead of moving into the trash
};
// The birth time of an item as its status gives it; the zero time when unknown.
using ItemBirth = std::chrono::sys_time<std::chrono::nanoseconds>;
// WormGate, then the lock check of the item: kWormFileLocked for a locked item. A lock is
// the item's when it was made on this inode while the item existed (`born` not after the
// lock), so a file made later at a freed inode number is not held by it.
[[nodiscard]] pellix::Result<WormDisposition> WormItemGate(const pellix::Context& ctx, pellix::database::Service& db,
                                                           std::string_view drive_id, std::uint64_t inode, bool is_dir,
                                                           ItemBirth born = {});
// The same for an item of a drive already known to have a WORM configuration (a batch
// asks IsWormDrive once per drive): the readiness and the lock check only, judged when
// called, so each item of a batch is judged at its own turn.
[[nodiscard]] pellix::Result<WormDisposition> WormItemGateOfWormDrive(const pellix::Context& ctx,
                                                                      pellix::database::Service& db,
                                                                      std::string_view drive_id, std::uint64_t inode,
                                                                      bool is_dir, ItemBirth born = {});

}  // namespace tavix::api
