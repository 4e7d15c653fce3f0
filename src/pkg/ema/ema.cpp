/*
 * Keeps recent values in a ring and folds them into an average only when Value is called, so Push
 * stays cheap. With unlimited history the ring has a single slot that holds the running average
 * itself, updated on each Push. One mutex guards the ring and the count in both methods.
 */
#include "pkg/ema/ema.h"

#include <algorithm>

namespace tavix::ema {

EMA::EMA(double factor, std::int64_t min_value_count, std::int64_t window_size, bool unlimited_history)
    : factor_(factor),
      min_value_count_(min_value_count),
      unlimited_history_(unlimited_history),
      value_window_(static_cast<std::size_t>(std::max<std::int64_t>(window_size, 1))) {}

void EMA::Push(double v) {
  std::lock_guard lock(mu_);
  if (unlimited_history_) {
    // The first value is taken as it is, so the average does not start out pulled toward 0.
    value_window_[0] = value_count_ == 0 ? v : value_window_[0] * (1 - factor_) + v * factor_;
    // Counted only as far as readiness needs.
    if (value_count_ < std::max<std::int64_t>(min_value_count_, 1)) ++value_count_;
    return;
  }
  const auto n = static_cast<std::int64_t>(value_window_.size());
  value_window_[value_count_ % n] = v;
  ++value_count_;
  // Keeps the count bounded without moving its place in the ring or its readiness.
  if (value_count_ % n == 0 && value_count_ >= 2 * n && value_count_ - n >= min_value_count_) value_count_ -= n;
}

std::optional<double> EMA::Value() const {
  std::lock_guard lock(mu_);
  if (value_count_ < min_value_count_ || value_count_ == 0) return std::nullopt;
  const auto n = static_cast<std::int64_t>(value_window_.size());
  if (n == 1) return value_window_[0];
  // The oldest value sits in slot 0 until the ring is full, then in slot count % n. With n = 30
  // and count = 31 the fold runs from slot 1 round to slot 0, the newest.
  const std::int64_t first = std::max(value_count_, n);
  double avg = value_window_[first % n];
  for (std::int64_t i = first + 1; i < value_count_ + n; ++i) avg = (1 - factor_) * avg + factor_ * value_window_[i % n];
  return avg;
}

std::unique_ptr<EMA> New(double factor, std::int64_t min_value_count, std::int64_t window_size) {
  return std::unique_ptr<EMA>(new EMA(factor, min_value_count, window_size, false));
}

std::unique_ptr<EMA> NewUnlimited(double factor, std::int64_t min_value_count) {
  return std::unique_ptr<EMA>(new EMA(factor, min_value_count, 1, true));
}

}  // namespace tavix::ema
