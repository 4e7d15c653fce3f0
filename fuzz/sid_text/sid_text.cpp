// SIDs in their "S-" text form, as the API and the command-line tools give them: any text
// parses or fails with the invalid-SID error; what parses prints a text that parses to
// the same SID and prints the same again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/acl/ntacl/ntacl.h"

namespace ntacl = tavix::acl::ntacl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sid = ntacl::ParseSID(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!sid) {
    if (!pellix::Is(sid.error(), ntacl::kInvalidSID)) __builtin_trap();
    return 0;
  }
  if (sid->sub_authorities.size() > ntacl::kMaxSubAuthorities) __builtin_trap();
  const std::string text = sid->String();
  auto back = ntacl::ParseSID(text);
  if (!back || !(*back == *sid) || back->String() != text) __builtin_trap();
  return 0;
}
