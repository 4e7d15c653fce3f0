#include "brevane/pkg/sharedtoken/sharedtoken.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"

namespace brevane::sharedtoken {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Config& c) {
  jsonwire::Writer(v).NullIfAbsent("ttl", c.TTL).NullIfAbsent("maxConnections", c.MaxConnections);
}

std::string Config::String() const { return boost::json::serialize(boost::json::value_from(*this)); }

}  // namespace brevane::sharedtoken
