// The segmented binary message: a header segment immediately followed by a body
// segment, carried whole in one binary websocket message (no outer length).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brevane/pkg/binme/segment/segment.h"

namespace brevane::binme {

class Message {
 public:
  segment::Segment& header() { return header_; }
  const segment::Segment& header() const { return header_; }
  segment::Segment& body() { return body_; }
  const segment::Segment& body() const { return body_; }

  // Replace the header (kind 1) or body (kind 2) segment; format and length are filled
  // in when the segment is written.
  void SetHeader(segment::Content content, bool compressed);
  void SetBody(segment::Content content, bool compressed);

  // The bytes of the header segment followed by those of the body segment.
  std::string Build();

 private:
  friend std::optional<Message> CreateMessage(std::string_view bytes, std::size_t max_inflated);
  segment::Segment header_{segment::Header{.type = segment::kHeaderType}, {}};
  segment::Segment body_{segment::Header{.type = segment::kBodyType}, {}};
};

// Reads a whole message; no message when the bytes are malformed, the two segments are
// of the same kind, or the two payloads would inflate to more than max_inflated bytes
// together. When the first segment is of kind 2 it becomes the body and the second the
// header. Bytes after the second segment are ignored.
std::optional<Message> CreateMessage(std::string_view bytes, std::size_t max_inflated = segment::kMaxInflated);

// Reads only the header segment of a message (the second when the first is of kind 2),
// leaving the body undecoded; none when the segments cannot be framed, are of the same
// kind, or the header would inflate past max_inflated bytes.
std::optional<segment::Segment> ReadHeader(std::string_view bytes, std::size_t max_inflated);

}  // namespace brevane::binme
