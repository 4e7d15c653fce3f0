// Small file-system steps of the eCryptfs encryptor, each failing with the system's text
// ("Permission denied", "Disk quota exceeded") so that callers can wrap it in their words.
#pragma once

#include <sys/types.h>

#include <string>

#include "pellix/error.h"

namespace tavix::encryption::system::ecryptfs {

// Creates one folder with `mode` (exact); an existing folder is kept and given `mode`.
[[nodiscard]] pellix::Status Mkdir(const std::string& path, mode_t mode);
[[nodiscard]] pellix::Status Chmod(const std::string& path, mode_t mode);
// Removes the path and everything beneath; a missing path is success.
[[nodiscard]] pellix::Status RemoveAll(const std::string& path);
[[nodiscard]] pellix::Status Rename(const std::string& from, const std::string& to);

}  // namespace tavix::encryption::system::ecryptfs
