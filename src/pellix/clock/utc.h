// Calendar fields of a system-clock time in UTC, for fmt's %-specifiers.
//
// fmt 9 prints a std::chrono::system_clock::time_point in the process's local zone; a
// std::tm is printed as it stands. Times that are stored, logged or sent are UTC, so they
// are formatted from UtcTm():
//
//   fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", pellix::clock::UtcTm(t))
#pragma once

#include <chrono>
#include <ctime>

namespace pellix::clock {

// Sub-second parts are dropped (rounded towards the past, also before 1970).
inline std::tm UtcTm(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace pellix::clock
