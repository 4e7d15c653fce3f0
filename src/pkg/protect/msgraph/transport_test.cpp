/*
 * Exercises the Graph client's request path in two stages: first the pure helpers that build
 * addresses, path segments and header keys and the retry policy's decisions, then whole requests
 * sent through a client to a fake server. The policy tests call the policy directly with made-up
 * responses, errors, attempt numbers and elapsed times, so hours of throttling are checked without
 * waiting. The sending tests build a FakeGraph with a scripted handler, take a client from it,
 * execute a request and then read back what the server recorded. Most of them swap in a policy
 * that does not wait, so the count of recorded requests shows the retry decisions.
 */
#include "pkg/protect/msgraph/transport.h"

#include <atomic>
#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#include "pkg/protect/msgraph/drive.h"
#include "pkg/protect/msgraph/fake_graph_test.h"

namespace tavix::msgraph {
namespace {

using namespace std::chrono_literals;
using testing::FakeGraph;
using testing::JSONReply;
using testing::NoWaitRetryPolicy;
using testing::RawRequest;

// Pieces are joined with single slashes and the result is rooted, unless it begins with a full
// address. Dot segments are resolved as in a file path: "/a/./b//c/../d/" drops the ".", the
// doubled slash, "c/.." and the trailing slash, leaving "/a/b/d".
TEST(GraphJoinURLs, BuildsRootedCleanPaths) {
  EXPECT_EQ(JoinURLs({"https://graph.example/v1.0", "/users/x/drive"}), "https://graph.example/v1.0/users/x/drive");
  EXPECT_EQ(JoinURLs({"a", "b/", "/c"}), "/a/b/c");
  // A delta link must come through byte for byte: decoding or cleaning its query would change the
  // token, here the "%2F" inside it.
  EXPECT_EQ(JoinURLs({"https://graph.example/v1.0/users/delta?$deltatoken=a%2Fb&x=1"}),
            "https://graph.example/v1.0/users/delta?$deltatoken=a%2Fb&x=1");
  EXPECT_EQ(JoinURLs(std::vector<std::string>{}), "");
  EXPECT_EQ(JoinURLs({"/users", "u1", "/drive"}), "/users/u1/drive");
  EXPECT_EQ(JoinURLs({"/a/./b//c/../d/"}), "/a/b/d");
  EXPECT_EQ(JoinURLs({"users"}), "/users");
}

TEST(GraphJoinURLs, FullURLNeedsMoreThanTheScheme) {
  EXPECT_FALSE(IsFullURL("http://x"));  // 8 characters
  EXPECT_TRUE(IsFullURL("http://xy"));
  EXPECT_TRUE(IsFullURL("https://x"));
  EXPECT_FALSE(IsFullURL("ftp://example.com"));
  auto client = std::make_shared<HttpClient>(nullptr, "https://graph.example/v1.0", nullptr);
  // Too short to count as an address, the value is appended to the base like any path, and its
  // double slash survives the join.
  EXPECT_EQ(client->Resolve("http://x"), "https://graph.example/v1.0/http://x");
  EXPECT_EQ(client->Resolve("users"), "https://graph.example/v1.0/users");
  EXPECT_EQ(client->Resolve(""), "https://graph.example/v1.0");
  EXPECT_EQ(client->Clone({"/users", "u", "/drive"})->base_url(), "https://graph.example/v1.0/users/u/drive");
  // A full address as the first piece replaces the client's base instead of being appended to it;
  // the line above shows the relative case.
  EXPECT_EQ(client->Clone({"https://graph.example/beta", "/users", "u"})->base_url(), "https://graph.example/beta/users/u");
}

// Values made up of dots alone are encoded, since a bare ".." would be taken as a step up when the
// path is cleaned. Dots next to other characters, as in "a..b", are harmless to the path and stay.
// Non-ASCII text is encoded byte by byte, so one two-byte UTF-8 character becomes two escapes.
TEST(GraphEscapePathSegment, KeepsValuesInsideTheirSegment) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"AAMkAD-_x=", "AAMkAD-_x="},
      {"b!x1", "b!x1"},
      {"user@contoso.com", "user@contoso.com"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "%2E%2E%2E"},
      {"a..b", "a..b"},
      {"x?y#z", "x%3Fy%23z"},
      {"50%", "50%25"},
      {"a b\\c", "a%20b%5Cc"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
}

// The origin ends at the first "/" or "?", keeps the port, and is empty for a relative path.
TEST(GraphOriginOf, SchemeAndAuthorityLowerCased) {
  EXPECT_EQ(OriginOf("https://Graph.Example:8443/v1.0/users?x=1"), "https://graph.example:8443");
  EXPECT_EQ(OriginOf("http://127.0.0.1:5?a"), "http://127.0.0.1:5");
  // User info stays part of the origin, so this address compares equal neither to a.example nor to
  // b.example.
  EXPECT_EQ(OriginOf("http://a.example@b.example/x"), "http://a.example@b.example");
  EXPECT_EQ(OriginOf("/v1.0/users"), "");
}

TEST(GraphCanonicalHeaderKey, CapitalisesWords) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("CONSISTENCYLEVEL"), "Consistencylevel");
  EXPECT_EQ(CanonicalHeaderKey("x-anchormailbox"), "X-Anchormailbox");
  // A key with a space is not a valid header name and is returned unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

// ---- The policy's decisions ----

HttpResponse Answer(int status, Headers headers = {}, std::string body = "") {
  return HttpResponse(status, std::move(headers), std::move(body));
}

Headers RetryAfter(std::string value) {
  Headers h;
  h.Set("Retry-After", value);
  return h;
}

// Formats in UTC because the HTTP date forms are defined in GMT. The result has whole seconds, so
// a date made from a time with a fraction can lie up to a second off; callers compare with some
// slack.
std::string HTTPDate(std::chrono::system_clock::time_point t, const char* form) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, form, &tm);
  return buf;
}

// The server's wait is a lower bound, with random jitter of less than a quarter on top: 7s gives
// 7s up to, but not including, 8.75s. The loop repeats the draw 200 times because a single one
// could miss a wrong bound.
TEST(GraphDefaultRetryPolicy, ThrottlingFollowsRetryAfter) {
  DefaultRetryPolicy p;
  for (int i = 0; i < 200; ++i) {
    auto resp = Answer(429, RetryAfter("7"));
    auto d = p.Retry(&resp, nullptr, 3, 1min);
    ASSERT_TRUE(d.retry);
    EXPECT_GE(d.delay, 7s);
    EXPECT_LT(d.delay, 8750ms);
  }
  const auto now = std::chrono::system_clock::now();
  // Empty, zero, negative, unreadable and past values all count as no wait given, and the delay
  // falls back to the ordinary backoff, below 2s at attempt 0.
  for (const char* value : {"", "0", "-3", "soon", "Sun, 06 Nov 1994 08:49:37 GMT"}) {
    auto resp = Answer(429, RetryAfter(value));
    auto d = p.Retry(&resp, nullptr, 0, 1s);
    EXPECT_TRUE(d.retry) << value;
    EXPECT_LT(d.delay, 2s) << value;
  }
  auto bare = Answer(429);
  EXPECT_LT(p.Retry(&bare, nullptr, 0, 1s).delay, 2s);
  // The three date forms, 100 seconds ahead.
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    auto resp = Answer(429, RetryAfter(HTTPDate(now + 100s, form)));
    auto wait = DefaultRetryPolicy::RetryAfter(resp, now);
    ASSERT_TRUE(wait.has_value()) << form;
    EXPECT_GT(*wait, 98s) << form;
    EXPECT_LE(*wait, 101s) << form;
  }
  // A number of seconds no duration holds counts as absent.
  auto huge = Answer(429, RetryAfter("999999999999999999"));
  EXPECT_FALSE(DefaultRetryPolicy::RetryAfter(huge, now).has_value());
}

// Throttling is limited by elapsed time and not by attempts: attempt 5000 is still retried one
// second before the ten hours are up, while attempt 0 is refused once they are reached.
TEST(GraphDefaultRetryPolicy, ThrottlingStopsAfterTenHours) {
  DefaultRetryPolicy p;
  auto resp = Answer(429, RetryAfter("1"));
  EXPECT_TRUE(p.Retry(&resp, nullptr, 5000, 10h - 1s).retry);
  EXPECT_FALSE(p.Retry(&resp, nullptr, 0, 10h).retry);
}

// A requested wait longer than what is left of the ten-hour window is cut to the remainder. With
// 24 or 48 hours asked for, the delay is between 9 and 10 hours at the start and at most one
// minute when one minute remains.
TEST(GraphDefaultRetryPolicy, ThrottlingWaitEndsWithTheWindow) {
  DefaultRetryPolicy p;
  const auto now = std::chrono::system_clock::now();
  auto day = Answer(429, RetryAfter("86400"));
  auto date = Answer(429, RetryAfter(HTTPDate(now + 48h, "%a, %d %b %Y %H:%M:%S GMT")));
  for (auto* resp : {&day, &date}) {
    auto first = p.Retry(resp, nullptr, 0, 0s);
    EXPECT_TRUE(first.retry);
    EXPECT_LE(first.delay, 10h);
    EXPECT_GT(first.delay, 9h);
    auto late = p.Retry(resp, nullptr, 0, 10h - 1min);
    EXPECT_TRUE(late.retry);
    EXPECT_LE(late.delay, 1min);
  }
}

// Counts how many attempt numbers in a row, from 0, the policy accepts. For 503 it accepts 0 to 7
// and refuses 8, which makes 8 retries. The elapsed time is held at 1s, so the attempt number
// alone ends each loop. 501 gets no retry although it is a 5xx status.
TEST(GraphDefaultRetryPolicy, AttemptLimitsPerOutcome) {
  DefaultRetryPolicy p;
  struct Case {
    int status;
    int retries;
  };
  for (const Case c : {Case{503, 8}, Case{500, 8}, Case{502, 8}, Case{504, 8}, Case{423, 5}, Case{404, 0},
                       Case{501, 0}, Case{400, 0}, Case{401, 0}, Case{409, 0}}) {
    auto resp = Answer(c.status);
    int n = 0;
    while (p.Retry(&resp, nullptr, n, 1s).retry) ++n;
    EXPECT_EQ(n, c.retries) << c.status;
  }
  pellix::Error transport(pellix::restclient::kTransport);
  int n = 0;
  while (p.Retry(nullptr, &transport, n, 1s).retry) ++n;
  EXPECT_EQ(n, 5);
  // The cancellation is wrapped to show that the policy looks through the error chain and not just
  // at the outermost error.
  pellix::Error canceled = pellix::Wrap(pellix::Error(pellix::kCanceled), "request");
  EXPECT_FALSE(p.Retry(nullptr, &canceled, 0, 1s).retry);
}

// One error code in the body turns a 500, otherwise retried, into a final answer. The policy has
// to read the body to find it, and the caller must still get that body whole afterwards.
TEST(GraphDefaultRetryPolicy, PermanentServerErrorIsNotRetried) {
  DefaultRetryPolicy p;
  const std::string body = R"({"error":{"code":"ErrorMimeContentConversionFailed","message":"m"}})";
  auto permanent = Answer(500, {}, body);
  EXPECT_FALSE(p.Retry(&permanent, nullptr, 0, 1s).retry);
  EXPECT_EQ(permanent.Body(), body);
  auto other = Answer(500, {}, R"({"error":{"code":"generalException","message":"m"}})");
  EXPECT_TRUE(p.Retry(&other, nullptr, 0, 1s).retry);
}

// A failed token request reaches the policy as an error without a response, and its status is
// judged by other rules than a Graph answer's: 501 is retried here, 429 is not, and the limit is 5
// retries for every status accepted.
TEST(GraphDefaultRetryPolicy, FailedTokenRequestsByTheirStatus) {
  DefaultRetryPolicy p;
  for (int status : {423, 500, 501, 502, 503, 504}) {
    pellix::Error e = pellix::Wrap(ParseLoginErrorResponse(status, R"({"error":"temporarily_unavailable"})"),
                                   "apply auth failed");
    int n = 0;
    while (p.Retry(nullptr, &e, n, 1s).retry) ++n;
    EXPECT_EQ(n, 5) << status;
  }
  for (int status : {400, 401, 403, 429}) {
    pellix::Error e = ParseLoginErrorResponse(status, R"({"error":"invalid_client"})");
    EXPECT_FALSE(p.Retry(nullptr, &e, 0, 1s).retry) << status;
  }
}

// The bound doubles with each attempt until it meets the cap: 2s at attempt 0, 128s at attempt 6,
// cut to 90s. Attempts around 63 and far above check that the doubling does not overflow into a
// small or negative bound.
TEST(GraphDefaultRetryPolicy, BackoffBoundsSaturateAtTheCap) {
  for (int attempt : {6, 7, 40, 62, 63, 64, 1000, 100000}) {
    Duration highest{0};
    // The delay is drawn at random below the bound, so the highest of 300 draws stands in for the
    // bound itself.
    for (int i = 0; i < 300; ++i) {
      Duration d = DefaultRetryPolicy::BackoffDuration(2s, 90s, attempt);
      ASSERT_GE(d, 0s);
      ASSERT_LT(d, 90s) << attempt;
      highest = std::max(highest, d);
    }
    EXPECT_GT(highest, 80s) << attempt;  // the bound is the cap, not something smaller
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_LT(DefaultRetryPolicy::BackoffDuration(2s, 90s, 0), 2s);
    // One doubling of 5s gives 10s, still under the 20s cap.
    EXPECT_LT(DefaultRetryPolicy::BackoffDuration(5s, 20s, 1), 10s);
    auto locked = Answer(423);
    EXPECT_LT(DefaultRetryPolicy::CalculateDelay(&locked, 3), 20s);
    EXPECT_LT(DefaultRetryPolicy::CalculateDelay(nullptr, 0), 1s);
  }
}

// ---- Sending ----

TEST(GraphHttpTransport, RetriesAsThePolicySays) {
  struct Case {
    int status;
    std::size_t sent;
  };
  // The requests sent are the first one plus the policy's retries: 8 + 1 for 503, 5 + 1 for 423,
  // and a single one where no retry is allowed. A new server for each case keeps the counts apart.
  for (const Case c : {Case{503, 9}, Case{423, 6}, Case{404, 1}, Case{501, 1}}) {
    FakeGraph g([&](const RawRequest&) { return JSONReply(c.status, R"({"error":{"code":"x","message":"m"}})"); });
    Client client = g.NewBearerClient();
    client.SetRetryPolicy(std::make_shared<NoWaitRetryPolicy>());
    auto req = client.R("GET", {"/users"});
    auto resp = req.Execute(pellix::Context::Background());
    // Running out of retries is not an error: the last response is handed back with its status for
    // the caller to judge.
    ASSERT_TRUE(resp.has_value()) << c.status;
    EXPECT_EQ(resp->StatusCode(), c.status);
    EXPECT_EQ(g.server.requests().size(), c.sent) << c.status;
  }
}

// A stream is used up by the first send, so the retry has to supply the same bytes again;
// otherwise the second request would carry an empty body.
TEST(GraphHttpTransport, StreamBodySurvivesARetry) {
  std::atomic<int> n{0};
  FakeGraph g([&](const RawRequest&) { return n++ == 0 ? JSONReply(503, "{}") : JSONReply(201, R"({"id":"1"})"); });
  Client client = g.NewBearerClient();
  client.SetRetryPolicy(std::make_shared<NoWaitRetryPolicy>());
  auto req = client.R("PUT", {"/x"});
  req.SetBody(RequestBody::Stream(std::make_shared<MemoryReader>("stream bytes")));
  auto resp = req.Execute(pellix::Context::Background());
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto reqs = g.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "stream bytes");
  EXPECT_EQ(reqs[1].body, "stream bytes");
  EXPECT_EQ(reqs[1].headers.Get("Content-Type"), "application/octet-stream");
}

TEST(GraphHttpTransport, DefaultContentTypes) {
  FakeGraph g([](const RawRequest&) { return JSONReply(200, "{}"); });
  Client client = g.NewBearerClient();
  struct Case {
    RequestBody body;
    std::string explicit_type;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({RequestBody::Text("abc"), "", "application/json"});
  cases.push_back({RequestBody::Bytes("abc"), "", "application/octet-stream"});
  cases.push_back({RequestBody::JSON(boost::json::object{{"a", 1}}), "", "application/json"});
  cases.push_back({RequestBody::Text("abc"), "text/plain", "text/plain"});
  for (auto& c : cases) {
    auto req = client.R("POST", {"/x"});
    req.SetBody(c.body);
    if (!c.explicit_type.empty()) req.SetHeader("content-type", c.explicit_type);
    ASSERT_TRUE(req.Execute(pellix::Context::Background()).has_value());
  }
  auto reqs = g.server.requests();
  ASSERT_EQ(reqs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Comparing the full list of values also catches a default sent next to the explicit type. The
    // explicit one was set in lower case, so header names must match regardless of case.
    EXPECT_EQ(reqs[i].headers.Values("Content-Type"), std::vector<std::string>{cases[i].want}) << i;
  }
  EXPECT_EQ(reqs[2].body, R"({"a":1})");
  // No body: no content type.
  auto get = client.R("GET", {"/x"});
  ASSERT_TRUE(get.Execute(pellix::Context::Background()).has_value());
  EXPECT_FALSE(g.server.requests().back().headers.Has("Content-Type"));
}

// Added options follow "&" when the address already has a query and "?" when it has none. The
// existing query is left as it is, while added names and values are escaped: "$select" becomes
// "%24select" and the comma "%2C".
TEST(GraphHttpTransport, QueryOptionsJoinAnExistingQuery) {
  FakeGraph g([](const RawRequest&) { return JSONReply(200, "{}"); });
  Client client = g.NewBearerClient();
  auto req = client.R("GET", {g.server.URL() + "/v1.0/users/delta?$deltatoken=abc"});
  req.SetQuery("$select", "id,displayName").SetQuery("$top", "5");
  ASSERT_TRUE(req.Execute(pellix::Context::Background()).has_value());
  auto plain = client.R("GET", {"users"});
  plain.SetQuery("$top", "1");
  ASSERT_TRUE(plain.Execute(pellix::Context::Background()).has_value());
  auto reqs = g.server.requests();
  EXPECT_EQ(reqs[0].target, "/v1.0/users/delta?$deltatoken=abc&%24select=id%2CdisplayName&%24top=5");
  EXPECT_EQ(reqs[1].target, "/v1.0/users?%24top=1");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok");
}

// Cancels the caller's context when asked to decide, that is between two attempts.
class CancellingPolicy final : public RetryPolicy {
 public:
  explicit CancellingPolicy(pellix::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  Decision Retry(const HttpResponse* response, const pellix::Error* err, int attempt,
                 Duration elapsed) const override {
    // Cancelling before the decision is made means the context is already done when the transport
    // starts the wait that the default policy asks for.
    cancel_();
    return DefaultRetryPolicy().Retry(response, err, attempt, elapsed);
  }

 private:
  pellix::CancelFunc cancel_;
};

// The server asks for an hour's wait, so finishing within 60s proves the wait was abandoned. The
// error must name the backoff as the place and still match the cancellation sentinel through its
// wrapping.
TEST(GraphHttpTransport, CancellingDuringBackoffEndsAtOnce) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  FakeGraph g([](const RawRequest&) { return JSONReply(429, "{}", {{"Retry-After", "3600"}}); });
  Client client = g.NewBearerClient();
  client.SetRetryPolicy(std::make_shared<CancellingPolicy>(cancel));
  auto req = client.R("GET", {"/users"});
  const auto start = std::chrono::steady_clock::now();
  auto resp = req.Execute(ctx);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().message().starts_with("request cancelled during retry backoff: ")) << resp.error().message();
  EXPECT_TRUE(pellix::Is(resp.error(), pellix::kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(g.server.requests().size(), 1u);
}

// A result callback cannot be served when parsing is switched off. The conflict is reported before
// anything is sent, which the empty request list confirms.
TEST(GraphHttpTransport, ResponseParsingCanBeDisabled) {
  FakeGraph g([](const RawRequest&) { return JSONReply(200, "raw"); });
  Client client = g.NewBearerClient();
  auto req = client.R("GET", {"/x"});
  req.SetNotParseResponse(true).SetResult([](std::string_view) { return pellix::Ok(); });
  auto resp = req.Execute(pellix::Context::Background());
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(), "response parsing is disabled");
  EXPECT_TRUE(g.server.requests().empty());
}

}  // namespace
}  // namespace tavix::msgraph

namespace tavix::msgraph {
namespace {

// The address in a retry warning is logged without its query, which can carry a credential of its
// own, as pre-authenticated download links do. The path stays in the line so the failing request
// can still be identified.
TEST(GraphHttpTransport, RetryWarningsLeaveOutTheAddressQuery) {
  std::atomic<int> n{0};
  FakeGraph g([&](const RawRequest&) { return n++ == 0 ? JSONReply(503, "{}") : JSONReply(200, "{}"); });
  auto writer = std::make_shared<pellix::logger::MemoryWriter>();
  Client client = g.NewBearerClient("bearer-secret");
  client.SetLogger(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, writer)->WithTopic("msgraph-client"));
  client.SetRetryPolicy(std::make_shared<NoWaitRetryPolicy>());
  auto req = client.R("GET", {g.server.URL() + "/dl/f?tempauth=url-secret"});
  ASSERT_TRUE(req.Execute(pellix::Context::Background()).has_value());
  auto lines = writer->Lines();
  // One line for two requests: the 503 that led to a retry is logged, the 200 after it writes
  // nothing at this level.
  ASSERT_EQ(lines.size(), 1u);
  // The log counts attempts from 1, whereas the policy is asked with numbers starting at 0. The 0s
  // comes from the policy that does not wait.
  EXPECT_NE(lines[0].find("request failed with status 503, retrying after 0s (attempt 1, elapsed "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(g.server.URL() + "/dl/f"), std::string::npos);
  EXPECT_EQ(lines[0].find("url-secret"), std::string::npos);
  EXPECT_EQ(lines[0].find("bearer-secret"), std::string::npos);
}

}  // namespace
}  // namespace tavix::msgraph
