// The Date header of a stored message, read as RFC 5322 writes it: an optional day name
// and comma, day, month name, year (two- and three-digit years as the obsolete syntax
// reads them), hours and minutes with optional seconds, and a zone: "+hhmm"/"-hhmm", the
// obsolete names "UT", "GMT", "EST", "EDT", "CST", "CDT", "MST", "MDT", "PST", "PDT", or
// a military letter (taken as UTC, as the standard advises). Comments in parentheses and
// folding white space are skipped.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tavix::m365backup::browse {

using MailTime = std::chrono::sys_time<std::chrono::microseconds>;

// The instant, or none when the text is not such a date (or names an impossible one).
[[nodiscard]] std::optional<MailTime> ParseMailDate(std::string_view text);

}  // namespace tavix::m365backup::browse
