// The storage-core tool's cache-partition document: any bytes either parse or fail with the
// reader's error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/storage/zfs/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = tavix::pkg::storage::zfs::ParseCachePartitions(text);
  if (!got && got.error().message().rfind("failed to unmarshal cache partitions: ", 0) != 0) std::abort();
  return 0;
}
