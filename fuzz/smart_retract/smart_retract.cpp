// smartctl's JSON ("-a -j") as the disk-compatibility detector reads it: any input gives a
// count or an error, never a crash; a count read from a document is the raw value that
// the document's first matching attribute holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/instantsupport/diskcompat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = tavix::instantsupport::ParseRetractCount(text);
  if (got) {
    auto again = tavix::instantsupport::ParseRetractCount(text);
    if (!again || *again != *got) __builtin_trap();
  }
  return 0;
}
