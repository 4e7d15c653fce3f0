// The device key of the saved password cache: 32 random bytes in a 0600 file kept outside
// every pool, made at the first start and never rewritten. The cache saved at shutdown is
// sealed with it on top of each pool's own cache secret, so a pool's disks together with
// the key-value store's file do not give its password away.
#pragma once

#include <string>
#include <string_view>

#include "internal/encryption/storage/secret.h"
#include "pellix/error.h"

namespace tavix::encryption::storage {

inline constexpr std::size_t kDeviceKeySize = 32;

// A saved cache that does not open with this device's key (another key, changed bytes,
// or no seal at all): it is discarded and its pools come up locked.
inline constexpr pellix::Sentinel kErrSavedCacheSealed{"saved cache does not open with the device key", pellix::Kind::kInvalid};

// Makes the key file when it is missing (missing folders 0700); an existing file is left
// as it is and only checked to be a key.
[[nodiscard]] pellix::Status EnsureDeviceKey(const std::string& path);
// The key in the file; an error when it is missing or is not 32 bytes.
[[nodiscard]] pellix::Result<SecretBytes> ReadDeviceKey(const std::string& path);

// "v1:" then the nonce and the AES-256-GCM seal of `plain`, in hexadecimal.
[[nodiscard]] pellix::Result<std::string> SealWithDeviceKey(const SecretBytes& key, std::string_view plain);
// The plain text of SealWithDeviceKey's output; kErrSavedCacheSealed when it does not open.
[[nodiscard]] pellix::Result<SecretBytes> OpenWithDeviceKey(const SecretBytes& key, std::string_view sealed);

}  // namespace tavix::encryption::storage
