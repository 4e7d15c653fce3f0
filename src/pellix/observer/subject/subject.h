// Observable values: a Subject holds one current value and tells its subscribers
// whenever an update changes it.
//
//   auto status = subject::New<ConsoleStatus>({});
//   status->Register(subscriber::New<ConsoleStatus>([](const ConsoleStatus& s) { ... }));
//   status->Update(next);  // notifies only when next != the stored value
//
// Owners usually hand out only the Observable side. Values are compared with their
// operator== and stored as copies, so a caller's later changes to its own object do
// not reach the stored value.
//
// Callbacks run synchronously on the updating thread with no lock held, so a callback
// may call Get, Update, Register or Unregister on the same subject. Each subscriber is
// handed the value current at the moment of its own call: when a callback updates the
// subject, the subscribers after it in the outer pass see the newer value, never the
// older one. Sources publish from one thread each, so updates reach every subscriber
// in the order they arrived; concurrent updaters of one subject are not ordered.
#pragma once

#include <concepts>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pellix/observer/subscriber/subscriber.h"

namespace pellix::observer::subject {

// The register-and-unregister side of a subject or stream.
template <typename T>
class Observable {
 public:
  virtual ~Observable() = default;
  // Appends a registration; no check for duplicates.
  virtual void Register(subscriber::SubscriberPtr<T> s) = 0;
  // Removes the first registration whose id equals the subscriber's id.
  virtual void Unregister(const subscriber::SubscriberPtr<T>& s) = 0;
};

template <typename T>
concept Value = std::copyable<T> && std::equality_comparable<T>;

template <Value T>
class Subject : public Observable<T> {
 public:
  // A copy of the current value.
  virtual T Get() const = 0;
  // Calls every subscriber with the current value, changed or not.
  virtual void NotifyAll() = 0;
  // Stores the value and notifies every subscriber, unless it equals the current one.
  virtual void Update(T value) = 0;
};

template <Value T>
class SubjectImpl final : public Subject<T> {
 public:
  explicit SubjectImpl(T initial) : item_(std::make_shared<const T>(std::move(initial))) {}

  T Get() const override { return *Current(); }

  void NotifyAll() override {
    auto subs = subs_.Current();
    for (const auto& s : *subs) s->Invoke(*Current());
  }

  void Update(T value) override {
    if (CompareAndSet(std::move(value))) NotifyAll();
  }

  void Register(subscriber::SubscriberPtr<T> s) override { subs_.Add(std::move(s)); }
  void Unregister(const subscriber::SubscriberPtr<T>& s) override { subs_.Remove(s); }

 private:
  std::shared_ptr<const T> Current() const {
    std::shared_lock lock(mu_);
    return item_;
  }

  bool CompareAndSet(T value) {
    std::unique_lock lock(mu_);
    if (*item_ == value) return false;
    item_ = std::make_shared<const T>(std::move(value));
    return true;
  }

  mutable std::shared_mutex mu_;
  std::shared_ptr<const T> item_;  // replaced whole on change, never modified in place
  subscriber::List<T> subs_;
};

// A subject holding `initial`, without subscribers.
template <Value T>
std::shared_ptr<Subject<T>> New(T initial) {
  return std::make_shared<SubjectImpl<T>>(std::move(initial));
}

}  // namespace pellix::observer::subject
