// The cryptor of account credentials: AES-256-GCM under the backup accounts' key, a
// fresh random nonce per credential, written as "v1:" and the URL-safe Base64 of nonce,
// cipher text and tag. A changed or truncated text, or another key, fails to open.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/model/remote_backup.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::remotebackup::account {

inline constexpr std::size_t kCredentialKeySize = 32;

// `key` must be 32 bytes. Failures are logged at warning level and returned.
[[nodiscard]] pellix::Result<std::shared_ptr<model::AccountCredentialCryptor>> NewCredentialCryptor(
    std::string_view key, pellix::logger::LoggerPtr log);

}  // namespace tavix::remotebackup::account
