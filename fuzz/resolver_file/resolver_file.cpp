// The stub resolver's file, read for the upstream name servers: any text gives at most
// three servers, none of them the stub itself or an unspecified address, and each
// server's address reads back as itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/userservice/ad/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavix::userservice::ad::ParseNameservers;
  const auto servers = ParseNameservers(std::string_view(reinterpret_cast<const char*>(data), size));
  if (servers.size() > 3) __builtin_trap();
  for (const auto& s : servers) {
    if (s.port != 53 || s.address == "127.0.0.53" || s.address == "127.0.0.54" || s.address == "0.0.0.0" ||
        s.address == "::") {
      __builtin_trap();
    }
    const auto again = ParseNameservers("nameserver " + s.address + "\n");
    if (again.size() != 1 || again.front() != s) __builtin_trap();
  }
  return 0;
}
