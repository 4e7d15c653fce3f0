/*
 * Counts the bytes read from a source, turns them into a smoothed rate and derives a remaining
 * time from items and bytes left. Counters report deltas through a callback, StreamSampler makes a
 * rate from byte and time samples, and Estimate combines that rate with the progress in Work.
 * Countdown then damps upward jumps between reports. A duration of 0 means "no estimate"
 * throughout. InFlight separately tracks the names of running items.
 */
#include "pkg/eta/eta.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavix::eta {
namespace {

class Counter : public StreamReader {
 public:
  Counter(std::shared_ptr<ReadSeeker> source, OnRead on_read) : source_(std::move(source)), on_read_(std::move(on_read)) {}

  std::int64_t Counted() const override { return counted_.load(); }

  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override { return Credit(source_->Read(buf)); }

  pellix::Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override {
    auto pos = source_->Seek(offset, whence);
    if (!pos) return pos;
    // A rewind (a retry) takes back the bytes already reported; a seek forward changes nothing.
    for (std::int64_t cur = counted_.load(); *pos < cur;) {
      // The exchange can fail because a concurrent read added bytes. cur then holds the new total
      // and the loop tests it again. Going from 100 back to 40 reports -60.
      if (counted_.compare_exchange_weak(cur, *pos)) {
        if (on_read_) on_read_(*pos - cur);
        break;
      }
    }
    return pos;
  }

 protected:
  // Failed and zero-byte reads pass through uncounted. Sequential and positional reads both end
  // here and share one total.
  pellix::Result<std::size_t> Credit(pellix::Result<std::size_t> n) {
    if (n && *n > 0) {
      const auto delta = static_cast<std::int64_t>(*n);
      counted_ += delta;
      if (on_read_) on_read_(delta);
    }
    return n;
  }

  std::shared_ptr<ReadSeeker> source_;

 private:
  OnRead on_read_;
  std::atomic<std::int64_t> counted_{0};
};

class CounterAt final : public Counter, public ReaderAt {
 public:
  CounterAt(std::shared_ptr<ReadSeeker> source, ReaderAt& at, OnRead on_read)
      : Counter(std::move(source), std::move(on_read)), at_(at) {}

  pellix::Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) override {
    return Credit(at_.ReadAt(buf, offset));
  }

 private:
  ReaderAt& at_;  // the positional side of source_, which keeps it alive
};

}  // namespace

double Seconds(Duration d) {
  using std::chrono::seconds;
  // Whole seconds and the remainder are converted apart, so the fraction is not lost in a large
  // nanosecond count.
  return static_cast<double>((d / seconds(1))) + static_cast<double>((d % seconds(1)).count()) / 1e9;
}

Duration FromSeconds(double seconds) {
  // Written as a negation so that NaN also gives 0. The cap on the next line keeps the cast within
  // range.
  if (!(seconds > 0)) return Duration(0);
  if (seconds >= Seconds(kMaxEstimate)) return kMaxEstimate;
  return Duration(static_cast<std::int64_t>(seconds * 1e9));
}

std::unique_ptr<StreamReader> NewStreamCounter(std::shared_ptr<ReadSeeker> source, OnRead on_read) {
  // A source that can also read by position gets a counter that offers the same, so wrapping does
  // not hide that ability.
  if (auto* at = dynamic_cast<ReaderAt*>(source.get())) {
    return std::make_unique<CounterAt>(std::move(source), *at, std::move(on_read));
  }
  return std::make_unique<Counter>(std::move(source), std::move(on_read));
}

double Smooth(double previous, double sample) {
  if (previous <= 0) return sample;
  // Each sample closes 30% of the gap: 10 followed by 20 gives 13.
  return previous + 0.3 * (sample - previous);
}

double StreamSampler::Sample(std::int64_t bytes, Duration elapsed) {
  if (bytes <= 0) return rate_;
  window_bytes_ += bytes;
  window_time_ += elapsed;
  // Small samples gather until the window holds kMiB, so a short burst does not swing the rate.
  if (window_bytes_ < kMiB || window_time_ <= Duration(0)) return rate_;
  if (!begun_) {
    // The first full window is thrown away and only starts the measurement, so the rate is not
    // touched before the second.
    begun_ = true;
  } else {
    rate_ = Smooth(rate_, static_cast<double>(window_bytes_) / Seconds(window_time_));
  }
  window_bytes_ = 0;
  window_time_ = Duration(0);
  return rate_;
}

double Work::FallbackPerItem() const {
  if (items_done <= 0) return 0;
  double secs = Seconds(elapsed);
  // Takes out the time spent sending: 60 s elapsed with 40 s of sending over 10 items leaves 2 s
  // per item.
  if (rate > 0) secs = std::max(0.0, secs - static_cast<double>(bytes_sent) / rate);
  return secs / static_cast<double>(items_done);
}

double Work::StreamShare() const {
  // With too little done to judge by, all remaining bytes are assumed to need sending.
  if (bytes_done < kMiB) return 1;
  return std::min(1.0, static_cast<double>(bytes_sent) / static_cast<double>(bytes_done));
}

// Adds item overhead and sending time. With 10 items left at 2 s each, 100 MiB left, a share of
// 0.25 and 5 MiB/s, that is 20 + 5 = 25 s.
Duration Estimate(const Work& work) {
  if (work.elapsed < std::chrono::seconds(15)) return Duration(0);
  if (work.items_done < 1 && work.rate <= 0) return Duration(0);

  const std::int64_t items_left = work.items_total - work.items_done;
  double secs = 0;
  if (items_left >= 1 && work.items_done >= 1) {
    const double per_item = work.per_item > 0 ? work.per_item : work.FallbackPerItem();
    secs = per_item * static_cast<double>(items_left);
  }

  const std::int64_t bytes_left = work.bytes_total - work.bytes_done;
  if (bytes_left > 0) {
    const double to_send = work.StreamShare() * static_cast<double>(bytes_left);
    if (work.rate > 0) {
      secs += to_send / work.rate;
    } else if (items_left < 1 || to_send / static_cast<double>(items_left) >= kMiB) {
      return Duration(0);  // large items and no rate yet: no basis for an estimate
    }
    // Otherwise the items are small and their overhead dominates: the bytes are ignored.
  }
  return FromSeconds(secs);
}

// A falling estimate passes unchanged, while a rising one is capped by the time since the last
// report. From 100 s, at most 200 s is shown after 20 s. The linear term lets small values grow: 4
// s may become 4.25 s after 1 s.
Duration Countdown::Report(Duration estimate, Clock::time_point now) {
  if (estimate <= Duration(0)) return Duration(0);
  if (last_ > Duration(0) && estimate > last_) {
    const double dt = Seconds(now - last_at_);
    const double last = Seconds(last_);
    const double bound = last + std::max(0.25 * dt, (std::exp2(dt / 20) - 1) * last);
    estimate = std::min(estimate, FromSeconds(bound));
  }
  last_ = estimate;
  last_at_ = now;
  return estimate;
}

// The returned function ends the entry and must not outlive this object. Ids are not reused, so
// equal names stay apart and a second call does nothing.
std::function<void()> InFlight::Begin(std::string name) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = ++seq_;
  names_.emplace(id, std::move(name));
  return [this, id] {
    std::lock_guard lock(mu_);
    names_.erase(id);
  };
}

std::string InFlight::Oldest() const {
  std::lock_guard lock(mu_);
  return names_.empty() ? std::string() : names_.begin()->second;
}

}  // namespace tavix::eta
