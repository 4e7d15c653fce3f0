/*
 * Turns a run's shared counters into periodic snapshots and keeps the number of bytes a task
 * occupies in the cloud. EmitProgress wakes on a fixed schedule, lets a ProgressSampler compare
 * the counters with the previous sample and hands the result to a callback. UsageBook adds the
 * tracker's uploaded bytes to a starting figure that is read from the store or measured by
 * listing, and a background thread saves the sum from time to time. The function returned by
 * TrackLive has to be called to end that thread and make the last save, while the UsageBook still
 * exists.
 */
#include "internal/xqsbackup/progress.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/xqsbackup/layout.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {

namespace {

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::function<void()> ProgressTracker::BeginItem(const std::string& path) { return processing.Begin(BaseName(path)); }

void ProgressTracker::AddStreamed(std::int64_t n) {
  inflight.fetch_add(n);
  streamed.fetch_add(n);
}

std::function<void()> BeginItem(ProgressTracker* tracker, const std::string& path) {
  if (tracker == nullptr) return [] {};
  return tracker->BeginItem(path);
}

void AddStreamed(ProgressTracker* tracker, std::int64_t n) {
  if (tracker != nullptr) tracker->AddStreamed(n);
}

// With 50 of 100 items and 30 of 100 bytes the result is (0.5 + 0.3) / 2 = 0.4. Without a byte
// total the item share stands alone. Each share is clamped first, so a count that overshoots its
// total cannot make up for the other share.
double FractionDone(std::int64_t items, std::int64_t total_items, std::int64_t bytes, std::int64_t total_bytes) {
  if (total_items <= 0) return 0;
  double f = std::clamp(static_cast<double>(items) / static_cast<double>(total_items), 0.0, 1.0);
  if (total_bytes > 0) {
    f = (f + std::clamp(static_cast<double>(bytes) / static_cast<double>(total_bytes), 0.0, 1.0)) / 2;
  }
  return std::min(f, 0.99);
}

// The floor seeds the highest value, so the first snapshot cannot report less than it.
ProgressSampler::ProgressSampler(ProgressTracker& tracker, double floor, std::chrono::steady_clock::time_point start)
    : tracker_(tracker), highest_(floor), prev_at_(start) {}

ProgressSnapshot ProgressSampler::Next(std::chrono::steady_clock::time_point now) {
  // Bytes of uploads still running are included, so one large file moves the figures before it is
  // finished.
  const std::int64_t b = tracker_.bytes.load() + tracker_.inflight.load();
  const std::int64_t items = tracker_.items.load();
  const std::int64_t total = tracker_.total_items.load();
  const std::int64_t total_bytes = tracker_.total_bytes.load();
  const std::int64_t streamed = tracker_.streamed.load();
  const double dt = Seconds(now - prev_at_);

  double speed = 0;
  std::int64_t finished = 0;
  // A zero or negative interval gives no rates: speed stays 0 and the earlier rate_ is kept.
  if (dt > 0) {
    // The sum can fall between samples; speed is then 0 rather than negative.
    if (b > prev_bytes_) speed = static_cast<double>(b - prev_bytes_) / dt;
    rate_ = stream_.Sample(streamed - prev_streamed_, now - prev_at_);
    // Finished items are counted only when nothing was streamed in the interval, so that its time
    // measures the cost per item and not the transfer.
    if (streamed == prev_streamed_) finished = items - prev_items_;
  }
  // The bytes seen now arrived during the interval that ends now, so the transfer is dated from
  // the start of that interval.
  if (!transfer_start_ && b > 0) transfer_start_ = prev_at_;
  const double elapsed = transfer_start_ ? Seconds(now - *transfer_start_) : 0;
  if (finished > 0) {
    // The first estimate spreads the time not explained by streaming over the items done. With 20
    // s elapsed, 100 MB streamed at 10 MB/s and 10 items, 10 s remain, which is 1 s per item.
    if (per_item_ == 0 && items > 0) {
      double base = elapsed;
      if (rate_ > 0) base -= static_cast<double>(streamed) / rate_;
      per_item_ = std::max(base, 0.0) / static_cast<double>(items);
    }
    const double x = dt / static_cast<double>(finished);
    // A moving average with weight 0.3 for the new sample: from 1 s per item, 4 items in 2 s give
    // 1 + 0.3 * (0.5 - 1) = 0.85 s. An estimate of zero is replaced by the sample outright.
    per_item_ = per_item_ <= 0 ? x : per_item_ + 0.3 * (x - per_item_);
  }
  eta::Work work{.items_done = items,
                 .items_total = total,
                 .bytes_done = b,
                 .bytes_total = total_bytes,
                 .bytes_sent = streamed,
                 .rate = rate_,
                 .per_item = per_item_,
                 .elapsed = eta::FromSeconds(elapsed)};
  const auto left = countdown_.Report(eta::Estimate(work), now);
  // Progress is a running maximum, so it does not drop when the totals grow or a counter falls.
  highest_ = std::max(highest_, FractionDone(items, total, b, total_bytes));

  // Updated last, because the differences above need the values of the previous call.
  prev_at_ = now;
  prev_bytes_ = b;
  prev_items_ = items;
  prev_streamed_ = streamed;
  return ProgressSnapshot{.bytes = b,
                          .items = items,
                          .total = total,
                          .speed = speed,
                          .progress = highest_,
                          .eta = std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                          .current_item = tracker_.processing.Oldest()};
}

void EmitProgress(const pellix::Context& run_ctx, const pellix::Context& stop, ProgressTracker& tracker,
                  const std::function<void(const ProgressSnapshot&)>& callback, std::chrono::nanoseconds every,
                  double floor, const pellix::logger::LoggerPtr& logger) {
  if (every <= std::chrono::nanoseconds::zero()) every = std::chrono::seconds(2);
  ProgressSampler sampler(tracker, floor, std::chrono::steady_clock::now());
  std::mutex mu;
  std::condition_variable_any cv;
  // Both callbacks use cv, so they are declared after it and unregister before it is destroyed.
  std::stop_callback wake_run(run_ctx.token(), [&] { cv.notify_all(); });
  std::stop_callback wake_stop(stop.token(), [&] { cv.notify_all(); });
  auto next = std::chrono::steady_clock::now() + every;
  for (;;) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, next, [&] { return run_ctx.Done() || stop.Done(); });
    }
    // The wait ends on time or on a stop; checking again keeps a snapshot from being sent after
    // the end was seen.
    if (run_ctx.Done() || stop.Done()) return;
    // Stepping from the previous due time keeps the rhythm independent of the callback's duration.
    // With a 2 s period and a callback that takes 3 s, the next sample is already overdue and
    // follows without a wait.
    next += every;
    auto snap = sampler.Next(std::chrono::steady_clock::now());
    try {
      callback(snap);
    } catch (const std::exception& e) {
      if (logger) logger->Error("xqsbackup writer: progress callback panic: {}", e.what());
    } catch (...) {
      if (logger) logger->Error("xqsbackup writer: progress callback panic: {}", "unknown exception");
    }
  }
}

pellix::Result<std::int64_t> SumPrefix(const pellix::Context& ctx, xqs::CloudStorage& cloud, std::string_view prefix) {
  std::int64_t sum = 0;
  auto st = cloud.ListPrefixWithMetadata(ctx, prefix, [&](const xqs::ObjectInfo& info) {
    sum += info.size;
    return pellix::Ok();
  });
  // A failed listing drops the partial sum, so that a figure that is too small is not taken for
  // the total.
  if (!st) return pellix::Fail(st.error());
  return sum;
}

pellix::Result<std::int64_t> MeasureUsage(const pellix::Context& ctx, xqs::CloudStorage& cloud, std::int64_t known,
                                          const Uuid& task_id) {
  // Zero is a valid known figure and skips the listing; only a negative value asks for a
  // measurement.
  if (known >= 0) return known;
  auto blobs = SumPrefix(ctx, cloud, BlobsPrefix(task_id));
  if (!blobs) return pellix::Fail(pellix::Wrap(blobs.error(), "list blobs"));
  auto trees = SumPrefix(ctx, cloud, TreesPrefix(task_id));
  if (!trees) return pellix::Fail(pellix::Wrap(trees.error(), "list trees"));
  return *blobs + *trees;
}

UsageBook::UsageBook(std::shared_ptr<xqs::CloudStorage> cloud, std::shared_ptr<StorageUsageStore> store,
                     pellix::logger::LoggerPtr logger)
    : cloud_(std::move(cloud)), store_(std::move(store)), logger_(std::move(logger)) {}

UsageBook::~UsageBook() = default;

// Reads or measures the starting figure, registers the live entry and starts the saving thread.
// Without a start figure it tracks nothing and returns a function that does nothing, so the caller
// can call the result in every case.
std::function<void()> UsageBook::TrackLive(const pellix::Context& ctx, std::shared_ptr<ProgressTracker> tracker,
                                           const Uuid& task_id) {
  if (!store_ || !tracker) return [] {};
  const std::string task = tvorm::ToString(task_id);
  auto stored = store_->StorageUsage(ctx, task_id);
  if (!stored) {
    logger_->Error("failed to read storage usage of xqs task {}: {}", task, stored.error());
    return [] {};
  }
  std::int64_t start = 0;
  // An empty value means never measured, which differs from a stored 0.
  if (!stored->has_value()) {
    auto measured = MeasureUsage(ctx, *cloud_, -1, task_id);
    if (!measured) {
      if (!ctx.Done()) logger_->Error("failed to measure storage usage of xqs task {}: {}", task, measured.error());
      return [] {};
    }
    // A failed save is only logged: the measured start is still good for live tracking.
    if (auto st = store_->SetStorageUsage(ctx, task_id, *measured); !st) {
      logger_->Error("failed to save storage usage of xqs task {}: {}", task, st.error());
    }
    start = *measured;
  } else {
    start = **stored;
  }
  {
    std::lock_guard lock(mu_);
    live_[task_id] = LiveUsage{start, tracker};
  }

  // The saves outlive a cancelled run, so the final figure is still written.
  struct State {
    std::int64_t last_saved = 0;
    std::pair<pellix::Context, pellix::CancelFunc> loop = pellix::WithCancel(pellix::Context::Background());
    std::thread thread;
    std::once_flag once;
  };
  auto state = std::make_shared<State>();
  state->last_saved = start;
  auto save = [this, state, tracker, start, task_id, task] {
    // The value is the start plus all uploads so far, not an increment, so a later save makes up
    // for one that failed.
    const std::int64_t value = start + tracker->uploaded.load();
    if (value == state->last_saved) return;
    if (auto st = store_->SetStorageUsage(pellix::Context::Background(), task_id, value); !st) {
      logger_->Error("failed to save storage usage of xqs task {}: {}", task, st.error());
      return;
    }
    // Moved only after a successful save, so a failed value is tried again.
    state->last_saved = value;
  };
  const auto tick_every = tick;
  const auto window = interval;
  state->thread = std::thread([state, save, tracker, start, tick_every, window] {
    auto last_attempt = std::chrono::steady_clock::now();
    const auto& loop_ctx = state->loop.first;
    while (loop_ctx.SleepFor(tick_every)) {
      // Growth of 1 GiB since the last save triggers one at the next tick; smaller growth waits
      // for the window to pass.
      const bool big = start + tracker->uploaded.load() - state->last_saved >= kSaveThreshold;
      if (big || std::chrono::steady_clock::now() - last_attempt >= window) {
        save();
        // Counts attempts, not successes, so below the threshold a failing store is tried once per
        // window and not at each tick.
        last_attempt = std::chrono::steady_clock::now();
      }
    }
  });
  return [this, state, save, task_id] {
    std::call_once(state->once, [&] {
      // The order matters: cancel ends the loop's sleep, and the join ensures that the final save
      // does not run beside one from the thread, as both use last_saved without a lock. The live
      // entry goes last, so Live answers until the final save has been tried.
      state->loop.second();
      if (state->thread.joinable()) state->thread.join();
      save();
      std::lock_guard lock(mu_);
      live_.erase(task_id);
    });
  };
}

std::optional<std::int64_t> UsageBook::Live(const Uuid& task_id) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(task_id);
  if (it == live_.end()) return std::nullopt;
  return it->second.start + it->second.tracker->uploaded.load();
}

std::optional<std::int64_t> UsageBook::Current(const pellix::Context& ctx, const Uuid& task_id) {
  // The live figure comes first because the stored one lags behind the uploads between saves.
  if (auto live = Live(task_id)) return live;
  if (!store_) return std::nullopt;
  auto stored = store_->StorageUsage(ctx, task_id);
  if (!stored) {
    if (!ctx.Done()) {
      logger_->Error("failed to read storage usage of xqs task {}: {}", tvorm::ToString(task_id), stored.error());
    }
    return std::nullopt;
  }
  return *stored;
}

// Without a store the figure is still measured and logged. A cancelled context ends the call
// without a save, and a failed measurement leaves the stored value as it was.
void UsageBook::Save(const pellix::Context& ctx, std::int64_t known, const Uuid& task_id) {
  if (ctx.Done()) return;
  const std::string task = tvorm::ToString(task_id);
  const auto began = std::chrono::steady_clock::now();
  auto measured = MeasureUsage(ctx, *cloud_, known, task_id);
  if (!measured) {
    if (ctx.Done()) return;
    logger_->Error("failed to measure storage usage of xqs task {}: {}", task, measured.error());
    return;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  logger_->Info("xqsbackup writer: task={} stores {} bytes, measured in {}", task, *measured, took);
  if (!store_) return;
  if (auto st = store_->SetStorageUsage(ctx, task_id, *measured); !st) {
    logger_->Error("failed to save storage usage of xqs task {}: {}", task, st.error());
  }
}

}  // namespace tavix::xqsbackup
