// The retention (WORM) gate: every route that deletes, purges, replaces or renames over an
// item asks it first. A drive with a WORM configuration needs its retention ledger to
// tell locked items from free ones; this daemon does not serve that ledger yet, so such
// items are refused as "not known yet" rather than touched past their locks.
#pragma once

#include <string_view>

#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::api {

// The item's drive has a WORM configuration and its ledger cannot answer for it.
inline const pellix::Sentinel kWormStatusUnavailable{"worm status unavailable, try again later",
                                                     pellix::Kind::kUnavailable};

// Whether the drive is a shared drive with a WORM configuration (a JSON null counts as
// none). Ids that are no UUID and drives without a row have none.
[[nodiscard]] pellix::Result<bool> IsWormDrive(const pellix::Context& ctx, pellix::database::Service& db,
                                               std::string_view drive_id);

// Passes an item of the drive, or fails with kWormStatusUnavailable for a WORM drive;
// a failed lookup is returned as it is (the caller answers 500).
[[nodiscard]] pellix::Status WormGate(const pellix::Context& ctx, pellix::database::Service& db,
                                      std::string_view drive_id);

}  // namespace tavix::api
