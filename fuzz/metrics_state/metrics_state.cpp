// The daily exporter's state file: whatever reads is written back, and that text reads to
// the same state again (numbers may differ in their last digit: the JSON reader is not
// exact for every double).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/telemetry/dailyexport/dailyexport.h"

namespace dx = tavix::telemetry::dailyexport;

namespace {

// The tolerance is relative to the larger magnitude: 1000 and 1000.0000000005 differ by 5e-10,
// under the limit of 1e-9, so they match. The equality test comes first because two equal
// infinities subtract to NaN, which would fail the comparison.
bool Near(double a, double b) { return a == b || std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b)); }

bool SameValue(const pellix::metrics::AttributeValue& a, const pellix::metrics::AttributeValue& b) {
  // Both sides must hold the same alternative, or the std::get on b below would throw.
  if (a.index() != b.index()) return false;
  if (auto x = std::get_if<double>(&a)) return Near(*x, std::get<double>(b));
  return a == b;
}

// Two absent days match; an absent day never matches a present one.
bool SameDay(const std::optional<dx::Day>& a, const std::optional<dx::Day>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->start != b->start || a->series.size() != b->series.size()) return false;
  // Only i is tested against its end; the size check above keeps j in range. Entries are paired by
  // position, so both sides must iterate in the same order.
  for (auto i = a->series.begin(), j = b->series.begin(); i != a->series.end(); ++i, ++j) {
    if (i->first != j->first || i->second.kind != j->second.kind || i->second.bounds.size() != j->second.bounds.size()) return false;
    for (std::size_t k = 0; k < i->second.bounds.size(); ++k) {
      if (!Near(i->second.bounds[k], j->second.bounds[k])) return false;
    }
    if (i->second.entries.size() != j->second.entries.size()) return false;
    for (auto e = i->second.entries.begin(), f = j->second.entries.begin(); e != i->second.entries.end(); ++e, ++f) {
      const auto& x = e->second;
      const auto& y = f->second;
      // Counts must match exactly, and only the sum gets the tolerance. Equal attribute sizes keep
      // the index k below valid for y.
      if (x.count != y.count || x.bucket_counts != y.bucket_counts || !Near(x.sum, y.sum) || x.attributes.size() != y.attributes.size()) return false;
      for (std::size_t k = 0; k < x.attributes.size(); ++k) {
        if (x.attributes[k].first != y.attributes[k].first || !SameValue(x.attributes[k].second, y.attributes[k].second)) return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = dx::Decode(text);
  if (!state || state->version != 1) return 0;
  auto once = dx::Encode(*state);
  if (!once) return 0;  // a number JSON cannot hold
  auto back = dx::Decode(*once);
  // Text that Encode produced has no excuse to be refused, unlike the raw input above.
  if (!back || back->version != 1) __builtin_trap();
  if (!SameDay(state->today, back->today) || !SameDay(state->staged, back->staged)) __builtin_trap();
  return 0;
}
