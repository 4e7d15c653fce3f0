// The board-identity tool's output: the identifier of its first "board.bom=" line, and the
// comparison of identifiers, which must be a total order where both parse (antisymmetric,
// reflexive).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/instantsupport/diskcompat.h"

namespace is = tavix::instantsupport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string bom = is::BoardBOM(text);
  if (bom.find('\n') != std::string::npos) __builtin_trap();
  auto self = is::CompareBOM(bom, bom);
  if (self && *self != 0) __builtin_trap();
  const std::string other = "113-00412-07";
  auto ab = is::CompareBOM(bom, other);
  auto ba = is::CompareBOM(other, bom);
  if (ab.has_value() != ba.has_value()) __builtin_trap();
  if (ab && *ab != -*ba) __builtin_trap();
  return 0;
}
