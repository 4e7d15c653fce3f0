// End to end: tavsim's network devices and local network-device controller.
// - The built daemon with adoption enabled asks the devices over the loopback, and a
//   malformed announcement is logged and dropped while its listener goes on.
// - The framework's discovery, adoption and firmware managers (the ones the daemon builds)
//   against tavsim: a device is discovered, adopted, autolinked and updated to the newer
//   firmware release of tavsim's firmware services; a device that vanishes in the middle
//   of its update, one that reports a wrong checksum and one that refuses adoption end as
//   failures of their own and leave the image and the other devices intact.
#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "brevane/internal/adoption/adoption.h"
#include "brevane/internal/discovery/discovery.h"
#include "brevane/internal/firmware/firmware.h"
#include "brevane/internal/service/http/engine.h"
#include "brevane/internal/tavcore/fake/fake.h"
#include "cmd/tavix-drive/e2e/daemon_fixture_test.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/self_signed.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/temp_dir.h"
#include "pellix/websocket/wstest/tls_client.h"
#include "sim/testing/sim.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace d = brevane::discovery;
using namespace std::chrono_literals;
using brevane::application::testing::ParseLogLine;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

constexpr auto kWait = 60s;
constexpr std::string_view kAppID = "0f8c8d0e-2b1a-4c55-9d6e-7a1b2c3d4e5f";

using e2e::FreeUDPPort;

json::object DeviceRecord(tavsim::testing::Sim& sim, const std::string& mac) {
  auto list = sim.Ctl({{"cmd", "devices.list"}});
  if (!list) return {};
  for (const auto& v : list->at("devices").as_array()) {
    if (v.at("mac").as_string() == mac) return v.as_object();
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// The built daemon.

class DevicesDaemonE2E : public e2e::DaemonE2E {
 protected:
  void SetUp() override {
    json::object config;
    ASSERT_NO_FATAL_FAILURE(Prepare("e2e_devices", "debug", config));
    ASSERT_NO_FATAL_FAILURE(UseSimDevices(config));
    WriteConfig(config);
    ASSERT_NO_FATAL_FAILURE(Spawn());
  }

  std::vector<std::string> Logged(std::string_view text) const {
    std::istringstream in(ReadFile(dir_ / "logs" / "discovery.log"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
      auto parsed = ParseLogLine(l);
      if (parsed && parsed->message.find(text) != std::string::npos) out.push_back(parsed->message);
    }
    return out;
  }
};

TEST_F(DevicesDaemonE2E, TheDaemonAsksTheDevicesAndDropsAMalformedAnnouncement) {
  auto added = sim_->Ctl({{"cmd", "devices.add"}, {"devices", json::array{json::object{{"model", "cam1"}, {"firmware", "2.0.0"}}}}});
  ASSERT_TRUE(added) << added.error().message();
  const std::string mac(added->at("devices").at(0).at("mac").as_string());

  // The first request goes out as soon as the routine starts, from the unicast sender.
  ASSERT_TRUE(Eventually([&] { return !sim_->Ctl({{"cmd", "devices.info"}})->at("requests").as_array().empty(); }, kWait))
      << ReadFile(dir_ / "logs" / "discovery.log") << ReadFile(dir_ / "stderr");
  ASSERT_TRUE(Eventually([&] { return !Logged(fmt::format("[broadcast] listen on: 0.0.0.0:{}", discovery_port_)).empty(); }, kWait))
      << ReadFile(dir_ / "logs" / "discovery.log");

  // A header that declares 32 body bytes on a 7-byte datagram: logged, dropped, and the
  // listener reads the next datagram.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "devices.announce"}, {"mac", mac}, {"malformed", true}}));
    EXPECT_TRUE(Eventually(
        [&] { return Logged("[broadcast] onReceived: decode failed, invalid total 36 and data length 7").size() >= static_cast<std::size_t>(i); },
        kWait))
        << ReadFile(dir_ / "logs" / "discovery.log");
  }
  EXPECT_TRUE(Logged("panic").empty());
  EXPECT_TRUE(DeviceRecord(*sim_, mac).at("gone") == false);
}

// The built daemon with adoption on and its public listener: an adopted device (its pin as
// its adoption wrote it) connects to its websocket entry over TLS with "ysp4", and a second
// connection for its hardware address is refused while the first lives; an address no
// adoption pinned is refused and writes nothing.
class DeviceWebsocketDaemonE2E : public e2e::DaemonE2E {
 protected:
  void SetUp() override {
    json::object config;
    ASSERT_NO_FATAL_FAILURE(Prepare("e2e_device_ws", "info", config));
    ASSERT_NO_FATAL_FAILURE(UseSimDevices(config));
    const std::string cert = (dir_ / "public-cert.pem").string(), key = (dir_ / "public-key.pem").string();
    ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(key, cert));
    config["http"].as_object()["public"] = {{"port", held_public_.port()}, {"tlsCert", cert}, {"tlsKey", key}};
    config["adoption"].as_object()["pinFolder"] = (dir_ / "pins").string();
    WriteConfig(config);
    device_cert_ = (dir_ / "device-cert.pem").string();
    device_key_ = (dir_ / "device-key.pem").string();
    ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(device_key_, device_cert_, {.cn = "device", .loopback_ip = false}));
    // The device's adoption pinned the certificate it shows.
    const std::string der = (dir_ / "device-cert.der").string();
    auto converted = pellix::process::RunCombined(
        pellix::Context::Background(),
        {.name = "openssl", .args = {"x509", "-in", device_cert_, "-outform", "DER", "-out", der}, .search_dirs = {"/usr/bin"}});
    ASSERT_TRUE(converted) << converted.error().message();
    auto pin = brevane::internal::adoption::CertificatePinOfDER(ReadFile(der));
    ASSERT_TRUE(pin) << pin.error().message();
    ASSERT_TRUE(brevane::internal::adoption::CertificatePins((dir_ / "pins").string()).Put(kAdopted, *pin));
    ASSERT_NO_FATAL_FAILURE(Spawn());
  }
  // A device shows its client certificate; `with_cert` false dials as a client that shows none.
  pellix::websocket::wstest::TLSDialResult Dial(const std::string& mac, bool with_cert = true) {
    pellix::websocket::wstest::TLSDialOptions o{
        .port = held_public_.port(), .target = "/api/devices/" + mac + "/ws", .subprotocol = "ysp4"};
    if (with_cert) {
      o.cert_file = device_cert_;
      o.key_file = device_key_;
    }
    return pellix::websocket::wstest::DialTLS(o);
  }
  static constexpr const char* kAdopted = "02:7a:00:00:00:31";
  pellix::testing::HeldPort held_public_;
  std::string device_cert_, device_key_;
};

TEST_F(DeviceWebsocketDaemonE2E, ADeviceConnectsToThePublicListenerOncePerHardwareAddress) {
  const std::string mac = kAdopted;
  pellix::websocket::wstest::TLSDialResult device;
  // The listener is up once the daemon has started.
  ASSERT_TRUE(Eventually([&] {
    device = Dial(mac);
    return device.status != 0;
  }, kWait)) << device.error << ReadFile(dir_ / "stderr");
  ASSERT_TRUE(device.client) << device.status << " " << device.body << " " << device.error;
  // A client that shows no certificate is not registered for the address the device holds.
  auto nobody = Dial(mac, false);
  EXPECT_FALSE(nobody.client);
  EXPECT_EQ(nobody.status, 401);
  EXPECT_EQ(device.client->Subprotocol(), "ysp4");
  auto second = Dial(mac);
  EXPECT_FALSE(second.client);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "device already connected\n");
  device.client->Close();
  ASSERT_TRUE(Eventually([&] {
    auto again = Dial(mac);
    return again.client != nullptr;
  }, kWait)) << "taken again once the first has closed";
  // Made-up addresses are nobody's: refused, and no pin is written for them.
  for (int i = 0; i < 20; ++i) {
    auto made_up = Dial(fmt::format("02:7b:00:00:00:{:02x}", i));
    EXPECT_FALSE(made_up.client);
    EXPECT_EQ(made_up.status, 401) << made_up.body;
    EXPECT_EQ(made_up.body, "device not adopted\n");
  }
  std::size_t pins = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "pins")) pins += e.path().extension() == ".pin" ? 1 : 0;
  EXPECT_EQ(pins, 1u);
}

// ---------------------------------------------------------------------------------------
// The framework's managers against tavsim.

// Keeps every line of a logger.
struct Lines final : pellix::logger::Hook {
  std::vector<pellix::logger::Level> Levels() const override {
    using L = pellix::logger::Level;
    return {L::kError, L::kWarn, L::kInfo, L::kDebug};
  }
  pellix::Status Fire(const pellix::logger::Entry& e) override {
    std::lock_guard lock(mu);
    lines.emplace_back(e.message);
    return pellix::Ok();
  }
  std::size_t Count(std::string_view text) const {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

pellix::logger::LoggerPtr Recording(const std::shared_ptr<Lines>& lines) {
  auto log = pellix::logger::Discard();
  log->SetLevel(pellix::logger::Level::kDebug);
  log->AddHook(lines);
  return log;
}

class DeviceFlowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(key_, cert_));
    discovery_port_ = FreeUDPPort();
    ASSERT_GT(discovery_port_, 0);
    auto sim = tavsim::testing::Sim::Start({.args = {"--fwservices-tls-cert", cert_, "--fwservices-tls-key", key_,
                                                     "--devices-announce-to", fmt::format("127.0.0.1:{}", discovery_port_),
                                                     "--devices-announce-interval", "0"}});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto info = sim_->Ctl({{"cmd", "devices.info"}});
    ASSERT_TRUE(info) << info.error().message();
    auto fw = sim_->Ctl({{"cmd", "fwservices.info"}});
    ASSERT_TRUE(fw) << fw.error().message();
    const std::string fw_address(fw->at("address").as_string());
    for (const auto& [version, created] : std::vector<std::pair<std::string, std::string>>{
             {"3.0.0", "2026-12-03T00:00:00Z"}, {"2.4.1", "2026-12-02T00:00:00Z"}, {"2.0.0", "2026-11-01T00:00:00Z"}}) {
      const std::string file = "cam1-" + version + ".bin";
      ASSERT_TRUE(sim_->Ctl({{"cmd", "fwservices.file"}, {"product", "camera"}, {"file", file}, {"text", Image(version)}}));
      ASSERT_TRUE(sim_->Ctl({{"cmd", "fwservices.release"}, {"id", "r" + version}, {"product", "camera"}, {"platform", "ipc"},
                             {"version", version}, {"file", file}, {"created", created}}));
    }

    auto hosts = [] {
      brevane::network::HostNet h{.address = "127.0.0.1"};
      inet_pton(AF_INET, "127.0.0.1", &h.ip);
      inet_pton(AF_INET, "255.0.0.0", &h.mask);
      return pellix::Result<std::vector<brevane::network::HostNet>>(std::vector<brevane::network::HostNet>{h});
    };

    // The console's public server, where devices fetch their firmware.
    brevane::service::http::EngineOptions opts{.host = "127.0.0.1", .port = 0, .loop_threads = 1};
    opts.tls_cert = cert_;
    opts.tls_key = key_;
    public_ = std::make_unique<brevane::service::http::Engine>(
        opts,
        [this](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
          // "/fw/<sku>/<name>"
          const std::string rest = r.path.starts_with("/fw/") ? r.path.substr(4) : "";
          const auto slash = rest.find('/');
          if (slash == std::string::npos) {
            w.WriteHeader(404);
            return;
          }
          auto st = firmware_->RetrieveFWFile(w, r, rest.substr(0, slash), rest.substr(slash + 1));
          std::lock_guard lock(served_mu_);
          served_.push_back(st ? std::string("ok") : st.error().message());
          if (!st && !w.HeaderWritten()) {
            w.WriteHeader(500);
            (void)w.Write(st.error().message());
          }
        },
        pellix::logger::Discard());
    ASSERT_TRUE(public_->Listen());
    public_->Serve();

    firmware_ = brevane::internal::firmware::New(core_, Recording(fw_lines_), {.hosts = hosts});
    firmware_->Subscribe({.name = "tavix-drive",
                          .version = "1.0.0",
                          .public_port = public_->port(),
                          .firmware = json::object{{"dir", (dir_ / "fw").string()},
                                                   {"queryHost", fw_address},
                                                   {"downloadHost", fw_address},
                                                   {"caFile", cert_},
                                                   {"sku", json::object{{"cam1", json::object{{"product", "camera"},
                                                                                             {"platform", "ipc"},
                                                                                             {"constraint", ">= 2.1.0, < 3"}}}}}}});

    adoption_ = brevane::internal::adoption::New({.logger = pellix::logger::Discard(),
                                                  .app_name = "tavix-drive",
                                                  .app_version = "1.0.0",
                                                  .max_interfaces = 1,
                                                  .http_port = public_->port(),
                                                  .application_id = [] { return std::string(kAppID); },
                                                  .hosts = hosts,
                                                  .controller_url = "http://" + std::string(info->at("controllerAddress").as_string()),
                                                  .device_port = static_cast<int>(info->at("adoptionPort").to_number<std::int64_t>()),
                                                  // As the framework wires it: only a device discovery heard is pinned.
                                                  .discovered = [this](const std::string& mac, const std::string& address) {
                                                    return discovery_ && discovery_->Discovered(mac, address);
                                                  }});

    auto to = d::ParseAddr(std::string(info->at("discoveryAddress").as_string()));
    ASSERT_TRUE(to);
    discovery_ = brevane::internal::discovery::New(Recording(discovery_lines_),
                                                   {.port = discovery_port_,
                                                    .destination = *to,
                                                    .retry_pause = 100ms,
                                                    .list_interfaces = [] { return std::vector<d::NetInterface>{}; }});
    discovery_->RunDiscoverRoutine();
    ASSERT_TRUE(Eventually([&] { return discovery_lines_->Count(fmt::format("[broadcast] listen on: 0.0.0.0:{}", discovery_port_)) > 0; },
                           kWait));
  }

  void TearDown() override {
    if (discovery_) discovery_->Stop();
    if (public_) (void)public_->StopNow(std::chrono::steady_clock::now() + 5s);
    if (firmware_) firmware_->Unsubscribe();
    // tavsim ends cleanly (no crash, no sanitizer report) after what the devices went through.
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }

  static std::string Image(const std::string& version) { return std::string(300000, 'x') + "image " + version; }

  // Adds one device and answers its record.
  json::object Add(const std::string& firmware) {
    auto added = sim_->Ctl({{"cmd", "devices.add"},
                            {"devices", json::array{json::object{{"model", "cam1"}, {"platform", "ipc"}, {"firmware", firmware}}}}});
    EXPECT_TRUE(added) << added.error().message();
    return added ? added->at("devices").at(0).as_object() : json::object{};
  }

  // The discovered devices, gathered across collections.
  const std::map<std::string, d::DiscoveryMessage>& Heard() {
    for (auto& [mac, m] : discovery_->GetDiscoveryMessage()) heard_.insert_or_assign(mac, std::move(m));
    return heard_;
  }
  // Forgets every message heard so far.
  void Forget() {
    (void)discovery_->GetDiscoveryMessage();
    heard_.clear();
  }
  // Waits until the device's last message satisfies `pred`.
  bool HeardThat(const std::string& mac, const std::function<bool(const d::DiscoveryMessage&)>& pred) {
    return Eventually([&] {
      const auto& h = Heard();
      auto it = h.find(mac);
      return it != h.end() && pred(it->second);
    }, kWait);
  }

  // Hands the device the download address of the chosen release and waits for the end.
  json::object UpdateAndWait(const std::string& mac, const brevane::firmware::SemVer& chosen) {
    const std::string file = chosen.filename.substr(chosen.filename.rfind('/') + 1);
    auto url = firmware_->UpgradeFWRequest("/fw/cam1/" + file);
    EXPECT_TRUE(url) << url.error().message();
    if (!url) return {};
    auto st = sim_->Ctl({{"cmd", "devices.update"}, {"mac", mac}, {"url", *url}, {"version", chosen.version.String()}});
    EXPECT_TRUE(st) << st.error().message();
    json::object rec;
    EXPECT_TRUE(Eventually([&] {
      rec = DeviceRecord(*sim_, mac);
      const auto* u = rec.contains("update") ? rec.at("update").as_object().if_contains("state") : nullptr;
      return u && *u != "downloading" && *u != "installing";
    }, kWait)) << json::serialize(rec);
    return rec;
  }

  pellix::testing::TempDir dir_{"tavix-e2e-devices"};
  std::string cert_, key_;
  int discovery_port_ = 0;
  std::unique_ptr<tavsim::testing::Sim> sim_;
  brevane::tavcore::fake::FakeCore core_;
  std::shared_ptr<Lines> fw_lines_ = std::make_shared<Lines>();
  std::shared_ptr<Lines> discovery_lines_ = std::make_shared<Lines>();
  std::unique_ptr<brevane::service::http::Engine> public_;
  std::unique_ptr<brevane::internal::firmware::Manager> firmware_;
  std::unique_ptr<brevane::internal::adoption::Manager> adoption_;
  std::unique_ptr<d::Manager> discovery_;
  std::map<std::string, d::DiscoveryMessage> heard_;
  std::mutex served_mu_;
  std::vector<std::string> served_;
};

TEST_F(DeviceFlowE2E, ADeviceIsDiscoveredAdoptedAndUpdated) {
  const auto dev = Add("2.0.0");
  const std::string mac(dev.at("mac").as_string()), ip(dev.at("ip").as_string());

  // Discovered: its beacon, and its answer to the request.
  ASSERT_TRUE(HeardThat(mac, [](const d::DiscoveryMessage& m) { return !m.IsDiscoveryRequest(); }));
  Forget();
  discovery_->SendRequest();
  ASSERT_TRUE(HeardThat(mac, [](const d::DiscoveryMessage& m) { return m.IsDiscoveryResponse() && !m.IsBeacon(); }));
  {
    const auto& m = heard_.at(mac);
    EXPECT_EQ(m.Model().value_or(""), "cam1");
    EXPECT_EQ(m.Firmware().value_or(""), "2.0.0");
    EXPECT_EQ(m.Adopted().value_or(true), false);
    ASSERT_TRUE(m.IPv4());
    EXPECT_EQ(d::IPString(*m.IPv4()), ip);
  }

  // Adopted over its HTTPS interface (a certificate it made itself).
  auto req = adoption_->AdoptionRequest(ip, "tavix", "tavix", "adoption-token", "/devices/adopted", mac);
  ASSERT_TRUE(req) << req.error().message();
  ASSERT_TRUE(adoption_->SendRequest(**req));
  auto rec = DeviceRecord(*sim_, mac);
  EXPECT_EQ(rec.at("adopted"), true);
  EXPECT_EQ(rec.at("controller").at("hosts"), (json::array{fmt::format("127.0.0.1:{}/api/devices/adopted", public_->port())}));
  EXPECT_EQ(rec.at("controller").at("consoleAppId"), json::value(kAppID));
  EXPECT_TRUE(HeardThat(mac, [](const d::DiscoveryMessage& m) { return m.Adopted().value_or(false); }));
  // Adopting it again is refused by the device; re-adopting is not.
  auto again = adoption_->SendRequest(**req);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "unsuccessful status code[409] with response[already adopted]");
  (*req)->ReAdopt();
  EXPECT_TRUE(adoption_->SendRequest(**req));
  // A wrong password is refused.
  auto wrong = adoption_->AdoptionRequest(ip, "tavix", "nope", "t", "/x", mac);
  ASSERT_TRUE(wrong);
  auto refused = adoption_->SendRequest(**wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsuccessful status code[401] with response[invalid credentials]");

  // Autolinked through the local controller, with a token the console can open.
  auto link = adoption_->AutolinkRequest(ip, fmt::format(R"({{"ap_mac": "{}", "sta_mac": "{}"}})", mac, mac), "/devices/autolink");
  ASSERT_TRUE(link) << link.error().message();
  ASSERT_TRUE(adoption_->SendRequest(**link));
  auto calls = sim_->Ctl({{"cmd", "controller.calls"}});
  ASSERT_TRUE(calls && calls->at("calls").as_array().size() == 1u);
  const auto body = json::parse(calls->at("calls").at(0).at("body").as_string());
  EXPECT_EQ(body.at("ap_mac"), json::value(mac));
  const auto element = json::parse(body.at("element_info").as_string());
  EXPECT_EQ(element.at("host"), "127.0.0.1");
  EXPECT_EQ(element.at("path"), "/api/devices/autolink");
  EXPECT_EQ(adoption_->ValidateAutolinkToken(std::string(kAppID), std::string(element.at("token").as_string())).value_or(""), kAppID);

  // Updated to the newest release below 3 of the firmware services.
  auto cmp = firmware_->Compare(heard_.at(mac).Firmware().value_or(""), "CAM1");
  ASSERT_TRUE(cmp) << cmp.error().message();
  EXPECT_TRUE(cmp->update_available);
  EXPECT_EQ(cmp->chosen.version.String(), "2.4.1");
  rec = UpdateAndWait(mac, cmp->chosen);
  EXPECT_EQ(rec.at("update").at("state"), "done") << json::serialize(rec);
  EXPECT_EQ(rec.at("firmware"), "2.4.1");
  EXPECT_EQ(rec.at("update").at("sha256"), json::value(cmp->chosen.sha256_base64));
  EXPECT_EQ(rec.at("update").at("percent"), 100);
  EXPECT_TRUE(HeardThat(mac, [](const d::DiscoveryMessage& m) { return m.Firmware().value_or("") == "2.4.1"; }));
  auto now = firmware_->Compare("2.4.1", "cam1");
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->update_available);
  // The image stays in the model's folder for the next device.
  EXPECT_EQ(ReadFile(dir_ / "fw" / "cam1" / "cam1-2.4.1.bin"), Image("2.4.1"));
}

TEST_F(DeviceFlowE2E, DevicesThatLieOrVanishFailOnTheirOwn) {
  const auto gone = Add("2.0.0"), liar = Add("2.0.0"), fine = Add("2.0.0");
  const std::string gone_mac(gone.at("mac").as_string()), liar_mac(liar.at("mac").as_string()),
      fine_mac(fine.at("mac").as_string());
  auto cmp = firmware_->Compare("2.0.0", "cam1");
  ASSERT_TRUE(cmp) << cmp.error().message();

  // Refused adoption: the device's own answer, and the device stays unadopted.
  ASSERT_TRUE(HeardThat(liar_mac, [](const d::DiscoveryMessage&) { return true; }));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "devices.fault"}, {"mac", liar_mac}, {"kind", "adoption"}, {"status", 503}}));
  auto req = adoption_->AdoptionRequest(std::string(liar.at("ip").as_string()), "tavix", "tavix", "t", "/x", liar_mac);
  ASSERT_TRUE(req);
  auto refused = adoption_->SendRequest(**req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsuccessful status code[503] with response[adoption failed]");
  EXPECT_EQ(DeviceRecord(*sim_, liar_mac).at("adopted"), false);

  // Vanishing half-way through the image: the console's transfer fails, the device is
  // gone from the network.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "devices.fault"}, {"mac", gone_mac}, {"kind", "vanish"}}));
  auto rec = UpdateAndWait(gone_mac, cmp->chosen);
  EXPECT_EQ(rec.at("update").at("state"), "gone") << json::serialize(rec);
  EXPECT_EQ(rec.at("firmware"), "2.0.0");
  Forget();
  discovery_->SendRequest();
  ASSERT_TRUE(HeardThat(fine_mac, [](const d::DiscoveryMessage&) { return true; }));
  EXPECT_FALSE(Heard().contains(gone_mac)) << "a device that went away does not answer";

  // A wrong checksum reported: the device refuses its image and keeps its firmware.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "devices.fault"}, {"mac", liar_mac}, {"kind", "checksum"}}));
  rec = UpdateAndWait(liar_mac, cmp->chosen);
  EXPECT_EQ(rec.at("update").at("state"), "failed") << json::serialize(rec);
  EXPECT_EQ(rec.at("update").at("error"), "checksum mismatch");
  EXPECT_EQ(rec.at("firmware"), "2.0.0");
  EXPECT_EQ(rec.at("update").at("expectedSha256"), json::value(cmp->chosen.sha256_base64));

  // The others are unharmed: the next device gets the whole, checked image.
  rec = UpdateAndWait(fine_mac, cmp->chosen);
  EXPECT_EQ(rec.at("update").at("state"), "done") << json::serialize(rec);
  EXPECT_EQ(rec.at("firmware"), "2.4.1");
  EXPECT_EQ(ReadFile(dir_ / "fw" / "cam1" / "cam1-2.4.1.bin"), Image("2.4.1"));
  // A device that installed an update announces its new firmware.
  EXPECT_TRUE(HeardThat(fine_mac, [](const d::DiscoveryMessage& m) { return m.Firmware().value_or("") == "2.4.1"; }));

  // A malformed announcement is dropped with its reason, and the device is heard again.
  Forget();
  ASSERT_TRUE(sim_->Ctl({{"cmd", "devices.announce"}, {"mac", fine_mac}, {"malformed", "010000020100"}}));
  EXPECT_TRUE(Eventually([&] {
    return discovery_lines_->Count("[broadcast] onReceived: decode failed, invalid format, length does not match 1, pos: 5, 6") == 1;
  }, kWait));
  EXPECT_TRUE(Heard().empty());
  ASSERT_TRUE(sim_->Ctl({{"cmd", "devices.announce"}, {"mac", fine_mac}}));
  EXPECT_TRUE(HeardThat(fine_mac, [](const d::DiscoveryMessage& m) { return m.Firmware().value_or("") == "2.4.1"; }));
}

}  // namespace
}  // namespace tavix::cmd
