// The registry of topic loggers: one logger entry per topic, each carrying its topic,
// with the shared error hooks added to those registered with hooks.
//
//   auto loggers = container::New();
//   loggers->SetErrorHook({hook::New(error_log_writer)});
//   PX_TRY(loggers->Add("snapshot", logger::New(level, path, 100, 5, 30), true));
//   PX_ASSIGN_OR_RETURN(auto log, loggers->Logger("snapshot"));
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace pellix::logger::container {

inline constexpr Sentinel kDuplicatedTopic{"logger duplicated topic", Kind::kConflict};
inline constexpr Sentinel kLoggerNotFound{"logger not found", Kind::kNotFound};

class Container {
 public:
  // Replaces the hooks added to loggers registered with hooks. Call once at start,
  // before the first Add.
  void SetErrorHook(std::vector<std::shared_ptr<Hook>> hooks);
  // Registers `logger` under `topic` (kDuplicatedTopic when the topic is taken; the first
  // logger stays). With `with_error_hook` the error hooks are added to it first.
  [[nodiscard]] Status Add(const std::string& topic, const LoggerPtr& logger, bool with_error_hook);
  // The topic's entry; kLoggerNotFound, "Logger [<topic>] not found", when it was never added.
  [[nodiscard]] Result<LoggerPtr> Logger(const std::string& topic) const;

 private:
  std::map<std::string, LoggerPtr, std::less<>> loggers_;
  std::vector<std::shared_ptr<Hook>> error_hook_;
  mutable std::shared_mutex mu_;
};

std::shared_ptr<Container> New();

}  // namespace pellix::logger::container
