// Little-endian reads and writes of the SMB2 and NTLM messages. Reads do not check the
// bounds: callers check the buffer's size first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavix::acl::nativesmb::le {

// Bytes 34 12 at `at` give 0x1234: both are promoted to int before the shift, so the high byte is
// not cut off.
inline std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened to 32 unsigned bits before its shift; a promoted int would reach its sign
// bit for a top byte of 0x80 or more. Bytes 78 56 34 12 give 0x12345678.
inline std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Joins two 32-bit reads, low half first, so eight bytes from `at` must be there.
inline std::uint64_t Get64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(Get32(b, at)) | (static_cast<std::uint64_t>(Get32(b, at + 4)) << 32);
}
inline void Put8(std::vector<std::uint8_t>& b, std::uint8_t v) { b.push_back(v); }
inline void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void Put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes in place, where the Put functions append: `at + 4` must not pass the end
// of b.
inline void Set32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace tavix::acl::nativesmb::le
