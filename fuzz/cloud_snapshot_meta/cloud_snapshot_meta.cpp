// Fuzz target: the snapshot version record read back from cloud storage.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/protect/m365backup/models_cloud.h"

// Input that does not decode is passed over, while a record that decodes must survive being
// encoded and decoded again, or the run traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = tavix::m365backup::DecodeCloudSnapshotMeta(text);
  if (m) {
    auto again = tavix::m365backup::DecodeCloudSnapshotMeta(tavix::m365backup::EncodeCloudSnapshotMeta(*m));
    // Records are compared, not bytes, so the encoded text may differ from the input.
    if (!again || !(*again == *m)) __builtin_trap();
    (void)m->RestoreVersion();
  }
  return 0;
}
