// One stream connection to the configuration service, with the thread that reads its
// replies and hands each to the caller waiting under its request id.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "tavix-drive-config/internal/codec/codec.h"

namespace tavix::drive_config::client {

// A write failed because the connection is closed.
inline const pellix::Sentinel kConnClosed{"connection closed"};

class Conn {
 public:
  // A caller waiting for one reply. Lives on the caller's stack; the connection
  // touches it only under its lock and only while it is registered.
  struct Waiter {
    std::condition_variable cv;
    std::optional<std::string> body;
  };

  [[nodiscard]] static pellix::Result<std::shared_ptr<Conn>> Dial(const std::string& network,
                                                                  const std::string& address,
                                                                  pellix::logger::LoggerPtr log);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Shuts the socket down; the reader then ends every wait.
  void Close();
  bool closed() const;

  // Registers the waiter under a fresh request id.
  codec::Id Subscribe(Waiter& waiter);
  void Unsubscribe(const codec::Id& id);
  // Writes one whole frame; kConnClosed when the connection is closed.
  [[nodiscard]] pellix::Status Write(std::string_view frame);
  // Waits for the waiter's reply body; nullopt when the connection closes first.
  std::optional<std::string> Wait(Waiter& waiter);

 private:
  Conn(int fd, pellix::logger::LoggerPtr log);
  void ReadLoop();
  void MarkClosed();

  const int fd_;
  const pellix::logger::LoggerPtr log_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<std::string, Waiter*> senders_;
  std::mutex write_mu_;  // frames go on the stream whole, one after another
  std::jthread reader_;
};

}  // namespace tavix::drive_config::client
