// The storage-core tool's disk label answer: any bytes either read as a label (whose pool
// name, host name and pool GUID are texts) or fail with the reader's error, never both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/storage/zfs/foreign_disks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = tavix::pkg::storage::zfs::ParseDiskLabel(text);
  if (!got && got.error().message().empty()) std::abort();
  if (got && got->name.size() > size) std::abort();  // nothing is made up beyond the input
  return 0;
}
