// Schedule expressions of the maintenance scheduler: six space-separated fields with
// seconds first (seconds, minutes, hours, day of month, month, day of week), or a
// descriptor ("@daily", "@hourly", "@every 4h", ...). Five-field expressions are refused.
//
//   PX_ASSIGN_OR_RETURN(auto spec, cron::ParseSpec("0 */5 * * * *"));
//   auto next = spec.Next(now, cron::LocalZone());   // the first run strictly after now
//
// Fields take "*", "?" (day fields), numbers, ranges "a-b", lists "a,b", steps "*/n",
// "a-b/n" and "a/n", month names JAN-DEC and weekday names SUN-SAT (0 or 7 is Sunday).
// When both day fields are restricted a day matching either one runs, as in classic
// cron. Times are wall-clock times of the zone given to Next: a time skipped by a
// daylight-saving change does not run, one that occurs twice runs at its first occurrence.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "pellix/error.h"

namespace tavix::cron {

inline constexpr pellix::Sentinel kBadSpec{"invalid schedule expression", pellix::Kind::kInvalid};

class Spec {
 public:
  using Instant = std::chrono::sys_seconds;

  // The first run strictly after `after`, in `zone`'s wall-clock time; nothing when no
  // such time lies within the next five years (30 February, say).
  std::optional<Instant> Next(std::chrono::system_clock::time_point after, const date::time_zone* zone) const;

  // Set for "@every <duration>": the fixed interval (whole seconds, at least one).
  std::optional<std::chrono::seconds> every() const { return every_; }

 private:
  friend pellix::Result<Spec> ParseSpec(std::string_view text);
  std::uint64_t second_ = 0, minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  bool dom_star_ = false, dow_star_ = false;
  std::optional<std::chrono::seconds> every_;
};

// Parses an expression; failures are kBadSpec with what is wrong ("expected exactly 6
// fields, found 5: [0 0 * * *]", "empty spec string").
[[nodiscard]] pellix::Result<Spec> ParseSpec(std::string_view text);

// The process's local time zone: the system's (TZ or /etc/localtime, UTC when neither
// resolves) until SetLocalZone replaces it. Reads and the replacement are atomic.
const date::time_zone* LocalZone();
void SetLocalZone(const date::time_zone* zone);

}  // namespace tavix::cron
