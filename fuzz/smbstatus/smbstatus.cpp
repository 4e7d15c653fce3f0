// The SMB server's session list as share closing reads it: any bytes give an error or a
// list of process ids, each once and never empty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/samba/samba.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pids = tavix::samba::SessionPIDs(text, {"mona", "ulf"});
  if (!pids) return 0;
  for (std::size_t i = 0; i < pids->size(); ++i) {
    if ((*pids)[i].empty()) __builtin_trap();
    if (std::find(pids->begin() + static_cast<std::ptrdiff_t>(i) + 1, pids->end(), (*pids)[i]) != pids->end()) __builtin_trap();
  }
  return 0;
}
