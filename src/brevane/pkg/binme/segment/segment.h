// One segment of a segmented binary message: an 8-byte segment header (kind, payload
// format, compression flag, reserved byte, big-endian payload length) and its payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

namespace brevane::binme::segment {

// Segment kind.
using Type = std::uint8_t;
inline constexpr Type kHeaderType = 1;
inline constexpr Type kBodyType = 2;

// Payload format.
using DataType = std::uint8_t;
inline constexpr DataType kJSON = 1;
inline constexpr DataType kText = 2;
inline constexpr DataType kBinary = 3;

inline constexpr std::size_t kHeaderSize = 8;

// The most a message's payloads may hold once inflated: the largest message a websocket
// peer of the daemon may send. A compressed payload that would inflate past its budget
// fails its message.
inline constexpr std::size_t kMaxInflated = std::size_t{64} << 20;

struct Header {
  Type type = 0;
  DataType format = 0;
  bool compression = false;
  std::uint8_t reserved = 0;
  std::uint32_t length = 0;  // payload bytes as stored (after compression)

  // The 8 header bytes of the record in its current state.
  std::string Bytes() const;
  bool operator==(const Header&) const = default;
};

// Raw bytes, carried as payload format 3.
struct ByteString {
  std::string bytes;
  bool operator==(const ByteString&) const = default;
};

// What a segment carries. Written: any JSON value (format 1; null when never set), a
// text (format 2) or raw bytes (format 3). Read: format 1 gives a JSON object, a JSON
// array of objects, or null for the payload "null"; format 2 a text; anything else bytes.
using Content = std::variant<boost::json::value, std::string, ByteString>;

class Segment {
 public:
  Segment() = default;
  Segment(Header header, Content content) : header_(header), content_(std::move(content)) {}

  const Header& header() const { return header_; }
  const Content& content() const { return content_; }
  Content& content() { return content_; }

  // Writes the segment: chooses the format from the content, deflates the payload when
  // the compression flag is set, updates format and length in the header record, and
  // returns header bytes followed by payload.
  std::string Bytes();

  // The value under `key` when the content is a JSON object; nullptr otherwise.
  const boost::json::value* Get(std::string_view key) const;

 private:
  Header header_;
  Content content_;
};

// Reads one segment from the start of `bytes` (bytes after it are not part of it).
// No segment when the input is shorter than the header or than the length it states,
// when a compressed payload does not start with a readable zlib header, or when it
// would inflate to more than max_inflated bytes (inflating stops there). `inflated`,
// when given, receives the bytes the payload inflated to (0 when it was not compressed).
std::optional<Segment> CreateSegment(std::string_view bytes, std::size_t max_inflated = kMaxInflated,
                                     std::size_t* inflated = nullptr);

}  // namespace brevane::binme::segment
