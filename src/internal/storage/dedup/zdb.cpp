/*
 * Turns the tool's text into numbers by matching over string views, and builds a dataset name from
 * a pool id and a path. Parse searches the output twice, once trying SummaryAt where "dedup"
 * occurs and once handing lines to TotalRow, so the summary and the histogram may come in either
 * order. Both matchers step a Cursor forward and give up at the first mismatch. A number that has
 * the right characters but can't be read becomes 0, and a dedup ratio of 0 is what makes Parse
 * fail. The views point into the caller's text, and the results keep none of them.
 */
#include "internal/storage/dedup/zdb.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "pellix/strconv/base64.h"

namespace tavix::storage::dedup {
namespace {

// White space as the tool's report uses it: blank, tab, line feed, form feed, return.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsRatioChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }
// Tests single characters, not the shape of a size: "1K5" passes as a run and only becomes 0
// later, in ParseSizeUnit.
bool IsSizeChar(char c) {
  if (IsRatioChar(c)) return true;
  switch (c) {
    case 'k': case 'm': case 'g': case 't': case 'p':
    case 'K': case 'M': case 'G': case 'T': case 'P':
      return true;
    default:
      return false;
  }
}

// Also strips vertical tabs, which IsSpace does not count. The result is a view into the caller's
// text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsSpace(s.front()) || s.front() == '\v')) s.remove_prefix(1);
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\v')) s.remove_suffix(1);
  return s;
}

// A whole decimal number of digits and points; nothing when it is not one.
std::optional<double> ReadDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Keeps out what from_chars would take by itself, such as a leading minus, "inf" or "nan".
  for (char c : s) {
    if (!IsRatioChar(c)) return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  // from_chars stops at the first character it can't use: "1.2.3" reads as 1.2 with ".3" left
  // over, so the end has to be checked too.
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Cursor over one candidate match.
struct Cursor {
  std::string_view s;
  // Must not pass s.size(), because substr(i) throws beyond it; the methods here stop at the end.
  std::size_t i = 0;
  void Spaces() {
    while (i < s.size() && IsSpace(s[i])) ++i;
  }
  // Moves past `lit` only when it matches; on a mismatch the cursor stays put.
  bool Literal(std::string_view lit) {
    if (s.substr(i).starts_with(lit)) {
      i += lit.size();
      return true;
    }
    return false;
  }
  // Takes the longest run that satisfies `pred`; an empty run counts as a mismatch.
  std::optional<std::string_view> Run(bool (*pred)(char)) {
    std::size_t start = i;
    while (i < s.size() && pred(s[i])) ++i;
    if (i == start) return std::nullopt;
    return s.substr(start, i - start);
  }
};

// "dedup = a, compress = b, copies = c, dedup * compress / copies = d" from `at`.
std::optional<ZdbResult> SummaryAt(std::string_view out, std::size_t at) {
  Cursor c{out, at};
  std::string_view nums[4];
  // The third name carries its own "=" and needs its inner blanks exactly as written, so the loop
  // looks for a separate "=" only after the first two.
  static constexpr std::string_view kNames[3] = {"compress", "copies", "dedup * compress / copies ="};
  if (!c.Literal("dedup")) return std::nullopt;
  c.Spaces();
  if (!c.Literal("=")) return std::nullopt;
  c.Spaces();
  for (int k = 0; k < 4; ++k) {
    auto n = c.Run(IsRatioChar);
    if (!n) return std::nullopt;
    nums[k] = *n;
    if (k == 3) break;
    if (!c.Literal(",")) return std::nullopt;
    c.Spaces();
    if (!c.Literal(kNames[k])) return std::nullopt;
    c.Spaces();
    if (k < 2) {
      if (!c.Literal("=")) return std::nullopt;
      c.Spaces();
    }
  }
  ZdbResult r;
  // An unreadable number does not undo the match: "1.2.3" gives a summary with dedup 0.
  r.dedup = ReadDecimal(nums[0]).value_or(0);
  r.compress = ReadDecimal(nums[1]).value_or(0);
  r.copies = ReadDecimal(nums[2]).value_or(0);
  r.effective = ReadDecimal(nums[3]).value_or(0);
  return r;
}

// "total" in any letter case at the front of `s`.
bool StartsWithTotal(std::string_view s) {
  constexpr std::string_view kWord = "total";
  return s.size() >= kWord.size() &&
         std::equal(kWord.begin(), kWord.end(), s.begin(), [](char w, char c) { return (c | 0x20) == w; });
}

// The eight size columns of a "Total" row, or nothing when the line is not one.
std::optional<std::vector<std::string_view>> TotalRow(std::string_view line) {
  Cursor c{line};
  c.Spaces();
  if (!StartsWithTotal(c.s.substr(c.i))) return std::nullopt;
  c.i += 5;
  std::vector<std::string_view> cols;
  for (int k = 0; k < 8; ++k) {
    std::size_t before = c.i;
    c.Spaces();
    // At least one blank must come before a column, so "Totals" or "Total1" is no row.
    if (c.i == before) return std::nullopt;
    auto col = c.Run(IsSizeChar);
    if (!col) return std::nullopt;
    // A column runs to white space, except the last, which may be followed by anything.
    if (k < 7 && c.i < c.s.size() && !IsSpace(c.s[c.i])) return std::nullopt;
    cols.push_back(*col);
  }
  return cols;
}

}  // namespace

std::uint64_t ParseSizeUnit(std::string_view text) {
  std::string_view s = Trim(text);
  double mult = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K': case 'k': mult = 1024.0; break;
      case 'M': case 'm': mult = std::pow(1024.0, 2); break;
      case 'G': case 'g': mult = std::pow(1024.0, 3); break;
      case 'T': case 't': mult = std::pow(1024.0, 4); break;
      case 'P': case 'p': mult = std::pow(1024.0, 5); break;
      default: break;
    }
    // Only a recognised unit changes `mult`, so a plain "512" keeps its last digit. A bare "K"
    // leaves nothing to read and gives 0.
    if (mult != 1) s.remove_suffix(1);
  }
  auto v = ReadDecimal(s);
  if (!v) return 0;
  double bytes = *v * mult;
  // 2^64 as a double; anything at or beyond it does not fit.
  if (!std::isfinite(bytes) || bytes >= 18446744073709551616.0) return 0;
  // Drops the fraction: "1.0009K" is 1024.92 and gives 1024. The range check above has to come
  // first, since converting a double that doesn't fit is undefined.
  return static_cast<std::uint64_t>(bytes);
}

pellix::Result<ZdbResult> ZdbOutputParser::Parse(std::string_view output) const {
  ZdbResult r;
  // Moves on one character after a failed try. The "dedup" inside "dedup * compress" is tried as
  // well if reached, and fails for want of "=".
  for (std::size_t at = output.find("dedup"); at != std::string_view::npos; at = output.find("dedup", at + 1)) {
    if (auto s = SummaryAt(output, at)) {
      r = *s;
      break;
    }
  }
  std::size_t start = 0;
  // `start` may equal the size after a final line feed; that last line is empty and matches
  // nothing.
  while (start <= output.size()) {
    std::size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto cols = TotalRow(line)) {
      // Columns 0 and 4 are the block counts and are skipped. Without a matching row the sizes
      // stay 0 and Parse can still succeed.
      r.allocated_lsize = ParseSizeUnit((*cols)[1]);
      r.allocated_psize = ParseSizeUnit((*cols)[2]);
      r.allocated_dsize = ParseSizeUnit((*cols)[3]);
      r.referenced_lsize = ParseSizeUnit((*cols)[5]);
      r.referenced_psize = ParseSizeUnit((*cols)[6]);
      r.referenced_dsize = ParseSizeUnit((*cols)[7]);
      break;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (r.dedup == 0) return pellix::Fail(kErrNoDedupRatio);
  return r;
}

std::int64_t EstimatedSavings(const ZdbResult& result) {
  // Has to precede the subtraction, which would wrap around in unsigned arithmetic.
  if (result.referenced_lsize <= result.allocated_lsize) return 0;
  std::uint64_t diff = result.referenced_lsize - result.allocated_lsize;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(diff > kMax ? kMax : diff);
}

std::optional<std::uint32_t> ParseProgressSegment(std::string_view segment) {
  constexpr std::string_view kPrefix = "Progress: ";
  std::string_view s = Trim(segment);
  // The size test keeps the subtraction below from wrapping. "Progress: 42%" has 13 characters and
  // the prefix 10, which leaves 2 digits.
  if (!s.starts_with(kPrefix) || s.size() <= kPrefix.size() || !s.ends_with('%')) return std::nullopt;
  std::string_view digits = s.substr(kPrefix.size(), s.size() - kPrefix.size() - 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Since `v` is unsigned, from_chars refuses "-5"; "4x" fails because the end isn't reached.
  if (ec != std::errc{} || end != digits.data() + digits.size() || v > 100) return std::nullopt;
  return v;
}

pellix::Result<std::string> DatasetName(std::string_view pool_id, std::optional<std::string_view> drive_path,
                                        std::string_view service_dir) {
  if (pool_id.empty()) return pellix::Fail(kErrEmptyPoolID);
  if (pool_id.front() == '-') return pellix::Fail(kErrInvalidPoolID);
  // Having no '/' in the set keeps the pool id a single component of the name.
  for (char c : pool_id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return pellix::Fail(kErrInvalidPoolID);
  }
  if (!drive_path) return pellix::Fail(kErrNoDrivePath);
  std::string name = std::string(pool_id) + "/.tavix-drive";
  std::string_view rel = *drive_path;
  if (rel.starts_with(service_dir)) rel.remove_prefix(service_dir.size());
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    std::string_view comp = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Leading, doubled and trailing slashes give empty components, which add no level to the name.
    if (!comp.empty()) {
      // The URL-safe alphabet has no '/', so one path component stays one level: "a?" encodes to
      // "YT8=" and is added as "YT8".
      std::string enc = pellix::strconv::EncodeBase64URL(comp);
      while (!enc.empty() && enc.back() == '=') enc.pop_back();
      name += '/';
      name += enc;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return name;
}

}  // namespace tavix::storage::dedup
