// The control API: a unix socket that takes one JSON request per line and answers one
// JSON object per line.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "sim/core/commands.h"
#include "sim/core/fd.h"

namespace tavsim::core {

inline constexpr std::size_t kMaxControlLine = 1 << 20;

class ControlServer {
 public:
  ControlServer(const Commands& commands, pellix::logger::LoggerPtr log) : commands_(commands), log_(std::move(log)) {}
  ~ControlServer() { Stop(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  [[nodiscard]] pellix::Status Start(const std::string& path);
  // Closes the listener and every connection, and joins their threads.
  void Stop();

 private:
  struct Conn {
    UniqueFd fd;
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  void AcceptLoop();
  void Serve(Conn& conn);

  const Commands& commands_;
  pellix::logger::LoggerPtr log_;
  std::string path_;
  UniqueFd listener_;
  std::jthread acceptor_;
  std::mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_;
};

}  // namespace tavsim::core
