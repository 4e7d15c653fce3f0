// Text from clients tested before it reaches the database: the UTF-8 check agrees with
// ICU's decoder on any bytes, and a text the database is told it can hold is such UTF-8
// without a NUL.
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pellix/database/database.h"
#include "pellix/strconv/strconv.h"

namespace {

bool IcuValid(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = pellix::strconv::ValidUTF8(text);
  if (valid != IcuValid(text)) __builtin_trap();
  if (pellix::database::ValidText(text) != (valid && text.find('\0') == std::string_view::npos)) __builtin_trap();
  return 0;
}
