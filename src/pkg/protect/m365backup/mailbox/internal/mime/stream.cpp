/*
 * Decodes a transfer encoding on demand, as a chain of readers in which each Read pulls just
 * enough from the one below. DecodingStream reads chunks from its source, passes them to an
 * IncrementalDecoder and hands out the result; for base64 a whitespaceStripper sits between it and
 * the source. A Read that returns 0 means the end of the stream, so both readers loop until they
 * have bytes, an error or the real end. Each reader owns the one below, and Close is passed down
 * the chain.
 */
#include "pkg/protect/m365backup/mailbox/internal/mime/stream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pkg/protect/m365backup/mailbox/internal/mime/codec.h"

namespace tavix::protect::m365backup::mailbox::mime {

using pellix::Fail;

namespace {

constexpr std::size_t kStreamBuffer = 4096;

// Drops blanks, tabs, CR and LF from its source; a source error is delivered once the
// bytes read before it are handed out.
class whitespaceStripper final : public ReadCloser {
 public:
  explicit whitespaceStripper(std::unique_ptr<ReadCloser> r) : r_(std::move(r)) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> out) override {
    // A loop, because a chunk of nothing but blanks leaves the cache empty, and returning 0 for it
    // would look like the end of the stream.
    while (cacheN_ == 0) {
      if (lastErr_) {
        auto e = std::move(*lastErr_);
        // The error is handed out once; a later Read asks the source again.
        lastErr_.reset();
        return Fail(std::move(e));
      }
      if (eof_) return std::size_t{0};
      if (buf_.empty()) buf_.resize(kStreamBuffer);
      auto n = r_->Read(buf_);
      if (!n) {
        lastErr_ = n.error();
        continue;
      }
      if (*n == 0) {
        // Remembered so that the source is not read again after its end.
        eof_ = true;
        continue;
      }
      cache_.clear();
      cacheAt_ = 0;
      for (std::size_t i = 0; i < *n; ++i) {
        const char c = static_cast<char>(buf_[i]);
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') cache_.push_back(c);
      }
      cacheN_ = cache_.size();
    }
    // The caller must pass a non-empty span, as 0 would be taken for the end.
    const std::size_t n = std::min(cacheN_, out.size());
    std::memcpy(out.data(), cache_.data() + cacheAt_, n);
    cacheAt_ += n;
    cacheN_ -= n;
    return n;
  }
  pellix::Status Close() override { return r_->Close(); }

 private:
  std::unique_ptr<ReadCloser> r_;
  std::vector<std::byte> buf_;
  std::string cache_;
  // The unread bytes are the cacheN_ characters from cacheAt_ on; the source is read again when
  // cacheN_ is 0.
  std::size_t cacheAt_ = 0;
  std::size_t cacheN_ = 0;
  std::optional<pellix::Error> lastErr_;
  bool eof_ = false;
};

// A decoder fed bit by bit: Feed returns the bytes decoded so far and keeps what cannot be
// decoded yet; Finish decodes the rest.
class IncrementalDecoder {
 public:
  virtual ~IncrementalDecoder() = default;
  // The view is valid just during the call, as it points into the caller's read buffer, so what is
  // kept must be copied. An empty result means that more input is needed, not that the text has
  // ended.
  [[nodiscard]] virtual pellix::Result<std::string> Feed(std::string_view in) = 0;
  // Called once, after the last Feed; it may still yield bytes or report a text that was cut
  // short.
  [[nodiscard]] virtual pellix::Result<std::string> Finish() = 0;
};

// Decodes in groups of four characters and keeps the one to three left over. It expects blanks and
// line breaks to be removed already.
class Base64Incremental final : public IncrementalDecoder {
 public:
  pellix::Result<std::string> Feed(std::string_view in) override {
    // Padding ends the text: nothing may follow it.
    if (padded_ && !in.empty()) return Fail(pellix::Error(pellix::Kind::kInvalid, "illegal base64 data after padding"));
    pending_.append(in);
    // Rounds down to whole groups: with "SGVsb" pending, 5 / 4 * 4 = 4, so "SGVs" is decoded and
    // "b" waits.
    const std::size_t whole = pending_.size() / 4 * 4;
    if (whole == 0) return std::string{};
    auto out = DecodeBase64(std::string_view(pending_).substr(0, whole));
    if (!out) return Fail(pellix::Error(pellix::Kind::kInvalid, "illegal base64 data"));
    // Must be read before the erase, which shifts the text that the index refers to.
    padded_ = pending_[whole - 1] == '=';
    pending_.erase(0, whole);
    // Catches data behind the padding in the same chunk: "QQ==QU" has one whole group and leaves
    // "QU". Data in a later chunk is caught by the check at the top.
    if (padded_ && !pending_.empty()) {
      return Fail(pellix::Error(pellix::Kind::kInvalid, "illegal base64 data after padding"));
    }
    return std::move(*out);
  }
  pellix::Result<std::string> Finish() override {
    // Left-over characters mean an incomplete last group, such as "bG8" from "SGVsbG8".
    if (pending_.empty()) return std::string{};
    return Fail(pellix::Error(pellix::Kind::kInvalid, "illegal base64 data: unexpected end of input"));
  }

 private:
  std::string pending_;
  bool padded_ = false;
};

class QuotedPrintableIncremental final : public IncrementalDecoder {
 public:
  pellix::Result<std::string> Feed(std::string_view in) override {
    // Whole lines decode on their own. A very long line is cut before its trailing run of
    // blanks (dropped if the line ends there) and before an escape that may be split.
    // What is pending never holds a line end, so only the new bytes are searched.
    const std::size_t before = pending_.size();
    pending_.append(in);
    std::size_t j = in.size();
    while (j > 0 && IsTrailing(in[j - 1])) --j;
    // Left alone when the new bytes are all blanks, because the run then began in the earlier
    // text.
    if (j > 0) run_start_ = before + j;
    const std::size_t lf = in.rfind('\n');
    std::size_t cut = 0;
    if (lf != std::string_view::npos) {
      // Example: "ab" is pending and " c\nd " arrives. The cut is 2 + 2 + 1 = 5, "ab c\n" is
      // decoded, "d " stays, and run_start_ goes from 6 to 1.
      cut = before + lf + 1;
    } else if (pending_.size() > kLongLine) {
      cut = run_start_;
      // Looks for '=' in the three bytes before the run. "=4" may still lack a digit, and an '='
      // right before the run may turn out to be a soft line break; a complete "=3D" is held back
      // too and decoded later.
      const std::size_t from = cut < 3 ? 0 : cut - 3;
      const std::size_t eq = std::string_view(pending_).substr(from, cut - from).find('=');
      if (eq != std::string_view::npos) cut = from + eq;
    }
    if (cut == 0) return std::string{};
    auto out = decode(std::string_view(pending_).substr(0, cut));
    pending_.erase(0, cut);
    // Cannot wrap: the cut is never beyond run_start_, since a line feed does not count as part of
    // the run.
    run_start_ -= cut;
    return out;
  }
  pellix::Result<std::string> Finish() override {
    auto out = decode(pending_);
    pending_.clear();
    run_start_ = 0;
    return out;
  }

 private:
  static constexpr std::size_t kLongLine = 64 * 1024;
  // CR belongs to the run because its LF may arrive with the next chunk.
  static bool IsTrailing(char c) { return c == ' ' || c == '\t' || c == '\r'; }
  static pellix::Result<std::string> decode(std::string_view s) {
    auto out = DecodeQuotedPrintable(s);
    if (!out) return Fail(pellix::Error(pellix::Kind::kInvalid, "invalid quoted-printable escape"));
    return std::move(*out);
  }
  std::string pending_;
  std::size_t run_start_ = 0;  // where the trailing run of blanks and CRs of pending_ begins
};

class DecodingStream final : public ReadCloser {
 public:
  DecodingStream(std::unique_ptr<ReadCloser> src, std::unique_ptr<IncrementalDecoder> dec)
      : src_(std::move(src)), dec_(std::move(dec)) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> out) override {
    // Feed may return nothing for a chunk, so reading goes on until there are bytes or the end is
    // reached.
    while (at_ == ready_.size()) {
      if (done_) return std::size_t{0};
      std::byte buf[kStreamBuffer];
      PX_ASSIGN_OR_RETURN(auto n, src_->Read(buf));
      ready_.clear();
      at_ = 0;
      if (n == 0) {
        // Set before Finish, so that Finish runs just once even if it fails.
        done_ = true;
        PX_ASSIGN_OR_RETURN(ready_, dec_->Finish());
      } else {
        PX_ASSIGN_OR_RETURN(ready_, dec_->Feed(std::string_view(reinterpret_cast<const char*>(buf), n)));
      }
    }
    const std::size_t n = std::min(ready_.size() - at_, out.size());
    std::memcpy(out.data(), ready_.data() + at_, n);
    at_ += n;
    return n;
  }
  pellix::Status Close() override { return src_->Close(); }

 private:
  std::unique_ptr<ReadCloser> src_;
  std::unique_ptr<IncrementalDecoder> dec_;
  std::string ready_;
  std::size_t at_ = 0;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<ReadCloser> NewDecodingReader(std::unique_ptr<ReadCloser> source, std::string_view transfer_encoding) {
  const std::string te = AsciiLower(transfer_encoding);
  if (te == "base64") {
    // Blanks are stripped for base64 alone; in quoted-printable they and the line breaks are part
    // of the content.
    return std::make_unique<DecodingStream>(std::make_unique<whitespaceStripper>(std::move(source)),
                                            std::make_unique<Base64Incremental>());
  }
  if (te == "quoted-printable") {
    return std::make_unique<DecodingStream>(std::move(source), std::make_unique<QuotedPrintableIncremental>());
  }
  // Other encodings get the source itself back, without a wrapper.
  return source;
}

}  // namespace tavix::protect::m365backup::mailbox::mime
