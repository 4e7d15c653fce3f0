// The session lines of the iSCSI helper script and the configfs walk of the find tool:
// any bytes are read without a fault, a session that was read has both addresses, and
// every portal read carries the port written after the last colon of its directory name.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/iscsi/configfs.h"
#include "internal/iscsi/sessions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto s = tavix::iscsi::ParseSessionLine(in, "iqn.t", "iqn.i"); s) {
    if (s->remote_address.empty() || s->local_address.empty()) __builtin_trap();
  }
  // A root that does not exist: objects of the walk cannot be read and are dropped.
  const auto view = tavix::iscsi::ParseFindOutput(pellix::logger::Discard(), "/nonexistent-fuzz-root", in);
  if (!view.luns.empty()) __builtin_trap();
  for (const auto& [iqn, t] : view.targets) {
    for (const auto& [name, p] : t.portals) {
      const auto colon = name.rfind(':');
      if (colon == std::string::npos) __builtin_trap();
      int port = 0;
      const char* end = name.data() + name.size();
      auto [at, ec] = std::from_chars(name.data() + colon + 1, end, port);
      if (ec != std::errc() || at != end || port != p.port) __builtin_trap();
    }
  }
  return 0;
}
