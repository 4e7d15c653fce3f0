// Short-lived signed access tokens: the interface the daemon's token services offer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "pellix/error.h"

namespace tavix::auth {

inline constexpr pellix::Sentinel kTokenExpired{"token expired", pellix::Kind::kUnauthenticated};
inline constexpr pellix::Sentinel kInvalidToken{"invalid token", pellix::Kind::kUnauthenticated};

// A token's claims by name.
using Claims = boost::json::object;

class Service {
 public:
  virtual ~Service() = default;
  // Verifies the token's signature, issuer and times and returns its claims.
  // Failures are kTokenExpired or kInvalidToken (with the cause in the text).
  [[nodiscard]] virtual pellix::Result<Claims> CheckToken(std::string_view token) const = 0;
  // A token for the subject that expires after ttl; extra claims replace standard ones of the same name.
  [[nodiscard]] virtual pellix::Result<std::string> CreateToken(std::string_view subject, std::chrono::seconds ttl,
                                                                const Claims& extra = {}) const = 0;
  // The claims of a well-formed token, without checking signature or times.
  [[nodiscard]] virtual std::optional<Claims> ParseToken(std::string_view token) const = 0;
};

}  // namespace tavix::auth
