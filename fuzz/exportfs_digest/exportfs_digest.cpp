// The export tool's output as the NFS service digests it: any bytes give a digest, every
// name found is not empty, holds no blank and appears in the output after the words.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/service/nfs/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavix::drive_config::client::NFSExportfsResult result;
  result.output.assign(reinterpret_cast<const char*>(data), size);
  const auto digest = tavix::service::nfs::DigestExportfsResult(result);
  for (const auto& name : digest.resolve_hostname_failed) {
    if (name.empty() || name.find(' ') != std::string::npos || name.find('\n') != std::string::npos) __builtin_trap();
    if (result.output.find(name) == std::string::npos) __builtin_trap();
  }
  if (!digest.protocol_switch_failed.empty() || digest.config_write_failed) __builtin_trap();
  return 0;
}
