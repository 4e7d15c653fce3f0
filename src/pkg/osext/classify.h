// Recognising file-system failures by their text, for failures that reach us only as
// text (from tools and peers): quota, full disk, name too long.
#pragma once

#include <cstdint>
#include <string>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::osext {

[[nodiscard]] bool IsQuotaExceededError(const pellix::Error* err);
[[nodiscard]] bool IsNoSpaceLeftOnDevice(const pellix::Error* err);
[[nodiscard]] bool IsFileNameTooLongError(const pellix::Error* err);

struct DirCounts {
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
};

// Regular files and folders below `root` (the root itself, links, devices and entries
// that cannot be read are not counted).
[[nodiscard]] DirCounts CountDirEntries(const pellix::Context& ctx, const std::string& root);

}  // namespace tavix::osext
