// A file's status as the file handlers show it: kind, the four times (birth included),
// size, owner, inode and the immutable and append-only attributes. A link is reported
// as a link, and described by its target when the target exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace tavix::drives {

using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct FileInfo {
  std::string name;
  std::string extension;  // from the last dot of the name; empty when that dot leads the name
  bool is_dir = false;
  bool is_symlink = false;
  bool is_regular = false;
  std::uint32_t format = 0;  // the file-type bits of the mode (S_IFMT): a device, a pipe, ...
  FileTime btime{};
  FileTime mtime{};
  FileTime ctime{};
  FileTime atime{};
  std::int64_t size = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  std::uint64_t dev = 0;  // the device holding the inode
  bool immutable = false;
  bool append_only = false;
  std::optional<std::string> attr_delete_by;
  std::optional<std::string> attr_guest_upload_name;
  std::uint32_t links = 1;  // names the inode has
};

// The extension of a file name: ".gz" of "a.tar.gz", none of ".profile" or "notes".
[[nodiscard]] std::string FileExtension(const std::string& name);

// The status of the absolute path. A missing path is pellix::kNotFound.
[[nodiscard]] pellix::Result<FileInfo> Stat(const std::string& path);

// The status of the entry `name` (one path element) of the open folder `dir`, never
// following it: a link is described by itself, with is_symlink set.
[[nodiscard]] pellix::Result<FileInfo> StatEntryAt(int dir, const std::string& name);

// The status of `rel` (relative, "" for the root itself) beneath the open folder `root`:
// the folders on the way may be links only when they stay inside the root; a link as
// the last element is described by its target when that lies inside the root, else by
// itself. A missing path is pellix::kNotFound; one that leads out is
// pellix::fileio::kOutsideRoot.
[[nodiscard]] pellix::Result<FileInfo> StatBeneath(int root, std::string_view rel);

}  // namespace tavix::drives
