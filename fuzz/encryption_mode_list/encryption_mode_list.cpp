// A pool's list of drives and snapshots still in the hybrid encryption mode, as read from
// the pool at start: text either decodes to a list or is refused, and a decoded list
// written out again reads back as the same list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/encryption/migration/mode/mode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mode = tavix::encryption::migration::mode;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto list = mode::DecodeModeList(in);
  if (!list) return 0;
  const auto text = mode::EncodeModeList(*list);
  auto again = mode::DecodeModeList(text);
  if (!again || !(*again == *list)) __builtin_trap();
  if (mode::EncodeModeList(*again) != text) __builtin_trap();
  return 0;
}
