// Moving finished uploads and thumbnails into place. A move never replaces what is
// already at the destination: the rename refuses an existing name, and when it cannot
// work (source and destination on different file systems, or the disk quota refusing
// the daemon) the system move tool takes over in its no-clobber form.
//
// An encrypted drive's folders are each a mount of their own, so a rename between two of
// them (an upload's staging folder and the data folder) crosses file systems; both paths
// then lie on one file system under the drive's unencrypted view, where one rename does
// it before the tool is tried.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::filestore {

inline constexpr pellix::Sentinel kDestinationExists{"destination exists"};

// Required: none (tuning values, each with its default).
struct MoveOptions {
  // Folders the move tool is looked up in.
  std::vector<std::string> tool_dirs = {"/bin", "/usr/bin"};
  // A drive path's place under its drive's unencrypted view (any other path as it is).
  std::function<std::string(std::string_view path)> unencrypted_path = DefaultUnencryptedPath;

  static std::string DefaultUnencryptedPath(std::string_view path);
};

// Moves the file or folder `source` to `destination`. A missing source is
// pellix::kNotFound, a taken destination kDestinationExists; any other refused rename
// goes on to the tool, whose failure reads "move err: <status>, out: <its output>".
// Across file systems the paths under the unencrypted view are renamed first; the tool
// then moves those, unless the view does not hold the source (the drive is not
// encrypted), when it moves the given paths.
[[nodiscard]] pellix::Status Move(const pellix::Context& ctx, const std::string& source, const std::string& destination,
                                  const MoveOptions& options = {});

// Moves a thumbnail into place: the same no-clobber move as Move, except that only a
// rename across file systems, one the quota refused, or one the file system cannot do
// without replacing goes on to the tool; any other refusal comes back as it is.
[[nodiscard]] pellix::Status MoveThumbnail(const pellix::Context& ctx, const std::string& source,
                                           const std::string& destination, const MoveOptions& options = {});
// Makes the destination's missing parent folders (mode 0700; the thumbnail tree is the
// daemon's own) and moves the thumbnail there.
[[nodiscard]] pellix::Status MoveThumbnailWithCreateDir(const pellix::Context& ctx, const std::string& source,
                                                        const std::string& destination, const MoveOptions& options = {});

}  // namespace tavix::filestore
