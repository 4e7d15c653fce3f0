// The vocabulary of the log screens ("/api/v2/systems/log-definitions"): categories and
// event types with their display names, the types of each category, the panel labels,
// the general event names with their titles and every event's title, description
// template and panels, narrowed to a log scope, with the types and general names of
// hardware features the console lacks left out of the lists a user filters by.
#pragma once

#include <span>

#include <boost/json/object.hpp>

#include "internal/api/systemapi/logscopes.h"
#include "internal/features/hardware.h"

namespace tavix::api::systemapi {

[[nodiscard]] boost::json::object LogDefinitions(LogScope scope,
                                                 std::span<const features::HardwareFeature> unsupported);

}  // namespace tavix::api::systemapi
