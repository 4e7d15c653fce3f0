// Reading a subsystem's Settings record: integer keys with a default, a floor and a
// ceiling, refused with the key's name when they are not whole numbers or too large.
#pragma once

#include <climits>
#include <string_view>

#include "brevane/application/config.h"
#include "internal/utils/host_facts.h"
#include "pellix/error.h"

namespace tavix::cmd::subsystems {

// The console models' hardware system ids ("console.modelSystemIds", an object of model
// name "M1" … "M9" to id): deployment values, none built in.
[[nodiscard]] utils::ModelIDs ModelIDsFrom(const brevane::application::Config& root);

// The integer at `key` (dotted, from the root): `fallback` when absent, `floor` when
// below it; an error naming the key when it is not a whole number or above `ceiling`.
[[nodiscard]] pellix::Result<int> IntSetting(const brevane::application::Config& root, std::string_view key, int fallback,
                                             int floor, int ceiling = INT_MAX);

}  // namespace tavix::cmd::subsystems
