/*
 * Implements the pieces that HTTP handlers share: a header list, bounded body reading, the mapping
 * from error kinds to status codes, path cleaning and plain text error answers. Headers keeps its
 * fields in the order added, duplicates included, and finds them by a linear scan with EqualFold.
 * Request::ReadAll pulls from the BodyReader that Body() gives, and every reader signals its end
 * with a read of zero bytes.
 */
#include "pellix/http/http.h"

#include <algorithm>
#include <cstring>

#include "pellix/path/path.h"

namespace pellix::http {

// Folds ASCII letters only, whatever the locale; other bytes have to match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first match wins. The view points into the stored field, so it holds only until the list
// changes, and a missing name looks the same as an empty value; Has tells them apart.
std::string_view Headers::GetView(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

// Deleting first removes every duplicate, so exactly one field remains, now last in order. The
// arguments must not be views into this list, as Del may free or move what they point at.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// Groups follow the first appearance of each name and keep its spelling: A: 1, B: 2, a: 3 gives A
// with 1 and 3, then B with 2.
std::vector<std::pair<std::string, std::vector<std::string>>> Headers::Grouped() const {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [k, v] : fields_) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return EqualFold(g.first, k); });
    if (it == out.end()) {
      out.push_back({k, {v}});
    } else {
      it->second.push_back(v);
    }
  }
  return out;
}

// Ten bytes read four at a time give 4, 4, 2 and then 0; pos_ never passes the end, so the
// subtraction cannot wrap.
Result<std::size_t> StringBodyReader::Read(char* buf, std::size_t size) {
  std::size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

namespace {

class NoBody final : public BodyReader {
 public:
  Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
};

}  // namespace

BodyReader& Request::EmptyBody() {
  // One instance serves all requests, which works because it holds no state.
  static NoBody none;
  return none;
}

Result<std::string> Request::ReadAll(std::size_t limit) {
  std::string out;
  // A declared length over the limit is refused before any byte is read; the check in the loop is
  // still needed for a body without a declared length. Exactly `limit` bytes pass.
  if (content_length && *content_length > limit) return Fail(kBodyTooLarge);
  char buf[16384];
  for (;;) {
    PX_ASSIGN_OR_RETURN(std::size_t n, Body().Read(buf, sizeof buf));
    if (n == 0) return out;
    if (out.size() + n > limit) return Fail(kBodyTooLarge);
    out.append(buf, n);
  }
}

int StatusForKind(Kind kind) {
  switch (kind) {
    case Kind::kInvalid: return 400;
    case Kind::kUnauthenticated: return 401;
    case Kind::kPermission: return 403;
    case Kind::kNotFound: return 404;
    case Kind::kConflict: return 409;
    case Kind::kTooMany: return 429;
    case Kind::kCanceled: return 499;
    case Kind::kUnavailable: return 503;
    case Kind::kDeadline: return 504;
    // An error without a kind counts as the server's own failure.
    case Kind::kNone:
    case Kind::kInternal: return 500;
  }
  // Reached only by a value outside the enumerators; with no default case above, compilers can
  // warn when a new Kind is not handled.
  return 500;
}

int StatusForError(const Error& err) { return StatusForKind(KindOf(err)); }

// The views point at literals and stay valid for the whole run; a code not listed gives an empty
// text, so callers must cope with that.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

// The "/" put in front makes the path absolute even if the caller's was not. "/docs/" loses its
// slash in Clean and gets it back here, and FileServer relies on that slash to tell a folder
// request from a file request.
std::string CleanPath(std::string_view path) {
  std::string out = pellix::path::Clean("/" + std::string(path));
  // A trailing "/" (or a final "." or "..") names a folder: keep the slash.
  if (out != "/" && (path.ends_with('/') || path.ends_with("/.") || path.ends_with("/.."))) out += '/';
  return out;
}

// The headers have to be set before WriteHeader sends them. nosniff stops browsers from guessing
// another type from the text, and a failed Write is dropped because the status is already out.
void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

}  // namespace pellix::http
