// The legacy latency file and its aggregate keys: nothing read makes a point whose bucket
// list is not one longer than the bounds, and every import is of a UTC midnight.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/telemetry/dailyexport/legacy.h"

namespace dx = tavix::telemetry::dailyexport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)dx::ParseLegacyKey(text);
  static const auto log = pellix::logger::Discard();
  auto imports = dx::LegacyImports(text, log);
  if (!imports) return 0;
  for (const auto& im : *imports) {
    if (im.day % 86400 != 0) __builtin_trap();
    for (const auto& p : im.series.points) {
      if (p.bucket_counts.size() != im.series.bounds.size() + 1) __builtin_trap();
    }
  }
  return 0;
}
