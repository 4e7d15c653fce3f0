// One stream connection to the configuration service, shared by every caller.
//
// No thread of its own reads the replies: the callers take turns. While callers wait,
// one of them holds the reader's turn; it reads the stream and hands each reply to the
// caller waiting under its request id (one wake-up), keeps its own reply without any,
// and passes the turn on when its reply is in or its context ends. Writes take turns
// too, so each frame goes on the stream whole. Every wait (for the write turn, for room
// in the socket, for the reply) ends at the caller's deadline or stop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "tavix-drive-config/internal/codec/codec.h"

namespace tavix::drive_config::client {

// Nothing of the request was written because the connection is closed: the caller may
// dial again and resend.
inline constexpr pellix::Sentinel kConnClosed{"connection closed"};
// The request was written and the connection closed before its reply.
inline constexpr pellix::Sentinel kClosedBeforeReply{"connection closed before the reply"};

class Conn {
 public:
  [[nodiscard]] static pellix::Result<std::shared_ptr<Conn>> Dial(const pellix::Context& ctx, const std::string& network,
                                                                  const std::string& address,
                                                                  pellix::logger::LoggerPtr log);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Shuts the socket down and ends every wait on it.
  void Close();
  bool closed() const;

  // Sends body as one frame under a fresh id and waits for the reply's body. Errors:
  // kConnClosed, kClosedBeforeReply, the context's error, or a frame the limit refuses
  // (the request's own, or its reply).
  [[nodiscard]] pellix::Result<std::string> RoundTrip(const pellix::Context& ctx, std::string_view body);

 private:
  struct IdHash {
    std::size_t operator()(const codec::Id& id) const noexcept;
  };
  // A caller waiting for its reply; lives on its stack, touched under mu_ while registered.
  struct Waiter {
    std::condition_variable_any cv;
    std::optional<pellix::Result<std::string>> reply;
  };

  Conn(int fd, bool tcp, int read_wake, int write_wake, pellix::logger::LoggerPtr log);

  [[nodiscard]] pellix::Status Write(const pellix::Context& ctx, std::string_view frame);
  // Reads as the holder of the reader's turn until `mine` has its reply, the context
  // ends or the connection closes (mu_ not held).
  void Read(const pellix::Context& ctx, Waiter& mine);
  // Hands one frame's outcome to its waiter; a reply nobody waits for is dropped.
  void Deliver(const codec::Id& id, pellix::Result<std::string> reply);
  // Wakes one waiter without a reply so that it takes the reader's turn (mu_ held).
  void PassReadTurn();
  void MarkClosed();

  const int fd_;
  const bool tcp_;
  const int read_wake_;   // eventfd: a stop of the reader's context
  const int write_wake_;  // eventfd: a stop of the writer's context
  const pellix::logger::LoggerPtr log_;

  mutable std::mutex mu_;
  bool closed_ = false;
  bool reading_ = false;  // a caller holds the reader's turn
  bool writing_ = false;  // a caller holds the write turn
  std::condition_variable_any write_turn_;
  std::unordered_map<codec::Id, Waiter*, IdHash> waiters_;
  // Touched only by the holder of the reader's turn.
  codec::Stream stream_;
  std::string read_buf_;
};

}  // namespace tavix::drive_config::client
