/*
 * Turns statx results into a FileInfo for a path, for an entry of an open folder, or for a path
 * kept beneath an open root. Each lookup by name first asks without following a link. Stat and
 * StatBeneath then try the target as well and, on success, describe it in the link's place.
 * FromStatx leaves is_symlink false, so a caller that may have met a link sets it afterwards.
 */
#include "internal/drives/fileinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pellix/clock/unix_time.h"
#include "pellix/fileio/beneath.h"

namespace tavix::drives {
namespace {

FileTime ToTime(const statx_timestamp& t) {
  return FileTime{pellix::clock::FromUnix(t.tv_sec, t.tv_nsec)};
}

int StatX(int dir, const std::string& path, int flags, struct statx& st) {
  if (::statx(dir, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &st) == 0) return 0;
  return errno;
}

pellix::Error StatError(std::string_view what, int err) {
  const std::string text = fmt::format("statx failed: {}: {}", what, std::strerror(err));
  // Only ENOENT becomes kNotFound; a file standing where a folder is needed (ENOTDIR) stays a
  // plain error.
  if (err == ENOENT) return pellix::Error(pellix::kNotFound, text);
  return pellix::Error(text);
}

FileInfo FromStatx(const struct statx& st, std::string name) {
  FileInfo info;
  info.is_dir = S_ISDIR(st.stx_mode);
  info.is_regular = S_ISREG(st.stx_mode);
  info.format = st.stx_mode & S_IFMT;
  // The mask tells whether the file system supplied a birth time; without one btime keeps its
  // default, the epoch.
  if (st.stx_mask & STATX_BTIME) info.btime = ToTime(st.stx_btime);
  info.mtime = ToTime(st.stx_mtime);
  info.ctime = ToTime(st.stx_ctime);
  info.atime = ToTime(st.stx_atime);
  info.size = static_cast<std::int64_t>(st.stx_size);
  info.uid = st.stx_uid;
  info.links = st.stx_nlink;
  info.inode = st.stx_ino;
  info.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  // An attribute bit means something only when the file system reports that attribute at all,
  // hence the test of the mask first.
  info.immutable = (st.stx_attributes_mask & STATX_ATTR_IMMUTABLE) && (st.stx_attributes & STATX_ATTR_IMMUTABLE);
  info.append_only = (st.stx_attributes_mask & STATX_ATTR_APPEND) && (st.stx_attributes & STATX_ATTR_APPEND);
  // Must come before the move below, which empties the name.
  info.extension = FileExtension(name);
  info.name = std::move(name);
  return info;
}

}  // namespace

std::string FileExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

pellix::Result<FileInfo> Stat(const std::string& path) {
  struct statx st{};
  if (const int err = StatX(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, st); err != 0) return pellix::Fail(StatError(path, err));
  bool link = false;
  if (S_ISLNK(st.stx_mode)) {
    link = true;
    struct statx target{};
    // Filled apart from st, so a failed call leaves the link's own status intact.
    if (StatX(AT_FDCWD, path, 0, target) == 0) st = target;  // a dangling link describes itself
  }
  const auto slash = path.find_last_of('/');
  FileInfo info = FromStatx(st, slash == std::string::npos ? path : path.substr(slash + 1));
  info.is_symlink = link;
  return info;
}

pellix::Result<FileInfo> StatEntryAt(int dir, const std::string& name) {
  struct statx st{};
  if (const int err = StatX(dir, name, AT_SYMLINK_NOFOLLOW, st); err != 0) return pellix::Fail(StatError(name, err));
  FileInfo info = FromStatx(st, name);
  info.is_symlink = S_ISLNK(st.stx_mode);
  return info;
}

pellix::Result<FileInfo> StatBeneath(int root, std::string_view rel) {
  namespace fio = pellix::fileio;
  struct statx st{};
  if (rel.empty() || rel == ".") {
    // With AT_EMPTY_PATH the empty name means the descriptor itself.
    if (const int err = StatX(root, "", AT_EMPTY_PATH, st); err != 0) return pellix::Fail(StatError("/", err));
    return FromStatx(st, "");
  }
  const auto slash = rel.find_last_of('/');
  const std::string base(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  // The last element is left out of this open, so that a link there can still be seen as one:
  // "a/b/c" opens "a/b" and asks about "c".
  PX_ASSIGN_OR_RETURN(fio::UniqueFd dir, fio::OpenBeneath(root, parent, O_PATH | O_DIRECTORY, fio::Links::kInside));
  if (const int err = StatX(dir.get(), base, AT_SYMLINK_NOFOLLOW, st); err != 0) {
    return pellix::Fail(StatError(rel, err));
  }
  bool link = false;
  if (S_ISLNK(st.stx_mode)) {
    link = true;
    // The target counts only when it lies inside the root.
    if (auto target = fio::OpenBeneath(root, rel, O_PATH, fio::Links::kInside)) {
      struct statx tst{};
      // Asked through the descriptor just opened, so the status belongs to the very file found
      // inside the root, even if the name is changed meanwhile.
      if (StatX(target->get(), "", AT_EMPTY_PATH, tst) == 0) st = tst;
    }
  }
  FileInfo info = FromStatx(st, base);
  info.is_symlink = link;
  return info;
}

}  // namespace tavix::drives
