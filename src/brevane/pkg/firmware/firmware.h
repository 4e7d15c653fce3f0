// What the framework tells applications about firmware for their devices: the console's
// firmware settings, the release chosen for a device model, and the firmware manager's
// operations (compare a device's version, serve an image, form the download address).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/json/fwd.hpp>

#include "brevane/pkg/firmware/semver.h"
#include "pellix/error.h"
#include "pellix/http/http.h"

namespace brevane::firmware {

inline constexpr pellix::Sentinel kUnavailable{"fw client unavailable, likely due to lack of config", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kSkuNotFound{"sku name not found in config", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kConstraintNotFound{"constraint not found in config", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kRemoteServer{"error from remove server", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kEmptyResponse{"server returned empty response", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kNoMatchingRelease{"no valid semver matching constraint defined in config",
                                                 pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kBadFileName{"invalid firmware file name", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kChecksumFailed{"file failed sha256 checksum", pellix::Kind::kInternal};

// The console's firmware settings ("token", "releaseChannel").
struct Firmware {
  std::string token;
  std::string release_channel;
  bool operator==(const Firmware&) const = default;
};

// The release chosen for a device model.
struct SemVer {
  std::string id;
  std::string product;
  std::string platform;
  std::string channel;
  std::int64_t major = 0, minor = 0, patch = 0;
  std::string filename;  // the last two parts of the data link
  std::int64_t size = 0;
  std::string sha256_hex;
  std::string sha256_base64;
  std::string md5;
  std::string link;
  Version version;
  std::chrono::system_clock::time_point queried_at{};
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SemVer& s);

using Hook = std::function<void(const Firmware&)>;

struct Comparison {
  bool update_available = false;
  bool needs_upgrade = false;
  SemVer chosen;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Whether a device of `sku` at version `current` should update, and the release.
  [[nodiscard]] virtual pellix::Result<Comparison> Compare(const std::string& current, const std::string& sku) = 0;
  virtual Firmware CurrentFirmware() const = 0;
  // Serves the image `name` of `sku` to a device.
  [[nodiscard]] virtual pellix::Status RetrieveFWFile(pellix::http::ResponseWriter& w, const pellix::http::Request& r,
                                                      const std::string& sku, const std::string& name) = 0;
  virtual void SetHook(Hook hook) = 0;
  // The address from which devices download `path`: https://<console address>:<public port><path>.
  [[nodiscard]] virtual pellix::Result<std::string> UpgradeFWRequest(const std::string& path) = 0;
};

}  // namespace brevane::firmware
