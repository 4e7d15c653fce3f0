// Snapshot schedule texts as settings store them: the input is split at its first two
// newlines into weekdays, month days and the first and last run times ("HH:MM"); any
// schedule either becomes a calendar job or is refused, and the day rules never accept a
// repeated or out-of-range day.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/model/snapshot.h"
#include "internal/snapshot/schedule.h"

namespace {

std::string_view Next(std::string_view& in) {
  const auto nl = in.find('\n');
  const auto part = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tavix::model::SnapshotSchedule s;
  s.interval = size > 0 ? data[0] : 0;
  s.weekdays = std::string(Next(in));
  s.monthdays = std::string(Next(in));
  s.first_run_time = std::string(Next(in));
  s.last_run_time = std::string(in);
  s.enable = true;
  if (auto days = s.GetWeekdays()) {
    std::set<int> seen;
    for (int d : *days) {
      if (d < 0 || d > 6 || !seen.insert(d).second) __builtin_trap();
    }
  }
  if (auto days = s.GetMonthdays()) {
    std::set<int> seen;
    for (int d : days->days) {
      if (d < 1 || d > 28 || !seen.insert(d).second) __builtin_trap();
    }
  }
  (void)tavix::snapshot::ScheduleJob(tavix::model::Uuid{}, s, {});
  return 0;
}
