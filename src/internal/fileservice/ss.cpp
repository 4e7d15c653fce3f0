// The reader of the socket table's lines (`ss -nt`), apart from the client so that it
// builds on its own.
#include <algorithm>

#include "internal/fileservice/fileservice.h"

namespace tavix::fileservice {

std::string NormalizeAddress(std::string_view text) {
  if (text.starts_with("[") || std::count(text.begin(), text.end(), ':') < 2) return std::string(text);
  const auto last = text.rfind(':');
  return "[" + std::string(text.substr(0, last)) + "]" + std::string(text.substr(last));
}

std::optional<std::string> NFSHostOfLine(std::string_view line) {
  if (line.starts_with("State")) return std::nullopt;
  std::vector<std::string_view> fields;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t from = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > from) fields.push_back(line.substr(from, i - from));
    // Splitting stops at the peer column, so whatever follows it on the line cannot affect the
    // result.
    if (fields.size() == 5) break;
  }
  if (fields.size() < 5) return std::nullopt;
  const std::string peer = NormalizeAddress(fields[4]);
  // host:port, the host bracketed when it holds ":".
  std::string_view p = peer;
  if (p.starts_with("[")) {
    const auto close = p.find(']');
    // A closing bracket must be followed at once by ":".
    if (close == std::string_view::npos || close + 1 >= p.size() || p[close + 1] != ':') return std::nullopt;
    if (p.substr(close + 2).find(':') != std::string_view::npos) return std::nullopt;
    return std::string(p.substr(1, close - 1));
  }
  const auto colon = p.find(':');
  if (colon == std::string_view::npos || p.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::string(p.substr(0, colon));
}

}  // namespace tavix::fileservice
