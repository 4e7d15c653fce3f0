// Lines of the system's account files ("/etc/passwd", "/etc/group" under the host root):
// each line of the input is read as both; what parses has a name and fields free of the
// separators, and the group line written back from what parsed parses to the same entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/osext/accounts.h"

namespace osext = tavix::osext;

namespace {

bool Clean(std::string_view s) { return s.find(':') == std::string_view::npos && s.find('\n') == std::string_view::npos; }

void Line(std::string_view line) {
  if (auto a = osext::ParsePasswdLine(line)) {
    if (a->name.empty() || !Clean(a->name) || !Clean(a->home) || !Clean(a->shell)) __builtin_trap();
    const std::string back = fmt::format("{}:x:{}:{}::{}:{}", a->name, a->uid, a->gid, a->home, a->shell);
    auto again = osext::ParsePasswdLine(back);
    if (!again || !(*again == *a)) __builtin_trap();
  }
  if (auto g = osext::ParseGroupLine(line)) {
    if (g->name.empty() || !Clean(g->name)) __builtin_trap();
    for (const auto& m : g->members) {
      if (m.empty() || !Clean(m) || m.find(',') != std::string::npos) __builtin_trap();
    }
    const std::string back = fmt::format("{}:x:{}:{}", g->name, g->gid, fmt::join(g->members, ","));
    auto again = osext::ParseGroupLine(back);
    if (!again || !(*again == *g)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t from = 0; from <= text.size();) {
    const auto at = text.find('\n', from);
    Line(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return 0;
}
