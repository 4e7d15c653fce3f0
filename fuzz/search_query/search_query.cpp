// A search string from a client: any text parses, and the parsed query decides on any name
// without failing. The input's first line is the search string, the rest the name tried.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/search/search.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string_view text = in.substr(0, nl);
  const std::string_view name = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  const auto q = tavix::search::Query::Parse(text);
  // A query without conditions or terms matches every name.
  const bool any = q.Matches(name, false);
  if (q.types.empty() && q.terms.empty() && !any) __builtin_trap();
  (void)q.Matches(name, true);
  return 0;
}
