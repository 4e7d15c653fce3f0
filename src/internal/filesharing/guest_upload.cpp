/*
 * Checks guest input by walking it code point by code point and refusing at the first thing not
 * allowed. CountAllowed does the walk for names and folder segments, asking AllowedCodePoint about
 * each character, while the extension check uses a fixed list instead. The functions keep no state
 * and can be called in any order. Each refusal goes through Refuse, which pairs the caller's error
 * value with a short reason.
 */
#include "internal/filesharing/guest_upload.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <optional>
#include <array>
#include <string>

#include "internal/filesharing/errors.h"

namespace tavix::filesharing {

namespace {

// Entries need the leading dot and lower case, because the lookup compares them with a lower-cased
// extension. The size is written out, so adding an entry means raising it too.
constexpr std::array<std::string_view, 65> kAllowedExtensions = {
    ".jpg",   ".jpeg", ".png",  ".gif",     ".heic", ".webp", ".bmp",  ".svg",  ".psd",  ".ai",    ".eps",
    ".tif",   ".tiff", ".ico",  ".pdf",     ".doc",  ".docx", ".xls",  ".xlsx", ".ppt",  ".pptx",  ".txt",
    ".csv",   ".odt",  ".ods",  ".odp",     ".pages", ".numbers", ".key", ".epub", ".rtf", ".mp4", ".mov",
    ".avi",   ".mkv",  ".webm", ".wmv",     ".flv",  ".m4v",  ".mp3",  ".wav",  ".aac",  ".m4a",   ".flac",
    ".ogg",   ".wma",  ".log",  ".md",      ".markdown", ".json", ".xml", ".yaml", ".yml", ".tsv", ".zip",
    ".rar",   ".7z",   ".tar",  ".gz",      ".tgz",  ".bz2",  ".tbz",  ".xz",   ".txz",  ".zst"};

// The first switch has to come before the categories: Unicode counts '<', '>' and '|' as math
// symbols and the other six as punctuation, so the second switch would let them through. A plain
// space is a space separator and passes; a tab is a control and does not.
bool AllowedCodePoint(UChar32 c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return false;
    default:
      break;
  }
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_COMBINING_SPACING_MARK: case U_ENCLOSING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// The number of code points when every one is allowed; none otherwise.
std::optional<std::size_t> CountAllowed(std::string_view text) {
  std::size_t n = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  // ICU's macro works with 32-bit offsets, so a longer text is refused before the narrowed length
  // is used.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // Moves i past one whole sequence and sets c negative when the bytes are not well-formed
    // UTF-8.
    U8_NEXT(s, i, length, c);
    if (c < 0 || !AllowedCodePoint(c)) return std::nullopt;
    ++n;
  }
  return n;
}

pellix::Status Refuse(const pellix::Sentinel& what, std::string_view why) {
  return pellix::Fail(pellix::Error(what, std::string(what.text()) + ": " + std::string(why)));
}

}  // namespace

pellix::Status ValidateGuestName(std::string_view name) {
  if (name.empty()) return Refuse(kErrInvalidGuestName, "empty");
  // Empty text would count as 0, which is a value and not a refusal, hence the separate test for
  // it above.
  auto n = CountAllowed(name);
  if (!n) return Refuse(kErrInvalidGuestName, "refused character");
  if (*n > kMaxGuestNameCodePoints) return Refuse(kErrInvalidGuestName, "too long");
  return {};
}

pellix::Status ValidateGuestFilename(std::string_view name, std::size_t length_limit) {
  if (name.empty() || name == "." || name == "..") return Refuse(kErrInvalidFilename, "no name");
  // Bytes, not code points: 'é' as two bytes uses up two of the limit. The size is tested before
  // the walk, so an overlong name costs no scan.
  if (name.size() > length_limit) return Refuse(kErrInvalidFilename, "too long");
  if (!CountAllowed(name)) return Refuse(kErrInvalidFilename, "refused character");
  return {};
}

pellix::Status ValidateGuestRelativeDir(std::string_view dir, std::size_t segment_limit, std::size_t total_limit) {
  if (dir.empty()) return {};
  if (dir.front() == '/' || dir.back() == '/') return Refuse(kErrInvalidDir, "leading or trailing slash");
  if (dir.size() > total_limit) return Refuse(kErrInvalidDir, "too long");
  std::size_t start = 0;
  // For "a/b c/d" start goes 0, 2, 6 and the segments are "a", "b c" and "d"; the last has no
  // slash after it and ends the loop. Since outer slashes are already refused, an empty segment
  // here means two slashes in a row.
  while (start <= dir.size()) {
    const std::size_t slash = dir.find('/', start);
    const std::string_view seg = dir.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty()) return Refuse(kErrInvalidDir, "empty segment");
    if (seg == "." || seg == "..") return Refuse(kErrInvalidDir, "dot segment");
    if (seg.size() > segment_limit) return Refuse(kErrInvalidDir, "segment too long");
    if (!CountAllowed(seg)) return Refuse(kErrInvalidDir, "refused character");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

pellix::Status ValidateFileExtension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  // Cut to the last element first, or the dot in "a.b/README" would pass for an extension.
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return Refuse(kErrFileTypeNotAllowed, "no extension");
  // Keeps the dot: "archive.tar.gz" gives ".gz", and "photo." gives ".", which is not in the list.
  std::string ext(last.substr(dot));
  // The parameter is unsigned char because tolower is undefined for negative values, which bytes
  // above 127 can be as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(kAllowedExtensions.begin(), kAllowedExtensions.end(), ext) == kAllowedExtensions.end()) {
    return Refuse(kErrFileTypeNotAllowed, ext);
  }
  return {};
}

}  // namespace tavix::filesharing
