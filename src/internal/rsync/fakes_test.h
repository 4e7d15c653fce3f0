// Small stand-ins shared by the package's tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/model/remote_backup.h"
#include "pellix/logger/logger.h"

namespace tavix::rsync::rsynctest {

// "Encrypts" by a visible prefix and refuses any text without it.
class PrefixCryptor final : public model::AccountCredentialCryptor {
 public:
  pellix::Result<std::string> Encrypt(std::string_view text) override { return "sealed:" + std::string(text); }
  pellix::Result<std::string> Decrypt(std::string_view text) override {
    if (!text.starts_with("sealed:")) return pellix::Fail(pellix::Error("message authentication failed"));
    return std::string(text.substr(7));
  }
};

// Whether any logged line holds the text.
inline bool Logged(const pellix::logger::MemoryWriter& lines, std::string_view text) {
  for (const auto& l : lines.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavix::rsync::rsynctest
