// Reach lists as read back from the bucket: any bytes are refused cleanly or decoded
// into records that encode and decode again to the same sorted list; a small body never
// expands past the decoder's limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/xqsbackup/layout.h"

namespace xb = tavix::xqsbackup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = 1 << 16;
  auto entries = xb::DecodeReach(std::string_view(reinterpret_cast<const char*>(data), size), kLimit);
  if (!entries) return 0;
  if (entries->size() > kLimit) __builtin_trap();
  auto body = xb::EncodeReach(*entries);  // sorts in place
  if (!body) __builtin_trap();
  auto again = xb::DecodeReach(*body, kLimit);
  if (!again || *again != *entries) __builtin_trap();
  return 0;
}
