// Fuzz target: the task and backup-state metadata objects that an import reads back from
// cloud storage. Whatever parses writes a body that parses back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "pkg/protect/m365backup/cloudcopy/cloudmeta/metadata.h"

namespace cm = tavix::m365backup::cloudmeta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto task = cm::ParseCloudTaskMetadata(text)) {
    auto again = cm::ParseCloudTaskMetadata(boost::json::serialize(boost::json::value_from(*task)));
    if (!again || !(*again == *task)) __builtin_trap();
  }
  if (auto state = cm::ParseCloudBackupStateMetadata(text)) {
    auto again = cm::ParseCloudBackupStateMetadata(boost::json::serialize(boost::json::value_from(*state)));
    if (!again || !(*again == *state)) __builtin_trap();
  }
  return 0;
}
