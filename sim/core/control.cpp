/*
 * Serves control commands over a Unix socket, with one thread accepting clients and one thread for
 * each connection. Serve answers each non-empty line with one line of JSON, in order. The list of
 * connections is shared by the accept loop and Stop under a mutex.
 */
#include "sim/core/control.h"

#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include <boost/json/serialize.hpp>

#include "sim/core/socket.h"

namespace tavsim::core {

pellix::Status ControlServer::Start(const std::string& path) {
  PX_ASSIGN_OR_RETURN(listener_, ListenUnix(path));
  path_ = path;
  acceptor_ = std::jthread([this] { AcceptLoop(); });
  return pellix::Ok();
}

void ControlServer::Stop() {
  if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
  // Joined before the list is taken, so no connection can be added after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  // Ends reads the threads are blocked in; otherwise joining them could wait on an idle client.
  for (auto& c : conns) ::shutdown(c->fd.get(), SHUT_RDWR);
  conns.clear();  // joins each thread
  if (listener_.valid()) {
    listener_.Reset();
    ::unlink(path_.c_str());
  }
}

void ControlServer::AcceptLoop() {
  for (;;) {
    auto fd = Accept(listener_.get());
    if (!fd) return;  // the listener was shut down
    auto conn = std::make_unique<Conn>();
    conn->fd = std::move(*fd);
    Conn* raw = conn.get();
    std::lock_guard lock(mu_);
    // Connections that have ended are reaped here, so the list stays short.
    std::erase_if(conns_, [](const auto& c) { return c->done.load(); });
    try {
      raw->thread = std::jthread([this, raw] { Serve(*raw); });
    } catch (const std::system_error& e) {
      // No thread to be had right now: this client is refused, the listener stays.
      log_->Warn("control connection: {}", e.what());
      continue;
    }
    // Moving the pointer leaves the Conn where it is, so the reference the running thread holds
    // stays good.
    conns_.push_back(std::move(conn));
  }
}

void ControlServer::Serve(Conn& conn) {
  const int fd = conn.fd.get();
  try {
    LineReader reader(fd, kMaxControlLine);
    for (;;) {
      auto line = reader.Next();
      if (!line) {
        if (!pellix::Is(line.error(), kEndOfStream)) log_->Warn("control connection: {}", line.error());
        break;
      }
      if (line->empty()) continue;
      std::string reply = boost::json::serialize(commands_.RunLine(*line));
      reply.push_back('\n');
      if (auto st = WriteAll(fd, reply); !st) break;
    }
  } catch (const std::exception& e) {
    log_->Error("control connection: {}", e.what());
  }
  ::shutdown(fd, SHUT_RDWR);
  // Set last: from here the accept loop may reap this connection, and joining the thread then
  // takes hardly any time.
  conn.done = true;
}

}  // namespace tavsim::core
