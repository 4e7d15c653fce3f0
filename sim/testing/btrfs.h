// What tests of image pools look at on the real file system: whether a folder is on
// Btrfs, whether it is a subvolume's root, and whether a file can be made in it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavsim::testing {

inline bool IsBtrfs(const std::string& path) {
  struct statfs fs{};
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == 0x9123683e;
}

// A subvolume's root folder has inode 256; a link there is none.
inline bool IsSubvolume(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == 256 && IsBtrfs(path);
}

// What making a new file in folder gives: 0 when it works (the file is removed again),
// else the errno (EROFS in a read-only snapshot).
inline int WriteError(const std::string& folder) {
  int fd = ::open((folder + "/.probe").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink((folder + "/.probe").c_str());
  return 0;
}

}  // namespace tavsim::testing
