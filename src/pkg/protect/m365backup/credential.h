// Credentials of the tenant's backup application (a client secret, or a certificate with
// its RSA key) and their stored form: a small JSON envelope {"type", "data"} whose data
// is sealed with AES-256-GCM under the installation's credential key. Reading also takes
// the older form whose data is the plain object. Secrets never reach a log line.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pellix/error.h"
#include "pkg/protect/m365backup/schedule.h"

struct evp_pkey_st;

namespace tavix::m365backup {

inline constexpr std::string_view kCredentialClientSecret = "client_secret";
inline constexpr std::string_view kCredentialCertificate = "certificate";

// Failures of opening a sealed payload, which callers may test for.
inline constexpr pellix::Sentinel kErrCiphertextTooShort{"ciphertext too short", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrDecrypt{"decrypt", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrUnsupportedCredentialType{"unsupported credential type", pellix::Kind::kInvalid};

// Bytes of the sealed payload around the ciphertext.
inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;
// The installation value the key is derived from.
inline constexpr std::size_t kSealingSeedSize = 64;

// The 32-byte AES-256 key that seals stored credentials: the SHA-256 digest of the
// installation's 64-byte value. Wiped when destroyed.
class SealingKey {
 public:
  SealingKey() = default;
  ~SealingKey();
  SealingKey(const SealingKey&) = default;
  SealingKey& operator=(const SealingKey&) = default;
  [[nodiscard]] static pellix::Result<SealingKey> FromSeed(std::string_view seed);
  [[nodiscard]] const std::array<std::uint8_t, 32>& bytes() const { return key_; }
  [[nodiscard]] bool set() const { return set_; }

 private:
  std::array<std::uint8_t, 32> key_{};
  bool set_ = false;
};

// The key that the credential writers and readers use, set once at start.
void SetCredentialSealingKey(const SealingKey& key);
// Reads the installation value from `path`, or on first use makes it from the secure
// random source and stores it there (mode 0600, never through a link), and derives the key.
[[nodiscard]] pellix::Result<SealingKey> LoadOrCreateSealingKey(const std::string& path);

// nonce || AES-256-GCM(plain) || tag, with a fresh nonce; and its inverse.
[[nodiscard]] pellix::Result<std::string> SealPayload(const SealingKey& key, std::string_view plain);
[[nodiscard]] pellix::Result<std::string> OpenPayload(const SealingKey& key, std::string_view payload);

// What the Graph client needs to sign in as the application. Holds a secret: never log it.
struct AuthProviderSpec {
  std::string_view kind;  // kCredentialClientSecret or kCredentialCertificate
  std::string tenant_id;
  std::string client_id;
  std::string secret;                      // client secret
  std::shared_ptr<evp_pkey_st> private_key;  // certificate: the parsed RSA key
  std::string certificate_der;             // certificate: DER bytes
};

struct ClientSecretData {
  std::string secret;         // "secret"
  std::string secret_key_id;  // "secret_key_id", left out when empty
  Time expires_at{};          // "expires_at", RFC 3339
  bool operator==(const ClientSecretData&) const = default;
};

struct CertificateData {
  std::string private_key_pem;  // "private_key_pem": PKCS#1 RSA key in PEM
  std::string certificate_der;  // "certificate_der": DER bytes, standard base64 in JSON
  std::string key_id;           // "key_id"
  Time expires_at{};            // "expires_at", RFC 3339
  bool operator==(const CertificateData&) const = default;
};

class Credential {
 public:
  virtual ~Credential() = default;
  // The stored expiry (the zero time when there is none).
  [[nodiscard]] virtual const Time& ExpiresAt() const = 0;
  [[nodiscard]] virtual pellix::Result<AuthProviderSpec> ToAuthProvider(std::string_view tenant_id,
                                                                        std::string_view client_id) const = 0;
  [[nodiscard]] virtual std::string_view Type() const = 0;
  // The stored envelope under the key.
  [[nodiscard]] virtual pellix::Result<std::string> Marshal(const SealingKey& key) const = 0;
  // The same under the process's key.
  [[nodiscard]] pellix::Result<std::string> Marshal() const;
};

class ClientSecretCredential final : public Credential {
 public:
  ClientSecretCredential() = default;
  explicit ClientSecretCredential(ClientSecretData data) : data(std::move(data)) {}
  const Time& ExpiresAt() const override { return data.expires_at; }
  pellix::Result<AuthProviderSpec> ToAuthProvider(std::string_view tenant_id, std::string_view client_id) const override;
  std::string_view Type() const override { return kCredentialClientSecret; }
  using Credential::Marshal;
  pellix::Result<std::string> Marshal(const SealingKey& key) const override;
  [[nodiscard]] static pellix::Result<ClientSecretCredential> Unmarshal(std::string_view text, const SealingKey& key);

  std::string cred_type{kCredentialClientSecret};
  ClientSecretData data;
};

class CertificateCredential final : public Credential {
 public:
  CertificateCredential() = default;
  explicit CertificateCredential(CertificateData data) : data(std::move(data)) {}
  const Time& ExpiresAt() const override { return data.expires_at; }
  pellix::Result<AuthProviderSpec> ToAuthProvider(std::string_view tenant_id, std::string_view client_id) const override;
  std::string_view Type() const override { return kCredentialCertificate; }
  using Credential::Marshal;
  pellix::Result<std::string> Marshal(const SealingKey& key) const override;
  [[nodiscard]] static pellix::Result<CertificateCredential> Unmarshal(std::string_view text, const SealingKey& key);

  std::string cred_type{kCredentialCertificate};
  CertificateData data;
};

// Reads a stored credential of either kind under the key (or the process's key).
[[nodiscard]] pellix::Result<std::unique_ptr<Credential>> ParseCredential(std::string_view text, const SealingKey& key);
[[nodiscard]] pellix::Result<std::unique_ptr<Credential>> ParseCredential(std::string_view text);

}  // namespace tavix::m365backup
