#include "internal/wss/wss.h"

#include <exception>

#include "brevane/pkg/notification/notification.h"

namespace tavix::wss {
namespace {

class NotifiedUsers final : public rpc::server::MessageHelper {
 public:
  explicit NotifiedUsers(std::shared_ptr<brevane::notification::Manager> notifications)
      : notifications_(std::move(notifications)) {}

  pellix::Result<std::string> GetUserIDFromKey(const std::string& key) const override {
    PX_ASSIGN_OR_RETURN(std::string user, notifications_->GetUserIDFromKey(key));
    if (user.empty() || user == brevane::ws::kUnknownUser) return pellix::Failf("no resolved user for client {}", key);
    return user;
  }

 private:
  const std::shared_ptr<brevane::notification::Manager> notifications_;
};

}  // namespace

MessageHandler::MessageHandler(std::shared_ptr<rpc::server::Handler> handler, pellix::logger::LoggerPtr logger,
                               pellix::executor::Pool& pool)
    : handler_(std::move(handler)), logger_(std::move(logger)), tasks_(pool) {}

MessageHandler::~MessageHandler() {
  handler_->CancelAll();
  tasks_.Stop();
}

void MessageHandler::Handle(const std::string& key, int message_type, std::string_view data) {
  try {
    if (handler_->Triage(key, message_type, data)) return;
  } catch (const std::exception& e) {
    logger_->Error("handle websocket message from {}: {}", key, e.what());
    return;
  }
  auto queued = tasks_.Go([this, key, data = std::string(data)](const pellix::Context&) {
    try {
      handler_->RunRequest(key, data);
    } catch (const std::exception& e) {
      logger_->Error("handle websocket message from {}: {}", key, e.what());
    } catch (...) {
      logger_->Error("handle websocket message from {}: unknown exception", key);
    }
  });
  if (!queued) {
    logger_->Warn("websocket request from {} not taken on: {}", key, queued.error());
    handler_->Refuse(key, data, rpc::status::New(rpc::code::kResourceExhausted, "too many requests"));
  }
}

std::unique_ptr<MessageHandler> New(std::shared_ptr<rpc::server::Handler> handler, pellix::logger::LoggerPtr logger) {
  (void)pellix::executor::Configure({.name = "wss", .workers = kWorkers, .max_queued = kMaxQueued, .logger = logger});
  return std::make_unique<MessageHandler>(std::move(handler), std::move(logger), pellix::executor::Shared("wss"));
}

std::shared_ptr<const rpc::server::MessageHelper> KeyUsers(std::shared_ptr<brevane::notification::Manager> notifications) {
  return std::make_shared<NotifiedUsers>(std::move(notifications));
}

}  // namespace tavix::wss
