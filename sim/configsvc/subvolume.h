// Btrfs subvolumes for the configuration service on image pools: drives are subvolumes,
// snapshots real snapshots of them, and removals delete the subvolumes they hold. Every
// path is resolved beneath its pool's folder first; snapshots and deletions are the file
// system's own calls on the descriptors opened there, and the btrfs program (making a
// subvolume) gets the resolved path, from an argv list.
#pragma once

#include <cstdint>
#include <string>

#include "pellix/error.h"
#include "sim/core/tree.h"

namespace tavsim::configsvc::subvolume {

// Whether abs is the root of a subvolume (a folder with inode 256 on Btrfs), without
// following a link planted at abs.
[[nodiscard]] pellix::Result<bool> IsSubvolume(const core::Tree& tree, const std::string& abs);
// Makes abs a new, empty subvolume (the folders above it are made first).
[[nodiscard]] pellix::Status Create(const core::Tree& tree, const std::string& abs);
// Snapshots the subvolume from at the new path to; read_only makes it a read-only one.
[[nodiscard]] pellix::Status Snapshot(const core::Tree& tree, const std::string& from, const std::string& to, bool read_only);
// Renames from to to (made with the folders above it). A read-only snapshot cannot
// change folders as it is, so it is made writable for the move and read-only again
// at its new place.
[[nodiscard]] pellix::Status Move(const core::Tree& tree, const std::string& from, const std::string& to);
// Limits the bytes the subvolume abs may refer to (a quota group's limit, which the file
// system holds every write to: a write past it fails with EDQUOT); a negative limit
// removes the limit. Quota groups are switched on for the file system first.
[[nodiscard]] pellix::Status SetLimit(const core::Tree& tree, const std::string& abs, std::int64_t limit);
// Removes abs and everything below it. A subvolume is deleted whole, its tree left to the
// kernel's cleaner; one holding subvolumes of its own, or a plain folder, has the
// subvolumes inside deleted innermost first and the rest removed file by file.
[[nodiscard]] pellix::Status RemoveAll(const core::Tree& tree, const std::string& abs);

}  // namespace tavsim::configsvc::subvolume
