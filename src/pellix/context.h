// pellix::Context: the lifetime of a request or a task.
//
// A context carries a stop token (cancellation), an optional deadline and a few
// request values (the user, the request id) stored under typed keys. Contexts form a tree: cancelling a
// parent cancels every child; a child's deadline is never later than its parent's.
// A passing deadline requests the stop token too, so whoever waits on the token wakes
// at the deadline as well. Contexts are cheap to copy (shared state) and safe to use
// from several threads.
//
// Waiting for a condition under a lock, until it holds or the context ends:
//
//   std::unique_lock lock(mu_);
//   if (!pellix::Wait(ctx, cv_, lock, [&] { return !queue_.empty(); })) return pellix::Fail(ctx.Err());
//
// (cv_ is a std::condition_variable_any; notify it where the condition changes.)
//
// A request value lives under a key object that also fixes its type, declared once by
// the package that owns the value; asking with a key of another type does not compile:
//
//   inline const pellix::Key<std::string> kRequestIDKey{"requestID"};
//   ctx = pellix::WithValue(ctx, kRequestIDKey, id);
//   if (const std::string* id = ctx.Value(kRequestIDKey)) ...
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include "pellix/error.h"

namespace pellix {

// The key of a request value of type T. Keys compare by identity (two keys with the same
// name are different keys); the name is for people reading a dump.
template <typename T>
class Key {
 public:
  explicit constexpr Key(std::string_view name) : name_(name) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline or values.
  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why the context is done: kCanceled or kDeadlineExceeded. Undefined while !Done().
  Error Err() const;
  // The error of a done context, or success.
  Status Check() const;

  // Stop token that is requested when this context (or an ancestor) is cancelled or
  // its deadline passes. Blocking calls that cannot watch a token are bounded by
  // Remaining().
  std::stop_token token() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (nullopt when there is none; zero when passed).
  std::optional<Clock::duration> Remaining() const;

  // Sleeps for `d` or until cancelled or past the deadline; false when woken by those.
  bool SleepFor(Clock::duration d) const;

  // The value stored under key by this context or its nearest ancestor; null when none.
  template <typename T>
  const T* Value(const Key<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  struct State;

  // How a value of some type is moved into a context and destroyed with it.
  struct ValueType {
    std::size_t size;
    void (*move_into)(void* at, void* from);
    void (*destroy)(void* at) noexcept;
  };

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<State> s_;

  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  friend Context WithStoredValue(const Context& parent, const void* key, const ValueType& type, void* value);
};

// Cancels the context it came with. Safe to call more than once and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  explicit CancelFunc(std::weak_ptr<Context::State> s) : s_(std::move(s)) {}
  std::weak_ptr<Context::State> s_;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
};

[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);
// Use WithValue: the untyped form behind it, which moves *value into the child's own
// allocation (a value costs no allocation besides its context's).
[[nodiscard]] Context WithStoredValue(const Context& parent, const void* key, const Context::ValueType& type,
                                      void* value);

// A child of parent carrying value under key.
template <typename T>
[[nodiscard]] Context WithValue(const Context& parent, const Key<T>& key, std::type_identity_t<T> value) {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "context values are at most max_align_t aligned");
  static constexpr Context::ValueType kType{
      sizeof(T), [](void* at, void* from) { ::new (at) T(std::move(*static_cast<T*>(from))); },
      [](void* at) noexcept { static_cast<T*>(at)->~T(); }};
  return WithStoredValue(parent, &key, kType, &value);
}

// Waits on cv until pred() holds or ctx ends (cancelled or past its deadline); returns
// pred()'s last value, so false means the context ended first. lock is held on return.
template <typename Lock, typename Pred>
bool Wait(const Context& ctx, std::condition_variable_any& cv, Lock& lock, Pred pred) {
  return cv.wait(lock, ctx.token(), std::move(pred));
}

// As Wait, but gives up at `until` as well (whichever comes first).
template <typename Lock, typename Pred>
bool WaitUntil(const Context& ctx, std::condition_variable_any& cv, Lock& lock, Context::Clock::time_point until,
               Pred pred) {
  return cv.wait_until(lock, ctx.token(), until, std::move(pred));
}

}  // namespace pellix
