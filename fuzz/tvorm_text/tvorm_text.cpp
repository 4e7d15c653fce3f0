// Texts read into records: ids from request paths, timestamps and the CSV record of a
// text list. Whatever reads is written back to the same value.
//
// Input: byte 0 picks the reader, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/tvorm/codec.h"

namespace tvorm = tavix::tvorm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto id = tvorm::ParseUuid(text)) {
        auto back = tvorm::ParseUuid(tvorm::ToString(*id));
        if (!back || *back != *id) __builtin_trap();
      }
      break;
    case 1:
      if (auto t = tvorm::ParseTimestamp(text)) {
        auto back = tvorm::ParseTimestamp(tvorm::FormatTimestamp(*t));
        if (back && *back != *t) __builtin_trap();
      }
      break;
    case 2:
      if (auto fields = tvorm::DecodeCsvRecord(text)) {
        auto back = tvorm::DecodeCsvRecord(tvorm::EncodeCsvRecord(*fields));
        if (!back || *back != *fields) __builtin_trap();
      }
      break;
  }
  return 0;
}
