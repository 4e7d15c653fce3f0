// Remote addresses of authentication records: the reduced address is the text after an
// optional "ipv4:" or "ipv6:" prefix, up to its last colon.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/smbaudit/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto out = tavix::smbaudit::ParseSambaAddress(in);
  if (out.size() > in.size()) __builtin_trap();
  if (in.find(out) == std::string_view::npos) __builtin_trap();
  auto rest = in;
  for (std::string_view prefix : {"ipv4:", "ipv6:"}) {
    if (rest.size() > 4 && rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  if (!rest.starts_with(out)) __builtin_trap();
  if (rest.size() != out.size() && rest[out.size()] != ':') __builtin_trap();
  return 0;
}
