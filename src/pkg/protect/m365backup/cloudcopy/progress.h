// CopyProgressContext: the progress of one user-service's cloud copy while it runs. It
// counts the items and file bytes to copy and copied, follows the bytes the uploader
// streams and the names of the items it is uploading, writes the item counts of the
// claimed cloud-copy state to the main database every few seconds (only when they
// changed), and estimates the time left from the stream rate and a learned time per
// item. It is the uploader's stream observer and the progress callback of its sync.
//
// The counters are safe from any thread; the flush loop runs on a thread of its own that
// Close ends and joins, after a last flush.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/eta/eta.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/onedrive/cloud_sync.h"

namespace tavix::m365backup::cloudcopy {

// Writes the state's counters (UpdateCloudBackupState of the task store).
using StateFlushFunc = std::function<pellix::Status(const CloudBackupState& state)>;

class CopyProgressContext final : public protect::m365backup::onedrive::StreamObserver {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the flush loop (every `flush_interval`) under a child of `ctx`. `state` is the
  // claimed state the sync shares: its item counters belong to the context until Close.
  CopyProgressContext(const pellix::Context& ctx, std::shared_ptr<CloudBackupState> state, StateFlushFunc flush,
                      std::chrono::nanoseconds flush_interval, Clock::time_point started = Clock::now());
  ~CopyProgressContext() override;
  CopyProgressContext(const CopyProgressContext&) = delete;
  CopyProgressContext& operator=(const CopyProgressContext&) = delete;

  void IncreaseTotal(std::int64_t items, std::int64_t bytes);
  void IncrementItems(std::int64_t items, std::int64_t bytes);
  void AddStreamed(std::int64_t n) override;
  void ReleaseStreamed(std::int64_t n) override;
  std::function<void()> BeginItem(std::string_view name) override;
  [[nodiscard]] std::int64_t Streamed() const;
  [[nodiscard]] std::string CurrentItem() const;
  // The remaining time at `now`; zero while no estimate can be given.
  [[nodiscard]] std::chrono::nanoseconds ETA(Clock::time_point now);

  // One tick of the flush loop: the rate sample at `now`, then the flush.
  void Tick(Clock::time_point now);
  // Writes a copy of the state when something changed since the last write.
  void Flush();
  // Ends the flush loop after a last flush and waits for it. Idempotent.
  void Close();

  // For tests: the learned seconds per item and the stream rate.
  [[nodiscard]] double PerItem() const;
  [[nodiscard]] double StreamRate() const;

 private:
  void SampleRate(Clock::time_point now);

  std::shared_ptr<CloudBackupState> state_;
  StateFlushFunc flush_;
  eta::InFlight processing_;  // its own lock

  mutable std::mutex mu_;  // guards the fields below and the two counters of *state_
  bool dirty_ = false;
  Clock::time_point started_at_;
  std::int64_t bytes_ = 0;
  std::int64_t inflight_ = 0;
  std::int64_t streamed_ = 0;
  std::int64_t total_bytes_ = 0;
  double stream_rate_ = 0;
  eta::StreamSampler sampler_;
  double per_item_ = 0;
  Clock::time_point last_sample_;
  std::int64_t last_stream_ = 0;
  std::int64_t last_items_ = 0;
  eta::Countdown countdown_;

  std::mutex close_mu_;
  pellix::CancelFunc cancel_;
  std::jthread loop_;
};

}  // namespace tavix::m365backup::cloudcopy
