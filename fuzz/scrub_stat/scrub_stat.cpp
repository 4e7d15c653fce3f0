// The scrub figures the storage tools print (md scrub statistics, the ZFS scan statistics
// and damaged-file list): any bytes are read or refused, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/storage/scrub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace s = tavix::pkg::storage;
  if (auto md = s::ParseScrubStat(text); md && md->errors != 0) std::abort();
  if (auto zfs = s::ParseZFSScrubStat(text, "tank"); zfs && zfs->uncorrectable != 0) std::abort();
  if (auto errors = s::ParseZFSPoolErrors(text); errors)
    for (const auto& p : errors->paths) (void)p.size();
  return 0;
}
