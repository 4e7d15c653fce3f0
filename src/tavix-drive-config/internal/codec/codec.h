// Framing of the configuration-service protocol. Every request and every reply is one
// frame, frames follow each other with nothing between:
//
//   offset 0   4 bytes   length of the whole frame, these 4 bytes included (little-endian)
//   offset 4   16 bytes  request id (the bytes of a random version-4 UUID)
//   offset 20  the rest  the encoded message
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pellix/error.h"

namespace tavix::drive_config::codec {

inline constexpr std::size_t kLengthSize = 4;
inline constexpr std::size_t kIdSize = 16;
inline constexpr std::size_t kHeaderSize = kLengthSize + kIdSize;
// Frames longer than this are refused in both directions.
inline constexpr std::size_t kMaxFrameSize = std::size_t{64} << 20;

using Id = std::array<std::uint8_t, kIdSize>;

// A fresh random version-4 UUID (from a fast per-thread generator: unique, not secret).
Id NewId();
// The canonical 36-character lower-case text of an id.
std::string IdText(const Id& id);

// One frame: its request id and its body.
class Packet {
 public:
  Packet() = default;
  Packet(const Id& id, std::string msg) : uuid_(id), msg_(std::move(msg)) {}

  // Takes the bytes that follow the length field: the first 16 are the id, the rest
  // the body. Fewer than 16 bytes leave the packet invalid.
  void Set(std::string_view bytes);
  bool Validate() const { return valid_; }
  // The id; all zeros for an invalid packet.
  const Id& id() const { return uuid_; }
  const std::string& msg() const { return msg_; }
  // The whole frame, length field included.
  std::string Byte() const;

 private:
  Id uuid_{};
  std::string msg_;
  bool valid_ = true;
};

// Builds the frame for id and body; fails when it would pass kMaxFrameSize.
[[nodiscard]] pellix::Result<std::string> Frame(const Id& id, std::string_view body);

// Bytes received and not yet cut into frames.
class Stream {
 public:
  void Append(std::string_view bytes);
  // The length of the complete frame at the front; 0 while it is incomplete (or the
  // header is malformed, see Malformed).
  std::uint32_t Peek() const;
  // True when the length field at the front can frame nothing (shorter than the header)
  // or passes kMaxFrameSize: the stream cannot be read any further, unless the reader
  // skips the frame (SkipOversize).
  bool Malformed() const;
  // True when the length field at the front passes kMaxFrameSize.
  bool Oversize() const;
  // Once the id of a frame over kMaxFrameSize is in: that frame's id and length. Its
  // bytes are then dropped, those buffered now and the rest as they are appended, and
  // the stream goes on with the frame after it. None otherwise.
  std::optional<std::pair<Id, std::uint32_t>> SkipOversize();
  // Removes the frame at the front and returns what follows its length field; empty
  // (and nothing removed) while Peek() is 0.
  std::string Slice();
  std::size_t Buffered() const { return buf_.size() - off_; }

 private:
  std::uint32_t LengthField() const;

  std::string buf_;
  std::size_t off_ = 0;   // bytes at the front already cut
  std::size_t skip_ = 0;  // bytes of a skipped frame still to come, dropped on arrival
};

}  // namespace tavix::drive_config::codec
