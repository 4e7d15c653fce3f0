/*
 * Makes sure a folder exists, is a real folder of the effective user and has mode 0700. It creates
 * what is missing, inspects the path without following a link, then opens it and compares the
 * descriptor with what was inspected before setting the mode through that descriptor. The first
 * failure ends the work with a message; folders already created stay.
 */
#include "pkg/protect/m365backup/runtime_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "pellix/fileio/fd.h"

namespace tavix::m365backup {

namespace {

std::string Errno(int err) { return std::system_category().message(err); }

}  // namespace

pellix::Status EnsureRuntimeDir(const std::filesystem::path& dir) {
  if (dir.empty() || !dir.is_absolute()) return pellix::Failf("runtime folder {:?}: not an absolute path", dir.string());
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return pellix::Failf("runtime folder {}: create parent: {}", dir.string(), ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return pellix::Failf("runtime folder {}: mkdir: {}", dir.string(), Errno(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return pellix::Failf("runtime folder {}: {}", dir.string(), Errno(errno));
  // lstat reports a link itself rather than its target, so this check can see one.
  if (S_ISLNK(st.st_mode)) return pellix::Failf("runtime folder {}: a symbolic link", dir.string());
  if (!S_ISDIR(st.st_mode)) return pellix::Failf("runtime folder {}: not a folder", dir.string());
  if (st.st_uid != ::geteuid()) return pellix::Failf("runtime folder {}: owned by another user", dir.string());
  // The same folder, through its descriptor, gets the mode: a swap after the lstat fails.
  pellix::fileio::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return pellix::Failf("runtime folder {}: open: {}", dir.string(), Errno(errno));
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0) return pellix::Failf("runtime folder {}: {}", dir.string(), Errno(errno));
  // Device and inode together identify a folder, so a different one now at the path does not
  // match.
  if (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino || fst.st_uid != ::geteuid()) {
    return pellix::Failf("runtime folder {}: changed while checked", dir.string());
  }
  // The mask includes the setuid, setgid and sticky bits: 02700 differs from 0700 and is reset,
  // while an exact 0700 is left alone.
  if ((fst.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return pellix::Failf("runtime folder {}: chmod: {}", dir.string(), Errno(errno));
  }
  return pellix::Ok();
}

}  // namespace tavix::m365backup
