// The storage stack tool's deploy and extend-pool output, read line by line as it comes:
// any bytes split into lines either fill the keys or are passed over, and a key's value is
// exactly the rest of its line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/storage/lvm/pool_subtasks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tavix::pkg::storage::lvm::DeployLines lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    const bool volume = tavix::pkg::storage::lvm::ReadDeployLine(line, lines);
    if (volume && (!line.starts_with("volume-node: ") || lines.volume_node != line.substr(13))) std::abort();
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return 0;
}
