// The project's own HTTP request, response and handler types.
//
// Handlers, routers and middlewares work on these; only the server's connection code
// knows the wire (Beast). Bodies stream: a request body is pulled through Request::Body(),
// a response is written through ResponseWriter, including files (sendfile where the
// connection allows it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

using ssl_st = struct ssl_st;

namespace pellix::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty.
  std::string Get(std::string_view name) const { return std::string(GetView(name)); }
  // The same without a copy: valid until the headers change.
  std::string_view GetView(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  // Names with the values of each, in order of first appearance.
  std::vector<std::pair<std::string, std::vector<std::string>>> Grouped() const;

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// A request body the handler pulls from. Read returns 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  [[nodiscard]] virtual Result<std::size_t> Read(char* buf, std::size_t size) = 0;
};

// A body held in memory (tests, the body trace, bodies already read).
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t size) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

inline constexpr Sentinel kBodyTooLarge{"http: request body too large", Kind::kInvalid};

class Request {
 public:
  std::string method;
  std::string target;     // as sent: path and query, still escaped
  std::string path;       // percent-decoded path
  std::string raw_path;   // escaped path
  std::string raw_query;  // text after "?", still escaped
  int version = 11;       // 10 or 11
  Headers headers;
  std::string host;
  // Declared body length; nullopt when unknown (chunked).
  std::optional<std::uint64_t> content_length = 0;
  std::string remote_addr;  // "ip:port" ("[ip]:port" for IPv6)
  std::string remote_ip;
  bool tls = false;
  // The certificate the TLS client showed (DER), on a listener that asks for one; empty
  // when it showed none. It is not verified: whoever reads it decides what it proves.
  std::string tls_peer_certificate;
  // The variables of the matched route template.
  std::map<std::string, std::string> vars;
  // Cancelled when the server gives up on the request (shutdown grace passed).
  Context ctx = Context::Background();

  BodyReader& Body() { return body_ ? *body_ : EmptyBody(); }
  void SetBody(std::unique_ptr<BodyReader> body) { body_ = std::move(body); }
  // Reads the whole body; fails with kBodyTooLarge past `limit` bytes.
  [[nodiscard]] Result<std::string> ReadAll(std::size_t limit);

 private:
  // The body of a request that was given none: it ends at once (and holds no state, so
  // one serves every request).
  static BodyReader& EmptyBody();
  std::unique_ptr<BodyReader> body_;
};

// A connection a handler has taken over (a websocket upgrade): the caller owns `fd` (a
// blocking socket) and reads `buffered` (bytes the client already sent after the request)
// before the socket. The server counts the connection against its caps for as long as
// `hold` (or a copy of it) is kept: keep it with the socket and drop it at the close.
// On a TLS connection `tls` is the OpenSSL session that goes on over the socket (its
// handshake done, `buffered` already decrypted); the caller frees it.
struct HijackedConn {
  int fd = -1;
  std::string buffered;
  std::shared_ptr<void> hold;
  ssl_st* tls = nullptr;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the status is written have no effect.
  virtual Headers& Header() = 0;
  // Sends the status (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, with status 200 when none was written.
  [[nodiscard]] virtual Status Write(std::string_view data) = 0;
  // Writes `parts` one after another as body bytes, as a Write of each would; a writer
  // may send them from where they lie, gathered, instead of joining them first. A body
  // of a declared Content-Length written whole in one call may leave at once, the
  // headers with it.
  [[nodiscard]] virtual Status WriteParts(std::span<const std::string_view> parts) {
    for (const auto& part : parts) {
      if (auto st = Write(part); !st) return st;
    }
    return Ok();
  }
  // Writes `length` bytes of the open file `fd` from `offset` as body bytes.
  [[nodiscard]] virtual Status WriteFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;
  virtual bool HeaderWritten() const = 0;
  // Takes the connection over: the server writes nothing more and forgets it. Only
  // before anything was written.
  [[nodiscard]] Result<HijackedConn> Hijack() { return HijackFor({}); }
  // The same for `owner` (the user the connection serves; empty for none): a server may
  // cap the taken-over connections of one owner, and of all, and then refuses with an
  // error of Kind::kTooMany, leaving the request to be answered.
  [[nodiscard]] virtual Result<HijackedConn> HijackFor(std::string_view owner) {
    (void)owner;
    return Failf("webserver doesn't support hijacking");
  }
  // The status written, 0 before any.
  virtual int StatusCode() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The reason phrase of a status ("Not Found"), empty for unknown codes.
std::string_view StatusText(int status);

// The one table from an error's kind to the HTTP status that answers it: invalid 400,
// unauthenticated 401, permission 403, not found 404, conflict 409, too many 429,
// canceled 499 (the client went away), unavailable 503, deadline 504, and internal or
// no kind 500.
[[nodiscard]] int StatusForKind(Kind kind);
// StatusForKind(KindOf(err)).
[[nodiscard]] int StatusForError(const Error& err);

// The path with "." and ".." segments resolved and repeated "/" folded, always rooted:
// "/a/../../b//c/" gives "/b/c/" (a trailing "/" is kept).
std::string CleanPath(std::string_view path);

// Compiles an ECMAScript pattern. Every pattern of the HTTP packages is compiled here:
// g++ 12 warns falsely inside the regex compiler, and the warning is silenced in one place.
[[nodiscard]] Result<std::regex> CompileRegex(std::string_view pattern, bool optimize = false);

// A duration as "1.5ms", "850µs", "2.5s", "1m30s", "1h2m3.5s".
std::string DurationText(std::chrono::nanoseconds d);

// Serves the files under `root` for GET and HEAD: the request path is cleaned and opened
// beneath the root (links that leave it are refused); a folder serves its index.html.
Handler FileServer(std::string root);

// Answers with a short plain-text body ("404 page not found").
void PlainError(ResponseWriter& w, int status, std::string_view text);

}  // namespace pellix::http
