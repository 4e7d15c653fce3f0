// The host root: the folder under which the daemon reads and writes the host's fixed paths
// ("/volume1", "/usbvolume", "/srv/.tavix-drive", "/etc/samba/config.d", "/proc/fs/…",
// "/etc/…"). "/" on a console; the local run and the tests point it at the simulator's
// sandbox. Paths of the process itself ("/proc/self/…") are never moved under it.
#pragma once

#include <string>
#include <string_view>

#include "brevane/application/config.h"
#include "pellix/path/path.h"

namespace brevane::application {

inline constexpr std::string_view kHostRootKey = "hostRoot";

// The setting from the root configuration, "/" when absent.
inline std::string HostRoot(const Config& root) { return root.GetString(kHostRootKey, "/"); }

// A fixed host path under the configured host root.
inline std::string HostPath(const Config& root, std::string_view fixed) { return pellix::path::HostPath(HostRoot(root), fixed); }

}  // namespace brevane::application
