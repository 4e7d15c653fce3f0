// The message function of the internal websocket server. What needs no worker is done
// on the receiving thread: a cancel (so it overtakes the request it cancels, even while
// every worker is busy), a request from a client without a resolved user (refused with
// code 16) and a message that is unusable. Requests run on a bounded pool ("wss"): a
// client's requests run side by side, and when the pool's queue is full a request is
// refused at once with code 8 (ResourceExhausted) instead of a thread being made for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/wss/rpc/server/server.h"
#include "pellix/executor/executor.h"

namespace brevane::notification {
class Manager;
}

namespace tavix::wss {

// The shared pool's size: requests running at once, and waiting for a worker.
inline constexpr std::size_t kWorkers = 64;
inline constexpr std::size_t kMaxQueued = 1024;

class MessageHandler {
 public:
  // Runs requests on pool.
  MessageHandler(std::shared_ptr<rpc::server::Handler> handler, pellix::logger::LoggerPtr logger,
                 pellix::executor::Pool& pool);
  // Cancels the requests running or waiting and waits for them.
  ~MessageHandler();
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;

  // Returns at once; a request is handled on the pool.
  void Handle(const std::string& key, int message_type, std::string_view data);

 private:
  const std::shared_ptr<rpc::server::Handler> handler_;
  const pellix::logger::LoggerPtr logger_;
  pellix::executor::TaskGroup tasks_;
};

// On the process's "wss" pool (kWorkers, kMaxQueued).
std::unique_ptr<MessageHandler> New(std::shared_ptr<rpc::server::Handler> handler, pellix::logger::LoggerPtr logger);

// The users behind client keys as the internal websocket server names its clients: the
// key's user part. A key that does not parse, or whose user was not resolved when the
// client connected ("unknown"), has no user.
std::shared_ptr<const rpc::server::MessageHelper> KeyUsers(std::shared_ptr<brevane::notification::Manager> notifications);

}  // namespace tavix::wss
