// A console manager's subscription on one of the client's feeds: registered by
// Subscribe, unregistered by Unsubscribe, each from any thread; the callbacks run on the
// feed's thread without the subscription's lock.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "brevane/internal/tavcore/tavcore.h"
#include "pellix/observer/subscriber/subscriber.h"

namespace brevane::tavcore {

template <typename T>
class Subscription {
 public:
  ~Subscription() { Unsubscribe(); }

  // Registers fn on the feed, unless already subscribed.
  void Subscribe(const Feed<T>& feed, std::function<void(const T&)> fn) {
    auto subscriber = pellix::observer::subscriber::New<T>(std::move(fn));
    {
      std::lock_guard lock(mu_);
      if (subscriber_) return;
      subscriber_ = subscriber;
      feed_ = feed;
    }
    feed->Register(subscriber);
  }

  void Unsubscribe() {
    pellix::observer::subscriber::SubscriberPtr<T> subscriber;
    Feed<T> feed;
    {
      std::lock_guard lock(mu_);
      subscriber = std::exchange(subscriber_, nullptr);
      feed = std::exchange(feed_, nullptr);
    }
    if (feed && subscriber) feed->Unregister(subscriber);
  }

  bool active() const {
    std::lock_guard lock(mu_);
    return subscriber_ != nullptr;
  }

 private:
  mutable std::mutex mu_;
  pellix::observer::subscriber::SubscriberPtr<T> subscriber_;
  Feed<T> feed_;
};

}  // namespace brevane::tavcore
