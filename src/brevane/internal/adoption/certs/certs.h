// Key pairs for a device's message-broker connections: a broker pair and an external pair
// (common name = the device's hardware address), each a fresh 2048-bit RSA key with a
// certificate signed by the configured parent, packed with a copy of the parent's
// certificate as a gzip-compressed tar of the device's "etc/ssl" tree.
#pragma once

#include <functional>
#include <string>
#include <system_error>

#include "pellix/error.h"

namespace brevane::internal::adoption::certs {

inline constexpr pellix::Sentinel kParentCertNotFound{"parent cert not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kParentKeyNotFound{"parent key not found", pellix::Kind::kNotFound};

// Writes under `base`: ssl/certs/mqtt_brk.crt, ssl/private/mqtt_brk.key (0600),
// ssl/certs/mqtt_ext.crt, ssl/private/mqtt_ext.key (0600) and ssl/certs/mqtt_ca.crt.
[[nodiscard]] pellix::Status GenCerts(const std::string& cert_path, const std::string& key_path,
                                      const std::string& common_name, const std::string& base);

// Removes a folder with everything in it (the file system's by default; tests fail it).
using RemoveDir = std::function<std::error_code(const std::string& dir)>;
std::error_code RemoveAll(const std::string& dir);

// The "tls-cert.tgz" bytes for the device `mac`, made in a temporary folder of its own
// that is removed on every way out. A folder that cannot be removed does not change the
// result: `cleanup_failed` hears why ("error clearing tmp folder: ...").
[[nodiscard]] pellix::Result<std::string> BuildArchive(const std::string& cert_path, const std::string& key_path,
                                                       const std::string& mac,
                                                       const std::function<void(const std::string&)>& cleanup_failed = {},
                                                       const RemoveDir& remove = RemoveAll);

}  // namespace brevane::internal::adoption::certs
