// Unix-socket helpers shared by the control API and the modules, and the hold a stopped
// module keeps on its TCP port.
#pragma once

#include <cstdint>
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

// Keeps 127.0.0.1:`port` (0: one the system picks) from other sockets: a socket bound to
// it with SO_REUSEADDR and not listening. Dials to the port are refused meanwhile, and
// neither a bind to port 0 nor a dial out is given it, yet a server that sets SO_REUSEADDR
// (as the servers here do) binds and listens on it beside the hold. A stopped module holds
// its ports so that a restart finds them free, and lets them go once it listens again;
// closing the descriptor ends the hold. Fails when the port is in use by another socket.
struct HeldTcpPort {
  UniqueFd fd;
  std::uint16_t port = 0;
};
[[nodiscard]] pellix::Result<HeldTcpPort> HoldTcpPort(std::uint16_t port);

inline const pellix::Sentinel kEndOfStream{"end of stream"};

}  // namespace tavsim::core
