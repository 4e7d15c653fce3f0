// An event type of the channel fed by an in-process broker (the share-link changes, the
// share-link switch). Each session that subscribes to the type holds one broker
// subscription with a queue of kBrokerQueue events, opened with its first subscription of
// the type and closed with its last; every event taken from it goes to each of the
// session's subscriptions of the type. The queue is drained on a shared pool, one task at
// a time per session, so a session holds no thread of its own and the publisher never
// waits. A session that falls kBrokerQueue events behind is dropped by the broker ("slow
// consumer"): it still gets the events queued before, then one "error" message, and the
// client subscribes again. An event the session cannot judge (its user's rights cannot be
// read) ends the session's stream of the type the same way, rather than being left out
// unnoticed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/api/events/events.h"
#include "pellix/executor/executor.h"
#include "pkg/events/broker.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::events {

// Events a session may have waiting in its broker subscription.
inline constexpr std::size_t kBrokerQueue = 32;

template <typename E>
class BrokerFeed {
 public:
  // What a session's subscriptions get of an event; none: the session skips it; a
  // failure ends the session's stream of the type (one "error" message to the client).
  using Describe = std::function<pellix::Result<std::optional<boost::json::value>>(const Session&, const E&)>;

  // `pool` (the shared pool "events" when null) outlives the feed.
  BrokerFeed(std::string event_type, std::shared_ptr<::tavix::events::Broker<E>> broker, Describe describe,
             pellix::logger::LoggerPtr log, pellix::executor::Pool* pool = nullptr)
      : shared_(std::make_shared<Shared>(std::move(event_type), std::move(broker), std::move(describe), std::move(log),
                                         pool ? *pool : pellix::executor::Shared("events"))) {}
  // Stop().
  ~BrokerFeed() { Stop(); }
  BrokerFeed(const BrokerFeed&) = delete;
  BrokerFeed& operator=(const BrokerFeed&) = delete;

  // The maker of a session's manager of the type, for the channel's table.
  [[nodiscard]] NewManager Factory() const {
    return [shared = shared_](const std::shared_ptr<Session>& session) -> pellix::Result<std::shared_ptr<Manager>> {
      return std::shared_ptr<Manager>(std::make_shared<SessionFeed>(shared, session));
    };
  }
  // Waits for the deliveries under way; nothing is delivered afterwards.
  void Stop() { shared_->tasks.Stop(); }

 private:
  struct Shared {
    Shared(std::string type, std::shared_ptr<::tavix::events::Broker<E>> b, Describe d, pellix::logger::LoggerPtr l,
           pellix::executor::Pool& pool)
        : event_type(std::move(type)), broker(std::move(b)), describe(std::move(d)), log(std::move(l)), tasks(pool) {}
    const std::string event_type;
    const std::shared_ptr<::tavix::events::Broker<E>> broker;
    const Describe describe;
    const pellix::logger::LoggerPtr log;
    pellix::executor::TaskGroup tasks;
  };
  using BrokerSub = std::shared_ptr<::tavix::events::Subscription<E>>;

  // One session's subscriptions of the type. The broker calls Wake under its lock, so
  // nothing here calls the broker (subscribing, closing) while holding mu_.
  class SessionFeed final : public Manager, public std::enable_shared_from_this<SessionFeed> {
   public:
    SessionFeed(std::shared_ptr<Shared> shared, std::weak_ptr<Session> session)
        : shared_(std::move(shared)), session_(std::move(session)) {}
    ~SessionFeed() override { Close(); }

    pellix::Result<std::string> Subscribe(std::string_view) override {
      BrokerSub fresh;
      {
        const std::lock_guard lock(mu_);
        if (closed_) return pellix::Fail(kSessionEnded);
      }
      if (!HasBrokerSub()) {
        std::weak_ptr<SessionFeed> weak = this->shared_from_this();
        fresh = shared_->broker->Subscribe(kBrokerQueue, [weak] {
          if (auto self = weak.lock()) self->Wake();
        });
      }
      const std::string id = tvorm::ToString(tvorm::NewUuid());
      BrokerSub spare;
      bool opened = false;
      {
        const std::lock_guard lock(mu_);
        if (closed_) {
          spare = std::move(fresh);
          return pellix::Fail(kSessionEnded);
        }
        opened = fresh && !sub_;
        if (opened) sub_ = std::move(fresh);
        else spare = std::move(fresh);
        ids_.insert(id);
      }
      // An event published before the subscription was kept here is taken now.
      if (opened) Wake();
      return id;
    }
    pellix::Status Unsubscribe(const std::string& id) override {
      BrokerSub done;
      {
        const std::lock_guard lock(mu_);
        if (ids_.erase(id) > 0 && ids_.empty()) done = std::move(sub_);
      }
      // Ended now, not when a drain under way lets it go.
      if (done) (void)done->Close();
      return pellix::Ok();
    }
    bool HasSubscription(const std::string& id) const override {
      const std::lock_guard lock(mu_);
      return ids_.contains(id);
    }
    std::size_t Subscriptions() const override {
      const std::lock_guard lock(mu_);
      return ids_.size();
    }
    void Close() override {
      BrokerSub done;
      {
        const std::lock_guard lock(mu_);
        closed_ = true;
        ids_.clear();
        done = std::move(sub_);
      }
      if (done) (void)done->Close();
    }

   private:
    bool HasBrokerSub() const {
      const std::lock_guard lock(mu_);
      return sub_ != nullptr;
    }

    // Something to take from the broker subscription: one drain at a time.
    void Wake() {
      {
        const std::lock_guard lock(mu_);
        if (closed_) return;
        if (draining_) {
          again_ = true;
          return;
        }
        draining_ = true;
        again_ = false;
      }
      auto go = shared_->tasks.Go([self = this->shared_from_this()](const pellix::Context& ctx) { self->Drain(ctx); });
      if (!go) {
        // The events stay queued: the next one tries again, or the queue fills and the
        // broker drops the session as too slow.
        shared_->log->Error("{} events not delivered now: {}", shared_->event_type, go.error());
        const std::lock_guard lock(mu_);
        draining_ = false;
      }
    }

    void Drain(const pellix::Context& ctx) {
      auto session = session_.lock();
      for (;;) {
        BrokerSub sub;
        std::vector<std::string> ids;
        {
          const std::lock_guard lock(mu_);
          if (closed_ || !sub_ || !session || ctx.Done()) {
            draining_ = false;
            return;
          }
          sub = sub_;
          again_ = false;
          ids.assign(ids_.begin(), ids_.end());
        }
        auto next = sub->TryRecv();
        if (!next) {
          bool own = false;
          {
            const std::lock_guard lock(mu_);
            draining_ = false;
            own = closed_ || sub_ != sub;
            // A failed stream takes nothing more: no drain starts before it is closed.
            if (!own && !pellix::Is(next.error(), ::tavix::events::kSubscriptionClosed)) Fail();
          }
          // Closed by this side (the last subscription dropped, the session ended): quiet.
          if (own || pellix::Is(next.error(), ::tavix::events::kSubscriptionClosed)) return;
          session->StreamFailed(this->shared_from_this(), ids.empty() ? std::string() : ids.front(),
                                shared_->event_type, pellix::Wrap(std::move(next).error(), "receive event failed"));
          return;
        }
        if (!*next) {
          const std::lock_guard lock(mu_);
          if (again_) continue;
          draining_ = false;
          return;
        }
        auto payload = shared_->describe(*session, **next);
        if (!payload) {
          {
            const std::lock_guard lock(mu_);
            draining_ = false;
            // The stream ends here: an event published meanwhile (whose check might pass)
            // is not delivered to a subscription the client is told has failed.
            Fail();
          }
          session->StreamFailed(this->shared_from_this(), ids.empty() ? std::string() : ids.front(),
                                shared_->event_type, std::move(payload).error());
          return;
        }
        if (!*payload) continue;
        for (const auto& id : ids) {
          if (!session->Deliver(id, shared_->event_type, **payload)) break;
        }
      }
    }

    // Under mu_: the stream has failed; it is closed as Close() does, the broker
    // subscription kept for Close() to end outside the lock.
    void Fail() {
      closed_ = true;
      ids_.clear();
    }

    const std::shared_ptr<Shared> shared_;
    const std::weak_ptr<Session> session_;
    mutable std::mutex mu_;
    std::set<std::string> ids_;
    BrokerSub sub_;
    bool closed_ = false;
    bool draining_ = false;
    bool again_ = false;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace tavix::api::events
