#include "pellix/testing/udp_port.h"
#include "brevane/internal/core/setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pellix/testing/temp_dir.h"

#include "brevane/application/test_util.h"
#include "brevane/internal/adoption/adoption.h"
#include "brevane/pkg/discovery/listener.h"
#include "brevane/pkg/network/network.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/pgtest.h"
#include "pellix/testing/self_signed.h"
#include "pellix/websocket/wstest/tls_client.h"
#include "sim/devices/devices.h"

namespace brevane::core {
namespace {

using pellix::testing::FreeUDPPort;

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

// With adoption on, a device the application's discovery heard and its adoption pinned
// connects to the public listener's websocket entry with the certificate it showed, and is
// kept on the application's external websocket server under its hardware address; a
// client without a certificate, an address no adoption pinned, or a second connection for
// a live address, is refused before its handshake, and the refusals write no pin.
TEST(HTTPServers, DevicesConnectToThePublicListener) {
  auto console_hosts = network::GetHosts();
  ASSERT_TRUE(console_hosts) << console_hosts.error().message();
  if (console_hosts->empty()) GTEST_SKIP() << "no IPv4 interface but loopback: no console address to hand a device";
  pellix::testing::TempDir dir{"setup-devices"};
  auto db = pellix::testing::TestDatabase::Create("setup_devices");
  ASSERT_TRUE(db) << db.error().message();
  const std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(key, cert));

  // The simulator's devices on the console's network.
  const std::string mac = "aa:bb:cc:00:00:07";
  const std::string fleet_dir = (dir.path() / "devices").string();
  std::filesystem::create_directories(fleet_dir);
  tavsim::devices::Fleet fleet({.announce_interval = std::chrono::milliseconds(0), .dir = fleet_dir},
                               pellix::logger::Discard());
  ASSERT_TRUE(fleet.Start());
  auto added = fleet.Add({{.mac = mac, .model = "cam1", .platform = "ipc", .firmware = "2.0.0"}});
  ASSERT_TRUE(added) << added.error().message();
  const std::string ip(added->at(0).at("ip").as_string());
  const auto info = fleet.Info();
  const int discovery_port = FreeUDPPort();
  ASSERT_GT(discovery_port, 0);

  auto pg = application::testing::DsnPairs((*db)->dsn());
  const std::string config = (dir.path() / "config.json").string();
  std::ofstream(config) << fmt::format(
      R"({{"log": {{"level": "info", "folder": "{0}/logs"}}, "manifest": {{"name": "drive", "version": "1.0.0"}},
          "http": {{"internal": {{"port": 0}}, "public": {{"port": 0, "tlsCert": "{1}", "tlsKey": "{2}"}}}},
          "database": {{"dialect": "postgres", "hostname": "{3}", "port": {4}, "username": "{5}", "password": "", "db": "{6}"}},
          "migration": {{"version": 1}},
          "adoption": {{"enable": true, "pinFolder": "{0}/pins", "autolinkKeyFile": "{0}/autolink.key", "maxInterfaces": 1,
                        "devicePort": {7}, "discoveryPort": {8}, "discoveryRequestAddress": "{9}"}}}})",
      dir.path().string(), cert, key, pg["host"], pg["port"], pg["user"], pg["dbname"],
      info.at("adoptionPort").to_number<int>(), discovery_port, std::string(info.at("discoveryAddress").as_string()));
  const pellix::database::MigrationFile migrations[] = {{"1_none.up.sql", "SELECT 1;"}, {"1_none.down.sql", "SELECT 1;"}};
  auto app = application::Create(config, {.migrations = migrations});
  ASSERT_TRUE(app) << app.error().message();
  (*app)->Initialize();
  ASSERT_NE((*app)->DeviceWSUpgrader(), nullptr);
  auto* discovery = (*app)->DiscoveryManager();
  ASSERT_NE(discovery, nullptr);
  auto* adoption = (*app)->AdoptionManager();
  ASSERT_NE(adoption, nullptr);
  auto servers = SetupHTTPServers(**app, nullptr);
  ASSERT_TRUE(servers.external);
  ASSERT_TRUE(servers.external->Start());

  // The device shows the certificate its adoption interface serves.
  std::string device_cert, device_key;
  for (const auto& e : std::filesystem::directory_iterator(fleet_dir)) {
    const std::string f = e.path().string();
    if (f.ends_with("-cert.pem")) device_cert = f;
    if (f.ends_with("-key.pem")) device_key = f;
  }
  ASSERT_FALSE(device_cert.empty());
  ASSERT_FALSE(device_key.empty());
  auto dial = [&](const std::string& address, bool with_cert) {
    pellix::websocket::wstest::TLSDialOptions o{
        .port = servers.external->port(), .target = "/api/devices/" + address + "/ws", .subprotocol = "ysp4"};
    if (with_cert) {
      o.cert_file = device_cert;
      o.key_file = device_key;
    }
    return pellix::websocket::wstest::DialTLS(o);
  };
  auto pin_files = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "pins", ec)) n += e.path().extension() == ".pin";
    return n;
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
  // Before its adoption the device is nobody's, and its sign-in writes nothing.
  auto early = dial(mac, true);
  EXPECT_FALSE(early.client);
  EXPECT_EQ(early.status, 401);
  EXPECT_EQ(early.body, "device not adopted\n");
  EXPECT_EQ(pin_files(), 0u);
  EXPECT_TRUE(wss->Clients().empty());

  // The console discovers the device and adopts it, which pins the certificate it shows.
  discovery->RunDiscoverRoutine();
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    discovery->SendRequest();
    return discovery->Discovered(mac, ip);
  }, std::chrono::seconds(20), std::chrono::milliseconds(100)));
  auto req = adoption->AdoptionRequest(ip, "tavix", "tavix", "token", "/devices/" + mac + "/ws", mac);
  ASSERT_TRUE(req) << req.error().message();
  ASSERT_TRUE(adoption->SendRequest(**req));
  EXPECT_EQ(fleet.List().at(0).at("adopted"), true);
  EXPECT_EQ(pin_files(), 1u);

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
  // An address no adoption pinned is refused, whatever certificate it shows.
  auto made_up = dial("aa:bb:cc:00:00:99", true);
  EXPECT_FALSE(made_up.client);
  EXPECT_EQ(made_up.status, 401);
  EXPECT_EQ(made_up.body, "device not adopted\n");
  EXPECT_EQ(pin_files(), 1u);
  device.client->Close();
  servers.external->GracefulShutdown();
  discovery->Stop();
  fleet.Stop();
}

}  // namespace
}  // namespace brevane::core
