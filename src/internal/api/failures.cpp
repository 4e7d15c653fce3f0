/*
 * Turns failures into answers and request text into values for the route handlers. On the failure
 * side, an error is compared first with sentinels and then by the lower-cased text of its message,
 * and the match decides the status, the code and the envelope that is written. On the request
 * side, a reader takes a parameter from the map ParamsOf builds and gives back a value, a
 * fallback, nullopt or an invalid-value error. The order of the tests matters throughout, since
 * the first match wins.
 */
#include "internal/api/failures.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>


#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "pellix/database/database.h"
#include "pellix/http/requests/requests.h"
#include "pellix/http/responses/responses.h"
#include "pkg/tvorm/codec.h"

#include <fmt/format.h>

namespace tavix::api {

namespace json = boost::json;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

// Only the message is lowered, so `text` has to be lower case already or it never matches.
bool Mentions(const pellix::Error& err, std::string_view text) { return Lower(err.message()).find(text) != std::string::npos; }

void CodedEnvelope(pellix::http::router::Context& c, int status, std::string message,
                   std::optional<json::object> metadata) {
  pellix::http::responses::BaseResponse body;
  body.type = std::string(pellix::http::responses::kSingle);
  body.err = pellix::http::responses::Error{std::move(message), {}, std::move(metadata)};
  c.JSON(status, std::move(body));
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool IsNoPermission(const pellix::Error& err) {
  return pellix::Is(err, kNoPermission) || pellix::Is(err, kManagerOnly) || pellix::Is(err, kOwnerOnly);
}

// The strerror text is lowered to suit Mentions: for EROFS, "Read-only file system" is found in
// "open /x: Read-only file system" once both are lower case.
bool HasSystemError(const pellix::Error& err, int code) { return Mentions(err, Lower(std::strerror(code))); }

// An error with nothing joined counts as a batch of one, so `items` is never empty and front()
// below is valid. Joined failures of 404 and 409 give 404, the first; 404 and 503 give 500,
// because one status outside 400 to 499 settles it.
int BatchFailureStatus(const pellix::Error& err) {
  const std::vector<pellix::Error> one{err};
  const std::vector<pellix::Error>& items = err.joined().empty() ? one : err.joined();
  for (const auto& e : items) {
    const int status = pellix::http::StatusForError(e);
    if (status < 400 || status >= 500) return 500;
  }
  return pellix::http::StatusForError(items.front());
}

void SendItemFailure(pellix::http::router::Context& c, int status) {
  namespace resp = pellix::http::responses;
  if (status != 404) return c.JSON(status, boost::json::value(nullptr));
  resp::BaseResponse body;
  body.type = std::string(resp::kSingle);
  body.err = resp::Error{"not found", {}, boost::json::object{{"code", "E_NOT_FOUND"}}};
  c.JSON(404, std::move(body));
}

// A true return means the response is already written, so the caller must not write another.
bool SendError(pellix::http::router::Context& c, const pellix::Error& err) {
  auto coded = [&](int status, std::string message, std::string_view code) {
    CodedEnvelope(c, status, std::move(message), json::object{{"code", code}});
    return true;
  };
  if (pellix::Is(err, kInvalidRequestBody)) {
    c.BadRequest(err);
    return true;
  }
  if (IsNoPermission(err)) {
    // The error's own message goes to the client here, with whatever context was wrapped around
    // it, unlike the fixed texts of the coded answers below.
    CodedEnvelope(c, 403, err.message(), std::nullopt);
    return true;
  }
  if (pellix::Is(err, kAccessProhibited)) {
    c.Forbidden();
    return true;
  }
  if (pellix::Is(err, kInvalidPath)) {
    c.BadRequest(err);
    return true;
  }
  // The tests by text come after those by sentinel, so a permission failure whose message happens
  // to quote one of these phrases is still answered as a permission failure.
  if (Mentions(err, "file name too long")) return coded(403, "file name too long", "E_FILE_NAME_TOO_LONG");
  if (Mentions(err, "disk quota exceeded") || pellix::Is(err, kInsufficientDiskQuota)) {
    return coded(507, "disk quota exceeded", "E_INSUFFICIENT_DISK_QUOTA");
  }
  if (Mentions(err, "no space left on device")) return coded(507, "no space left on device", "E_INSUFFICIENT_SPACE");
  if (HasSystemError(err, EROFS)) return coded(403, "destination is read-only", "E_DESTINATION_READ_ONLY");
  // The database is away: no fault a client could read as final, it tries again. (Other
  // failures of the unavailable kind are a family's to word: a peer out of reach, a
  // drive in a state that passes.)
  if (pellix::Is(err, pellix::database::kConnectionFailure) || pellix::Is(err, pellix::database::kClosed)) {
    CodedEnvelope(c, 503, "Service Unavailable", std::nullopt);
    return true;
  }
  return false;
}

void SendACLError(pellix::http::router::Context& c, const pellix::Error& err) {
  const ACLAnswer* found = pellix::DetailOf<ACLAnswer>(err);
  const ACLAnswer answer = found ? *found : ACLAnswer{};
  CodedEnvelope(c, answer.status, answer.message, json::object{{"code", answer.code}});
}

// Goes from the specific to the broad: sentinels and named system errors first, then the
// permission kind as a whole. A permission-kind error that mentions "no space left on device" is
// therefore E_INSUFFICIENT_SPACE, not E_PERMISSION_DENIED.
std::optional<std::string> CommonFileOpErrCode(const pellix::Error& err) {
  if (pellix::Is(err, kInvalidPath)) return "E_INVALID_PATH";
  if (pellix::Is(err, kNotFound)) return "E_NOT_FOUND";
  if (Mentions(err, "file name too long")) return "E_FILE_NAME_TOO_LONG";
  if (pellix::Is(err, kInsufficientDiskQuota)) return "E_INSUFFICIENT_DISK_QUOTA";
  if (pellix::Is(err, kWormReplaceForbidden)) return "E_WORM_REPLACE_FORBIDDEN";
  if (HasSystemError(err, EDQUOT) || Mentions(err, "disk quota exceeded")) return "E_INSUFFICIENT_DISK_QUOTA";
  if (HasSystemError(err, ENOSPC) || Mentions(err, "no space left on device")) return "E_INSUFFICIENT_SPACE";
  if (HasSystemError(err, EROFS)) return "E_DESTINATION_READ_ONLY";
  if (HasSystemError(err, EACCES) || HasSystemError(err, EPERM) || pellix::KindOf(err) == pellix::Kind::kPermission) {
    return "E_PERMISSION_DENIED";
  }
  if (Mentions(err, "symbolic links are not allowed") || Mentions(err, "path escapes drive root")) {
    return "E_SYMLINK_NOT_ALLOWED";
  }
  return std::nullopt;
}

pellix::Result<AuthUser> ParseAuthUser(pellix::http::router::Context& c) {
  const auto* user = c.Req.ctx.Value(brevane::auth::kUserKey);
  if (!user) {
    CodedEnvelope(c, 403, "forbidden", std::nullopt);
    return pellix::Failf("missing auth user in context");
  }
  auto id = tvorm::ParseUuid(user->UniqueID);
  if (!id) {
    CodedEnvelope(c, 403, "invalid auth user ID", std::nullopt);
    return pellix::Fail(pellix::Wrap(id.error(), "invalid auth user UUID"));
  }
  return AuthUser{user->UniqueID, user->IsOwner, *id};
}

std::string GetUserID(const pellix::http::Request& r) {
  return brevane::service::http::auth::tavos::UserOf(r).UniqueID;
}

std::optional<std::vector<std::string>> QueryStringArray(pellix::http::Request& r, std::string_view name) {
  auto params = ParamsOf(r);
  auto it = params.find(std::string(name));
  // A parameter of blanks only is treated as absent, while " a, ,b" gives "a", "" and "b".
  if (it == params.end() || Trim(it->second).empty()) return std::nullopt;
  std::vector<std::string> out;
  // A view into the string held by `params`, which therefore has to stay alive until the loop is
  // done.
  std::string_view v = it->second;
  while (true) {
    auto comma = v.find(',');
    out.push_back(Trim(v.substr(0, comma)));
    // Leaves before the step past the comma: with npos, comma + 1 would wrap to 0 and the loop
    // would never advance.
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

Params ParamsOf(pellix::http::Request& r) { return pellix::http::requests::ParseParams(r); }

pellix::Result<model::Uuid> ParseRequiredUUID(const Params& p, std::string_view name) {
  auto it = p.find(std::string(name));
  if (it == p.end() || it->second.empty()) return pellix::Fail(pellix::Error(kInvalidValue, fmt::format("invalid value: missing {}", name)));
  // Brings the accepted spellings to the hyphenated form of 36 characters. The steps run in order,
  // so the 9-character "urn:uuid:" prefix may be followed by any of the other forms. Braces make
  // 38 characters and are cut to the 36 inside; 32 bare digits are split 8-4-4-4-12. The
  // characters themselves are left for ParseUuid to judge.
  std::string text = it->second;
  if (text.starts_with("urn:uuid:")) text = text.substr(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 32) {
    text = text.substr(0, 8) + "-" + text.substr(8, 4) + "-" + text.substr(12, 4) + "-" + text.substr(16, 4) + "-" +
           text.substr(20);
  }
  auto id = tvorm::ParseUuid(text);
  if (!id) return pellix::Fail(pellix::Error(kInvalidValue, fmt::format("invalid value: invalid UUID for {}", name)));
  return *id;
}

pellix::Result<std::int64_t> ParseOptionalInt(const Params& p, std::string_view name, std::int64_t fallback) {
  auto it = p.find(std::string(name));
  if (it == p.end() || it->second.empty()) return fallback;
  std::int64_t n = 0;
  const std::string& s = it->second;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number: "12x" stops before the end, " 5" and "+5" do not parse, a
  // value too large for 64 bits sets `ec`, and "-1" parses but is negative.
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) {
    if (name == "limit") return pellix::Fail(kInvalidLimit);
    if (name == "offset") return pellix::Fail(kInvalidOffset);
    return pellix::Fail(pellix::Error(kInvalidValue, fmt::format("invalid value: {}", name)));
  }
  return n;
}

bool ParseOptionalBool(const Params& p, std::string_view name, bool fallback) {
  auto it = p.find(std::string(name));
  if (it == p.end()) return fallback;
  const std::string& v = it->second;
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  // An unrecognised value, such as "yes" or an empty one, is no error and counts as if the
  // parameter were absent.
  return fallback;
}

// Each pass of the outer loop reads one field and then the comma after it. The input "a,b"",c
// (with its opening quote) starts a quoted field, where the comma is plain text. An empty input
// gives one empty field, and "a," gives "a" and "", since the pass after the comma still stores a
// field.
std::optional<std::vector<std::string>> ParseCSVRecord(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) return std::nullopt;  // an open quote
        if (s[i] == '"') {
          // Two quotes in a row stand for one quote in the field; a single one closes it.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += s[i++];
      }
      // After the closing quote only a comma or the end may follow, so "a"b is malformed.
      if (i < s.size() && s[i] != ',') return std::nullopt;
    } else {
      while (i < s.size() && s[i] != ',') {
        if (s[i] == '"') return std::nullopt;  // a quote inside a bare field
        field += s[i++];
      }
    }
    out.push_back(std::move(field));
    if (i >= s.size()) break;
    ++i;  // the comma
  }
  return out;
}

}  // namespace tavix::api
