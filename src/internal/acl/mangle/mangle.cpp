/*
 * Turns a file name into the 8.3 alias an SMB server lists for it, and a path into one with such
 * aliases in place. MapPath cuts the path at slashes, asks NeedsAlias about each component and
 * passes the ones that need it to Alias, which hashes the upper-cased base and appends the
 * upper-cased extension from SplitExt. Nothing is looked up or remembered, so equal names give
 * equal aliases.
 */
#include "internal/acl/mangle/mangle.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include "pellix/strconv/strconv.h"

namespace tavix::acl::mangle {

namespace {

constexpr std::string_view kForbidden = "\"*:<>?|\\";
constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool AliasSafe(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '$' || c == '-' ||
         c == '_' || c == '~';
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Unicode upper-casing of UTF-8 text; bytes that are not valid UTF-8 stay as they are.
std::string Upper(std::string_view s) {
  // Created once and kept. Naming the locale keeps aliases independent of the process's own; if it
  // cannot be made, letters beyond ASCII stay unchanged.
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = n != 0 && i + n <= s.size();
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; valid && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      valid = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // A bad lead byte, a wrong continuation byte or a sequence cut off by the end costs one byte,
    // and decoding resumes at the next.
    if (!valid) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (n == 1) {
      out.push_back(AsciiUpper(static_cast<char>(c)));
    } else {
      const auto up = kLocale != nullptr ? static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(cp), kLocale)) : cp;
      AppendUTF8(out, up);
    }
    i += n;
  }
  return out;
}

}  // namespace

bool NeedsAlias(std::string_view name) {
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || kForbidden.find(ch) != std::string_view::npos) return true;
  }
  return false;
}

std::pair<std::string_view, std::string_view> SplitExt(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  const std::string_view ext = name.substr(dot + 1);
  // "end." and "long.text" therefore count as having no extension, and the whole name enters the
  // hash.
  if (ext.empty() || ext.size() > 3) return {name, {}};
  for (char c : ext) {
    if (!AliasSafe(static_cast<unsigned char>(c))) return {name, {}};
  }
  return {name.substr(0, dot), ext};
}

std::string Alias(std::string_view name) {
  const auto [base, ext] = SplitExt(name);
  const std::string upper = Upper(base);
  std::uint32_t h = 0xA6B93095u;
  // Bytes of 0x80 and above enter the hash sign-extended, as the server's own aliases show.
  for (char ch : upper) {
    h *= 0x01000193u;
    h ^= static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(ch)));
  }
  // 31 bits remain, which six base-36 digits can hold: 36^6 is 2176782336, just above 2^31.
  std::uint32_t v = h & 0x7FFFFFFFu;
  std::string out(8, '_');
  // Taken from the whole name, not the base; ":x" keeps the underscore.
  if (!name.empty()) {
    const auto c0 = static_cast<unsigned char>(name[0]);
    if (AliasSafe(c0)) out[0] = AsciiUpper(static_cast<char>(c0));
  }
  // The lowest digit goes behind the tilde, the next five fill positions 5 down to 1.
  out[7] = kDigits[v % 36];
  out[6] = '~';
  for (int i = 5; i >= 1; --i) {
    v /= 36;
    out[static_cast<std::size_t>(i)] = kDigits[v % 36];
  }
  if (!ext.empty()) {
    out += '.';
    out += Upper(ext);
  }
  return out;
}

std::pair<std::string, bool> MapPath(std::string_view path) {
  std::string out;
  bool changed = false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (NeedsAlias(part)) {
      out += Alias(part);
      changed = true;
    } else {
      // Empty components pass through, so leading, doubled and trailing slashes survive.
      out += part;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  if (!changed) return {std::string(path), false};
  return {out, true};
}

void AppendUTF8(std::string& out, std::uint32_t cp) { pellix::strconv::AppendUTF8(out, cp); }

}  // namespace tavix::acl::mangle
