// Named framework events: one observable value per event name. Managers subscribe
// by name; the core-service client publishes each event it receives on the subject
// of that name. A subject notifies only when a body differs from the last one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/json/value.hpp>

#include "pellix/observer/subject/subject.h"
#include "pellix/observer/subscriber/subscriber.h"

namespace brevane::application {

// An event's body; no value before the first event of a name.
using EventBody = std::optional<boost::json::value>;
using EventSubject = pellix::observer::subject::Subject<EventBody>;
using EventSubscriber = pellix::observer::subscriber::SubscriberPtr<EventBody>;

inline constexpr std::string_view kUserChangedEvent = "userChanged";

class EventManager {
 public:
  // Registers the subscriber on the subject of the name, creating the subject (with
  // the name's initial body) when it does not exist yet.
  void Subscribe(const std::string& name, EventSubscriber subscriber);
  // Unregisters the subscriber; the subject stays.
  void Unsubscribe(const std::string& name, const EventSubscriber& subscriber);
  // The subject of the name, or null when nobody has subscribed to it yet.
  std::shared_ptr<EventSubject> Subject(const std::string& name) const;

  // The body a subject of that name starts with: "userChanged" starts with an empty
  // user change, every other name with no value.
  static EventBody InitialBody(std::string_view name);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<EventSubject>, std::less<>> subjects_;
};

}  // namespace brevane::application
