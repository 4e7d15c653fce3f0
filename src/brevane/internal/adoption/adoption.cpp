/*
 * Adopts devices and later recognises them by their certificate. A Manager builds a Requester, and
 * SendRequest carries it out: a direct adoption probes the device's certificate, checks it against
 * the pin or stores it as one, and only then posts the credentials. When the device connects back,
 * VerifyDevice compares its client certificate with that pin, and RegisterDevice hands the
 * connection to the websocket server. Autolink instead posts the key of a short-lived token to the
 * controller, and ValidateAutolinkToken later finds the sealed value under that key and opens it.
 */
#include "brevane/internal/adoption/adoption.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "brevane/internal/adoption/certs/certs.h"
#include "brevane/internal/service/http/client/client.h"
#include "brevane/pkg/yspv4/message/request/request.h"
#include "pellix/fileio/fd.h"
#include "pellix/strconv/base64.h"

namespace brevane::internal::adoption {
namespace {

namespace json = boost::json;

// Sizes in bytes. A sealed value is nonce, ciphertext and tag in this order, so before Base64 it
// is 28 bytes longer than its text.
constexpr std::size_t kNonce = 12, kTag = 16;
constexpr auto kTokenLife = std::chrono::seconds(60);

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// "aa:bb:cc:dd:ee:ff", any case.
pellix::Status CheckHardwareAddress(std::string_view mac) {
  bool ok = mac.size() == 17;
  for (std::size_t i = 0; ok && i < mac.size(); ++i) {
    // The characters at index 2, 5, 8, 11 and 14 must be colons and the rest hexadecimal digits.
    // This also keeps slashes and dots out of the file names built from the address.
    ok = i % 3 == 2 ? mac[i] == ':' : std::isxdigit(static_cast<unsigned char>(mac[i])) != 0;
  }
  if (!ok) return pellix::Fail(pellix::Error(kBadHardwareAddress, fmt::format("invalid hardware address {:?}", mac)));
  return pellix::Ok();
}

// The last line of a pin file that an adoption wrote.
constexpr std::string_view kAdoptedMark = "adopted";

// A pin file: the certificate's SHA-256 (64 hexadecimal characters), its public key
// ("sha256//..."), and the adoption mark; whether the mark is there.
std::optional<std::pair<CertificatePin, bool>> ParsePinFile(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    // Text after the last newline counts as a line as well, so a file parses the same with or
    // without a final newline.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Two lines are a well-formed file without the mark, which callers tell from a malformed one by
  // the boolean; a third line must be the mark itself.
  if (lines.size() < 2 || lines.size() > 3 || lines[0].size() != 64 || !lines[1].starts_with("sha256//")) return std::nullopt;
  if (lines.size() == 3 && lines[2] != kAdoptedMark) return std::nullopt;
  return std::pair{CertificatePin{.cert_sha256 = std::string(lines[0]), .public_key = std::string(lines[1])}, lines.size() == 3};
}

// Gives addresses that differ only in case the same name: "AA:BB:CC:dd:ee:0F" becomes
// "aa-bb-cc-dd-ee-0f.pin". The name is also the key of the pins held in memory and the normal form
// in which live connections are compared. An address must pass CheckHardwareAddress before its
// name goes into a path.
std::string PinFileName(std::string_view mac) {
  std::string out;
  for (char ch : mac) out += ch == ':' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out + ".pin";
}

// Each byte gives two digits, with a leading zero where needed, so the 32 bytes of a SHA-256 give
// the 64 characters that ParsePinFile asks for.
std::string Hex(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// A certificate's digest and its public key's ("sha256//" and the Base64 of the digest of
// the whole DER SubjectPublicKeyInfo, as the REST client pins it).
pellix::Result<CertificatePin> PinOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &md_len) != 1) return pellix::Fail(pellix::Error("certificate digest failed"));
  CertificatePin pin{.cert_sha256 = Hex(md, md_len), .public_key = {}};
  // Given a null pointer, i2d_X509_PUBKEY allocates the buffer itself. The digest's result is
  // therefore kept in a variable, so that the buffer is freed before either return below.
  unsigned char* spki = nullptr;
  const int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
  if (spki_len <= 0) return pellix::Fail(pellix::Error("public key encoding failed"));
  // The buffer md can be used again here, because the certificate's digest has already been turned
  // into text.
  const bool digested = EVP_Digest(spki, static_cast<std::size_t>(spki_len), md, &md_len, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(spki);
  if (!digested) return pellix::Fail(pellix::Error("public key digest failed"));
  pin.public_key = "sha256//" + pellix::strconv::EncodeBase64(std::string_view(reinterpret_cast<const char*>(md), md_len));
  return pin;
}

// Takes the body by value, because it overwrites the secrets in its own copy while the request
// must still send the real ones.
std::string RedactedBody(json::object body) {
  for (std::string_view key : {"password", "token"}) {
    if (body.contains(key)) body[key] = "REDACTED";
  }
  return json::serialize(body);
}

// One direct adoption of one device. It holds a reference to the manager's HTTP client, so it must
// not outlive the manager; the pins are shared and have no such limit.
class AdoptRequest final : public Requester {
 public:
  AdoptRequest(const service::http::client::HttpClient& client, pellix::logger::LoggerPtr log, json::object body,
               std::string address, int port, std::string mac, std::shared_ptr<CertificatePins> pins,
               std::function<bool(const std::string&, const std::string&)> discovered)
      : client_(client),
        log_(std::move(log)),
        body_(std::move(body)),
        address_(std::move(address)),
        port_(port),
        mac_(std::move(mac)),
        pins_(std::move(pins)),
        discovered_(std::move(discovered)) {}
  // Has an effect only before Send, which reads the endpoint.
  void ReAdopt() override { endpoint_ = "/api/re-adopt"; }
  pellix::Status Send() override {
    const std::string text = json::serialize(body_);
    // Checked before DevicePin, so an empty address neither probes nor pins anything.
    if (address_.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "ip is empty"));
    // The request carries the device's password and a token: it goes only to the
    // certificate the device showed first.
    PX_ASSIGN_OR_RETURN(auto pin, DevicePin());
    const std::string url = fmt::format("https://{}:{}{}", address_, port_, endpoint_);
    log_->Info("sending adoption request to device ip[{}] at endpoint[{}]", address_, endpoint_);
    log_->Trace("payload: {}", RedactedBody(body_));
    pellix::restclient::Request req{.method = "POST", .path = url, .body = text};
    // The probe and this request are two connections; the pin ties the second to the key that was
    // seen in the first.
    req.pinned_public_key = pin.public_key;
    req.headers.Set("Content-Type", "application/json");
    PX_ASSIGN_OR_RETURN(auto resp, client_.Do(pellix::Context::Background(), std::move(req)));
    if (!resp.Success()) return pellix::Fail(pellix::Errorf("unsuccessful status code[{}] with response[{}]", resp.status, resp.body));
    return pellix::Ok();
  }
  const json::object& body() const { return body_; }

 private:
  // The pin of the device: the one kept, or at the first adoption of a device the console
  // discovered at this address the certificate it shows now.
  pellix::Result<CertificatePin> DevicePin() {
    PX_ASSIGN_OR_RETURN(auto kept, pins_->Get(mac_));
    // A device with a pin may be adopted at any address, since its certificate is compared below.
    // One without a pin must have been discovered at exactly this address, and when no discovery
    // function is set, no first adoption is possible.
    if (!kept && !(discovered_ && discovered_(mac_, address_))) {
      log_->Warn("adoption of device {} at {} refused: the console has not discovered it there", mac_, address_);
      return pellix::Fail(pellix::Error(kDeviceNotDiscovered));
    }
    PX_ASSIGN_OR_RETURN(auto shown, ProbeCertificate(address_, port_, std::chrono::seconds(5)));
    if (!kept) {
      log_->Info("device {} at {}: certificate {} pinned at first contact", mac_, address_, shown.cert_sha256);
      // Stored before the credentials go out, so a failure to store stops the adoption. If the
      // request itself fails later, the pin stays and the next attempt must meet the same
      // certificate.
      PX_TRY(pins_->Put(mac_, shown));
      return shown;
    }
    // The digest covers the whole certificate, so a renewed one is refused even if its key is the
    // same. ForgetDevice has to drop the old pin before such a device can be adopted again.
    if (kept->cert_sha256 != shown.cert_sha256) {
      log_->Error("device certificate changed: device {} at {} shows {}, pinned {}; adoption refused", mac_, address_,
                  shown.cert_sha256, kept->cert_sha256);
      return pellix::Fail(pellix::Error(kDeviceCertificateChanged));
    }
    return *kept;
  }

  const service::http::client::HttpClient& client_;
  pellix::logger::LoggerPtr log_;
  json::object body_;
  std::string address_;
  int port_;
  std::string mac_;
  std::shared_ptr<CertificatePins> pins_;
  std::function<bool(const std::string&, const std::string&)> discovered_;
  std::string endpoint_ = "/api/adopt";
};

// Shared by the autolink requests and StopWifiProbe, which differ in the body and in the start of
// the error text. An answer without a success status is an error and carries the response along.
pellix::Status PostController(const service::http::client::HttpClient& client, const std::string& base,
                              const std::string& text, std::string_view failure_prefix) {
  pellix::restclient::Request req{.method = "POST", .path = base + "/element_adopt", .body = text};
  req.headers.Set("Content-Type", "application/json");
  PX_ASSIGN_OR_RETURN(auto resp, client.Do(pellix::Context::Background(), std::move(req)));
  if (!resp.Success()) {
    return pellix::Fail(pellix::Errorf("{}status code[{}] with response[{}]", failure_prefix, resp.status, resp.body));
  }
  return pellix::Ok();
}

// Filled in two steps: DecodeAutolink copies the caller's texts into the public fields, then the
// manager sets element_info. Send serializes whatever they hold at that time.
class AutolinkReq final : public Requester {
 public:
  AutolinkReq(const service::http::client::HttpClient& client, pellix::logger::LoggerPtr log, std::string base)
      : client_(client), log_(std::move(log)), base_(std::move(base)) {}
  // First and repeated requests go to the same endpoint, so there is nothing to switch.
  void ReAdopt() override {}
  pellix::Status Send() override {
    const std::string text = json::serialize(json::object{{"ap_mac", ap_mac}, {"element_info", element_info}, {"sta_mac", sta_mac}});
    PX_TRY(PostController(client_, base_, text, "unsuccessful "));
    log_->Info("autolink payload sent: {{ApMac:{} ElementInfo:{} StaMac:{}}} to endpoint[/element_adopt]", ap_mac, element_info,
               sta_mac);
    return pellix::Ok();
  }
  std::string ap_mac, element_info, sta_mac;

 private:
  const service::http::client::HttpClient& client_;
  pellix::logger::LoggerPtr log_;
  std::string base_;
};

// Reads the caller's payload: "ap_mac", "element_info" and "sta_mac" as texts.
pellix::Status DecodeAutolink(std::string_view payload, AutolinkReq& out) {
  auto wrap = [](std::string why) { return pellix::Fail(pellix::Errorf("unmarshalling autolink payload: {}", why)); };
  boost::system::error_code ec;
  json::value v = json::parse(payload, ec);
  if (ec) return wrap(ec.message());
  if (!v.is_object()) return wrap("not an object");
  for (auto [key, dst] : {std::pair<std::string_view, std::string*>{"ap_mac", &out.ap_mac},
                          {"element_info", &out.element_info}, {"sta_mac", &out.sta_mac}}) {
    const auto* m = v.as_object().if_contains(key);
    // A missing or null key leaves its target as it was, an empty string for a new request. A
    // value of another type fails the whole payload.
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return wrap(fmt::format("{}: not a text", key));
    *dst = std::string(m->as_string());
  }
  return pellix::Ok();
}

// Holds the options, one HTTP client and the autolink key for all requests. The key is set in the
// constructor and only read afterwards, while the token store and the pins bring their own locks;
// register_mu_ covers nothing but the registration of connections.
class ManagerImpl final : public Manager {
 public:
  // The client is built from o_, so o_ must stay declared before client_: members are initialised
  // in the order of their declaration.
  explicit ManagerImpl(Options o)
      : o_(std::move(o)),
        client_(o_.logger, o_.app_name, o_.app_version,
                pellix::restclient::Options{.timeout = std::chrono::seconds(15),
                                            .connect_timeout = std::chrono::seconds(5),
                                            .insecure_skip_verify = true,
                                            .proxy = ""}) {
    // Fills in what the options left out: the machine's own host list, an empty console id, a
    // token store of its own and pins held in memory. The methods below use all four without
    // checking them.
    if (!o_.hosts) o_.hosts = network::GetHosts;
    if (!o_.application_id) o_.application_id = [] { return std::string(); };
    if (!o_.tokens) o_.tokens = std::make_shared<Tokens>();
    if (!o_.pins) o_.pins = std::make_shared<CertificatePins>("");
    // Clears out pin files without the adoption mark before the manager can serve any request. A
    // failure is only logged, since Get does not return a pin from an unmarked file either.
    if (auto dropped = o_.pins->DropUnadopted(); !dropped) {
      o_.logger->Warn("device pins: {}", dropped.error());
    } else if (*dropped > 0) {
      o_.logger->Info("device pins: {} that no adoption made removed", *dropped);
    }
    // A key file that cannot be used does not stop the start. What is sealed with the random key
    // can be opened only by this manager, which is enough for tokens that live a minute in memory.
    auto key = LoadOrCreateAutolinkKey(o_.autolink_key_file);
    if (key) {
      autolink_key_ = std::move(*key);
    } else {
      o_.logger->Warn("autolink key: {}; a key of this run is used", key.error());
      autolink_key_.resize(kAutolinkKeySize);
      if (RAND_bytes(reinterpret_cast<unsigned char*>(autolink_key_.data()), static_cast<int>(kAutolinkKeySize)) != 1) {
        autolink_key_.clear();  // every seal then fails with "key must be >= 32 bytes"
      }
    }
  }

  pellix::Result<std::unique_ptr<Requester>> AdoptionRequest(const std::string& address, const std::string& user,
                                                             const std::string& password, const std::string& token,
                                                             const std::string& path, const std::string& mac) override {
    PX_TRY(CheckHardwareAddress(mac));
    auto ips = ConsoleAddresses(address);
    if (!ips) return pellix::Fail(pellix::Wrap(std::move(ips).error(), "retrieving hosts"));
    json::array hosts;
    for (const auto& ip : *ips) hosts.emplace_back(fmt::format("{}:{}/api{}", ip, o_.http_port, path));
    json::object body{{"username", user},
                      {"password", password},
                      {"hosts", std::move(hosts)},
                      {"token", token},
                      {"protocol", "wss"},
                      {"mode", 0},
                      {"consoleAppId", o_.application_id()},
                      {"consoleApp", o_.app_name},
                      {"timezone", ""}};
    // Nothing has been sent to the device yet; the probe, the pin and the request all happen in
    // Send.
    return std::unique_ptr<Requester>(
        std::make_unique<AdoptRequest>(client_, o_.logger, std::move(body), address, o_.device_port, mac, o_.pins,
                                       o_.discovered));
  }

  pellix::Result<std::unique_ptr<Requester>> AutolinkRequest(const std::string& address, std::string_view payload,
                                                             const std::string& path) override {
    auto ips = ConsoleAddresses(address);
    if (!ips) return pellix::Fail(pellix::Wrap(std::move(ips).error(), "retrieving hosts"));
    // The payload has room for one host, the first address, so an empty list must be refused
    // before front() is called below.
    if (ips->empty()) return pellix::Fail(pellix::Error(kNoConsoleAddress));
    const std::string app_id = o_.application_id();
    auto sealed = AesEncrypt(app_id, autolink_key_);
    if (!sealed) return pellix::Fail(pellix::Wrap(std::move(sealed).error(), "generating autolink aes token"));
    // Only the key goes into the payload, while the sealed console id stays in the store.
    // ValidateAutolinkToken gets from the key back to the sealed value.
    const std::string key = o_.tokens->Insert(*sealed);
    const std::string info = json::serialize(
        json::object{{"token", key}, {"host", ips->front()}, {"port", o_.http_port}, {"path", "/api" + path}});
    auto req = std::make_unique<AutolinkReq>(client_, o_.logger, o_.controller_url);
    PX_TRY(DecodeAutolink(payload, *req));
    // Set after the decoding, because the caller's payload may hold an "element_info" of its own,
    // which this one must replace.
    req->element_info = info;
    return std::unique_ptr<Requester>(std::move(req));
  }

  pellix::Result<std::unique_ptr<Requester>> AutolinkStandaloneRequest(std::string_view payload) override {
    auto req = std::make_unique<AutolinkReq>(client_, o_.logger, o_.controller_url);
    PX_TRY(DecodeAutolink(payload, *req));
    // Neither a token nor a console address is needed here, so this also works where
    // AutolinkRequest fails for want of an address.
    req->element_info = json::serialize(json::object{{"mode", "standalone"}});
    return std::unique_ptr<Requester>(std::move(req));
  }

  // The failure is logged here and returned as well, so a caller can act on it without logging it
  // again.
  pellix::Status SendRequest(Requester& requester) override {
    auto st = requester.Send();
    if (!st) o_.logger->Error("sending adoption request: {:?}", st.error().message());
    return st;
  }

  pellix::Status StopWifiProbe(std::string_view payload) override {
    boost::system::error_code ec;
    json::value v = json::parse(payload, ec);
    if (ec || !v.is_object()) return pellix::Fail(pellix::Errorf("decoding autolink: {}", ec ? ec.message() : "not an object"));
    // An empty payload object thus reports the probe as done, with both addresses empty. Null
    // counts as missing, a wrong type is refused before anything is sent, and other keys of the
    // payload are not passed on.
    json::object body{{"ap_mac", ""}, {"sta_mac", ""}, {"done", true}};
    for (std::string_view key : {"ap_mac", "sta_mac"}) {
      if (const auto* m = v.as_object().if_contains(key); m && !m->is_null()) {
        if (!m->is_string()) return pellix::Fail(pellix::Errorf("decoding autolink: {}: not a text", key));
        body[key] = *m;
      }
    }
    if (const auto* d = v.as_object().if_contains("done"); d && !d->is_null()) {
      if (!d->is_bool()) return pellix::Fail(pellix::Errorf("decoding autolink: done: not a boolean"));
      body["done"] = *d;
    }
    return PostController(client_, o_.controller_url, json::serialize(body), "");
  }

  pellix::Status SendAdoptionInfo(const std::string& mac, const std::string& address, const std::string& ssh_user,
                                  const std::string& ssh_password) override {
    std::int64_t broker_port = 0;
    if (auto url = boost::urls::parse_uri_reference(o_.mqtt_host); url && url->has_port()) {
      try {
        broker_port = std::stoll(std::string(url->port()));
      } catch (const std::exception&) {
        broker_port = 0;
      }
    }
    auto ips = ConsoleAddresses(address);
    if (!ips || ips->empty()) return pellix::Fail(pellix::Error(kNoConsoleAddress));
    json::object info{{"controller_uid", o_.application_id()}};
    // Empty values are left out of the message, so the device can tell an absent one by its
    // missing key.
    if (!ips->front().empty()) info["controller_ip"] = ips->front();
    if (broker_port != 0) info["controller_port"] = broker_port;
    if (!ssh_user.empty()) info["ssh_username"] = ssh_user;
    if (!ssh_password.empty()) info["ssh_password"] = ssh_password;
    auto msg = yspv4::message::request::New("adopt");
    msg.SetPayload(json::value(std::move(info)));
    o_.logger->Info("Sending adoption info to device with mac {}", mac);
    return SendToDevice(mac, msg.Bytes(), "failed to sendAdoptionInfo, mac {}, {}");
  }

  pellix::Status SendCertificate(const std::string& mac) override {
    auto archive = certs::BuildArchive(
        o_.broker_cert, o_.broker_key, mac, [this](const std::string& why) { o_.logger->Error("{}", why); },
        o_.remove_dir ? o_.remove_dir : certs::RemoveDir(certs::RemoveAll));
    if (!archive) {
      o_.logger->Error("{}", archive.error());
      return pellix::Fail(std::move(archive).error());
    }
    o_.logger->Info("Sending certificate file to mac: {}", mac);
    auto msg = yspv4::message::request::New("addCerts");
    msg.SetPayload(binme::segment::ByteString{std::move(*archive)});
    return SendToDevice(mac, msg.Bytes(), "failed to send certificate files to mac {}, {}");
  }

  // Takes the 32-character key that Insert returned, not the sealed value. A key of the wrong
  // length, an unknown or expired one, a value that does not open and a text other than the
  // expected one all fail.
  pellix::Result<std::string> ValidateAutolinkToken(const std::string& expected, const std::string& token_key) override {
    PX_ASSIGN_OR_RETURN(auto sealed, o_.tokens->Retrieve(token_key));
    PX_ASSIGN_OR_RETURN(auto opened, AesDecrypt(sealed, autolink_key_));
    if (opened != expected) return pellix::Fail(pellix::Error(kDecryptFailed));
    return opened;
  }

  // Asks for TLS and for "ysp4" as the first value of the protocol header. A missing header counts
  // as an empty name and is refused.
  pellix::Status VerifyClient(const pellix::http::Request& r) override {
    if (!r.tls) return pellix::Fail(pellix::Error(pellix::Kind::kUnauthenticated, "tls missing from req"));
    const auto values = r.headers.Values("sec-websocket-protocol");
    const std::string got = values.empty() ? std::string() : values.front();
    if (got != "ysp4") return pellix::Fail(pellix::Error(pellix::Kind::kUnauthenticated, fmt::format("invalid wss protocol[{}]", got)));
    return pellix::Ok();
  }

  // The order of the checks decides which error is reported: TLS and protocol, the form of the
  // address, a certificate at all, a live connection, and last the pin. No pin is written here, so
  // a device becomes known only through an adoption.
  pellix::Status VerifyDevice(const pellix::http::Request& r, const std::string& mac,
                              std::string_view client_cert_der) override {
    PX_TRY(VerifyClient(r));
    PX_TRY(CheckHardwareAddress(mac));
    // A device is known by its certificate: a client that shows none is nobody.
    if (client_cert_der.empty()) return Refuse(mac, pellix::Error(kDeviceCertificateMissing));
    // Refuses early; the connection is registered in a later call, so RegisterDevice has to check
    // again under its lock.
    if (Connected(mac)) return Refuse(mac, pellix::Error(kDeviceConnected));
    PX_ASSIGN_OR_RETURN(auto shown, CertificatePinOfDER(client_cert_der));
    PX_ASSIGN_OR_RETURN(auto kept, o_.pins->Get(mac));
    // Only the adoption of a device the console discovered pins an address: a sign-in
    // under any other address is nobody's, and leaves nothing behind.
    if (!kept) return Refuse(mac, pellix::Error(kDeviceNotAdopted));
    // The pin comes from the certificate the device showed as a TLS server at its adoption, so it
    // must present that same certificate as a client here.
    if (kept->cert_sha256 != shown.cert_sha256) {
      o_.logger->Error("device certificate changed: device {} registers with {}, pinned {}; registration refused", mac,
                       shown.cert_sha256, kept->cert_sha256);
      return pellix::Fail(pellix::Error(kDeviceCertificateChanged));
    }
    return pellix::Ok();
  }

  pellix::Status RegisterDevice(const std::string& mac,
                                std::unique_ptr<pellix::websocket::server::Connection> conn) override {
    PX_TRY(CheckHardwareAddress(mac));
    if (!o_.ws_server) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no websocket server"));
    // Check and registration must be one step. Without the lock, two connections for one address
    // could both find it unconnected before either is registered.
    std::lock_guard lock(register_mu_);
    if (Connected(mac)) return Refuse(mac, pellix::Error(kDeviceConnected));
    o_.ws_server->Register(mac, std::move(conn));
    return pellix::Ok();
  }

  // Afterwards the address counts as never adopted: VerifyDevice refuses it, and a new adoption
  // needs the device to be discovered again. A connection that is already live is not closed here.
  pellix::Status ForgetDevice(const std::string& mac) override {
    PX_TRY(o_.pins->Forget(mac));
    o_.logger->Info("device {}: pinned certificate forgotten", mac);
    return pellix::Ok();
  }

 private:
  // Whether a connection is live under the hardware address, in any case.
  bool Connected(const std::string& mac) const {
    if (!o_.ws_server) return false;
    const std::string want = PinFileName(mac);
    for (const auto& key : o_.ws_server->Clients()) {
      // Keys of the websocket server that are no hardware addresses are passed over, and the rest
      // are compared in the normal form of PinFileName.
      if (CheckHardwareAddress(key) && PinFileName(key) == want) return true;
    }
    return false;
  }
  pellix::Status Refuse(const std::string& mac, pellix::Error err) const {
    o_.logger->Warn("websocket registration of device {} refused: {}", mac, err);
    return pellix::Fail(std::move(err));
  }

  // The text in fail needs two places, first for the address and then for the error message; fmt
  // checks this when compiling.
  pellix::Status SendToDevice(const std::string& mac, const std::string& bytes, fmt::format_string<const std::string&, std::string> fail) {
    if (!o_.ws_server) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "client is not found"));
    auto st = o_.ws_server->Send(mac, bytes);
    if (!st) o_.logger->Error(fail, mac, st.error().message());
    return st;
  }

  pellix::Result<std::vector<std::string>> ConsoleAddresses(const std::string& device) {
    PX_ASSIGN_OR_RETURN(auto hosts, o_.hosts());
    // The limit is a floating-point number and is brought into the range from 0 to the number of
    // hosts first, because converting a negative or too large value to size_t is undefined. With 3
    // hosts, 2.7 gives 2, 10 gives 3 and -1 gives 0.
    const double limit = std::max(0.0, std::min(o_.max_interfaces, static_cast<double>(hosts.size())));
    return network::GetHostIPs(static_cast<std::size_t>(std::floor(limit)), hosts, device);
  }

  Options o_;
  service::http::client::HttpClient client_;
  std::string autolink_key_;
  std::mutex register_mu_;  // one device registration at a time
};

}  // namespace

// Returns the Base64 of nonce, ciphertext and tag. AES-256 uses the first 32 bytes of the key, so
// a longer key is accepted and its rest ignored. The random nonce makes two sealings of the same
// text differ, which gives the token store a different key for each.
pellix::Result<std::string> AesEncrypt(std::string_view text, std::string_view key) {
  if (key.size() < 32) return pellix::Fail(pellix::Error(kShortKey));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return pellix::Fail(pellix::Error("creating cipher: out of memory"));
  unsigned char nonce[kNonce];
  // GCM loses its protection when a nonce repeats under one key, so without random bytes nothing
  // may be sealed.
  if (RAND_bytes(nonce, kNonce) != 1) return pellix::Fail(pellix::Error("reading nonce: no random bytes"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1) {
    return pellix::Fail(pellix::Error("creating gcm block: init failed"));
  }
  std::string out(reinterpret_cast<char*>(nonce), kNonce);
  // GCM ciphertext is as long as its text, so the size is known beforehand: 36 characters give 12
  // + 36 + 16 = 64 bytes.
  out.resize(kNonce + text.size() + kTag);
  int n = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonce;
  if (EVP_EncryptUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) != 1) {
    return pellix::Fail(pellix::Error("encrypt failed"));
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + n, &fin) != 1) return pellix::Fail(pellix::Error("encrypt failed"));
  // The tag exists only after the final step. It goes right behind the ciphertext, where
  // AesDecrypt looks for it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, dst + n + fin) != 1) {
    return pellix::Fail(pellix::Error("encrypt failed"));
  }
  return pellix::strconv::EncodeBase64(out);
}

pellix::Result<std::string> AesDecrypt(std::string_view token, std::string_view key) {
  auto decoded = pellix::strconv::DecodeBase64(token);
  if (!decoded) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "illegal base64 data"));
  const std::string& data = *decoded;
  if (key.size() < 32) return pellix::Fail(pellix::Error(kShortKey));
  // Exactly 28 bytes are a sealed empty text. Anything shorter cannot hold nonce and tag, and the
  // subtraction for the body's length would wrap around.
  if (data.size() < kNonce + kTag) return pellix::Fail(pellix::Error(kDecryptFailed));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // The nonce is read from the start of the data; 12 bytes is the length GCM takes by default, so
  // none has to be set.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1) {
    return pellix::Fail(pellix::Error("creating gcm block: init failed"));
  }
  const std::size_t body = data.size() - kNonce - kTag;
  std::string out(body, '\0');
  int n = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, bytes + kNonce, static_cast<int>(body)) != 1) {
    return pellix::Fail(pellix::Error("cipher: message authentication failed"));
  }
  // OpenSSL takes the tag through a pointer to non-const data, hence the copy. It must be set
  // before the final step, which compares it.
  std::string tag(data.substr(kNonce + body));
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data());
  int fin = 0;
  // Up to this point the decrypted text is unverified, so it may be returned only after this call
  // succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &fin) != 1) {
    return pellix::Fail(pellix::Error(pellix::Kind::kUnauthenticated, "cipher: message authentication failed"));
  }
  return out;
}

pellix::Result<std::string> LoadOrCreateAutolinkKey(const std::string& path) {
  if (path.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "no key file set"));
  // The second pass is for the case that another process creates the file between the open and the
  // link: it then reads that key instead of making its own.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      // Asks for one byte more than a key has, so a file that is too long shows up by its count
      // just as a short one does.
      std::string key(kAutolinkKeySize + 1, '\0');
      const ssize_t n = ::read(fd, key.data(), key.size());
      ::close(fd);
      if (n != static_cast<ssize_t>(kAutolinkKeySize)) {
        return pellix::Fail(pellix::Errorf("key file {} does not hold {} bytes", path, kAutolinkKeySize));
      }
      key.resize(kAutolinkKeySize);
      return key;
    }
    // Only a missing file leads to a new key. Other failures, such as a lack of permission or a
    // symbolic link that O_NOFOLLOW refuses, are reported, and the existing file is left as it is.
    if (errno != ENOENT) return pellix::Fail(pellix::Errorf("open {}: {}", path, std::strerror(errno)));
    std::error_code ec;
    const auto dir = std::filesystem::path(path).parent_path();
    // The mode is narrowed to the owner only for a directory made here; an existing one keeps its
    // own.
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return pellix::Fail(pellix::Errorf("create {}: {}", dir.string(), ec.message()));
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }
    std::string key(kAutolinkKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
      return pellix::Fail(pellix::Error("reading key: no random bytes"));
    }
    // Written beside the file and linked into place, so no reader sees a part of it and two
    // first starts agree on one key.
    const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return pellix::Fail(pellix::Errorf("create {}: {}", tmp, std::strerror(errno)));
    // The sync comes before the link, so the final name is not given to data that is still
    // unwritten.
    const bool written = ::write(out, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(out) == 0;
    ::close(out);
    // A link fails with EEXIST when the path is already there, whereas a rename would replace the
    // key that another process has just begun to use.
    const bool linked = written && ::link(tmp.c_str(), path.c_str()) == 0;
    // Saved before unlink can change it, since EEXIST decides below whether to try again.
    const int link_errno = errno;
    ::unlink(tmp.c_str());
    if (linked) return key;
    if (!written) return pellix::Fail(pellix::Errorf("write {}: {}", tmp, std::strerror(link_errno)));
    if (link_errno != EEXIST) return pellix::Fail(pellix::Errorf("link {}: {}", path, std::strerror(link_errno)));
  }
  return pellix::Fail(pellix::Errorf("key file {} keeps changing", path));
}

// Has three outcomes: the pin, an empty optional when nothing is pinned, and an error for a bad
// address or a file that cannot be read or parsed. Callers must keep the last two apart, because
// taking an unreadable pin for a missing one would let a first contact replace it.
pellix::Result<std::optional<CertificatePin>> CertificatePins::Get(const std::string& mac) const {
  PX_TRY(CheckHardwareAddress(mac));
  std::lock_guard lock(mu_);
  if (folder_.empty()) {
    auto it = memory_.find(PinFileName(mac));
    if (it == memory_.end()) return std::optional<CertificatePin>();
    return std::optional<CertificatePin>(it->second);
  }
  const std::string path = folder_ + "/" + PinFileName(mac);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<CertificatePin>();
    return pellix::Fail(pellix::Errorf("open {}: {}", path, std::strerror(errno)));
  }
  // What Put writes has 126 bytes (64 + 1 + 52 + 1 + 7 + 1), so a single read takes in the whole
  // file.
  std::string text(512, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return pellix::Fail(pellix::Errorf("read {}: {}", path, std::strerror(errno)));
  text.resize(static_cast<std::size_t>(n));
  auto pin = ParsePinFile(text);
  if (!pin) return pellix::Fail(pellix::Errorf("pin file {} is malformed", path));
  // A file that no adoption wrote pins nothing.
  if (!pin->second) return std::optional<CertificatePin>();
  return std::optional<CertificatePin>(std::move(pin->first));
}

// Deletes the pin files that are malformed or lack the mark and returns how many went. A file that
// cannot be opened or read is left in place and not counted.
pellix::Result<std::size_t> CertificatePins::DropUnadopted() {
  std::lock_guard lock(mu_);
  if (folder_.empty()) return std::size_t{0};
  std::error_code ec;
  std::size_t dropped = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    // Passes over the temporary files of Put, whose names end in ".tmp".
    if (!name.ends_with(".pin") || !entry.is_regular_file(ec)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    std::string text(512, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n < 0) continue;
    text.resize(static_cast<std::size_t>(n));
    auto pin = ParsePinFile(text);
    if (pin && pin->second) continue;
    if (::unlink(entry.path().c_str()) == 0) ++dropped;
  }
  // A folder that does not exist yet only means that nothing has been pinned.
  if (ec && ec != std::errc::no_such_file_or_directory) return pellix::Fail(pellix::Errorf("list {}: {}", folder_, ec.message()));
  return dropped;
}

// Replaces an earlier pin without asking, so the caller must decide whether that is allowed;
// DevicePin calls it only when Get found none.
pellix::Status CertificatePins::Put(const std::string& mac, const CertificatePin& pin) {
  PX_TRY(CheckHardwareAddress(mac));
  std::lock_guard lock(mu_);
  if (folder_.empty()) {
    memory_[PinFileName(mac)] = pin;
    return pellix::Ok();
  }
  std::error_code ec;
  if (!std::filesystem::exists(folder_, ec)) {
    std::filesystem::create_directories(folder_, ec);
    if (ec) return pellix::Fail(pellix::Errorf("create {}: {}", folder_, ec.message()));
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ec);
  }
  const std::string path = folder_ + "/" + PinFileName(mac);
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  // A temporary file left by an earlier process with the same id is emptied and used again, while
  // mu_ keeps two calls on this object from writing it at once.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return pellix::Fail(pellix::Errorf("create {}: {}", tmp, std::strerror(errno)));
  const std::string text = pin.cert_sha256 + "\n" + pin.public_key + "\n" + std::string(kAdoptedMark) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  // The rename swaps the file in one step, so a reader finds the old pin or the new one and not a
  // part of either.
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Takes the error of the step that failed: the value saved before close for the write, the
    // present errno for the rename.
    const int e = written ? errno : err;
    ::unlink(tmp.c_str());
    return pellix::Fail(pellix::Errorf("write {}: {}", path, std::strerror(e)));
  }
  return pellix::Ok();
}

pellix::Status CertificatePins::Forget(const std::string& mac) {
  PX_TRY(CheckHardwareAddress(mac));
  std::lock_guard lock(mu_);
  if (folder_.empty()) {
    memory_.erase(PinFileName(mac));
    return pellix::Ok();
  }
  const std::string path = folder_ + "/" + PinFileName(mac);
  // A file that is already gone is the wanted result, so forgetting an unknown address succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return pellix::Fail(pellix::Errorf("remove {}: {}", path, std::strerror(errno)));
  }
  return pellix::Ok();
}

// Makes a TLS connection just to read the certificate and sends no request over it. The timeout
// applies to the connect and then to each wait for the socket, not to the call as a whole.
pellix::Result<CertificatePin> ProbeCertificate(const std::string& address, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Only numeric addresses are taken, so no name lookup can delay the call or lead to another
  // host.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return pellix::Fail(pellix::Errorf("device address {}: {}", address, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> ai(found, ::freeaddrinfo);
  pellix::fileio::UniqueFd sock(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return pellix::Fail(pellix::Errorf("socket: {}", std::strerror(errno)));
  // On a non-blocking socket EINPROGRESS is the usual answer, and the outcome is fetched below.
  if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    return pellix::Fail(pellix::Errorf("connect {}:{}: {}", address, port, std::strerror(errno)));
  }
  pollfd pfd{.fd = sock.get(), .events = POLLOUT, .revents = 0};
  int err = 0;
  socklen_t len = sizeof err;
  // A refused connection makes the socket writable too, so poll alone does not prove success and
  // SO_ERROR has to be read. If poll runs out, err is still 0 and the failure is reported as a
  // timeout.
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1 ||
      ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    return pellix::Fail(pellix::Errorf("connect {}:{}: {}", address, port, err != 0 ? std::strerror(err) : "timed out"));
  }
  // Back to blocking mode, because SSL_connect would otherwise return before the handshake is
  // done. The two socket timeouts below then limit its waits.
  const int flags = ::fcntl(sock.get(), F_GETFL);
  (void)::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Splits the milliseconds: 5250 gives 5 seconds and 250000 microseconds.
  timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
             .tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return pellix::Fail(pellix::Error("tls: no context"));
  // The certificate is wanted whoever issued it, also when it is self-signed; the caller judges it
  // by its digest.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), sock.get()) != 1 || SSL_connect(ssl.get()) != 1) {
    return pellix::Fail(pellix::Errorf("tls handshake with {}:{} failed", address, port));
  }
  // The call hands over a reference of its own, which the pointer must free.
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()), X509_free);
  (void)SSL_shutdown(ssl.get());
  if (!cert) return pellix::Fail(pellix::Errorf("device {}:{} shows no certificate", address, port));
  return PinOf(cert.get());
}

pellix::Result<CertificatePin> CertificatePinOfDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  // d2i_X509 moves p past what it has read, so bytes after the certificate leave p short of the
  // end, and the input is refused.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "client certificate does not parse"));
  }
  return PinOf(cert.get());
}

std::string Tokens::Insert(const std::string& value) {
  // The key is the start of the sealed text: 32 Base64 characters cover 24 bytes, the 12 of the
  // nonce and the 12 after it. Even an empty text seals to 28 bytes, so there are enough
  // characters to cut.
  const std::string key = value.substr(0, 32);
  std::unique_lock lock(mu_);
  const auto now = now_();
  // Expired entries are removed here, because Retrieve holds only a shared lock and cannot erase.
  // The store thus keeps little more than a minute's tokens while new ones come in.
  std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires <= now; });
  cache_[key] = Entry{value, now + kTokenLife};
  return key;
}

pellix::Result<std::string> Tokens::Retrieve(const std::string& key) const {
  if (key.size() != 32) return pellix::Fail(pellix::Error(kTokenFormat));
  std::shared_lock lock(mu_);
  auto it = cache_.find(key);
  // An entry counts as expired from the very moment its 60 seconds are over, even if it is still
  // in the map.
  if (it == cache_.end() || it->second.expires <= now_()) return pellix::Fail(pellix::Error(kTokenNotFound));
  return it->second.value;
}

std::unique_ptr<Manager> New(Options options) {
  // Checked first, because the constructor already reads or creates the key file and deletes pin
  // files.
  pellix::MustHave(options.Check());
  return std::make_unique<ManagerImpl>(std::move(options));
}

}  // namespace brevane::internal::adoption
