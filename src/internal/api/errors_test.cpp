#include "internal/api/errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/outage.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/context.h"

namespace tavix::api {
namespace {

namespace logger = pellix::logger;

// The error log's copy: every entry of the levels error, fatal and panic.
class ErrorLogCopy final : public logger::Hook {
 public:
  std::vector<logger::Level> Levels() const override {
    return {logger::Level::kError, logger::Level::kFatal, logger::Level::kPanic};
  }
  pellix::Status Fire(const logger::Entry& entry) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(entry.message);
    return pellix::Ok();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A refusal of the client's request is written to the topic's log below error level, so
// the error log holds only what failed in the daemon; the answer is the same either way.
TEST(Aborter, OnlyTheDaemonsFailuresReachTheErrorLog) {
  auto topic = std::make_shared<logger::MemoryWriter>();
  auto log = logger::NewWithWriter(logger::Level::kInfo, topic);
  auto errors = std::make_shared<ErrorLogCopy>();
  log->AddHook(errors);
  const Aborter f(log);
  struct Case {
    std::string name;
    int status;
    bool coded;
    bool in_error_log;
  } cases[] = {
      {"bad request", 400, false, false}, {"no permission", 403, true, false}, {"not found", 404, false, false},
      {"conflict", 409, true, false},     {"internal", 500, false, true},      {"unavailable", 503, true, true},
  };
  for (const auto& c : cases) {
    auto r = pellix::http::httptest::NewRequest("GET", "/api/v2/x/" + std::to_string(c.status));
    pellix::http::httptest::ResponseRecorder w;
    tree::Context ctx(w, r);
    const pellix::Error cause("cause " + c.name);
    const auto before = errors->Lines().size();
    if (c.coded) {
      f.AbortWithErrorCode(ctx, c.status, "E_X", c.name, &cause);
    } else {
      f.AbortWithError(ctx, c.status, c.name, &cause);
    }
    EXPECT_EQ(w.code(), c.status) << c.name;
    EXPECT_EQ(errors->Lines().size(), before + (c.in_error_log ? 1 : 0)) << c.name;
    // The topic's own log keeps every abort with its cause.
    const auto lines = topic->Lines();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_NE(lines.back().find("cause " + c.name), std::string::npos) << lines.back();
  }
}

// A failure whose cause is a service that is away (the database lost, the core service
// gone) is answered 503 with the error body, whichever abort a handler chose; one whose
// cause is ours stays 500, and a refusal keeps its status.
TEST(Aborter, AServiceAwayIsUnavailableNotAnInternalError) {
  const Aborter f(logger::Discard());
  const pellix::Error away = pellix::Wrap(pellix::Error(pellix::Kind::kUnavailable, "database connection lost"), "query drives");
  const pellix::Error ours("disk on fire");
  struct Case {
    std::string name;
    int status;
    const pellix::Error* cause;
    int want;
    std::string body;
  } cases[] = {
      {"internal, away", 500, &away, 503, R"({"err":{"msg":"Service Unavailable","code":"ErrServiceUnavailable"}})"},
      {"plain, away", 500, &away, 503, R"({"err":{"msg":"get drive failed","code":"ErrServiceUnavailable"}})"},
      {"coded, away", 500, &away, 503, R"({"err":{"msg":"Internal Server Error","code":"E_UNKNOWN"}})"},
      {"internal, ours", 500, &ours, 500, R"({"err":{"msg":"Internal Server Error","code":"ErrInternalServerError"}})"},
      {"refusal, away", 404, &away, 404, R"({"err":{"msg":"Not Found","code":"ErrNotFound"}})"},
  };
  for (const auto& c : cases) {
    auto r = pellix::http::httptest::NewRequest("GET", "/api/v2/drives");
    pellix::http::httptest::ResponseRecorder w;
    tree::Context ctx(w, r);
    if (c.name.starts_with("plain")) {
      f.AbortWithError(ctx, c.status, "get drive failed", c.cause);
    } else if (c.name.starts_with("coded")) {
      f.AbortWithErrorCode(ctx, c.status, "E_UNKNOWN", "Internal Server Error", c.cause);
    } else {
      f.AbortWithInternalError(ctx, c.status, "get drive failed", c.cause);
    }
    EXPECT_EQ(w.code(), c.want) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
  }
}

// While the service every request needs is away (the probe says so), a failure of ours
// is unavailable whatever its cause says, on the daemon's router and the legacy one; a
// refusal keeps its status, and once the service is back a failure is ours again.
TEST(Aborter, WhileTheServiceIsAwayAFailureOfOursIsUnavailable) {
  const Aborter f(logger::Discard());
  std::atomic<bool> away{true};
  SetServiceAway([&] { return away.load(); });
  // The probe is the process's: it is unset however this test ends, so that no later test
  // of the program reads it (nor the flag it holds by reference).
  struct Unset {
    ~Unset() { SetServiceAway(nullptr); }
  } unset;
  const pellix::Error cause("internal error");
  auto answer = [&](int status) {
    auto r = pellix::http::httptest::NewRequest("GET", "/api/v2/drives");
    pellix::http::httptest::ResponseRecorder w;
    tree::Context ctx(w, r);
    f.AbortWithInternalError(ctx, status, "list drives", &cause);
    return w.code();
  };
  auto legacy = [&] {
    auto r = pellix::http::httptest::NewRequest("GET", "/api/v1/shared");
    pellix::http::httptest::ResponseRecorder w;
    pellix::http::router::Context ctx(r, w);
    LegacyInternalError(ctx, cause);
    return std::pair{w.code(), w.body()};
  };
  EXPECT_EQ(answer(500), 503);
  EXPECT_EQ(answer(404), 404);
  {
    auto r = pellix::http::httptest::NewRequest("GET", "/api/v1/file-sharing/settings");
    pellix::http::httptest::ResponseRecorder w;
    tree::Context ctx(w, r);
    GinError(ctx, 500, "Internal Server Error");
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(w.body(), R"({"err":{"msg":"Service Unavailable","code":"ErrServiceUnavailable"}})");
  }
  EXPECT_EQ(legacy().first, 503);
  away = false;
  EXPECT_EQ(answer(500), 500);
  EXPECT_EQ(legacy(), (std::pair<int, std::string>{500, R"({"err":{"msg":"Internal Server Error","data":[],"metadata":{"error":"internal error"}},"type":"single","data":null})"}));
}

// A handler that logs why it failed after an answer whose status depends on the error
// writes the line at the answer's level: a 4xx refusal below error, a failure of ours
// (5xx, or no answer at all) into the error log.
TEST(LogAnswered, WritesAtTheLevelOfTheAnswerGiven) {
  auto topic = std::make_shared<logger::MemoryWriter>();
  auto log = logger::NewWithWriter(logger::Level::kInfo, topic);
  auto errors = std::make_shared<ErrorLogCopy>();
  log->AddHook(errors);
  struct Case {
    int status;  // 0: nothing answered
    bool in_error_log;
  } cases[] = {{400, false}, {403, false}, {404, false}, {409, false}, {413, false},
               {500, true},  {502, true},  {503, true},  {0, true}};
  for (const auto& c : cases) {
    pellix::http::httptest::ResponseRecorder w;
    if (c.status != 0) w.WriteHeader(c.status);
    const auto before = errors->Lines().size();
    const auto lines = topic->Lines().size();
    LogAnswered(*log, w, "answered {}: {}", c.status, "why");
    EXPECT_EQ(errors->Lines().size(), before + (c.in_error_log ? 1 : 0)) << c.status;
    ASSERT_EQ(topic->Lines().size(), lines + 1) << c.status;
    EXPECT_NE(topic->Lines().back().find(fmt::format("answered {}: why", c.status)), std::string::npos)
        << topic->Lines().back();
  }
}

}  // namespace
}  // namespace tavix::api
