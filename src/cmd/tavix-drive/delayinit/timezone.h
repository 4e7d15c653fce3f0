// The time-zone check of the start-up: the process adopts the console's time zone when
// their offsets differ, so local times (the maintenance schedule's among them) are the
// console's.
#pragma once

#include <functional>
#include <string>

#include "pellix/logger/logger.h"

namespace tavix::cmd::delayinit {

// Compares the console's zone `console_zone` (a zone database name; empty is UTC) with the
// process's local zone by their offsets at 2025-01-01 00:00 local time. Equal: logs at info
// "timezone: setup: <setup>, tavcore timezone: <abbrev> <offset>, proc timezone: <abbrev>
// <offset>". Different: logs the same with "timezone mismatch: " in front, makes the
// console's zone the process's local zone and calls `on_changed` (the system handler's
// time-zone hook). A name the zone database does not know logs at error "failed to load
// timezone <name> from tavcore: <error>" and changes nothing.
void CheckTimezoneOnFirstBoot(const pellix::logger::Logger& log, const std::string& console_zone, bool setup,
                              const std::function<void()>& on_changed);

// Makes the console's zone the process's local zone (after a change of the console's time
// zone); a zone the database does not know is logged at error and changes nothing.
void AdoptConsoleTimezone(const pellix::logger::Logger& log, const std::string& console_zone);

}  // namespace tavix::cmd::delayinit
