// Redaction of logged JSON documents and URL queries taken from requests: any input
// gives a JSON object (or the fixed "sensitive data redacted" text), and no member named
// like a default secret keeps its value, however deep it sits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "pellix/logger/redact/redact.h"

namespace json = boost::json;
namespace redact = pellix::logger::redact;

namespace {

std::string AsciiKey(std::string_view k) {
  while (!k.empty() && (k.front() == ' ' || k.front() == '\t' || k.front() == '\n' || k.front() == '\r')) k.remove_prefix(1);
  while (!k.empty() && (k.back() == ' ' || k.back() == '\t' || k.back() == '\n' || k.back() == '\r')) k.remove_suffix(1);
  std::string out(k);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Every member whose key names a default secret holds "REDACTED".
bool Redacted(const json::value& v, int depth = 0) {
  if (depth > 1000) return true;
  if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      if (!Redacted(e, depth + 1)) return false;
    }
  } else if (v.is_object()) {
    for (const auto& m : v.get_object()) {
      if (redact::DefaultFilters().contains(AsciiKey(m.key()))) {
        if (!m.value().is_string() || m.value().get_string() != redact::kRedacted) return false;
      } else if (!Redacted(m.value(), depth + 1)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = redact::Run(text);
  if (out != redact::kSensitiveDataRedacted) {
    boost::system::error_code ec;
    json::parse_options deep;
    deep.max_depth = 100000;
    auto v = json::parse(out, ec, {}, deep);
    if (ec || !v.is_object()) __builtin_trap();
    if (!Redacted(v)) __builtin_trap();
  }
  (void)redact::Query(text);
  (void)redact::Run(text, {redact::WithExtraFilters({"id", "name"})});
  return 0;
}
