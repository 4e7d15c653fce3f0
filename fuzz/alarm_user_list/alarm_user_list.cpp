// The console's list of a user's alarms as the per-user upkeep reads it: whatever the
// answer, the alarms it picks are alarms of the list.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/alarm/userdefault.h"

namespace json = boost::json;
namespace alarms = tavix::alarm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = alarms::ParseAlarmList(text);
  if (!list) return 0;
  std::set<std::string> ids;
  for (const auto& a : *list) {
    const auto* id = a.as_object().if_contains("id");
    ids.insert(id != nullptr && id->is_string() ? std::string(id->as_string()) : std::string());
  }
  for (const auto& [trigger, id] : alarms::DefaultAlarmsWithoutUser(*list, "u1")) {
    if (!ids.contains(id)) __builtin_trap();
  }
  for (const auto& [id, title] : alarms::TriggerlessAlarms(*list, "u1")) {
    if (!ids.contains(id)) __builtin_trap();
  }
  (void)alarms::AllTriggerIDs(*list);
  return 0;
}
