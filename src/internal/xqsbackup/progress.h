// Progress of a backup run and the storage a task occupies in the cloud.
//
// One ProgressTracker per run holds the counters the pre-count fills with totals and the
// drive walk advances; the sampler turns them into ProgressSnapshot values every couple
// of seconds. UsageBook keeps a task's stored byte figure: measured by listing when it
// is unknown, saved after each run, and followed live while a run uploads so that the
// figure grows during the run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/model/basic.h"
#include "internal/xqsbackup/writer.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/eta/eta.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqsbackup {

// The counters of one run; every one of them may be read and written concurrently.
struct ProgressTracker {
  std::atomic<std::int64_t> bytes{0};        // bytes of the files taken so far
  std::atomic<std::int64_t> items{0};        // files taken plus directories entered
  std::atomic<std::int64_t> total_items{0};  // from the pre-count
  std::atomic<std::int64_t> total_bytes{0};  // from the pre-count
  std::atomic<std::int64_t> inflight{0};     // bytes read by blob uploads still running
  std::atomic<std::int64_t> streamed{0};     // bytes read by all blob uploads
  std::atomic<std::int64_t> uploaded{0};     // bytes of the blobs and trees uploaded
  eta::InFlight processing;                  // entries being handled, by base name

  // Registers the base name of `path` as in progress; the result ends it.
  std::function<void()> BeginItem(const std::string& path);
  void AddStreamed(std::int64_t n);
};

// Null-safe forms for an absent tracker.
std::function<void()> BeginItem(ProgressTracker* tracker, const std::string& path);
void AddStreamed(ProgressTracker* tracker, std::int64_t n);

// Turns the counters into snapshots, one per call of Next; keeps what the estimate needs
// between calls.
class ProgressSampler {
 public:
  ProgressSampler(ProgressTracker& tracker, double floor, std::chrono::steady_clock::time_point start);
  ProgressSnapshot Next(std::chrono::steady_clock::time_point now);

 private:
  ProgressTracker& tracker_;
  double highest_;
  std::chrono::steady_clock::time_point prev_at_;
  std::int64_t prev_bytes_ = 0;
  std::int64_t prev_items_ = 0;
  std::int64_t prev_streamed_ = 0;
  std::optional<std::chrono::steady_clock::time_point> transfer_start_;
  double per_item_ = 0;
  double rate_ = 0;
  eta::StreamSampler stream_;
  eta::Countdown countdown_;
};

// The fraction of the work done: items and bytes averaged, at most 0.99; 0 without totals.
double FractionDone(std::int64_t items, std::int64_t total_items, std::int64_t bytes, std::int64_t total_bytes);

// Samples every `every` (2 s when 0 or less) until `run_ctx` or `stop` ends, handing each
// snapshot to `callback`; a throwing callback is logged and sampling goes on.
void EmitProgress(const pellix::Context& run_ctx, const pellix::Context& stop, ProgressTracker& tracker,
                  const std::function<void(const ProgressSnapshot&)>& callback, std::chrono::nanoseconds every,
                  double floor, const pellix::logger::LoggerPtr& logger);

// The stored figure of a task's usage: null until first measured.
class StorageUsageStore {
 public:
  virtual ~StorageUsageStore() = default;
  [[nodiscard]] virtual pellix::Result<std::optional<std::int64_t>> StorageUsage(const pellix::Context& ctx,
                                                                                 const Uuid& task_id) = 0;
  [[nodiscard]] virtual pellix::Status SetStorageUsage(const pellix::Context& ctx, const Uuid& task_id,
                                                       std::int64_t bytes) = 0;
};

// The sizes of every object under the prefix, added up.
[[nodiscard]] pellix::Result<std::int64_t> SumPrefix(const pellix::Context& ctx, xqs::CloudStorage& cloud,
                                                     std::string_view prefix);
// `known` when it is 0 or more; otherwise the task's blobs plus its trees, by listing.
[[nodiscard]] pellix::Result<std::int64_t> MeasureUsage(const pellix::Context& ctx, xqs::CloudStorage& cloud,
                                                        std::int64_t known, const Uuid& task_id);

// The storage-usage bookkeeping of the writer.
class UsageBook {
 public:
  static constexpr std::int64_t kSaveThreshold = std::int64_t{1} << 30;
  static constexpr std::chrono::seconds kSaveInterval{60};
  static constexpr std::chrono::seconds kCheckTick{2};

  // `store` may be null: then usage is neither read, saved nor tracked.
  UsageBook(std::shared_ptr<xqs::CloudStorage> cloud, std::shared_ptr<StorageUsageStore> store,
            pellix::logger::LoggerPtr logger);
  ~UsageBook();

  // Follows the run's uploads until the returned function (acting once) is called.
  [[nodiscard]] std::function<void()> TrackLive(const pellix::Context& ctx, std::shared_ptr<ProgressTracker> tracker,
                                                const Uuid& task_id);
  [[nodiscard]] std::optional<std::int64_t> Live(const Uuid& task_id) const;
  [[nodiscard]] std::optional<std::int64_t> Current(const pellix::Context& ctx, const Uuid& task_id);
  // Stores `known`, or a measurement when it is negative; failures are logged.
  void Save(const pellix::Context& ctx, std::int64_t known, const Uuid& task_id);

  // Test hooks: the tick and window of the live tracking.
  std::chrono::milliseconds tick{kCheckTick};
  std::chrono::milliseconds interval{kSaveInterval};

 private:
  struct LiveUsage {
    std::int64_t start = 0;
    std::shared_ptr<ProgressTracker> tracker;
  };
  std::shared_ptr<xqs::CloudStorage> cloud_;
  std::shared_ptr<StorageUsageStore> store_;
  pellix::logger::LoggerPtr logger_;
  mutable std::mutex mu_;
  std::map<Uuid, LiveUsage> live_;
};

}  // namespace tavix::xqsbackup
