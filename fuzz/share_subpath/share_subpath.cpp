// The path a guest or user asks for inside a shared folder: the first line is the shared
// item's in-drive path, the rest the requested sub-path. Any bytes give the shared item
// itself or a path below it, never a path outside it, or fail as an escape.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/filesharing/errors.h"
#include "internal/filesharing/link.h"

namespace fs = tavix::filesharing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string_view base = in.substr(0, nl);
  const std::string_view sub = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto joined = fs::JoinSubPath(base, sub);
  if (!joined) {
    if (!pellix::Is(joined.error(), fs::kErrResourcePathEscape)) __builtin_trap();
    return 0;
  }
  if (*joined == base) return 0;
  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (!joined->starts_with(std::string(trimmed) + "/")) __builtin_trap();
  // Nothing below the item climbs back out.
  const std::string rest = "/" + joined->substr(trimmed.size() + 1) + "/";
  if (rest.find("/../") != std::string::npos) __builtin_trap();
  return 0;
}
