// Transfer rate and remaining-time estimates for progress reports of long transfers:
// a byte-counting reader, a rate sampler over windows of at least 1 MiB, the estimate
// itself, a countdown that limits how fast a shown estimate may grow, and a register
// of the items in progress.
//
// StreamSampler and Countdown have no lock of their own: their owners call them under
// their own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "pellix/error.h"

namespace tavix::eta {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

inline constexpr std::int64_t kMiB = 1048576;
// The longest estimate given.
inline constexpr Duration kMaxEstimate = std::chrono::days(30);

// Whole seconds plus the nanosecond remainder divided by 1e9.
double Seconds(Duration d);
// 0 for 0 or less, exactly kMaxEstimate for that much or more, otherwise the seconds
// truncated to whole nanoseconds.
Duration FromSeconds(double seconds);

enum class Whence { kStart, kCurrent, kEnd };

// A readable and seekable byte source. Read returns 0 at the end.
class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  [[nodiscard]] virtual pellix::Result<std::size_t> Read(std::span<std::byte> buf) = 0;
  [[nodiscard]] virtual pellix::Result<std::int64_t> Seek(std::int64_t offset, Whence whence) = 0;
};

// A source with positional reads.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  [[nodiscard]] virtual pellix::Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) = 0;
};

// A source that counts the bytes read through it.
class StreamReader : public ReadSeeker {
 public:
  // Bytes counted so far; safe to read from another thread while a transfer runs.
  virtual std::int64_t Counted() const = 0;
};

// Called on the reading thread with the bytes just read, or with a negative count
// when a seek back takes bytes already reported back.
using OnRead = std::function<void(std::int64_t delta)>;

// Wraps `source`; the result is also a ReaderAt when the source is one.
std::unique_ptr<StreamReader> NewStreamCounter(std::shared_ptr<ReadSeeker> source, OnRead on_read);

// `sample` when `previous` is 0 or less, otherwise previous + 0.3 × (sample − previous).
double Smooth(double previous, double sample);

// A smoothed transfer rate from samples of bytes and time, measured over windows of at
// least 1 MiB. The first full window after a start is thrown away.
class StreamSampler {
 public:
  // Adds a sample and returns the current rate in bytes per second (0 until the
  // first estimate). Samples of 0 bytes or less are not counted, their time included.
  double Sample(std::int64_t bytes, Duration elapsed);

 private:
  double rate_ = 0;
  bool begun_ = false;
  std::int64_t window_bytes_ = 0;
  Duration window_time_{0};
};

// The counters of a running job.
struct Work {
  std::int64_t items_done = 0;
  std::int64_t items_total = 0;
  std::int64_t bytes_done = 0;   // processed, whether or not they had to be sent
  std::int64_t bytes_total = 0;
  std::int64_t bytes_sent = 0;   // actually transferred
  double rate = 0;               // bytes per second; 0 when not measured yet
  double per_item = 0;           // seconds of overhead per item; 0 when not measured yet
  Duration elapsed{0};

  // The time not explained by moving bytes, per finished item (0 before the first).
  double FallbackPerItem() const;
  // The share of the remaining bytes that will have to be sent.
  double StreamShare() const;
};

// The remaining time of the job; 0 means that there is no estimate (yet).
Duration Estimate(const Work& work);

// Limits how fast a shown estimate grows: at most doubling in 20 seconds, or growing
// by a quarter of the time passed when that is more. Smaller estimates pass unchanged.
class Countdown {
 public:
  // The estimate to show; an estimate of 0 or less gives 0 and changes nothing.
  Duration Report(Duration estimate, Clock::time_point now);

 private:
  Duration last_{0};
  Clock::time_point last_at_{};
};

// The items in progress, to name the oldest one. Safe for concurrent use.
class InFlight {
 public:
  // Registers an item and returns the function that ends it (calling it again does nothing).
  // The register must outlive the returned function.
  std::function<void()> Begin(std::string name);
  // The name of the oldest item in progress, or "" when there is none.
  std::string Oldest() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t seq_ = 0;
  std::map<std::uint64_t, std::string> names_;
};

}  // namespace tavix::eta
