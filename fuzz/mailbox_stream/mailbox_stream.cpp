// Attachment bodies of stored mailbox messages decoded while they stream. Whatever the
// bytes and however the reads are cut, the streamed result equals decoding the whole
// body at once: the same bytes, or a failure where the whole body fails (Base64).
//
// Input: one byte choosing the encoding (bit 0: base64 or quoted-printable) and the read
// size (the other bits), then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/protect/m365backup/mailbox/internal/mime/codec.h"
#include "pkg/protect/m365backup/mailbox/internal/mime/stream.h"

namespace mime = tavix::protect::m365backup::mailbox::mime;

namespace {

// The body handed out in reads of at most `step` bytes.
class Source final : public mime::ReadCloser {
 public:
  Source(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    const std::size_t n = std::min({buf.size(), step_, data_.size() - at_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  pellix::Status Close() override { return pellix::Ok(); }

 private:
  std::string_view data_;
  std::size_t step_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool base64 = (data[0] & 1) != 0;
  const std::size_t step = 1 + (data[0] >> 1);
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  auto r = mime::NewDecodingReader(std::make_unique<Source>(body, step), base64 ? "base64" : "quoted-printable");
  std::string streamed;
  bool failed = false;
  std::byte buf[97];
  while (true) {
    auto n = r->Read(std::span(buf, 1 + (streamed.size() % 97)));
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    streamed.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)r->Close();

  std::optional<std::string> whole;
  if (base64) {
    std::string clean(body);
    std::erase_if(clean, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    whole = mime::DecodeBase64(clean);
  } else {
    whole = mime::DecodeQuotedPrintable(body);
  }
  if (whole.has_value() == failed) __builtin_trap();
  if (whole && *whole != streamed) __builtin_trap();
  return 0;
}
