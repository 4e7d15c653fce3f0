// The name block list's file: any bytes either fail (a line past the limit) or give one
// lower-case entry per line, none holding a line end.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/api/systemapi/systemapi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = tavix::api::systemapi::ParseBlacklist(text);
  if (!got) return 0;
  for (const auto& e : *got) {
    if (e.size() > 4096 || e.find('\n') != std::string_view::npos) __builtin_trap();
    for (unsigned char ch : e) {
      if (std::isupper(ch)) __builtin_trap();
    }
  }
  return 0;
}
