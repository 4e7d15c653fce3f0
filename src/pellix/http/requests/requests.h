// Request parameters of the legacy routes.
#pragma once

#include <map>
#include <string>

#include "pellix/http/http.h"

namespace pellix::http::requests {

// The request's path variables and query parameters in one map: the first value of each
// query parameter, replacing a path variable of the same name. A malformed query leaves
// the path variables alone. The map is the request's own `vars`, so later readers see
// the merged values.
std::map<std::string, std::string>& ParseParams(Request& r);

}  // namespace pellix::http::requests
