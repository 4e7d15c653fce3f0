// Time as a dependency: a clock and sleeper that code takes instead of calling
// steady_clock and sleep_for itself, so retries, debounces and time-outs are tested on a
// fake clock without sleeping; and exponential back-off with jitter, a cap and a budget.
//
//   pellix::clock::Backoff backoff({.initial = 1s, .max = 1min, .budget = 10min}, clock);
//   while (auto st = Try(); !st) {
//     auto wait = backoff.Next();
//     if (!wait || !clock.Sleep(ctx, *wait)) return st;   // budget spent or ctx ended
//   }
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

namespace pellix::clock {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits `d` or until ctx ends; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// The real monotonic clock; Sleep is Context::SleepFor.
Clock& System();

// A clock that moves only when told to. Sleep returns at once, moving the clock by the
// time asked for, and records it, so a test reads the waits a piece of code made.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::hours(1)));
  TimePoint Now() const override;
  bool Sleep(const Context& ctx, Duration d) override;
  void Advance(Duration d);
  // Every Sleep so far, in order.
  std::vector<Duration> Sleeps() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::vector<Duration> sleeps_;
};

struct BackoffPolicy {
  Duration initial = std::chrono::seconds(1);
  Duration max = std::chrono::minutes(1);  // no wait is longer
  double multiplier = 2.0;
  // Each wait is drawn from [w * (1 - jitter), w * (1 + jitter)], then capped at max.
  double jitter = 0.2;
  // Retries stop once the time since the first attempt plus the next wait would pass
  // the budget; zero means no budget.
  Duration budget = Duration::zero();
};

class Backoff {
 public:
  // rand01 returns a number in [0, 1); by default a seeded engine of its own.
  Backoff(BackoffPolicy policy, Clock& clock, std::function<double()> rand01 = {});

  // The wait before the next attempt, or nullopt when the budget is spent. The first call
  // starts the budget.
  std::optional<Duration> Next();
  // Starts over after a success.
  void Reset();
  int attempts() const { return attempts_; }

 private:
  BackoffPolicy policy_;
  Clock& clock_;
  std::function<double()> rand01_;
  std::mt19937_64 engine_;
  std::optional<TimePoint> start_;
  double base_ = 0;  // the next wait before jitter, in Duration ticks
  int attempts_ = 0;
};

// Calls attempt until it succeeds, ctx ends or the back-off's budget is spent; returns the
// last failure (wrapped with the context's error when that ended the retries). An error
// that `retryable` refuses ends the retries at once.
[[nodiscard]] Status Retry(const Context& ctx, Clock& clock, const BackoffPolicy& policy, const std::function<Status()>& attempt,
                           const std::function<bool(const Error&)>& retryable = {});

}  // namespace pellix::clock
