// File metadata of the cloud backup on Linux: what the drive walk records for every
// directory, regular file and symbolic link (mode, owner, times, birth time, extended
// attributes; never following links), how a restore puts it back on the restored entry
// through handles that do not follow links, and the creation of a restore's folders
// under its target root that never leaves the root nor follows a link on the way.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/xqsbackup/layout.h"
#include "pellix/error.h"

namespace tavix::xqsbackup {

// The errno of a failed system call, attached as the detail of its error.
struct SysErrno {
  int value = 0;
};
[[nodiscard]] pellix::Error SysError(int err);

// Attribute values above this many bytes are left out and the entry marked truncated.
inline constexpr std::size_t kMaxXattrValue = 65536;

struct XattrList {
  std::vector<Xattr> xattrs;  // sorted by name
  bool truncated = false;
};

// mode, uid, gid, mtime and ctime of an lstat record; "unexpected stat type: <nil>"
// without one.
[[nodiscard]] pellix::Result<NodeMeta> NodeMetaFromInfoBase(const struct stat* info);
// Adds the birth time and, when they can be listed, the extended attributes.
void EnrichMetaFromFS(const std::string& path, NodeMeta& meta);
// A directory's own metadata (its tree's "self"); lstat-s the path when `info` is null.
[[nodiscard]] pellix::Result<TreeMeta> DirSelfMeta(const std::string& path, const struct stat* info);
// Birth time in whole seconds, 0 when the file system does not tell it.
[[nodiscard]] std::int64_t ReadBirthTime(const std::string& path);
// Every attribute of the entry itself; an unsupported file system gives an empty list.
[[nodiscard]] pellix::Result<XattrList> ReadXattrs(const std::string& path);

// The bytes of a value_b64.
[[nodiscard]] pellix::Result<std::string> DecodeXattrValue(std::string_view text);

// Restore side. Every step is tried and the first failure returned as "<step>: <why>";
// a path that cannot be opened returns at once. The owner is changed last.
[[nodiscard]] pellix::Status ApplyDirMeta(const std::string& path, const TreeNode& node);
// The same on a folder already open (mode, times, owner).
[[nodiscard]] pellix::Status ApplyDirMetaFd(int fd, const TreeNode& node);
[[nodiscard]] pellix::Status ApplyFileMeta(const std::string& path, const TreeNode& node);
[[nodiscard]] pellix::Status ApplySymlinkMeta(const std::string& path, const TreeNode& node);
// The same for the entry `name` inside the open folder `dir` (no link followed there).
[[nodiscard]] pellix::Status ApplyFileMetaAt(int dir, const std::string& name, const TreeNode& node);
[[nodiscard]] pellix::Status ApplySymlinkMetaAt(int dir, const std::string& name, const TreeNode& node);
// Mode, then (when uid >= 0) owner, of a directory; stops at the first failure.
[[nodiscard]] pellix::Status ChmodChownDirSafe(const std::string& path, std::int64_t uid, std::int64_t gid,
                                               std::uint32_t mode);
// The same on a folder already open.
[[nodiscard]] pellix::Status ChmodChownDirFd(int fd, std::int64_t uid, std::int64_t gid, std::uint32_t mode);
// Creates the missing folders from root down to target, one handle-relative step at a
// time, never following a link and never leaving root.
[[nodiscard]] pellix::Status SafeMkdirAllUnder(const std::string& root, const std::string& target,
                                               std::uint32_t mode);

}  // namespace tavix::xqsbackup
