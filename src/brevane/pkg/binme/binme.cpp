#include "brevane/pkg/binme/binme.h"

#include <cstdint>
#include <utility>

namespace brevane::binme {
namespace {

// The length field of a segment header starting at `at`; the caller checked the size.
std::uint64_t LengthAt(std::string_view bytes, std::size_t at) {
  std::uint64_t n = 0;
  for (std::size_t i = 4; i < segment::kHeaderSize; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
  return n;
}

}  // namespace

void Message::SetHeader(segment::Content content, bool compressed) {
  header_ = segment::Segment(segment::Header{.type = segment::kHeaderType, .compression = compressed},
                             std::move(content));
}

void Message::SetBody(segment::Content content, bool compressed) {
  body_ = segment::Segment(segment::Header{.type = segment::kBodyType, .compression = compressed},
                           std::move(content));
}

std::string Message::Build() { return header_.Bytes() + body_.Bytes(); }

// The end of the first segment, when a second segment header follows it and the two are
// not of the same kind (two headers or two bodies have no order to be written back in).
std::optional<std::size_t> FirstEnd(std::string_view bytes) {
  if (bytes.size() < segment::kHeaderSize) return std::nullopt;
  std::uint64_t first_end = segment::kHeaderSize + LengthAt(bytes, 0);
  if (first_end + segment::kHeaderSize > bytes.size()) return std::nullopt;
  if (bytes[0] == bytes[first_end]) return std::nullopt;
  return static_cast<std::size_t>(first_end);
}

std::optional<segment::Segment> ReadHeader(std::string_view bytes, std::size_t max_inflated) {
  auto first_end = FirstEnd(bytes);
  if (!first_end) return std::nullopt;
  const bool first_is_body = static_cast<unsigned char>(bytes[0]) == segment::kBodyType;
  return segment::CreateSegment(first_is_body ? bytes.substr(*first_end) : bytes.substr(0, *first_end), max_inflated);
}

std::optional<Message> CreateMessage(std::string_view bytes, std::size_t max_inflated) {
  auto end = FirstEnd(bytes);
  if (!end) return std::nullopt;
  const std::size_t first_end = *end;
  // One budget for both payloads.
  std::size_t spent = 0;
  auto first = segment::CreateSegment(bytes.substr(0, first_end), max_inflated, &spent);
  if (!first) return std::nullopt;
  auto second = segment::CreateSegment(bytes.substr(first_end), max_inflated - spent);
  if (!second) return std::nullopt;

  Message m;
  if (first->header().type == segment::kBodyType) std::swap(first, second);
  m.header_ = std::move(*first);
  m.body_ = std::move(*second);
  return m;
}

}  // namespace brevane::binme
