#include "brevane/pkg/sharedtoken/sharedtoken.h"

#include <boost/json/serialize.hpp>

namespace brevane::sharedtoken {

boost::json::object Config::ToJSON() const {
  auto value = [](const std::optional<std::int64_t>& v) { return v ? boost::json::value(*v) : boost::json::value(); };
  return {{"ttl", value(TTL)}, {"maxConnections", value(MaxConnections)}};
}

std::string Config::String() const { return boost::json::serialize(ToJSON()); }

}  // namespace brevane::sharedtoken
