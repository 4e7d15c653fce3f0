// The sign-in broker's answers and the delta token of the tenant-user listing: neither
// parser throws or crashes on any bytes; an answer that parses has its required texts;
// a token that decodes encodes to one that decodes to the same query.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/api/m365backup/wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace m = tavix::api::m365backup;
  if (auto login = m::ParseLoginAnswer(in); login && (login->auth_url.empty() || login->state.empty())) __builtin_trap();
  if (auto token = m::ParseTokenAnswer(in); token && token->access_token.empty()) __builtin_trap();
  if (auto q = m::DecodeDeltaToken(in)) {
    auto again = m::DecodeDeltaToken(m::EncodeDeltaToken(*q));
    if (!again || !(*again == *q)) __builtin_trap();
  }
  return 0;
}
