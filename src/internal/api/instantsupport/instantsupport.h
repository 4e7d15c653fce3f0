// The instant-support routes on the daemon's router, there only while instant support is
// on: managers list the open issues with their details and mark one submitted, which ends
// its detector for good.
//
//   for (auto& [key, h] : instantsupport::Handlers(manager)) w.api_handlers[key] = std::move(h);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/api/tree/tree.h"
#include "internal/instantsupport/instantsupport.h"

namespace tavix::api::instantsupport {

inline constexpr std::size_t kMaxKey = 128;

// ("instantsupport", "listIssues") and ("instantsupport", "markSubmitted").
[[nodiscard]] std::map<std::pair<std::string, std::string>, tree::HandlerFunc> Handlers(
    std::shared_ptr<::tavix::instantsupport::Manager> manager);

}  // namespace tavix::api::instantsupport
