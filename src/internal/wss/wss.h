// The message function of the internal websocket server: every message is handed to the
// RPC request handler on a thread of its own, so requests of one client run side by side
// and a "cancel" can overtake the request it cancels.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/wss/rpc/server/server.h"
#include "pellix/thread/reaper.h"

namespace tavix::wss {

class MessageHandler {
 public:
  MessageHandler(std::shared_ptr<rpc::server::Handler> handler, pellix::logger::LoggerPtr logger);
  // Cancels the requests still running and waits for their threads.
  ~MessageHandler();
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;

  // Returns at once; the message is handled on a new thread.
  void Handle(const std::string& key, int message_type, std::string_view data);

 private:
  const std::shared_ptr<rpc::server::Handler> handler_;
  const pellix::logger::LoggerPtr logger_;
  pellix::thread::Reaper tasks_;  // one thread per message
};

std::unique_ptr<MessageHandler> New(std::shared_ptr<rpc::server::Handler> handler, pellix::logger::LoggerPtr logger);

}  // namespace tavix::wss
