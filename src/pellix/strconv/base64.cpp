/*
 * Converts between bytes and Base64 text, with the URL-safe alphabet as the only real codec. The
 * encoder packs three bytes into a 24-bit number and cuts it into four 6-bit digits; the decoder
 * reverses this through a lookup table. The standard form is a character swap around that codec.
 */
#include "pellix/strconv/base64.h"

#include <array>
#include <cstdint>

namespace pellix::strconv {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character's byte to its 6-bit value, with -1 for everything outside the alphabet, "="
// included.
constexpr std::array<int, 256> Reverse() {
  std::array<int, 256> r{};
  for (int& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = i;
  return r;
}

}  // namespace

std::string EncodeBase64URL(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 2 < data.size(); i += 3) {
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += {kAlphabet[n >> 18 & 63], kAlphabet[n >> 12 & 63], kAlphabet[n >> 6 & 63], kAlphabet[n & 63]};
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    // Missing bytes count as zero bits: "a" is 0x610000, whose top digits 24 and 16 give "YQ",
    // then "==".
    std::uint32_t n = byte(i) << 16;
    if (rest == 2) n |= byte(i + 1) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  static constexpr auto kReverse = Reverse();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Only the last group ends in one or two "=", and nothing follows them.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        // Padding still shifts, so the real bytes sit at the same bit positions as in a full
        // group.
        n <<= 6;
        continue;
      }
      int v = kReverse[static_cast<unsigned char>(c)];
      if (v < 0 || pad > 0) return std::nullopt;
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(n >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::string EncodeBase64(std::string_view data) {
  std::string out = EncodeBase64URL(data);
  for (char& c : out) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string url(text);
  for (char& c : url) {
    // Refused before the swap, since the URL-safe decoder would accept them.
    if (c == '-' || c == '_') return std::nullopt;
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return DecodeBase64URL(url);
}

}  // namespace pellix::strconv
