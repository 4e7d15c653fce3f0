// Authorisation for a pool's encryption and access to its keys.
//
// Changing or removing a pool's password, downloading its recovery key, encrypting or
// decrypting drives and unlocking the pool need a short-lived token for that pool, got by
// proving the pool password or presenting its recovery key; the proof also puts the
// password into the password cache. Tokens are RS256 JSON Web Tokens of the issuer
// "tavix-drive" and the subject "StorageEncryption" carrying "storagePoolID" and
// "passwordRevision" (the pool's revision at issue, in decimal): a password change moves
// the revision on and so revokes every token issued before it. Nothing is stored about
// issued tokens. Tokens, passwords and keys are never logged.
//
// For the pool encryption manager of this package, which owns the pool states asked here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/encryption/storage/password.h"
#include "internal/encryption/storage/secret.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "pkg/auth/auth.h"
#include "pkg/auth/rs256/rs256.h"

namespace tavix::encryption::storage {

inline constexpr std::string_view kTokenIssuer = "tavix-drive";
inline constexpr std::string_view kTokenSubject = "StorageEncryption";

// The token keys of the section "encryption": `accessToken.expiration`,
// `accessToken.privateKey`, `accessToken.publicKey`. None has a built-in value.
struct TokenSettings {
  std::chrono::seconds expiration{0};
  std::string private_key;  // path of the RSA private key, PEM
  std::string public_key;   // path of the RSA public key, PEM

  // Refuses a lifetime that is not positive and a missing key file, naming the key.
  [[nodiscard]] pellix::Status Validate() const;
};

// Signs and checks the pools' authorisation tokens.
class TokenIssuer {
 public:
  TokenIssuer(std::unique_ptr<auth::Service> service, std::chrono::seconds lifetime)
      : service_(std::move(service)), lifetime_(lifetime) {}

  // The RS256 token service on the settings' key files. Key files whose content equals one
  // of `foreign_key_files` (the other token services' keys) are refused: a token of one
  // service would pass another.
  [[nodiscard]] static pellix::Result<std::unique_ptr<TokenIssuer>> New(const TokenSettings& settings,
                                                                        auth::rs256::WallClock clock = {},
                                                                        const std::vector<std::string>& foreign_key_files = {});

  // A token for the pool at the given password revision.
  [[nodiscard]] pellix::Result<std::string> Create(std::string_view pool_id, std::int64_t revision) const;
  // The password revision a token of the pool was issued at. Failures: auth::kTokenExpired,
  // auth::kInvalidToken (a bad signature, issuer or time; claims that do not fit; with
  // "storage pool id mismatch" for a token of another pool).
  [[nodiscard]] pellix::Result<std::int64_t> Check(std::string_view pool_id, std::string_view token) const;

 private:
  std::unique_ptr<auth::Service> service_;
  std::chrono::seconds lifetime_;
};

// What the key access asks of its owner about a pool.
struct PoolStates {
  // The pool's drives are being locked at pool ready: authorisation answers "system is busy".
  std::function<bool(std::string_view pool_id)> is_locking;
  // The pool's encrypted drives count as unlocked.
  std::function<bool(std::string_view pool_id)> is_unlocked;
  // Whether the pool's Microsoft 365 backup holds encrypted data; empty when there is no
  // such backup. Asked before a missing master key is made.
  std::function<pellix::Result<bool>(const pellix::Context&, std::string_view pool_id)> has_pending_encrypted_data;
  // Removes the pool's password when nothing encrypted is left on it, provided its revision
  // is still the given one (the manager's check). Run by TryDeleteEncryptionKey.
  std::function<pellix::Status(const pellix::Context&, std::string_view pool_id, std::int64_t revision)>
      check_and_delete_password;
};

// Where the key access runs its background work and how it waits between retries.
struct KeyAccessRuntime {
  pellix::executor::Pool* pool = nullptr;  // executor::Shared("encryption") when null
  pellix::clock::Clock* clock = nullptr;   // the system clock when null
};

class KeyAccess {
 public:
  // The password manager and the issuer must outlive the key access.
  KeyAccess(PasswordManager& passwords, const TokenIssuer& tokens, PoolStates states, pellix::logger::LoggerPtr log,
            KeyAccessRuntime runtime = {});
  // Stop().
  ~KeyAccess();
  KeyAccess(const KeyAccess&) = delete;
  KeyAccess& operator=(const KeyAccess&) = delete;

  // A token for a right password, which is cached (also when the pool is being locked,
  // which fails with kErrSystemBusy). Failures wrap the password manager's as
  // "verify password err: ...".
  [[nodiscard]] pellix::Result<std::string> AuthByPassword(std::string_view pool_id, std::string_view password);
  // The same for a recovery key ("verify encryption key err: ..."); the key's password is cached.
  [[nodiscard]] pellix::Result<std::string> AuthByEncryptionKey(std::string_view pool_id, std::string_view key);
  // Accepts a token of the pool at its current revision or later: auth::kTokenExpired,
  // auth::kInvalidToken, kErrTokenRevoked after a password change, kErrPasswordNotSet after
  // a removal.
  [[nodiscard]] pellix::Status VerifyAuth(std::string_view pool_id, std::string_view token);
  // The recovery key's bytes; kErrAuthRequired while the password is not cached.
  [[nodiscard]] pellix::Result<std::string> GetEncryptionKey(std::string_view pool_id);
  // The pool's 32-byte master key: kErrStorageLocked while the pool is locked,
  // kErrMasterKeyNotFound for a password file without one.
  [[nodiscard]] pellix::Result<SecretBytes> GetMasterKey(std::string_view pool_id);
  // Adds a master key to a pool whose password file has none, when its password is cached
  // and no Microsoft 365 data was encrypted under an earlier key. Only logs its failures.
  void EnsureMasterKeyExists(const pellix::Context& ctx, std::string_view pool_id);
  // Returns at once; in the background, removes the pool's password if nothing encrypted is
  // left (check_and_delete_password at the current revision), retrying failures with
  // back-off: 0.5 s first, times 1.5, spread ±50 %, at most 60 s apart, at most three
  // retries within 15 minutes. A pool without a password ends it silently; other failures
  // are logged.
  void TryDeleteEncryptionKey(std::string_view pool_id);
  // Ends the background work (waits are cut short) and waits for it.
  void Stop();

 private:
  [[nodiscard]] pellix::Result<std::string> Issue(std::string_view pool_id);

  PasswordManager& passwords_;
  const TokenIssuer& tokens_;
  PoolStates states_;
  pellix::logger::LoggerPtr log_;
  pellix::clock::Clock& clock_;
  pellix::executor::TaskGroup tasks_;  // last: stopped before the members its tasks use
};

}  // namespace tavix::encryption::storage
