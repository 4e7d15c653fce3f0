// The storage-core tool's statistics lines: any line gives no figures or two rates that
// are finite and not negative.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/storage/zfs/iostat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = tavix::pkg::storage::zfs::ParseIOStatLine(text);
  if (got && (!std::isfinite(got->first) || !std::isfinite(got->second) || got->first < 0 || got->second < 0))
    std::abort();
  return 0;
}
