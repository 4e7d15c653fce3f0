#include "pkg/protect/repository/v2/semaphore.h"

#include <fmt/format.h>

namespace tavix::protect::repository::v2 {

pellix::Status WeightedSemaphore::Acquire(const pellix::Context& ctx, std::int64_t n) {
  if (n > size_) return pellix::Failf("semaphore: asked for {} units of {}", n, size_);
  std::unique_lock lock(mu_);
  if (waiters_.empty() && held_ + n <= size_) {
    held_ += n;
    return pellix::Ok();
  }
  auto me = waiters_.insert(waiters_.end(), n);
  bool granted = pellix::Wait(ctx, cv_, lock, [&] { return waiters_.begin() == me && held_ + n <= size_; });
  waiters_.erase(me);
  if (granted) held_ += n;
  // The head of the queue changed either way: the next waiter may now fit.
  cv_.notify_all();
  if (!granted) return pellix::Fail(ctx.Err());
  return pellix::Ok();
}

void WeightedSemaphore::Release(std::int64_t n) {
  {
    std::lock_guard lock(mu_);
    held_ -= n;
    if (held_ < 0) held_ = 0;
  }
  cv_.notify_all();
}

std::int64_t WeightedSemaphore::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace tavix::protect::repository::v2
