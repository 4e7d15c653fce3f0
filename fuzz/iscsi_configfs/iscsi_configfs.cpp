// The readers of the kernel target's info and static_sessions files and of the LUN
// metadata attribute: any bytes are read without a fault, and a metadata record that was
// read encodes to a text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/iscsi/configfs_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)tavix::iscsi::ParseInfoSize(in);
  if (auto s = tavix::iscsi::ParseStaticSessions(in); s) {
    for (const auto& name : *s)
      if (name.empty() || name.find('\0') != std::string::npos || name.find('\n') != std::string::npos)
        __builtin_trap();
  }
  if (auto m = tavix::iscsi::DecodeLUNMetadata(in); m) {
    auto again = tavix::iscsi::DecodeLUNMetadata(tavix::iscsi::EncodeLUNMetadata(*m));
    if (!again || !(*again == *m)) __builtin_trap();
  }
  return 0;
}
