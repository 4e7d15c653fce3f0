// The rules of a link that need no database: the lifetime of its console token and
// the addressing of items inside a shared folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "internal/model/basic.h"
#include "pellix/error.h"

namespace tavix::filesharing {

// A link without expiry keeps its token ten years of 365 days.
inline constexpr std::int64_t kNoExpiryTokenTTL = 315'360'000;
// Every link token allows this many connections.
inline constexpr int kTokenMaxConnections = 6;
// A link expiry may lie this far in the past (the clock of the requesting client).
inline constexpr std::chrono::seconds kExpirySlack{10};

// The token lifetime in seconds for a link expiring at `expires_at`; kErrInvalidExpireDate
// when the expiry lies more than ten seconds in the past.
[[nodiscard]] pellix::Result<std::int64_t> TokenTTL(model::Time expires_at, model::Time now);

// The in-drive path of the item that `sub_path` addresses inside a share of `base` (an
// in-drive path without leading "/"). The sub-path starts with the shared item's own
// name: "", "/" and "/<name>" address the share itself, "/<name>/a" addresses a inside
// it. Anything else, once cleaned ("/<name>/../x" is "/x"), is kErrResourcePathEscape.
[[nodiscard]] pellix::Result<std::string> JoinSubPath(std::string_view base, std::string_view sub_path);

// The expiry a link shows while its pool is broken: the end (23:59:59) of the day on
// which the pool's grace period ends (`since` plus `grace`), in `zone` (UTC when null),
// when the link has no expiry or a later one; the link's own expiry otherwise.
[[nodiscard]] model::Time BrokenPoolExpiry(model::Time expires_at, model::Time since, std::chrono::seconds grace,
                                           const date::time_zone* zone);

}  // namespace tavix::filesharing
