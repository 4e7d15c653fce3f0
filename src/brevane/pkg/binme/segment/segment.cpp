#include "brevane/pkg/binme/segment/segment.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <zlib.h>

namespace brevane::binme::segment {
namespace {

namespace json = boost::json;

std::string Deflate(std::string_view plain) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  // Level 6 is zlib's default; the output is one complete zlib stream.
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                     plain.size(), 6);
  if (rc != Z_OK) return {};  // only on out-of-memory; compressBound makes Z_BUF_ERROR impossible
  out.resize(size);
  return out;
}

// A zlib stream header that a reader can use: deflate method, a valid window size, the
// header checksum, and no preset dictionary (none is ever agreed with a peer).
bool ReadableZlibHeader(std::string_view stream) {
  if (stream.size() < 2) return false;
  auto cmf = static_cast<unsigned char>(stream[0]);
  auto flg = static_cast<unsigned char>(stream[1]);
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
}

// Inflates a zlib stream; an error after the header ends the output where it stopped.
// None when the output would pass max bytes.
std::optional<std::string> Inflate(std::string_view stream, std::size_t max) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::string();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  zs.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  std::array<char, 16384> chunk;
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = chunk.size();
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = chunk.size() - zs.avail_out;
    if (got > max - out.size()) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    out.append(chunk.data(), got);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ended before the stream did
  }
  inflateEnd(&zs);
  return out;
}

// Format 1 content: an object, else an array with non-object elements as empty objects,
// else (scalar, invalid JSON, empty payload) an empty array. The payload "null" is an
// absent object and stays null.
// Whether every number in `v` is finite. A number past the double range (or one with an
// exponent the parser takes for an overflow) reads as an infinity, which JSON cannot write
// back: such a payload counts as invalid.
bool AllFinite(const json::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (v.is_array()) return std::all_of(v.get_array().begin(), v.get_array().end(), AllFinite);
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      if (!AllFinite(kv.value())) return false;
    }
  }
  return true;
}

// Builds the value as the library's own parser does, but reads each number with a
// fraction or exponent from its text to the nearest double: the library's reading may be
// a step or two off, so that a relayed message's numbers changed each time they were read
// and written again.
struct NearestNumbers {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();
  using error_code = boost::system::error_code;

  json::value_stack st;
  std::string number;  // a number's text split across reads

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) { return st.push_object(n), true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) { return st.push_array(n), true; }
  bool on_key_part(json::string_view s, std::size_t, error_code&) { return st.push_chars(s), true; }
  bool on_key(json::string_view s, std::size_t, error_code&) { return st.push_key(s), true; }
  bool on_string_part(json::string_view s, std::size_t, error_code&) { return st.push_chars(s), true; }
  bool on_string(json::string_view s, std::size_t, error_code&) { return st.push_string(s), true; }
  bool on_number_part(json::string_view s, error_code&) { return number.append(s.data(), s.size()), true; }
  bool on_int64(std::int64_t i, json::string_view, error_code&) {
    number.clear();
    return st.push_int64(i), true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, error_code&) {
    number.clear();
    return st.push_uint64(u), true;
  }
  bool on_double(double d, json::string_view s, error_code&) {
    number.append(s.data(), s.size());
    double nearest = 0;
    // Out of range (an overflow or an underflow) keeps the library's reading: an
    // infinity is refused below, a zero is what such a number is nearest to.
    if (auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), nearest);
        err == std::errc() && end == number.data() + number.size()) {
      d = nearest;
    }
    number.clear();
    return st.push_double(d), true;
  }
  bool on_bool(bool b, error_code&) { return st.push_bool(b), true; }
  bool on_null(error_code&) { return st.push_null(), true; }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }
};

// None unless `payload` is one JSON document (whitespace around it allowed).
std::optional<json::value> ParseJSON(std::string_view payload) {
  json::basic_parser<NearestNumbers> p(json::parse_options{});
  p.handler().st.reset();
  boost::system::error_code ec;
  const std::size_t n = p.write_some(false, payload.data(), payload.size(), ec);
  if (ec || !p.done()) return std::nullopt;
  if (payload.find_first_not_of(" \t\r\n", n) != std::string_view::npos) return std::nullopt;
  return p.handler().st.release();
}

json::value DecodeJSON(std::string_view payload) {
  auto parsed = ParseJSON(payload);
  if (!parsed || !AllFinite(*parsed)) return json::array();
  json::value v = std::move(*parsed);
  if (v.is_object() || v.is_null()) return v;
  if (!v.is_array()) return json::array();
  json::array list;
  for (auto& element : v.as_array()) {
    list.emplace_back(element.is_object() ? std::move(element) : json::object());
  }
  return list;
}

}  // namespace

std::string Header::Bytes() const {
  std::string out(kHeaderSize, '\0');
  out[0] = static_cast<char>(type);
  out[1] = static_cast<char>(format);
  out[2] = compression ? 1 : 0;
  out[3] = static_cast<char>(reserved);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((length >> (8 * (3 - i))) & 0xff);
  return out;
}

std::string Segment::Bytes() {
  std::string payload;
  if (const auto* text = std::get_if<std::string>(&content_)) {
    header_.format = kText;
    payload = *text;
  } else if (const auto* raw = std::get_if<ByteString>(&content_)) {
    header_.format = kBinary;
    payload = raw->bytes;
  } else {
    header_.format = kJSON;
    payload = json::serialize(std::get<json::value>(content_));
  }
  if (header_.compression) payload = Deflate(payload);
  header_.length = static_cast<std::uint32_t>(payload.size());
  return header_.Bytes() + payload;
}

const json::value* Segment::Get(std::string_view key) const {
  const auto* v = std::get_if<json::value>(&content_);
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->as_object().if_contains(key);
}

std::optional<Segment> CreateSegment(std::string_view bytes, std::size_t max_inflated, std::size_t* inflated_size) {
  if (inflated_size != nullptr) *inflated_size = 0;
  if (bytes.size() < kHeaderSize) return std::nullopt;
  Header h;
  h.type = static_cast<unsigned char>(bytes[0]);
  h.format = static_cast<unsigned char>(bytes[1]);
  h.compression = static_cast<unsigned char>(bytes[2]) == 1;
  h.reserved = static_cast<unsigned char>(bytes[3]);
  for (int i = 0; i < 4; ++i) h.length = (h.length << 8) | static_cast<unsigned char>(bytes[4 + i]);
  if (bytes.size() - kHeaderSize < h.length) return std::nullopt;
  std::string_view stored = bytes.substr(kHeaderSize, h.length);

  std::string payload;
  if (h.compression) {
    if (!ReadableZlibHeader(stored)) return std::nullopt;
    auto inflated = Inflate(stored, max_inflated);
    if (!inflated) return std::nullopt;
    payload = std::move(*inflated);
    if (inflated_size != nullptr) *inflated_size = payload.size();
  } else {
    payload = stored;
  }

  switch (h.format) {
    case kJSON:
      return Segment(h, DecodeJSON(payload));
    case kText:
      return Segment(h, std::move(payload));
    default:
      return Segment(h, ByteString{std::move(payload)});
  }
}

}  // namespace brevane::binme::segment
