// Test support of the Graph client: a local HTTP stand-in of Graph and of the identity
// platform (the toolkit's test server on a free port), a client aimed at it, and a retry
// policy that takes every decision of the default one but waits no time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pellix/restclient/test_server.h"
#include "pkg/protect/msgraph/client.h"

namespace tavix::msgraph::testing {

using pellix::restclient::testing::RawRequest;
using pellix::restclient::testing::Reply;
using pellix::restclient::testing::TestServer;

inline std::string JSONReply(int status, std::string_view body,
                             std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\nContent-Type: application/json\r\n",
                                status, body.size());
  for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
  return out + "\r\n" + std::string(body);
}

// The default policy's decisions, without the waits; the delays asked for are kept.
class NoWaitRetryPolicy final : public RetryPolicy {
 public:
  Decision Retry(const HttpResponse* response, const pellix::Error* err, int attempt,
                 Duration elapsed) const override {
    Decision d = DefaultRetryPolicy().Retry(response, err, attempt, elapsed);
    std::lock_guard lock(mu_);
    delays_.push_back(d.delay);
    d.delay = Duration(0);
    return d;
  }
  std::vector<Duration> delays() const {
    std::lock_guard lock(mu_);
    return delays_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Duration> delays_;
};

inline const pellix::Context& Bg() {
  static const pellix::Context ctx = pellix::Context::Background();
  return ctx;
}

// The path of a request target, without its query.
inline std::string PathOf(const RawRequest& r) { return r.target.substr(0, r.target.find('?')); }
inline std::string QueryOf(const RawRequest& r) {
  const auto q = r.target.find('?');
  return q == std::string::npos ? "" : r.target.substr(q + 1);
}

// A server answering with `handler`, and the endpoints that point at it.
struct FakeGraph {
  explicit FakeGraph(TestServer::Handler handler) : server(std::move(handler)) {
    endpoints.graph_root = server.URL();
    endpoints.identity_root = server.URL();
  }
  // A client with a fixed bearer token and no retries.
  Client NewBearerClient(std::string token = "tok") const {
    Client c = NewClient(endpoints);
    c.SetAuthProvider(NewBearerTokenAuthProvider(std::move(token)));
    return c;
  }
  TestServer server;
  Endpoints endpoints;
};

}  // namespace tavix::msgraph::testing
