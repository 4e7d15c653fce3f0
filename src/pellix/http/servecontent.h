// Answering a GET or HEAD with the content of an open file: byte ranges (one range, or
// several as multipart/byteranges), the conditional headers (If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, If-Range), Last-Modified, and the content type from
// the name or the first bytes. The body goes through ResponseWriter::WriteFile, so a
// plain connection sends it with sendfile.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/http/http.h"

namespace pellix::http {

// One byte range of a body: `length` bytes from `start`.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// What a Range header asks of a body of `size` bytes.
struct RangeRequest {
  enum class Outcome {
    kWhole,          // no usable Range header: send the whole body with 200
    kPartial,        // send `ranges` with 206
    kUnsatisfiable,  // 416 with "Content-Range: bytes */size"
  };
  Outcome outcome = Outcome::kWhole;
  std::vector<ByteRange> ranges;
};

// At most this many ranges in one request; more answer 416.
inline constexpr std::size_t kMaxByteRanges = 64;

// Reads a Range header value ("bytes=0-99,-20"). A unit other than bytes is ignored
// (whole body); a malformed set or one with no range inside the body is unsatisfiable;
// ranges past the end are cut to it and ranges beginning past it are dropped. Ranges
// that overlap, or that add up to more than the body, give the whole body: answering
// them would send more than the file.
RangeRequest ParseRange(std::string_view header, std::uint64_t size);

// "Sun, 06 Nov 1994 08:49:37 GMT" for `t` (seconds, UTC).
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Reads the three date forms of HTTP (IMF-fixdate, RFC 850, asctime); nullopt otherwise.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// The content type for a file name's extension, empty when the extension is not known.
std::string_view ContentTypeByName(std::string_view name);
// The content type for a body beginning with `head` (up to 512 bytes): a few
// signatures, text for bytes without binary controls, else application/octet-stream.
std::string_view SniffContentType(std::string_view head);

// Serves `size` bytes of the open file `fd` for `r` (GET or HEAD). `modtime` becomes
// Last-Modified and answers the date conditions (the epoch means unknown); an ETag the
// caller set on w.Header() answers If-Match, If-None-Match and If-Range. A Content-Type
// the caller set is kept; otherwise it comes from `name`, then from the file's first bytes.
// The status and body are written; a failure to send is the connection's and is not
// reported further.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modtime, int fd, std::uint64_t size);

}  // namespace pellix::http
