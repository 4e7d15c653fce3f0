// A name server's answer, as the domain locator reads it for the LDAP servers and the
// domain's addresses: any bytes give records or fail cleanly; SRV records come ordered
// by priority, and every address read is a non-empty text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/userservice/ad/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavix::userservice::ad;
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  if (auto srv = ParseSRVAnswer(packet)) {
    for (std::size_t i = 1; i < srv->size(); ++i) {
      if ((*srv)[i - 1].priority > (*srv)[i].priority) __builtin_trap();
    }
  }
  if (auto hosts = ParseHostAnswer(packet)) {
    for (const auto& h : *hosts) {
      if (h.empty()) __builtin_trap();
    }
  }
  return 0;
}
