// Per-user e-mail switches of system events: a master switch and one method set per
// kind of event, with the defaults a user starts with.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/model/basic.h"

namespace tavix::model {

// A set of delivery methods; bit 0 is e-mail.
using NotificationMethodSet = std::int16_t;
struct NotificationMethod {
  bool email = false;
  [[nodiscard]] NotificationMethodSet Set() const { return email ? 1 : 0; }
  [[nodiscard]] static NotificationMethod From(NotificationMethodSet s) { return {(s & 1) != 0}; }
};

// One switch set: its rendering key, its column, whether e-mail is on by default, and
// the event types it is consulted for.
struct NotificationSwitch {
  std::string_view key;
  std::string_view column;
  bool default_on;
  std::vector<std::string_view> event_types;
};
inline constexpr std::size_t kNotificationSwitchCount = 56;
[[nodiscard]] const std::array<NotificationSwitch, kNotificationSwitchCount>& NotificationSwitches();

struct UserNotificationConfig : Basic {
  Uuid user_id{};
  bool enable = false;
  std::array<NotificationMethodSet, kNotificationSwitchCount> sets{};

  // The unsaved row a user without settings starts with.
  [[nodiscard]] static UserNotificationConfig Default(const Uuid& user_id);
  // {"enable", then per switch {"email": bit 0}}.
  [[nodiscard]] boost::json::object ToMap() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const { return ToMap(); }
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToMap(); }
  // The rendering without the switches of hardware the console lacks.
  [[nodiscard]] boost::json::object ToBriefFor(bool has_global_hot_spare, bool has_ssd_cache) const;
  // Event type to its method set.
  [[nodiscard]] std::map<std::string, NotificationMethodSet> ToSysEventMap() const;
  bool operator==(const UserNotificationConfig&) const = default;
};
const tvorm::Table<UserNotificationConfig>& UserNotificationConfigTable();

}  // namespace tavix::model
