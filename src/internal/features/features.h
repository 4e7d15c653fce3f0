// What this console can do beyond its model: the application features (whether iSCSI
// targets can be offered, decided once from the storage stack and the installed system
// software) and the firmware feature checker (whether the console's kernel was built
// with a capability, read from its kernel build configuration file).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/utils/host_facts.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::features {

inline constexpr pellix::Sentinel kUnknownFeature{"unknown feature", pellix::Kind::kInvalid};

// The iSCSI decision: ZFS, the kernel module "target_core_mod", "targetcli-fb" and
// "python3-rtslib-fb" of at least 2.1.75. Made on the first call, then kept.
class AppFeatures {
 public:
  AppFeatures(pellix::logger::LoggerPtr log, std::string file_system_type, utils::HostTools tools);
  [[nodiscard]] bool IsSupportISCSI();

 private:
  pellix::logger::LoggerPtr log_;
  std::string fs_type_;
  utils::HostTools tools_;
  std::mutex mu_;
  std::optional<bool> iscsi_;  // guarded by mu_
};

// The features a kernel build configuration enables: "CONFIG_ECRYPT_FS" set to "y" or
// "m" gives "encryption". Lines longer than 64 KiB end the reading.
[[nodiscard]] std::map<std::string, bool> ParseKernelConfig(std::string_view text);

class FirmwareFeatureChecker {
 public:
  // Reads the file now; when it cannot, each use reads it again until one read succeeds.
  // What a successful read found is kept.
  explicit FirmwareFeatureChecker(std::string path);
  // "encryption" only; kUnknownFeature for any other; the read failure while the file
  // cannot be read.
  [[nodiscard]] pellix::Result<bool> IsSupported(std::string_view feature);

 private:
  pellix::Status Read();
  std::string path_;
  std::mutex mu_;
  bool parsed_ = false;                 // guarded by mu_
  std::map<std::string, bool> marks_;   // guarded by mu_
};

}  // namespace tavix::features
