// YSP4, the console's application protocol: requests, responses and events as
// segmented binary messages whose header segment holds a JSON object ("id", "type",
// "timestamp" and type-specific keys) and whose body segment holds the payload.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "brevane/pkg/binme/binme.h"

namespace brevane::yspv4 {

using Type = std::string;
inline constexpr std::string_view kRequest = "request";
inline constexpr std::string_view kResponse = "response";
inline constexpr std::string_view kEvent = "event";

struct Header {
  std::string id;
  Type type;
  std::int64_t timestamp = 0;  // Unix seconds
  boost::json::object extra;   // type-specific keys ("action", "errorCode", "name", ...)

  // The extra value under `key`, or nullptr.
  const boost::json::value* Extra(std::string_view key) const { return extra.if_contains(key); }
  void Add(std::string_view key, boost::json::value value) { extra[key] = std::move(value); }
  // The header segment's object: "id", "type", "timestamp", then every extra entry (an
  // extra entry named like one of the three replaces it), keys in ascending order.
  boost::json::object Serialize() const;
};

class Message {
 public:
  using Option = std::function<void(Message&)>;

  Message() = default;
  Message(std::shared_ptr<yspv4::Header> header, binme::segment::Content body)
      : header_(std::move(header)), body_(std::move(body)) {}

  // The binary message: the serialized header (uncompressed) and the body.
  binme::Message Binme() const;
  // The encoded bytes of Binme().
  std::string Bytes() const;

  // The header id; empty without a header.
  std::string ID() const { return header_ ? header_->id : std::string(); }
  const binme::segment::Content& Body() const { return body_; }
  void SetBody(binme::segment::Content body) { body_ = std::move(body); }
  // The header record; nullptr for a received message whose header segment was not a
  // JSON object.
  yspv4::Header* Header() const { return header_.get(); }

 private:
  std::shared_ptr<yspv4::Header> header_;
  binme::segment::Content body_;
};

// A message of `type` with a fresh random version-4 UUID, the current time and no
// payload; the options are applied in order.
Message New(std::string_view type, std::initializer_list<Message::Option> options = {});
// Sets the message id.
Message::Option WithID(std::string id);

// A header record from a header segment's content; none unless it is a JSON object.
// "id" and "type" count only as strings, "timestamp" only as a number (truncated).
std::shared_ptr<Header> CreateHeader(const binme::segment::Content& content);

// Reads a message; none when the bytes are malformed or its payloads would inflate past
// max_inflated bytes. A header segment that is not a JSON object gives a message
// without header.
std::optional<Message> CreateMessage(std::string_view bytes, std::size_t max_inflated = binme::segment::kMaxInflated);

// Reads only a message's header (its body is not decoded); none when the bytes are
// malformed or the header segment is not a JSON object.
std::shared_ptr<Header> ReadHeader(std::string_view bytes, std::size_t max_inflated = binme::segment::kMaxInflated);

// The integer in a JSON number, truncated toward zero; none for other kinds.
std::optional<std::int64_t> TruncatedInteger(const boost::json::value* v);

}  // namespace brevane::yspv4
