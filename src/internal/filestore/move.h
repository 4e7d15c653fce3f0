// Moving finished uploads and thumbnails into place. A move never replaces what is
// already at the destination: the rename refuses an existing name, and when it cannot
// work (source and destination on different file systems, or the disk quota refusing
// the daemon) the system move tool takes over in its no-clobber form.
#pragma once

#include <string>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::filestore {

inline const pellix::Sentinel kDestinationExists{"destination exists"};

struct MoveOptions {
  // Folders the move tool is looked up in.
  std::vector<std::string> tool_dirs = {"/bin", "/usr/bin"};
};

// Moves the file or folder `source` to `destination`. A missing source is
// pellix::kNotFound, a taken destination kDestinationExists; a failure of the tool reads
// "move err: <status>, out: <its output>".
[[nodiscard]] pellix::Status Move(const pellix::Context& ctx, const std::string& source, const std::string& destination,
                                  const MoveOptions& options = {});

// Moves a thumbnail into place: the same no-clobber move as Move.
[[nodiscard]] pellix::Status MoveThumbnail(const pellix::Context& ctx, const std::string& source,
                                           const std::string& destination, const MoveOptions& options = {});
// Makes the destination's missing parent folders (mode 0700; the thumbnail tree is the
// daemon's own) and moves the thumbnail there.
[[nodiscard]] pellix::Status MoveThumbnailWithCreateDir(const pellix::Context& ctx, const std::string& source,
                                                        const std::string& destination, const MoveOptions& options = {});

}  // namespace tavix::filestore
