// An in-process fan-out broker, generic over the event type. Every published event is
// offered to every open subscription; each subscription has its own bounded queue, and
// one whose queue is full is dropped with kSlowConsumer instead of slowing the
// publisher down. A dropped subscriber still receives the events already queued, then
// the error, and subscribes again for a new subscription.
//
//   auto broker = events::NewBroker<ShareLinkEvent>();
//   auto sub = broker->Subscribe(32);
//   broker->Publish(event);                   // never waits
//   PX_ASSIGN_OR_RETURN(auto next, sub->Recv(ctx));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/queue/bounded.h"

namespace tavix::events {

inline constexpr pellix::Sentinel kSlowConsumer{"slow consumer"};
inline constexpr pellix::Sentinel kSubscriptionClosed{"subscription closed"};

template <typename E>
class Subscription;

namespace detail {

// What a broker and its subscriptions share; outlives whichever goes first.
template <typename E>
struct Hub {
  std::mutex mu;  // guards the map and the counter, and orders every end of a subscription
  std::map<std::uint64_t, Subscription<E>*> subscriptions;
  std::uint64_t id_counter = 0;
};

}  // namespace detail

// One reader's view of a broker. Meant for one reader: several readers of one
// subscription share its events between them. Destroying it closes it.
template <typename E>
class Subscription {
 public:
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { (void)Close(); }

  std::uint64_t id() const { return id_; }

  // Ends the subscription, then returns why it ended: success after a plain close,
  // kSlowConsumer when the broker had dropped it, or the error given to CloseWithError.
  [[nodiscard]] pellix::Status Close() {
    std::lock_guard hub_lock(hub_->mu);
    End(std::nullopt);
    if (auto err = queue_.CloseError()) return pellix::Fail(*err);
    return pellix::Ok();
  }

  // The next event, waiting until one is queued, the subscription ends or the context
  // is done. Events queued before the end come first, in order; then the ending error
  // (kSubscriptionClosed after a plain close). A done context leaves it open.
  [[nodiscard]] pellix::Result<E> Recv(const pellix::Context& ctx) { return queue_.Pop(ctx); }

  // The next event without waiting: none while the queue is empty and the subscription
  // open; the ending error as Recv gives it once it has ended and is drained.
  [[nodiscard]] pellix::Result<std::optional<E>> TryRecv() {
    static const pellix::Context kDone = [] {
      auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
      cancel();
      return ctx;
    }();
    auto next = queue_.Pop(kDone);
    if (next) return std::optional<E>(std::move(*next));
    if (!queue_.Closed()) return std::optional<E>();
    next = queue_.Pop(kDone);  // ended meanwhile: what was queued first, then why
    if (next) return std::optional<E>(std::move(*next));
    return pellix::Fail(std::move(next).error());
  }

 private:
  template <typename>
  friend class Broker;

  Subscription(std::shared_ptr<detail::Hub<E>> hub, std::uint64_t id, std::size_t capacity, std::function<void()> ready)
      : hub_(std::move(hub)), id_(id), queue_(capacity, kSubscriptionClosed), ready_(std::move(ready)) {}

  // Tells a reader that does not wait in Recv that there is something to take.
  void Ready() const {
    if (ready_) ready_();
  }

  // Queues the event unless the queue is full; a waiting reader counts as room, so a
  // subscription without a queue takes an event only while its reader waits.
  bool Offer(const E& event) { return queue_.TryPush(event); }

  // Removes the subscription from the broker with `err` (unless it already has an
  // error) and closes its queue. Called with the hub's lock held; does nothing to a
  // subscription that has already ended.
  void End(std::optional<pellix::Error> err) {
    if (hub_->subscriptions.erase(id_) == 0) return;
    queue_.Close(std::move(err));
  }

  const std::shared_ptr<detail::Hub<E>> hub_;
  const std::uint64_t id_;
  pellix::queue::Bounded<E> queue_;
  const std::function<void()> ready_;
};

template <typename E>
class Broker {
 public:
  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  // Ends the subscriptions still open; their readers get kSubscriptionClosed.
  ~Broker() {
    std::lock_guard lock(hub_->mu);
    EndAll(std::nullopt);
  }

  // A new subscription with room for `capacity` events; ids start at 1 and are never reused.
  // `ready`, when given, is called each time an event was queued for it and when the
  // broker ends it (dropped as too slow, CloseWithError): for a reader that drains the
  // queue with TryRecv from a worker instead of waiting in Recv. It runs under the
  // broker's lock, so it must only hand work on, never wait nor call the broker.
  std::unique_ptr<Subscription<E>> Subscribe(std::size_t capacity, std::function<void()> ready = {}) {
    std::lock_guard lock(hub_->mu);
    std::unique_ptr<Subscription<E>> sub(new Subscription<E>(hub_, ++hub_->id_counter, capacity, std::move(ready)));
    hub_->subscriptions.emplace(sub->id(), sub.get());
    return sub;
  }

  // Offers the event to every open subscription without waiting; a subscription whose
  // queue is full is dropped with kSlowConsumer.
  void Publish(const E& event) {
    std::lock_guard lock(hub_->mu);
    for (auto it = hub_->subscriptions.begin(); it != hub_->subscriptions.end();) {
      Subscription<E>* sub = (it++)->second;  // End erases the entry
      if (!sub->Offer(event)) sub->End(pellix::Error(kSlowConsumer));
      sub->Ready();
    }
  }

  // Ends every open subscription with `err`.
  void CloseWithError(const pellix::Error& err) {
    std::lock_guard lock(hub_->mu);
    EndAll(err);
  }

  // The number of open subscriptions.
  std::size_t Len() const {
    std::lock_guard lock(hub_->mu);
    return hub_->subscriptions.size();
  }

 private:
  void EndAll(const std::optional<pellix::Error>& err) {
    while (!hub_->subscriptions.empty()) {
      Subscription<E>* sub = hub_->subscriptions.begin()->second;
      sub->End(err);
      sub->Ready();
    }
  }

  const std::shared_ptr<detail::Hub<E>> hub_ = std::make_shared<detail::Hub<E>>();
};

template <typename E>
std::shared_ptr<Broker<E>> NewBroker() {
  return std::make_shared<Broker<E>>();
}

}  // namespace tavix::events
