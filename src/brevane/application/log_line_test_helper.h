// Test helper: splits a topic log line "<time> [<level>] <topic> - <message>" and checks
// that the time is UTC RFC 3339 with the fraction's trailing zeros dropped.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace brevane::application::testing {

struct LogLine {
  std::string time, level, topic, message;
};

// Each part must match in turn, and the first mismatch returns nullopt. Digits are checked by
// place and not by calendar range. The four strings are copies, so they stay valid after the
// viewed text is gone.
inline std::optional<LogLine> ParseLogLine(std::string_view l) {
  auto digits = [&](size_t pos, size_t n) {
    for (size_t i = pos; i < pos + n; ++i) {
      if (i >= l.size() || !std::isdigit(static_cast<unsigned char>(l[i]))) return false;
    }
    return true;
  };
  // 2024-05-01T10:20:30
  if (!digits(0, 4) || l.size() < 20 || l[4] != '-' || !digits(5, 2) || l[7] != '-' || !digits(8, 2) ||
      l[10] != 'T' || !digits(11, 2) || l[13] != ':' || !digits(14, 2) || l[16] != ':' || !digits(17, 2)) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (l[pos] == '.') {
    size_t start = ++pos;
    while (pos < l.size() && std::isdigit(static_cast<unsigned char>(l[pos]))) ++pos;
    // A dot needs one to nine digits after it, the last of them not zero: ".5" and ".120034" pass,
    // ".", ".50" and ".0" fail.
    if (pos == start || pos - start > 9 || l[pos - 1] == '0') return std::nullopt;
  }
  if (l.substr(pos, 3) != "Z [") return std::nullopt;
  LogLine out;
  out.time = std::string(l.substr(0, pos + 1));
  auto close = l.find("] ", pos + 3);
  // The search starts at the closing bracket, so a " - " inside the level is passed over; later
  // ones stay in the message.
  auto dash = l.find(" - ", close == std::string_view::npos ? pos : close);
  if (close == std::string_view::npos || dash == std::string_view::npos) return std::nullopt;
  out.level = std::string(l.substr(pos + 3, close - pos - 3));
  out.topic = std::string(l.substr(close + 2, dash - close - 2));
  out.message = std::string(l.substr(dash + 3));
  return out;
}

}  // namespace brevane::application::testing
