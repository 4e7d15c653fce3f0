// Shared access tokens of the console: created with a lifetime and a connection limit
// (both the core service's to interpret), revoked by their text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "pellix/context.h"
#include "pellix/error.h"

namespace brevane::sharedtoken {

struct Config {
  std::optional<std::int64_t> TTL;             // "ttl"
  std::optional<std::int64_t> MaxConnections;  // "maxConnections"

  // The compact JSON text.
  std::string String() const;
};

// The wire form (boost::json::value_from): both keys always, null when absent.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Config& c);

class Manager {
 public:
  virtual ~Manager() = default;
  // Each ends at the context's deadline or stop at the latest.
  [[nodiscard]] virtual pellix::Result<std::string> Create(const pellix::Context& ctx, const Config& config) = 0;
  [[nodiscard]] virtual pellix::Status Revoke(const pellix::Context& ctx, const std::string& token) = 0;
};

}  // namespace brevane::sharedtoken
