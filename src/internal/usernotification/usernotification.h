// The alarm bridge: every legacy event reported to the event center becomes an alarm
// event for the console's alarm manager, with repeats of a few storage failures dropped
// within a window; stored catalogue events that carry a mail become mail alarm events;
// and each user's e-mail notification settings are read (with defaults) and replaced.
//
// The throttle table lives in memory only and is pruned by a 12-hourly cleaner task.
// A send that fails takes back the throttle entries it wrote, so the next equal event
// reaches the console instead of being silenced for the rest of its window.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/model/notification.h"
#include "internal/model/sys_event.h"
#include "internal/sysevent/center.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/executor/timer.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace google::protobuf {
class Message;
}

namespace tavix::usernotification {

// Carries a list of alarm events to the console's alarm manager.
class AlarmEventSender {
 public:
  virtual ~AlarmEventSender() = default;
  [[nodiscard]] virtual pellix::Status SendEvent(const pellix::Context& ctx, const boost::json::value& payload) = 0;
};

// The two settings operations, for the notification-settings routes.
class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  // The stored settings, or the unsaved defaults when the user has none.
  [[nodiscard]] virtual pellix::Result<model::UserNotificationConfig> GetNotificationConfig(
      const pellix::Context& ctx, const model::Uuid& user_id) = 0;
  // Replaces the user's stored settings in one transaction.
  [[nodiscard]] virtual pellix::Status UpdateNotificationConfig(const pellix::Context& ctx,
                                                                model::UserNotificationConfig config) = 0;
};

// How long an equal event of a throttled type is dropped after one has passed; nullopt
// for types that are never throttled.
[[nodiscard]] std::optional<pellix::clock::Duration> ThrottleWindow(std::string_view type);

// The throttle key of an event: an MD5 digest (a fingerprint, not a security use) of the
// type name and the parameters in sorted order, sub-parameters sorted by id then text.
[[nodiscard]] std::string ThrottleKey(std::string_view type, const model::SysEventData& data);

// The mail data of a catalogue event as the console expects it: an object keyed by the
// proto field names (snake case) with empty fields left out; null for no message.
[[nodiscard]] pellix::Result<boost::json::value> MailDataJSON(const google::protobuf::Message* mail_data);

// Required: db, alarms (Check, when the manager is made).
struct Options {
  // The users' notification settings.
  std::shared_ptr<pellix::database::Service> db;
  // The console's alarm manager: where the events go.
  std::shared_ptr<AlarmEventSender> alarms;
  pellix::logger::LoggerPtr log;          // "userNotifManager"; nothing logged when null
  pellix::clock::Clock* clock = nullptr;  // the throttle windows; the system clock when null
  pellix::clock::Duration clean_period = std::chrono::hours(12);
  pellix::clock::Duration keep = std::chrono::hours(24);  // entries older than this are pruned

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("usernotification::Options", {PX_MEMBER(db), PX_MEMBER(alarms)});
  }
};

class Manager final : public sysevent::EventHandler, public ConfigManager {
 public:
  explicit Manager(Options options);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The event center's handler: failures are logged, never returned.
  void HandleEvents(std::vector<model::SysEvent> events) override;
  // Sends the events not throttled (possibly none) in one request.
  [[nodiscard]] pellix::Status TriggerAlarm(const pellix::Context& ctx, const std::vector<model::SysEvent>& events);
  // One mail alarm event; "data" is null when mail_data is nullopt. Never throttled.
  [[nodiscard]] pellix::Status SendEventMail(const pellix::Context& ctx, std::string_view alarm_id,
                                             std::string_view template_name, std::optional<boost::json::value> mail_data);

  pellix::Result<model::UserNotificationConfig> GetNotificationConfig(const pellix::Context& ctx,
                                                                      const model::Uuid& user_id) override;
  pellix::Status UpdateNotificationConfig(const pellix::Context& ctx, model::UserNotificationConfig config) override;

  // The cleaner task; StopCleaner ends and joins it (and does nothing when none runs).
  void StartCleaner();
  void StopCleaner();
  // One cleaner pass: drops entries stored more than `keep` ago.
  void PruneThrottle();
  [[nodiscard]] std::size_t ThrottleEntries() const;

 private:
  // True when the event is to be dropped; otherwise its key is stored (and returned
  // through `stored` so a failed send can take it back).
  bool ShouldThrottle(const model::SysEvent& event, std::optional<std::pair<std::string, pellix::clock::TimePoint>>& stored);

  Options opt_;
  pellix::clock::Clock& clock_;
  mutable std::mutex throttle_mu_;
  std::map<std::string, pellix::clock::TimePoint> throttle_;
  std::mutex cleaner_mu_;
  pellix::executor::Ticker cleaner_;
};

}  // namespace tavix::usernotification
