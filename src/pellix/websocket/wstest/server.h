// A small websocket server for tests: one thread per session, answers produced by a
// responder, stopped by shutting its sockets down. Binds 127.0.0.1 on a free port
// unless a port is given (to restart on the same port).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::websocket::wstest {

enum class Mode {
  kRespond,           // answers every message with the responder's messages
  kSilentAfterFirst,  // answers the first message, then stops reading (no more pongs)
  kNoHandshake,       // accepts TCP and never answers
};

// The binary messages to write back for one received message.
using Responder = std::function<std::vector<std::string>(std::string_view message)>;
std::vector<std::string> Echo(std::string_view message);

class Server {
 public:
  explicit Server(Mode mode, Responder responder = Echo, unsigned short port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  unsigned short port() const;
  // "ws://127.0.0.1:<port>/ipc"
  std::string url() const;
  // Wait (bounded) until that many sessions were accepted / pings answered.
  bool WaitSessions(int n);
  bool WaitPings(int n);
  // The status code of the first close frame a client sent (waits, bounded); -1 when none came.
  int WaitCloseCode();
  // The last handshake's header field, or "".
  std::string header(const std::string& name);
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellix::websocket::wstest
