// The resource that describes this process on every collection: the service name
// "tavix-drive" laid over what the environment's OTEL_RESOURCE_ATTRIBUTES and
// OTEL_SERVICE_NAME say (the daemon's own value wins on a conflict).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/metrics/metrics.h"

namespace tavix::telemetry::resource {

inline constexpr std::string_view kServiceName = "tavix-drive";

// The environment is read through `getenv` (tests pass their own); attributes are
// sorted by key, one value per key.
pellix::metrics::Attributes New(const std::function<std::optional<std::string>(const char*)>& getenv = {});

}  // namespace tavix::telemetry::resource
