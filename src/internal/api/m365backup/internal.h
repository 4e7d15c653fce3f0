// Helpers the task, tenant, user and protection handlers share: query values, request
// bodies, RFC 3339 texts, the acting user as the event builders want it, and the audit
// events of a finished encryption batch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/api/m365backup/api.h"
#include "internal/api/tree/tree.h"
#include "pkg/protect/m365backup/service/service.h"

namespace tavix::api::m365backup {

inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// The first value of a query parameter, decoded; nullopt when absent.
[[nodiscard]] std::optional<std::string> QueryValue(const tree::Context& c, std::string_view name);
// The body as JSON; nullopt when it is empty, too large or no JSON.
[[nodiscard]] std::optional<boost::json::value> JSONBody(tree::Context& c);
// The body as JSON, or a null value for an empty body; nullopt when it cannot be read.
[[nodiscard]] std::optional<boost::json::value> OptionalJSONBody(tree::Context& c);

// RFC 3339 with the fraction when there is one.
[[nodiscard]] std::string TimeText(::tavix::m365backup::Time t);
// A text of RFC 3339; nullopt when it does not read.
[[nodiscard]] std::optional<::tavix::m365backup::Time> ParseTime(std::string_view text);

// The audit events of one finished batch of migrations (success in one event, each
// failure in its own).
void SendBatchEncryptionEvent(const Deps& deps, const std::vector<::tavix::m365backup::service::TaskMigrationResult>& succeeded,
                              const std::vector<::tavix::m365backup::service::TaskMigrationResult>& failed, bool encrypt,
                              const Performer& user);

}  // namespace tavix::api::m365backup
