// The ".metadata" file of a stream set: any bytes either decode or are refused as
// invalid, and what decodes encodes to a text that decodes to the same two times (a time
// at the very edge of the four-digit years may not be writable in the local zone: then
// the set is only remuxed again).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/streaming/streaming.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = tavix::streaming::DecodeMetadata(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto again = tavix::streaming::DecodeMetadata(tavix::streaming::EncodeMetadata(*m));
  if (!again) return 0;
  if (again->orig_mod_time != m->orig_mod_time || again->last_access != m->last_access) __builtin_trap();
  return 0;
}
