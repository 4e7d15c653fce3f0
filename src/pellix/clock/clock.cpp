/*
 * Provides the process's monotonic clock, a fake one that moves on request, and growing waits
 * between tries. Retry joins them: it runs the attempt, asks Backoff for a wait and sleeps on the
 * same clock that Backoff reads for its budget, so on a fake clock the sleeps use up the budget as
 * well.
 */
#include "pellix/clock/clock.h"

#include <algorithm>

namespace pellix::clock {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override { return ctx.SleepFor(d); }
};

}  // namespace

Clock& System() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  // A negative wait is recorded as given but doesn't turn the clock back.
  now_ += std::max(d, Duration::zero());
  return true;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

std::vector<Duration> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

Backoff::Backoff(BackoffPolicy policy, Clock& clock, std::function<double()> rand01)
    : policy_(policy), clock_(clock), rand01_(std::move(rand01)), engine_(std::random_device{}()) {
  if (!rand01_) {
    rand01_ = [this] { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); };
  }
  Reset();
}

void Backoff::Reset() {
  start_.reset();
  base_ = static_cast<double>(policy_.initial.count());
  attempts_ = 0;
}

std::optional<Duration> Backoff::Next() {
  const TimePoint now = clock_.Now();
  if (!start_) start_ = now;
  const double max = static_cast<double>(policy_.max.count());
  const double jitter = std::clamp(policy_.jitter, 0.0, 1.0);
  // With jitter 0.2 the factor runs from 0.8 up to 1.2: a base of 8 s and a draw of 0.75 give 8.8
  // s.
  double wait = std::min(base_, max) * (1.0 - jitter + 2.0 * jitter * rand01_());
  wait = std::clamp(wait, 0.0, max);
  const Duration d(static_cast<Duration::rep>(wait));
  // Leaves before base_ and attempts_ change, so a refused wait isn't counted.
  if (policy_.budget > Duration::zero() && (now - *start_) + d > policy_.budget) return std::nullopt;
  // Grows from the wait before jitter, so draws don't add up; a multiplier below 1 counts as 1.
  base_ = std::min(base_ * std::max(policy_.multiplier, 1.0), max);
  ++attempts_;
  return d;
}

Status Retry(const Context& ctx, Clock& clock, const BackoffPolicy& policy, const std::function<Status()>& attempt,
             const std::function<bool(const Error&)>& retryable) {
  Backoff backoff(policy, clock);
  for (;;) {
    Status st = attempt();
    if (st) return st;
    if (retryable && !retryable(st.error())) return st;
    const auto wait = backoff.Next();
    if (!wait) return st;
    if (!clock.Sleep(ctx, *wait)) return Fail(Wrap(ctx.Err(), st.error().message()));
  }
}

}  // namespace pellix::clock
