// Reach lists as read back from the bucket: any bytes are refused cleanly or decoded
// into records that encode and decode again to the same sorted list; a small body never
// expands past the decoder's limit. Fed in pieces (as a download streams it), the body
// decodes to what it decodes to whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/xqsbackup/layout.h"

namespace xb = tavix::xqsbackup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = 1 << 16;
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  auto entries = xb::DecodeReach(whole, kLimit);
  {
    // The piece size comes from the first byte, so every split is tried somewhere.
    const std::size_t step = size == 0 ? 1 : 1 + data[0] % 61;
    xb::ReachDecoder pieces(kLimit);
    bool fed = true;
    for (std::size_t at = 0; at < size && fed; at += step) fed = static_cast<bool>(pieces.Feed(whole.substr(at, step)));
    auto streamed = fed ? pieces.Finish() : pellix::Result<std::vector<xb::ReachEntry>>(pellix::Failf("refused"));
    if (static_cast<bool>(streamed) != static_cast<bool>(entries)) __builtin_trap();
    if (streamed && *streamed != *entries) __builtin_trap();
  }
  if (!entries) return 0;
  if (entries->size() > kLimit) __builtin_trap();
  auto body = xb::EncodeReach(*entries);  // sorts in place
  if (!body) __builtin_trap();
  auto again = xb::DecodeReach(*body, kLimit);
  if (!again || *again != *entries) __builtin_trap();
  return 0;
}
