// Taking devices on the local network under the console's management: adoption requests
// to a device's HTTPS interface, autolink requests to the console's local network-device
// controller with short-lived sealed tokens, and the adoption information and broker
// certificates sent to a device connected to the framework's external websocket server.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "brevane/pkg/network/network.h"
#include "brevane/pkg/ws/ws.h"
#include "pellix/error.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace brevane::internal::adoption {

inline constexpr pellix::Sentinel kTokenFormat{"token format is invalid", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kTokenNotFound{"token not found in cache", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kShortKey{"key must be >= 32 bytes", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kDecryptFailed{"decrypt failed", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kNoConsoleAddress{"no console address to offer the device", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kDeviceCertificateChanged{"device certificate changed", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kBadHardwareAddress{"invalid hardware address", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kDeviceConnected{"device already connected", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kDeviceCertificateMissing{"device certificate missing", pellix::Kind::kUnauthenticated};
// Adoption of a device the console has not discovered at that address: nothing is pinned.
inline constexpr pellix::Sentinel kDeviceNotDiscovered{"device not discovered", pellix::Kind::kPermission};
// A websocket sign-in under a hardware address no adoption pinned.
inline constexpr pellix::Sentinel kDeviceNotAdopted{"device not adopted", pellix::Kind::kUnauthenticated};

// What a device's certificate is known by: the SHA-256 of the certificate (DER, lower-case
// hexadecimal) and of its public key ("sha256//<Base64>", the form the REST client pins).
struct CertificatePin {
  std::string cert_sha256;
  std::string public_key;
  bool operator==(const CertificatePin&) const = default;
};

// The certificate a device showed when the console first adopted it, by hardware address
// ("aa:bb:..", any case): one 0600 file per device in `folder` (made 0700 when missing),
// or kept in memory when the folder is empty. Devices speak as before; the console trusts
// the certificate of the first adoption and holds later contacts to it. Only adoptions
// write pins, so there are never more than the devices adopted; a file that no adoption
// wrote (the first connection once pinned too) is no pin and is dropped by DropUnadopted.
class CertificatePins {
 public:
  explicit CertificatePins(std::string folder) : folder_(std::move(folder)) {}
  [[nodiscard]] pellix::Result<std::optional<CertificatePin>> Get(const std::string& mac) const;
  [[nodiscard]] pellix::Status Put(const std::string& mac, const CertificatePin& pin);
  // Forgets the device: its next adoption pins again.
  [[nodiscard]] pellix::Status Forget(const std::string& mac);
  // Removes the folder's pin files that no adoption wrote; how many went.
  [[nodiscard]] pellix::Result<std::size_t> DropUnadopted();

 private:
  std::string folder_;
  mutable std::mutex mu_;  // guards memory_ and the files
  std::map<std::string, CertificatePin> memory_;
};

// The pin of the certificate the TLS server at address:port shows (no verification: the
// pin is the check).
[[nodiscard]] pellix::Result<CertificatePin> ProbeCertificate(const std::string& address, int port,
                                                              std::chrono::milliseconds timeout);

// The pin of a certificate given as DER bytes.
[[nodiscard]] pellix::Result<CertificatePin> CertificatePinOfDER(std::string_view der);

// AES-256-GCM with the first 32 bytes of `key`; the standard Base64 of nonce, ciphertext and tag.
[[nodiscard]] pellix::Result<std::string> AesEncrypt(std::string_view text, std::string_view key);
[[nodiscard]] pellix::Result<std::string> AesDecrypt(std::string_view token, std::string_view key);

// The console's autolink key: 32 random bytes in a 0600 file (missing folders 0700), made
// when missing; a file that is not exactly 32 bytes is refused. Tokens live 60 seconds, so
// a new key only ends the tokens of the moment.
inline constexpr std::size_t kAutolinkKeySize = 32;
[[nodiscard]] pellix::Result<std::string> LoadOrCreateAutolinkKey(const std::string& path);

// Sealed autolink tokens by their key (the first 32 characters), each kept 60 seconds.
class Tokens {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit Tokens(Clock now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}
  std::string Insert(const std::string& value);
  [[nodiscard]] pellix::Result<std::string> Retrieve(const std::string& key) const;

 private:
  struct Entry {
    std::string value;
    std::chrono::steady_clock::time_point expires;
  };
  Clock now_;
  mutable std::shared_mutex mu_;  // guards cache_
  std::map<std::string, Entry> cache_;
};

class Requester {
 public:
  virtual ~Requester() = default;
  virtual void ReAdopt() = 0;
  [[nodiscard]] virtual pellix::Status Send() = 0;
};

// Required: logger (Check, when the manager is made); the settings are the configuration's
// values as they stand, the others say what their absence means.
struct Options {
  pellix::logger::LoggerPtr logger;
  std::string app_name;     // "manifest.name"
  std::string app_version;  // root "version"
  double max_interfaces = 0;           // "adoption.maxInterfaces"
  std::string mqtt_host;               // "mqtt.host"
  std::string broker_cert, broker_key; // "mqtt.brokerCert", "mqtt.brokerKey"
  std::int64_t http_port = 0;          // "http.public.port"
  std::function<std::string()> application_id;  // the settings' "applicationId"
  // The file of the console's autolink key ("adoption.autolinkKeyFile"); when it cannot be
  // read or made, a random key of this run is used (logged).
  std::string autolink_key_file;
  // The external websocket server the devices register on; null: every registration and
  // send fails ("no websocket server").
  std::shared_ptr<ws::WebsocketServer> ws_server;
  // Stand-ins for tests, the production ones when unset.
  std::function<pellix::Result<std::vector<network::HostNet>>()> hosts;
  std::string controller_url = "http://127.0.0.1:8080";
  int device_port = 8080;
  // The token cache (a new one when unset).
  std::shared_ptr<Tokens> tokens;
  // The devices' pinned certificates ("adoption.pinFolder"; in memory when unset).
  std::shared_ptr<CertificatePins> pins;
  // Whether the console's discovery heard the device of this hardware address at this
  // address; unset: no device counts as discovered (none is pinned, none signs in).
  std::function<bool(const std::string& mac, const std::string& address)> discovered;
  // Removes the certificates' temporary folder (the file system's when unset).
  std::function<std::error_code(const std::string&)> remove_dir;

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("adoption::Options", {PX_MEMBER(logger)}); }
};

class Manager : public ws::DeviceGate {
 public:
  ~Manager() override = default;
  // An adoption request to the device of hardware address `mac` at `address`. Its Send
  // holds the device to the certificate it showed first (kDeviceCertificateChanged, logged,
  // when it shows another), and the request itself goes only to that certificate's key. A
  // device with no pin yet is pinned only when the console discovered it at that address
  // (kDeviceNotDiscovered otherwise: nothing is pinned or sent).
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<Requester>> AdoptionRequest(const std::string& address,
                                                                                   const std::string& user,
                                                                                   const std::string& password,
                                                                                   const std::string& token,
                                                                                   const std::string& path,
                                                                                   const std::string& mac) = 0;
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<Requester>> AutolinkRequest(const std::string& address,
                                                                                   std::string_view payload,
                                                                                   const std::string& path) = 0;
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<Requester>> AutolinkStandaloneRequest(std::string_view payload) = 0;
  [[nodiscard]] virtual pellix::Status SendAdoptionInfo(const std::string& mac, const std::string& address,
                                                        const std::string& ssh_user, const std::string& ssh_password) = 0;
  [[nodiscard]] virtual pellix::Status SendCertificate(const std::string& mac) = 0;
  [[nodiscard]] virtual pellix::Status SendRequest(Requester& requester) = 0;
  [[nodiscard]] virtual pellix::Status StopWifiProbe(std::string_view payload) = 0;
  // Opens the token under `token_key` with the console's autolink key; it must hold
  // `expected` (the application id it was sealed over), else kDecryptFailed. Returns the
  // opened text.
  [[nodiscard]] virtual pellix::Result<std::string> ValidateAutolinkToken(const std::string& expected,
                                                                          const std::string& token_key) = 0;
  [[nodiscard]] virtual pellix::Status VerifyClient(const pellix::http::Request& r) = 0;

  // The checks of a device's websocket registration under its hardware address, made
  // before the handshake is answered: VerifyClient's; no live connection under that
  // address (kDeviceConnected, any case of the address); and a client certificate shown
  // (`client_cert_der`, empty when none) is required (kDeviceCertificateMissing) and must
  // be the one pinned for the device (kDeviceCertificateChanged); an address that no
  // adoption pinned is refused (kDeviceNotAdopted) and nothing is written. Refusals are
  // logged.
  [[nodiscard]] pellix::Status VerifyDevice(const pellix::http::Request& r, const std::string& mac,
                                            std::string_view client_cert_der) override = 0;
  // Registers the device's connection on the external websocket server under its hardware
  // address; refused (kDeviceConnected, the connection closed) when one is live there by
  // now. Registrations are taken one at a time.
  [[nodiscard]] pellix::Status RegisterDevice(const std::string& mac,
                                              std::unique_ptr<pellix::websocket::server::Connection> conn) override = 0;
  // Forgets the device's pinned certificate: its next adoption pins again.
  [[nodiscard]] virtual pellix::Status ForgetDevice(const std::string& mac) = 0;
};

// Refuses options without a required member (pellix::MissingDependency).
std::unique_ptr<Manager> New(Options options);

}  // namespace brevane::internal::adoption
