// RFC 3339 times as the console's services write them: "2026-03-01T08:15:30.25+01:00",
// "2026-03-01T07:15:30Z", the fraction of the second optional, up to nine digits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace brevane::util {

using Time = std::chrono::system_clock::time_point;

[[nodiscard]] pellix::Result<Time> ParseRFC3339(std::string_view text);

// In the local time zone with its offset ("Z" for UTC), the fraction to nine digits
// with trailing zeros dropped (none when zero).
std::string FormatRFC3339Nano(Time t);

}  // namespace brevane::util
