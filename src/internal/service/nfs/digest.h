// What the export tool reports after a replace, digested into the error codes kept on
// the NFS clients and rules.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavix-drive-config/client/types.h"

namespace tavix::service::nfs {

inline constexpr std::string_view kResolveHostnameFailed = "E_RESOLVE_HOSTNAME_FAILED";
inline constexpr std::string_view kConfigWriteFailed = "E_CONFIG_WRITE_FAILED";
inline constexpr std::string_view kInternal = "E_INTERNAL";
inline constexpr std::string_view kProtocolSwitchFailed = "E_PROTOCOL_SWITCH_FAILED";

// The digest of one export-tool result.
struct ExportfsDigest {
  std::set<std::string> resolve_hostname_failed;
  std::set<std::string> protocol_switch_failed;  // drive ids
  bool config_write_failed = false;
  bool operator==(const ExportfsDigest&) const = default;
};

// Reads the tool's result: the drives that failed, whether the configuration could not be
// written, and the names after "failed to resolve" (any case) in its output, each up to the
// next blank. A line longer than 64 KiB ends the scan of the output.
[[nodiscard]] ExportfsDigest DigestExportfsResult(const drive_config::client::NFSExportfsResult& result);

// A client's codes after a replace: with a digest built afresh (resolve, write, internal);
// without one, "E_INTERNAL" added once when the request failed; else unchanged.
[[nodiscard]] std::vector<std::string> NextClientErrorCodes(const std::vector<std::string>& current, const std::string& name,
                                                            const ExportfsDigest* digest, bool replace_failed);

}  // namespace tavix::service::nfs
