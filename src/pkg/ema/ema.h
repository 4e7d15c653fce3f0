// An exponential moving average over a bounded window of recent values.
//
//   auto speed = ema::New(0.5, 5, 30);  // the last 30 values; ready after 5
//   speed->Push(bytes_this_second);
//   if (auto avg = speed->Value()) ...
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavix::ema {

class EMA {
 public:
  // Adds a value. Safe for concurrent use.
  void Push(double v);
  // The average folded from the oldest stored value to the newest, each new one
  // weighted by the factor; nullopt until the minimum number of values was pushed.
  std::optional<double> Value() const;

 private:
  friend std::unique_ptr<EMA> New(double factor, std::int64_t min_value_count, std::int64_t window_size);
  friend std::unique_ptr<EMA> NewUnlimited(double factor, std::int64_t min_value_count);
  EMA(double factor, std::int64_t min_value_count, std::int64_t window_size, bool unlimited_history);

  const double factor_;
  const std::int64_t min_value_count_;
  const bool unlimited_history_;
  mutable std::mutex mu_;
  std::vector<double> value_window_;  // a ring of the most recent values
  std::int64_t value_count_ = 0;      // values pushed, kept bounded
};

// An average over the last `window_size` values (at least 1) with `factor` the weight of
// the newest, ready after `min_value_count` values.
std::unique_ptr<EMA> New(double factor, std::int64_t min_value_count, std::int64_t window_size);

// An average over every value pushed, kept as one running value.
std::unique_ptr<EMA> NewUnlimited(double factor, std::int64_t min_value_count);

}  // namespace tavix::ema
