// Lists in request bodies: a member that is a list of texts or of UUIDs, read as the
// routes read their bodies (absent or null is an empty list; anything else that is not
// such a list, or longer than a cap, is refused).
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/model/basic.h"

namespace tavix::api {

[[nodiscard]] std::optional<std::vector<std::string>> StringList(const boost::json::object& o, std::string_view key);
[[nodiscard]] std::optional<std::vector<model::Uuid>> UuidList(
    const boost::json::object& o, std::string_view key, std::size_t max = std::numeric_limits<std::size_t>::max());

}  // namespace tavix::api
