// The rule a file server's renames keep on a WORM drive: a folder that holds a sealed file
// (immutable or append-only) anywhere beneath it is not moved or renamed. The kernel stops
// renaming the sealed file itself but not its parent folders, so a server that lets
// clients rename asks this first (see preload/rename.cpp, loaded into the SMB server).
//
// Only libc is used: the code also runs inside the server's process, before any C++
// runtime of ours.
#pragma once

namespace tavsim::wormguard {

// How deep a folder's subtree is walked; a deeper one counts as holding a sealed file
// (refused rather than let through unseen).
inline constexpr int kMaxDepth = 128;

// Whether `path` (relative to `dirfd`, as the *at calls take it; the last part not
// followed when it is a link) names a folder with a regular file carrying the immutable or
// append-only attribute anywhere beneath it. The walk goes by descriptor and never follows
// a link: a link to a sealed file elsewhere does not count. What is no folder, and what
// cannot be opened, holds nothing.
[[nodiscard]] bool FolderHoldsSealedFile(int dirfd, const char* path) noexcept;

// Whether the regular file `name` in the open folder `dirfd` is sealed.
[[nodiscard]] bool FileIsSealed(int dirfd, const char* name) noexcept;

}  // namespace tavsim::wormguard
