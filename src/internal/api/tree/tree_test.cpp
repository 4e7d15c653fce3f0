/*
 * Drives the router through in-memory requests and recorded responses. Handlers reveal which route
 * ran by writing its template and parameters into the body, and filters reveal their order by
 * appending to a shared string. The cases cover route precedence, redirects, 404 and 405 answers,
 * filter order, abort, the client's address and refused registrations.
 */
#include "internal/api/tree/tree.h"

#include <gtest/gtest.h>

#include "pellix/http/httptest/httptest.h"

namespace tavix::api::tree {
namespace {

using pellix::http::httptest::NewRequest;
using pellix::http::httptest::ResponseRecorder;

// The body shows the handler's name, the template and each non-empty parameter, in the fixed order
// of the list below rather than in path order.
HandlerFunc Answer(std::string name) {
  return [name](Context& c) {
    std::string body = name + " " + c.FullPath();
    for (const char* p : {"driveId", "filePath", "taskId", "rest"}) {
      if (auto v = c.Param(p); !v.empty()) body += " " + std::string(p) + "=" + v;
    }
    (void)c.Resp.Write(body);
  };
}

// Appends "name;" each time it runs, and with abort set also answers 403. The string is held by
// pointer and must outlive the engine's use of the filter.
Filter Trail(std::string* trail, std::string name, bool abort = false) {
  return {name, [trail, name, abort](Context& c) {
            *trail += name + ";";
            if (abort) c.AbortWithStatusJSON(403, boost::json::object{{"stop", name}});
          }};
}

struct Got {
  int code;
  std::string body;
  std::string location;
};

Got Serve(const Engine& e, std::string method, std::string target) {
  ResponseRecorder w;
  auto r = NewRequest(std::move(method), std::move(target));
  e.ServeHTTP(w, r);
  return {w.code(), w.body(), w.sent_headers().Get("Location")};
}

TEST(TreeRouting, PrecedenceRedirectsAndMethodNotAllowed) {
  Engine e;
  // Only the not-found handler is replaced, so the 405 cases below get the engine's plain-text
  // answer.
  e.NoRoute([](Context& c) { c.AbortWithStatusJSON(404, boost::json::object{{"none", true}}); });
  auto api = e.NewGroup("/api");
  api.Handle("GET", "/v2/m365/tasks/import", {}, Answer("import-get"));
  api.Handle("GET", "/v2/m365/tasks/:taskId", {}, Answer("task"));
  api.Handle("GET", "/v2/files/*rest", {}, Answer("catch"));
  // Registered after the catch-all on purpose: precedence comes from the kind of segment, not from
  // the order of registration.
  api.Handle("GET", "/v2/files/special", {}, Answer("special"));
  auto drive = api.Sub("/v2/drives/:driveId");
  // An empty path registers the group's own path, "/api/v2/drives/:driveId".
  drive.Handle("GET", "", {}, Answer("drive"));
  // DELETE is the sole method here, which makes a GET of the same path a 405.
  drive.Handle("DELETE", "/eject", {}, Answer("eject"));
  drive.Handle("GET", "/files/:filePath", {}, Answer("file"));
  // Registered with the slash, so the redirect is also tested in the direction that adds one.
  api.Handle("GET", "/v2/slash/", {}, Answer("slash"));

  // Cases that leave out location expect an empty one, so they also check that no redirect was
  // sent.
  struct Case {
    std::string method, target;
    int code;
    std::string body, location;
  } cases[] = {
      {"GET", "/api/v2/m365/tasks/import", 200, "import-get /api/v2/m365/tasks/import"},
      {"GET", "/api/v2/m365/tasks/42", 200, "task /api/v2/m365/tasks/:taskId taskId=42"},
      {"GET", "/api/v2/files/special", 200, "special /api/v2/files/special"},
      {"GET", "/api/v2/files/a/b/c", 200, "catch /api/v2/files/*rest rest=/a/b/c"},
      {"GET", "/api/v2/drives/7", 200, "drive /api/v2/drives/:driveId driveId=7"},
      {"GET", "/api/v2/drives/7/files/x.txt", 200, "file /api/v2/drives/:driveId/files/:filePath driveId=7 filePath=x.txt"},
      // A known path with another method is a method not allowed, not a missing route.
      {"GET", "/api/v2/drives/7/eject", 405, "405 method not allowed\n"},
      {"POST", "/api/v2/drives/7", 405, "405 method not allowed\n"},
      // Trailing-slash forms are redirected: 301 for GET, 307 otherwise.
      {"GET", "/api/v2/drives/7/", 301, "", "/api/v2/drives/7"},
      {"DELETE", "/api/v2/drives/7/eject/", 307, "", "/api/v2/drives/7/eject"},
      {"GET", "/api/v2/slash", 301, "", "/api/v2/slash/"},
      {"GET", "/api/v2/nothing", 404, R"({"none":true})"},
  };
  for (const auto& c : cases) {
    auto got = Serve(e, c.method, c.target);
    EXPECT_EQ(got.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(got.location, c.location) << c.method << " " << c.target;
  }
}

TEST(TreeRouting, FiltersRunInGroupOrderAndAbortStopsTheChain) {
  std::string trail;
  Engine e;
  e.Use(Trail(&trail, "capture"));
  e.NoRoute([&trail](Context&) { trail += "noroute;"; });
  auto api = e.NewGroup("/api", {Trail(&trail, "outer")});
  // Made before "added" joins the parent, so its copy of the filters holds "outer" alone.
  auto late = api.Sub("/late");
  api.Use(Trail(&trail, "added"));  // reaches routes and groups made from now on only
  auto inner = api.Sub("/in", {Trail(&trail, "inner")});
  inner.Handle("GET", "/ok", {Trail(&trail, "route")}, [&trail](Context&) { trail += "handler;"; });
  inner.Handle("GET", "/stop", {Trail(&trail, "deny", true), Trail(&trail, "after")},
               [&trail](Context&) { trail += "handler;"; });
  late.Handle("GET", "/x", {}, [&trail](Context&) { trail += "handler;"; });

  (void)Serve(e, "GET", "/api/in/ok");
  // Engine filter first, then the groups from the outside in, then the route's own filter and the
  // handler.
  EXPECT_EQ(trail, "capture;outer;added;inner;route;handler;");
  trail.clear();
  auto got = Serve(e, "GET", "/api/in/stop");
  EXPECT_EQ(got.code, 403);
  // "deny" runs and aborts; neither "after" nor the handler leaves a mark.
  EXPECT_EQ(trail, "capture;outer;added;inner;deny;");
  trail.clear();
  (void)Serve(e, "GET", "/api/late/x");
  EXPECT_EQ(trail, "capture;outer;handler;");
  trail.clear();
  (void)Serve(e, "GET", "/api/none");
  // The path lies under "/api", yet "outer" does not run: a request without a route passes through
  // the engine's filters only.
  EXPECT_EQ(trail, "capture;noroute;");

  // The not-found handler is not a route and is not counted.
  ASSERT_EQ(e.Routes().size(), 3u);
  EXPECT_EQ(e.Routes()[1].path, "/api/in/stop");
  // "capture" is absent because the table lists group and route filters, not the engine's.
  EXPECT_EQ(e.Routes()[1].filters, (std::vector<std::string>{"outer", "added", "inner", "deny", "after"}));
}

TEST(TreeRouting, ClientAddressBelievesForwardingOnlyFromLoopback) {
  Engine e;
  std::string seen;
  e.AddRoute("GET", "/ip", {}, [&seen](Context& c) { seen = c.ClientIP(); });
  struct Case {
    // A loopback peer is believed, another peer's header is ignored, and a loopback peer without
    // the header is reported as itself.
    std::string peer, forwarded, want;
  } cases[] = {{"127.0.0.1", "203.0.113.9", "203.0.113.9"}, {"10.0.0.5", "203.0.113.9", "10.0.0.5"}, {"127.0.0.1", "", "127.0.0.1"}};
  for (const auto& c : cases) {
    auto r = NewRequest("GET", "/ip");
    r.remote_ip = c.peer;
    // Both address fields name the same peer, so the request is consistent whichever is read.
    r.remote_addr = c.peer + ":4000";
    if (!c.forwarded.empty()) r.headers.Set("X-Forwarded-For", c.forwarded);
    ResponseRecorder w;
    e.ServeHTTP(w, r);
    EXPECT_EQ(seen, c.want) << c.peer << " " << c.forwarded;
  }
}

TEST(TreeRouting, BadRoutesAreRefusedAtRegistration) {
  Engine e;
  // This route must register: it is the original for the duplicate below, and its presence is what
  // makes the last Use throw.
  e.AddRoute("GET", "/a/:id", {}, Answer("a"));
  EXPECT_THROW(e.AddRoute("GET", "/a/:id", {}, Answer("again")), std::invalid_argument);
  // A catch-all may not be followed by further segments.
  EXPECT_THROW(e.AddRoute("GET", "/b/*rest/more", {}, Answer("b")), std::invalid_argument);
  EXPECT_THROW(e.AddRoute("GET", "c", {}, Answer("c")), std::invalid_argument);
  EXPECT_THROW(e.Use(Filter{"late", [](Context&) {}}), std::logic_error);
}

}  // namespace
}  // namespace tavix::api::tree
