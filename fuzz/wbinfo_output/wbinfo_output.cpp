// What winbind's lookup tool prints: any standard error classifies as an unknown
// principal or an unavailable backend, quoting at most 256 bytes of it; any standard
// output reads as a name and type, a domain SID, or a plain error; a SID that reads
// writes back as the same text and reads again as the same SID.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/acl/sidmap/sidmap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sm = tavix::acl::sidmap;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto e = sm::ClassifyWbinfo({.out = "", .err = text, .failure = std::nullopt});
  if (!pellix::Is(e, sm::kUnknownPrincipal) && !pellix::Is(e, sm::kBackendUnavailable)) __builtin_trap();
  if (e.message().size() > std::string_view("sidmap: backend unavailable, ").size() + 256 + std::string_view("…").size()) {
    __builtin_trap();
  }
  (void)sm::ParseLookupSid(text);
  if (auto sid = sm::ParseDomainInfo("CORP", text)) {
    auto again = sm::ParseSID(sid->String());
    if (!again || *again != *sid) __builtin_trap();
  }
  if (auto sid = sm::ParseSID(text)) {
    auto again = sm::ParseSID(sid->String());
    if (!again || *again != *sid) __builtin_trap();
  }
  return 0;
}
