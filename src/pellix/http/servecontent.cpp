/*
 * Answers a request from an open descriptor, choosing between the whole body, one range, several
 * ranges, 304, 412 and 416. ServeContent runs the steps in order: the conditional headers are
 * settled first, then the content type, then the range, and only after that are status and body
 * written. The helpers above it each read one header or format one value, and share no state apart
 * from a per-thread random engine used for multipart boundaries. Headers are always filled in
 * before WriteHeader, since the status line and headers go out ahead of the body. ParseRange hands
 * on only ranges that hold at least one byte and lie inside the body, and the later arithmetic
 * relies on that.
 */
#include "pellix/http/servecontent.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <random>

namespace pellix::http {

namespace {

using Clock = std::chrono::system_clock;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal number; digits only. Past the largest value it saturates: a position past
// any file is past this one's end.
std::optional<std::uint64_t> Decimal(std::string_view s) {
  // An empty string or a sign is turned away here, so "+1" and "-5" are not numbers even where a
  // general parser would take them.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One entity tag of a list: opaque text with its quotes, and whether it is weak.
struct ETag {
  // The quotes stay part of the text, so two tags compare equal only as whole quoted strings. It
  // is a view into the parsed string, which must outlive the tag.
  std::string_view opaque;
  bool weak = false;
};

// Takes a single tag, such as "v1" in quotes with or without a leading W/. Unquoted text, a lone
// quote or a quote inside the text gives nullopt, which callers treat as matching nothing.
std::optional<ETag> ParseETag(std::string_view s) {
  s = Trim(s);
  ETag tag;
  if (s.starts_with("W/")) {
    tag.weak = true;
    s.remove_prefix(2);
  }
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  if (s.substr(1, s.size() - 2).find('"') != std::string_view::npos) return std::nullopt;
  tag.opaque = s;
  return tag;
}

// Whether the list `header` ("*", or tags separated by commas) holds `etag`: strongly
// (both strong and equal) or weakly (equal opaque text).
bool ListMatches(std::string_view header, std::string_view etag, bool strong) {
  // With no usable tag of our own, the loop can still succeed, but only through "*".
  auto own = ParseETag(etag);
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = Trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (item == "*") return true;
    auto tag = ParseETag(item);
    // A malformed item is passed over rather than ending the search, so a later item can still
    // match.
    if (!tag || !own) continue;
    if (strong && (tag->weak || own->weak)) continue;
    if (tag->opaque == own->opaque) return true;
  }
  return false;
}

// HTTP dates carry whole seconds. Without the floor, a file changed at 10.25 s would look newer
// than the 10 s date it was served with, and a client sending that date back would never get a
// 304.
Clock::time_point Seconds(Clock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

bool Known(Clock::time_point t) { return t != Clock::time_point{}; }

// The result of one condition. kNone means the header is absent or cannot be applied, which lets
// the next condition decide; kFalse is the one that stops normal serving.
enum class Check { kNone, kTrue, kFalse };

Check IfMatch(const Request& r, std::string_view etag) {
  if (!r.headers.Has("If-Match")) return Check::kNone;
  return ListMatches(r.headers.Get("If-Match"), etag, true) ? Check::kTrue : Check::kFalse;
}

// An unreadable date or an unknown modification time counts as no condition at all, not as a
// failed one.
Check IfUnmodifiedSince(const Request& r, Clock::time_point modtime) {
  if (!r.headers.Has("If-Unmodified-Since") || !Known(modtime)) return Check::kNone;
  auto since = ParseHTTPDate(r.headers.Get("If-Unmodified-Since"));
  if (!since) return Check::kNone;
  return Seconds(modtime) <= *since ? Check::kTrue : Check::kFalse;
}

// The sense is inverted: a match makes the condition false. Comparison is weak, so W/"v1" matches
// a current tag of "v1".
Check IfNoneMatch(const Request& r, std::string_view etag) {
  if (!r.headers.Has("If-None-Match")) return Check::kNone;
  return ListMatches(r.headers.Get("If-None-Match"), etag, false) ? Check::kFalse : Check::kTrue;
}

// Consulted only when If-None-Match gave kNone. The header date itself counts as unmodified, so an
// equal second yields kFalse and a 304.
Check IfModifiedSince(const Request& r, Clock::time_point modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Check::kNone;
  if (!r.headers.Has("If-Modified-Since") || !Known(modtime)) return Check::kNone;
  auto since = ParseHTTPDate(r.headers.Get("If-Modified-Since"));
  if (!since) return Check::kNone;
  return Seconds(modtime) <= *since ? Check::kFalse : Check::kTrue;
}

// Whether the Range header still applies: If-Range names the current entity tag
// (strongly) or exactly the current modification time.
bool IfRangeHolds(const Request& r, std::string_view etag, Clock::time_point modtime) {
  if (!r.headers.Has("If-Range")) return true;
  std::string value = r.headers.Get("If-Range");
  // The value is either a tag or a date. Quoted text is settled as a tag and never tried as a
  // date; everything else has to parse as a date equal to the modification second, as a later date
  // is not enough.
  if (auto tag = ParseETag(value)) {
    auto own = ParseETag(etag);
    return own && !tag->weak && !own->weak && tag->opaque == own->opaque;
  }
  auto date = ParseHTTPDate(value);
  return date && Known(modtime) && Seconds(modtime) == *date;
}

// Drops the headers that describe a body, since a 304 has none. Last-Modified goes too when an
// ETag is there to identify the content.
void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

std::string Boundary() {
  // Held on the heap: only threads that draw pay for the engine (each thread's
  // thread-local block is set up whole when the thread starts).
  thread_local const auto gen_held = std::make_unique<std::mt19937_64>(std::random_device{}());
  std::mt19937_64& gen = *gen_held;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(30, '0');
  // Each character uses the low four bits of one draw, so the 30 characters carry 120 random bits
  // and a clash with the file's bytes is very unlikely.
  for (char& c : out) c = kHex[gen() & 15];
  return out;
}

// The last position is inclusive, hence the minus one: start 98 and length 2 of 100 give "bytes
// 98-99/100". A length of zero would wrap below the start, so callers pass only ranges from
// ParseRange.
std::string RangeText(const ByteRange& br, std::uint64_t size) {
  return "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" +
         std::to_string(size);
}

}  // namespace

RangeRequest ParseRange(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  header = Trim(header);
  auto eq = header.find('=');
  if (eq == std::string_view::npos) return out;
  if (!EqualFold(Trim(header.substr(0, eq)), "bytes")) return out;  // unknown unit: ignored
  std::string_view set = header.substr(eq + 1);
  const RangeRequest bad{RangeRequest::Outcome::kUnsatisfiable, {}};
  std::size_t given = 0;
  while (true) {
    auto comma = set.find(',');
    std::string_view spec = Trim(set.substr(0, comma));
    // Empty list elements are skipped without counting, so a trailing or doubled comma does no
    // harm.
    if (!spec.empty()) {
      // Counted before the range is looked at, so ranges that are later dropped for lying outside
      // the body use up the limit as well.
      if (++given > kMaxByteRanges) return bad;
      // Splits at the first dash. In "-5-10" the first part is empty and the rest is "5-10", which
      // is not a number, so the set is malformed.
      auto dash = spec.find('-');
      if (dash == std::string_view::npos) return bad;
      std::string_view first = Trim(spec.substr(0, dash)), last = Trim(spec.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last N bytes, all of them when N exceeds the body.
        auto n = Decimal(last);
        if (!n) return bad;
        // A suffix of zero bytes is well formed but selects nothing. If it is the only element,
        // the empty list makes the whole request unsatisfiable.
        if (*n > 0 && size > 0) {
          std::uint64_t len = std::min(*n, size);
          out.ranges.push_back({size - len, len});
        }
      } else {
        auto a = Decimal(first);
        if (!a) return bad;
        // An open end such as "90-" starts as the largest value and is cut to the last byte below.
        std::uint64_t b = std::numeric_limits<std::uint64_t>::max();
        if (!last.empty()) {
          auto parsed = Decimal(last);
          if (!parsed || *parsed < *a) return bad;
          b = *parsed;
        }
        // A start below size also means size is at least 1, so size - 1 cannot wrap. For "95-1000"
        // of 100 bytes this gives min(1000, 99) - 95 + 1 = 5.
        if (*a < size) out.ranges.push_back({*a, std::min(b, size - 1) - *a + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (given == 0 || out.ranges.empty()) return bad;
  // Overlapping ranges, or more bytes than the body: the whole body instead.
  std::vector<ByteRange> sorted = out.ranges;
  // Only the copy is sorted, to bring neighbours together for the overlap check; the ranges
  // returned keep the order the client asked for.
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& x, const ByteRange& y) { return x.start < y.start; });
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Ranges that merely touch pass: 0-1 ends at 2, and a next start of 2 is not below it.
    if (i > 0 && sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return RangeRequest{};
    total += sorted[i].length;
  }
  if (total > size) return RangeRequest{};
  out.outcome = RangeRequest::Outcome::kPartial;
  return out;
}

std::string FormatHTTPDate(Clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The time is floored before conversion, so fractions are cut and never rounded up to the next
  // second.
  std::time_t secs = Clock::to_time_t(Seconds(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<Clock::time_point> ParseHTTPDate(std::string_view text) {
  // strptime needs a terminated string, which a view does not promise.
  std::string s(Trim(text));
  // strptime's names are the C locale's, which is what HTTP dates use.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A fresh value for each form, so that fields filled in by a failed attempt do not leak into
    // the next.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // The whole text has to be used up; a valid date followed by anything else is refused.
    if (end == nullptr || *end != '\0') continue;
    std::time_t secs = ::timegm(&tm);
    if (secs == static_cast<std::time_t>(-1)) continue;
    return Clock::from_time_t(secs);
  }
  return std::nullopt;
}

std::string_view ContentTypeByName(std::string_view name) {
  // The transparent comparison lets the lookup below take a view without building a string. The
  // values are literals, so the returned views stay valid.
  static const std::map<std::string, std::string_view, std::less<>> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".ico", "image/x-icon"},
      {".webp", "image/webp"},               {".avif", "image/avif"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},         {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},   {".zip", "application/zip"},
      {".gz", "application/gzip"},           {".tar", "application/x-tar"},
      {".mp4", "video/mp4"},                 {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},                {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},                 {".csv", "text/csv; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"}};
  auto slash = name.rfind('/');
  // Directories are cut off first, or the dot in "dir.d/noext" would pass for the start of an
  // extension.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // Lowered on the stack: no known extension is longer than the buffer.
  const std::string_view ext = name.substr(dot);
  char lowered[16];
  if (ext.size() > sizeof lowered) return {};
  for (std::size_t i = 0; i < ext.size(); ++i) {
    lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(ext[i])));
  }
  auto it = types.find(std::string_view(lowered, ext.size()));
  return it == types.end() ? std::string_view() : it->second;
}

std::string_view SniffContentType(std::string_view head) {
  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr Signature kSignatures[] = {
      {"%PDF-", "application/pdf"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"PK\x03\x04", "application/zip"},
      {"\x1f\x8b\x08", "application/gzip"},
      {"<!DOCTYPE html", "text/html; charset=utf-8"},
      {"<!doctype html", "text/html; charset=utf-8"},
      {"<html", "text/html; charset=utf-8"},
  };
  // Markup may follow leading white space, while the binary signatures must sit at the very first
  // byte, so both views are kept.
  std::string_view start = head;
  while (!start.empty() && (start.front() == ' ' || start.front() == '\t' || start.front() == '\r' || start.front() == '\n'))
    start.remove_prefix(1);
  for (const auto& sig : kSignatures) {
    // Looks at the first character of the prefix, so no entry in the table may have an empty one.
    std::string_view at = sig.prefix.front() == '<' ? start : head;
    if (at.starts_with(sig.prefix)) return sig.type;
  }
  // Bytes 4 to 7 lie between the two marks and are not compared, which is why this format is not
  // in the table.
  if (head.starts_with("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "image/webp";
  // Reached when no signature fits. An empty head has no controls and comes out as plain text.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Clock::time_point modtime, int fd,
                  std::uint64_t size) {
  Headers& h = w.Header();
  const std::string etag = h.Get("ETag");
  // Set ahead of the conditions so that a 304 without an ETag still carries the date.
  if (Known(modtime) && !h.Has("Last-Modified")) h.Set("Last-Modified", FormatHTTPDate(modtime));

  // The conditions in the order HTTP evaluates them.
  Check match = IfMatch(r, etag);
  // The date counts only when If-Match is absent; a matching tag is not overruled by an older
  // date.
  if (match == Check::kNone) match = IfUnmodifiedSince(r, modtime);
  if (match == Check::kFalse) {
    PlainError(w, 412, "412 precondition failed");
    return;
  }
  Check none = IfNoneMatch(r, etag);
  if (none == Check::kFalse) {
    if (r.method == "GET" || r.method == "HEAD") {
      WriteNotModified(w);
    } else {
      // For methods other than GET and HEAD a matching tag means the request must not go ahead, so
      // the answer is a failure and not a 304.
      PlainError(w, 412, "412 precondition failed");
    }
    return;
  }
  if (none == Check::kNone && IfModifiedSince(r, modtime) == Check::kFalse) {
    WriteNotModified(w);
    return;
  }

  std::string type = h.Get("Content-Type");
  if (type.empty()) {
    type = std::string(ContentTypeByName(name));
    if (type.empty()) {
      char buf[512];
      // pread leaves the descriptor's offset alone. A failed read gives an empty head, which
      // sniffs as plain text.
      ssize_t n = size == 0 ? 0 : ::pread(fd, buf, sizeof buf, 0);
      type = std::string(SniffContentType(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0)));
    }
    h.Set("Content-Type", type);
  }
  h.Set("Accept-Ranges", "bytes");

  RangeRequest ranges;
  // When one of these tests fails the default outcome stands and the whole body is sent. HEAD
  // therefore reports the full length, and an empty file answers 200 where ParseRange would have
  // said unsatisfiable.
  if (r.headers.Has("Range") && r.method == "GET" && size > 0 && IfRangeHolds(r, etag, modtime)) {
    ranges = ParseRange(r.headers.Get("Range"), size);
  }
  const bool head = r.method == "HEAD";
  switch (ranges.outcome) {
    case RangeRequest::Outcome::kWhole:
      h.Set("Content-Length", std::to_string(size));
      w.WriteHeader(200);
      if (!head && size > 0) (void)w.WriteFile(fd, 0, size);
      return;
    case RangeRequest::Outcome::kUnsatisfiable:
      // The file's type would not describe the error text that follows.
      h.Del("Content-Type");
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      PlainError(w, 416, "416 requested range not satisfiable");
      return;
    case RangeRequest::Outcome::kPartial:
      break;
  }
  if (ranges.ranges.size() == 1) {
    const ByteRange& one = ranges.ranges.front();
    h.Set("Content-Range", RangeText(one, size));
    h.Set("Content-Length", std::to_string(one.length));
    w.WriteHeader(206);
    if (!head) (void)w.WriteFile(fd, one.start, one.length);
    return;
  }
  const std::string boundary = Boundary();
  std::vector<std::string> part_heads;
  std::uint64_t length = 0;
  // The part heads are built in full before anything is sent, because Content-Length must count
  // them exactly.
  for (const ByteRange& br : ranges.ranges) {
    part_heads.push_back("--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + RangeText(br, size) +
                         "\r\n\r\n");
    // The 2 is the line break after each part's data. For ranges 0-1 and 98-99 of a 100-byte plain
    // text file, the parts come to 107 + 2 + 2 and 109 + 2 + 2, and the closing line adds 36,
    // giving 260.
    length += part_heads.back().size() + br.length + 2;
  }
  const std::string close = "--" + boundary + "--\r\n";
  length += close.size();
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  if (head) return;
  for (std::size_t i = 0; i < ranges.ranges.size(); ++i) {
    // Stops at the first failed write, since anything sent after a gap would land at the wrong
    // offset of the announced length.
    if (!w.Write(part_heads[i])) return;
    if (!w.WriteFile(fd, ranges.ranges[i].start, ranges.ranges[i].length)) return;
    if (!w.Write("\r\n")) return;
  }
  (void)w.Write(close);
}

}  // namespace pellix::http
