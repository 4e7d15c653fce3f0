#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "brevane/internal/core/tavcore_api.h"
#include "pellix/http/httptest/httptest.h"

namespace brevane::core {
namespace {

// The backup routes' manager, which these tests do not call.
struct NoBackups final : backup::Manager {
  pellix::Status Backup(const backup::BackupRequest&) override { return pellix::Ok(); }
  pellix::Status Restore(const backup::RestoreRequest&) override { return pellix::Ok(); }
  void SetBackupService(std::shared_ptr<backup::Service>) override {}
};

TEST(StorageRoutes, SummaryAndReadinessForLocalCallers) {
  std::optional<json::object> storage;
  bool ready = false;
  TavcoreDeps deps{.manifest = [] { return json::value(); },
                   .status = [] { return json::value(); },
                   .backup = std::make_shared<NoBackups>(),
                   .cloud = std::make_shared<cloudapi::Manager>(pellix::logger::Discard())};
  deps.storage = [&] { return storage; };
  deps.storage_ready = [&] { return ready; };
  auto api = std::make_shared<TavcoreAPI>(pellix::logger::Discard(), deps);
  service::http::Server server(service::http::ServerConfig{}, pellix::logger::Discard());
  api->Register(server);
  ASSERT_TRUE(server.Start());
  auto get = [&](const std::string& path, pellix::http::httptest::ClientOptions opts = {}) {
    auto r = pellix::http::httptest::Do("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/api" + path, opts);
    EXPECT_TRUE(r);
    return r ? std::make_pair(r->status, r->body) : std::make_pair(0L, std::string());
  };

  // Before the first summary: the plain success answer, and not ready.
  auto [status, body] = get("/sys/storage");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::parse(body).at("data"), "OK");
  EXPECT_EQ(json::parse(get("/sys/storage/state").second).at("data"), (json::object{{"ready", false}}));

  storage = json::object{{"disks", json::array()}, {"spaces", json::array()}};
  ready = true;
  EXPECT_EQ(json::parse(get("/sys/storage").second).at("data"), *storage);
  EXPECT_EQ(json::parse(get("/sys/storage/state").second).at("data"), (json::object{{"ready", true}}));

  pellix::http::httptest::ClientOptions forwarded;
  forwarded.headers.push_back({"X-UserId", "u1"});
  EXPECT_EQ(get("/sys/storage", forwarded).first, 403);
  server.GracefulShutdown();
}

}  // namespace
}  // namespace brevane::core
