// The console's message box: the user and group changes it pushes to the daemon, and
// the daemon's own events it relays to the console's other applications.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "brevane/pkg/event/broker.h"
#include "brevane/pkg/event/events.h"
#include "pellix/error.h"

namespace brevane::messagebox {

// The events the daemon subscribes to, in subscription order.
inline constexpr std::string_view kUserDelete = "user_delete";
inline constexpr std::string_view kUserGroupAdd = "user_group_add";
inline constexpr std::string_view kUserGroupUpdate = "user_group_update";
inline constexpr std::string_view kUserGroupDelete = "user_group_delete";

// Every outgoing event has this type and namespace.
inline constexpr std::string_view kEventType = "event";
inline constexpr std::string_view kEventNamespace = "common:controller";

// One message of the event websocket: {"type", "namespace", "name", "payload": {"data"}}.
struct Message {
  std::string Type;
  std::string Namespace;
  std::string Name;
  boost::json::value Data;
};
// Fails unless the text is a JSON object of that layout.
[[nodiscard]] pellix::Result<Message> ParseMessage(std::string_view text);

// An event the daemon sends to the message box.
class MessageBoxEvent {
 public:
  MessageBoxEvent(std::string type, std::string ns, std::string name)
      : type_(std::move(type)), namespace_(std::move(ns)), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  void SetData(boost::json::value data) { data_ = std::move(data); }
  // {"type", "namespace", "name", "payload": {"data": ...}}
  boost::json::value Payload() const;

 private:
  std::string type_;
  std::string namespace_;
  std::string name_;
  boost::json::value data_;
};
inline MessageBoxEvent NewEvent(std::string type, std::string ns, std::string name) {
  return MessageBoxEvent(std::move(type), std::move(ns), std::move(name));
}

template <typename T>
using SubscriptionPtr = std::shared_ptr<event::Subscription<T>>;

class Manager {
 public:
  virtual ~Manager() = default;
  // Stops the subscription (subscribers' queues stay open and receive nothing more).
  virtual void Close() = 0;
  // Starts the subscription in the background and returns at once; it retries until
  // Close.
  virtual void Connect() = 0;
  // Relays one event through the console's core service.
  [[nodiscard]] virtual pellix::Status SendEvent(const MessageBoxEvent& event) = 0;
  // Subscriptions may be made before Connect; `size` is the queue's capacity.
  virtual SubscriptionPtr<event::EventUserDelete> SubscribeUserDelete(std::size_t size) = 0;
  virtual SubscriptionPtr<event::EventUserGroupAdd> SubscribeUserGroupAdd(std::size_t size) = 0;
  virtual SubscriptionPtr<event::EventUserGroupDelete> SubscribeUserGroupDelete(std::size_t size) = 0;
  virtual SubscriptionPtr<event::EventUserGroupUpdate> SubscribeUserGroupUpdate(std::size_t size) = 0;
};

}  // namespace brevane::messagebox
