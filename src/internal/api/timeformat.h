// Times in answers of the daemon's router, in the form the client names per request in
// the header or query parameter "X-Time-Format": "unix", "unixMilli", "unixMicro" and
// "unixNano" give integers since the epoch; anything else (the empty text included)
// gives RFC 3339 text with the fraction's trailing zeros dropped, in the time's own
// offset, clamped to the years 1 to 9999.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "pellix/http/http.h"

namespace tavix::api {

// A point in time (any year) with the offset it is shown in.
struct JSONTime {
  std::int64_t unix_seconds = 0;
  std::int64_t nanos = 0;  // 0 to 999999999
  std::chrono::seconds offset{0};

  static JSONTime From(std::chrono::sys_time<std::chrono::nanoseconds> t, std::chrono::seconds offset = {});
  // A time kept in microseconds, of any year (the zero time of year 1 among them), whose
  // count in nanoseconds would not fit.
  static JSONTime FromMicros(std::chrono::sys_time<std::chrono::microseconds> t, std::chrono::seconds offset = {});
};

// The header "X-Time-Format" (any case of the name); when absent or empty the first
// query value of "X-Time-Format" (exact name); empty when both are absent.
std::string TimeFormatOf(const pellix::http::Request& r);

// One time as JSON in the chosen form. The integer forms are not clamped; "unixNano"
// of a time outside the 64-bit range wraps around.
boost::json::value TimeJSON(const JSONTime& t, std::string_view format);
// The same time appended to `out` as serialized JSON (a number, or the quoted text).
void AppendTimeJSON(std::string& out, const JSONTime& t, std::string_view format);

}  // namespace tavix::api
