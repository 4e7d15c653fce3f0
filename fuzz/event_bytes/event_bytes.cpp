// Stored event rows of the older layout: the whole event message in wire encoding,
// decoded under the row's catalogue name. Whatever decodes encodes and decodes again to
// the same message.
//
// Input: byte 0 picks the catalogue name (one value past the catalogue names a name it
// does not know), the rest is the row's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/sysevent/maintenance.h"

namespace sysevent = tavix::sysevent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& defs = sysevent::GetAllEventDefinitions();
  const std::size_t pick = data[0] % (defs.size() + 1);
  const std::string name = pick < defs.size() ? defs[pick].EventName() : std::string("NoSuchEventV1");
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto msg = sysevent::ParseEventProtoBytes(name, bytes);
  if (!msg) return 0;
  const std::string again = (*msg)->SerializeAsString();
  auto back = sysevent::ParseEventProtoBytes(name, again);
  if (!back || (*back)->SerializeAsString() != again) __builtin_trap();
  return 0;
}
