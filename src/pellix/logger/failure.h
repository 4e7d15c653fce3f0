// A failure of work the daemon's stop may cut short: an ended context explains it, so it
// is told as a warning, and as an error otherwise, with the same words.
#pragma once

#include <utility>

#include <fmt/format.h>

#include "pellix/context.h"
#include "pellix/logger/logger.h"

namespace pellix::logger {

template <typename... Args>
void Failed(const Logger& log, const Context& ctx, fmt::format_string<Args...> f, Args&&... args) {
  if (ctx.Done()) {
    log.Warn(f, std::forward<Args>(args)...);
  } else {
    log.Error(f, std::forward<Args>(args)...);
  }
}

}  // namespace pellix::logger
