/*
 * Brings the process's local zone in line with the console's, comparing the two by UTC offset at
 * one fixed date so that the result does not depend on the day of the start.
 */
#include "cmd/tavix-drive/delayinit/timezone.h"

#include <cstdlib>
#include <exception>

#include <date/tz.h>
#include <fmt/format.h>

#include "internal/cron/spec.h"

namespace tavix::cmd::delayinit {
namespace {

// Throws on an unknown name; both callers catch it and leave the local zone as it was.
const date::time_zone* Load(const std::string& name) { return date::locate_zone(name.empty() ? "Etc/UTC" : name); }

struct Seen {
  std::string abbrev;
  std::string offset;
  std::chrono::seconds seconds;
};

// The zone's abbreviation and offset at 2025-01-01 00:00 of its own wall clock.
Seen At2025(const date::time_zone* zone) {
  const auto info = zone->get_info(date::local_days(date::year(2025) / 1 / 1));
  const auto off = info.first.offset;
  // Split from the absolute value so that the sign appears once: -12600 s gives 12600 / 3600 = 3
  // and 1800 / 60 = 30, so "-03:30".
  const auto total = std::abs(off.count());
  return {info.first.abbrev, fmt::format("{}{:02}:{:02}", off.count() >= 0 ? "+" : "-", total / 3600, (total % 3600) / 60), off};
}

}  // namespace

void CheckTimezoneOnFirstBoot(const pellix::logger::Logger& log, const std::string& console_zone, bool setup,
                              const std::function<void()>& on_changed) {
  const date::time_zone* console = nullptr;
  try {
    console = Load(console_zone);
  } catch (const std::exception& e) {
    log.Error("failed to load timezone {} from tavcore: {}", console_zone, e.what());
    return;
  }
  const Seen c = At2025(console);
  const Seen p = At2025(cron::LocalZone());
  // Offsets decide, not names: Europe/London and Etc/UTC are both +00:00 at that date, so the
  // process keeps its own zone.
  if (c.seconds == p.seconds) {
    log.Info("timezone: setup: {}, tavcore timezone: {} {}, proc timezone: {} {}", setup, c.abbrev, c.offset, p.abbrev, p.offset);
    return;
  }
  log.Info("timezone mismatch: setup: {}, tavcore timezone: {} {}, proc timezone: {} {}", setup, c.abbrev, c.offset, p.abbrev,
           p.offset);
  // Set before the hook, so on_changed already sees the new zone.
  cron::SetLocalZone(console);
  if (on_changed) on_changed();
}

void AdoptConsoleTimezone(const pellix::logger::Logger& log, const std::string& console_zone) {
  try {
    cron::SetLocalZone(Load(console_zone));
  } catch (const std::exception& e) {
    log.Error("failed to load timezone {} from tavcore: {}", console_zone, e.what());
  }
}

}  // namespace tavix::cmd::delayinit
