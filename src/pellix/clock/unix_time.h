// A time given as Unix seconds and nanoseconds (a file's status, a client's parameter) as
// a system-clock time. The clock counts nanoseconds, which reach about 292 years either
// side of 1970 (the years 1677 to 2262); a time beyond is held at the nearest end instead
// of overflowing into a wrong one: a file stamped in the year 3000 shows as 2262.
//
//   FileTime mtime = pellix::clock::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace pellix::clock {

// The whole seconds a system-clock time holds either side of 1970, with room for the
// nanoseconds of the last one.
inline constexpr std::int64_t kMaxUnixSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;

// `nanos` is the part of a second, 0 to 999,999,999 (as the kernel gives it).
[[nodiscard]] inline std::chrono::system_clock::time_point FromUnix(std::int64_t secs, std::int64_t nanos = 0) {
  const std::int64_t s = std::clamp(secs, -kMaxUnixSeconds, kMaxUnixSeconds);
  const std::int64_t n = std::clamp<std::int64_t>(nanos, 0, 999999999);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(s) + std::chrono::nanoseconds(n)));
}

}  // namespace pellix::clock
