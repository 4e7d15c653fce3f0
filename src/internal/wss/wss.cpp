#include "internal/wss/wss.h"

namespace tavix::wss {

MessageHandler::MessageHandler(std::shared_ptr<rpc::server::Handler> handler, pellix::logger::LoggerPtr logger)
    : handler_(std::move(handler)), logger_(std::move(logger)) {}

MessageHandler::~MessageHandler() {
  handler_->CancelAll();
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void MessageHandler::Handle(const std::string& key, int message_type, std::string_view data) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // Threads that have finished are joined here, so they never pile up.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  tasks_.push_back(Task{
      .thread = std::jthread([this, key, message_type, data = std::string(data), done] {
        try {
          handler_->Handle(key, message_type, data);
        } catch (const std::exception& e) {
          logger_->Error("handle websocket message from {}: {}", key, e.what());
        } catch (...) {
          logger_->Error("handle websocket message from {}: unknown exception", key);
        }
        done->store(true);
      }),
      .done = done,
  });
}

std::unique_ptr<MessageHandler> New(std::shared_ptr<rpc::server::Handler> handler, pellix::logger::LoggerPtr logger) {
  return std::make_unique<MessageHandler>(std::move(handler), std::move(logger));
}

}  // namespace tavix::wss
