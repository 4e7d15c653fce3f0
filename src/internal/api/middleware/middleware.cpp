#include "internal/api/middleware/middleware.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "internal/api/middleware/writer.h"
#include "pellix/logger/redact/redact.h"
#include "pkg/httpext/httpext.h"

namespace tavix::api::middleware {

using pellix::http::Handler;
using pellix::http::Headers;
using pellix::http::Request;
using pellix::http::ResponseWriter;

namespace {

// Records the status and warns about repeated status writes.
class StatusWriter final : public WrappedWriter {
 public:
  StatusWriter(ResponseWriter& inner, std::string api_path, const pellix::logger::LoggerPtr& log)
      : WrappedWriter(inner), api_path_(std::move(api_path)), log_(log) {}
  void WriteHeader(int status) override {
    if (written_) {
      log_->Warn("multiple WriteHeader calls detected for API: {}\n", api_path_);
      return;
    }
    written_ = true;
    status_ = status;
    WrappedWriter::WriteHeader(status);
  }
  int status() const { return status_; }

 private:
  std::string api_path_;
  const pellix::logger::LoggerPtr& log_;
  bool written_ = false;
  int status_ = 200;
};

}  // namespace

pellix::http::Middleware RequestLoggerMiddleware(pellix::logger::LoggerPtr http_log,
                                                 std::shared_ptr<tavix::log::StructuredLogger> request_log) {
  return [http_log, request_log](Handler next) -> Handler {
    return [http_log, request_log, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string path = r.path;
      // Query values of secret names (tokens, keys) never reach the request log.
      if (!r.raw_query.empty()) path += "?" + pellix::logger::redact::Query(r.raw_query);
      pellix::Context entry_ctx = r.ctx;
      StatusWriter sw(w, path, http_log);
      auto wall = pellix::logger::Now();
      auto start = std::chrono::steady_clock::now();
      next(sw, r);
      auto elapsed = std::chrono::steady_clock::now() - start;
      if (!request_log->Enabled(pellix::logger::Level::kInfo)) return;
      auto ua = httpext::ParseUserAgent(httpext::MakeUserAgentMap(r.headers));
      int status = sw.StatusCode() != 0 ? sw.StatusCode() : sw.status();
      request_log->InfoFields(&entry_ctx, path,
                              {{"requestTime", tavix::log::RFC3339Nano(wall)},
                               {"method", r.method},
                               {"duration", pellix::http::DurationText(elapsed)},
                               {"ip", r.headers.Get("X-Forwarded-For")},
                               {"qxConnType", r.headers.Get("X-QX-Connection-Type")},
                               {"client", ua.Client()},
                               {"platform", ua.Platform()},
                               {"status", std::int64_t{status}}});
    };
  };
}

Handler RequestIDMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    unsigned char b[4] = {0, 0, 0, 0};
    (void)RAND_bytes(b, sizeof b);
    r.ctx = pellix::WithValue(r.ctx, tavix::log::kRequestIDKey,
                              fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]));
    next(w, r);
  };
}

Handler CloseConnAfterBody(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    bool bodiless = r.content_length && *r.content_length == 0 &&
                    (r.method == "GET" || r.method == "HEAD" || r.method == "DELETE" || r.method == "OPTIONS");
    if (!bodiless) w.Header().Set("Connection", "close");
    next(w, r);
  };
}

}  // namespace tavix::api::middleware
