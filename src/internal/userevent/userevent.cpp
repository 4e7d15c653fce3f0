/*
 * Each event or task is queued on the lane its user id hashes to, and a lane's first item
 * schedules one drain on a shared pool, which runs items until the lane is empty. Events arrive by
 * direct push or from a subscription that decodes them first; a Do caller queues a closure and
 * blocks on a shared waiter until it finishes, times out or the dispatcher closes. Lane queues,
 * handlers and waiters have separate locks, and no handler or task runs with one of them held.
 * Closing sets a flag first, then wakes the waiters, then stops the drains.
 */
#include "internal/userevent/userevent.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "brevane/application/event_manager.h"
#include "pellix/executor/executor.h"
#include "pkg/tvorm/codec.h"

namespace tavix::userevent {

namespace json = boost::json;

// Keys are tried in order, and a value that is missing, no text or empty passes the turn to the
// next. With "_actor" empty, "meta" the number 5 and "user_id" "u1", the result is "u1".
std::string UserChangedEventBody::ActorID() const {
  for (std::string_view key : {"_actor", "meta", "user_id"}) {
    if (const auto* v = user.if_contains(key); v != nullptr && v->is_string() && !v->as_string().empty()) {
      return std::string(v->as_string());
    }
  }
  return "";
}

// A null "action" or "user" counts as absent, so an empty object decodes to an empty action, an
// empty record and the nil id.
pellix::Result<UserChangedEventBody> DecodeEventBody(const json::value& payload) {
  if (!payload.is_object()) return pellix::Failf("event body is no object");
  const json::object& o = payload.as_object();
  UserChangedEventBody body;
  if (const auto* a = o.if_contains("action"); a != nullptr && !a->is_null()) {
    if (!a->is_string()) return pellix::Failf("event action is no text");
    body.action = std::string(a->as_string());
  }
  if (const auto* u = o.if_contains("user"); u != nullptr && !u->is_null()) {
    if (!u->is_object()) return pellix::Failf("event user is no object");
    body.user = u->as_object();
  }
  // This needs no check for a missing user, since body.user is then an empty object. An empty id
  // text leaves user_id nil, which puts the event on lane 0.
  if (const auto* id = body.user.if_contains("id"); id != nullptr && !id->is_null()) {
    if (!id->is_string()) return pellix::Failf("event user id is no text");
    if (!id->as_string().empty()) {
      auto parsed = tvorm::ParseUuid(std::string_view(id->as_string()));
      if (!parsed) return pellix::Fail(pellix::Wrap(parsed.error(), "event user id"));
      body.user_id = *parsed;
    }
  }
  return body;
}

// Returning early for lanes of 0 or 1 also keeps the modulo from dividing by zero. The unsigned
// product wraps at 32 bits, as the hash requires, and the XOR must come before the multiplication:
// swapping them would move users to other lanes. A hash of 3305086322 over 7 lanes gives 6.
std::size_t LaneOf(const Uuid& id, std::size_t lanes) {
  if (lanes <= 1 || id.is_nil()) return 0;
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : id.data) {
    h ^= b;
    h *= 16777619u;
  }
  return h % static_cast<std::uint32_t>(lanes);
}

namespace {

// Where a Do task stands: queued, running, or given up by its caller.
enum TaskState : int { kWaiting = 0, kStarted = 1, kAbandoned = 2 };

// The meeting point of a Do caller and its task.
struct Waiter {
  // Guards result and closed. The state is atomic because the task claims it without this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<pellix::Status> result;
  bool closed = false;
  std::atomic<int> state{kWaiting};
};

// Holds either an event or a task, so both share one queue and keep their order relative to each
// other.
struct Item {
  std::optional<UserChangedEventBody> event;
  std::function<void()> task;  // present: run instead of delivering an event
};

struct Lane {
  std::mutex mu;
  std::deque<Item> pending;
  bool scheduled = false;  // a drain task is queued or running
};

struct NamedHandler {
  std::string name;
  Handler fn;
};

// The dispatcher's state, shared with its subscription so that a late notification
// never reaches freed memory.
class Core {
 public:
  // The pool takes log_, not the moved-from parameter, so log_ must stay declared before it. One
  // worker per lane lets every lane drain at once, even if each is blocked in a handler.
  Core(pellix::logger::LoggerPtr log, std::size_t lanes)
      : log_(log ? std::move(log) : pellix::logger::Discard()),
        lanes_(lanes),
        pool_(pellix::executor::PoolOptions{.name = "userChanged", .workers = lanes, .max_queued = lanes, .logger = log_}),
        group_(pool_) {}

  // Only the push that finds the lane unscheduled starts a drain; later ones just append, which
  // keeps a lane's items from overlapping. The warning comes at lengths 500, 1000 and so on, not
  // on each push beyond the first 500.
  void Push(std::size_t lane_index, Item item) {
    Lane& lane = lanes_[lane_index];
    std::size_t length = 0;
    bool schedule = false;
    {
      std::lock_guard lock(lane.mu);
      // Read under the lane lock, as Drain does, so an item that arrives after the close began is
      // discarded and not counted as pending.
      if (closed_.load()) return;
      lane.pending.push_back(std::move(item));
      length = lane.pending.size();
      if (!lane.scheduled) lane.scheduled = schedule = true;
    }
    if (length % 500 == 0) log_->Warn("userevent: lane {} has {} pending events", lane_index, length);
    if (!schedule) return;
    // The group is stopped and joined before the core can go, so `this` outlives the task.
    if (auto st = group_.Go([this, lane_index](const pellix::Context& ctx) { Drain(ctx, lane_index); }); !st) {
      // Only after Close: the items stay pending and are counted there.
      std::lock_guard lock(lane.mu);
      lane.scheduled = false;
    }
  }

  void Drain(const pellix::Context& ctx, std::size_t lane_index) {
    Lane& lane = lanes_[lane_index];
    for (;;) {
      Item item;
      {
        std::lock_guard lock(lane.mu);
        // Once a close has begun no item is taken: the close drops what is pending,
        // whether or not it has reached the group's stop yet.
        if (ctx.Done() || closed_.load() || lane.pending.empty()) {
          // Cleared under the same lock that saw the queue empty. Otherwise a push in between
          // could see a scheduled drain that is about to return, and its item would be left
          // waiting.
          lane.scheduled = false;
          return;
        }
        item = std::move(lane.pending.front());
        lane.pending.pop_front();
      }
      if (item.task) {
        item.task();
      } else if (item.event) {
        Deliver(*item.event);
      }
    }
  }

  void Deliver(const UserChangedEventBody& event) {
    std::vector<NamedHandler> handlers;
    {
      std::shared_lock lock(handlers_mu_);
      // The copy lets handlers run without the lock, so one of them may call Register. A handler
      // added meanwhile gets the next event, not this one.
      handlers = handlers_;
    }
    for (const auto& h : handlers) {
      UserChangedEventBody copy = event;
      try {
        h.fn(copy);
      } catch (const std::exception& e) {
        log_->Error("userevent: handler {} panicked for user {}: {}", h.name, tvorm::ToString(event.user_id), e.what());
      } catch (...) {
        log_->Error("userevent: handler {} panicked for user {}: {}", h.name, tvorm::ToString(event.user_id),
                    "unknown exception");
      }
    }
  }

  void Register(std::string name, Handler fn) {
    std::unique_lock lock(handlers_mu_);
    handlers_.push_back({std::move(name), std::move(fn)});
  }

  pellix::Status Do(const Uuid& user_id, std::chrono::milliseconds timeout, LaneTask task) {
    if (closed_.load()) return pellix::Fail(kDispatcherClosed);
    auto w = std::make_shared<Waiter>();
    {
      std::lock_guard lock(waiters_mu_);
      // Checked again under the lock: Close sets the flag before it takes this lock, so a waiter
      // is either refused here or found in the list and woken.
      if (closed_.load()) return pellix::Fail(kDispatcherClosed);
      waiters_.push_back(w);
    }
    // Takes the waiter off the list on every return path. It is declared before the lock on w->mu
    // and so runs after that lock is released; Close takes waiters_mu_ first and w->mu second, and
    // the reverse order here could deadlock.
    struct Unlist {
      Core* core;
      std::shared_ptr<Waiter> w;
      ~Unlist() {
        std::lock_guard lock(core->waiters_mu_);
        core->waiters_.remove(w);
      }
    } unlist{this, w};

    auto log = log_;
    Item item;
    // The closure shares ownership of the waiter, because a caller that timed out is gone before
    // the lane reaches the item.
    item.task = [w, task = std::move(task), log, user_id]() {
      int expected = kWaiting;
      // The task and a timed-out caller both try to move the state away from kWaiting, and only
      // one succeeds. If the caller won, the task is skipped.
      if (!w->state.compare_exchange_strong(expected, kStarted)) return;
      pellix::Status result;
      try {
        result = task ? task() : pellix::Ok();
      } catch (const std::exception& e) {
        log->Error("userevent: task panicked for user {}: {}", tvorm::ToString(user_id), e.what());
        result = pellix::Fail(pellix::Error(kTaskPanicked, fmt::format("userevent: task panicked: {}", e.what())));
      } catch (...) {
        log->Error("userevent: task panicked for user {}: {}", tvorm::ToString(user_id), "unknown exception");
        result = pellix::Fail(pellix::Error(kTaskPanicked, "userevent: task panicked: unknown exception"));
      }
      std::lock_guard lock(w->mu);
      w->result = std::move(result);
      w->cv.notify_all();
    };
    // If a close makes Push discard the item, the wait below still ends, because the waiter is
    // already listed.
    Push(LaneOf(user_id, lanes_.size()), std::move(item));

    std::unique_lock lock(w->mu);
    auto ready = [&] { return w->result.has_value() || w->closed; };
    if (timeout.count() > 0) {
      if (!w->cv.wait_for(lock, timeout, ready)) {
        int expected = kWaiting;
        if (w->state.compare_exchange_strong(expected, kAbandoned)) return pellix::Fail(kTimedOut);
        w->cv.wait(lock, ready);  // already running: its run is never limited
      }
    } else {
      w->cv.wait(lock, ready);
    }
    // A result wins over a close when both are set by the time the caller wakes.
    if (w->result) return std::move(*w->result);
    return pellix::Fail(kDispatcherClosed);
  }

  // The first call does the work and later ones return at once. It waits for the running items, so
  // a handler or task that called it would wait for itself.
  void Close() {
    if (closed_.exchange(true)) return;
    {
      std::lock_guard lock(waiters_mu_);
      for (const auto& w : waiters_) {
        std::lock_guard wl(w->mu);
        w->closed = true;
        w->cv.notify_all();
      }
    }
    group_.Stop();
    pool_.Stop();
    // Counted after the drains have ended, so the number is final. The items stay in their queues
    // and Pending keeps reporting them.
    if (std::size_t dropped = Pending(); dropped > 0) {
      log_->Warn("userevent: dropped {} pending events on close, hourly user sync reconciles them", dropped);
    }
  }

  std::size_t Pending() {
    std::size_t n = 0;
    for (auto& lane : lanes_) {
      std::lock_guard lock(lane.mu);
      n += lane.pending.size();
    }
    return n;
  }

  const pellix::logger::LoggerPtr& log() const { return log_; }
  std::size_t LaneCount() const { return lanes_.size(); }

 private:
  pellix::logger::LoggerPtr log_;
  std::vector<Lane> lanes_;
  std::atomic<bool> closed_{false};
  std::shared_mutex handlers_mu_;
  std::vector<NamedHandler> handlers_;
  std::mutex waiters_mu_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  // The pool is declared before the group that runs on it and outlives it.
  pellix::executor::Pool pool_;
  pellix::executor::TaskGroup group_;
};

class DispatcherImpl final : public Dispatcher {
 public:
  DispatcherImpl(brevane::application::EventManager* events, std::shared_ptr<Core> core)
      : events_(events), core_(std::move(core)) {
    if (events_ == nullptr) return;
    // The subscription holds the core weakly, so it does not keep it alive, and a late
    // notification finds the lock empty and returns.
    std::weak_ptr<Core> weak = core_;
    sub_ = pellix::observer::subscriber::New<brevane::application::EventBody>(
        [weak](const brevane::application::EventBody& payload) {
          auto core = weak.lock();
          if (!core || !payload) return;
          auto body = DecodeEventBody(*payload);
          if (!body) {
            core->log()->Error("userevent: decode event failed: {}", body.error());
            return;
          }
          // The lane is computed before the body is moved into the item.
          const std::size_t lane = LaneOf(body->user_id, core->LaneCount());
          core->Push(lane, Item{.event = std::move(*body), .task = {}});
        });
    events_->Subscribe(std::string(brevane::application::kUserChangedEvent), sub_);
  }
  ~DispatcherImpl() override { Close(); }

  pellix::Status Do(const Uuid& user_id, std::chrono::milliseconds timeout, LaneTask task) override {
    return core_->Do(user_id, timeout, std::move(task));
  }
  void Register(std::string name, Handler handler) override { core_->Register(std::move(name), std::move(handler)); }
  void Push(UserChangedEventBody event) override {
    const std::size_t lane = LaneOf(event.user_id, core_->LaneCount());
    core_->Push(lane, Item{.event = std::move(event), .task = {}});
  }
  void Close() override {
    // Unsubscribing first stops new events from arriving while the lanes shut down. The reset lets
    // a second call, such as the destructor's, skip this step.
    if (events_ != nullptr && sub_) {
      events_->Unsubscribe(std::string(brevane::application::kUserChangedEvent), sub_);
      sub_.reset();
    }
    core_->Close();
  }
  std::size_t Pending() const override { return core_->Pending(); }

 private:
  // Not owned and may be null. When given, it must live until Close has unsubscribed from it.
  brevane::application::EventManager* events_;
  std::shared_ptr<Core> core_;
  brevane::application::EventSubscriber sub_;
};

}  // namespace

std::unique_ptr<Dispatcher> New(brevane::application::EventManager* events, pellix::logger::LoggerPtr log, int lanes) {
  auto core = std::make_shared<Core>(std::move(log), static_cast<std::size_t>(lanes < 1 ? 1 : lanes));
  return std::make_unique<DispatcherImpl>(events, std::move(core));
}

}  // namespace tavix::userevent
