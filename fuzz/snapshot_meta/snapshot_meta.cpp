// The reader of a snapshot's meta.json, which lies on the pool beside the snapshot: any
// text either fails or gives a time that, written again, reads back as the same time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/snapshot/core/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto at = tavix::snapshot::core::DecodeMetadata(text);
  if (!at) return 0;
  if (size > tavix::snapshot::core::kMetadataReadLimit) __builtin_trap();
  auto again = tavix::snapshot::core::DecodeMetadata(tavix::snapshot::core::EncodeMetadata(*at));
  if (!again || *again != *at) __builtin_trap();
  return 0;
}
