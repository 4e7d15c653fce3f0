/*
 * Tests adoption end to end: sealing and tokens, certificate pins, requests to devices and to the
 * controller, and websocket sign-ins. Most tests change a copy of the shared base options, build a
 * manager from it and check what a local HTTP listener or a fake websocket server recorded. The
 * pin store ties the parts together: an adoption over HTTPS writes a pin, and a later websocket
 * sign-in is compared with it. The last group puts the same manager behind a real TLS server and
 * dials it as a device would, so there a pin has to be stored before a device can connect.
 */
#include "brevane/internal/adoption/adoption.h"

#include <arpa/inet.h>

#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <set>
#include <filesystem>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "brevane/application/config.h"
#include "brevane/internal/service/http/engine.h"
#include "brevane/internal/service/http/server.h"
#include "brevane/internal/service/http/ws/upgrader/upgrader.h"
#include "brevane/pkg/yspv4/yspv4.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/self_signed.h"
#include "pellix/testing/temp_dir.h"
#include "pellix/websocket/wstest/tls_client.h"

namespace brevane::internal::adoption {
namespace {

namespace json = boost::json;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;

// Serves as application id and, in several tests, as sealing key too. Its 36 characters clear the
// 32-character minimum for a key, so a shorter id here would make those tests fail with kShortKey.
constexpr std::string_view kAppID = "0f8c8d0e-2b1a-4c55-9d6e-7a1b2c3d4e5f";

// Builds an interface entry from dotted IPv4 text, with address and mask in network byte order as
// inet_pton writes them. The conversion results are not looked at, so both arguments must be valid
// literals.
network::HostNet Host(const char* ip, const char* mask) {
  network::HostNet h{.address = ip};
  inet_pton(AF_INET, ip, &h.ip);
  inet_pton(AF_INET, mask, &h.mask);
  return h;
}

// Records what a listener received and answers with a fixed status.
struct Recorded {
  // The handler appends to requests under this lock and only then writes its response. A test that
  // has received its answer therefore finds the matching request already recorded.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> requests;  // path, body
  // Read anew for each request, so a test can switch a running listener from accepting to
  // refusing. 200 answers with "{}", and any other value answers with "refused".
  int status = 200;
};

// Starts a listener and returns it already serving; callers read the port it got from port(). With
// no certificate given it speaks plain HTTP, which the autolink tests rely on. The handler holds
// rec by reference, so rec must be declared before the engine and outlive it.
std::unique_ptr<service::http::Engine> Listen(Recorded& rec, const std::string& cert = "", const std::string& key = "") {
  service::http::EngineOptions opts;
  opts.tls_cert = cert;
  opts.tls_key = key;
  auto e = std::make_unique<service::http::Engine>(
      opts,
      [&rec](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
        // Reads at most 1 MiB. A body that cannot be read is recorded as an empty string, so the
        // request still counts in the totals.
        auto body = r.ReadAll(1 << 20);
        std::lock_guard lock(rec.mu);
        rec.requests.emplace_back(r.path, body.value_or(""));
        w.WriteHeader(rec.status);
        (void)w.Write(rec.status == 200 ? "{}" : "refused");
      },
      pellix::logger::Discard());
  // An EXPECT and not an ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns one.
  EXPECT_THAT(e->Listen(), IsOk());
  e->Serve();
  return e;
}

// Stands in for the websocket server without any network. Sending does not look at the registered
// clients: one fixed address is accepted and any other fails, so a test can exercise both outcomes
// without registering a device first.
class FakeWss final : public ws::WebsocketServer {
 public:
  std::vector<std::string> Clients() const override { return clients; }
  void Register(const std::string& key, std::unique_ptr<pellix::websocket::server::Connection> conn) override {
    clients.push_back(key);
    // Takes ownership, so an accepted connection lives as long as the fake. A connection the
    // manager refuses never gets here and is destroyed by its last owner instead.
    conns.push_back(std::move(conn));
  }
  // Keeps the raw message so that a test can decode it again. The error text is the one the real
  // server gives for an absent client, as the tests over TLS show.
  pellix::Status Send(const std::string& key, std::string_view data) override {
    if (key != "aa:bb:cc:dd:ee:ff") return pellix::Fail(pellix::Error("client is not found"));
    sent.emplace_back(data);
    return pellix::Ok();
  }
  void SetMessageHandleFunc(ws::MessageHandleFunc) override {}
  void Unregister(const std::string&) override {}
  std::vector<std::string> sent;
  std::vector<std::string> clients;
  std::vector<std::unique_ptr<pellix::websocket::server::Connection>> conns;
};

// A connection that only tells when it is dropped.
class DroppedConn final : public pellix::websocket::server::Connection {
 public:
  // The flag is shared and not a plain member because the test reads it after the connection
  // itself has been destroyed.
  explicit DroppedConn(std::shared_ptr<bool> dropped) : dropped_(std::move(dropped)) {}
  ~DroppedConn() override { *dropped_ = true; }
  pellix::Result<pellix::websocket::server::Message> ReadMessage() override { return pellix::Fail(pellix::Error("no")); }
  pellix::Status WriteMessage(int, std::string_view) override { return pellix::Ok(); }
  pellix::Status Ping(std::chrono::milliseconds) override { return pellix::Ok(); }
  void SetPongHandler(std::function<void()>) override {}
  void SetReadDeadline(std::chrono::steady_clock::time_point) override {}
  void Close() override {}

 private:
  std::shared_ptr<bool> dropped_;
};

// The DER bytes of a PEM certificate file.
std::string DerOf(const std::string& pem_path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem_path.c_str(), "r"), BIO_free);
  if (!bio) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  // A null pointer makes i2d_X509 allocate the output buffer itself. That buffer belongs to the
  // caller, which is why it is copied into the string and then released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

Options Base(double max_interfaces = 3) {
  return Options{.logger = pellix::logger::Discard(),
                 .app_name = "tavix-drive",
                 .app_version = "1.0.0",
                 .max_interfaces = max_interfaces,
                 .mqtt_host = "mqtts://broker.local:8883",
                 .http_port = 443,
                 .application_id = [] { return std::string(kAppID); },
                 .hosts = [] {
                   return pellix::Result<std::vector<network::HostNet>>(
                       std::vector<network::HostNet>{Host("10.0.0.5", "255.0.0.0"), Host("192.168.1.20", "255.255.255.0")});
                 }};
}

TEST(Aes, SealsAndOpens) {
  // The id is both the text and the key, which works because it is long enough for either part.
  auto sealed = AesEncrypt(kAppID, kAppID);
  ASSERT_THAT(sealed, IsOk());
  // 88 base64 characters hold at least 64 bytes. The text takes 36 of them, which leaves room for
  // the nonce and the authentication data stored beside it.
  EXPECT_EQ(sealed->size(), 88u);
  EXPECT_NE(*sealed, *AesEncrypt(kAppID, kAppID));  // a fresh nonce each time
  EXPECT_THAT(AesDecrypt(*sealed, kAppID), IsOkAndHolds(std::string(kAppID)));
  EXPECT_FALSE(AesDecrypt(*sealed, "another key that is long enough to use"));
  // 31 characters is one short of the minimum. Sealing and opening both check the key length and
  // report the same error.
  EXPECT_THAT(AesEncrypt("x", std::string(31, 'k')), ErrorIs(kShortKey));
  EXPECT_THAT(AesDecrypt(*sealed, std::string(31, 'k')), ErrorIs(kShortKey));
  // Valid base64, but it decodes to just three bytes, far too few to be a sealed text. This must
  // come back as a plain failure and not as a read past the end.
  EXPECT_THAT(AesDecrypt("AAAA", kAppID), ErrorIs(kDecryptFailed));
  EXPECT_FALSE(AesDecrypt("not base64!", kAppID));
}

TEST(Tokens, LiveSixtySeconds) {
  auto now = std::chrono::steady_clock::now();
  // The clock is passed in and captures now by reference, so moving now forward ages the stored
  // tokens without any waiting.
  Tokens t([&] { return now; });
  const std::string value = *AesEncrypt(kAppID, kAppID);
  const std::string key = t.Insert(value);
  // The lookup key is the first 32 characters of the sealed text, not a separate random value. The
  // sealed text must therefore differ each time, which the fresh nonce provides.
  EXPECT_EQ(key, value.substr(0, 32));
  EXPECT_THAT(t.Retrieve(key), IsOkAndHolds(value));
  // At 59 seconds the token is still found, and one second later, at exactly 60, it is gone. The
  // lookups in between neither consume the token nor extend its life, since the age counts from
  // the insertion.
  now += std::chrono::seconds(59);
  EXPECT_THAT(t.Retrieve(key), IsOkAndHolds(value));
  now += std::chrono::seconds(1);
  EXPECT_THAT(t.Retrieve(key), ErrorIs(kTokenNotFound));
  // Lengths 31 and 33 are refused as malformed, not as unknown. Callers can thus tell a garbled
  // key from one that has expired.
  EXPECT_THAT(t.Retrieve(key.substr(0, 31)), ErrorIs(kTokenFormat));
  EXPECT_THAT(t.Retrieve(key + "x"), ErrorIs(kTokenFormat));
}

TEST(AdoptionRequest, SendsToTheDeviceWithConsoleAddressesNearestFirst) {
  pellix::testing::TempDir dir;
  const std::string cert = (dir / "c.pem").string(), key = (dir / "k.pem").string();
  ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(key, cert, {.cn = "dev", .loopback_ip = false}));
  Recorded device;
  auto engine = Listen(device, cert, key);  // its own self-made certificate
  auto opts = Base();
  // The manager would otherwise use its own default device port; this points it at the listener,
  // whatever port that one got.
  opts.device_port = engine->port();
  opts.discovered = [](const std::string&, const std::string&) { return true; };  // a device the console heard
  opts.hosts = [] {
    return pellix::Result<std::vector<network::HostNet>>(
        std::vector<network::HostNet>{Host("10.0.0.5", "255.0.0.0"), Host("127.0.0.9", "255.0.0.0")});
  };
  auto m = New(opts);
  auto req = m->AdoptionRequest("127.0.0.1", "ubnt", "s3cret", "tok", "/devices", "aa:bb:cc:dd:ee:01");
  ASSERT_THAT(req, IsOk());
  // The same request object is sent twice. ReAdopt in between changes the path it goes to, from
  // /api/adopt to /api/re-adopt, and the request can be sent again without being rebuilt.
  ASSERT_THAT(m->SendRequest(**req), IsOk());
  (*req)->ReAdopt();
  ASSERT_THAT((*req)->Send(), IsOk());
  ASSERT_EQ(device.requests.size(), 2u);
  EXPECT_EQ(device.requests[0].first, "/api/adopt");
  EXPECT_EQ(device.requests[1].first, "/api/re-adopt");
  // Compares the whole text, so the order of the members matters as well as their values. The path
  // "/devices" has gained the "/api" prefix, and each host carries the console's port 443, not the
  // port of the device.
  EXPECT_EQ(device.requests[0].second,
            "{\"username\":\"ubnt\",\"password\":\"s3cret\",\"hosts\":[\"127.0.0.9:443/api/devices\",\"10.0.0.5:443/api/"
            "devices\"],\"token\":\"tok\",\"protocol\":\"wss\",\"mode\":0,\"consoleAppId\":\"" +
                std::string(kAppID) + "\",\"consoleApp\":\"tavix-drive\",\"timezone\":\"\"}");

  auto again = m->AdoptionRequest("127.0.0.1", "u", "p", "t", "/d", "aa:bb:cc:dd:ee:01");
  // The listener reads the status per request, so the next answer is a refusal. The manager has to
  // carry both the code and the body into its error.
  device.status = 403;
  auto refused = m->SendRequest(**again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsuccessful status code[403] with response[refused]");

  // With maxInterfaces 0 the hosts list is empty; with 1 only the nearest address.
  opts.max_interfaces = 0;
  device.status = 200;
  // The manager is a temporary that lives until the end of the full expression, so it is still
  // there while Send runs. It gets its own copy of opts, and the earlier manager keeps its limit
  // of three.
  ASSERT_THAT((*New(opts)->AdoptionRequest("127.0.0.1", "u", "p", "t", "/d", "aa:bb:cc:dd:ee:01"))->Send(), IsOk());
  EXPECT_TRUE(json::parse(device.requests.back().second).at("hosts").as_array().empty());
  opts.max_interfaces = 1.7;
  ASSERT_THAT((*New(opts)->AdoptionRequest("127.0.0.1", "u", "p", "t", "/d", "aa:bb:cc:dd:ee:01"))->Send(), IsOk());
  EXPECT_EQ(json::serialize(json::parse(device.requests.back().second).at("hosts")), R"(["127.0.0.9:443/api/d"])");

  // An empty address does not stop the request from being made. The error appears when it is sent,
  // so callers must check the result of Send as well.
  auto empty = m->AdoptionRequest("", "u", "p", "t", "/d", "aa:bb:cc:dd:ee:01");
  EXPECT_EQ((*empty)->Send().error().message(), "ip is empty");
}

// The first adoption of a device the console discovered pins the certificate it shows by
// its hardware address; later adoptions go only to it, a device that shows another is
// refused, a forgotten device pins again, and a device the console did not discover at
// that address is neither pinned nor sent anything.
TEST(AdoptionRequest, DevicesAreHeldToTheCertificateTheyFirstShowed) {
  pellix::testing::TempDir dir;
  const std::string cert = (dir / "c.pem").string(), key = (dir / "k.pem").string();
  const std::string other_cert = (dir / "c2.pem").string(), other_key = (dir / "k2.pem").string();
  ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(key, cert, {.cn = "dev", .loopback_ip = false}));
  ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(other_key, other_cert, {.cn = "dev", .loopback_ip = false}));
  Recorded device, impostor;
  auto real = Listen(device, cert, key);
  auto fake = Listen(impostor, other_cert, other_key);
  const std::string folder = (dir / "pins").string();
  auto opts = Base();
  // The store is shared by pointer, so every manager built from a copy of these options sees the
  // same pins. Without that, a change of listener could not be noticed across managers.
  opts.pins = std::make_shared<CertificatePins>(folder);
  // Written in lower case, as the lookup below expects. The set is captured by reference, so an
  // address added later counts as discovered for managers made afterwards too.
  std::set<std::string> heard = {"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:02"};
  opts.discovered = [&heard](const std::string& mac, const std::string& address) {
    std::string key = mac;
    std::ranges::transform(key, key.begin(), ::tolower);
    return address == "127.0.0.1" && heard.contains(key);
  };
  // A manager's device port is fixed when it is made, so pointing the same address at the other
  // listener takes a new manager. This is how a device that suddenly shows another certificate is
  // played.
  auto m_real = [&] {
    auto o = opts;
    o.device_port = real->port();
    return New(o);
  };
  auto m_fake = [&] {
    auto o = opts;
    o.device_port = fake->port();
    return New(o);
  };
  const std::string mac = "AA:BB:CC:00:00:01";
  auto send = [&](Manager& m, const std::string& who) {
    auto req = m.AdoptionRequest("127.0.0.1", "u", "p", "t", "/d", who);
    // A request that cannot be made and one that cannot be sent both end up as a status, so the
    // loop handles one kind of result.
    return req ? (*req)->Send() : pellix::Status(pellix::Fail(req.error()));
  };
  // The steps build on each other and must stay in this order, since the pins persist from one to
  // the next. The two counts are running totals, not counts per step: a refused step repeats the
  // numbers of the row before it, which proves that nothing was sent.
  struct Step {
    std::string name;
    bool impostor;
    std::string mac;
    bool forget_first;
    std::string error;  // empty: sent
    std::size_t device_got, impostor_got;
  } steps[] = {
      {"a device never discovered", false, "aa:bb:cc:00:00:07", false, "device not discovered", 0, 0},
      {"first contact pins", false, mac, false, "", 1, 0},
      {"the same certificate again", false, mac, false, "", 2, 0},
      {"another certificate under that address", true, mac, false, "device certificate changed", 2, 0},
      {"any case of the address is the same device", true, "aa:bb:cc:00:00:01", false, "device certificate changed", 2, 0},
      {"another device pins its own", true, "aa:bb:cc:00:00:02", false, "", 2, 1},
      {"forgotten, the device pins again", true, mac, true, "", 2, 2},
      {"and is then held to that one", false, mac, false, "device certificate changed", 2, 2},
  };
  // In step six the second device pins the impostor's certificate and the totals become 2 and 1.
  // Step seven forgets the first device, so it pins the impostor too, giving 2 and 2. In step
  // eight the real listener is then the one refused.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Forgetting goes through the shared store, before the manager is made, so the next contact
    // counts as a first one again.
    if (s.forget_first) {
      ASSERT_THAT(opts.pins->Forget(s.mac), IsOk());
    }
    auto m = s.impostor ? m_fake() : m_real();
    auto st = send(*m, s.mac);
    if (s.error.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(pellix::Is(st.error(), kDeviceCertificateChanged) || pellix::Is(st.error(), kDeviceNotDiscovered));
      EXPECT_EQ(st.error().message(), s.error);
    }
    EXPECT_EQ(device.requests.size(), s.device_got);
    EXPECT_EQ(impostor.requests.size(), s.impostor_got);
  }
  struct stat st {};
  // The file name is the hardware address in lower case with dashes for colons, although the steps
  // used the upper-case form.
  ASSERT_EQ(::stat((dir / "pins" / "aa-bb-cc-00-00-01.pin").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray special
  // bit would fail the comparison as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A pin read again from its file is the one written.
  auto kept = CertificatePins(folder).Get(mac);
  ASSERT_THAT(kept, IsOk());
  ASSERT_TRUE(kept->has_value());
  // The pin belongs to the impostor's listener, because step seven pinned again after the device
  // was forgotten. The comparison goes through a new store object, which can know the pin only
  // from the file.
  EXPECT_EQ(**kept, *ProbeCertificate("127.0.0.1", fake->port(), std::chrono::seconds(5)));
  // A malformed hardware address is refused when the request is made, while an undiscovered device
  // is refused only when the request is sent.
  EXPECT_THAT(m_real()->AdoptionRequest("127.0.0.1", "u", "p", "t", "/d", "not-a-mac"), ErrorIs(kBadHardwareAddress));
  // The refused first step must have left nothing behind: a missing pin is reported as an empty
  // value, not as an error.
  EXPECT_THAT(CertificatePins(folder).Get("aa:bb:cc:00:00:07"), IsOkAndHolds(std::nullopt));
  // Discovered at another address, a device is not pinned either.
  heard.insert("aa:bb:cc:00:00:08");
  auto elsewhere = m_real()->AdoptionRequest("127.0.0.2", "u", "p", "t", "/d", "aa:bb:cc:00:00:08");
  ASSERT_THAT(elsewhere, IsOk());
  EXPECT_THAT((*elsewhere)->Send(), ErrorIs(kDeviceNotDiscovered));
  EXPECT_THAT(CertificatePins(folder).Get("aa:bb:cc:00:00:08"), IsOkAndHolds(std::nullopt));
}

// A pin file that no adoption wrote (the first websocket connection once pinned as well)
// pins nothing, and the manager removes such files when it is made; adoptions' stay.
TEST(CertificatePins, FilesNoAdoptionWroteAreNoPinsAndAreDropped) {
  pellix::testing::TempDir dir;
  const std::string folder = (dir / "pins").string();
  CertificatePins pins(folder);
  const CertificatePin pin{.cert_sha256 = std::string(64, 'a'), .public_key = "sha256//AAAA"};
  // Put also creates the folder, so it has to come before the file written by hand below.
  ASSERT_THAT(pins.Put("aa:bb:cc:00:00:01", pin), IsOk());
  {
    // Holds the same certificate hash and public key as the stored pin and nothing more, so what
    // Put writes beyond these two lines is what marks a pin as made by an adoption. The block
    // closes the stream, so the content is on disk before it is read.
    std::ofstream old(dir / "pins" / "aa-bb-cc-00-00-02.pin");
    old << pin.cert_sha256 << "\n" << pin.public_key << "\n";
  }
  EXPECT_THAT(pins.Get("aa:bb:cc:00:00:01"), IsOkAndHolds(std::optional(pin)));
  // The store ignores the file on its own, before any manager exists. Removing it from disk is a
  // separate step that happens when the manager is made.
  EXPECT_THAT(pins.Get("aa:bb:cc:00:00:02"), IsOkAndHolds(std::nullopt));
  auto opts = Base();
  opts.pins = std::make_shared<CertificatePins>(folder);
  auto m = New(opts);
  EXPECT_TRUE(std::filesystem::exists(dir / "pins" / "aa-bb-cc-00-00-01.pin"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pins" / "aa-bb-cc-00-00-02.pin"));
}

TEST(Autolink, SealsATokenAndPostsToTheController) {
  Recorded controller;
  auto engine = Listen(controller);
  auto opts = Base();
  opts.controller_url = fmt::format("http://127.0.0.1:{}", engine->port());
  auto m = New(opts);
  // The caller's members are kept at the top level of the posted body, and the console's own
  // details are added under element_info.
  auto req = m->AutolinkRequest("192.168.1.9", R"({"ap_mac":"aa","sta_mac":"bb"})", "/autolink");
  ASSERT_THAT(req, IsOk());
  ASSERT_THAT(m->SendRequest(**req), IsOk());
  ASSERT_EQ(controller.requests.size(), 1u);
  EXPECT_EQ(controller.requests[0].first, "/element_adopt");
  auto body = json::parse(controller.requests[0].second).as_object();
  EXPECT_EQ(body.at("ap_mac").as_string(), "aa");
  EXPECT_EQ(body.at("sta_mac").as_string(), "bb");
  // element_info is a string that itself holds JSON, so it has to be parsed a second time.
  auto info = json::parse(body.at("element_info").as_string()).as_object();
  EXPECT_EQ(info.at("host").as_string(), "192.168.1.20");
  EXPECT_EQ(info.at("port").as_int64(), 443);
  EXPECT_EQ(info.at("path").as_string(), "/api/autolink");
  // What travels is the 32-character lookup key; the sealed text stays in the console's token
  // store.
  const std::string token_key(info.at("token").as_string());
  EXPECT_EQ(token_key.size(), 32u);
  EXPECT_THAT(m->ValidateAutolinkToken(std::string(kAppID), token_key), IsOkAndHolds(std::string(kAppID)));
  // This text is long enough to pass a length check, so the refusal comes from the value itself.
  EXPECT_FALSE(m->ValidateAutolinkToken("a different key text of enough length", token_key));

  auto standalone = m->AutolinkStandaloneRequest(R"({"ap_mac":"cc"})");
  ASSERT_THAT(standalone, IsOk());
  ASSERT_THAT((*standalone)->Send(), IsOk());
  EXPECT_EQ(json::parse(controller.requests.back().second).at("element_info").as_string(), R"({"mode":"standalone"})");
  EXPECT_FALSE(m->AutolinkRequest("1.2.3.4", "not json", "/x"));
  // With no interfaces allowed, autolink fails because it needs one address to name. An adoption
  // request with the same limit is still sent, with an empty host list.
  EXPECT_THAT(New(Base(0))->AutolinkRequest("1.2.3.4", "{}", "/x"), ErrorIs(kNoConsoleAddress));

  // The caller left out "done", so it is added as true. In the next call the caller set it to
  // false, and that value must survive.
  ASSERT_THAT(m->StopWifiProbe(R"({"ap_mac":"aa","sta_mac":"bb"})"), IsOk());
  EXPECT_TRUE(json::parse(controller.requests.back().second).at("done").as_bool());
  ASSERT_THAT(m->StopWifiProbe(R"({"ap_mac":"aa","done":false})"), IsOk());
  EXPECT_FALSE(json::parse(controller.requests.back().second).at("done").as_bool());
  controller.status = 500;
  EXPECT_EQ(m->StopWifiProbe("{}").error().message(), "status code[500] with response[refused]");
}

// The application id travels to every device, so it must not be the key: tokens are sealed
// with the console's own key, kept in a 0600 file made at the first start.
TEST(Autolink, TokensAreSealedWithTheConsolesOwnKey) {
  pellix::testing::TempDir dir;
  // The folder "keys" does not exist yet. Making the manager has to create it as well as the file,
  // which is why both modes are checked below.
  const std::string key_file = (dir.path() / "keys" / "autolink.key").string();
  Recorded controller;
  auto engine = Listen(controller);
  auto opts = Base();
  opts.controller_url = fmt::format("http://127.0.0.1:{}", engine->port());
  opts.autolink_key_file = key_file;
  // The store is handed in so that the test can look up sealed texts directly, and so that tokens
  // outlive the first manager and can be checked by the second.
  opts.tokens = std::make_shared<Tokens>();
  auto m = New(opts);
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir.path() / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string key = pellix::testing::ReadFile(key_file);

  auto req = m->AutolinkRequest("192.168.1.9", R"({"ap_mac":"aa"})", "/autolink");
  ASSERT_THAT(req, IsOk());
  ASSERT_THAT(m->SendRequest(**req), IsOk());
  ASSERT_EQ(controller.requests.size(), 1u);
  const auto body = json::parse(controller.requests[0].second);
  const std::string token_key(json::parse(body.at("element_info").as_string()).at("token").as_string());
  ASSERT_EQ(token_key.size(), 32u);
  // Fetches the sealed text behind the lookup key, to show which key opens it: the one in the file
  // does, the application id does not.
  auto sealed = opts.tokens->Retrieve(token_key);
  ASSERT_THAT(sealed, IsOk());
  EXPECT_FALSE(AesDecrypt(*sealed, kAppID)) << "a token must not open with the application id";
  EXPECT_THAT(AesDecrypt(*sealed, key), IsOkAndHolds(std::string(kAppID)));
  EXPECT_THAT(m->ValidateAutolinkToken(std::string(kAppID), token_key), IsOkAndHolds(std::string(kAppID)));

  // A token keyed with the application id, as anyone holding it could mint, is refused.
  auto forged = AesEncrypt(kAppID, kAppID);
  ASSERT_THAT(forged, IsOk());
  // Placed straight into the store, the forged token has a valid lookup key and has not expired.
  // Only the key it was sealed with can get it refused.
  const std::string forged_key = opts.tokens->Insert(*forged);
  EXPECT_FALSE(m->ValidateAutolinkToken(std::string(kAppID), forged_key));

  // The next start keeps the key; a file of another size is refused.
  auto again = New(opts);
  EXPECT_EQ(pellix::testing::ReadFile(key_file), key);
  EXPECT_THAT(again->ValidateAutolinkToken(std::string(kAppID), token_key), IsOkAndHolds(std::string(kAppID)));
  const std::string short_file = (dir.path() / "short.key").string();
  // The stream is a temporary and closes at the end of this statement, so the nine bytes are on
  // disk before the key is loaded. A key file must hold exactly 32 bytes, and one that does not is
  // refused rather than replaced.
  std::ofstream(short_file) << "too short";
  EXPECT_FALSE(LoadOrCreateAutolinkKey(short_file));
}

TEST(SendAdoptionInfo, GoesToTheConnectedDevice) {
  auto wss = std::make_shared<FakeWss>();
  auto opts = Base();
  opts.ws_server = wss;
  auto m = New(opts);
  // The user name is empty on purpose: it is then left out of the message altogether, while the
  // password is still sent.
  ASSERT_THAT(m->SendAdoptionInfo("aa:bb:cc:dd:ee:ff", "192.168.1.30", "", "pw"), IsOk());
  ASSERT_EQ(wss->sent.size(), 1u);
  auto msg = yspv4::CreateMessage(wss->sent[0]);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Header()->Extra("action")->as_string(), "adopt");
  const auto& body = std::get<json::value>(msg->Body());
  EXPECT_EQ(json::serialize(body), "{\"controller_uid\":\"" + std::string(kAppID) +
                                       "\",\"controller_ip\":\"192.168.1.20\",\"controller_port\":8883,\"ssh_password\":\"pw\"}");
  // The fake knows no such client, and its error must come through unchanged.
  auto gone = m->SendAdoptionInfo("11:22:33:44:55:66", "192.168.1.30", "", "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "client is not found");
}

// The lines of a logger at the given levels (warnings and errors unless told).
struct LoggedLines final : pellix::logger::Hook {
  explicit LoggedLines(std::vector<pellix::logger::Level> levels = {pellix::logger::Level::kError,
                                                                    pellix::logger::Level::kWarn})
      : levels(std::move(levels)) {}
  std::vector<pellix::logger::Level> Levels() const override { return levels; }
  std::vector<pellix::logger::Level> levels;
  pellix::Status Fire(const pellix::logger::Entry& e) override {
    std::lock_guard lock(mu);
    lines.emplace_back(e.message);
    return pellix::Ok();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(SendCertificate, AFolderLeftBehindIsLoggedAndTheCertificatesStillGo) {
  pellix::testing::TempDir dir;
  const std::string cert = std::string(dir.path()) + "/parent.crt", key = std::string(dir.path()) + "/parent.key";
  // Needs the openssl command line tool. The two commands are joined so that a failure of either
  // gives a non-zero result and stops the test here, not later with a misleading error.
  ASSERT_EQ(std::system(("openssl genrsa -traditional -out " + key + " 2048 >/dev/null 2>&1 && openssl req -new -x509 -key " +
                         key + " -subj /CN=parent -days 2 -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  auto wss = std::make_shared<FakeWss>();
  // The error log: the daemon's own faults, not the warnings beside them (no autolink key
  // file is set here, and a key of this run is used).
  auto errors = std::make_shared<LoggedLines>(std::vector<pellix::logger::Level>{pellix::logger::Level::kError});
  auto opts = Base();
  opts.logger = pellix::logger::Discard();
  opts.logger->AddHook(errors);
  opts.ws_server = wss;
  opts.broker_cert = cert;
  opts.broker_key = key;
  // Really deletes the folder but reports a failure. The error path is exercised this way without
  // leaving anything on disk.
  opts.remove_dir = [](const std::string& d) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    return std::make_error_code(std::errc::permission_denied);
  };
  auto m = New(opts);
  // The failed clean-up must not become the result: the certificates were sent, so the call
  // succeeds and the problem is only logged.
  ASSERT_THAT(m->SendCertificate("aa:bb:cc:dd:ee:ff"), IsOk());
  EXPECT_EQ(wss->sent.size(), 1u);
  std::lock_guard lock(errors->mu);
  // Demands exactly one line, so any other error logged while sending would fail the test too.
  EXPECT_THAT(errors->lines, ::testing::ElementsAre("error clearing tmp folder: " +
                                                    std::make_error_code(std::errc::permission_denied).message()));
}

TEST(AdoptionManager, IsNotMadeWithoutItsLogger) {
  auto opts = Base();
  opts.logger = nullptr;
  // Caught by hand, not with EXPECT_THROW, because the message has to name the missing option and
  // that macro checks just the type.
  try {
    (void)New(std::move(opts));
    ADD_FAILURE() << "a manager without a logger was made";
  } catch (const pellix::MissingDependency& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("adoption::Options.logger is required"));
  }
}

TEST(VerifyClient, NeedsTLSAndTheProtocol) {
  auto m = New(Base());
  // The second row has the right protocol but no TLS, so the TLS check is shown on its own. The
  // third shows that the protocol name is compared with regard to case.
  struct Case {
    bool tls;
    std::string protocol;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases{{true, "ysp4", ""},
                                {false, "ysp4", "tls missing from req"},
                                {true, "YSP4", "invalid wss protocol[YSP4]"},
                                {true, "", "invalid wss protocol[]"}};
  for (const auto& c : cases) {
    auto r = pellix::http::httptest::NewRequest("GET", "/ws");
    r.tls = c.tls;
    // An empty protocol leaves the header out altogether. The error then shows empty brackets, the
    // same form as for a wrong name.
    if (!c.protocol.empty()) r.headers.Set("Sec-WebSocket-Protocol", c.protocol);
    auto st = m->VerifyClient(r);
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// A device registering on the websocket must show a certificate, and is held to the one
// its adoption pinned: no certificate, a second registration while one is live under its
// address, or a client certificate other than the pin is refused; an address that no
// adoption pinned is refused and nothing is written, also once a device is forgotten.
TEST(VerifyDevice, RefusesALiveAddressAndAnotherCertificate) {
  pellix::testing::TempDir dir;
  const std::string cert = (dir / "c.pem").string(), key = (dir / "k.pem").string();
  const std::string other = (dir / "c2.pem").string(), other_key = (dir / "k2.pem").string();
  ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(key, cert, {.cn = "dev", .loopback_ip = false}));
  ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(other_key, other, {.cn = "dev", .loopback_ip = false}));
  const std::string der = DerOf(cert), other_der = DerOf(other);
  ASSERT_FALSE(der.empty());
  ASSERT_FALSE(other_der.empty());
  // The pin of a certificate shown on the websocket is the one adoption takes from the
  // device's HTTPS interface.
  Recorded rec;
  auto device = Listen(rec, cert, key);
  EXPECT_EQ(*CertificatePinOfDER(der), *ProbeCertificate("127.0.0.1", device->port(), std::chrono::seconds(5)));
  EXPECT_FALSE(CertificatePinOfDER("not a certificate"));
  // One extra byte after a valid certificate is refused: the input has to be a single certificate
  // and nothing else.
  EXPECT_FALSE(CertificatePinOfDER(der + "x"));

  auto wss = std::make_shared<FakeWss>();
  // Listed in upper case while the cases below use lower case, so a plain text comparison would
  // miss the live connection.
  wss->clients = {"AA:BB:CC:00:00:09"};
  auto opts = Base();
  opts.ws_server = wss;
  opts.pins = std::make_shared<CertificatePins>((dir / "pins").string());
  // Puts the pin in place directly, as an adoption would have done. Only this address gets one;
  // the live address 09 has none.
  ASSERT_THAT(opts.pins->Put("aa:bb:cc:00:00:01", *CertificatePinOfDER(der)), IsOk());
  auto m = New(opts);
  // The rows also fix the order of the checks. A missing certificate is reported even for the live
  // address, and the live address is reported as connected although it has no pin, so the
  // connection check comes before the pin lookup.
  struct Case {
    std::string name;
    bool tls;
    std::string mac;
    std::string shown;  // DER; empty: no client certificate
    std::string want;   // empty: accepted
  } cases[] = {
      {"the pinned certificate", true, "aa:bb:cc:00:00:01", der, ""},
      {"the address in another case", true, "AA:BB:CC:00:00:01", der, ""},
      {"no client certificate", true, "aa:bb:cc:00:00:01", "", "device certificate missing"},
      {"no client certificate for an address nobody knows", true, "aa:bb:cc:00:00:42", "", "device certificate missing"},
      {"another certificate", true, "aa:bb:cc:00:00:01", other_der, "device certificate changed"},
      {"a device with no pin", true, "aa:bb:cc:00:00:02", other_der, "device not adopted"},
      {"no client certificate for the live address", true, "aa:bb:cc:00:00:09", "", "device certificate missing"},
      {"an address with a live connection", true, "aa:bb:cc:00:00:09", other_der, "device already connected"},
      {"the live address in another case", true, "aa:bb:cc:00:00:09", der, "device already connected"},
      {"no TLS", false, "aa:bb:cc:00:00:01", der, "tls missing from req"},
      {"no hardware address", true, "dev-1", der, "invalid hardware address \"dev-1\""},
      {"a certificate that does not parse", true, "aa:bb:cc:00:00:01", "junk", "client certificate does not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pellix::http::httptest::NewRequest("GET", "/ws");
    r.tls = c.tls;
    r.headers.Set("Sec-WebSocket-Protocol", "ysp4");
    // Verifying registers nothing: the first two rows accept the same device one after the other,
    // and the second is not refused as already connected.
    auto st = m->VerifyDevice(r, c.mac, c.shown);
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  auto r = pellix::http::httptest::NewRequest("GET", "/ws");
  r.tls = true;
  r.headers.Set("Sec-WebSocket-Protocol", "ysp4");
  // The loop compared messages; these lines check the error kinds, which callers can tell apart
  // without reading the text.
  EXPECT_THAT(m->VerifyDevice(r, "aa:bb:cc:00:00:01", other_der), ErrorIs(kDeviceCertificateChanged));
  EXPECT_THAT(m->VerifyDevice(r, "aa:bb:cc:00:00:09", ""), ErrorIs(kDeviceCertificateMissing));
  EXPECT_THAT(m->VerifyDevice(r, "aa:bb:cc:00:00:42", ""), ErrorIs(kDeviceCertificateMissing));
  EXPECT_THAT(opts.pins->Get("aa:bb:cc:00:00:42"), IsOkAndHolds(std::nullopt));
  // The sign-in of an address with no pin wrote none.
  EXPECT_THAT(opts.pins->Get("aa:bb:cc:00:00:02"), IsOkAndHolds(std::nullopt));
  // This certificate is pinned for another address. A pin counts only for the address it was
  // stored under, so it does not help here.
  EXPECT_THAT(m->VerifyDevice(r, "aa:bb:cc:00:00:02", der), ErrorIs(kDeviceNotAdopted));
  // Forgotten, the device is nobody until it is adopted again.
  ASSERT_THAT(m->ForgetDevice("AA:BB:CC:00:00:01"), IsOk());
  EXPECT_THAT(opts.pins->Get("aa:bb:cc:00:00:01"), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(m->VerifyDevice(r, "aa:bb:cc:00:00:01", der), ErrorIs(kDeviceNotAdopted));
  // The refused sign-in just above must not have pinned the device again; only an adoption may do
  // that.
  EXPECT_THAT(opts.pins->Get("aa:bb:cc:00:00:01"), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(m->ForgetDevice("dev-1"), ErrorIs(kBadHardwareAddress));
}

TEST(RegisterDevice, OneLiveConnectionPerAddress) {
  auto wss = std::make_shared<FakeWss>();
  auto opts = Base();
  opts.ws_server = wss;
  auto m = New(opts);
  // One flag per connection, to tell which of the two was destroyed.
  auto first = std::make_shared<bool>(false), second = std::make_shared<bool>(false);
  ASSERT_THAT(m->RegisterDevice("aa:bb:cc:00:00:01", std::make_unique<DroppedConn>(first)), IsOk());
  // The same address in upper case. Ownership moves into the call, so a refusal has to destroy the
  // connection, and the flags below check that the right one went.
  EXPECT_THAT(m->RegisterDevice("AA:BB:CC:00:00:01", std::make_unique<DroppedConn>(second)), ErrorIs(kDeviceConnected));
  EXPECT_TRUE(*second) << "the refused connection is dropped";
  EXPECT_FALSE(*first) << "the live one stays";
  // The registered key is the lower-case form, which is also the form to send under later.
  EXPECT_EQ(wss->clients, std::vector<std::string>{"aa:bb:cc:00:00:01"});
  ASSERT_THAT(m->RegisterDevice("aa:bb:cc:00:00:02", std::make_unique<DroppedConn>(std::make_shared<bool>(false))), IsOk());
  EXPECT_EQ(wss->clients.size(), 2u);
  EXPECT_THAT(m->RegisterDevice("dev-1", std::make_unique<DroppedConn>(std::make_shared<bool>(false))),
              ErrorIs(kBadHardwareAddress));
  auto none = Base();
  // Without a websocket server there is nowhere to register, and the call must return an error,
  // not crash on the missing pointer.
  EXPECT_FALSE(New(none)->RegisterDevice("aa:bb:cc:00:00:03", std::make_unique<DroppedConn>(std::make_shared<bool>(false))));
}

// ---------------------------------------------------------------------------------------
// Devices on the public listener's websocket entry, through a real TLS websocket client.

namespace upgrader = service::http::ws::upgrader;
namespace wstest = pellix::websocket::wstest;

// Writes an RSA parent pair for the broker certificates.
bool MakeParent(const std::string& cert, const std::string& key) {
  return std::system(("openssl genrsa -traditional -out " + key + " 2048 >/dev/null 2>&1 && openssl req -new -x509 -key " +
                      key + " -subj /CN=parent -days 2 -out " + cert + " >/dev/null 2>&1")
                         .c_str()) == 0;
}

// The public server as the configuration makes it (TLS, asking for client certificates),
// the external websocket server, the adoption manager and the devices' route.
class DeviceWebsocket : public ::testing::Test {
 protected:
  // The order matters: the certificates come first because the manager and the server are given
  // their paths, then the manager, then the upgrader that uses it, and last the server whose route
  // calls the upgrader.
  void SetUp() override {
    // The server's certificate is the only one made with loopback_ip set, since clients dial that
    // server at 127.0.0.1. "a" and "b" are shown by clients and are told apart by their pins.
    for (const char* name : {"server", "a", "b"}) {
      ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(Path(name, "key"), Path(name, "cert"),
                                                      {.cn = name, .loopback_ip = std::string_view(name) == "server"}));
    }
    ASSERT_TRUE(MakeParent(Path("parent", "cert"), Path("parent", "key")));
    wss_ = ws::NewWebsocketServer(pellix::logger::Discard());
    pins_ = std::make_shared<CertificatePins>((dir_ / "pins").string());
    auto opts = Base(1);
    opts.ws_server = wss_;
    opts.pins = pins_;
    opts.broker_cert = Path("parent", "cert");
    opts.broker_key = Path("parent", "key");
    opts.autolink_key_file = (dir_ / "autolink.key").string();
    manager_ = New(opts);
    auto log = pellix::logger::Discard();
    // Two hooks on one logger: the first collects warnings and errors, the second errors alone.
    // Tests can thus require that a refusal is logged and still that it is not logged as an error.
    log->AddHook(errors_);
    log->AddHook(error_level_);
    devices_ = std::make_unique<upgrader::DeviceUpgrader>(log, *manager_);

    auto cfg = service::http::ConfigFrom(brevane::application::Config(), false);
    cfg.engine.host = "127.0.0.1";
    // Port 0 lets the system pick a free one, so test runs side by side do not collide. Dial asks
    // the server for the real port.
    cfg.engine.port = 0;
    cfg.engine.tls_cert = Path("server", "cert");
    cfg.engine.tls_key = Path("server", "key");
    server_ = std::make_unique<service::http::Server>(cfg, pellix::logger::Discard());
    // Registered before the start, so no request can arrive without its route. The handler reaches
    // the upgrader through the fixture, which must therefore outlive the server.
    server_->RegisterHandler("GET", std::string(upgrader::kDeviceRoute),
                             [this](pellix::http::router::Context& c) { devices_->ServeDevice(c); });
    ASSERT_THAT(server_->Start(), IsOk());
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp has failed, and then the server may not exist.
    // Shutting it down here stops requests before the members they use are destroyed.
    if (server_) server_->GracefulShutdown();
  }

  // Gives one path per name and kind: "a" and "cert" become a-cert.pem in the temporary folder.
  std::string Path(std::string_view name, std::string_view kind) const { return (dir_ / fmt::format("{}-{}.pem", name, kind)).string(); }

  // `cert`: the key pair the client shows ("a", "b"), none when empty.
  wstest::TLSDialResult Dial(const std::string& mac, std::string_view cert = "a", std::string subprotocol = "ysp4") {
    wstest::TLSDialOptions o{.port = server_->port(), .target = "/api" + upgrader::DevicePath(mac), .subprotocol = std::move(subprotocol)};
    if (!cert.empty()) {
      o.cert_file = Path(cert, "cert");
      o.key_file = Path(cert, "key");
    }
    return wstest::DialTLS(o);
  }

  // Compares the text exactly, so the key must be in lower case. A new or closed connection may
  // show up here with a delay, hence the Eventually around most calls.
  bool Registered(const std::string& key) const {
    auto clients = wss_->Clients();
    return std::find(clients.begin(), clients.end(), key) != clients.end();
  }

  bool Logged(std::string_view text) {
    std::lock_guard lock(errors_->mu);
    return std::any_of(errors_->lines.begin(), errors_->lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  pellix::testing::TempDir dir_;
  std::shared_ptr<LoggedLines> errors_ = std::make_shared<LoggedLines>();
  std::shared_ptr<LoggedLines> error_level_ =
      std::make_shared<LoggedLines>(std::vector<pellix::logger::Level>{pellix::logger::Level::kError});
  std::shared_ptr<ws::WebsocketServer> wss_;
  std::shared_ptr<CertificatePins> pins_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<upgrader::DeviceUpgrader> devices_;
  std::unique_ptr<service::http::Server> server_;
};

// A device that connects over TLS with "ysp4" is registered under its hardware address
// (in lower case, as discovery writes it) and receives what the manager sends it there.
TEST_F(DeviceWebsocket, AConnectedDeviceReceivesTheAdoptionInformationAndItsCertificates) {
  const std::string mac = "aa:bb:cc:00:00:01";
  // The pin must exist before the dial, or the sign-in would be refused as not adopted.
  ASSERT_THAT(pins_->Put(mac, *CertificatePinOfDER(DerOf(Path("a", "cert")))), IsOk());  // as its adoption did
  // Dialled in upper case, so the registration under the lower-case form is really put to the
  // test.
  auto d = Dial("AA:BB:CC:00:00:01");
  ASSERT_TRUE(d.client) << d.error << " " << d.status << " " << d.body;
  EXPECT_EQ(d.client->Subprotocol(), "ysp4");
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Registered(mac); })) << "registered under the hardware address";

  // This time a user name is given, so the message carries ssh_username as well.
  ASSERT_THAT(manager_->SendAdoptionInfo(mac, "192.168.1.30", "admin", "pw"), IsOk());
  auto info = d.client->Read();
  ASSERT_TRUE(info);
  auto msg = yspv4::CreateMessage(*info);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Header()->Extra("action")->as_string(), "adopt");
  EXPECT_EQ(json::serialize(std::get<json::value>(msg->Body())),
            "{\"controller_uid\":\"" + std::string(kAppID) +
                "\",\"controller_ip\":\"192.168.1.20\",\"controller_port\":8883,\"ssh_username\":\"admin\",\"ssh_password\":\"pw\"}");

  ASSERT_THAT(manager_->SendCertificate(mac), IsOk());
  auto certs = d.client->Read(std::chrono::minutes(2));
  ASSERT_TRUE(certs);
  auto archive = yspv4::CreateMessage(*certs);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->Header()->Extra("action")->as_string(), "addCerts");
  // The certificates come as bytes and not as JSON, so the other alternative of the body is read.
  // The pointer refers into the archive message, which has to stay alive while it is used.
  const auto* body = std::get_if<binme::segment::ByteString>(&archive->Body());
  ASSERT_NE(body, nullptr);
  // Fatal, because the next two lines index the first two bytes. Those are the marks that every
  // gzip stream starts with.
  ASSERT_GE(body->bytes.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(body->bytes[0]), 0x1f) << "a gzip stream";
  EXPECT_EQ(static_cast<unsigned char>(body->bytes[1]), 0x8b);

  // Closed, the device is no longer there to send to.
  d.client->Close();
  // The server notices the close on its own time, so the test waits for the entry to go before it
  // expects sending to fail.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !Registered(mac); }));
  EXPECT_EQ(manager_->SendCertificate(mac).error().message(), "client is not found");
}

// One live connection per hardware address: a second one is refused before its handshake
// while the first lives, and taken once the first has closed.
TEST_F(DeviceWebsocket, ASecondConnectionForALiveAddressIsRefusedUntilTheFirstCloses) {
  const std::string mac = "aa:bb:cc:00:00:02";
  ASSERT_THAT(pins_->Put(mac, *CertificatePinOfDER(DerOf(Path("a", "cert")))), IsOk());
  auto first = Dial(mac);
  ASSERT_TRUE(first.client) << first.error;
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Registered(mac); }));
  // Tries both spellings, since the address counts as taken whatever its case. 409 marks a
  // conflict that can pass, unlike the 401 and 403 used for certificate problems.
  for (const std::string& again : {mac, std::string("AA:BB:CC:00:00:02")}) {
    auto second = Dial(again);
    EXPECT_FALSE(second.client);
    EXPECT_EQ(second.status, 409) << again;
    EXPECT_EQ(second.body, "device already connected\n");
  }
  EXPECT_TRUE(Logged("device already connected"));
  // A client without a certificate is refused before it could hold the address.
  auto nobody = Dial(mac, "");
  EXPECT_FALSE(nobody.client);
  EXPECT_EQ(nobody.status, 401);
  EXPECT_EQ(nobody.body, "device certificate missing\n");
  // The first connection is untouched.
  ASSERT_THAT(manager_->SendAdoptionInfo(mac, "192.168.1.30", "", ""), IsOk());
  EXPECT_TRUE(first.client->Read());

  first.client->Close();
  // Without this wait the third dial could meet the old entry and be refused with 409.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !Registered(mac); }));
  auto third = Dial(mac);
  ASSERT_TRUE(third.client) << third.error << " " << third.status << " " << third.body;
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Registered(mac); }));
  ASSERT_THAT(manager_->SendAdoptionInfo(mac, "192.168.1.30", "", ""), IsOk());
  EXPECT_TRUE(third.client->Read());
}

// A device must show a client certificate, and it must be the one its adoption pinned; a
// sign-in under an address no adoption pinned is refused and pins nothing.
TEST_F(DeviceWebsocket, AClientCertificateOtherThanThePinIsRefused) {
  const std::string pinned = "aa:bb:cc:00:00:03";
  ASSERT_THAT(pins_->Put(pinned, *CertificatePinOfDER(DerOf(Path("a", "cert")))), IsOk());
  struct Case {
    std::string name;
    std::string mac;
    std::string cert;  // "a", "b" or none
    int status;        // 101: connected
    std::string body;
  } cases[] = {
      {"the pinned certificate", pinned, "a", 101, ""},
      {"another certificate", pinned, "b", 403, "device certificate changed\n"},
      {"no client certificate", pinned, "", 401, "device certificate missing\n"},
      {"no client certificate for an address nobody knows", "aa:bb:cc:00:00:06", "", 401,
       "device certificate missing\n"},
      {"an address no adoption pinned", "aa:bb:cc:00:00:04", "b", 401, "device not adopted\n"},
      {"that address again, with the pinned device's certificate", "aa:bb:cc:00:00:04", "a", 401, "device not adopted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Dial(c.mac, c.cert);
    EXPECT_EQ(d.status, c.status) << d.error << " " << d.body;
    if (c.status != 101) {
      EXPECT_FALSE(d.client);
      EXPECT_EQ(d.body, c.body);
      // The response body ends in a newline that the log line lacks, so it is cut off before the
      // search.
      EXPECT_TRUE(Logged(c.body.substr(0, c.body.size() - 1)));
      EXPECT_FALSE(Registered(c.mac));
      continue;
    }
    ASSERT_TRUE(d.client);
    ASSERT_TRUE(pellix::testing::Eventually([&] { return Registered(c.mac); }));
    ASSERT_THAT(manager_->SendAdoptionInfo(c.mac, "192.168.1.30", "", ""), IsOk());
    EXPECT_TRUE(d.client->Read());
    // The next rows use the same address. If this connection stayed open, they would be refused as
    // already connected and never get to the comparison of certificates.
    d.client->Close();
    ASSERT_TRUE(pellix::testing::Eventually([&] { return !Registered(c.mac); }));
  }
  // Only the adopted device's pin is there.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "pins")) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"aa-bb-cc-00-00-03.pin"});
}

// Made-up hardware addresses signing in from anywhere write nothing: 300 of them leave the
// pin folder as it was.
TEST_F(DeviceWebsocket, SignInsFromUndiscoveredAddressesWriteNoPin) {
  for (int i = 0; i < 300; ++i) {
    // Splits the counter over the last two bytes, so that every address is different: 299 becomes
    // 01:2b. The certificate alternates, so neither of the two makes a difference.
    auto d = Dial(fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256), i % 2 == 0 ? "a" : "b");
    ASSERT_EQ(d.status, 401) << i << " " << d.body;
    EXPECT_EQ(d.body, "device not adopted\n");
  }
  // The folder does not exist at all, because no pin was ever stored. Making the store and the
  // manager in SetUp does not create it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pins"));
  EXPECT_TRUE(wss_->Clients().empty());
  // Refusals are the clients' doing: none reaches the error log.
  std::lock_guard lock(error_level_->mu);
  // The first line is streamed only when the check fails, and then the list is not empty, so
  // front() has an element to return.
  EXPECT_TRUE(error_level_->lines.empty()) << error_level_->lines.front();
}

// What is no device's request is refused before the handshake.
TEST_F(DeviceWebsocket, RequestsWithoutTheProtocolOrAHardwareAddressAreRefused) {
  struct Case {
    std::string name;
    std::string mac;
    std::string subprotocol;
    int status;
    std::string body;
  } cases[] = {
      {"no sub-protocol", "aa:bb:cc:00:00:05", "", 401, "invalid wss protocol[]\n"},
      {"another sub-protocol", "aa:bb:cc:00:00:05", "YSP4", 401, "invalid wss protocol[YSP4]\n"},
      {"no hardware address", "dev-1", "ysp4", 400, "invalid hardware address \"dev-1\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shows no certificate on purpose. The answers still name the protocol or the address, so both
    // are checked before the certificate is.
    auto d = Dial(c.mac, "", c.subprotocol);
    EXPECT_FALSE(d.client);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.body, c.body);
  }
  EXPECT_TRUE(wss_->Clients().empty());
}

}  // namespace
}  // namespace brevane::internal::adoption
