// A REST client on libcurl.
//
//   pellix::restclient::Client api({.base_url = "http://127.0.0.1:8080/api", .user_agent = "tavix/1.0"});
//   restclient::Request req{.method = "GET", .path = "/users"};
//   req.query.emplace_back("name", "alice");
//   PX_ASSIGN_OR_RETURN(auto resp, api.Do(ctx, std::move(req)));
//   if (!resp.Success()) ...;
//   PX_ASSIGN_OR_RETURN(auto doc, resp.Json());
//
// Every request has an overall time-out (30 s unless the client or the request sets
// another) and a connect time-out, and ends early when its context is cancelled or
// passes its deadline. TLS peers are always verified; the CA file or folder can be
// set. Requests are retried only when the client or the request asks for it.
// A client is safe to use from several threads at once; it keeps idle connections
// for reuse.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/http/http.h"

namespace pellix::restclient {

// The request never got an answer within its time-out.
inline constexpr Sentinel kTimeout{"request timed out", Kind::kDeadline};
// The answer's body passed the size limit.
inline constexpr Sentinel kBodyTooLarge{"response body too large", Kind::kUnavailable};
// The transport failed (connection refused, TLS failure, broken connection).
inline constexpr Sentinel kTransport{"transport error", Kind::kUnavailable};
// A header name or value would break the request (line breaks, NUL); nothing was sent.
inline constexpr Sentinel kInvalidHeader{"invalid header", Kind::kInvalid};

using Duration = std::chrono::milliseconds;

// Header fields in order; names compare case-insensitively (the server side's type).
using Headers = pellix::http::Headers;

// A request body read piece by piece (uploads never held whole in memory).
class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to buf.size() bytes; 0 means the end of the body.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// Where a streamed response body goes.
class Sink {
 public:
  virtual ~Sink() = default;
  // Called once for a successful (2xx) answer with its status and headers, before its
  // first body byte, or at its end when the body is empty (a relay sets its own headers
  // from them); a failure ends the transfer.
  virtual Status Begin(long status, const Headers& headers) {
    (void)status;
    (void)headers;
    return Ok();
  }
  virtual Status Write(std::string_view chunk) = 0;
};

using Query = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  // A path joined to the client's base URL, or an absolute "http(s)://" URL.
  // Callers build paths from EscapeSegment()ed parts.
  std::string path;
  Query query;
  Headers headers;
  // The body: bytes, or a reader (with its length when known; chunked otherwise).
  std::string body;
  Reader* body_reader = nullptr;
  std::optional<std::int64_t> body_size;
  // Streams a successful (2xx) answer's body to the sink instead of Response::body.
  // Other answers keep their body in Response::body (bounded by the size limit).
  Sink* sink = nullptr;
  // Overrides of the client's settings for this request.
  std::optional<Duration> timeout;
  std::optional<std::size_t> max_body_bytes;
  std::optional<int> retries;
  // The peer's public key must be this one ("sha256//<Base64 of the SHA-256 of its DER
  // SubjectPublicKeyInfo>"), whatever else is verified; the connection ends before any
  // byte is sent when it is not.
  std::string pinned_public_key;

  // Sets a JSON body and its content type.
  Request& Json(const boost::json::value& value);
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;

  bool Success() const { return status >= 200 && status < 300; }
  // The body parsed as JSON.
  Result<boost::json::value> Json() const;
};

// Answers a request in the process instead of sending it, given the request as the
// caller made it and the full URL it would go to: for tests and fuzz targets of what
// callers make of answers, without a server on another thread.
using Transport = std::function<Result<Response>(const Request& req, const std::string& url)>;

// Required: none (tuning values, each with its default).
struct Options {
  std::string base_url;
  // Sent as "User-Agent" unless a request sets its own.
  std::string user_agent;
  Headers default_headers;
  Duration timeout = std::chrono::seconds(30);
  Duration connect_timeout = std::chrono::seconds(10);
  // Limit of a body kept in memory; streamed bodies have none.
  std::size_t max_body_bytes = 64u << 20;
  // CA bundle file and CA folder for TLS verification (system defaults when empty).
  std::string ca_file;
  std::string ca_path;
  // Accept any certificate of the peer: only for peers that can have none a CA vouches
  // for (devices on the local network with their own self-made certificates).
  bool insecure_skip_verify = false;
  bool follow_redirects = false;
  // The proxy: unset takes the environment's (http_proxy, no_proxy, ...); "" goes direct.
  std::optional<std::string> proxy;
  // Extra attempts after a transport failure, a time-out, 429 or a 5xx answer.
  // Requests with a reader or a sink are never retried.
  int retries = 0;
  Duration retry_wait = std::chrono::milliseconds(500);
  // In place of the network when set; retries still apply, nothing else does.
  Transport transport;
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A copy of the current settings.
  Options options() const;
  // Changes a default header (owners add their own, e.g. an authorization).
  void SetDefaultHeader(std::string_view name, std::string value);
  // Changes the overall time-out of requests that set none.
  void SetTimeout(Duration timeout);

  // Sends the request. Any HTTP status is a response; failures to get one are errors
  // (kTimeout, kTransport, kBodyTooLarge, the context's own error, or the reader's or
  // sink's error).
  [[nodiscard]] Result<Response> Do(const Context& ctx, Request req) const;

  // The full URL a request is sent to (base URL, path and encoded query).
  std::string BuildURL(const Request& req) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Percent-encodes one path segment: everything but unreserved characters.
std::string EscapeSegment(std::string_view segment);
// Percent-encodes a query key or value ("application/x-www-form-urlencoded" style, %20 for space).
std::string EscapeQuery(std::string_view value);
// "k=v&k2=v2" from encoded pairs.
std::string EncodeQuery(const Query& query);

}  // namespace pellix::restclient
