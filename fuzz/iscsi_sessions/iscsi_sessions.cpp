// The session lines of the iSCSI helper script and the configfs walk of the find tool:
// any bytes are read without a fault, a session that was read has both addresses, and
// every portal read carries the port of its directory name.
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
      if (!name.ends_with(":" + std::to_string(p.port))) __builtin_trap();
    }
  }
  return 0;
}
