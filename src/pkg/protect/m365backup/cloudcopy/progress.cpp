/*
 * Keeps the counters of a running copy and feeds them to a periodic flush and to the time
 * estimate. Uploader threads change the counters under mu_, while the loop thread samples the rate
 * and writes the state when it is dirty. Close cancels the loop, which flushes once more before it
 * is joined.
 */
#include "pkg/protect/m365backup/cloudcopy/progress.h"
#include "pellix/thread/name.h"

#include <algorithm>
#include <exception>

namespace tavix::m365backup::cloudcopy {

CopyProgressContext::CopyProgressContext(const pellix::Context& ctx, std::shared_ptr<CloudBackupState> state,
                                         StateFlushFunc flush, std::chrono::nanoseconds flush_interval,
                                         Clock::time_point started)
    : state_(std::move(state)), flush_(std::move(flush)), started_at_(started), last_sample_(started) {
  // A child context lets Close end the loop without cancelling the caller's work; cancelling `ctx`
  // ends it as well.
  auto [loop_ctx, cancel] = pellix::WithCancel(ctx);
  cancel_ = cancel;
  loop_ = std::jthread([this, loop_ctx = std::move(loop_ctx), flush_interval] {
    try {
      while (loop_ctx.SleepFor(std::chrono::duration_cast<Clock::duration>(flush_interval))) Tick(Clock::now());
    } catch (...) {
      // The flush ignores write errors; nothing else here throws but an allocation. The
      // last flush below still runs.
    }
    try {
      Flush();
    } catch (...) {
    }
  });
  pellix::thread::SetName(loop_, "m365-progress");
}

// The loop uses `this`, so it must be joined before the members go.
CopyProgressContext::~CopyProgressContext() { Close(); }

void CopyProgressContext::IncreaseTotal(std::int64_t items, std::int64_t bytes) {
  std::lock_guard lock(mu_);
  state_->total_item_count += items;
  total_bytes_ += bytes;
  dirty_ = true;
}

void CopyProgressContext::IncrementItems(std::int64_t items, std::int64_t bytes) {
  std::lock_guard lock(mu_);
  state_->item_count += items;
  bytes_ += bytes;
  dirty_ = true;
}

// Does not mark the context dirty, since the byte counts are not part of the state that is
// written.
void CopyProgressContext::AddStreamed(std::int64_t n) {
  std::lock_guard lock(mu_);
  inflight_ += n;
  streamed_ += n;
}

void CopyProgressContext::ReleaseStreamed(std::int64_t n) {
  std::lock_guard lock(mu_);
  inflight_ -= n;
}

// The returned function holds `this`, so it must not be called after the context is destroyed.
std::function<void()> CopyProgressContext::BeginItem(std::string_view name) {
  auto end = processing_.Begin(std::string(name));
  {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  return [this, end = std::move(end)] {
    end();
    std::lock_guard lock(mu_);
    dirty_ = true;
  };
}

std::int64_t CopyProgressContext::Streamed() const {
  std::lock_guard lock(mu_);
  return streamed_;
}

std::string CopyProgressContext::CurrentItem() const { return processing_.Oldest(); }

double CopyProgressContext::PerItem() const {
  std::lock_guard lock(mu_);
  return per_item_;
}

double CopyProgressContext::StreamRate() const {
  std::lock_guard lock(mu_);
  return stream_rate_;
}

// The caller must hold mu_.
void CopyProgressContext::SampleRate(Clock::time_point now) {
  const double s = eta::Seconds(now - last_sample_);
  if (s > 0) {
    const std::int64_t delta = streamed_ - last_stream_;
    stream_rate_ = sampler_.Sample(delta, now - last_sample_);
    const std::int64_t d = state_->item_count - last_items_;
    // Only an interval without streamed bytes tells what an item costs by itself.
    if (delta == 0 && d > 0) {
      if (per_item_ == 0) {
        const std::int64_t done = state_->item_count;
        if (done > 0) {
          double e = eta::Seconds(now - started_at_);
          // Takes the streaming time out of the first average: 30 s elapsed, 100 bytes at 10 per
          // second and 10 items done give (30 - 10) / 10 = 2 s per item.
          if (stream_rate_ > 0) e -= static_cast<double>(streamed_) / stream_rate_;
          per_item_ = std::max(e, 0.0) / static_cast<double>(done);
        }
      }
      const double c = s / static_cast<double>(d);
      // Moves 30% of the way to the new cost: from 2 s, with 5 items in 5 s, to 2 + 0.3 * (1 - 2)
      // = 1.7 s.
      per_item_ = per_item_ <= 0 ? c : per_item_ + 0.3 * (c - per_item_);
    }
  }
  last_sample_ = now;
  last_stream_ = streamed_;
  last_items_ = state_->item_count;
}

std::chrono::nanoseconds CopyProgressContext::ETA(Clock::time_point now) {
  std::lock_guard lock(mu_);
  eta::Work w;
  w.items_done = state_->item_count;
  w.items_total = state_->total_item_count;
  w.bytes_done = bytes_ + inflight_;
  w.bytes_total = total_bytes_;
  w.bytes_sent = streamed_;
  w.elapsed = now - started_at_;
  w.rate = stream_rate_;
  w.per_item = per_item_;
  return countdown_.Report(eta::Estimate(w), now);
}

void CopyProgressContext::Tick(Clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    SampleRate(now);
  }
  Flush();
}

void CopyProgressContext::Flush() {
  CloudBackupState copy;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return;
    // Copied under the lock and written outside it, so a slow write does not hold up the uploader.
    // A change made meanwhile sets dirty_ again.
    copy = *state_;
    dirty_ = false;
  }
  // A failed write is dropped: the next change marks the context dirty again.
  if (flush_) (void)flush_(copy);
}

// The lock lets several threads call this, and a second call finds nothing to join. It must not be
// called from the loop's own flush callback, which would have the thread join itself.
void CopyProgressContext::Close() {
  std::lock_guard lock(close_mu_);
  cancel_();
  if (loop_.joinable()) loop_.join();
}

}  // namespace tavix::m365backup::cloudcopy
