// What tests of image pools look at on the real file system: whether a folder is on
// Btrfs, whether it is a subvolume's root, and whether a file can be made in it.
#pragma once

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "sim/testing/sim.h"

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

// How many transactions the Btrfs file system holding path has committed since it was
// mounted (its sysfs commit statistics); -1 when that cannot be read.
inline std::int64_t CommitCount(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  btrfs_ioctl_fs_info_args info{};
  const int rc = ::ioctl(fd, BTRFS_IOC_FS_INFO, &info);
  ::close(fd);
  if (rc != 0) return -1;
  char id[37];
  const unsigned char* u = info.fsid;
  std::snprintf(id, sizeof(id), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
                u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  std::ifstream stats(std::string("/sys/fs/btrfs/") + id + "/commit_stats");
  std::string key;
  std::int64_t value = 0;
  while (stats >> key >> value) {
    if (key == "commits") return value;
  }
  return -1;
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

// A simulator whose one pool "p1" is an image pool (call only when
// core::ImagePoolsUnavailable() is empty).
inline pellix::Result<std::unique_ptr<Sim>> StartWithImagePool() {
  Options options;
  options.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"}, {"image", true}}}}};
  return Sim::Start(std::move(options));
}

}  // namespace tavsim::testing
