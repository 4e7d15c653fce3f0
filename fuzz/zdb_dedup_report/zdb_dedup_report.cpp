// What the dedup simulation prints: any text either fails or gives a positive ratio and
// savings that are never negative; every carriage-return segment is a percent of at most
// 100 or nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/storage/dedup/zdb.h"

namespace dedup = tavix::storage::dedup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  if (auto r = dedup::ZdbOutputParser{}.Parse(out)) {
    if (!(r->dedup > 0) || dedup::EstimatedSavings(*r) < 0) __builtin_trap();
  }
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t cr = out.find('\r', start);
    auto seg = out.substr(start, cr == std::string_view::npos ? std::string_view::npos : cr - start);
    if (auto p = dedup::ParseProgressSegment(seg); p && *p > 100) __builtin_trap();
    if (cr == std::string_view::npos) break;
    start = cr + 1;
  }
  dedup::ProgressSplitter split;
  split.Feed(out, [](std::uint32_t p) {
    if (p > 100) __builtin_trap();
  });
  (void)dedup::ParseSizeUnit(out);
  return 0;
}
