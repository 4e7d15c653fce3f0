/*
 * Finds fields in the status text line by line; the parsing is apart from the reading, so it also
 * works on a fixed text.
 */
#include "pellix/thread/footprint.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace pellix::thread {

namespace {

// The number after "<key>:" at the start of a line, or 0.
std::uint64_t Field(std::string_view status, std::string_view key) {
  for (std::size_t at = 0; at < status.size();) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    // Steps past the newline; after a last line without one, this exceeds the size and ends the
    // loop.
    at = end + 1;
    // The colon must follow the key directly, so "VmRSSx:" does not match "VmRSS". The size check
    // comes first and keeps the index in range.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t n = 0;
    // Stops at the first non-digit: "5120 kB" gives 5120. Without digits n stays 0.
    std::from_chars(line.data(), line.data() + line.size(), n);
    return n;
  }
  return 0;
}

}  // namespace

Footprint ParseStatus(std::string_view status) {
  return {.threads = static_cast<int>(Field(status, "Threads")), .rss_kib = Field(status, "VmRSS")};
}

Footprint SelfFootprint() {
  std::ifstream in("/proc/self/status");
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return ParseStatus(text.str());
}

}  // namespace pellix::thread
