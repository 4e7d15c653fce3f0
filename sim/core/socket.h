// Unix-socket helpers shared by the control API and the modules.
#pragma once

#include <string>
#include <string_view>

#include "pellix/error.h"
#include "sim/core/fd.h"

namespace tavsim::core {

// Binds and listens on a unix socket at path (an old socket file there is replaced),
// with mode 0600.
[[nodiscard]] pellix::Result<UniqueFd> ListenUnix(const std::string& path);
// Connects to the unix socket at path.
[[nodiscard]] pellix::Result<UniqueFd> ConnectUnix(const std::string& path);
// Accepts one connection; fails once the listener is shut down.
[[nodiscard]] pellix::Result<UniqueFd> Accept(int listen_fd);
// Writes every byte (no SIGPIPE).
[[nodiscard]] pellix::Status WriteAll(int fd, std::string_view data);

// Reads newline-terminated lines from a stream socket.
class LineReader {
 public:
  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}
  // The next line without its line feed; fails at end of stream, on a read error
  // or when a line grows past max_line.
  [[nodiscard]] pellix::Result<std::string> Next();

 private:
  int fd_;
  std::size_t max_line_;
  std::string buf_;
};

inline constexpr pellix::Sentinel kEndOfStream{"end of stream"};

}  // namespace tavsim::core
