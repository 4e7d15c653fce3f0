// The statistics query parameters: the input is "start end interval pastDays futureDays"
// split at blanks. An accepted window lies on bin starts, has 1 to 1000 points and a
// whole-minute interval, and its series have exactly that many points; accepted day
// counts lie in 0 ... 2147483646.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "internal/api/systemapi/stats.h"

namespace api = tavix::api::systemapi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (std::size_t from = 0; from <= text.size() && parts.size() < 5;) {
    const auto at = text.find(' ', from);
    parts.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  const char* keys[] = {"start", "end", "interval", "pastDays", "futureDays"};
  api::Params p;
  for (std::size_t i = 0; i < parts.size(); ++i) p[keys[i]] = parts[i];
  if (auto w = api::GetStorageIOStatsParams(p)) {
    if (w->interval <= 0 || w->interval % 60 != 0 || w->samples < 1 || w->samples > 1000) __builtin_trap();
    if (w->end < w->start || (w->end - w->start) / w->interval != w->samples) __builtin_trap();
    auto io = api::FillIOStatHistory(*w, {{.timestamp = w->start, .read_kbps = 1}, {.timestamp = w->end, .read_kbps = 2}},
                                     pellix::logger::Discard());
    if (io.at("series").at("readKBPS").as_array().size() != static_cast<std::size_t>(w->samples)) __builtin_trap();
  }
  if (auto d = api::GetScheduleOverviewParams(p)) {
    for (const auto& v : {d->past_days, d->future_days}) {
      if (v && (*v < 0 || *v > 2147483646)) __builtin_trap();
    }
  }
  return 0;
}
