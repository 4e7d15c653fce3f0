#include "internal/xattr/xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavix::xattr {
namespace {

pellix::Error SysError(std::string_view what, const std::string& name, int err) {
  std::string text = fmt::format("{} {}: {}", what, name, std::strerror(err));
  if (err == ENODATA || err == ENOENT) return pellix::Error(pellix::kNotFound, std::move(text));
  return pellix::Error(std::move(text));
}

}  // namespace

pellix::Result<std::string> GetFd(int fd, const std::string& name) {
  const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
  // A descriptor opened with O_PATH takes no f*xattr call; its /proc entry leads the
  // kernel to the very file the descriptor holds.
  if (size < 0 && errno == EBADF) return Get(fmt::format("/proc/self/fd/{}", fd), name);
  if (size < 0) return pellix::Fail(SysError("get xattr size err", name, errno));
  std::string value(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
  if (got < 0) return pellix::Fail(SysError("get xattr err", name, errno));
  value.resize(static_cast<std::size_t>(got));
  return value;
}

pellix::Status SetFd(int fd, const std::string& name, const std::string& value) {
  if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
    // An O_PATH descriptor: through its /proc entry, as GetFd does.
    if (errno == EBADF) return Set(fmt::format("/proc/self/fd/{}", fd), name, value);
    return pellix::Fail(SysError("set xattr", name, errno));
  }
  return pellix::Ok();
}

pellix::Status RemoveFd(int fd, const std::string& name) {
  if (::fremovexattr(fd, name.c_str()) != 0) {
    // An O_PATH descriptor: through its /proc entry, as GetFd does.
    if (errno == EBADF) return Remove(fmt::format("/proc/self/fd/{}", fd), name);
    return pellix::Fail(SysError("remove xattr", name, errno));
  }
  return pellix::Ok();
}

pellix::Result<std::string> Get(const std::string& path, const std::string& name) {
  const ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) return pellix::Fail(SysError("get xattr size err", name, errno));
  std::string value(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
  if (got < 0) return pellix::Fail(SysError("get xattr err", name, errno));
  value.resize(static_cast<std::size_t>(got));
  return value;
}

pellix::Status Set(const std::string& path, const std::string& name, const std::string& value) {
  if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
    return pellix::Fail(SysError("set xattr", name, errno));
  }
  return pellix::Ok();
}

pellix::Status Remove(const std::string& path, const std::string& name) {
  if (::removexattr(path.c_str(), name.c_str()) != 0) return pellix::Fail(SysError("remove xattr", name, errno));
  return pellix::Ok();
}

pellix::Status CopyTrashcanXattr(const std::string& source, const std::string& destination) {
  std::vector<pellix::Error> errs;
  for (const char* name : {kDeleteFrom, kDeleteBy}) {
    auto value = Get(source, name);
    if (!value) {
      errs.push_back(pellix::Wrapf(value.error(), "get xattr {}", name));
      continue;
    }
    auto set = Set(destination, name, *value);
    if (!set) errs.push_back(pellix::Wrapf(set.error(), "set xattr {}", name));
  }
  if (errs.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(errs)));
}

}  // namespace tavix::xattr
