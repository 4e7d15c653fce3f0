// The merged log's cursor and comma lists as they come in a query: the input's first
// line is a "nextToken", the rest a comma list. A token that reads gives a time within
// the clamped range whose token reads back to the same time; a comma list has one piece
// more than it has commas, none with blanks at either end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api/systemapi/syslogs.h"

namespace api = tavix::api::systemapi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view token = text.substr(0, nl);
  const std::string_view list = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  if (auto t = api::DecodeLogCursor(token); t && *t) {
    const std::int64_t us = (*t)->time_since_epoch().count();
    constexpr std::int64_t kMax = api::kMaxLogSeconds * 1000000;
    if (us < -kMax || us > kMax) __builtin_trap();
    const std::string again = api::EncodeLogCursor(**t);
    if (again.size() != 12 || again.back() != '=') __builtin_trap();
    auto back = api::DecodeLogCursor(again);
    if (!back || !*back || **back != **t) __builtin_trap();
  }

  const auto pieces = api::SplitCommaList(list);
  if (!pieces.empty()) {
    std::size_t commas = 0;
    for (char c : list) commas += c == ',';
    if (pieces.size() != commas + 1) __builtin_trap();
    for (const auto& p : pieces) {
      if (!p.empty() && (p.front() == ' ' || p.back() == ' ' || p.front() == '\t' || p.back() == '\t')) __builtin_trap();
    }
  }
  return 0;
}
