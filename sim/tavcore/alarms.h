// The stand-in alarm manager's alarms of the application "drive", kept in the state
// section "alarm" under "alarms": replaced by a reset on the application interface,
// listed, created, changed and deleted per user on the per-user interface with each
// user's push and e-mail choices. Reported events that name an alarm's trigger raise the
// alarm's notify action, posted to the daemon's notify address (while matching is on).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "pellix/http/http.h"
#include "sim/core/state.h"

namespace tavsim::tavcore {

inline constexpr std::string_view kAlarmSection = "alarm";

class AlarmStore {
 public:
  using Answer = std::pair<int, std::string>;
  explicit AlarmStore(tavsim::core::State& state);

  // PUT /api/v1/alarms: the daemon's default set replaces every alarm.
  Answer Reset(const boost::json::value& body);
  // The per-user interface below "/api".
  Answer RoutePerUser(const pellix::http::Request& r, const std::string& body);
  // The user's view of every alarm: ids, titles, triggers, actions, the user's choices.
  boost::json::array AlarmsFor(std::string_view user_id) const;
  // The notify envelopes the reported events raise: for each alarm whose trigger an event
  // names, its id, those events and the receivers of its notify action with their choices.
  boost::json::array Matches(const boost::json::value& events) const;
  // The envelope of one alarm with the given events; nullopt for an unknown alarm.
  std::optional<boost::json::object> Envelope(std::string_view alarm_id, boost::json::array events) const;

 private:
  boost::json::array Alarms() const;
  pellix::Status Store(boost::json::array alarms);
  std::string NewID();
  boost::json::object View(const boost::json::object& alarm, std::string_view user_id) const;

  tavsim::core::State& state_;
  // Changes read, change and write the whole list: one at a time.
  std::mutex mu_;
};

}  // namespace tavsim::tavcore
