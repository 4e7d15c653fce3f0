// Shared access tokens of the console: created with a lifetime and a connection limit
// (both the core service's to interpret), revoked by their text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "pellix/context.h"
#include "pellix/error.h"

namespace brevane::sharedtoken {

struct Config {
  std::optional<std::int64_t> TTL;             // "ttl"
  std::optional<std::int64_t> MaxConnections;  // "maxConnections"

  // Both keys always, null when absent.
  boost::json::object ToJSON() const;
  // The compact JSON text.
  std::string String() const;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Each ends at the context's deadline or stop at the latest.
  [[nodiscard]] virtual pellix::Result<std::string> Create(const pellix::Context& ctx, const Config& config) = 0;
  [[nodiscard]] virtual pellix::Status Revoke(const pellix::Context& ctx, const std::string& token) = 0;
};

}  // namespace brevane::sharedtoken
