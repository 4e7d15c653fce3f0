/*
 * Checks the two normalisers on their own, then sends whole requests through a small chain and
 * reads the outcome back from its histogram. A request enters at Metrics, is matched by the
 * framework router or passed on to the daemon's router under "/api", and adds one to the series of
 * its matched flag, method, status and route. Tests that serve requests build their own Chain, so
 * their counts start from zero.
 */
#include "internal/api/middleware/route_capture.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/mux.h"

namespace tavix::api::middleware {
namespace {

using pellix::http::Request;
using pellix::http::ResponseWriter;
using pellix::http::httptest::NewRequest;
using pellix::http::httptest::ResponseRecorder;
namespace router = pellix::http::router;

// Each template goes through both normalisers, which shows that either one leaves the other's
// syntax as it is. In the first row the inner braces of {8} and {4} must not end the variable
// early: the whole segment becomes one "{id}". Empty segments are dropped, so "//a//b/" gives
// "/a/b", and a template with no segments gives "/".
TEST(RouteNormalisers, Table) {
  struct Case {
    std::string tmpl, restful, gin;
  } cases[] = {
      {"/v1/users/{userId:[0-9a-f]{8}-[0-9a-f]{4}}", "/v1/users/{id}", "/v1/users/{userId:[0-9a-f]{8}-[0-9a-f]{4}}"},
      {"/v1/files/{urlPath:.*}", "/v1/files/{path}", "/v1/files/{urlPath:.*}"},
      {"/v1/shared/{sharedDriveName}/x", "/v1/shared/{id}/x", "/v1/shared/{sharedDriveName}/x"},
      {"/v2/drives/:driveId/files/*filePath", "/v2/drives/:driveId/files/*filePath", "/v2/drives/{id}/files/{path}"},
      {"//a//b/", "/a/b", "/a/b"},
      {"", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeRestfulPath(c.tmpl), c.restful) << c.tmpl;
    EXPECT_EQ(NormalizeGinPath(c.tmpl), c.gin) << c.tmpl;
  }
}

// The chain of the internal listener in small: Metrics outside the framework router,
// whose "route" middleware captures its rows, and the daemon's router behind "/api".
struct Chain {
  // Metrics takes the histogram by reference, so it is declared before root and destroyed after
  // it. Passing one here instead of the default RequestDuration() keeps these counts out of the
  // process's registry.
  pellix::metrics::Histogram histogram{"d", "s", "", {0.05, 0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 30, 60, 90}};
  std::shared_ptr<router::Mux> mux = std::make_shared<router::Mux>();
  std::shared_ptr<tree::Engine> engine = std::make_shared<tree::Engine>();
  pellix::http::Handler root;

  Chain() {
    engine->Use(CaptureGinRoute());
    engine->NoRoute([](tree::Context& c) { c.AbortWithStatusJSON(404, boost::json::object{}); });
    // The engine's templates carry "/api" themselves, because the prefix row below passes the path
    // on whole; the tests expect the captured route without it.
    engine->AddRoute("GET", "/api/v2/drives/:driveId/files/*filePath", {}, [](tree::Context& c) { c.JSON(200, {}); });
    // Answers the status its path names.
    auto status = [](tree::Context& c) { c.JSON(std::stoi(c.Param("code")), {}); };
    // One template under two methods, with the status chosen by the request, lets a test vary
    // method and status while the route stays "/v2/status/{id}".
    engine->AddRoute("GET", "/api/v2/status/:code", {}, status);
    engine->AddRoute("DELETE", "/api/v2/status/:code", {}, status);
    auto T = [](std::string t, bool prefix = false) { return *router::PathTemplate::Compile(std::move(t), prefix); };
    mux->Use([](pellix::http::Handler next) { return CaptureMuxRoute(std::move(next)); });
    mux->Handle(T("/api/v1/users/{userId:" + std::string(router::kUUIDPattern) + "}"), {"GET"},
                [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
    mux->Handle(T("/public/api/v1/health"), {"GET"}, [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    // The empty method list lets both GET and DELETE through to the engine. Matching this prefix
    // row alone must not count as a route: "/api/v2/nothing" is expected with an empty route and
    // matched false.
    mux->Handle(T("/api", true), {}, engine->AsHandler());
    // Metrics wraps the whole mux, so a request that no row matches, such as "/elsewhere", is
    // recorded too.
    root = Metrics(histogram)(mux->AsHandler());
  }
  void Serve(std::string method, std::string target) {
    ResponseRecorder w;
    auto r = NewRequest(std::move(method), std::move(target));
    root(w, r);
  }
};

TEST(Metrics, EveryRequestOnceWithItsNormalisedRoute) {
  Chain chain;
  chain.Serve("GET", "/api/v1/users/0b5d1c7e-2f4a-4c1b-9d3e-5f6a7b8c9d0e");
  chain.Serve("GET", "/public/api/v1/health");
  chain.Serve("GET", "/api/v2/drives/7/files/a/b");
  chain.Serve("GET", "/api/v2/nothing");
  chain.Serve("GET", "/elsewhere");
  struct Want {
    std::string route;
    std::string method;
    std::int64_t status;
    bool matched;
  } want[] = {
      {"", "GET", 404, false},  // the daemon's router matched nothing; the framework none either
      {"/public/api/v1/health", "GET", 200, true},
      {"/v2/drives/{id}/files/{path}", "GET", 200, true},
      {"/v1/users/{id}", "GET", 204, true},
  };
  // The loop below compares by index, so want has to follow the snapshot's order: unmatched first,
  // then status before route, which puts the 204 of "/v1/users/{id}" after both 200 rows.
  auto series = chain.histogram.Snapshot();
  ASSERT_EQ(series.size(), std::size(want));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < series.size(); ++i) {
    const auto& a = series[i].attributes;  // sorted: matched, method, status, route
    EXPECT_EQ(std::get<bool>(a[0].second), want[i].matched) << i;
    EXPECT_EQ(std::get<std::string>(a[1].second), want[i].method) << i;
    EXPECT_EQ(std::get<std::int64_t>(a[2].second), want[i].status) << i;
    EXPECT_EQ(std::get<std::string>(a[3].second), want[i].route) << i;
    total += series[i].count;
  }
  EXPECT_EQ(total, 5u);  // both unmatched requests share the empty route's series
}

// Repeated requests on one thread: each route, method and status keeps a series of its
// own, however often the same ones come back, and a second histogram counts only its own.
TEST(Metrics, RepeatedRequestsKeepTheirRouteMethodAndStatusApart) {
  Chain chain;
  for (int round = 0; round < 3; ++round) {
    chain.Serve("GET", "/api/v2/status/200");
    chain.Serve("GET", "/api/v2/status/500");
    chain.Serve("DELETE", "/api/v2/status/200");
    chain.Serve("GET", "/api/v2/drives/7/files/a");
  }
  // Same thread and same labels as requests above: if this one were counted in the first chain's
  // histogram, GET 500 would show 4 there instead of 3.
  Chain other;
  other.Serve("GET", "/api/v2/status/500");
  struct Want {
    std::string route;
    std::string method;
    std::int64_t status;
    std::uint64_t count;
  } want[] = {
      {"/v2/drives/{id}/files/{path}", "GET", 200, 3},
      {"/v2/status/{id}", "DELETE", 200, 3},
      {"/v2/status/{id}", "GET", 200, 3},
      {"/v2/status/{id}", "GET", 500, 3},
  };
  auto series = chain.histogram.Snapshot();
  ASSERT_EQ(series.size(), std::size(want));
  // Series are looked up by their attributes, so the order of want is free here; with equal sizes
  // and four distinct keys, no further series can be present.
  for (const auto& w : want) {
    auto it = std::find_if(series.begin(), series.end(), [&](const auto& s) {
      const auto& a = s.attributes;
      return std::get<std::string>(a[1].second) == w.method && std::get<std::int64_t>(a[2].second) == w.status &&
             std::get<std::string>(a[3].second) == w.route;
    });
    ASSERT_NE(it, series.end()) << w.method << " " << w.status << " " << w.route;
    EXPECT_EQ(it->count, w.count) << w.method << " " << w.status << " " << w.route;
    EXPECT_TRUE(std::get<bool>(it->attributes[0].second));
  }
  auto theirs = other.histogram.Snapshot();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].count, 1u);
  EXPECT_EQ(std::get<std::int64_t>(theirs[0].attributes[2].second), 500);
}

}  // namespace
}  // namespace tavix::api::middleware
