// Small helpers over files and file descriptors: writing everything, reading a whole file
// with a size limit, writing a file atomically (a temporary file renamed over it) and
// copying one. The owned descriptor type is in fd.h, opening beneath a root in beneath.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "pellix/error.h"
#include "pellix/fileio/fd.h"

namespace pellix::fileio {

// Files read whole are refused beyond this size unless the caller names another limit.
inline constexpr std::size_t kDefaultReadLimit = 64 << 20;

// Writes all of data to fd, going on after short writes and interrupted calls; fails with
// "write: <reason>".
[[nodiscard]] Status WriteAll(int fd, std::string_view data);

// Reads fd to its end; more than `limit` bytes fail with "larger than <limit> bytes".
[[nodiscard]] Result<std::string> ReadAll(int fd, std::size_t limit = kDefaultReadLimit);

// Reads the file at path whole (following links: the path is the caller's own).
// A missing file fails with kNotFound; the error names the path.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, std::size_t limit = kDefaultReadLimit);

// Replaces the file `name` in the folder `dir` with data: written to a new temporary file in
// the same folder (O_EXCL | O_NOFOLLOW, the given mode), synced and renamed over `name`, so
// a reader sees the old content or the new, never a part, and a link planted at `name` is
// replaced, never written through. dir may be AT_FDCWD.
[[nodiscard]] Status WriteFileAtomicAt(int dir, const std::string& name, std::string_view data, mode_t mode);
// The same for a path.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Copies everything readable from `from` to `to` from their current offsets.
[[nodiscard]] Status CopyFd(int from, int to);

// Copies the file at `from` to `to`, atomically as WriteFileAtomic does, with the given mode.
[[nodiscard]] Status CopyFile(const std::string& from, const std::string& to, mode_t mode);

}  // namespace pellix::fileio
