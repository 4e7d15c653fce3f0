// The daemon-owned runtime folder of the feature: where the HLS cache and the base of the
// file-system view of the repositories live, instead of the shared temporary folder,
// where anybody could plant a folder or link of the same name first.
#pragma once

#include <filesystem>

#include "pellix/error.h"

namespace tavix::m365backup {

// Names inside the runtime folder.
inline constexpr const char* kRuntimeHLSCacheName = "m365-hls-cache";
inline constexpr const char* kRuntimeViewBaseName = "m365-fuse";

// Makes `dir` (and its missing parents, 0755) and leaves it a folder of ours of mode
// 0700: checked by lstat to be no link, a folder, owned by the daemon's user, and then
// through its own descriptor before its mode is set. Anything else is an error naming it.
[[nodiscard]] pellix::Status EnsureRuntimeDir(const std::filesystem::path& dir);

}  // namespace tavix::m365backup
