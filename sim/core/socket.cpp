/*
 * Turns socket paths into listening or connected descriptors and moves bytes and lines over them.
 * The server side goes from ListenUnix to Accept, the client side starts at ConnectUnix, and both
 * can then use WriteAll and LineReader on the connection. Failures come back as results carrying
 * the errno text, while interrupted calls are repeated here.
 */
#include "sim/core/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tavsim::core {
namespace {

pellix::Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // On Linux sun_path has 108 bytes, so the longest path taken has 107: addr starts zeroed, and
  // the byte left over ends the string.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return pellix::Failf("socket path {:?} is empty or too long", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

pellix::Error SysError(std::string_view what) { return pellix::Errorf("{}: {}", what, std::strerror(errno)); }

}  // namespace

pellix::Result<UniqueFd> ListenUnix(const std::string& path) {
  PX_ASSIGN_OR_RETURN(sockaddr_un addr, UnixAddress(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return pellix::Fail(SysError("socket"));
  struct stat st{};
  // lstat looks at the entry itself, so a link or an ordinary file at path stays, and bind then
  // fails because the name is taken.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return pellix::Fail(SysError(fmt::format("bind {}", path)));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 128) != 0) return pellix::Fail(SysError(fmt::format("listen {}", path)));
  return fd;
}

pellix::Result<UniqueFd> ConnectUnix(const std::string& path) {
  PX_ASSIGN_OR_RETURN(sockaddr_un addr, UnixAddress(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return pellix::Fail(SysError("socket"));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return pellix::Fail(SysError(fmt::format("connect {}", path)));
  }
  return fd;
}

pellix::Result<UniqueFd> Accept(int listen_fd) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Out of descriptors or memory for a moment (a busy machine): the listener stays, and
    // the client waiting in its queue is taken once there is room again.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    return pellix::Fail(SysError("accept"));
  }
}

pellix::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take just a part of the data; the loop cuts off what went out and offers the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pellix::Fail(SysError("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return pellix::Ok();
}

pellix::Result<std::string> LineReader::Next() {
  for (;;) {
    // One read of "a\nb\nc" serves two calls, "a" then "b", and leaves "c" in buf_ for the next.
    // The same reader must therefore serve a connection throughout, or buffered bytes are lost.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // Tested before each read, so buf_ holds at most max_line_ + 4096 bytes.
    if (buf_.size() > max_line_) return pellix::Failf("line longer than {} bytes", max_line_);
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pellix::Fail(SysError("read"));
    if (n == 0) return pellix::Fail(kEndOfStream);
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace tavsim::core
