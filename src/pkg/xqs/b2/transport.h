// The HTTP exchanges of the object-store client on libcurl: request bodies streamed from
// a seekable source, response bodies handed to the caller as a reader while they arrive
// (a transfer thread fills a bounded buffer, so memory does not grow with the object),
// connections shared between exchanges, and every exchange reported to the run's
// traffic tracing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqs::b2 {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // full URL, query already encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                  // used when body_reader is null
  ReadSeeker* body_reader = nullptr;  // read from its current position
  std::int64_t body_size = -1;        // bytes to send from body_reader
};

// Required: none (tuning values, each with its default).
struct TransportOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // Limit of one exchange from start to the end of the answer; 0: none but the context's.
  std::chrono::milliseconds total_timeout{0};
  // Time to wait for the answer's headers; 0: none.
  std::chrono::milliseconds header_timeout{0};
  long max_idle_per_host = 20;
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int Status() const = 0;
  // Header value by lower-cased name ("" when absent).
  virtual std::string Header(std::string_view lower_name) const = 0;
  virtual const std::multimap<std::string, std::string>& Headers() const = 0;
  // The body as it arrives.
  virtual Reader& Body() = 0;
  // Reads the rest of the body, at most `limit` bytes (more is an error).
  [[nodiscard]] virtual pellix::Result<std::string> ReadAll(std::int64_t limit) = 0;
  // Stops the transfer; idempotent.
  virtual void Close() = 0;
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and returns once the answer's headers arrived. A failure before an
  // answer is a NetFault error (or the context's error when it ended).
  [[nodiscard]] pellix::Result<std::unique_ptr<HttpResponse>> Open(const pellix::Context& ctx, const HttpRequest& req);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Percent-encoding of a URI component as the S3 signature wants it (unreserved kept;
// '/' kept when keep_slash).
std::string URIEncode(std::string_view s, bool keep_slash);

}  // namespace tavix::xqs::b2
