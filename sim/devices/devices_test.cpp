/*
 * Runs a real Fleet on loopback sockets and checks it from outside: the texts of its refusals, its
 * HTTPS adoption interface, its answers to discovery requests and its certificates. Tests seed
 * devices through the fixture, act on them by fleet calls or over the network, and read the
 * outcome back from the fleet's own records (List and Info). Ports and addresses are taken from
 * those records, as they are not fixed in advance. The last test also sets up the console's own
 * discovery and adoption against the fleet, and there the order of steps is the subject of the
 * test.
 */
#include "pellix/testing/udp_port.h"
#include "sim/devices/devices.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "brevane/internal/adoption/adoption.h"
#include "brevane/internal/discovery/discovery.h"
#include "brevane/pkg/discovery/message.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/restclient/restclient.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"

namespace tavsim::devices {
namespace {

namespace json = boost::json;
namespace d = brevane::discovery;

using pellix::testing::FreeUDPPort;

// Gives each test its own started fleet in its own temporary directory. Members are destroyed in
// reverse order, so dir_ has to stay declared before fleet_: the directory then outlives the fleet
// that was given its path.
class FleetTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps googletest from running the test body, so tests may use fleet_
  // without checking that it started.
  void SetUp() override {
    // An interval of 0 means no periodic beacons, so a test sees only the traffic it causes
    // itself.
    fleet_ = std::make_unique<Fleet>(FleetOptions{.announce_interval = std::chrono::milliseconds(0), .dir = dir_.path()},
                                     pellix::logger::Discard());
    ASSERT_TRUE(fleet_->Start());
  }
  // Seeds the device ending in 0a that the tests refer to by its literal address, and returns its
  // record. ASSERT_TRUE can't be used in a function that returns a value, so a failed Add is
  // recorded by EXPECT_TRUE and yields an empty object, on which a later at("mac") throws.
  json::object Device() {
    auto added = fleet_->Add({{.mac = "02:7a:00:00:00:0a", .model = "cam1", .platform = "ipc", .firmware = "2.0.0"}});
    EXPECT_TRUE(added) << added.error().message();
    return added ? added->at(0).as_object() : json::object{};
  }
  // Drops the records from Add's result, so that adding a device has the same Status type as the
  // other fleet calls in the table of refusals.
  pellix::Status AddOne(DeviceSpec spec) {
    auto r = fleet_->Add({std::move(spec)});
    if (!r) return pellix::Fail(std::move(r).error());
    return pellix::Ok();
  }
  pellix::testing::TempDir dir_;
  std::unique_ptr<Fleet> fleet_;
};

TEST_F(FleetTest, RefusesBadSeedsAndCommandsWithTheirReason) {
  struct Case {
    std::string what;
    std::function<pellix::Status()> run;
    std::string want;
  };
  // Has to come before the cases run: "twice" needs this address to be taken, and the fault and
  // update cases need a device that exists, so that they fail on the argument they are about.
  Device();
  // The messages are compared in full, so a change of wording in the fleet has to be made here
  // too. Order counts for the announce case: it expects that no address was set yet, and the
  // refused "here" must not set one.
  const std::vector<Case> cases{
      {"no model", [&] { return AddOne({.firmware = "1"}); }, "a device needs a model"},
      {"bad mac", [&] { return AddOne({.mac = "02:7a", .model = "m", .firmware = "1"}); },
       "\"02:7a\" is no hardware address (aa:bb:cc:dd:ee:ff)"},
      {"bad mac digits", [&] { return AddOne({.mac = "02:7a:00:00:00:0g", .model = "m", .firmware = "1"}); },
       "\"02:7a:00:00:00:0g\" is no hardware address (aa:bb:cc:dd:ee:ff)"},
      {"refusal status", [&] { return AddOne({.model = "m", .firmware = "1", .refuse_adoption = 302}); },
       "refuseAdoption 302 is no failure status"},
      {"twice", [&] { return AddOne({.mac = "02:7a:00:00:00:0a", .model = "m", .firmware = "1"}); },
       "device 02:7a:00:00:00:0a exists"},
      {"unknown fault", [&] { return fleet_->Fault({{"mac", "02:7a:00:00:00:0a"}, {"kind", "fire"}}); },
       "unknown fault \"fire\" (adoption, checksum, vanish, none)"},
      {"fault status", [&] { return fleet_->Fault({{"mac", "02:7a:00:00:00:0a"}, {"kind", "adoption"}, {"status", 200}}); },
       "status 200 is no failure"},
      {"no such device", [&] { return fleet_->Fault({{"mac", "02:7a:00:00:00:0b"}, {"kind", "vanish"}}); }, "no device 02:7a:00:00:00:0b"},
      {"announce without address", [&] { return fleet_->Announce({}); },
       "no announce address: set it with devices.announce {\"to\": \"ip:port\"}"},
      {"bad address", [&] { return fleet_->SetAnnounceTo("here"); }, "\"here\" is no IPv4 address and port"},
      {"update url", [&] { return fleet_->Update({{"mac", "02:7a:00:00:00:0a"}, {"url", "ftp://x"}, {"version", "2"}}); },
       "url \"ftp://x\" is no http(s) address"},
  };
  for (const auto& c : cases) {
    auto st = c.run();
    // Fatal, because error() on the next line is only meaningful for a failed status.
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.want) << c.what;
  }
  // With a valid address set, Announce gets past the "no announce address" refusal seen above and
  // reaches the check of the malformed bytes, where "0g" fails because g is no hex digit.
  ASSERT_TRUE(fleet_->SetAnnounceTo("127.0.0.1:9"));
  auto hex = fleet_->Announce({{"malformed", "0g"}});
  ASSERT_FALSE(hex);
  EXPECT_EQ(hex.error().message(), "malformed: \"0g\" is no hex text");
}

// The adoption interface checks what an adoption request must carry.
TEST_F(FleetTest, TheAdoptionInterfaceChecksTheRequest) {
  const auto dev = Device();
  // The devices make their own certificates, so the client is told not to verify them.
  pellix::restclient::Client client({.insecure_skip_verify = true, .proxy = ""});
  // Posts to the device's adoption address and returns status and body. An HTTP error status still
  // counts as a response, so the 4xx cases pass EXPECT_TRUE. A transport failure gives status 0,
  // which no case expects, so the comparison fails as well.
  auto post = [&](const std::string& path, const std::string& body) {
    pellix::restclient::Request r{.method = "POST", .path = std::string(dev.at("adoptionAddress").as_string()) + path, .body = body};
    auto resp = client.Do(pellix::Context::Background(), std::move(r));
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? std::pair(resp->status, resp->body) : std::pair(0L, std::string());
  };
  const std::string good = R"({"username":"tavix","password":"tavix","hosts":["127.0.0.1:443/api/x"],"token":"t","protocol":"wss"})";
  struct Case {
    std::string path, body;
    long status;
    std::string answer;
  };
  // All cases go to the same device, so their order matters. The second body lacks hosts, token
  // and protocol as well, yet must get 401: credentials are judged first. The valid body sent to
  // an unknown path must not adopt the device, or the next case would get 409 instead of 200.
  // After that adoption a second one conflicts, while a re-adoption is accepted.
  const std::vector<Case> cases{
      {"/api/adopt", "not json", 400, "invalid body"},
      {"/api/adopt", R"({"username":"tavix","password":"x"})", 401, "invalid credentials"},
      {"/api/adopt", R"({"username":"tavix","password":"tavix","hosts":["h"],"token":"t","protocol":"ws"})", 400, "unsupported protocol"},
      {"/api/adopt", R"({"username":"tavix","password":"tavix","hosts":[],"token":"t","protocol":"wss"})", 400, "no controller hosts"},
      {"/api/adopt", R"({"username":"tavix","password":"tavix","hosts":["h"],"protocol":"wss"})", 400, "no token"},
      {"/api/other", good, 404, "not found"},
      {"/api/adopt", good, 200, "{}"},
      {"/api/adopt", good, 409, "already adopted"},
      {"/api/re-adopt", good, 200, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body), std::pair(c.status, c.answer)) << c.path << " " << c.body;
  EXPECT_EQ(fleet_->List().at(0).at("adopted"), true);
  // Seeded to refuse: every request gets the status, and the device stays unadopted.
  auto refusing = fleet_->Add({{.mac = "02:7a:00:00:00:0c", .model = "cam1", .firmware = "2.0.0", .refuse_adoption = 503}});
  ASSERT_TRUE(refusing);
  // Uses the same body that the first device accepted, so only the seeded 503 can explain the
  // refusal.
  pellix::restclient::Request r{.method = "POST", .path = std::string(refusing->at(0).at("adoptionAddress").as_string()) + "/api/adopt",
                                .body = good};
  auto resp = client.Do(pellix::Context::Background(), std::move(r));
  ASSERT_TRUE(resp);
  EXPECT_EQ(std::pair(resp->status, resp->body), std::pair(503L, std::string("adoption failed")));
  // The first device stays at index 0 of the list and the refusing one follows at index 1.
  EXPECT_EQ(fleet_->List().at(1).at("adopted"), false);
}

// A discovery request is answered by every device present, from its own address; a
// device that went away stays silent.
TEST_F(FleetTest, RequestsAreAnsweredByThePresentDevices) {
  const auto dev = Device();
  ASSERT_TRUE(fleet_->Add({{.mac = "02:7a:00:00:00:0b", .model = "cam1", .firmware = "2.0.0"}}));
  ASSERT_TRUE(fleet_->Remove("02:7a:00:00:00:0b"));
  auto to = d::ParseAddr(std::string(fleet_->Info().at("discoveryAddress").as_string()));
  ASSERT_TRUE(to);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Ends the receive loop below: once no answer has come for a second, recvfrom returns -1. The
  // test therefore takes at least that second, which is also the time a removed device would have
  // to answer wrongly.
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Only the port is taken from the fleet's discovery address; the host is the loopback constant,
  // and both are converted to network byte order.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to->port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The length is passed as a number because the request contains zero bytes, at which a C string
  // would end.
  ASSERT_EQ(::sendto(fd, "\x01\x00\x00\x00", 4, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 4);
  std::vector<std::string> macs;
  char buf[1500];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // recvfrom overwrites len with the size of the sender's address, so it is set back to the full
  // size before each further call.
  for (ssize_t n; (n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0; len = sizeof from) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    auto m = d::ParseMessage(std::string(buf, static_cast<std::size_t>(n)), {});
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->IsDiscoveryResponse());
    EXPECT_EQ(ip, std::string(dev.at("ip").as_string()));
    macs.push_back(d::MacString(*m->Mac()));
    // A response without a port compares as 0 and fails the check, instead of reading an empty
    // optional.
    EXPECT_EQ(m->Port().value_or(0), fleet_->Info().at("adoptionPort").to_number<int>());
  }
  ::close(fd);
  // Comparing the whole list proves three things at once: the present device answered, it answered
  // once, and the removed one did not.
  EXPECT_EQ(macs, std::vector<std::string>{"02:7a:00:00:00:0a"});
  EXPECT_EQ(fleet_->Info().at("requests").as_array().size(), 1u);
}

// A device that makes itself a new certificate serves it from then on, and the console's
// adoption, which pinned the first one when it adopted the device its discovery heard,
// refuses to talk to it: "device certificate changed" until the device is forgotten.
TEST_F(FleetTest, ARekeyedDeviceIsRefusedByTheAdoptionThatPinnedItsFirstCertificate) {
  namespace adoption = brevane::internal::adoption;
  const auto dev = Device();
  const std::string mac(dev.at("mac").as_string()), ip(dev.at("ip").as_string());
  const int port = fleet_->Info().at("adoptionPort").to_number<int>();
  // Connects anew on each call, so it reports the certificate served at that moment; it runs once
  // before and once after the rekey.
  auto probe = [&] { return adoption::ProbeCertificate(ip, port, std::chrono::seconds(20)); };
  auto first = probe();
  ASSERT_TRUE(first) << first.error().message();

  adoption::Options opts{.logger = pellix::logger::Discard(),
                         .app_name = "tavix-drive",
                         .app_version = "1.0.0",
                         .max_interfaces = 1,
                         .http_port = 443,
                         .application_id = [] { return std::string("0f8c8d0e-2b1a-4c55-9d6e-7a1b2c3d4e5f"); },
                         .autolink_key_file = (dir_.path() / "autolink.key").string(),
                         .hosts = [] {
                           brevane::network::HostNet h{.address = "127.0.0.1"};
                           inet_pton(AF_INET, "127.0.0.1", &h.ip);
                           inet_pton(AF_INET, "255.0.0.0", &h.mask);
                           return pellix::Result<std::vector<brevane::network::HostNet>>(std::vector{h});
                         },
                         .device_port = port,
                         .pins = std::make_shared<adoption::CertificatePins>("")};
  // The console's discovery asks the fleet, and adoption asks the discovery, as the daemon
  // wires them.
  auto to = d::ParseAddr(std::string(fleet_->Info().at("discoveryAddress").as_string()));
  ASSERT_TRUE(to);
  // Sends its requests straight to the fleet's discovery address, and the 100 ms pauses keep the
  // wait for the first answer short.
  auto discovery = brevane::internal::discovery::New(pellix::logger::Discard(),
                                                     {.port = FreeUDPPort(),
                                                      .destination = *to,
                                                      .request_interval = std::chrono::milliseconds(100),
                                                      .retry_pause = std::chrono::milliseconds(100),
                                                      .list_interfaces = [] { return std::vector<d::NetInterface>{}; }});
  // Set before opts is handed to New. The lambda refers to the local variable discovery, which is
  // declared before m and so outlives it.
  opts.discovered = [&](const std::string& device, const std::string& address) { return discovery->Discovered(device, address); };
  auto m = adoption::New(opts);
  // Builds a new request each time, marked as a re-adoption if again is set. An error in building
  // it is returned just like one in sending it, so a refusal may come from either step.
  auto adopt = [&](bool again) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto req, m->AdoptionRequest(ip, "tavix", "tavix", "token", "/devices/" + mac + "/ws", mac));
    if (again) req->ReAdopt();
    return m->SendRequest(*req);
  };
  // Before the discovery heard it, the device is nobody's: nothing is pinned or sent.
  auto unheard = adopt(false);
  ASSERT_FALSE(unheard);
  EXPECT_TRUE(pellix::Is(unheard.error(), adoption::kDeviceNotDiscovered)) << unheard.error().message();
  EXPECT_TRUE(fleet_->List().at(0).at("adoptionRequests").as_array().empty());
  discovery->RunDiscoverRoutine();
  // The answer arrives over UDP at some later time, so the test polls until the discovery knows
  // this address and IP.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return discovery->Discovered(mac, ip); }));
  ASSERT_TRUE(adopt(false));  // the first adoption of the discovered device pins

  ASSERT_TRUE(fleet_->Rekey(mac));
  auto second = probe();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->cert_sha256, first->cert_sha256);
  // The device's certificate file is the one it serves now.
  std::string file;
  // Only one device was seeded, so one matching file is expected. With several, the last one
  // listed would win, and directory order is unspecified.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().string().ends_with("-cert.pem")) file = e.path().string();
  }
  ASSERT_FALSE(file.empty());
  std::string der;
  {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(file.c_str(), "r"), std::fclose);
    ASSERT_TRUE(f);
    std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), X509_free);
    ASSERT_TRUE(x);
    unsigned char* p = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself; it is copied into der and then
    // has to be released with OPENSSL_free.
    const int n = i2d_X509(x.get(), &p);
    ASSERT_GT(n, 0);
    der.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    OPENSSL_free(p);
  }
  // Hashes the certificate on disk the way adoption computes its pins and compares it with the one
  // probed after the rekey.
  EXPECT_EQ(adoption::CertificatePinOfDER(der)->cert_sha256, second->cert_sha256);

  auto refused = adopt(true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), adoption::kDeviceCertificateChanged)) << refused.error().message();
  // The one request is the first adoption. A count of 2 would mean that the changed certificate
  // was noticed only after the request had been delivered.
  EXPECT_EQ(fleet_->List().at(0).at("adoptionRequests").as_array().size(), 1u) << "nothing reached the device";
  // Forgotten, the device, still discovered, pins again at its next adoption.
  ASSERT_TRUE(m->ForgetDevice(mac));
  EXPECT_TRUE(adopt(true));
  EXPECT_FALSE(fleet_->Rekey("02:7a:00:00:00:ff"));
  discovery->Stop();
}

}  // namespace
}  // namespace tavsim::devices
