// XXH64, the 64-bit xxHash digest, fed in pieces.
//
//   XXH64 h;            // seed 0
//   h.Update(bytes);
//   std::uint64_t d = h.Digest();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavix::photobackup {

class XXH64 {
 public:
  explicit XXH64(std::uint64_t seed = 0);
  void Update(std::string_view data);
  [[nodiscard]] std::uint64_t Digest() const;

 private:
  std::uint64_t seed_;
  std::uint64_t v_[4];
  std::uint64_t total_ = 0;
  unsigned char buf_[32];
  std::size_t buffered_ = 0;
};

}  // namespace tavix::photobackup
