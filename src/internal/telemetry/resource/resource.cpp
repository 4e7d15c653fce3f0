/*
 * Builds the resource attributes from two environment variables and the fixed service name. New
 * cuts the attribute list at commas and at the first equals sign, trims both halves and then
 * decodes escapes, collecting into a map. The order matters: decoding last lets an escaped comma,
 * equals sign or space be part of a key or value.
 */
#include "internal/telemetry/resource/resource.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace tavix::telemetry::resource {

namespace {

// A %XX escape of the attribute list, as the variable's format allows; a bad escape is
// kept as written.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must lie inside the text, so "a%2Cb" becomes "a,b" while "%4" at the end and
    // "%zz" stay as they are.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

pellix::metrics::Attributes New(const std::function<std::optional<std::string>(const char*)>& getenv) {
  auto env = [&](const char* name) -> std::optional<std::string> {
    if (getenv) return getenv(name);
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  };
  std::map<std::string, std::string> attrs;
  if (auto list = env("OTEL_RESOURCE_ATTRIBUTES")) {
    // A view into list, which lives until the end of this block.
    std::string_view rest = *list;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view pair = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;  // not a pair: left out
      const auto key = Trim(pair.substr(0, eq));
      if (key.empty()) continue;
      // A repeated key keeps its last value. Further equals signs belong to the value: "a=b=c"
      // sets a to "b=c".
      attrs[Unescape(key)] = Unescape(Trim(pair.substr(eq + 1)));
    }
  }
  if (auto name = env("OTEL_SERVICE_NAME"); name && !name->empty()) attrs["service.name"] = *name;
  // Assigned after both variables, so neither can change it.
  attrs["service.name"] = std::string(kServiceName);
  pellix::metrics::Attributes out;
  // The map's order gives the sorted result.
  for (auto& [k, v] : attrs) out.emplace_back(k, v);
  return out;
}

}  // namespace tavix::telemetry::resource
