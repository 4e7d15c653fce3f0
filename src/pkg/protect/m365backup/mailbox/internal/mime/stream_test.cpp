/*
 * Checks that streamed decoding gives the same bytes however the input is cut up. Chunks plays the
 * source with a chosen step, NewDecodingReader wraps it, and Drain reads to the end or to the
 * first error, keeping the bytes received before it. Further tests feed broken input and follow a
 * source error and Close through the chain.
 */
#include "pkg/protect/m365backup/mailbox/internal/mime/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "pellix/testing/matchers.h"

namespace tavix::protect::m365backup::mailbox::mime {
namespace {

using pellix::testing::IsOk;

// Hands out the data `step` bytes at a time, then optionally fails.
class Chunks final : public ReadCloser {
 public:
  Chunks(std::string data, std::size_t step, bool fail_at_end = false)
      : data_(std::move(data)), step_(step), fail_(fail_at_end) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    // Fails when all data has been handed out, in place of the 0 that would mark a normal end. The
    // step must be at least 1, or the data would seem to end at once.
    if (at_ == data_.size() && fail_) return pellix::Fail(pellix::Error("disk gone"));
    const std::size_t n = std::min({buf.size(), step_, data_.size() - at_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  pellix::Status Close() override {
    closed = true;
    return pellix::Ok();
  }
  bool closed = false;

 private:
  std::string data_;
  std::size_t step_;
  bool fail_;
  std::size_t at_ = 0;
};

struct Outcome {
  std::string bytes;
  std::optional<std::string> error;
};

// read_size must be at least 1: an empty buffer yields 0 bytes, which is taken for the end.
Outcome Drain(ReadCloser& r, std::size_t read_size) {
  Outcome out;
  std::vector<std::byte> buf(read_size);
  while (true) {
    auto n = r.Read(buf);
    if (!n) {
      out.error = n.error().message();
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(DecodingReader, DecodesWhateverTheReadSizes) {
  // One line of 30000 * 7 = 210000 bytes without a break, well above the decoder's 64 KiB limit,
  // so it must be cut several times, at varying places in the escapes and blanks.
  std::string long_qp;
  std::string long_plain;
  for (int i = 0; i < 30000; ++i) {
    long_qp += "ab=3D  ";
    long_plain += "ab=  ";
  }
  // 150000 - 2 = 149998 bytes remain; the blanks inside the line must survive each cut.
  long_plain.resize(long_plain.size() - 2);  // blanks at the end of the line are dropped
  struct Case {
    std::string encoding, input, want;
  } cases[] = {
      {"base64", "SGVsbG8s\tIHdv\r\ncmxkIQ==\r\n", "Hello, world!"},
      {"BASE64", " AA EC Aw== ", std::string("\0\1\2\3", 4)},
      {"quoted-printable", "caf=C3=A9 line=\r\nnext  \r\nend", "caf\xC3\xA9 linenext\r\nend"},
      {"quoted-printable", long_qp, long_plain},
      {"7bit", "raw =41\r\n", "raw =41\r\n"},
      {"", "as is", "as is"},
  };
  for (const auto& c : cases) {
    // Step 1 splits every group and escape, while 100000 exceeds the decoder's buffer, so that the
    // buffer limits the read instead.
    for (std::size_t step : {1u, 3u, 4096u, 100000u}) {
      for (std::size_t read : {1u, 7u, 65536u}) {
        auto r = NewDecodingReader(std::make_unique<Chunks>(c.input, step), c.encoding);
        auto got = Drain(*r, read);
        // The message operands are evaluated just when the check fails, so the empty optional is
        // not dereferenced on success.
        EXPECT_FALSE(got.error) << c.encoding << " " << *got.error;
        EXPECT_TRUE(got.bytes == c.want) << c.encoding << " step " << step << " read " << read << ": " << got.bytes.size()
                                         << " bytes, want " << c.want.size();
      }
    }
  }
}

TEST(DecodingReader, BrokenInputFails) {
  // In order: a foreign character, a last group cut short, which shows at the end of the input,
  // data after padding, and an escape without hex digits.
  for (const auto& [enc, input] : std::vector<std::pair<std::string, std::string>>{
           {"base64", "SGVs*G8="}, {"base64", "SGVsbG8"}, {"base64", "QQ==QUFB"}, {"quoted-printable", "bad =ZZ"}}) {
    auto r = NewDecodingReader(std::make_unique<Chunks>(input, 2), enc);
    EXPECT_TRUE(Drain(*r, 16).error) << enc << " " << input;
  }
}

TEST(DecodingReader, SourceErrorComesAfterTheBytesBeforeItAndCloseReachesTheSource) {
  auto src = std::make_unique<Chunks>("QUJD REVG", 3, true);
  // Stays valid after the move, because the reader r now owns the same object; it must not be used
  // once r is gone.
  Chunks* raw = src.get();
  auto r = NewDecodingReader(std::move(src), "base64");
  auto got = Drain(*r, 64);
  // The steps deliver "QUJ", "D R" and "EVG"; the groups "QUJD" and "REVG" are complete before the
  // error arrives, so no byte is lost.
  EXPECT_EQ(got.bytes, "ABCDEF");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(*got.error, "disk gone");
  EXPECT_THAT(r->Close(), IsOk());
  EXPECT_TRUE(raw->closed);
}

}  // namespace
}  // namespace tavix::protect::m365backup::mailbox::mime
