// Path values, browse information, cursor tokens and content delivery of the browse
// routes, and the view of the feature over the facade's components.
#include "internal/api/m365backup/browse_params.h"
#include "pkg/protect/m365backup/restoremgr/requests.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/api/m365backup/backend.h"
#include "internal/api/urlpath.h"
#include "pkg/protect/m365backup/onedrive/db.h"
#include "pellix/fileio/fd.h"
#include "pkg/protect/m365backup/media/hls_manager.h"
#include "pkg/protect/repository/v2/pack.h"
#include "pkg/safesqlite/safesqlite.h"
#include "pkg/tvorm/orm.h"
#include "pellix/http/router/context.h"
#include "pellix/http/servecontent.h"
#include "pellix/strconv/base64.h"
#include "pkg/protect/m365backup/cloudcopy/service.h"
#include "pkg/protect/m365backup/cloudtasks/importer.h"
#include "pkg/protect/m365backup/cloudtasks/restore_tracker.h"
#include "pkg/protect/m365backup/service/service.h"

namespace tavix::api::m365backup {

namespace json = boost::json;
namespace http = pellix::http;

namespace {

// The length is checked first, so that the cut piece has the full length of the prefix before the
// two are compared without regard to case.
bool EqualFoldPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http::EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// ---- Path values ------------------------------------------------------------------------

pellix::Result<std::uint64_t> ParseVersion(std::string_view text) {
  // all_of holds for an empty range, so empty text would pass the digit check below and gets its
  // own exit here.
  if (text.empty()) return pellix::Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
  // Signs, spaces and letters are refused before any conversion. A text of too many digits
  // followed by a letter is thus reported as invalid syntax and not as out of range.
  if (!std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return pellix::Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Reached by digits that exceed 64 bits, the first being 18446744073709551616. The separate
  // message lets a reader tell a number that is too large from text that is no number.
  if (ec == std::errc::result_out_of_range) {
    return pellix::Failf("strconv.ParseUint: parsing \"{}\": value out of range", text);
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return pellix::Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
  }
  return v;
}

// An empty optional means that the 400 answer has already been given, so the caller must return
// without writing anything. The task id is passed on unchecked, even when it is empty.
std::optional<TaskUser> ParseTaskUserParams(tree::Context& c, const Aborter& f) {
  TaskUser out{c.Param("taskId"), c.Param("userId")};
  if (out.user_id.empty()) {
    pellix::Error cause("missing user id");
    f.AbortWithError(c, 400, "missing user id", &cause);
    return std::nullopt;
  }
  return out;
}

// Builds on ParseTaskUserParams and keeps its contract: an empty optional means the answer is
// done. The user id is checked before the version, so a request with both wrong hears about the
// user id.
std::optional<TaskUserVersion> ParseVersionParams(tree::Context& c, const Aborter& f) {
  auto tu = ParseTaskUserParams(c, f);
  if (!tu) return std::nullopt;
  auto v = ParseVersion(c.Param("version"));
  if (!v) {
    pellix::Error cause = pellix::Wrapf(v.error(), "invalid version");
    f.AbortWithError(c, 400, "invalid version", &cause);
    return std::nullopt;
  }
  return TaskUserVersion{std::move(tu->task_id), std::move(tu->user_id), *v};
}

// Accepts four spellings by their length: 36 characters with dashes, 32 hex digits, 38 with braces
// around the dashed form, and 45 with the prefix urn:uuid:, which is 9 long and leaves 36. The
// spellings do not combine, so braces around 32 digits are left as they are and go to the parser
// whole.
pellix::Result<Uuid> ParseUuidText(std::string_view text) {
  std::string_view s = text;
  if (s.size() == 45 && EqualFoldPrefix(s, "urn:uuid:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string canonical;
  // Bare digits get dashes after 8, 12, 16 and 20 characters, giving groups of 8, 4, 4, 4 and 12.
  // Other text goes on unchanged, and tvorm::ParseUuid decides whether it is valid.
  if (s.size() == 32 && std::all_of(s.begin(), s.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); })) {
    canonical = fmt::format("{}-{}-{}-{}-{}", s.substr(0, 8), s.substr(8, 4), s.substr(12, 4), s.substr(16, 4),
                            s.substr(20));
  } else {
    canonical = std::string(s);
  }
  // Lower case makes two spellings of one id reach the parser as the same text. The error below
  // quotes the text as the caller gave it, not this reworked form.
  std::transform(canonical.begin(), canonical.end(), canonical.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  auto id = tvorm::ParseUuid(canonical);
  if (!id) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid UUID {:?}", text)));
  return *id;
}

// ---- Request bodies ---------------------------------------------------------------------

namespace {

// A member set to null is reported like one that is absent, which is what lets the readers below
// treat both as not given.
const json::value* Member(const json::object& body, std::string_view key) {
  const json::value* v = http::router::detail::FindFold(body, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

}  // namespace

// An empty optional covers both a body that could not be read as JSON and one that is JSON but no
// object, such as a list. The object is moved out of the parsed value, not copied.
std::optional<json::object> ReadBodyObject(tree::Context& c) {
  auto v = tree::ReadJSONBody(c);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

// The result tells whether the type was right, not whether the member was there: an absent or null
// member returns true and leaves out as it was, so the caller's default stands. A wrong type
// returns false, also without touching out. HasMember tells the cases apart.
bool ReadMember(const json::object& body, std::string_view key, std::string& out) {
  const json::value* v = Member(body, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

// Nothing is converted: the text "true" and the number 1 are refused, as they are not JSON
// booleans.
bool ReadMember(const json::object& body, std::string_view key, bool& out) {
  const json::value* v = Member(body, key);
  if (v == nullptr) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

bool ReadMember(const json::object& body, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = Member(body, key);
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  // The list is built aside and moved over at the end, so a list such as "a", 1 returns false and
  // leaves out untouched, not half filled. An empty list is valid and replaces the caller's value
  // with no entries.
  std::vector<std::string> list;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return false;
    list.emplace_back(e.as_string());
  }
  out = std::move(list);
  return true;
}

// Uses the same lookup as ReadMember, so a null member counts as not given in both.
bool HasMember(const json::object& body, std::string_view key) { return Member(body, key) != nullptr; }

// Refuses names that would lead out of a directory or into another one when joined to a path. A
// NUL byte is refused because C file functions would end the name there. Just the two exact dot
// names are barred, so .hidden and a..b pass.
bool IsPlainFileName(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// ---- Browse information -----------------------------------------------------------------

std::string FormatSeconds(Time t) {
  // Rounding down to whole seconds keeps fractions out of the text: 12:00:05.9 is written as
  // 12:00:05Z. Since floor goes to the earlier second, half a second before 1970 becomes 23:59:59
  // of the day before.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(t));
}

// Versions are sent as text, because a 64-bit number above 2^53 loses digits in readers that hold
// JSON numbers as doubles.
json::object BrowseInfoJSON(const m3::browse::BrowseInfo& info) {
  BrowseInfoAnswer out{.id = info.id, .displayName = info.display_name, .email = info.email, .versions = {}, .deleted = std::nullopt};
  for (const auto& v : info.versions) {
    out.versions.push_back({.version = std::to_string(v.version), .createdAt = FormatSeconds(v.created_at)});
  }
  // Set for a deleted user and otherwise left empty, so the answer structure does not hold false
  // here.
  if (info.deleted) out.deleted = true;
  return pellix::http::router::ToAnswer(out).as_object();
}

// The storage layers each have their own not-found error. A layer whose error is not listed here
// would have its missing records answered as a server failure and not as 404.
bool IsRecordNotFound(const pellix::Error& err) {
  return pellix::Is(err, tvorm::kRecordNotFound) || pellix::Is(err, safesqlite::kRecordNotFound) ||
         pellix::Is(err, protect::m365backup::onedrive::kErrRecordNotFound);
}

// Gives exactly one answer on each path: no backend, record not found as 404, other failures as
// 500 with the service named, or the information as JSON. A new error case must return as these
// do, or a second answer would follow the first.
void AnswerServiceBrowseInfo(tree::Context& c, const Aborter& f, BrowseBackend* b, const TaskUser& tu,
                             M365Service service) {
  if (b == nullptr) return AnswerNoBackend(c, f);
  auto info = b->GetServiceBrowseInfo(c.Req.ctx, tu.task_id, tu.user_id, service);
  if (!info) {
    if (IsRecordNotFound(info.error())) {
      return f.AbortWithError(c, 404, "task or user not found", &info.error());
    }
    return f.AbortWithInternalError(c, 500, fmt::format("get {} browse info failed", m3::String(service)),
                                    &info.error());
  }
  c.JSON(200, BrowseInfoJSON(*info));
}

// For routes whose backend pointer is null, which is what BrowseBackendOf gives when there is
// neither a suitable backend nor a service. The caller has to return right after it.
void AnswerNoBackend(tree::Context& c, const Aborter& f) {
  pellix::Error cause("the backup service is not running");
  f.AbortWithInternalError(c, 500, "backup service unavailable", &cause);
}

// ---- Cursor tokens ----------------------------------------------------------------------

std::string EncodeCursorToken(const json::value& record) {
  // The record itself travels in the token, so nothing has to be kept between two pages. The URL
  // alphabet of base64 lets it stand in a query string without escaping.
  return pellix::strconv::EncodeBase64URL(json::serialize(record));
}

// Undoes EncodeCursorToken and keeps two failures apart: text that is not base64, and bytes that
// are not a JSON object. Valid JSON such as a list is refused as well. The members are not looked
// at, so the caller must check their presence and types.
pellix::Result<json::object> DecodeCursorToken(std::string_view token) {
  auto bytes = pellix::strconv::DecodeBase64URL(token);
  if (!bytes) return pellix::Fail(kErrTokenEncoding);
  json::error_code ec;
  json::value v = json::parse(*bytes, ec);
  if (ec) return pellix::Fail(pellix::Error(kErrTokenFormat, fmt::format("invalid token format: {}", ec.message())));
  if (!v.is_object()) return pellix::Fail(kErrTokenFormat);
  return std::move(v.as_object());
}

// ---- Content ----------------------------------------------------------------------------

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Reads once, up to `max` bytes.
std::string ReadHead(eta::ReadSeeker& content, std::size_t max) {
  // A read may return less than asked although more follows, so the result can be short without
  // being the end. A failed read gives an empty text like empty content does. The position moves
  // on, so callers must go back before they send the content from its start.
  std::string buf(max, '\0');
  auto n = content.Read(std::as_writable_bytes(std::span<char>(buf.data(), buf.size())));
  buf.resize(n ? std::min(*n, max) : 0);
  return buf;
}

// A response writer whose file bodies come from seekable content: the house content
// server asks for byte ranges of a descriptor, and they are read from the content.
class SeekerBodyWriter final : public http::ResponseWriter {
 public:
  SeekerBodyWriter(http::ResponseWriter& w, eta::ReadSeeker& content) : w_(w), content_(content) {}

  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  pellix::Status Write(std::string_view data) override { return w_.Write(data); }
  // The descriptor is ignored; offset and length alone decide what is read. With full reads, a
  // range of 70000 bytes goes out as 32768, 32768 and 4464. Each call seeks for itself, so ranges
  // may come in any order.
  pellix::Status WriteFile(int, std::uint64_t offset, std::uint64_t length) override {
    PX_ASSIGN_OR_RETURN(std::int64_t at, content_.Seek(static_cast<std::int64_t>(offset), eta::Whence::kStart));
    // Content that stops short of the wanted place would otherwise send bytes from the wrong
    // offset under a correct range header.
    if (static_cast<std::uint64_t>(at) != offset) return pellix::Failf("seek to {}: reached {}", offset, at);
    std::array<std::byte, 32 * 1024> buf;
    while (length > 0) {
      // The smaller value is taken in 64 bits before the cast, so a length beyond the range of
      // size_t cannot be cut to a wrong number.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
      PX_ASSIGN_OR_RETURN(std::size_t n, content_.Read(std::span(buf.data(), want)));
      // A read of zero bytes means the end. Without this exit the loop would not finish, as length
      // would stop falling.
      if (n == 0) return pellix::Failf("content ended {} bytes early", length);
      PX_TRY(w_.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), n)));
      length -= n;
    }
    return pellix::Ok();
  }
  bool HeaderWritten() const override { return w_.HeaderWritten(); }
  int StatusCode() const override { return w_.StatusCode(); }

 private:
  // Both are borrowed, so the response writer and the content must outlive this object.
  http::ResponseWriter& w_;
  eta::ReadSeeker& content_;
};

// Seconds and nanoseconds are added first and then converted to the unit of the system clock,
// which may be coarser and drops the rest.
std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Lets a mailbox attachment reader be used where a filestore stream is expected. It owns the
// reader; Close is passed on when called, and the destructor makes no Close call of its own.
class ReadCloserStream final : public filestore::Stream {
 public:
  explicit ReadCloserStream(std::unique_ptr<m3::browse::mailbox::ReadCloser> r) : r_(std::move(r)) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override { return r_->Read(buf); }
  pellix::Status Close() override { return r_->Close(); }

 private:
  std::unique_ptr<m3::browse::mailbox::ReadCloser> r_;
};

}  // namespace

// The name decides when it gives a specific type. A generic octet-stream from the name counts as
// no answer, so the first 512 bytes are examined, and octet-stream remains the last resort, also
// for empty content. When bytes were read the position has moved, so the caller must go back to
// the start before sending.
std::string DetectContentType(std::string_view name, eta::ReadSeeker& content) {
  std::string_view by_name = http::ContentTypeByName(name);
  if (!by_name.empty() && by_name != kOctetStream) return std::string(by_name);
  std::string head = ReadHead(content, 512);
  if (head.empty()) return std::string(kOctetStream);
  std::string_view sniffed = http::SniffContentType(head);
  return std::string(sniffed.empty() ? kOctetStream : sniffed);
}

std::chrono::system_clock::time_point ContentModTime(Time t) {
  using Clock = std::chrono::system_clock;
  const auto us = t.time_since_epoch();
  // The limits are compared in microseconds, before any conversion. Where the clock counts
  // nanoseconds it reaches about 292 years either side of 1970, so converting a time in year 1 or
  // 9999 first would overflow. The second of margin keeps values at the edge convertible.
  constexpr auto kLow = std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::min()) + std::chrono::seconds(1);
  constexpr auto kHigh = std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::max()) - std::chrono::seconds(1);
  // The zero time and times the clock cannot hold come back as the clock's epoch, so callers get a
  // valid time point and no error.
  if (t == tvorm::kZeroTime || us < kLow || us > kHigh) return Clock::time_point{};
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(us));
}

// Tells whether a browser would open the type as a document, which can carry script. Parameters,
// outer blanks and case are removed first, so " Text/HTML ; charset=x" is compared as text/html.
// Without a semicolon, find gives npos and the whole text is used.
bool IsDocumentType(std::string_view content_type) {
  std::string type(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  std::size_t start = 0;
  while (start < type.size() && (type[start] == ' ' || type[start] == '\t')) ++start;
  type.erase(0, start);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (type.empty()) return true;  // left to the browser's own guess
  // The suffix test covers xml types that are not listed, such as application/rss+xml. A plain
  // type such as text/plain or image/png gives false.
  return type == "text/html" || type == "application/xhtml+xml" || type == "image/svg+xml" || type == "text/xml" ||
         type == "application/xml" || type.ends_with("+xml");
}

namespace {

// The characters HTTP allows in a token: visible ASCII without the separators. The parameter is
// unsigned so that bytes from 0x80 up compare as large and are refused; as signed values they
// would be negative.
bool TokenChar(unsigned char ch) {
  if (ch <= 0x20 || ch >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(ch)) == std::string_view::npos;
}

// Empty text is refused explicitly, as all_of would accept it. A type with nothing after the slash
// therefore fails.
bool Token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return TokenChar(static_cast<unsigned char>(ch)); });
}

// Cuts spaces and tabs at both ends without copying. The result points into the caller's text and
// must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The lambda takes an unsigned char because tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string LowerText(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

}  // namespace

// Reduces a stored content type to one clean type in lower case, or to empty text when it is not
// one type, which tells the caller to choose another way. TEXT/HTML; name="a.txt"; charset=UTF-8
// becomes text/html; charset=utf-8.
std::string SingleMediaType(std::string_view stored) {
  std::string_view rest = stored;
  const auto semi = rest.find(';');
  const std::string_view essence = TrimSpace(rest.substr(0, semi));
  const auto slash = essence.find('/');
  // Splitting at the first slash is enough to catch lists: for "text/plain, text/html" the second
  // half is "plain, text/html", and its comma, space and slash are no token characters.
  if (slash == std::string_view::npos || !Token(essence.substr(0, slash)) || !Token(essence.substr(slash + 1))) {
    return "";
  }
  std::string out = LowerText(essence);
  // The star is a valid token character, so the wildcard passes the check above and has to be
  // refused by itself.
  if (out == "*/*" || out.starts_with("*/")) return "";
  // Of the parameters only a well-formed charset is kept; anything else after the type is
  // dropped rather than passed to the browser.
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  // Each round cuts off one parameter, and rest is moved on before the checks, so that the
  // continue below cannot repeat the same one.
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view param = TrimSpace(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || LowerText(TrimSpace(param.substr(0, eq))) != "charset") continue;
    const std::string_view value = TrimSpace(param.substr(eq + 1));
    if (Token(value)) {
      out += "; charset=";
      out += LowerText(value);
    }
    // The first charset settles the matter even when its value was unusable. For charset="utf-8"
    // the quotes fail the token check, so the type goes out without a charset and later parameters
    // are not looked at.
    break;
  }
  return out;
}

// The nosniff header holds the browser to the declared type, and for documents the sandbox policy
// keeps scripts from running and gives the page an origin of its own. The argument must be the
// type really sent, or the policy would be chosen for another one.
void SetPreviewHeaders(pellix::http::Headers& h, std::string_view content_type) {
  h.Set("X-Content-Type-Options", "nosniff");
  if (IsDocumentType(content_type)) h.Set("Content-Security-Policy", "sandbox");
}

void ServeReadSeeker(tree::Context& c, std::string_view name, std::chrono::system_clock::time_point modtime,
                     std::string_view content_type, eta::ReadSeeker& content, bool preview) {
  http::Headers& h = c.Resp.Header();
  h.Set("Cache-Control", "private");
  // Asks a proxy that honours this header to pass the body on as it is produced instead of
  // collecting it first.
  h.Set("X-Accel-Buffering", "no");
  // The size is measured by going to the end and back. A failed way back is stored as a failed
  // size, so one check below covers both, while an error status can still be sent.
  auto size = content.Seek(0, eta::Whence::kEnd);
  if (size && *size >= 0) {
    auto back = content.Seek(0, eta::Whence::kStart);
    if (!back) size = pellix::Fail(back.error());
  }
  if (!size || *size < 0) {
    http::PlainError(c.Resp, 500, "500 Internal Server Error");
    return;
  }
  // A preview is sent as one type of the daemon's choosing, and its headers follow that
  // type: a stored type that is not one media type ("text/plain, text/html") is not
  // passed on, the name or the first bytes decide instead.
  std::string type = preview ? SingleMediaType(content_type) : std::string(content_type);
  // Reached with no stored type, or in a preview with one that SingleMediaType refused. The name
  // is asked first, then the first 512 bytes, then octet-stream. Outside a preview a non-empty
  // stored type goes out unchanged.
  if (type.empty()) {
    type = std::string(http::ContentTypeByName(name));
    if (type.empty()) {
      std::string head = ReadHead(content, 512);
      type = std::string(http::SniffContentType(head));
      if (type.empty()) type = std::string(kOctetStream);
      // ReadHead has moved the position. Content that cannot go back to the start is answered with
      // 500 here, before any part of the body is written.
      if (!content.Seek(0, eta::Whence::kStart)) {
        http::PlainError(c.Resp, 500, "500 Internal Server Error");
        return;
      }
    }
  }
  h.Set("Content-Type", type);
  // Set after the type is final, since a type found by name or by the first bytes can turn out to
  // be a document although the stored one was not usable.
  if (preview) SetPreviewHeaders(h, type);
  SeekerBodyWriter body(c.Resp, content);
  // There is no file behind the content, so -1 is passed as the descriptor; the WriteFile of the
  // body writer ignores it and reads from content. The cast is valid because a negative size was
  // turned away above.
  http::ServeContent(body, c.Req, name, modtime, -1, static_cast<std::uint64_t>(*size));
}

void ServeContent(tree::Context& c, const Aborter& f, std::int64_t size, std::string_view name,
                  std::chrono::system_clock::time_point modtime, std::string_view content_type,
                  const filestore::StreamFactory& open, bool preview) {
  // The first stream is opened before any header is set, so a failure can still be answered as an
  // ordinary 500. The factory goes into the wrapper as well, which needs it to open another stream
  // when a seek goes back behind what was already read.
  auto first = open();
  if (!first) return f.AbortWithInternalError(c, 500, "failed to acquire reader", &first.error());
  filestore::ReadSeekerWrapper content(std::move(*first), size, open);
  ServeReadSeeker(c, name, modtime, content_type, content, preview);
  (void)content.Close();  // the answer is sent; a failed close changes nothing for it
}

void ServeLocalFile(tree::Context& c, const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  pellix::fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  // The checks run on the opened descriptor, not on the path, so size and bytes belong to the same
  // file even if the path is replaced meanwhile. Directories and other special files get the same
  // 404 as a missing one.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    http::PlainError(c.Resp, 404, "404 page not found");
    return;
  }
  std::string_view name = path;
  // Keeps the part after the last slash; a path without one is used whole.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // The descriptor closes when this function returns, so the body has to be written within the
  // call.
  http::ServeContent(c.Resp, c.Req, name, ModTime(st), fd.get(), static_cast<std::uint64_t>(st.st_size));
}

// Answers a thumbnail result. With pool_locked set, a locked storage pool is told to the client as
// 403; otherwise that error falls through to the general 500. A thumbnail that does not apply to
// the item is a 404 in both modes.
void AnswerThumbnail(tree::Context& c, const Aborter& f, const pellix::Result<std::shared_ptr<const std::string>>& r,
                     bool pool_locked) {
  if (!r) {
    if (pellix::Is(r.error(), m3::browse::kErrThumbnailNotApplicable)) {
      return f.AbortWithError(c, 404, "thumbnail not available", &r.error());
    }
    if (pool_locked && pellix::Is(r.error(), repository::v2::kErrStoragePoolLocked)) {
      return f.AbortWithError(c, 403, "storage pool is locked", &r.error());
    }
    return f.AbortWithInternalError(c, 500, "get thumbnail failed", &r.error());
  }
  c.Resp.Header().Set("Content-Type", "image/jpeg");
  c.Resp.WriteHeader(200);
  // A successful result may still hold a null pointer, which gives a 200 with no body. The status
  // has gone out by now, so a failed write can just be logged.
  if (*r) {
    if (auto st = c.Resp.Write(**r); !st) f.log()->Error("failed to stream thumbnail content: {}", st.error());
  }
}

// On success the result is the path of a manifest file on local disk, not its text. Two layers
// have their own error for unsupported streaming, and both become 400. The flag not_a_file turns a
// preview that does not apply into a 404; without it that error ends as 500.
void AnswerManifest(tree::Context& c, const Aborter& f, const pellix::Result<std::string>& r, bool not_a_file) {
  if (!r) {
    const auto& err = r.error();
    if (pellix::Is(err, m3::media::kErrHLSNotSupported) || pellix::Is(err, m3::browse::kErrHLSNotSupported)) {
      return f.AbortWithError(c, 400, "HLS streaming not supported for this file", &err);
    }
    if (not_a_file && pellix::Is(err, m3::browse::kErrPreviewNotApplicable)) {
      return f.AbortWithError(c, 404, "file not applicable for streaming", &err);
    }
    return f.AbortWithInternalError(c, 500, "get streaming manifest failed", &err);
  }
  c.Resp.Header().Set("Content-Type", "application/vnd.apple.mpegurl");
  // With no-cache a client may store the manifest but has to ask again before it uses it.
  c.Resp.Header().Set("Cache-Control", "no-cache");
  ServeLocalFile(c, *r);
}

void AnswerMedia(tree::Context& c, const Aborter& f, const pellix::Result<std::string>& r) {
  if (!r) {
    // The media exists after its manifest was requested, so a client that asks for it first gets a
    // 404 saying what to do, not a server error.
    if (pellix::Is(r.error(), m3::media::kErrHLSNotReady)) {
      return f.AbortWithError(c, 404, "streaming media not ready, request manifest first", &r.error());
    }
    return f.AbortWithInternalError(c, 500, "get streaming media failed", &r.error());
  }
  c.Resp.Header().Set("Content-Type", "video/mp4");
  // The value private lets the user's browser keep the media but not a shared cache.
  c.Resp.Header().Set("Cache-Control", "private");
  ServeLocalFile(c, *r);
}

// Returns a limit between 1 and kMaxPageLimit, or nothing after the 400 answer was given. A
// missing or empty parameter uses the fallback, which passes through the same range checks and so
// must lie within them.
std::optional<std::int64_t> ParseLimit(tree::Context& c, const Aborter& f, std::int64_t fallback) {
  std::int64_t limit = fallback;
  if (auto v = QueryParam(c.Req, "limit"); v && !v->empty()) {
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), limit);
    // For 10x the conversion succeeds with 10 and stops at the x, so the end position has to be
    // checked too. A leading plus or space and numbers beyond 64 bits are refused here as well.
    if (ec != std::errc() || end != v->data() + v->size()) {
      pellix::Error cause(fmt::format("limit {:?} is not an integer", *v));
      f.AbortWithError(c, 400, "invalid query parameters", &cause);
      return std::nullopt;
    }
  }
  // A minus sign is valid for the conversion above, so -3 arrives here and gets the message about
  // the limit, as 0 does.
  if (limit < 1) {
    pellix::Error cause(fmt::format("limit {}", limit));
    f.AbortWithError(c, 400, "limit must be greater than 0", &cause);
    return std::nullopt;
  }
  // The maximum itself is allowed; the first value refused is one above it.
  if (limit > kMaxPageLimit) {
    pellix::Error cause(fmt::format("limit {} is above {}", limit, kMaxPageLimit));
    f.AbortWithError(c, 400, "invalid query parameters", &cause);
    return std::nullopt;
  }
  return limit;
}

// Takes over the reader. It must not be null, since the stream calls through it without a check.
std::unique_ptr<filestore::Stream> AsStream(std::unique_ptr<m3::browse::mailbox::ReadCloser> r) {
  return std::make_unique<ReadCloserStream>(std::move(r));
}

// ---- The view over the facade -----------------------------------------------------------

namespace {

namespace browse = m3::browse;

// Shared by the four component getters of the facade view, each with its own text, so that code
// can test for one error whichever component is absent.
const pellix::Sentinel kErrNoComponent{"backup component not available", pellix::Kind::kUnavailable};

// A repository object reader closed when released.
class ClosingSeeker final : public eta::ReadSeeker {
 public:
  explicit ClosingSeeker(std::unique_ptr<repository::v2::ObjectReadSeeker> r) : r_(std::move(r)) {}
  // Holders keep this object as a plain eta::ReadSeeker and simply let it go, so the destructor is
  // the place where the repository reader gets closed.
  ~ClosingSeeker() override {
    if (r_) (void)r_->Close();  // read-only: nothing is lost when closing fails
  }
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override { return r_->Read(buf); }
  pellix::Result<std::int64_t> Seek(std::int64_t offset, eta::Whence whence) override {
    return r_->Seek(offset, whence);
  }

 private:
  std::unique_ptr<repository::v2::ObjectReadSeeker> r_;
};

// Turns a successful result that holds no reader into an error, so callers that get a value can
// use it without a null check. An error in the argument is passed on as it is.
pellix::Result<std::unique_ptr<eta::ReadSeeker>> AsSeeker(
    pellix::Result<std::unique_ptr<repository::v2::ObjectReadSeeker>> r) {
  if (!r) return pellix::Fail(r.error());
  if (!*r) return pellix::Failf("no content reader");
  return std::unique_ptr<eta::ReadSeeker>(std::make_unique<ClosingSeeker>(std::move(*r)));
}

}  // namespace

// Default for backends without a streaming read: the full list is loaded first and then handed
// over item by item. The first error from visit ends the loop and is returned. Each item is moved
// into the visitor.
pellix::Status BrowseBackend::ForEachOneDriveItemAtVersion(const pellix::Context& ctx, std::string_view task_id,
                                                           std::string_view user_id, std::string_view parent_id,
                                                           std::uint64_t version,
                                                           const browse::onedrive::BackupReader::DetailVisitor& visit) {
  PX_ASSIGN_OR_RETURN(auto items, ListOneDriveItemsAtVersion(ctx, task_id, user_id, parent_id, version));
  for (auto& item : items) PX_TRY(visit(std::move(item)));
  return pellix::Ok();
}

// Works like the OneDrive default above. The filter is applied by the list call, so visit sees
// what that call returned and nothing is dropped here.
pellix::Status BrowseBackend::ForEachMailboxMessageAtVersion(const pellix::Context& ctx, std::string_view task_id,
                                                             std::string_view user_id, std::string_view folder_id,
                                                             std::uint64_t version,
                                                             const std::optional<browse::mailbox::MessageFilter>& filter,
                                                             const browse::mailbox::BackupReader::MessageVisitor& visit) {
  PX_ASSIGN_OR_RETURN(auto messages, ListMailboxMessagesAtVersion(ctx, task_id, user_id, folder_id, version, filter));
  for (auto& m : messages) PX_TRY(visit(std::move(m)));
  return pellix::Ok();
}

namespace {

// Forwards each route's request to the component of the service that handles it. The component is
// looked up on each call, so one that is absent fails the calls that need it and leaves the others
// working. The class has no state besides the service, and adapts reader types and result
// structures where the two sides differ.
class FacadeBrowseBackend final : public BrowseBackend {
 public:
  explicit FacadeBrowseBackend(std::shared_ptr<m3::service::Service> s) : s_(std::move(s)) {}

  pellix::Result<browse::BrowseInfo> GetServiceBrowseInfo(const pellix::Context& ctx, std::string_view task,
                                                          std::string_view user, M365Service service) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->GetServiceBrowseInfo(ctx, task, user, service);
  }
  pellix::Result<std::vector<browse::onedrive::ItemDetail>> ListOneDriveItemsAtVersion(
      const pellix::Context& ctx, std::string_view task, std::string_view user, std::string_view parent,
      std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->ListOneDriveItemsAtVersion(ctx, task, user, parent, version);
  }
  // Hands the visitor to the browser and so replaces the default of the base class, which would
  // first build the complete list here.
  pellix::Status ForEachOneDriveItemAtVersion(const pellix::Context& ctx, std::string_view task, std::string_view user,
                                              std::string_view parent, std::uint64_t version,
                                              const browse::onedrive::BackupReader::DetailVisitor& visit) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->ForEachOneDriveItemAtVersion(ctx, task, user, parent, version, visit);
  }
  pellix::Result<browse::onedrive::ItemDetail> GetOneDriveFileInfo(const pellix::Context& ctx, std::string_view task,
                                                                   std::string_view user, std::string_view item,
                                                                   std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->GetOneDriveFileInfo(ctx, task, user, item, version);
  }
  pellix::Result<std::string> GetOneDriveItemParentID(const pellix::Context& ctx, std::string_view task,
                                                      std::string_view user, std::string_view item,
                                                      std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->GetOneDriveItemParentID(ctx, task, user, item, version);
  }
  pellix::Result<DriveContent> GetOneDriveFileContent(const pellix::Context& ctx, std::string_view task,
                                                      std::string_view user, std::string_view item,
                                                      std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    PX_ASSIGN_OR_RETURN(auto got, b->GetOneDriveFileContent(ctx, task, user, item, version));
    // The item and its content are returned together or not at all: without a reader the call
    // fails, although the item was found.
    PX_ASSIGN_OR_RETURN(auto content, AsSeeker(std::move(got.content)));
    return DriveContent{std::move(got.item), std::move(content)};
  }
  pellix::Result<std::shared_ptr<const std::string>> GetOneDriveThumbnail(const pellix::Context& ctx,
                                                                          std::string_view task, std::string_view user,
                                                                          std::string_view item,
                                                                          std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->GetOneDriveThumbnail(ctx, task, user, item, version);
  }
  pellix::Result<std::unique_ptr<eta::ReadSeeker>> GetOneDrivePreview(const pellix::Context& ctx,
                                                                      std::string_view task, std::string_view user,
                                                                      std::string_view item,
                                                                      std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return AsSeeker(b->GetOneDrivePreview(ctx, task, user, item, version));
  }
  pellix::Result<std::string> GetOneDriveHLSManifest(const pellix::Context& ctx, std::string_view task,
                                                     std::string_view user, std::string_view item,
                                                     std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    PX_ASSIGN_OR_RETURN(auto m, b->GetOneDriveHLSManifest(ctx, task, user, item, version));
    // Just the path of the manifest is passed on, which is the form AnswerManifest takes.
    return m.path;
  }
  pellix::Result<std::string> GetOneDriveHLSMedia(const pellix::Context& ctx, std::string_view task,
                                                  std::string_view user, std::string_view item,
                                                  std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->GetOneDriveHLSMedia(ctx, task, user, item, version);
  }
  pellix::Result<browse::ArchiverFactory> CreateOneDriveArchiverGenerator(const pellix::Context& ctx,
                                                                          std::string_view task, std::string_view user,
                                                                          std::uint64_t version,
                                                                          std::vector<std::string> items,
                                                                          bool root) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->CreateOneDriveArchiverGenerator(ctx, task, user, version, std::move(items), root);
  }
  pellix::Result<std::vector<browse::mailbox::FolderVersion>> ListMailboxFoldersAtVersion(
      const pellix::Context& ctx, std::string_view task, std::string_view user, std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->ListMailboxFoldersAtVersion(ctx, task, user, version);
  }
  pellix::Result<std::vector<browse::mailbox::Message>> ListMailboxMessagesAtVersion(
      const pellix::Context& ctx, std::string_view task, std::string_view user, std::string_view folder,
      std::uint64_t version, const std::optional<browse::mailbox::MessageFilter>& filter) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->ListMailboxMessagesAtVersion(ctx, task, user, folder, version, filter);
  }
  // Replaces the list-first default for messages too, and passes the filter along with the
  // visitor.
  pellix::Status ForEachMailboxMessageAtVersion(const pellix::Context& ctx, std::string_view task, std::string_view user,
                                                std::string_view folder, std::uint64_t version,
                                                const std::optional<browse::mailbox::MessageFilter>& filter,
                                                const browse::mailbox::BackupReader::MessageVisitor& visit) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->ForEachMailboxMessageAtVersion(ctx, task, user, folder, version, filter, visit);
  }
  pellix::Result<browse::MailboxMessage> GetMailboxMessage(const pellix::Context& ctx, std::string_view task,
                                                           std::string_view user, std::string_view message,
                                                           std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->GetMailboxMessage(ctx, task, user, message, version);
  }
  pellix::Result<std::unique_ptr<eta::ReadSeeker>> GetMailboxMessageContent(const pellix::Context& ctx,
                                                                            std::string_view task,
                                                                            std::string_view user,
                                                                            std::string_view message,
                                                                            std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return AsSeeker(b->GetMailboxMessageContent(ctx, task, user, message, version));
  }
  pellix::Result<browse::MailboxAttachment> GetMailboxAttachment(const pellix::Context& ctx, std::string_view task,
                                                                 std::string_view user, std::string_view message,
                                                                 std::string_view attachment,
                                                                 std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->GetMailboxAttachment(ctx, task, user, message, attachment, version);
  }
  pellix::Result<std::unique_ptr<filestore::Stream>> GetMailboxAttachmentContent(
      const pellix::Context& ctx, std::string_view task, std::string_view user, std::string_view message,
      std::string_view attachment, std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    // The reader is taken out before it is wrapped, because AsStream needs a real reader and
    // cannot carry an error.
    PX_ASSIGN_OR_RETURN(auto r, b->GetMailboxAttachmentContent(ctx, task, user, message, attachment, version));
    return AsStream(std::move(r));
  }
  pellix::Result<std::shared_ptr<const std::string>> GetMailboxAttachmentThumbnail(
      const pellix::Context& ctx, std::string_view task, std::string_view user, std::string_view message,
      std::string_view attachment, std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->GetMailboxAttachmentThumbnail(ctx, task, user, message, attachment, version);
  }
  pellix::Result<std::string> GetMailboxAttachmentHLSManifest(const pellix::Context& ctx, std::string_view task,
                                                              std::string_view user, std::string_view message,
                                                              std::string_view attachment,
                                                              std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    PX_ASSIGN_OR_RETURN(auto m, b->GetMailboxAttachmentHLSManifest(ctx, task, user, message, attachment, version));
    return m.path;
  }
  pellix::Result<std::string> GetMailboxAttachmentHLSMedia(const pellix::Context& ctx, std::string_view task,
                                                           std::string_view user, std::string_view message,
                                                           std::string_view attachment,
                                                           std::uint64_t version) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->GetMailboxAttachmentHLSMedia(ctx, task, user, message, attachment, version);
  }
  pellix::Result<browse::MailboxArchiveGenerator> CreateMailboxArchiverGenerator(
      const pellix::Context& ctx, std::string_view task, std::string_view user, std::uint64_t version,
      const std::vector<std::string>& messages, std::string_view attachment_from, std::string_view folder) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->CreateMailboxArchiverGenerator(ctx, task, user, version, messages, attachment_from, folder);
  }

  // The facade keeps its archive manager and restoration requests for the life of the
  // process once built.
  browse::ArchiveManager* Archives() override { return s_->Archives().get(); }

  pellix::Result<m3::RestorationWithUsers> CreateOneDriveRestoration(const pellix::Context& ctx,
                                                                     const DriveRestoreRequest& r) override {
    // Users are named by email address in the request, not by id, hence the ByEmail call. The
    // request's fields go on without checks here.
    PX_ASSIGN_OR_RETURN(auto* q, R());
    return q->CreateOneDriveRestorationByEmail(ctx, r.task_id, r.source_email, r.target_email, r.version, r.item_ids,
                                               r.conflict_resolution, r.restore_permissions, r.restore_path);
  }
  pellix::Result<m3::RestorationWithUsers> CreateMailboxRestoration(const pellix::Context& ctx,
                                                                    const MailboxRestoreRequest& r) override {
    PX_ASSIGN_OR_RETURN(auto* q, R());
    return q->CreateMailboxRestorationByEmail(ctx, r.task_id, r.source_email, r.target_email, r.version, r.folder_ids,
                                              r.message_ids, r.conflict_resolution, r.restore_path);
  }
  pellix::Result<std::vector<m3::RestorationWithUsers>> ListRestorations(const pellix::Context& ctx,
                                                                         std::string_view task) override {
    PX_ASSIGN_OR_RETURN(auto* q, R());
    // An empty task id is the way to ask for restorations of all tasks; it does not give an empty
    // list.
    if (task.empty()) return q->ListRestorationsWithUsers(ctx);
    return q->ListRestorationsWithUsersByTask(ctx, task);
  }
  pellix::Result<m3::RestorationScope> GetRestorationScope(const pellix::Context& ctx,
                                                           const m3::RestorationWithUsers& r) override {
    PX_ASSIGN_OR_RETURN(auto* q, R());
    return q->GetRestorationScope(ctx, r);
  }
  pellix::Status CancelRestoration(const pellix::Context& ctx, std::string_view id) override {
    PX_ASSIGN_OR_RETURN(auto* q, R());
    return q->CancelRestoration(ctx, id);
  }
  pellix::Result<m3::RestorationWithUsers> GetRestoration(const pellix::Context& ctx, std::string_view id) override {
    PX_ASSIGN_OR_RETURN(auto* q, R());
    return q->GetRestorationWithUsers(ctx, id);
  }
  pellix::Result<RestorationErrorFile> OpenRestorationErrorLog(const pellix::Context& ctx, std::string_view id) override {
    PX_ASSIGN_OR_RETURN(auto* q, R());
    PX_ASSIGN_OR_RETURN(auto log, q->OpenRestorationErrorLog(ctx, id));
    // The descriptor is moved into the result, so the receiver owns the open log from here on.
    return RestorationErrorFile{.fd = std::move(log.fd), .size = log.size, .modified = log.modified};
  }

  pellix::Result<browse::UserVersionListing> ListUserVersions(const pellix::Context& ctx, std::string_view user,
                                                              M365Service service) override {
    PX_ASSIGN_OR_RETURN(auto* b, B());
    return b->ListUserVersions(ctx, user, service);
  }
  // These two let a route ask whether a cloud feature exists without causing the error that Cloud
  // or API would return.
  bool HasCloudCopy() override { return s_->CloudService() != nullptr; }
  bool HasCloudAPI() override { return s_->CloudAPI() != nullptr; }
  pellix::Result<xqs::SubscriptionInfo> GetSubscription(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto api, API());
    PX_ASSIGN_OR_RETURN(auto sub, api->GetSubscription(ctx));
    // The answer arrives behind a pointer and is returned by value, so the caller's copy does not
    // depend on the client.
    return *sub;
  }
  pellix::Result<xqs::SettingsResponse> GetSettings(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto api, API());
    PX_ASSIGN_OR_RETURN(auto got, api->GetSettings(ctx));
    return *got;
  }
  pellix::Result<xqs::UsageResponse> GetUsage(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto api, API());
    PX_ASSIGN_OR_RETURN(auto got, api->GetUsage(ctx));
    return *got;
  }
  pellix::Result<std::vector<m3::CloudSnapshotMeta>> ListCloudVersions(const pellix::Context& ctx,
                                                                       std::string_view task) override {
    // The cloud service is looked up before the id is parsed, so without a service the error names
    // that, whatever the task text holds. The same order is kept in the cloud calls below that
    // parse an id.
    PX_ASSIGN_OR_RETURN(auto cloud, Cloud());
    PX_ASSIGN_OR_RETURN(Uuid id, tvorm::ParseUuid(task));
    return cloud->ListCloudVersions(ctx, id);
  }
  pellix::Result<CloudRestoreReservation> ReserveTaskRestore(std::string_view task) override {
    PX_ASSIGN_OR_RETURN(auto cloud, Cloud());
    PX_ASSIGN_OR_RETURN(Uuid id, tvorm::ParseUuid(task));
    // Uses the background context and not one from a request, so the end of a request does not
    // cancel the reservation. The context and the release function obtained here are moved to the
    // caller, who has to see to the release.
    PX_ASSIGN_OR_RETURN(auto r, cloud->ReserveTaskRestore(pellix::Context::Background(), id));
    return CloudRestoreReservation{std::move(r.ctx), std::move(r.release)};
  }
  pellix::Result<bool> HasRestorableCloudUser(const pellix::Context& ctx, std::string_view task,
                                              std::string_view user) override {
    PX_ASSIGN_OR_RETURN(auto cloud, Cloud());
    PX_ASSIGN_OR_RETURN(Uuid id, tvorm::ParseUuid(task));
    return cloud->HasRestorableCloudUser(ctx, id, user);
  }
  pellix::Status RestoreFromCloud(const pellix::Context& ctx, std::string_view task, std::string_view user,
                                  std::uint64_t version, const CloudRestoreStatusFn& on_status) override {
    PX_ASSIGN_OR_RETURN(auto cloud, Cloud());
    PX_ASSIGN_OR_RETURN(Uuid id, tvorm::ParseUuid(task));
    // Narrows five arguments to the three that on_status takes and turns the views into strings of
    // their own. on_status is captured by copy, so the callback does not depend on the caller's
    // reference, and an empty on_status is allowed and skipped.
    m3::cloudcopy::CloudRestoreStatusCallback cb =
        [on_status](std::string_view, std::string_view user_id, std::string_view status,
                    const m3::cloudtasks::CloudRestoreResult&, const std::vector<std::string>& reasons) {
          if (on_status) on_status(std::string(user_id), std::string(status), reasons);
        };
    // An empty user id restores the whole task; otherwise just the named user is restored. The
    // same callback reports status in both cases.
    if (user.empty()) return cloud->ExecuteTaskCloudRestoreLocked(ctx, id, version, cb);
    return cloud->ExecuteUserCloudRestoreLocked(ctx, id, user, version, cb);
  }
  std::string GetCloudUserDisplayName(std::string_view task, std::string_view user) override {
    auto cloud = s_->CloudService();
    auto id = tvorm::ParseUuid(task);
    // A display name is no reason to fail a request, so a missing service or an id that is no UUID
    // gives an empty name and no error.
    if (!cloud || !id) return {};
    return cloud->GetCloudUserDisplayName(*id, user);
  }
  bool CancelTaskCloudRestore(std::string_view task) override {
    auto cloud = s_->CloudService();
    if (!cloud) return false;
    auto tracker = cloud->RestoreTracker();
    // False means there was nothing to cancel through this path: no service, no tracker, or a
    // tracker whose Cancel returned false. The caller cannot tell these apart.
    return tracker && tracker->Cancel(task);
  }
  pellix::Result<m3::M365BackupTask> GetTaskWithLocalDeleted(std::string_view task) override {
    return s_->GetTask(task, {m3::WithLocalDeleted()});
  }
  pellix::Status DeleteUserCloudData(const Uuid& task, std::string_view user) override {
    PX_ASSIGN_OR_RETURN(auto cloud, Cloud());
    return cloud->DeleteUserCloudData(task, user);
  }
  pellix::Result<m3::User> GetUser(const pellix::Context& ctx, std::string_view tenant,
                                   std::string_view user) override {
    return s_->GetUser(ctx, tenant, user);
  }
  pellix::Result<std::vector<CloudTaskListing>> ListCloudTasks(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto cloud, Cloud());
    PX_ASSIGN_OR_RETURN(auto listed, cloud->ListCloudTasks(ctx));
    std::vector<CloudTaskListing> out;
    for (auto& t : listed) {
      // Text is moved out of the listed entries, which are local and not used again. The services
      // are added one at a time because each is converted to int.
      CloudTaskListing l{.cloud_task_id = std::move(t.cloud_task_id),
                         .name = std::move(t.name),
                         .tenant_id = std::move(t.tenant_id),
                         .tenant_name = std::move(t.tenant_name)};
      for (int s : t.services) l.services.push_back(s);
      out.push_back(std::move(l));
    }
    return out;
  }
  pellix::Result<ImportedTask> ImportCloudTask(const pellix::Context& ctx, std::string_view cloud_task,
                                               std::string_view pool, std::optional<Uuid> creator) override {
    PX_ASSIGN_OR_RETURN(auto cloud, Cloud());
    // The ids arrive as views and are copied into strings that the request owns. An absent creator
    // is passed on as absent.
    PX_ASSIGN_OR_RETURN(auto r, cloud->ImportCloudTask(ctx, {.cloud_task_id = std::string(cloud_task),
                                                             .storage_pool_id = std::string(pool),
                                                             .created_by_user_id = creator}));
    return ImportedTask{.task_id = r.task_id, .enrolled_users = r.enrolled_users, .inserted_users = r.inserted_users};
  }

 private:
  // The pointer returned carries no ownership, so callers use it within the one call and do not
  // keep it. An absent browser becomes an error, which spares each method a null check.
  pellix::Result<browse::Browser*> B() const {
    auto b = s_->Browser();
    if (!b) return pellix::Fail(pellix::Error(kErrNoComponent, "backup browsing not available"));
    return b.get();
  }
  // Works as B does, for the component behind the restoration methods; again the pointer is for
  // use within the call.
  pellix::Result<m3::restoremgr::RestorationRequests*> R() const {
    auto r = s_->Restores();
    if (!r) return pellix::Fail(pellix::Error(kErrNoComponent, "restorations not available"));
    return r.get();
  }
  // Unlike B and R this returns the shared pointer itself, so the client stays alive until the
  // calling method is done with it. Cloud does the same.
  pellix::Result<std::shared_ptr<xqs::CloudAPIClient>> API() const {
    auto api = s_->CloudAPI();
    if (!api) return pellix::Fail(pellix::Error(kErrNoComponent, "no cloud client configured"));
    return api;
  }
  pellix::Result<std::shared_ptr<m3::cloudcopy::CloudBackupService>> Cloud() const {
    auto cloud = s_->CloudService();
    if (!cloud) return pellix::Fail(pellix::Error(kErrNoComponent, "cloud storage not configured"));
    return cloud;
  }

  // Shared ownership keeps the service alive as long as this view exists. It is used without a
  // null check; BrowseBackendOf creates the view only when it has a service.
  std::shared_ptr<m3::service::Service> s_;
};

}  // namespace

std::shared_ptr<BrowseBackend> BrowseBackendOf(const std::shared_ptr<m3::service::Service>& service,
                                               const std::shared_ptr<Backend>& backend) {
  // A backend that also implements BrowseBackend goes before the service. The returned pointer
  // points at that side of the object but shares ownership with backend, so the whole object stays
  // alive. The cast of a null backend gives null and falls through to the service.
  if (auto* own = dynamic_cast<BrowseBackend*>(backend.get())) return std::shared_ptr<BrowseBackend>(backend, own);
  if (service) return std::make_shared<FacadeBrowseBackend>(service);
  // With neither source the result is null; callers test for it and answer with AnswerNoBackend.
  return nullptr;
}

namespace listing {

// Reduces the comparison to -1, 0 or 1, since compare promises just the sign. The order is by byte
// value and not by language: Alpha sorts before alpha because A is 0x41 and a is 0x61, and ab
// sorts before abc.
int Bytes(std::string_view a, std::string_view b) {
  int r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace listing

}  // namespace tavix::api::m365backup
