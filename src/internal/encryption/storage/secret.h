// The cryptographic steps under the pool keys: random bytes, PBKDF2-HMAC-SHA-256,
// AES-256-GCM sealing, bcrypt password hashes, hexadecimal and Base64 texts, and a byte
// buffer that overwrites itself with zeros when it goes. Everything secret that passes
// through here is wiped as soon as it is no longer needed; nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace tavix::encryption::storage {

// Bytes that are overwritten with zeros when they are destroyed or replaced.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : data_(n) {}
  explicit SecretBytes(std::string_view bytes) : data_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) { other.data_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { Wipe(); }

  [[nodiscard]] unsigned char* data() { return data_.data(); }
  [[nodiscard]] const unsigned char* data() const { return data_.data(); }
  [[nodiscard]] std::size_t size() const { return data_.size(); }
  [[nodiscard]] bool empty() const { return data_.empty(); }
  [[nodiscard]] std::string_view view() const { return {reinterpret_cast<const char*>(data_.data()), data_.size()}; }
  void Wipe();

 private:
  std::vector<unsigned char> data_;
};

// Overwrites n bytes at p with zeros in a way the compiler keeps.
void WipeMemory(void* p, std::size_t n);

// Overwrites the text's bytes with zeros (the text keeps its length).
void WipeString(std::string& s);

// Overwrites a text with zeros when the scope ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { WipeString(s_); }

 private:
  std::string& s_;
};

// n bytes from the system's cryptographic random source.
[[nodiscard]] pellix::Result<SecretBytes> RandomBytes(std::size_t n);

// A 32-byte key by PBKDF2 with HMAC-SHA-256.
[[nodiscard]] pellix::Result<SecretBytes> DeriveKey(std::string_view secret, std::string_view salt, int iterations);

// At most this many key derivations, bcrypt hashes and bcrypt checks run at once in the
// process; the others wait their turn. Each keeps a core busy for a good part of a second,
// and every password a client sends costs one.
inline constexpr int kMaxConcurrentKeyWork = 2;
// The most of them seen running at once since the process started.
[[nodiscard]] int PeakConcurrentKeyWork();

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// AES-256-GCM without additional data: the ciphertext followed by the 16-byte tag.
[[nodiscard]] pellix::Result<std::string> SealGcm(const SecretBytes& key, std::string_view nonce, std::string_view plain);
// The plain text of SealGcm's output; kErrMessageAuthentication when the tag does not
// match (a wrong key, a changed or cut text).
[[nodiscard]] pellix::Result<SecretBytes> OpenGcm(const SecretBytes& key, std::string_view nonce, std::string_view sealed);

// Lower-case hexadecimal.
[[nodiscard]] std::string Hex(std::string_view bytes);
// Hexadecimal of either case; nullopt for an odd length or a character that is no digit.
[[nodiscard]] std::optional<std::string> Unhex(std::string_view text);

// Standard Base64 with "=" padding.
[[nodiscard]] std::string Base64(std::string_view bytes);
// Standard Base64 with padding, line breaks skipped; nullopt when it does not decode.
[[nodiscard]] std::optional<SecretBytes> UnBase64(std::string_view text);

// bcrypt allows 72 bytes of password; longer ones are refused rather than cut.
inline constexpr std::size_t kBcryptMaxPassword = 72;
inline constexpr int kBcryptCost = 10;

// A bcrypt hash ("$2b$10$...") of the password with a fresh salt. Passwords longer than
// 72 bytes or holding a NUL byte are refused: bcrypt would read only a part of them.
[[nodiscard]] pellix::Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptCost);
// True when the password gives the stored bcrypt hash; the hashes are compared in constant
// time. A stored text that is no bcrypt hash ("$2a$", "$2b$" or "$2y$", 60 characters)
// never matches, so a planted hash of a weaker scheme cannot stand in.
[[nodiscard]] bool BcryptMatches(std::string_view password, std::string_view hash);

// Equal bytes, compared in time that depends only on the lengths.
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tavix::encryption::storage
