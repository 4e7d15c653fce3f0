// The sign-in broker's answers and the query record a tenant-user delta token carries:
// neither parser crashes on any bytes; an answer that parses has its required texts; a
// record that reads from JSON writes a JSON form that reads back the same. (The token's
// base64 layer is the browse routes' shared cursor codec, fuzzed with them.)
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include <boost/json.hpp>

#include "internal/api/m365backup/wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace m = tavix::api::m365backup;
  if (auto login = m::ParseLoginAnswer(in); login && (login->auth_url.empty() || login->state.empty())) __builtin_trap();
  if (auto token = m::ParseTokenAnswer(in); token && token->access_token.empty()) __builtin_trap();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(in, ec);
  if (ec) return 0;
  m::TenantUserQuery q;
  try {
    q = boost::json::value_to<m::TenantUserQuery>(v);
  } catch (const std::exception&) {
    return 0;  // not a query record
  }
  const auto again = boost::json::value_to<m::TenantUserQuery>(boost::json::value_from(q));
  if (!(again == q)) __builtin_trap();
  return 0;
}
