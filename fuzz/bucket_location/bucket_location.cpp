// Answers of an object store to GetBucketLocation: what parses is empty or a region id
// made of lower-case letters, digits and "-", and the same element written back parses
// to the same region.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/remotebackup/s3_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto region = tavix::remotebackup::ParseBucketLocation(xml);
  if (!region) return 0;
  for (const char ch : *region) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) __builtin_trap();
  }
  const std::string back = "<LocationConstraint>" + *region + "</LocationConstraint>";
  auto again = tavix::remotebackup::ParseBucketLocation(back);
  if (!again || *again != *region) __builtin_trap();
  return 0;
}
