/*
 * Hashes link passwords with Argon2id into "salt:key", both in hex, and checks a password against
 * such a text. HashPassword draws a random salt and hands it to HashPasswordWith; VerifyPassword
 * reads the salt back, derives the key again and compares. The parameters are shared by the whole
 * process behind a lock and are not part of the stored text, so verifying needs the ones the hash
 * was made with.
 */
#include "internal/filesharing/password.h"

#include <argon2.h>
#include <sodium.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/filesharing/errors.h"
#include "pkg/secretpassword/secretpassword.h"

namespace tavix::filesharing {
namespace {

std::shared_mutex params_mu;
HashParams params_in_force;

std::string Hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[i * 2] = kDigits[data[i] >> 4];
    out[i * 2 + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

// Accepts both letter cases, though Hex writes only lower case; -1 marks any other character.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text succeeds with no bytes, so callers check the length themselves. "3f" gives 3 << 4 |
// 15 = 63. On failure out may be partly filled.
bool Unhex(std::string_view text, std::vector<unsigned char>& out) {
  if (text.size() % 2 != 0) return false;
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = Nibble(text[i * 2]), lo = Nibble(text[i * 2 + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

pellix::Result<std::vector<unsigned char>> Derive(const HashParams& p, std::string_view password,
                                                  const unsigned char* salt, std::size_t salt_len) {
  std::vector<unsigned char> key(p.key_length);
  int rc = 0;
  {
    // The slot lives only for this block, so it is released before the result is examined.
    const secretpassword::DerivationSlot slot;
    rc = argon2id_hash_raw(p.time, p.memory_kib, p.threads, password.data(), password.size(), salt, salt_len,
                           key.data(), key.size());
  }
  if (rc != ARGON2_OK) return pellix::Failf("derive key: {}", argon2_error_message(rc));
  return key;
}

}  // namespace

pellix::Status ValidateHashParams(const HashParams& p) {
  const auto refuse = [](std::string_view key) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("hash parameter {} must be positive", key)));
  };
  if (p.salt_length == 0) return refuse("saltLength");
  if (p.time == 0) return refuse("time");
  if (p.memory_kib == 0) return refuse("memory");
  if (p.threads == 0) return refuse("threads");
  if (p.key_length == 0) return refuse("keyLength");
  return {};
}

pellix::Status SetHashParams(const HashParams& p) {
  // Checked before the lock is taken, so a refused set leaves the earlier parameters in force.
  PX_TRY(ValidateHashParams(p));
  const std::unique_lock lock(params_mu);
  params_in_force = p;
  return {};
}

// Returns a copy, so a caller works with one consistent set even if SetHashParams runs meanwhile.
HashParams CurrentHashParams() {
  const std::shared_lock lock(params_mu);
  return params_in_force;
}

pellix::Result<std::string> HashPasswordWith(const HashParams& p, std::string_view password, std::string_view salt) {
  PX_TRY(ValidateHashParams(p));
  if (salt.size() != p.salt_length) {
    return pellix::Failf("mismatched salt length; need {}, read {}", p.salt_length, salt.size());
  }
  const auto* s = reinterpret_cast<const unsigned char*>(salt.data());
  PX_ASSIGN_OR_RETURN(auto key, Derive(p, password, s, salt.size()));
  std::string out = Hex(s, salt.size());
  out += ':';
  out += Hex(key.data(), key.size());
  // Wipes the raw key once its hex form is in out; any earlier and zeros would be encoded.
  sodium_memzero(key.data(), key.size());
  return out;
}

pellix::Result<std::string> HashPassword(std::string_view password) {
  // A local static runs once, even when first calls race. sodium_init returns 1 if already
  // initialised, so only a negative result is a failure.
  static const int init = sodium_init();
  if (init < 0) return pellix::Fail(pellix::Error("random source unavailable"));
  const HashParams p = CurrentHashParams();
  std::string salt(p.salt_length, '\0');
  randombytes_buf(salt.data(), salt.size());
  return HashPasswordWith(p, password, salt);
}

pellix::Status VerifyPassword(std::string_view password, std::string_view stored) {
  const HashParams p = CurrentHashParams();
  const auto colon = stored.find(':');
  // Exactly one colon is allowed: none or a second one is a format error.
  if (colon == std::string_view::npos || stored.find(':', colon + 1) != std::string_view::npos) {
    return pellix::Fail(kErrBadHashFormat);
  }
  std::vector<unsigned char> salt, want;
  // With a salt length of 16 this part must be 32 hex digits.
  if (!Unhex(stored.substr(0, colon), salt) || salt.size() != p.salt_length) return pellix::Fail(kErrBadHashFormat);
  if (!Unhex(stored.substr(colon + 1), want) || want.size() != p.key_length) return pellix::Fail(kErrBadHashFormat);
  PX_ASSIGN_OR_RETURN(auto got, Derive(p, password, salt.data(), salt.size()));
  // Compares in constant time. Both buffers hold key_length bytes, as the check on want ensures.
  const bool same = sodium_memcmp(got.data(), want.data(), want.size()) == 0;
  sodium_memzero(got.data(), got.size());
  if (!same) return pellix::Fail(PasswordChallengeFailed());
  return {};
}

}  // namespace tavix::filesharing
