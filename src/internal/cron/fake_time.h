// A settable clock for tests of calendar schedules: the jobs and timers that read it fire
// once a test moves it past their time.
#pragma once

#include <mutex>

#include "internal/cron/cron.h"

namespace tavix::cron {

class FakeTime final : public TimeWrapper {
 public:
  explicit FakeTime(Time now) : now_(now.get_sys_time()) {}
  Time Now(const date::time_zone* zone) const override {
    std::lock_guard lock(mu_);
    return Time(zone, now_);
  }
  void Set(const Time& t) {
    std::lock_guard lock(mu_);
    now_ = t.get_sys_time();
  }

 private:
  mutable std::mutex mu_;
  std::chrono::sys_time<Duration> now_;
};

}  // namespace tavix::cron
