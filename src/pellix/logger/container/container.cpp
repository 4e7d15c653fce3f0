/*
 * Keeps loggers by topic in a map behind a shared mutex: lookups share the lock, while
 * registration and a change of hooks take it alone.
 */
#include "pellix/logger/container/container.h"

#include <mutex>

namespace pellix::logger::container {

void Container::SetErrorHook(std::vector<std::shared_ptr<Hook>> hooks) {
  std::unique_lock lock(mu_);
  error_hook_ = std::move(hooks);
}

Status Container::Add(const std::string& topic, const LoggerPtr& logger, bool with_error_hook) {
  std::unique_lock lock(mu_);
  if (loggers_.contains(topic)) return Fail(kDuplicatedTopic);
  if (with_error_hook) {
    // The hooks go into the core that the caller's logger shares with its copies, so the duplicate
    // check comes first: a refused logger gains none.
    for (const auto& hook : error_hook_) logger->AddHook(hook);
  }
  loggers_.emplace(topic, logger->WithTopic(topic));
  return Ok();
}

Result<LoggerPtr> Container::Logger(const std::string& topic) const {
  std::shared_lock lock(mu_);
  if (auto it = loggers_.find(topic); it != loggers_.end()) return it->second;
  return Fail(Error(kLoggerNotFound, fmt::format("Logger [{}] not found", topic)));
}

std::shared_ptr<Container> New() { return std::make_shared<Container>(); }

}  // namespace pellix::logger::container
