#include "internal/drives/fileinfo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tavix::drives {
namespace {

FileTime ToTime(const statx_timestamp& t) {
  return FileTime{std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)};
}

int StatX(const std::string& path, int flags, struct statx& st) {
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &st) == 0) return 0;
  return errno;
}

}  // namespace

std::string FileExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

pellix::Result<FileInfo> Stat(const std::string& path) {
  struct statx st{};
  if (const int err = StatX(path, AT_SYMLINK_NOFOLLOW, st); err != 0) {
    const std::string text = fmt::format("statx failed: {}: {}", path, std::strerror(err));
    if (err == ENOENT) return pellix::Fail(pellix::Error(pellix::kNotFound, text));
    return pellix::Fail(pellix::Error(text));
  }
  FileInfo info;
  if (S_ISLNK(st.stx_mode)) {
    info.is_symlink = true;
    struct statx target{};
    if (StatX(path, 0, target) == 0) st = target;  // a dangling link describes itself
  }
  info.is_dir = S_ISDIR(st.stx_mode);
  info.is_regular = S_ISREG(st.stx_mode);
  if (st.stx_mask & STATX_BTIME) info.btime = ToTime(st.stx_btime);
  info.mtime = ToTime(st.stx_mtime);
  info.ctime = ToTime(st.stx_ctime);
  info.atime = ToTime(st.stx_atime);
  info.size = static_cast<std::int64_t>(st.stx_size);
  info.uid = st.stx_uid;
  info.inode = st.stx_ino;
  info.immutable = (st.stx_attributes_mask & STATX_ATTR_IMMUTABLE) && (st.stx_attributes & STATX_ATTR_IMMUTABLE);
  info.append_only = (st.stx_attributes_mask & STATX_ATTR_APPEND) && (st.stx_attributes & STATX_ATTR_APPEND);
  const auto slash = path.find_last_of('/');
  info.name = slash == std::string::npos ? path : path.substr(slash + 1);
  info.extension = FileExtension(info.name);
  return info;
}

}  // namespace tavix::drives
