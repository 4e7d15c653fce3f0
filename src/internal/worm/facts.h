// What the retention code reads of a file: its inode, times and lock attributes, read
// without ever following a link. Every path is resolved relative to the descriptor of the
// drive's data root, component by component with links refused, and the last component
// is read with AT_SYMLINK_NOFOLLOW, so an entry an SMB user swapped for a link is seen as
// the link it is and never stands in for its target.
//
// Also the path rules between a data root and the in-drive paths ("/a/b") of the ledger.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "pellix/error.h"

namespace tavix::worm {

using model::Time;

// The access time a seal without end carries (whole Unix seconds).
inline constexpr std::int64_t kForeverAtimeSec = 9223372036;

enum class FileType { kRegular, kDir, kLink, kOther };

struct FileFacts {
  std::int64_t ino = 0;
  std::uint64_t dev = 0;
  FileType type = FileType::kOther;
  Time mtime{}, ctime{}, atime{};
  std::int64_t atime_sec = 0;  // whole seconds of the access time
  bool immutable = false;
  bool append_only = false;
  [[nodiscard]] Time LastChange() const { return mtime > ctime ? mtime : ctime; }
  [[nodiscard]] bool Locked() const { return immutable || append_only; }
};

// Reads the facts of `abs`, which must lie inside `root` (the root itself included);
// pellix::kNotFound when it does not exist, fileio::kLinkRefused when a folder on the way
// is a link, fileio::kOutsideRoot when it lies outside.
// The facts of a statx record (STATX_BASIC_STATS with the attribute bits).
[[nodiscard]] FileFacts FactsOf(const struct ::statx& sx);

using StatFn = std::function<pellix::Result<FileFacts>(const std::string& root, const std::string& abs)>;
[[nodiscard]] pellix::Result<FileFacts> StatNoFollow(const std::string& root, const std::string& abs);

// The inodes of the folders above `abs`, from its parent up to and including the root,
// read like StatNoFollow; folders that cannot be read are left out.
[[nodiscard]] std::vector<std::int64_t> AncestorInodes(const StatFn& stat, const std::string& root, const std::string& abs);

// Lexically cleaned absolute path ("/a/./b/../c" gives "/a/c"; ".." stops at "/").
[[nodiscard]] std::string CleanRooted(std::string_view p);
// The in-drive path of `abs` ("/" + path from the root; "/" for the root itself), or
// kOutsideRoot. `abs` must be absolute (kUndecidable otherwise).
inline constexpr pellix::Sentinel kUndecidable{"path is not absolute", pellix::Kind::kInvalid};
[[nodiscard]] pellix::Result<std::string> InDrivePath(const std::string& root, std::string_view abs);
// The root joined with an in-drive path cleaned as a rooted path, so it stays inside.
[[nodiscard]] std::string JoinRoot(const std::string& root, std::string_view in_drive);

}  // namespace tavix::worm
