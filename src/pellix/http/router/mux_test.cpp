#include "pellix/http/router/mux.h"

#include <gtest/gtest.h>

#include "pellix/http/httptest/httptest.h"

namespace pellix::http::router {
namespace {

using httptest::NewRequest;
using httptest::ResponseRecorder;

PathTemplate T(std::string tmpl, bool prefix = false) {
  auto t = PathTemplate::Compile(std::move(tmpl), prefix);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return *t;
}

// A handler that answers its own name and the request's variables.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string body = name;
    for (const auto& [k, v] : r.vars) body += " " + k + "=" + v;
    const std::string* route = r.ctx.Value(kRouteTemplateKey);
    w.Header().Set("X-Route", route ? *route : "");
    (void)w.Write(body);
  };
}

struct Served {
  int code;
  std::string body;
  std::string route;
};

Served Serve(const Mux& mux, std::string method, std::string target) {
  ResponseRecorder w;
  auto req = NewRequest(std::move(method), std::move(target));
  mux.ServeHTTP(w, req);
  return {w.code(), w.code() == 200 ? w.body() : "", w.sent_headers().Get("X-Route")};
}

const std::string kUUID = "0b5d1c7e-2f4a-4c1b-9d3e-5f6a7b8c9d0e";

// The framework's router with a few legacy-style rows and, after them, the daemon's
// router mounted under "/api" as a prefix for every method.
std::shared_ptr<Mux> LegacyAndTree() {
  auto mux = std::make_shared<Mux>();
  std::string uuid = "{id:" + std::string(kUUIDPattern) + "}";
  mux->Handle(T("/api/v1/files/" + uuid), {"GET"}, Named("status"));
  mux->Handle(T("/api/v1/files/{urlPath:.*}"), {"GET"}, Named("download"));
  mux->Handle(T("/api/v1/groups/" + uuid), {"PATCH"}, Named("edit-group"));
  mux->Handle(T("/api/v1/drives/new"), {"GET"}, Named("new"));
  mux->Handle(T("/api/v1/drives/{driveId}"), {"GET"}, Named("drive"));
  mux->Handle(T("/api/v1/drives/{driveId}/x"), {"GET"}, Named("drive-x"));
  mux->Handle(T("/api/v1/users/{userId}"), {"GET"}, Named("user"));
  mux->Handle(T("/api/v1/users/me"), {"GET"}, Named("me-shadowed"));
  mux->Handle(T("/api/v1/assets/{name:.+}"), {"GET"}, Named("asset"));
  mux->Handle(T("/api", true), {}, Named("tree"));
  return mux;
}

TEST(MuxPrecedence, Table) {
  auto mux = LegacyAndTree();
  std::string upper = "0B5D1C7E-2F4A-4C1B-9D3E-5F6A7B8C9D0E";
  std::string bad_variant = "0b5d1c7e-2f4a-4c1b-7d3e-5f6a7b8c9d0e";
  struct Case {
    std::string method, target, body;
    int code = 200;
  } cases[] = {
      // A lower-case UUID reaches the row registered first; upper case falls to the catch-all.
      {"GET", "/api/v1/files/" + kUUID, "status id=" + kUUID},
      {"GET", "/api/v1/files/" + upper, "download urlPath=" + upper},
      {"GET", "/api/v1/files/a/b/c.txt", "download urlPath=a/b/c.txt"},
      {"GET", "/api/v1/files/", "download urlPath="},
      // The variant digit must be 8, 9, a or b: otherwise no legacy row, so the tree.
      {"PATCH", "/api/v1/groups/" + kUUID, "edit-group id=" + kUUID},
      {"PATCH", "/api/v1/groups/" + bad_variant, "tree"},
      // Registration order decides between a literal and a variable.
      {"GET", "/api/v1/drives/new", "new"},
      {"GET", "/api/v1/drives/7", "drive driveId=7"},
      {"GET", "/api/v1/drives/7/x", "drive-x driveId=7"},
      {"GET", "/api/v1/users/me", "user userId=me"},
      // A variable is one non-empty segment; ".+" needs at least one character.
      {"GET", "/api/v1/drives/7/y", "tree"},
      {"GET", "/api/v1/assets/", "tree"},
      {"GET", "/api/v1/assets/a/b", "asset name=a/b"},
      // A legacy path with another method is no 405: the tree behind the prefix gets it.
      {"DELETE", "/api/v1/drives/7", "tree"},
      {"GET", "/api/v2/anything", "tree"},
      // Outside every route.
      {"GET", "/other", "", 404},
      // Empty segments are redirected to the clean form.
      {"GET", "/api/v1//drives/7", "", 301},
      {"GET", "/api/v1/drives/7//", "", 301},
      {"GET", "//api/v1/drives/7", "", 301},
      // A "." or ".." segment is refused, never followed to another route.
      {"GET", "/api/v1/drives/./7", "", 400},
      {"GET", "/api/v1/drives/7/.", "", 400},
      {"GET", "/api/v1/drives/7/x/..", "", 400},
      {"GET", "/api/v1/drives/8/../7", "", 400},
      {"DELETE", "/api/v1//drives/../../etc", "", 400},
      // Dots inside a segment are a name like any other.
      {"GET", "/api/v1/assets/a/..b/...", "asset name=a/..b/..."},
      // A trailing "/" alone is clean: served, not redirected.
      {"GET", "/api/v1/assets/a/b/", "asset name=a/b/"},
  };
  for (const auto& c : cases) {
    auto got = Serve(*mux, c.method, c.target);
    EXPECT_EQ(got.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
  }
}

TEST(MuxPrecedence, DotSegmentsAreRefusedWithTheErrorBody) {
  auto mux = LegacyAndTree();
  ResponseRecorder w;
  auto req = NewRequest("GET", "/api/v1/drives/7/../new?a=1");
  mux->ServeHTTP(w, req);
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), R"({"err":{"msg":"invalid path","code":"ErrBadRequest"}})");
  EXPECT_TRUE(w.sent_headers().Get("Content-Type").starts_with("application/json"));
  EXPECT_EQ(w.sent_headers().Get("Location"), "");
}

TEST(MuxPrecedence, MethodsForAPathAreThoseOfItsRoutes) {
  auto mux = LegacyAndTree();
  Mux only;
  only.Handle(T("/api/x/{id}"), {"GET", "PUT"}, Named("x"));
  only.Handle(T("/api/x/new"), {"POST"}, Named("new"));
  EXPECT_EQ(only.MethodsFor(NewRequest("DELETE", "/api/x/7")), (std::set<std::string>{"GET", "PUT"}));
  EXPECT_EQ(only.MethodsFor(NewRequest("DELETE", "/api/x/new")), (std::set<std::string>{"GET", "POST", "PUT"}));
  EXPECT_EQ(only.MethodsFor(NewRequest("GET", "/api/y")), std::set<std::string>{});
  // Routes for every method (the prefix mount) name no method of their own.
  EXPECT_EQ(mux->MethodsFor(NewRequest("DELETE", "/api/v1/drives/7")), std::set<std::string>{"GET"});
}

TEST(MuxPrecedence, WrongMethodWithoutFallbackIs405) {
  Mux mux;
  mux.Handle(T("/api/x/{id}"), {"GET"}, Named("x"));
  EXPECT_EQ(Serve(mux, "POST", "/api/x/1").code, 405);
  EXPECT_EQ(Serve(mux, "POST", "/api/y/1").code, 404);
}

TEST(MuxLongPaths, CatchAllTakesPathsOfAnyLength) {
  auto mux = LegacyAndTree();
  for (std::size_t size : {3u * 1024, 64u * 1024}) {
    std::string rest;
    while (rest.size() < size) rest += "folder/";
    rest += "file.txt";
    auto got = Serve(*mux, "GET", "/api/v1/files/" + rest);
    EXPECT_EQ(got.body, "download urlPath=" + rest) << size;
    // A single huge segment reaches a one-segment variable too.
    EXPECT_EQ(Serve(*mux, "GET", "/api/v1/drives/" + std::string(size, 'a')).code, 200) << size;
  }
}

TEST(MuxRoutes, SubRoutersMiddlewaresAndTemplates) {
  auto root = std::make_shared<Mux>();
  std::string trail;
  auto mw = [&trail](std::string name) -> Middleware {
    return [&trail, name](Handler next) -> Handler {
      return [&trail, name, next](ResponseWriter& w, Request& r) {
        trail += name;
        next(w, r);
      };
    };
  };
  auto api = root->SubRouter(T("/api", true));
  api->Handle(T("/api/a/{id}"), {"GET"}, Named("a"));
  // A route outside its sub-router's prefix never matches.
  api->Handle(T("/elsewhere"), {"GET"}, Named("never"));
  root->Handle(T("/api/a/{id}"), {"GET"}, Named("shadowed"));
  // Middlewares added after the routes still wrap them, outermost router first.
  api->Use(mw("inner"));
  root->Use(mw("outer"));
  auto got = Serve(*root, "GET", "/api/a/7");
  EXPECT_EQ(got.body, "a id=7");
  EXPECT_EQ(got.route, "/api/a/{id}");
  EXPECT_EQ(trail, "outerinner");
  trail.clear();
  EXPECT_EQ(Serve(*root, "GET", "/elsewhere").code, 404);
  EXPECT_EQ(trail, "");

  // Routes in matching order, with their methods.
  auto routes = root->Routes();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].first, "/api/a/{id}");
  EXPECT_EQ(routes[1].first, "/elsewhere");
  EXPECT_EQ(routes[2].second, std::set<std::string>{"GET"});

  // A route added while the index exists is seen by the next request.
  root->Handle(T("/late"), {}, Named("late"));
  EXPECT_EQ(Serve(*root, "PUT", "/late").body, "late");
}

TEST(MuxTemplates, OtherPatternsStillMatchAndBadOnesAreRefused) {
  Mux mux;
  mux.Handle(T("/users/{uid:[0-9a-f]{8}}"), {"GET"}, Named("u"));
  mux.Handle(T("/pre{x}"), {"GET"}, Named("mixed"));
  EXPECT_EQ(Serve(mux, "GET", "/users/0123abcd").body, "u uid=0123abcd");
  EXPECT_EQ(Serve(mux, "GET", "/users/xyz").code, 404);
  EXPECT_EQ(Serve(mux, "GET", "/prefix").body, "mixed x=fix");
  EXPECT_FALSE(PathTemplate::Compile("/a/{b", false).has_value());
  EXPECT_FALSE(PathTemplate::Compile("/a/{:x}", false).has_value());
  EXPECT_FALSE(PathTemplate::Compile("/a/{b:(x)(y)}", false).has_value());
}

}  // namespace
}  // namespace pellix::http::router
