/*
 * Drives routers in memory: each test builds one with New, registers handlers and sends requests
 * through the root mux into a response recorder, with no network. Handlers and middlewares report
 * through captured locals such as `seen`, `calls` and `trail`, which must outlive the router's
 * use. The tests cover path matching, OPTIONS, middleware order, origin checks, policy texts, the
 * API document and the metrics endpoint, the last of which reads a registry shared by the process.
 */
#include "pellix/http/router/router.h"

#include <gtest/gtest.h>

#include "pellix/http/httptest/httptest.h"
#include "pellix/metrics/metrics.h"

namespace pellix::http::router {
namespace {

using httptest::NewRequest;
using httptest::ResponseRecorder;

// Enters at the root mux, so targets are full paths even when the route sits on a sub-router. The
// request is taken by value and is fresh for each call.
ResponseRecorder Serve(const std::shared_ptr<H>& r, Request req) {
  ResponseRecorder w;
  r->Router()->ServeHTTP(w, req);
  return w;
}

TEST(Router, PathVariablesPatternsAndOrder) {
  auto r = New("");
  auto api = r->SubRouter("/api");
  std::string seen;
  // Must stay ahead of the {id} route: both templates fit "/drives/new" and the first one
  // registered wins.
  api->GET("/drives/new", [&](Context& c) { seen = "literal"; c.Ok(); });
  api->GET("/drives/{id}", [&](Context& c) { seen = "id=" + c.Req.vars["id"]; c.Ok(); });
  api->GET("/files/{path:.*}", [&](Context& c) { seen = "path=" + c.Req.vars["path"]; c.Ok(); });
  // The pattern has braces of its own, so this also checks that the variable ends at the matching
  // outer brace, not at the first one.
  api->GET("/users/{uid:[0-9a-f]{8}}", [&](Context& c) { seen = "uid=" + c.Req.vars["uid"]; c.Ok(); });

  struct Case {
    std::string target;
    int status;
    std::string seen;
  } cases[] = {
      {"/api/drives/new", 200, "literal"},         // registered first, wins over the variable
      {"/api/drives/7", 200, "id=7"},
      {"/api/drives/7/x", 404, ""},                // a variable is one segment
      {"/api/files/a/b/c.txt", 200, "path=a/b/c.txt"},
      {"/api/users/0123abcd", 200, "uid=0123abcd"},
      {"/api/users/xyz", 404, ""},
      {"/api//drives/9", 301, ""},                 // cleaned paths are redirected
      {"/api/x/../drives/9", 400, ""},             // a climb is refused
  };
  for (const auto& c : cases) {
    // Without this, a case that reaches no handler would still see the text of the case before it.
    seen.clear();
    auto w = Serve(r, NewRequest("GET", c.target));
    EXPECT_EQ(w.code(), c.status) << c.target;
    EXPECT_EQ(seen, c.seen) << c.target;
  }
  // A redirect for a cleaned path must keep the query, or the client would lose its parameters.
  auto w = Serve(r, NewRequest("GET", "/api//drives/9?a=1"));
  EXPECT_EQ(w.sent_headers().Get("Location"), "/api/drives/9?a=1");
}

TEST(Router, WrongMethodIs405AndOptionsSkipsHandler) {
  auto r = New("", {WithCORSHeaders({{"Access-Control-Allow-Methods", "PATCH"}})});
  auto sub = r->SubRouter("/api");
  int calls = 0;
  sub->GET("/x", [&](Context& c) { ++calls; c.Ok(); });
  // The path matches but only GET and OPTIONS are registered for it, hence 405 rather than 404.
  EXPECT_EQ(Serve(r, NewRequest("POST", "/api/x")).code(), 405);
  auto w = Serve(r, NewRequest("OPTIONS", "/api/x"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "");
  // The route did match OPTIONS, as the 200 shows, yet the wrapper answered before the handler
  // could count a call.
  EXPECT_EQ(calls, 0);
  // The sub-router carries the root's CORS headers.
  EXPECT_EQ(w.Header().Get("Access-Control-Allow-Methods"), "PATCH");
}

TEST(Router, MiddlewaresWrapMatchedRoutesOnlyInOrder) {
  auto r = New("");
  std::string trail;
  // Appends its name before calling `next`, so the trail shows the order in which the layers are
  // entered.
  auto mw = [&](std::string name) -> Middleware {
    return [&trail, name](Handler next) -> Handler {
      return [&trail, name, next](ResponseWriter& w, Request& q) {
        trail += name;
        next(w, q);
      };
    };
  };
  r->Use(mw("a"));
  r->Use(mw("b"));
  auto sub = r->SubRouter("/api");
  sub->Use(mw("c"));
  sub->GET("/x", [&](Context& c) { trail += "h"; c.Ok(); });
  (void)Serve(r, NewRequest("GET", "/api/x"));
  // Root middlewares run first in order of registration, then the sub-router's, then the handler.
  EXPECT_EQ(trail, "abch");
  trail.clear();
  EXPECT_EQ(Serve(r, NewRequest("GET", "/nothing")).code(), 404);
  // With no route matched, not even the root's middlewares run.
  EXPECT_EQ(trail, "");
}

// A huge path still matches (segment by segment, no regular expression); a huge origin
// is refused, not matched to exhaustion of the stack.
TEST(Router, HugePathMatchesAndHugeOriginIsRefused) {
  // The huge origin below has the shape this pattern accepts, so only the length limit can refuse
  // it.
  auto r = New("", {WithCORSRegexWhitelist({R"(^https://[a-z.]+\.example\.com$)"})});
  auto api = r->SubRouter("/api");
  api->GET("/drives/{id}", [](Context& c) { c.Ok(); });
  EXPECT_EQ(Serve(r, NewRequest("GET", "/api/drives/" + std::string(2000, 'a'))).code(), 200);
  EXPECT_EQ(Serve(r, NewRequest("GET", "/api/drives/" + std::string(200000, 'a'))).code(), 200);
  auto req = NewRequest("GET", "/api/drives/7");
  // 8 + 200000 + 12 = 200020 characters, far over the 1024 that are still tried against patterns.
  req.headers.Set("Origin", "https://" + std::string(200000, 'a') + ".example.com");
  auto w = Serve(r, std::move(req));
  EXPECT_EQ(w.code(), 200);
  // A refused origin does not fail the request; the handler still answers 200 and just the CORS
  // header is missing.
  EXPECT_FALSE(w.sent_headers().Has("Access-Control-Allow-Origin"));
  // The counterpart: a short origin passes the same pattern, so the refusal above is not due to a
  // pattern that matches nothing.
  auto ok = NewRequest("GET", "/api/drives/7");
  ok.headers.Set("Origin", "https://a.example.com");
  EXPECT_EQ(Serve(r, std::move(ok)).sent_headers().Get("Access-Control-Allow-Origin"), "https://a.example.com");
}

TEST(Router, OriginMatchedByPatternOnSubRouterIsAllowedOnRoot) {
  // Only the root is given the pattern. The request to /api/x shows that the sub-router applies it
  // too, and the one to /root that an origin without the suffix gets no header.
  auto r = New("", {WithCORSRegexWhitelist({R"(\.example\.com$)"})});
  r->GET("/root", [](Context& c) { c.Ok(); });
  auto sub = r->SubRouter("/api");
  sub->GET("/x", [](Context& c) { c.Ok(); });
  auto req = NewRequest("GET", "/api/x");
  req.headers.Set("Origin", "https://a.example.com");
  EXPECT_EQ(Serve(r, std::move(req)).sent_headers().Get("Access-Control-Allow-Origin"), "https://a.example.com");
  auto other = NewRequest("GET", "/root");
  other.headers.Set("Origin", "https://evil.test");
  EXPECT_FALSE(Serve(r, std::move(other)).sent_headers().Has("Access-Control-Allow-Origin"));
}

TEST(Router, DefaultSecurityPolicies) {
  // Empty options still switch the layer on, so both policies are generated from defaults. The
  // whitelisted origin then replaces the placeholder in default-src and script-src.
  auto r = New("", {WithSecurityOptions({}), WithCORSWhitelist({"https://nas.local"})});
  r->GET("/x", [](Context& c) { c.Ok(); });
  auto req = NewRequest("GET", "/x");
  req.headers.Set("Origin", "https://nas.local");
  auto w = Serve(r, std::move(req));
  EXPECT_EQ(w.sent_headers().Get("Content-Security-Policy"),
            "default-src https://nas.local; script-src https://nas.local; upgrade-insecure-requests");
  // No feature is configured, so each one is 'none'. The text holds no placeholder and is sent as
  // a fixed header; the two checks pin the start and end of the list.
  std::string fp = w.sent_headers().Get("Feature-Policy");
  EXPECT_TRUE(fp.starts_with("accelerometer 'none'; ambient-light-sensor 'none'")) << fp;
  EXPECT_TRUE(fp.ends_with("xr-spatial-tracking 'none'")) << fp;
  // Without an Origin header no origin is allowed and the placeholder becomes empty text, which
  // leaves the space before each semicolon.
  auto plain = Serve(r, NewRequest("GET", "/x"));
  EXPECT_EQ(plain.sent_headers().Get("Content-Security-Policy"), "default-src ; script-src ; upgrade-insecure-requests");
}

TEST(Doc, RecordsFullPathsAndParameters) {
  auto r = New("/x");
  auto api = r->SubRouter("/api");
  api->GET("/drives/{id}", [](Context& c) { c.Ok(); }, {json::value("7")});
  // One example for two variables: the entry is recorded, but without parameters, as checked
  // below.
  api->GET("/a/{b}/{c}", [](Context& c) { c.Ok(); }, {json::value(1)});
  // Registers the same path and verb again; Summary describes the operation recorded last, and it
  // must show up under the one entry for that path.
  api->GET("/drives/{id}", [](Context& c) { c.Ok(); }).Summary("again");
  // Read from the root although the routes were added on the sub-router, so the child's document
  // must feed the parent's.
  json::value doc = r->GetDoc().ToJSON();
  const auto& paths = doc.at("paths").as_object();
  const auto& item = paths.at("/x/api/drives/{id}").as_object();
  ASSERT_EQ(item.at("parameters").as_array().size(), 1u);
  EXPECT_EQ(item.at("parameters").at(0).at("name"), "id");
  EXPECT_EQ(item.at("get").at("summary"), "again");
  EXPECT_FALSE(paths.at("/x/api/a/{b}/{c}").as_object().contains("parameters"));
  // ConfigureDoc was not called, so info stays null and the version is empty.
  EXPECT_TRUE(doc.at("info").is_null());
  EXPECT_EQ(doc.at("openapi"), "");
}

// The metrics endpoint answers every method with the registry's exposition, behind the
// router's middlewares like any route; OpenMetrics when asked for.
TEST(Router, HandlePromServesTheRegistry) {
  // The registry is shared by the process, so the name is one of its own and the body is searched
  // for lines rather than compared whole. The backslash here and the quote in the route label test
  // escaping.
  auto& h = metrics::Default().NewHistogram("router.test.duration", "s", "time of a test \\ request", {0.1, 1});
  // Buckets are cumulative: 0.05 counts in 0.1, 1 and +Inf, while 2 counts in +Inf only. That
  // gives 1, 1 and 2, with a sum of 2.05 and a count of 2.
  h.Record(0.05, {{"route", std::string("/a\"b")}, {"ok", true}});
  h.Record(2, {{"route", std::string("/a\"b")}, {"ok", true}});
  auto r = New("");
  std::string trail;
  r->Use([&](Handler next) -> Handler {
    return [&trail, next](ResponseWriter& w, Request& q) {
      trail += "mw";
      next(w, q);
    };
  });
  r->HandleProm("/metrics");
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto w = Serve(r, NewRequest(method, "/metrics"));
    EXPECT_EQ(w.code(), 200) << method;
    EXPECT_EQ(w.sent_headers().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string& body = w.body();
    for (const char* line : {"# HELP router_test_duration_seconds time of a test \\\\ request\n",
                             "# TYPE router_test_duration_seconds histogram\n",
                             "router_test_duration_seconds_bucket{ok=\"true\",route=\"/a\\\"b\",le=\"0.1\"} 1\n",
                             "router_test_duration_seconds_bucket{ok=\"true\",route=\"/a\\\"b\",le=\"1\"} 1\n",
                             "router_test_duration_seconds_bucket{ok=\"true\",route=\"/a\\\"b\",le=\"+Inf\"} 2\n",
                             "router_test_duration_seconds_sum{ok=\"true\",route=\"/a\\\"b\"} 2.05\n",
                             "router_test_duration_seconds_count{ok=\"true\",route=\"/a\\\"b\"} 2\n"}) {
      EXPECT_NE(body.find(line), std::string::npos) << line << "\nin:\n" << body;
    }
    // The end marker belongs to OpenMetrics alone; the last check of this test expects it there.
    EXPECT_EQ(body.find("# EOF"), std::string::npos);
  }
  // One "mw" for each of the three requests: the endpoint runs behind the router's middlewares
  // whatever the method.
  EXPECT_EQ(trail, "mwmwmw");
  auto req = NewRequest("GET", "/metrics");
  // The header also offers text/plain; naming the OpenMetrics type anywhere in it is enough to
  // select that format.
  req.headers.Set("Accept", "application/openmetrics-text;version=1.0.0,text/plain;q=0.5");
  auto w = Serve(r, std::move(req));
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(w.body().ends_with("# EOF\n")) << w.body();
}

}  // namespace
}  // namespace pellix::http::router
