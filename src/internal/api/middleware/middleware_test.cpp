#include "internal/api/middleware/middleware.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "pellix/http/httptest/httptest.h"

namespace tavix::api::middleware {
namespace {

using pellix::http::Request;
using pellix::http::ResponseWriter;
using pellix::http::httptest::NewRequest;
using pellix::http::httptest::ResponseRecorder;

TEST(RequestLogger, OneLinePerRequestWithStatusAndRedactedQuery) {
  auto out = std::make_shared<pellix::logger::MemoryWriter>();
  auto shttp = std::make_shared<tavix::log::StructuredLogger>(tavix::log::Config{.level = "info", .field_map = {{"msg", "path"}}},
                                                              out, "shttp");
  auto warn = std::make_shared<pellix::logger::MemoryWriter>();
  auto mw = RequestLoggerMiddleware(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, warn), shttp);
  auto h = RequestIDMiddleware(mw([](ResponseWriter& w, Request&) {
    w.WriteHeader(404);
    w.WriteHeader(200);
    (void)w.Write("x");
  }));
  Request r = NewRequest("GET", "/api/files?token=abc&sort=name");
  r.headers.Set("User-Agent", "Mozilla/5.0 (Windows NT 10.0) Chrome/120");
  r.headers.Set("X-Forwarded-For", "10.0.0.9");
  ResponseRecorder w;
  h(w, r);
  ASSERT_EQ(out->Lines().size(), 1u);
  auto line = boost::json::parse(out->Lines()[0]).as_object();
  EXPECT_EQ(line.at("status"), 404);
  EXPECT_EQ(line.at("method"), "GET");
  EXPECT_EQ(line.at("client"), "chrome");
  EXPECT_EQ(line.at("platform"), "Windows");
  EXPECT_EQ(line.at("ip"), "10.0.0.9");
  EXPECT_EQ(line.at("topic"), "shttp");
  std::string path(line.at("path").as_string());
  EXPECT_EQ(path.find("abc"), std::string::npos) << path;
  EXPECT_NE(path.find("sort=name"), std::string::npos) << path;
  EXPECT_EQ(warn->Lines().size(), 1u);
  EXPECT_EQ(w.code(), 404);
}

// The exact bytes of request-log lines: what readers of the file parse. The duration and
// the request id vary from run to run and are masked.
TEST(RequestLogger, LinesKeepTheirExactBytes) {
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<int> statuses;  // written by the handler, in order
    std::string line;
  } cases[] = {
      {"GET", "/api/files?token=abc&sort=name",
       {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0) Chrome/120"}, {"X-Forwarded-For", "10.0.0.9"}},
       {404, 200},
       R"({"client":"chrome","duration":"D","ip":"10.0.0.9","level":"info","method":"GET",)"
       R"("path":"/api/files?token=REDACTED&sort=name","platform":"Windows","qxConnType":"","requestID":"R",)"
       R"("requestTime":"2026-03-01T08:00:00.25Z","status":404,"time":"2026-03-01T08:00:00.25Z","topic":"shttp"})"},
      {"GET", "/api/sys/healthcheck", {}, {},
       R"({"client":"others","duration":"D","ip":"","level":"info","method":"GET","path":"/api/sys/healthcheck",)"
       R"("platform":"Others","qxConnType":"","requestID":"R","requestTime":"2026-03-01T08:00:00.25Z","status":200,)"
       R"("time":"2026-03-01T08:00:00.25Z","topic":"shttp"})"},
      {"POST", "/api/x",
       {{"sec-ch-ua", R"("Microsoft Edge";v="120")"},
        {"X-User-Agent", "Mozilla/5.0 (Android 14) Chrome/120"},
        {"X-QX-Connection-Type", "relay"},
        {"x-forwarded-for", "a\"b\x01\t"}},
       {201},
       R"({"client":"edge","duration":"D","ip":"a\"b\u0001\t","level":"info","method":"POST","path":"/api/x",)"
       R"("platform":"Android","qxConnType":"relay","requestID":"R","requestTime":"2026-03-01T08:00:00.25Z",)"
       R"("status":201,"time":"2026-03-01T08:00:00.25Z","topic":"shttp"})"},
  };
  pellix::logger::SetClockForTesting([] {
    return std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) +
                                                 std::chrono::hours(8) + std::chrono::milliseconds(250));
  });
  for (const auto& c : cases) {
    auto out = std::make_shared<pellix::logger::MemoryWriter>();
    auto shttp = std::make_shared<tavix::log::StructuredLogger>(
        tavix::log::Config{.level = "info", .field_map = {{"msg", "path"}}}, out, "shttp");
    auto mw = RequestLoggerMiddleware(pellix::logger::Discard(), shttp);
    auto h = RequestIDMiddleware(mw([&](ResponseWriter& w, Request& r) {
      r.path = "/rewritten";  // the line keeps the path as it came
      for (int status : c.statuses) w.WriteHeader(status);
    }));
    Request r = NewRequest(c.method, c.target);
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    ResponseRecorder w;
    h(w, r);
    ASSERT_EQ(out->Lines().size(), 1u) << c.target;
    std::string line = out->Lines()[0];
    line = std::regex_replace(line, std::regex(R"re("duration":"[0-9.]+(ns|µs|ms|s)")re"), R"("duration":"D")");
    line = std::regex_replace(line, std::regex(R"("requestID":"[0-9a-f]{8}")"), R"("requestID":"R")");
    EXPECT_EQ(line, c.line + "\n") << c.target;
  }
  pellix::logger::SetClockForTesting(nullptr);
}

// Ids are drawn from a per-thread pool of random bytes: two threads, and a thread past
// its pool's refill, still get ids of their own.
TEST(RequestID, EightHexDigitsPerRequest) {
  constexpr int kThreads = 2, kPerThread = 1500;
  std::vector<std::string> ids[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ids, t] {
        auto h = RequestIDMiddleware([&](ResponseWriter&, Request& r) {
          ids[t].push_back(*r.ctx.Value(tavix::log::kRequestIDKey));
        });
        for (int i = 0; i < kPerThread; ++i) {
          Request r = NewRequest("GET", "/");
          ResponseRecorder w;
          h(w, r);
        }
      });
    }
  }
  std::set<std::string> distinct;
  for (const auto& list : ids) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kPerThread));
    for (const auto& id : list) {
      EXPECT_EQ(id.size(), 8u) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      distinct.insert(id);
    }
  }
  // 32 random bits: a handful of repeats at most among 3,000 ids.
  EXPECT_GT(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread - 10));
}

TEST(CloseConnAfterBody, OnlyBodilessReadsKeepTheConnection) {
  struct Case {
    std::string method;
    std::optional<std::uint64_t> length;
    bool close;
  } cases[] = {{"GET", 0, false}, {"POST", 0, true}, {"GET", 5, true}, {"PUT", std::nullopt, true}, {"DELETE", 0, false}};
  auto h = CloseConnAfterBody([](ResponseWriter& w, Request&) { w.WriteHeader(200); });
  for (const auto& c : cases) {
    Request r = NewRequest(c.method, "/");
    r.content_length = c.length;
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.sent_headers().Get("Connection") == "close", c.close) << c.method;
  }
}

}  // namespace
}  // namespace tavix::api::middleware
