#include "internal/encryption/system/ecryptfs_fsops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tavix::encryption::system::ecryptfs {
namespace {

pellix::Status Errno() { return pellix::Fail(pellix::Error(std::strerror(errno))); }

}  // namespace

pellix::Status Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno != EEXIST) return Errno();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Errno();
    if (!S_ISDIR(st.st_mode)) return pellix::Fail(pellix::Error(std::strerror(ENOTDIR)));
  }
  return Chmod(path, mode);
}

pellix::Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Errno();
  return pellix::Ok();
}

pellix::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return pellix::Fail(pellix::Error(ec.message()));
  return pellix::Ok();
}

pellix::Status Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return Errno();
  return pellix::Ok();
}

}  // namespace tavix::encryption::system::ecryptfs
