#include "brevane/application/event_manager.h"

#include <boost/json.hpp>

namespace brevane::application {

EventBody EventManager::InitialBody(std::string_view name) {
  if (name == kUserChangedEvent) return boost::json::value{{"action", ""}, {"user", boost::json::object()}};
  return std::nullopt;
}

void EventManager::Subscribe(const std::string& name, EventSubscriber subscriber) {
  std::unique_lock lock(mu_);
  auto& subject = subjects_[name];
  if (!subject) subject = pellix::observer::subject::New<EventBody>(InitialBody(name));
  subject->Register(std::move(subscriber));
}

void EventManager::Unsubscribe(const std::string& name, const EventSubscriber& subscriber) {
  std::shared_lock lock(mu_);
  if (auto it = subjects_.find(name); it != subjects_.end()) it->second->Unregister(subscriber);
}

std::shared_ptr<EventSubject> EventManager::Subject(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = subjects_.find(name);
  return it == subjects_.end() ? nullptr : it->second;
}

}  // namespace brevane::application
