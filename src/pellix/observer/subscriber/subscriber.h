// Subscribers of observable values and event streams: an id and a callback.
//
//   auto sub = subscriber::New<Status>([](const Status& s) { ... });
//   subject->Register(sub);
//   ...
//   subject->Unregister(sub);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

namespace pellix::observer::subscriber {

using Id = boost::uuids::uuid;

// A fresh random (version 4) id; all zeros when the system's random source fails.
Id NewID();

// Receives the values of a subject or stream. Invoke is called on the notifying
// thread with no lock of the notifier held; the value must not be kept by reference.
template <typename T>
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual Id ID() const = 0;
  virtual void Invoke(const T& value) = 0;
};

template <typename T>
using SubscriberPtr = std::shared_ptr<Subscriber<T>>;

template <typename T>
using Callback = std::function<void(const T&)>;

template <typename T>
class CallbackSubscriber final : public Subscriber<T> {
 public:
  CallbackSubscriber(Id id, Callback<T> callback) : id_(id), callback_(std::move(callback)) {}
  Id ID() const override { return id_; }
  void Invoke(const T& value) override { callback_(value); }

 private:
  Id id_;
  Callback<T> callback_;
};

// A subscriber with a random id that runs `callback` for every value it receives.
template <typename T>
SubscriberPtr<T> New(Callback<T> callback) {
  return std::make_shared<CallbackSubscriber<T>>(NewID(), std::move(callback));
}

// The ordered registrations of a subject or stream, safe for concurrent use. Readers
// take a snapshot that later changes do not touch, so a notification pass works on
// the list as it was when the pass began.
template <typename T>
class List {
 public:
  using Snapshot = std::shared_ptr<const std::vector<SubscriberPtr<T>>>;

  // Appends a registration; registering a subscriber twice makes two registrations.
  void Add(SubscriberPtr<T> s) {
    if (!s) return;
    std::unique_lock lock(mu_);
    auto next = std::make_shared<std::vector<SubscriberPtr<T>>>(*subs_);
    next->push_back(std::move(s));
    subs_ = std::move(next);
  }

  // Removes the first registration with the subscriber's id; an unknown id changes nothing.
  void Remove(const SubscriberPtr<T>& s) {
    if (!s) return;
    const Id id = s->ID();
    std::unique_lock lock(mu_);
    for (auto it = subs_->begin(); it != subs_->end(); ++it) {
      if ((*it)->ID() != id) continue;
      auto next = std::make_shared<std::vector<SubscriberPtr<T>>>(*subs_);
      next->erase(next->begin() + (it - subs_->begin()));
      subs_ = std::move(next);
      return;
    }
  }

  Snapshot Current() const {
    std::shared_lock lock(mu_);
    return subs_;
  }

 private:
  mutable std::shared_mutex mu_;
  Snapshot subs_ = std::make_shared<const std::vector<SubscriberPtr<T>>>();
};

}  // namespace pellix::observer::subscriber
