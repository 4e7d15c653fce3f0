// The fixed tables of the daemon's console alarms: the default alarm of each trigger
// with its title and e-mail default, the catalogue's general event names that stand for
// legacy event types, the titles of custom-content mails, and the default titles that
// were renamed. Triggers are dotted ids ("storage.pool.failed"); inside alarms they are
// written with the application prefix ("drive:storage.pool.failed").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::alarm {

inline constexpr std::string_view kApp = "drive";
inline constexpr std::string_view kAppPrefix = "drive:";
inline constexpr std::string_view kNotifyAction = "drive:notify";
// The receivers of an alarm when the console has no administrator.
inline constexpr std::string_view kAllItems = "ALL_ITEMS";

struct DefaultAlarm {
  std::string_view trigger_id;
  std::string_view title;
};
struct RenamedTitle {
  std::string_view trigger_id;
  std::string_view old_title;
};

// One row per trigger the daemon gives every administrator an alarm for.
[[nodiscard]] const std::vector<DefaultAlarm>& DefaultAlarmTitles();
// The default alarm's title of a trigger; "" for a trigger without a default alarm.
[[nodiscard]] std::string_view DefaultTitle(std::string_view trigger_id);
[[nodiscard]] bool IsDefaultTrigger(std::string_view trigger_id);
// Whether a default alarm starts with e-mail on; false for triggers outside the table.
[[nodiscard]] bool EmailOnByDefault(std::string_view trigger_id);
// Catalogue general event name -> the legacy event type that stands for it.
[[nodiscard]] const std::map<std::string_view, std::string_view, std::less<>>& GeneralEventTypes();
// The title of a mail with custom content, by legacy event type; "" when it has none.
[[nodiscard]] std::string EventTypeTitle(std::string_view type);
// The four default titles that changed from "Deleted" to "Removed"; the new title is
// the trigger's default title.
[[nodiscard]] const std::vector<RenamedTitle>& OldDefaultTitles();
// A trigger id read back from an alarm, without a leading "drive:".
[[nodiscard]] std::string TriggerFromAlarmID(std::string_view id);
// "drive:" + the trigger id.
[[nodiscard]] std::string AlarmTriggerID(std::string_view trigger_id);

}  // namespace tavix::alarm
