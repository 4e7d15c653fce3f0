// Quoting text for messages, the way Go's %q shows a string: in double quotes, with quotes,
// backslashes and control characters escaped. Header-only, so any package may use it.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pellix::strconv {

// "a\"b\n" for a"b and a line feed; other control bytes and DEL as \x1f; the rest as is.
[[nodiscard]] inline std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace pellix::strconv
