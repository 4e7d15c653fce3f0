// The host's interface counters (/proc/net/dev under the host root): any text either
// fails or gives interfaces that are counted, with names free of the row separators; a
// reading written back in the same layout reads as the same counters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/network/monitor.h"

namespace network = tavix::network;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = network::ParseNetDev(text);
  if (!got) return 0;
  std::string back;
  for (const auto& [name, c] : *got) {
    if (name.empty() || !network::Counted(name) || name.find_first_of(":\n|") != std::string::npos) __builtin_trap();
    back += fmt::format("{}: {} 0 0 0 0 0 0 0 {} 0 0 0 0 0 0 0\n", name, c.receive_bytes, c.transmit_bytes);
  }
  auto again = network::ParseNetDev(back);
  if (!again || again->size() != got->size()) __builtin_trap();
  for (const auto& [name, c] : *got) {
    auto it = again->find(name);
    if (it == again->end() || it->second.receive_bytes != c.receive_bytes || it->second.transmit_bytes != c.transmit_bytes)
      __builtin_trap();
  }
  return 0;
}
