// A bounded first-in first-out queue between threads, with a context on every wait.
//
// It holds at most `capacity` items, and a reader blocked on an empty queue counts as
// room too, so a queue of capacity 0 hands an item straight to a waiting reader. Closing
// it refuses new items; the items queued before stay readable, then Pop returns the
// closing error. Safe to use from any number of threads.
//
//   pellix::queue::Bounded<Event> q(64);
//   if (!q.TryPush(ev)) log_->Warn("reader too slow, event dropped");   // never waits
//   PX_TRY(q.Push(ctx, ev, Clock::now() + 5s));                        // waits for room
//   PX_ASSIGN_OR_RETURN(Event next, q.Pop(ctx));                       // waits for an item
//   q.Close();                                                          // readers drain, then kClosed
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "pellix/context.h"
#include "pellix/error.h"

namespace pellix::queue {

inline constexpr Sentinel kClosed{"queue closed"};
inline constexpr Sentinel kFull{"queue full"};

template <typename T>
class Bounded {
 public:
  // `closed` is what Pop returns once the queue is closed without an error and drained.
  explicit Bounded(std::size_t capacity, const Sentinel& closed = kClosed) : capacity_(capacity), closed_as_(closed) {}
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

  // Adds the item when there is room, without waiting; false when full or closed.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || !RoomLocked()) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for room, then adds the item: the closing error once closed, the context's
  // error when it ends first, kFull when `until` passes first.
  [[nodiscard]] Status Push(const Context& ctx, T item,
                            std::optional<Context::Clock::time_point> until = std::nullopt) {
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return closed_ || RoomLocked(); };
      bool got = until ? WaitUntil(ctx, cv_, lock, *until, ready) : Wait(ctx, cv_, lock, ready);
      if (closed_) return Fail(ClosedErrorLocked());
      if (!got) return ctx.Done() ? Fail(ctx.Err()) : Fail(kFull);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return Ok();
  }

  // The oldest item, waiting for one: once closed and drained, the closing error; the
  // context's error when it ends first.
  [[nodiscard]] Result<T> Pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (!ready()) {
      ++waiting_;
      // A waiting reader is room: a writer already blocked for room must see it.
      cv_.notify_all();
      Wait(ctx, cv_, lock, ready);
      --waiting_;
    }
    if (!items_.empty()) {
      T item = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      cv_.notify_all();  // room for a waiting writer
      return item;
    }
    if (closed_) return Fail(ClosedErrorLocked());
    return Fail(ctx.Err());
  }

  // Refuses further items and wakes every waiter; the first close's error is kept.
  // False when it was closed already.
  bool Close(std::optional<Error> err = std::nullopt) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
      err_ = std::move(err);
    }
    cv_.notify_all();
    return true;
  }

  // The error the queue was closed with, if any.
  std::optional<Error> CloseError() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Readers blocked in Pop on an empty queue now.
  std::size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  bool RoomLocked() const { return items_.size() < capacity_ + waiting_; }
  Error ClosedErrorLocked() const { return err_ ? *err_ : Error(closed_as_); }

  const std::size_t capacity_;
  const Sentinel& closed_as_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::deque<T> items_;
  std::size_t waiting_ = 0;  // readers blocked in Pop on an empty queue
  bool closed_ = false;
  std::optional<Error> err_;
};

}  // namespace pellix::queue
