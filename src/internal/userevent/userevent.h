// Per-user event lanes. Changes of console users arrive on the framework's "userChanged"
// event; the group service, the ACL service and the user service react to them. The
// dispatcher keeps a fixed number of lanes, each a first-in-first-out queue drained by
// at most one task of the bounded executor at a time: every event goes to the lane its
// user's id hashes to and is handed to every registered handler in turn. So one user's
// events (and the tasks run for that user with Do) never overlap and keep their order,
// while users of different lanes are handled in parallel.
//
//   auto lanes = userevent::New(events, log, 4);
//   lanes->Register("userService", [&](const UserChangedEventBody& e) { ... });
//   lanes->Do(user_id, 30s, [&] { return RepairDrive(user_id); });
//   lanes->Close();  // stops and joins every lane; pending items are dropped
//
// A handler must not call Do for a user of its own lane and wait: the lane is busy with
// the handler itself, so such a wait ends only by its time-out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/model/tavos_user.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace brevane::application {
class EventManager;
}

namespace tavix::userevent {

using model::Uuid;

inline constexpr pellix::Sentinel kDispatcherClosed{"userevent: dispatcher closed", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kTimedOut{"userevent: timed out waiting in the user lane", pellix::Kind::kDeadline};
inline constexpr pellix::Sentinel kTaskPanicked{"userevent: task panicked", pellix::Kind::kInternal};

// Actions of a user change.
inline constexpr std::string_view kActionAdd = "add";
inline constexpr std::string_view kActionUpdate = "update";
inline constexpr std::string_view kActionDelete = "delete";
inline constexpr std::string_view kActionGrantPermission = "grant_permission";
inline constexpr std::string_view kActionRevokePermission = "revoke_permission";

// One user change: the action and the user record as the core service sent it.
struct UserChangedEventBody {
  std::string action;
  boost::json::object user;
  // The record's "id" (not "unique_id"); nil when absent or empty.
  Uuid user_id{};

  // The acting user's id text: "_actor", else "meta", else "user_id" of the record
  // (the first that is a non-empty text); "" when none is.
  [[nodiscard]] std::string ActorID() const;
};

// Decodes an event payload ({"action": ..., "user": {...}}). A payload that is no object,
// or whose "action" is no text, "user" no object or user "id" no UUID, is refused.
[[nodiscard]] pellix::Result<UserChangedEventBody> DecodeEventBody(const boost::json::value& payload);

// The lane of a user id among `lanes`: the nil id goes to lane 0, any other id to its
// 32-bit FNV-1a hash over the 16 bytes modulo the number of lanes.
[[nodiscard]] std::size_t LaneOf(const Uuid& id, std::size_t lanes);

using Handler = std::function<void(const UserChangedEventBody&)>;
using LaneTask = std::function<pellix::Status()>;

// What the user service sees of the dispatcher.
class UserChangedRegistrar {
 public:
  virtual ~UserChangedRegistrar() = default;
  // Runs task in the user's lane and returns its result, or kDispatcherClosed, kTimedOut
  // (the task had not started within `timeout`; a positive timeout only limits the wait
  // for the start, never the run) or kTaskPanicked (the task threw).
  [[nodiscard]] virtual pellix::Status Do(const Uuid& user_id, std::chrono::milliseconds timeout, LaneTask task) = 0;
  // Appends a handler; handlers are called in registration order.
  virtual void Register(std::string name, Handler handler) = 0;
};

class Dispatcher : public UserChangedRegistrar {
 public:
  // Queues an event on its user's lane (what the "userChanged" subscription does).
  virtual void Push(UserChangedEventBody event) = 0;
  // Unsubscribes, stops every lane and waits for the items running now; items still
  // pending are dropped (counted in a warning). Do returns kDispatcherClosed afterwards.
  virtual void Close() = 0;
  // Items waiting in every lane now.
  [[nodiscard]] virtual std::size_t Pending() const = 0;
};

// Starts the lanes (at least 1) and subscribes to "userChanged" on events when given.
[[nodiscard]] std::unique_ptr<Dispatcher> New(brevane::application::EventManager* events, pellix::logger::LoggerPtr log,
                                              int lanes);

}  // namespace tavix::userevent
