#include "brevane/internal/core/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pellix/testing/temp_dir.h"

#include "pellix/http/httptest/httptest.h"

namespace brevane::core {
namespace {

TEST(HTTPServers, RouteTablesMiddlewaresAndAMissingPublicServer) {
  HTTPServers s;
  s.log = pellix::logger::Discard();
  s.internal = std::make_shared<service::http::Server>(service::http::ServerConfig{}, s.log);
  std::vector<std::string> seen;
  s.SetInternalHTTPApi({{"GET", "/v1/drives", [](Context& c) { c.Ok(); }, false},
                        {"GET", "/v1/health", [](Context& c) { c.Ok(); }, true}});
  s.SetPublicHTTPApi({{"GET", "/v1/x", [](Context& c) { c.Ok(); }, true}});  // no public server: nothing happens
  s.AddMiddlewares({{"mark", [&](service::http::Handler next) -> service::http::Handler {
                       return [&, next](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
                         seen.push_back(r.path);
                         next(w, r);
                       };
                     }}});
  s.LogAllPublicHTTPRequests();
  ASSERT_TRUE(s.internal->Start());
  std::string base = "http://127.0.0.1:" + std::to_string(s.internal->port());
  for (auto [path, status] : std::vector<std::pair<std::string, long>>{
           {"/api/v1/drives", 200}, {"/public/api/v1/health", 200}, {"/api/v1/health", 404}}) {
    auto r = pellix::http::httptest::Do("GET", base + path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << path;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/api/v1/drives", "/public/api/v1/health"}));
  s.internal->GracefulShutdown();
}

// The internal server the application sets up puts the application's core into the
// context of every routed request.
TEST(HTTPServers, InternalRequestsCarryTheCore) {
  pellix::testing::TempDir dir{"setup-core"};
  const std::string config = (dir.path() / "config.json").string();
  std::ofstream(config) << fmt::format(R"({{"log": {{"level": "info", "folder": "{}"}},
      "manifest": {{"name": "drive", "version": "1.0.0"}}, "http": {{"internal": {{"port": 0}}}}}})",
                                       (dir.path() / "logs").string());
  auto app = application::Create(config);
  ASSERT_TRUE(app) << app.error().message();
  auto servers = SetupHTTPServers(**app, nullptr);
  servers.SetInternalHTTPApi({{"GET", "/v1/core", [&](Context& c) {
                                 const std::any* value = c.Req.ctx.Value(service::http::kCoreKey);
                                 const auto* core = value ? std::any_cast<application::Application*>(value) : nullptr;
                                 c.JSON(200, json::value(core != nullptr && *core == app->get()));
                               },
                               false}});
  ASSERT_TRUE(servers.internal->Start());
  auto r = pellix::http::httptest::Do("GET", "http://127.0.0.1:" + std::to_string(servers.internal->port()) + "/api/v1/core");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "true");
  servers.internal->GracefulShutdown();
}

}  // namespace
}  // namespace brevane::core
