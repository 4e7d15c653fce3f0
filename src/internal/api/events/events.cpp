/*
 * Serves event sessions: a client opens a websocket, learns its session id from the first message,
 * then adds and drops subscriptions over plain HTTP requests that name that id. Channel keeps the
 * table of sessions and the count per user under its own mutex; a Session owns its socket and one
 * manager per event type under another. Managers push events back through Session::Deliver, which
 * queues them on the socket. A session that ends, by a closed socket, a failed write, slowness or
 * Stop, refuses later writes and closes its managers. Ending is idempotent on both levels, so
 * these paths may overlap.
 */
#include "internal/api/events/events.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "brevane/internal/service/http/ws/upgrader/upgrader.h"
#include "brevane/pkg/yspv4/message/event/event.h"
#include "internal/api/bodies.h"
#include "internal/api/events/requests.h"
#include "internal/api/timeformat.h"
#include "pellix/http/http.h"
#include "pellix/http/router/answer.h"
#include "pkg/events/fsevents/fsevents.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::events {
namespace {

namespace json = boost::json;
namespace wss = pellix::websocket::server;

// The largest subscription request read.
constexpr std::size_t kMaxBody = 1 << 20;
// The largest message a client may send (it is dropped anyway).
constexpr std::size_t kReadLimit = 64 << 10;

// The "code" member is left out when `code` is empty.
json::object ErrorPayload(std::string_view message, std::string_view code) {
  json::object o{{"message", message}};
  if (!code.empty()) o["code"] = code;
  return o;
}

}  // namespace

// The type goes in twice, as the type of the event message and as "type" inside its JSON payload,
// beside the caller's own "payload". The bytes are sent as a binary frame.
std::string EncodeMessage(std::string_view message_type, const json::value& payload) {
  auto m = brevane::yspv4::message::event::New(message_type);
  m.SetPayload(json::value(json::object{{"type", message_type}, {"payload", payload}}));
  return m.Bytes();
}

// ---- Session -----------------------------------------------------------------------

Session::Session(std::string id, brevane::auth::User user, std::string time_format,
                 std::shared_ptr<wss::Connection> conn, pellix::logger::LoggerPtr log, Options options)
    : id_(std::move(id)), user_(std::move(user)), time_format_(std::move(time_format)), conn_(std::move(conn)),
      log_(std::move(log)), options_(options),
      ctx_cancel_(pellix::WithCancel(pellix::WithValue(pellix::Context::Background(), brevane::auth::kUserKey, user_))) {}

// Harmless after an earlier End(): the second pass finds ended_ set and returns.
Session::~Session() { End(); }

bool Session::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

// The callers hold mu_ and have seen ended_ unset; this method checks neither.
pellix::Status Session::Write(std::string_view message_type, json::value payload) {
  return conn_->Queue(wss::kBinary, EncodeMessage(message_type, payload), std::chrono::steady_clock::now());
}

// A failed write is just reported here and the session stays open; the caller decides what
// follows, as CreateConnection does by removing the session. Deliver, in contrast, ends the
// session itself.
pellix::Status Session::Send(std::string_view message_type, json::value payload) {
  std::lock_guard lock(mu_);
  if (ended_) return pellix::Fail(kSessionEnded);
  return Write(message_type, std::move(payload));
}

// Writes go out under mu_: nothing is queued after the last message of a session that ends.
bool Session::Deliver(const std::string& subscription_id, const std::string& event_type, json::value payload) {
  // A unique_lock, since DropSlowLocked and EndLocked release it midway. After either call the
  // lock is no longer held, so the method returns at once and touches no guarded state.
  std::unique_lock lock(mu_);
  if (ended_) return false;
  // Tested before the write, so a queue already at kQueueCapacity takes no further event and the
  // session is dropped instead.
  if (conn_->Queued() >= kQueueCapacity) {
    DropSlowLocked(lock);
    return false;
  }
  json::object record{{"subscription_id", subscription_id}, {"event_type", event_type}, {"payload", std::move(payload)}};
  if (auto st = Write("event", std::move(record)); !st) {
    log_->Error("event session {}: write event message failed: {}", id_, st.error());
    EndLocked(lock, true);
    return false;
  }
  // True means the event was queued, not that the client has received it.
  return true;
}

// Ends one event type's stream while the session and its other types go on. The manager calls this
// without holding its own lock, because manager->Close() below takes that lock again in
// BrokerFeed.
void Session::StreamFailed(const std::shared_ptr<Manager>& manager, const std::string& subscription_id,
                           const std::string& event_type, const pellix::Error& err) {
  {
    std::unique_lock lock(mu_);
    if (ended_) return;
    // Taken out so that the client's next Subscribe builds a fresh manager; the failed one would
    // refuse it. The pointer is compared because the table may by then hold a newer manager of the
    // same type, which must stay.
    if (auto it = managers_.find(event_type); it != managers_.end() && it->second == manager) managers_.erase(it);
    log_->Error("Event session got error: {}: [{}] ({}) {}", subscription_id, event_type, "internal_error", err);
    if (auto st = Write("error", ErrorPayload("subscription stream error", "internal_error")); !st) {
      log_->Error("event session {}: write error message failed: {}", id_, st.error());
      EndLocked(lock, true);
    }
  }
  // Called with mu_ released. It is also needed when the error message could not be written: the
  // manager has left the table, so EndLocked did not close it.
  manager->Close();
}

void Session::DropSlow() {
  std::unique_lock lock(mu_);
  DropSlowLocked(lock);
}

void Session::DropSlowLocked(std::unique_lock<std::mutex>& lock) {
  if (ended_) return;
  log_->Warn("event session {} of user {} does not take its messages; dropping it", id_, user_.UniqueID);
  // The error goes after what is queued; the engine's own byte limit may refuse it, and
  // then the socket just closes.
  (void)Write("error", ErrorPayload("slow consumer", "slow_consumer"));
  // Asked for before EndLocked, which is told not to close the socket: closing it there would cut
  // off the queued events and the error message. drop_grace bounds how long a client that reads
  // nothing can hold the connection.
  conn_->CloseWhenWritten(std::chrono::steady_clock::now() + options_.drop_grace);
  EndLocked(lock, false);
}

void Session::End() {
  std::unique_lock lock(mu_);
  EndLocked(lock, true);
}

// Entered with `lock` held. Unless the session had already ended, it returns with the lock
// released, so callers must not rely on mu_ afterwards.
void Session::EndLocked(std::unique_lock<std::mutex>& lock, bool close_socket) {
  if (ended_) return;
  ended_ = true;
  // Moved out under the lock, so exactly one caller closes these managers and it does so without
  // mu_. A manager whose Close() waited for a delivery blocked in Deliver would otherwise
  // deadlock.
  auto managers = std::move(managers_);
  managers_.clear();
  lock.unlock();
  ctx_cancel_.second();
  for (auto& [type, m] : managers) m->Close();
  if (close_socket) conn_->Close();
}

pellix::Result<std::string> Session::Subscribe(const std::map<std::string, NewManager>& managers,
                                               const std::string& event_type, std::string_view condition) {
  std::shared_ptr<Manager> manager;
  {
    std::lock_guard lock(mu_);
    if (ended_) return pellix::Fail(kSessionEnded);
    if (options_.max_subscriptions > 0) {
      // Subscriptions still being made count too, or parallel requests could pass the cap
      // together. With a cap of 3, two held and one under way give 3, and the next is refused. A
      // cap of 0 means no limit.
      std::size_t held = subscribing_;
      for (const auto& [type, m] : managers_) held += m->Subscriptions();
      if (held >= options_.max_subscriptions) {
        return pellix::Fail(pellix::Error(
            kTooManySubscriptions, fmt::format("{} (at most {})", kTooManySubscriptions.text(), options_.max_subscriptions)));
      }
    }
    if (auto it = managers_.find(event_type); it != managers_.end()) {
      manager = it->second;
    } else {
      auto make = managers.find(event_type);
      if (make == managers.end() || !make->second) return pellix::Fail(kInvalidEventType);
      // The maker runs under mu_, so it must not call back into methods of the session that lock.
      // BrokerFeed keeps the session as a weak pointer; a strong one would form a cycle with
      // managers_ until the session ends.
      auto made = make->second(shared_from_this());
      if (!made) return pellix::Fail(pellix::Wrap(std::move(made).error(), "create subscription manager failed"));
      manager = *made;
      managers_[event_type] = manager;
    }
    ++subscribing_;  // counted until the manager holds it (or refused it)
  }
  // Runs without mu_, as a manager may deliver or fail its stream while subscribing. The session
  // can end in between; the manager is then closed, and BrokerFeed for one answers kSessionEnded.
  auto id = manager->Subscribe(condition);
  {
    std::lock_guard lock(mu_);
    // Lowered after the manager has counted the subscription, so for a moment it counts twice. The
    // cap may refuse one request too early but is not exceeded.
    --subscribing_;
  }
  if (!id) return pellix::Fail(pellix::Wrap(std::move(id).error(), "subscribe failed"));
  return id;
}

// An id that no manager holds is a success, so deleting the same subscription twice gives 204 both
// times. The manager stays in the table for later subscriptions of its type.
pellix::Status Session::Unsubscribe(const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto& [type, m] : managers_) {
    if (!m->HasSubscription(id)) continue;
    if (auto st = m->Unsubscribe(id); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "unsubscribe failed"));
  }
  return pellix::Ok();
}

// ---- Channel -----------------------------------------------------------------------

struct Channel::State {
  pellix::logger::LoggerPtr log;
  // Not changed after construction, so it is read without `mu`, as `options` is.
  std::map<std::string, NewManager> managers;
  Options options;
  Aborter errors;

  // Guards sessions, per_user and stopped.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  // Sessions of each user, open or being opened.
  std::map<std::string, std::size_t> per_user;
  bool stopped = false;

  // Counts a session of the user about to open; false when the user holds its most.
  bool Reserve(const std::string& user) {
    std::lock_guard lock(mu);
    std::size_t& n = per_user[user];
    // A refusal leaves no empty entry behind: with a limit of 2 it happens at n = 2 or above,
    // while a new user's entry starts at 0 and passes. A limit of 0 turns the check off.
    if (options.max_sessions_per_user > 0 && n >= options.max_sessions_per_user) return false;
    ++n;
    return true;
  }
  void Unreserve(const std::string& user) {
    std::lock_guard lock(mu);
    UnreserveLocked(user);
  }
  void UnreserveLocked(const std::string& user) {
    if (auto it = per_user.find(user); it != per_user.end() && --it->second == 0) per_user.erase(it);
  }

  State(pellix::logger::LoggerPtr l, std::map<std::string, NewManager> m, Options o)
      : log(l), managers(std::move(m)), options(o), errors(l) {}

  // May be called more than once for an id, from on_end and from a failed opening. The one call
  // that finds the entry gives the user's place back, so it is not returned twice.
  void Remove(const std::string& id) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(id);
      if (it == sessions.end()) return;
      s = std::move(it->second);
      sessions.erase(it);
      UnreserveLocked(s->User().UniqueID);
    }
    // Outside `mu`, since ending closes managers and the socket, and on_end leads back into
    // Remove, which locks it.
    s->End();
  }
};

Channel::Channel(pellix::logger::LoggerPtr log, std::map<std::string, NewManager> managers, Options options)
    : state_(std::make_shared<State>(log, std::move(managers), options)), upgrader_({.read_limit = kReadLimit, .log = log}) {}

Channel::~Channel() { Stop(); }

// Setting `stopped` and emptying the table happen under one lock, so a connection being opened is
// either in the swapped map or sees the flag before it is added. A second call finds nothing to
// end.
void Channel::Stop() {
  std::map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    sessions.swap(state_->sessions);
    for (const auto& [id, s] : sessions) state_->UnreserveLocked(s->User().UniqueID);
  }
  for (auto& [id, s] : sessions) s->End();
}

std::size_t Channel::Sessions() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions.size();
}

// The handlers capture `this`, so the channel must outlive whatever calls them.
Handlers Channel::Routes() {
  return {
      {{"events", "CreateConnection"}, [this](tree::Context& c) { CreateConnection(c); }},
      {{"events", "CreateSubscription"}, [this](tree::Context& c) { CreateSubscription(c); }},
      {{"events", "DeleteSubscription"}, [this](tree::Context& c) { DeleteSubscription(c); }},
  };
}

void Channel::CreateConnection(tree::Context& c) {
  auto& st = *state_;
  // Logs the refusal and nothing more; the answer has been written by the time it is called.
  const auto refused = [&](int status, const pellix::Error& why) {
    st.log->Error("Websocket upgrade failed ({})'[{}] {}': {}", status, c.Req.method, c.Req.target, why);
  };
  if (!brevane::service::http::ws::upgrader::CheckOrigin(c.Req)) {
    c.Resp.Header().Set("Sec-Websocket-Version", "13");
    pellix::http::PlainError(c.Resp, 403, pellix::http::StatusText(403));
    return refused(403, pellix::Error("websocket: request origin not allowed"));
  }
  {
    std::lock_guard lock(st.mu);
    if (st.stopped) {
      pellix::http::PlainError(c.Resp, 503, pellix::http::StatusText(503));
      return refused(503, pellix::Error("the event channel is stopped"));
    }
  }
  const auto user = brevane::service::http::auth::tavos::UserOf(c.Req);
  const std::string time_format = TimeFormatOf(c.Req);
  // Reserved before the upgrade, so that connections opening at the same time count against the
  // limit. From here on each early exit must give the place back, through Unreserve,
  // UnreserveLocked or Remove.
  if (!st.Reserve(user.UniqueID)) {
    c.Resp.Header().Set("Sec-Websocket-Version", "13");
    pellix::http::PlainError(c.Resp, 429, pellix::http::StatusText(429));
    return refused(429, pellix::Errorf("user {} holds {} event sessions, the most it may", user.UniqueID,
                                       st.options.max_sessions_per_user));
  }
  auto conn = brevane::service::http::ws::upgrader::Upgrade(upgrader_, c.Resp, c.Req);
  if (!conn) {
    st.Unreserve(user.UniqueID);
    return refused(c.Resp.StatusCode(), conn.error());
  }
  std::shared_ptr<wss::Connection> shared(std::move(*conn));

  const std::string id = tvorm::ToString(tvorm::NewUuid());
  auto session = std::make_shared<Session>(id, user, time_format, shared, st.log, st.options);
  {
    std::lock_guard lock(st.mu);
    // Checked again because Stop may have run during the upgrade. It ends the sessions it finds in
    // the table, and this one was not there yet, so its place and its socket are released here.
    if (st.stopped) {
      st.UnreserveLocked(user.UniqueID);
      return session->End();
    }
    st.sessions[id] = session;
  }
  // Sent after the session is in the table, so a client may subscribe as soon as it reads the id.
  // on_end is not installed yet, so a failure has to remove the session by hand.
  if (auto sent = session->Send("session_created", json::object{{"sessionId", id}}); !sent) {
    st.log->Error("Send session created message failed [{}] {}: {}", c.Req.method, c.Req.target, sent.error());
    return st.Remove(id);
  }
  wss::Connection::Events events;
  events.on_message = [log = st.log](wss::Message m, std::function<void()> resume) {
    log->Info("Received unexpected message: {}", m.data);
    resume();
  };
  // A weak pointer, because the state owns the session, which owns the connection holding this
  // callback; a strong one would close the cycle. It also lets the callback run after the channel
  // is gone.
  events.on_end = [weak = std::weak_ptr<State>(state_), id](const pellix::Error& why) {
    auto s = weak.lock();
    if (!s) return;
    s->log->Info("event session {} ended: {}", id, why);
    s->Remove(id);
  };
  if (!shared->Start(std::move(events), st.options.ping_interval, st.options.ping_write_timeout, st.options.pong_wait)) {
    st.log->Error("event session {}: the connection cannot run on the I/O loop", id);
    st.Remove(id);
  }
}

// On nullptr the 404 has already been written, and the caller just returns.
std::shared_ptr<Session> Channel::MustGetSession(tree::Context& c) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->sessions.find(c.Param("sessionId")); it != state_->sessions.end()) s = it->second;
  }
  // Another user's session is answered as one that does not exist.
  if (s && s->User().UniqueID == brevane::service::http::auth::tavos::UserOf(c.Req).UniqueID) return s;
  state_->errors.AbortWithError(c, 404, "session not found", nullptr);
  return nullptr;
}

void Channel::CreateSubscription(tree::Context& c) {
  auto session = MustGetSession(c);
  if (!session) return;
  auto body = c.Req.ReadAll(kMaxBody);
  json::error_code ec;
  json::value v = body ? json::parse(*body, ec) : json::value();
  if (!body || ec || !v.is_object()) {
    // The cause is the read error, else the parser's message, else the wrong kind: a body of [1]
    // parses well but is refused as "not an object".
    pellix::Error cause = body ? pellix::Error(ec ? ec.message() : "not an object") : body.error();
    return state_->errors.AbortWithError(c, 400, "invalid payload", &cause);
  }
  SubscriptionReq req;
  try {
    ReadMembers(brevane::jsonwire::Reader(v), req);
  } catch (const std::invalid_argument&) {
    // Only "type" can be of the wrong kind: "condition" is any value.
    pellix::Error cause("\"type\" is not a string");
    return state_->errors.AbortWithError(c, 400, "invalid payload", &cause);
  }
  // A missing "type" becomes an empty string, looked up like any other type. The condition is
  // handed on as JSON text for the manager to interpret; BrokerFeed ignores it.
  auto id = session->Subscribe(state_->managers, req.type.value_or(""), json::serialize(req.condition));
  if (!id) {
    // A session at its cap is told so, as a user at the cap of sessions is (429).
    if (pellix::Is(id.error(), kTooManySubscriptions)) {
      return state_->errors.AbortWithError(c, 429, id.error().message(), &id.error());
    }
    // The client's mistakes (an unknown type, a bad condition, a drive it may not view, a
    // folder that is not there or is no folder, one watched twice) answer 4xx; a host out
    // of file-system watches 503; anything else is the daemon's failure.
    int status = pellix::http::StatusForError(id.error());
    // Comes before the two file-system cases, whose 409 and 503 it must not overwrite. The cause
    // goes along with the status, so the aborter can still turn a 500 into 503 when a service is
    // away.
    if (status != 400 && status != 403 && status != 404 && status != 409) status = 500;
    if (pellix::Is(id.error(), ::tavix::events::fsevents::kDuplicatedWatchPath)) status = 409;
    if (pellix::Is(id.error(), ::tavix::events::fsevents::kWatchLimit)) status = 503;
    return state_->errors.AbortWithError(c, status, "subscribe failed", &id.error());
  }
  c.JSON(200, pellix::http::router::ToAnswer(SubscriptionAnswer{*id}));
}

void Channel::DeleteSubscription(tree::Context& c) {
  auto session = MustGetSession(c);
  if (!session) return;
  if (auto st = session->Unsubscribe(c.Param("subscriptionId")); !st) {
    return state_->errors.AbortWithError(c, 500, "unsubscribe failed", &st.error());
  }
  c.Resp.WriteHeader(204);
}

}  // namespace tavix::api::events
