// Folder walk of the rename rule (see guard.h).
#include "sim/wormguard/guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavsim::wormguard {
namespace {

constexpr unsigned kSealAttributes = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
constexpr int kSealFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;

// The flags asked of the file itself, for file systems whose statx does not report them.
bool FlagsSealed(int dirfd, const char* name) noexcept {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool sealed = false;
  struct stat st {};
  int flags = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    sealed = (flags & kSealFlags) != 0;
  }
  ::close(fd);
  return sealed;
}

// 1: a sealed file beneath the open folder `fd`; 0: none. The descriptor is the walk's
// own and is closed here.
bool Walk(int fd, int depth) noexcept {
  if (depth > kMaxDepth) {
    ::close(fd);
    return true;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool found = false;
  while (!found) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN || type == DT_REG) {
      struct statx sx {};
      if (::statx(::dirfd(dir), name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) continue;
      if (S_ISDIR(sx.stx_mode)) {
        type = DT_DIR;
      } else if (S_ISREG(sx.stx_mode)) {
        if ((sx.stx_attributes_mask & kSealAttributes) == kSealAttributes) {
          found = (sx.stx_attributes & kSealAttributes) != 0;
        } else {
          found = FlagsSealed(::dirfd(dir), name);
        }
        continue;
      } else {
        continue;
      }
    }
    if (type != DT_DIR) continue;
    const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (sub < 0) continue;
    found = Walk(sub, depth + 1);
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool FileIsSealed(int dirfd, const char* name) noexcept {
  struct statx sx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) return false;
  if (!S_ISREG(sx.stx_mode)) return false;
  if ((sx.stx_attributes_mask & kSealAttributes) == kSealAttributes) return (sx.stx_attributes & kSealAttributes) != 0;
  return FlagsSealed(dirfd, name);
}

bool FolderHoldsSealedFile(int dirfd, const char* path) noexcept {
  if (path == nullptr) return false;
  const int saved = errno;
  struct stat st {};
  bool found = false;
  if (::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    const int fd = ::openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) found = Walk(fd, 0);
  }
  errno = saved;
  return found;
}

}  // namespace tavsim::wormguard
