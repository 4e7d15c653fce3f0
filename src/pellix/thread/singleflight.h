// Request coalescing: while a call for a key is under way, later callers for the same
// key wait for it and share its result (errors included) instead of starting their own.
// A call that has returned is forgotten, so the next caller starts a fresh one.
//
//   pellix::thread::SingleFlight<std::string, pellix::Result<Snapshot>> flight;
//   auto got = flight.Do("refresh", [&] { return Fetch(ctx); });
//
// fn runs on the thread of the caller that started the call, with no lock of the flight
// held, so it may take locks of its own and call back into other flights.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

namespace pellix::thread {

template <class Key, class Value>
class SingleFlight {
 public:
  // The result of fn, run now or by the call already under way for key; `shared` says which.
  struct Outcome {
    Value value;
    bool shared = false;
  };

  template <class Fn>
    requires std::is_invocable_r_v<Value, Fn&>
  Outcome DoShared(const Key& key, Fn&& fn) {
    std::promise<Value> mine;
    std::shared_future<Value> theirs;
    {
      std::lock_guard lock(mu_);
      if (auto it = calls_.find(key); it != calls_.end()) {
        ++it->second.joined;
        theirs = it->second.result;
      } else {
        calls_.emplace(key, Call{mine.get_future().share(), 0});
      }
    }
    if (theirs.valid()) return Outcome{theirs.get(), true};
    try {
      Value value = fn();
      Forget(key);
      mine.set_value(value);
      return Outcome{std::move(value), false};
    } catch (...) {
      Forget(key);
      mine.set_exception(std::current_exception());
      throw;
    }
  }

  template <class Fn>
    requires std::is_invocable_r_v<Value, Fn&>
  Value Do(const Key& key, Fn&& fn) {
    return DoShared(key, std::forward<Fn>(fn)).value;
  }

  // How many callers have joined the call under way for key (0 when none runs).
  [[nodiscard]] std::size_t Joined(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second.joined;
  }

 private:
  struct Call {
    std::shared_future<Value> result;
    std::size_t joined = 0;
  };

  void Forget(const Key& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }

  mutable std::mutex mu_;
  std::map<Key, Call> calls_;
};

}  // namespace pellix::thread
