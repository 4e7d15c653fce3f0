// The log scopes of the system log screens: "flow" (what happened to files, pools,
// backups, snapshots and links) and "audit" (who did what), each a list of event types
// and a list of general event names of the event catalogue; "all" has neither. Used by
// the merged log query and by the log definitions.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sysevent/registry.h"

namespace tavix::api::systemapi {

enum class LogScope { kAll, kFlow, kAudit };

// "flow" and "audit" exactly; any other text is the scope "all".
[[nodiscard]] LogScope ParseLogScope(std::string_view scope);

// The event types and general names of a scope; empty for "all".
[[nodiscard]] std::span<const sysevent::pb::Type> ScopeTypes(LogScope scope);
[[nodiscard]] std::span<const std::string_view> ScopeGeneralEventNames(LogScope scope);
// The type keys of a scope ("fileActivity", ...), in the scope's order.
[[nodiscard]] std::vector<std::string> ScopeTypeKeys(LogScope scope);

// The 18 event types the log screens list without a scope, in their order.
[[nodiscard]] std::span<const sysevent::pb::Type> ListedTypes();

}  // namespace tavix::api::systemapi
