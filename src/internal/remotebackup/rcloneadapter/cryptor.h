// The cryptor of stored remote-backup credentials (account tokens and secret keys, rsync
// task secrets, the sealed values older rclone remotes kept).
//
// Sealed form, standard Base64 with padding of:
//   bytes 0..23   k, 24 random bytes drawn for the value
//   bytes 24..39  the Poly1305 authenticator of the secretbox
//   bytes 40..    the XSalsa20 cipher text, as long as the plain value
// The secretbox key is the first 32 bytes of the key file (standard Base64, line breaks
// ignored; read anew for every seal and open, never written). The nonce is not stored:
// it is Argon2id (v19, 64 MiB, 4 lanes, 24 bytes) over the console's MAC address text
// with k as salt, time cost 5 for new values; values of the earlier cheaper derivation
// (time cost 1) still open. A value therefore opens only on the console that sealed it
// and only while the key file is unchanged.
//
// Derived nonces are kept in a 1024-entry LRU keyed by MAC, k and time cost, and
// concurrent derivations of one nonce run once. Every failure of Encrypt and Decrypt is
// logged at warning level (never with the value) and returned.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/model/remote_backup.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::remotebackup::rcloneadapter {

inline constexpr pellix::Sentinel kErrEmptySecret{"empty secret", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrDecodeFailed{"decode failed", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrInvalidSecret{"invalid secret", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrDecryptSecretFailed{"decrypt secret failed"};
inline constexpr pellix::Sentinel kErrShortNonceRead{"not enough bytes read for nonce k"};
// Sealing waits for the console to report its MAC address: a value sealed without it
// would stop opening as soon as the address is known.
inline constexpr pellix::Sentinel kErrConsoleMacUnknown{"console MAC address unknown"};

inline constexpr std::size_t kSealSaltSize = 24;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::uint32_t kNonceHashTime = 5;
inline constexpr std::uint32_t kLegacyNonceHashTime = 1;
inline constexpr std::size_t kNonceCacheEntries = 1024;

using Nonce = std::array<std::uint8_t, kNonceSize>;
// The console's MAC address text as the core reports it; empty while unknown.
using KeyFn = std::function<std::string()>;
using DeriveNonceFn = std::function<pellix::Result<Nonce>(std::string_view mac, std::span<const std::uint8_t> k,
                                                          std::uint32_t hash_time)>;

// Argon2id with `mac` as password and `k` as salt, time cost `hash_time`, 64 MiB, 4
// lanes, 24 bytes out; runs under one of the process-wide derivation places.
[[nodiscard]] pellix::Result<Nonce> DeriveNonce(std::string_view mac, std::span<const std::uint8_t> k,
                                                std::uint32_t hash_time);

// Required: key_fn (Check, when the cryptor is made).
struct CredentialCryptorOptions {
  pellix::logger::LoggerPtr log;  // topic "rclone"; null: discarded
  KeyFn key_fn;                   // the console MAC
  // "remoteBackup" "oauth2" "tokenKey"; not read before the first seal or open (empty: each
  // seal and open fails reading it).
  std::string secret_key_path;
  // Null: DeriveNonce (a test seam).
  DeriveNonceFn derive_nonce;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::rcloneadapter::CredentialCryptorOptions", {PX_MEMBER(key_fn)});
  }
};

[[nodiscard]] std::shared_ptr<model::AccountCredentialCryptor> NewCredentialCryptor(CredentialCryptorOptions options);

}  // namespace tavix::remotebackup::rcloneadapter
