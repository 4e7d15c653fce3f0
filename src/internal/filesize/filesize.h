// Total size in bytes of everything below a path that is not a folder (links counted
// as themselves, never followed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pellix/error.h"

namespace tavix::filesize {

struct Total {
  std::int64_t bytes = 0;
  // The first failure met; the walk stopped there and `bytes` is the sum so far.
  std::optional<pellix::Error> error;
};

[[nodiscard]] Total Size(const std::string& path);

}  // namespace tavix::filesize
