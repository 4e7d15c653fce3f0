// Opaque values kept as one file per key under a base folder. A file's name is the
// key in URL-safe Base64 (padded), so any key stays one file; values are written to a
// temporary file and renamed into place, so a value is never left half-written.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace tavix::fskvstore {

inline constexpr pellix::Sentinel kKeyNotFound{"key not found", pellix::Kind::kNotFound};

class Manager {
 public:
  virtual ~Manager() = default;
  [[nodiscard]] virtual pellix::Status Set(std::string_view key, std::string_view value) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> Get(std::string_view key) = 0;
  [[nodiscard]] virtual pellix::Status Remove(std::string_view key) = 0;
};

// Creates the base folder (and its parents) with mode 0700.
[[nodiscard]] pellix::Result<std::unique_ptr<Manager>> New(const std::filesystem::path& base_dir);

// The file name of a key.
[[nodiscard]] std::string EncodeKey(std::string_view key);

}  // namespace tavix::fskvstore
