// File-operation audit messages: a message either parses or is refused, and a parsed one
// keeps every field after the fifth as an argument.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/smbaudit/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto e = tavix::smbaudit::ParseSmbdAuditMsg(1, 2, msg);
  const auto fields = static_cast<std::size_t>(std::count(msg.begin(), msg.end(), '|')) + 1;
  if (!e) {
    if (fields >= 5) __builtin_trap();
    return 0;
  }
  if (fields < 5 || e->args.size() != fields - 5) __builtin_trap();
  // Only the exact result "ok" succeeds.
  if (e->succeeded && msg.find("|ok") == std::string_view::npos) __builtin_trap();
  return 0;
}
