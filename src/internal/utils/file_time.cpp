/*
 * Reads file times with a single statx call in Ask; the public functions differ in the directory,
 * path and flags they pass to it. A missing birth time becomes a failed status, but the times
 * already gathered are still returned.
 */
#include "internal/utils/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pellix/clock/unix_time.h"
#include "pellix/fileio/beneath.h"

namespace tavix::utils {
namespace {

FileTime ToTime(const statx_timestamp& t) {
  return FileTime{pellix::clock::FromUnix(t.tv_sec, t.tv_nsec)};
}

FileTimesResult Ask(int dir, const char* path, int flags, std::string_view what) {
  struct statx st{};
  if (::statx(dir, path, flags, STATX_ATIME | STATX_CTIME | STATX_BTIME, &st) != 0) {
    // Saved at once, because the formatting calls below may change errno.
    const int e = errno;
    const std::string text = fmt::format("statx {}: {}", what, std::strerror(e));
    return {.status = pellix::Fail(e == ENOENT ? pellix::Error(pellix::kNotFound, text) : pellix::Error(text))};
  }
  FileTimesResult r{.status = pellix::Ok()};
  // The kernel sets a mask bit for each field it filled; a time without its bit stays zero.
  if (st.stx_mask & STATX_ATIME) r.times.atime = ToTime(st.stx_atime);
  if (st.stx_mask & STATX_CTIME) r.times.ctime = ToTime(st.stx_ctime);
  if (st.stx_mask & STATX_BTIME) {
    r.times.btime = ToTime(st.stx_btime);
  } else {
    r.status = pellix::Failf("get btime {}: not supported", what);
  }
  return r;
}

}  // namespace

FileTimesResult GetFileTime(const std::string& path) { return Ask(AT_FDCWD, path.c_str(), 0, path); }

FileTimesResult GetFileTimeNoFollow(const std::string& path) {
  return Ask(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, path);
}

FileTimesResult GetFileTimeBeneath(int root, std::string_view rel) {
  auto fd = pellix::fileio::OpenBeneath(root, rel, O_PATH, pellix::fileio::Links::kInside);
  if (!fd) return {.status = pellix::Fail(pellix::Wrapf(std::move(fd).error(), "statx {}", rel))};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so the name is not
  // resolved a second time.
  return Ask(fd->get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, rel);
}

}  // namespace tavix::utils
