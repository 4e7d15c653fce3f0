// Test helpers: an in-memory response recorder, request builders, and a small
// blocking HTTP client (libcurl) for tests that talk to a real listener.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pellix/http/http.h"

namespace pellix::http::httptest {

// Records what a handler writes.
class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  bool HeaderWritten() const override { return code_ != 0; }
  int StatusCode() const override { return code_; }

  // The status a client would see (200 when only a body was written).
  int code() const { return code_ == 0 ? 200 : code_; }
  const std::string& body() const { return body_; }
  // The headers as they were when the status was written.
  const Headers& sent_headers() const { return sent_; }

 private:
  Headers header_;
  Headers sent_;
  int code_ = 0;
  std::string body_;
};

// A request for `target` ("/a/b?x=1") with an in-memory body.
Request NewRequest(std::string method, std::string target, std::string body = "");

struct ClientResponse {
  long status = 0;
  Headers headers;
  std::string body;
};

struct ClientOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;  // send the body without a declared length
  // Generous: a test holds on a machine many times slower than a quiet one.
  std::chrono::milliseconds timeout{60000};
  bool insecure_tls = false;  // accept any server certificate
  std::string ca_file;        // trust this certificate file
  // A client certificate and its key (PEM files) to show when the server asks; none when empty.
  std::string cert_file;
  std::string key_file;
};

// One request; fails on transport errors (connection refused, time-out).
[[nodiscard]] Result<ClientResponse> Do(const std::string& method, const std::string& url, const ClientOptions& opts = {});

}  // namespace pellix::http::httptest
