// The event channel of web clients. A client opens one websocket at
// GET /api/v2/events/ws; the first message names its session. The client then adds and
// drops subscriptions with POST /api/v2/events/sessions/:sessionId/subscriptions
// ({"type", "condition"} → {"subscriptionId"}) and DELETE .../subscriptions/:id, and every
// event of its subscriptions comes over the socket. Each message is one segmented event
// message named after its type, whose JSON body is {"type", "payload"}:
//
//   "session_created"  {"sessionId"}                                   once, first
//   "event"            {"subscription_id", "event_type", "payload"}    per event
//   "error"            {"message", "code"}                             a stream that failed
//
// What the client sends is logged and dropped. Event types come from providers: one
// Manager per session and type serves every subscription of that type.
//
// Sessions run on the websocket engine's I/O thread and on the providers' shared
// workers: an open session holds no thread. A session belongs to the user who opened it;
// to anyone else it does not exist (404). A user opens at most
// Options::max_sessions_per_user sessions (one more upgrade is answered 429) and a
// session holds at most Options::max_subscriptions subscriptions (one more is answered
// 429 with kTooManySubscriptions' text and the cap); a subscription the client got wrong
// (an unknown type, a bad condition, a drive it may not view, a folder that is not there
// or is no folder, one it holds already) is answered 4xx "subscribe failed", a host out of
// file-system watches 503, any other failure 500. A client's close frame ends its session
// at once. A client with more than kQueueCapacity messages
// not yet written gets one "error" message ("slow consumer") and is disconnected once it
// is written, or after Options::drop_grace.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/errors.h"
#include "internal/api/register.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/websocket/server/server.h"
#include "pellix/websocket/server/upgrader.h"

namespace tavix::api::events {

// Messages a client may leave unread before it is dropped.
inline constexpr std::size_t kQueueCapacity = 100;

inline constexpr pellix::Sentinel kInvalidEventType{"invalid event type", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kSessionEnded{"session ended"};
// A session holds as many subscriptions as it may (Options::max_subscriptions).
inline constexpr pellix::Sentinel kTooManySubscriptions{"too many subscriptions in this session", pellix::Kind::kTooMany};

// The one stream of one event type within one session. Calls may come from any thread.
class Manager {
 public:
  virtual ~Manager() = default;
  // Adds a subscription with its condition (raw JSON); the manager chooses the id.
  [[nodiscard]] virtual pellix::Result<std::string> Subscribe(std::string_view condition) = 0;
  // Drops a subscription; an id the manager does not hold is no failure.
  [[nodiscard]] virtual pellix::Status Unsubscribe(const std::string& id) = 0;
  virtual bool HasSubscription(const std::string& id) const = 0;
  // Subscriptions held now.
  virtual std::size_t Subscriptions() const = 0;
  // Ends every subscription of the manager; nothing is delivered afterwards.
  virtual void Close() = 0;
};

class Session;
// Makes the manager of one event type for a session (on its first subscription of the type).
using NewManager = std::function<pellix::Result<std::shared_ptr<Manager>>(const std::shared_ptr<Session>&)>;

// Required: none (tuning values, each with its default).
struct Options {
  std::chrono::milliseconds ping_interval{10'000};
  std::chrono::milliseconds ping_write_timeout{3'000};
  std::chrono::milliseconds pong_wait{15'000};
  // How long a dropped client has to read its last messages before its socket closes.
  std::chrono::milliseconds drop_grace{5'000};
  // Subscriptions one session may hold, and sessions one user may hold open: each
  // subscription of a folder can cost a watch of the kernel, whose number is shared by
  // every service of the host. A web client needs a few of each.
  std::size_t max_subscriptions = 256;
  std::size_t max_sessions_per_user = 32;
};

// One open websocket and its subscriptions.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::string id, brevane::auth::User user, std::string time_format,
          std::shared_ptr<pellix::websocket::server::Connection> conn, pellix::logger::LoggerPtr log, Options options);
  ~Session();

  const std::string& ID() const { return id_; }
  // The user who opened the session; its subscriptions act as this user.
  const brevane::auth::User& User() const { return user_; }
  // Carries the user; cancelled when the session ends.
  const pellix::Context& Context() const { return ctx_; }
  // "X-Time-Format" of the upgrade request, for times inside payloads.
  const std::string& TimeFormat() const { return time_format_; }

  // Sends one event of a subscription. False once the session has ended, or when it
  // ends now because the client does not keep up.
  bool Deliver(const std::string& subscription_id, const std::string& event_type, boost::json::value payload);
  // A manager's stream failed: the client gets one "error" message ("subscription
  // stream error", "internal_error") and the manager is closed and forgotten.
  void StreamFailed(const std::shared_ptr<Manager>& manager, const std::string& subscription_id,
                    const std::string& event_type, const pellix::Error& err);
  // Drops a client that does not take its messages: one "error" message ("slow
  // consumer"), then the socket closes once it is written (bounded by the grace).
  void DropSlow();

  // The manager of the type (made on first use from `managers`) adds the subscription.
  [[nodiscard]] pellix::Result<std::string> Subscribe(const std::map<std::string, NewManager>& managers,
                                                      const std::string& event_type, std::string_view condition);
  // Drops the subscription from whichever manager holds it; an unknown id is no failure.
  [[nodiscard]] pellix::Status Unsubscribe(const std::string& id);

  // Ends the session: every manager closed, the context cancelled, the socket closed.
  void End();
  bool Ended() const;

  // Writes one message of the channel (for "session_created").
  [[nodiscard]] pellix::Status Send(std::string_view message_type, boost::json::value payload);

 private:
  // Under mu_.
  void EndLocked(std::unique_lock<std::mutex>& lock, bool close_socket);
  void DropSlowLocked(std::unique_lock<std::mutex>& lock);
  [[nodiscard]] pellix::Status Write(std::string_view message_type, boost::json::value payload);

  const std::string id_;
  const brevane::auth::User user_;
  const std::string time_format_;
  const std::shared_ptr<pellix::websocket::server::Connection> conn_;
  const pellix::logger::LoggerPtr log_;
  const Options options_;
  const std::pair<pellix::Context, pellix::CancelFunc> ctx_cancel_;
  const pellix::Context& ctx_ = ctx_cancel_.first;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Manager>> managers_;  // by event type
  std::size_t subscribing_ = 0;  // Subscribe calls past the count, not yet back
  bool ended_ = false;
};

// The message as written on the socket: a segmented event message named message_type
// whose body is {"type": message_type, "payload": payload}.
std::string EncodeMessage(std::string_view message_type, const boost::json::value& payload);

// The channel: its sessions and its three routes. Stop the providers (their tasks may
// hold sessions) before the channel is destroyed.
class Channel {
 public:
  Channel(pellix::logger::LoggerPtr log, std::map<std::string, NewManager> managers, Options options = {});
  // Stop().
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The handlers of the route table's "events" family.
  [[nodiscard]] Handlers Routes();
  // Ends every session; later connections are refused.
  void Stop();
  // Open sessions.
  std::size_t Sessions() const;

 private:
  struct State;
  void CreateConnection(tree::Context& c);
  void CreateSubscription(tree::Context& c);
  void DeleteSubscription(tree::Context& c);
  // The session of the route's "sessionId" when the caller opened it; else answers 404.
  std::shared_ptr<Session> MustGetSession(tree::Context& c);

  std::shared_ptr<State> state_;
  // Destroyed first: the connections it runs end while the state they report to lives.
  pellix::websocket::server::Upgrader upgrader_;
};

}  // namespace tavix::api::events
