#include "internal/api/middleware/middleware.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>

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
  StatusWriter(ResponseWriter& inner, std::string_view api_path, const pellix::logger::LoggerPtr& log)
      : WrappedWriter(inner), api_path_(api_path), log_(log) {}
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
  std::string_view api_path_;
  const pellix::logger::LoggerPtr& log_;
  bool written_ = false;
  int status_ = 200;
};

}  // namespace

pellix::http::Middleware RequestLoggerMiddleware(pellix::logger::LoggerPtr http_log,
                                                 std::shared_ptr<tavix::log::StructuredLogger> request_log) {
  return [http_log, request_log](Handler next) -> Handler {
    return [http_log, request_log, next = std::move(next)](ResponseWriter& w, Request& r) {
      // The path as it came (handlers may rewrite r.path), kept on the stack when short;
      // query values of secret names (tokens, keys) never reach the request log.
      char kept[128];
      std::string long_path;
      std::string_view path;
      if (r.raw_query.empty() && r.path.size() <= sizeof kept) {
        path = std::string_view(kept, static_cast<std::size_t>(std::copy(r.path.begin(), r.path.end(), kept) - kept));
      } else {
        long_path = r.path;
        if (!r.raw_query.empty()) {
          long_path += '?';
          long_path += pellix::logger::redact::Query(r.raw_query);
        }
        path = long_path;
      }
      pellix::Context entry_ctx = r.ctx;
      StatusWriter sw(w, path, http_log);
      auto wall = pellix::logger::Now();
      auto start = std::chrono::steady_clock::now();
      next(sw, r);
      auto elapsed = std::chrono::steady_clock::now() - start;
      if (!request_log->Enabled(pellix::logger::Level::kInfo)) return;
      auto ua = httpext::ParseUserAgent(r.headers);
      int status = sw.StatusCode() != 0 ? sw.StatusCode() : sw.status();
      const std::string duration = pellix::http::DurationText(elapsed);
      const std::string ip = r.headers.Get("X-Forwarded-For");
      const std::string conn_type = r.headers.Get("X-QX-Connection-Type");
      request_log->InfoFields(&entry_ctx, path,
                              {{"requestTime", wall},
                               {"method", r.method},
                               {"duration", duration},
                               {"ip", ip},
                               {"qxConnType", conn_type},
                               {"client", ua.Client()},
                               {"platform", ua.Platform()},
                               {"status", std::int64_t{status}}});
    };
  };
}

namespace {

// Eight hexadecimal digits from the system's random source, which each thread draws
// from 4 KiB at a time (a draw per request cost more than the rest of the id's work).
std::string NewRequestID() {
  // Held on the heap: only threads that serve requests pay for it (each thread's
  // thread-local block is set up whole when the thread starts).
  thread_local const auto held = std::make_unique<std::array<unsigned char, 4096>>();
  thread_local std::size_t used = held->size();
  auto& pool = *held;
  if (used + 4 > pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) pool.fill(0);
    used = 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(8, '0');
  for (int i = 0; i < 4; ++i) {
    const unsigned char b = pool[used + i];
    pool[used + i] = 0;  // handed out once
    id[2 * i] = kHex[b >> 4];
    id[2 * i + 1] = kHex[b & 0xf];
  }
  used += 4;
  return id;
}

}  // namespace

Handler RequestIDMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    r.ctx = pellix::WithValue(r.ctx, tavix::log::kRequestIDKey, NewRequestID());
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
