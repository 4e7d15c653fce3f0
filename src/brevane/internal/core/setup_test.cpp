#include "brevane/internal/core/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pellix/testing/temp_dir.h"

#include "brevane/application/test_util.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/pgtest.h"
#include "pellix/testing/self_signed.h"
#include "pellix/websocket/wstest/tls_client.h"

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

// With adoption on, devices connect to the public listener's websocket entry and are kept
// on the application's external websocket server under their hardware address; a client
// without a certificate, or a second connection for a live address, is refused before
// its handshake.
TEST(HTTPServers, DevicesConnectToThePublicListener) {
  pellix::testing::TempDir dir{"setup-devices"};
  auto db = pellix::testing::TestDatabase::Create("setup_devices");
  ASSERT_TRUE(db) << db.error().message();
  const std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(key, cert));
  auto pg = application::testing::DsnPairs((*db)->dsn());
  const std::string config = (dir.path() / "config.json").string();
  std::ofstream(config) << fmt::format(
      R"({{"log": {{"level": "info", "folder": "{0}/logs"}}, "manifest": {{"name": "drive", "version": "1.0.0"}},
          "http": {{"internal": {{"port": 0}}, "public": {{"port": 0, "tlsCert": "{1}", "tlsKey": "{2}"}}}},
          "database": {{"dialect": "postgres", "hostname": "{3}", "port": {4}, "username": "{5}", "password": "", "db": "{6}"}},
          "migration": {{"version": 1}},
          "adoption": {{"enable": true, "pinFolder": "{0}/pins", "autolinkKeyFile": "{0}/autolink.key"}}}})",
      dir.path().string(), cert, key, pg["host"], pg["port"], pg["user"], pg["dbname"]);
  const pellix::database::MigrationFile migrations[] = {{"1_none.up.sql", "SELECT 1;"}, {"1_none.down.sql", "SELECT 1;"}};
  auto app = application::Create(config, {.migrations = migrations});
  ASSERT_TRUE(app) << app.error().message();
  (*app)->Initialize();
  ASSERT_NE((*app)->DeviceWSUpgrader(), nullptr);
  auto servers = SetupHTTPServers(**app, nullptr);
  ASSERT_TRUE(servers.external);
  ASSERT_TRUE(servers.external->Start());

  const std::string mac = "aa:bb:cc:00:00:07";
  const std::string device_cert = (dir.path() / "device-cert.pem").string();
  const std::string device_key = (dir.path() / "device-key.pem").string();
  ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(device_key, device_cert, {.cn = "device", .loopback_ip = false}));
  auto dial = [&](const std::string& address, bool with_cert) {
    pellix::websocket::wstest::TLSDialOptions o{
        .port = servers.external->port(), .target = "/api/devices/" + address + "/ws", .subprotocol = "ysp4"};
    if (with_cert) {
      o.cert_file = device_cert;
      o.key_file = device_key;
    }
    return pellix::websocket::wstest::DialTLS(o);
  };
  auto wss = (*app)->ExternalWss();
  // A client that shows no certificate is registered under no address, known or made up,
  // and holds nothing the device would then be kept out of.
  for (const std::string& address : {mac, std::string("aa:bb:cc:00:00:99")}) {
    SCOPED_TRACE(address);
    auto nobody = dial(address, false);
    EXPECT_FALSE(nobody.client);
    EXPECT_EQ(nobody.status, 401);
  }
  EXPECT_TRUE(wss->Clients().empty());
  auto device = dial(mac, true);
  ASSERT_TRUE(device.client) << device.error << " " << device.status << " " << device.body;
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    auto clients = wss->Clients();
    return std::find(clients.begin(), clients.end(), mac) != clients.end();
  }));
  ASSERT_TRUE(wss->Send(mac, "hello"));
  EXPECT_EQ(device.client->Read(), "hello");
  auto second = dial(mac, true);
  EXPECT_FALSE(second.client);
  EXPECT_EQ(second.status, 409);
  device.client->Close();
  servers.external->GracefulShutdown();
}

}  // namespace
}  // namespace brevane::core
