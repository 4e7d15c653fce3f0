/*
 * Hands out units in order of arrival: a request that cannot be met queues a waiter, and whoever
 * frees units or leaves the queue grants from the front under the mutex, so a woken thread finds
 * its units already counted.
 */
#include "semaphore.h"

#include <algorithm>

namespace tavix::repository::v2 {

pellix::Status WeightedSemaphore::Acquire(const pellix::Context& ctx, std::int64_t n) {
  if (n > size_) return pellix::Failf("semaphore: {} units asked of {}", n, size_);
  std::unique_lock lock(mu_);
  if (waiters_.empty() && used_ + n <= size_) {
    used_ += n;
    return pellix::Ok();
  }
  Waiter w{n};
  waiters_.push_back(&w);
  if (pellix::Wait(ctx, cv_, lock, [&] { return w.granted; })) return pellix::Ok();
  // A grant can arrive just as the context ends. Its units are already in used_, so returning an
  // error would lose them.
  if (w.granted) return pellix::Ok();
  // The queue points into this stack frame, so the entry must go before the return.
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  // The head may have changed: the waiters behind this one may fit now.
  GrantLocked();
  return ctx.Check();
}

bool WeightedSemaphore::TryAcquire(std::int64_t n) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || used_ + n > size_) return false;
  used_ += n;
  return true;
}

void WeightedSemaphore::Release(std::int64_t n) {
  std::lock_guard lock(mu_);
  used_ -= n;
  if (used_ < 0) used_ = 0;
  GrantLocked();
}

void WeightedSemaphore::GrantLocked() {
  bool any = false;
  // Stops at the first waiter that does not fit: with 1 of 4 units in use, a front request for 4
  // holds back a later one for 1.
  while (!waiters_.empty() && used_ + waiters_.front()->n <= size_) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    used_ += w->n;
    w->granted = true;
    any = true;
  }
  if (any) cv_.notify_all();
}

}  // namespace tavix::repository::v2
