// A change list of the configuration service, as (root, path) text pairs: every path is
// either refused (outside, undecidable) or gives an in-drive path that, joined back to
// the root, stays beneath it and names the same place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/worm/facts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string root = nl == std::string_view::npos ? std::string("/volume/p/d/.data") : std::string(in.substr(0, nl));
  const std::string_view path = nl == std::string_view::npos ? in : in.substr(nl + 1);
  auto rel = tavix::worm::InDrivePath(root, path);
  if (!rel) return 0;
  if (rel->empty() || rel->front() != '/') std::abort();
  if (tavix::worm::CleanRooted(*rel) != *rel) std::abort();
  const std::string joined = tavix::worm::JoinRoot(tavix::worm::CleanRooted(root), *rel);
  auto again = tavix::worm::InDrivePath(root, joined);
  if (!again || *again != *rel) std::abort();
  return 0;
}
