// Service passwords kept encrypted at rest and bound to the console they were made on.
//
// Stored form: a 24-byte salt, then a secretbox (16-byte authenticator and the
// encrypted secret) under the 32-byte key of the key file. The box's nonce is not
// stored: it is derived with Argon2id from the console's MAC address and the salt,
// so a value opens only on the console that sealed it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pellix/error.h"

namespace tavix::secretpassword {

inline constexpr pellix::Sentinel kEmptySecret{"empty secret", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kInvalidSecret{"invalid secret", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kDecryptSecretFailed{"decrypt secret failed"};
// The console has not reported its MAC address yet.
inline constexpr pellix::Sentinel kConsoleMacUnknown{"console MAC address unknown"};

using Bytes = std::vector<std::uint8_t>;

// The Argon2id time cost of the nonce derivation. A value opens only with the time
// cost it was sealed with.
inline constexpr std::uint32_t kDefaultNonceHashTime = 5;

// Required: none (tuning values, each with its default).
struct Options {
  std::uint32_t nonce_hash_time = kDefaultNonceHashTime;
};
[[nodiscard]] inline Options WithNonceHashTime(std::uint32_t t) { return Options{.nonce_hash_time = t}; }

// The console's MAC address text as the system manager reports it; empty while unknown.
using ConsoleMacFunc = std::function<std::string()>;

struct Generated {
  std::string password;
  Bytes encrypted;
};

class SecretPassword {
 public:
  virtual ~SecretPassword() = default;
  // A new random password (32 Base64 characters) and its encrypted form.
  [[nodiscard]] virtual pellix::Result<Generated> Generate(Options opts = {}) const = 0;
  [[nodiscard]] virtual pellix::Result<Bytes> Encrypt(const std::string& secret, Options opts = {}) const = 0;
  [[nodiscard]] virtual pellix::Result<std::string> Decrypt(const Bytes& encrypted, Options opts = {}) const = 0;
};

// At most this many nonce derivations (64 MiB each) run at once in the process.
inline constexpr int kMaxConcurrentDerivations = 2;
// The most derivations seen running at once since the process started.
[[nodiscard]] int PeakConcurrentDerivations();

// Makes the key file when it is missing: 32 random bytes as Base64, mode 0600, missing
// folders 0700. Returns true when it wrote the file; an existing file is left alone.
[[nodiscard]] pellix::Result<bool> EnsureKeyFile(const std::string& path);

// Holds one of the process-wide derivation places while it lives; every Argon2id
// derivation of the daemon (these values, link passwords) runs under one.
class DerivationSlot {
 public:
  DerivationSlot();
  ~DerivationSlot();
  DerivationSlot(const DerivationSlot&) = delete;
  DerivationSlot& operator=(const DerivationSlot&) = delete;
};

// Reads the key file (Base64 of at least 32 bytes; line breaks ignored) anew on every call.
[[nodiscard]] std::unique_ptr<SecretPassword> NewSecretPassword(ConsoleMacFunc console_mac, std::string decrypt_key_path);

}  // namespace tavix::secretpassword
