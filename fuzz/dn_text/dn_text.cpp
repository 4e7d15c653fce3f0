// Distinguished names as the directory server sends them, read for a user's name and a
// domain: any text gives a name and a domain no longer than itself, or the domain fails
// cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/userservice/ad/ad.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavix::userservice::ad;
  const std::string_view dn(reinterpret_cast<const char*>(data), size);
  if (UsernameFromDN(dn).size() > dn.size()) __builtin_trap();
  if (auto domain = DomainFromDN(dn); domain && domain->size() > dn.size()) __builtin_trap();
  return 0;
}
