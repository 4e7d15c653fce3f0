// The pool tool's deduplication figures: any output, with and without a metadata group,
// gives an error or figures whose ratios are finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/storage/zfs/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool metadata : {false, true}) {
    auto got = tavix::pkg::storage::zfs::ParseDedupFigures(text, metadata);
    if (!got) continue;
    if (!std::isfinite(got->dedup_table_threshold_ratio)) std::abort();
    if (got->metadata_group_threshold_ratio && !std::isfinite(*got->metadata_group_threshold_ratio)) std::abort();
  }
  return 0;
}
