#include "internal/wss/wss.h"

#include <exception>

namespace tavix::wss {

MessageHandler::MessageHandler(std::shared_ptr<rpc::server::Handler> handler, pellix::logger::LoggerPtr logger)
    : handler_(std::move(handler)), logger_(std::move(logger)) {}

MessageHandler::~MessageHandler() {
  handler_->CancelAll();
  tasks_.JoinAll();
}

void MessageHandler::Handle(const std::string& key, int message_type, std::string_view data) {
  tasks_.Start([this, key, message_type, data = std::string(data)] {
    try {
      handler_->Handle(key, message_type, data);
    } catch (const std::exception& e) {
      logger_->Error("handle websocket message from {}: {}", key, e.what());
    } catch (...) {
      logger_->Error("handle websocket message from {}: unknown exception", key);
    }
  });
}

std::unique_ptr<MessageHandler> New(std::shared_ptr<rpc::server::Handler> handler, pellix::logger::LoggerPtr logger) {
  return std::make_unique<MessageHandler>(std::move(handler), std::move(logger));
}

}  // namespace tavix::wss
