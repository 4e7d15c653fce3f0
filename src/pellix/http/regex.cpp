// g++ 12 reports -Wmaybe-uninitialized inside std::regex's compiler (a false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "pellix/http/http.h"

namespace pellix::http {

Result<std::regex> CompileRegex(std::string_view pattern, bool optimize) {
  try {
    auto flags = std::regex::ECMAScript;
    if (optimize) flags |= std::regex::optimize;
    return std::regex(pattern.begin(), pattern.end(), flags);
  } catch (const std::regex_error& e) {
    return Failf("bad pattern {}: {}", pattern, e.what());
  }
}

}  // namespace pellix::http
