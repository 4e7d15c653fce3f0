// The client of the console alarm manager's per-user interface: each user's alarms of
// the application "drive", and that user's push and e-mail choices on an alarm. On it
// rest the upkeep of the administrators' default alarms at start (alarms for triggers
// added since, removal of alarms left without triggers, the one-time title rename) and
// the default e-mail choices of a user who is created or made a manager.
//
//   UserDefaultSettingHandler h({.base_url = "http://localhost:11011/api", .log = log});
//   PX_TRY(h.PatchUserDefaultSetting(user_id));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/alarm/alarm.h"
#include "pellix/logger/logger.h"
#include "pellix/restclient/restclient.h"

namespace tavix::alarm {

inline constexpr std::string_view kDefaultUserAPIAddress = "http://localhost:11011/api";

// Required: none (each member says what its absence means).
struct UserAPIOptions {
  std::string base_url = std::string(kDefaultUserAPIAddress);  // "alarm.userAPIAddress"
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  pellix::logger::LoggerPtr log;  // null: nothing is logged
  // The trigger ids this console's hardware filters remove (never given default alarms);
  // empty: hardware that filters none.
  std::function<std::set<std::string>()> filtered_triggers;
  // In place of the network (tests and fuzz targets); unset: the network.
  pellix::restclient::Transport transport;
};

class UserDefaultSettingHandler final : public UserAlarms {
 public:
  explicit UserDefaultSettingHandler(UserAPIOptions options);

  // Sets the user's push off and e-mail to its default on every default alarm that does
  // not name the user yet; at most four requests run at once.
  [[nodiscard]] pellix::Status PatchUserDefaultSetting(const std::string& user_id);
  pellix::Status PatchNewEventsEmailSetting(const std::string& user_id) override;
  pellix::Status DeleteUnsupportedEvents(const std::string& user_id) override;
  pellix::Status ReplaceDeleteWithRemove(const std::vector<std::string>& admin_ids) override;

  // The user's alarms as the console lists them.
  [[nodiscard]] pellix::Result<boost::json::array> ListAlarms(const std::string& user_id) const;

 private:
  [[nodiscard]] pellix::Result<pellix::restclient::Response> Do(const std::string& user_id,
                                                                pellix::restclient::Request req) const;
  [[nodiscard]] pellix::Status SetPreferences(const std::string& user_id, const std::string& alarm_id, bool push,
                                              bool email, std::string_view what) const;
  [[nodiscard]] pellix::Status CreateDefaultAlarm(const std::string& user_id, const std::string& trigger_id) const;

  UserAPIOptions opt_;
  pellix::restclient::Client client_;
};

// What the per-user list's readers take from an alarm list: the trigger ids of every
// alarm, the default-shaped alarms that do not name the user (trigger -> alarm id, the
// earliest created per trigger), and the user's alarms without triggers (id -> title).
[[nodiscard]] std::set<std::string> AllTriggerIDs(const boost::json::array& alarms);
[[nodiscard]] std::map<std::string, std::string> DefaultAlarmsWithoutUser(const boost::json::array& alarms,
                                                                          const std::string& user_id);
[[nodiscard]] std::map<std::string, std::string> TriggerlessAlarms(const boost::json::array& alarms,
                                                                   const std::string& user_id);
// Decodes a list answer; anything but a list of objects fails.
[[nodiscard]] pellix::Result<boost::json::array> ParseAlarmList(std::string_view body);

}  // namespace tavix::alarm
