// Test support: whether a logger's memory writer holds a line with a text.
#pragma once

#include <string>
#include <string_view>

#include "pellix/logger/logger.h"

namespace tavix::sysevent {

inline bool HasLine(const pellix::logger::MemoryWriter& lines, std::string_view text) {
  for (const auto& l : lines.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavix::sysevent
