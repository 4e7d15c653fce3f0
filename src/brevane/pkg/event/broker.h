// A typed event broker: one publisher fans records of one type out to any number of
// subscribers, each with a queue of its own size. Publishing never waits: a subscriber
// whose queue is full misses that event (with a warning), the others still get it.
//
//   auto broker = event::NewBroker<EventUserDelete>(log, "user_delete");
//   auto sub = broker->Subscribe(100);
//   broker->Publish(record);
//   PX_ASSIGN_OR_RETURN(auto next, sub->Recv(ctx));
//   (void)sub->Close();
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/queue/bounded.h"

namespace brevane::event {

inline constexpr pellix::Sentinel kSubscriptionClosed{"subscription closed"};

template <typename T>
class Broker;

namespace detail {

// One subscription's queue; shared by the broker and the subscriber. A capacity-0 queue
// hands an event over only to a receiver waiting at that moment.
template <typename T>
using Queue = pellix::queue::Bounded<T>;

// The broker's state; outlives the broker while subscriptions hold it.
template <typename T>
struct Hub {
  std::mutex mu;  // guards the map and the counter
  std::map<std::int64_t, std::shared_ptr<Queue<T>>> subscriptions;
  std::int64_t id_counter = 0;
};

}  // namespace detail

template <typename T>
class Subscription {
 public:
  std::int64_t id() const { return id_; }

  // The next event; once closed and drained, the closing error or kSubscriptionClosed;
  // the context's error when it ends first.
  [[nodiscard]] pellix::Result<T> Recv(const pellix::Context& ctx) { return queue_->Pop(ctx); }

  // Ends the subscription (queued events stay receivable); returns the broker's error
  // when the broker had closed it first.
  [[nodiscard]] pellix::Status Close() {
    std::lock_guard lock(hub_->mu);
    if (auto it = hub_->subscriptions.find(id_); it != hub_->subscriptions.end() && it->second == queue_) {
      hub_->subscriptions.erase(it);
      queue_->Close();
    }
    if (auto err = queue_->CloseError()) return pellix::Fail(*err);
    return pellix::Ok();
  }

 private:
  friend class Broker<T>;
  Subscription(std::shared_ptr<detail::Hub<T>> hub, std::shared_ptr<detail::Queue<T>> queue, std::int64_t id)
      : hub_(std::move(hub)), queue_(std::move(queue)), id_(id) {}

  std::shared_ptr<detail::Hub<T>> hub_;
  std::shared_ptr<detail::Queue<T>> queue_;
  std::int64_t id_;
};

template <typename T>
class Broker {
 public:
  Broker(pellix::logger::LoggerPtr logger, std::string event_name)
      : hub_(std::make_shared<detail::Hub<T>>()), logger_(std::move(logger)), event_name_(std::move(event_name)) {}

  // A new open subscription whose queue holds up to `size` events (0: an event reaches
  // it only when a receiver is waiting at the moment of publication).
  std::shared_ptr<Subscription<T>> Subscribe(std::size_t size) {
    std::lock_guard lock(hub_->mu);
    std::int64_t id = ++hub_->id_counter;
    auto queue = std::make_shared<detail::Queue<T>>(size, kSubscriptionClosed);
    hub_->subscriptions.emplace(id, queue);
    return std::shared_ptr<Subscription<T>>(new Subscription<T>(hub_, std::move(queue), id));
  }

  // Offers a copy of the event to every open subscription without waiting.
  void Publish(const T& event) {
    logger_->Info("broker({}) publish event", event_name_);
    std::lock_guard lock(hub_->mu);
    for (auto& [id, queue] : hub_->subscriptions) {
      if (!queue->TryPush(event)) {
        logger_->Warn("cannot publish event to subscription({}) of broker({}), len: {}", id, event_name_,
                      hub_->subscriptions.size());
      }
    }
  }

  std::size_t Len() const {
    std::lock_guard lock(hub_->mu);
    return hub_->subscriptions.size();
  }

  // Closes every open subscription with `err`; the broker stays usable.
  void CloseWithError(const pellix::Error& err) {
    std::lock_guard lock(hub_->mu);
    for (auto& [id, queue] : hub_->subscriptions) queue->Close(err);
    hub_->subscriptions.clear();
  }

 private:
  std::shared_ptr<detail::Hub<T>> hub_;
  pellix::logger::LoggerPtr logger_;
  std::string event_name_;
};

template <typename T>
std::shared_ptr<Broker<T>> NewBroker(pellix::logger::LoggerPtr logger, std::string event_name) {
  return std::make_shared<Broker<T>>(std::move(logger), std::move(event_name));
}

}  // namespace brevane::event
