// The next token a client sends back for a folder listing's following page: any text
// either decodes or is refused, and a token that decodes encodes to text that decodes to
// the same fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/api/listing/listing.h"

namespace {

bool Same(const tavix::listing::NextToken& a, const tavix::listing::NextToken& b) {
  return a.name == b.name && a.is_dir == b.is_dir && a.birth_time_micro == b.birth_time_micro &&
         a.modify_time_micro == b.modify_time_micro && a.size == b.size && a.order_by == b.order_by &&
         a.limit == b.limit && a.photo_create_time_micro == b.photo_create_time_micro;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto token = tavix::listing::DecodeNextToken(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!token) return 0;
  auto text = tavix::listing::EncodeNextToken(*token);
  if (!text) __builtin_trap();
  auto back = tavix::listing::DecodeNextToken(*text);
  if (!back || !Same(*back, *token)) __builtin_trap();
  return 0;
}
