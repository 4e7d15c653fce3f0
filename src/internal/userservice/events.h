// What the user service reports to the event center: a legacy event for the older event
// handlers (system log, alarm bridge) and a catalogue message of the activity category,
// handed over together or the catalogue message alone. The event center itself comes
// with the event log; until then the daemon hands the events to a center that logs them.
// No password ever travels in an event: the legacy user records carry none.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/model/sys_event.h"
#include "internal/model/user.h"
#include "pellix/logger/logger.h"

namespace tavix::userservice {

// A legacy event: its type ("userAdded", "adminDeleted", ...) and data.
struct LegacyEvent {
  std::string type;
  boost::json::object data;
  bool operator==(const LegacyEvent&) const = default;
};

// A catalogue message: its name ("UserAddedV1", ...), its data texts, its panel
// references (each {"id": "<uuid>"}) and, for the events that mail, the mail's fields.
struct CatalogueEvent {
  std::string message;
  boost::json::object data;
  boost::json::object panel_data;
  boost::json::object mail_data;
  bool operator==(const CatalogueEvent&) const = default;
};

// The legacy form handed to the event center of an event the legacy builders made.
[[nodiscard]] LegacyEvent FromSysEvent(const model::SysEvent& e);

class EventCenter {
 public:
  virtual ~EventCenter() = default;
  virtual void ProcessAndReportNewEvent(LegacyEvent legacy, CatalogueEvent catalogue) = 0;
  virtual void ReportNewEventOnly(CatalogueEvent catalogue) = 0;
};

// Keeps every event it is given, in order (tests), and logs them when given a logger;
// the daemon, until the event log arrives, only logs them (keep false).
class RecordingEventCenter final : public EventCenter {
 public:
  struct Entry {
    std::optional<LegacyEvent> legacy;
    CatalogueEvent catalogue;
  };
  explicit RecordingEventCenter(pellix::logger::LoggerPtr log = nullptr, bool keep = true)
      : log_(std::move(log)), keep_(keep) {}
  void ProcessAndReportNewEvent(LegacyEvent legacy, CatalogueEvent catalogue) override;
  void ReportNewEventOnly(CatalogueEvent catalogue) override;
  [[nodiscard]] std::vector<Entry> Entries() const;

 private:
  pellix::logger::LoggerPtr log_;
  const bool keep_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// "Host Admin" when the actor is absent or has no name.
inline constexpr std::string_view kHostAdmin = "Host Admin";

// The size text of a quota in gigabytes: a positive quota as "500 GB" / "1.50 TB", any
// other as "the same size as the console".
[[nodiscard]] std::string StorageSizeText(std::int64_t quota_gb);

// The identity form of a user as legacy events carry it: never with a password.
[[nodiscard]] boost::json::object LegacyUser(const model::User& user);

// The events of a created user (from the identity service; actor may be absent).
[[nodiscard]] std::pair<LegacyEvent, CatalogueEvent> UserAddedEvents(const model::User* actor,
                                                                     const model::TavosUser& created,
                                                                     const model::User& user, bool is_admin);
// The events of a removed user.
[[nodiscard]] std::pair<LegacyEvent, CatalogueEvent> UserDeletedEvents(const model::User* actor, const model::User& user,
                                                                       bool is_manager,
                                                                       const pellix::logger::Logger& log);

// The events of a status change (old_status to user.status): none unless one of them is
// "deactivated"; a manager without personal drive gets the catalogue event alone.
struct StatusEvents {
  std::optional<LegacyEvent> first;
  CatalogueEvent second;
};
[[nodiscard]] std::optional<StatusEvents> UserStatusEvents(const model::User* actor, const model::User& user,
                                                           bool is_manager, std::string_view old_status,
                                                           const pellix::logger::Logger& log);

}  // namespace tavix::userservice
