// The names recovery reads from a drive's snapshot root: a name is a snapshot only in the
// 36-character lower-case hyphenated form, and then its id written out is the name itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/snapshot/core/metadata.h"
#include "pkg/tvorm/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  auto id = tavix::snapshot::core::SnapshotEntryID(name);
  if (!id) return 0;
  if (tavix::tvorm::ToString(*id) != name) __builtin_trap();
  return 0;
}
