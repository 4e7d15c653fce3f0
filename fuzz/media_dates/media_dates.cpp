// What the capture-date tools print and what a video's boxes hold: the first byte picks
// the reader, the rest is its input. Every reader answers without throwing, reads no byte
// outside the input, and a box walk's date text stays within its bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "internal/photobackup/mediafiles/mediatime.h"

namespace {

class Bytes final : public tavix::photobackup::BoxSource {
 public:
  Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  std::uint64_t Size() const override { return n_; }
  std::size_t Read(std::uint64_t off, void* out, std::size_t n) override {
    if (off >= n_) return 0;
    n = std::min<std::size_t>(n, n_ - static_cast<std::size_t>(off));
    std::memcpy(out, d_ + off, n);
    return n;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace pb = tavix::photobackup;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: (void)pb::DecodeHelperDatetime(text); break;
    case 1: (void)pb::DecodeHelperError(text); break;
    case 2: (void)pb::DecodeExiftool(text); break;
    case 3: (void)pb::DecodeFfprobe(text); break;
    default: {
      Bytes src(data + 1, size - 1);
      auto d = pb::WalkBoxes(src);
      if (d.date_text.size() > 256) __builtin_trap();
      (void)pb::BoxCreationTime(d);
    }
  }
  return 0;
}
