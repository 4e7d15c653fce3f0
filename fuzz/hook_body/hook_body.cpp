// The firmware's hook body ({"volumes", "media_type", "mount_opts"}): whatever parses is
// written back and parses to the same arguments, and every volume's pool id that is
// accepted is one safe path segment.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include "internal/api/firmwarehooks/firmwarehooks.h"
#include "pellix/path/path.h"

namespace hooks = tavix::api::firmwarehooks;
namespace json = boost::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = hooks::ParseArgs(text);
  if (!args) return 0;
  json::array volumes, opts;
  for (const auto& v : args->volumes) {
    volumes.emplace_back(v);
    if (auto pool = hooks::PoolIDOf(v); pool && !pellix::path::IsSafeSegment(*pool)) __builtin_trap();
  }
  for (const auto& o : args->mount_opts) opts.emplace_back(o);
  const std::string back =
      json::serialize(json::object{{"volumes", volumes}, {"media_type", args->media_type}, {"mount_opts", opts}});
  auto again = hooks::ParseArgs(back);
  if (!again || again->volumes != args->volumes || again->media_type != args->media_type ||
      again->mount_opts != args->mount_opts) {
    __builtin_trap();
  }
  return 0;
}
