// Link passwords: the salted Argon2id hash a link stores instead of its password, and
// the check of a guest's password against it.
//
// Stored form: lower-case hex of the salt, ":", lower-case hex of the derived key. The
// parameters are not stored with it: a hash is read with the parameters in force, so
// changing the salt or key length makes old hashes unreadable ("bad hash format") and
// changing the costs makes them fail as a wrong password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace tavix::filesharing {

struct HashParams {
  std::uint32_t salt_length = 16;
  std::uint32_t time = 1;
  std::uint32_t memory_kib = 64 * 1024;
  std::uint8_t threads = 1;
  std::uint32_t key_length = 32;
  bool operator==(const HashParams&) const = default;
};

// Refuses a zero salt length, key length, time, memory or thread count (a key of no
// bytes would match every password), naming the parameter.
[[nodiscard]] pellix::Status ValidateHashParams(const HashParams& params);

// The parameters of every later Hash and Verify; set once while the daemon starts.
[[nodiscard]] pellix::Status SetHashParams(const HashParams& params);
[[nodiscard]] HashParams CurrentHashParams();

// The stored form of a password, with a fresh salt.
[[nodiscard]] pellix::Result<std::string> HashPassword(std::string_view password);
// Ok when the password matches; kErrBadHashFormat for a stored text that cannot be read,
// "password challenge failed" (kErrChallengeFailed) for another password. The compare
// takes the same time wherever the keys differ.
[[nodiscard]] pellix::Status VerifyPassword(std::string_view password, std::string_view stored);

// The same with explicit parameters and salt, for known answers.
[[nodiscard]] pellix::Result<std::string> HashPasswordWith(const HashParams& params, std::string_view password,
                                                           std::string_view salt);

}  // namespace tavix::filesharing
