/*
 * Hands one count from a sender to a receiver under a shared mutex and condition variable; Close
 * wakes both sides, and a value sent before it can still be received, once.
 */
#include "internal/snapshot/core/core.h"

namespace tavix::snapshot::core {

void CountChannel::Send(int count) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  value_ = count;
  cv_.notify_all();
  cv_.wait(lock, [this] { return taken_ || closed_; });
}

void CountChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<int> CountChannel::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return value_.has_value() || closed_; });
  if (!value_ || taken_) return std::nullopt;
  taken_ = true;
  cv_.notify_all();
  return value_;
}

}  // namespace tavix::snapshot::core
