// Realtime notifications: a kind records what a manager reports, its Events work out the
// recipients and bodies when asked (reads happen then, not when the kind is made), and
// the notification manager turns each event into one event message for the connected
// web clients of its recipients (manager.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/notification/event/event.h"
#include "pellix/logger/logger.h"

namespace tavix::notification {

class Notification {
 public:
  virtual ~Notification() = default;
  // The events the notification stands for; called once per notification.
  [[nodiscard]] virtual std::vector<event::Event> Events() = 0;
};
using NotificationPtr = std::unique_ptr<Notification>;

// The events of one notification as they are built.
class Base {
 public:
  explicit Base(pellix::logger::LoggerPtr log) : log_(std::move(log)) {}
  // Appends an event; repeated recipients are dropped, the first of each kept.
  void AddEvent(std::string name, bool to_all, std::vector<std::string> to, boost::json::value body);
  [[nodiscard]] const pellix::logger::LoggerPtr& Log() const { return log_; }
  [[nodiscard]] std::vector<event::Event> Take() { return std::move(events_); }

 private:
  pellix::logger::LoggerPtr log_;
  std::vector<event::Event> events_;
};

// A notification whose events `fill` adds to its base when they are asked for.
class Deferred final : public Notification {
 public:
  Deferred(pellix::logger::LoggerPtr log, std::function<void(Base&)> fill) : base_(std::move(log)), fill_(std::move(fill)) {}
  std::vector<event::Event> Events() override {
    if (fill_) fill_(base_);
    return base_.Take();
  }

 private:
  Base base_;
  std::function<void(Base&)> fill_;
};

inline NotificationPtr Defer(const pellix::logger::LoggerPtr& log, std::function<void(Base&)> fill) {
  return std::make_unique<Deferred>(log, std::move(fill));
}

}  // namespace tavix::notification
