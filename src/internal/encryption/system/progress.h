// Progress of an encryption or decryption run and the time model behind its estimate.
// The tracker turns bytes copied into records on the run's channel; the time model
// learns how many seconds one GiB takes to copy on this console (one per encryptor,
// shared by its runs, never saved).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/system/utils.h"
#include "pellix/context.h"

namespace tavix::encryption::system {

class TimeModel {
 public:
  // Seconds per GiB before any measurement, and how many measurements are kept.
  explicit TimeModel(double seconds_per_gb = 30.0, std::size_t capacity = 10);
  // Takes a sample of seconds per GiB; ignored outside 1..100.
  void Update(double seconds_per_gb);
  [[nodiscard]] double Speed() const;

 private:
  mutable std::mutex mu_;
  double seconds_per_gb_;
  std::size_t capacity_;
  std::deque<double> records_;
};
using TimeModelPtr = std::shared_ptr<TimeModel>;

// The sample of one copied entry: `bytes` copied in `took`; 0 (ignored) when either is 0.
[[nodiscard]] double SpeedSample(std::int64_t bytes, std::chrono::steady_clock::duration took);

class ProgressTracker;

// Copies each entry of the folder `src` into the folder `dst` with one privileged
// "sudo /bin/cp -ar <src>/<name> <dst>/<name>" per entry, in name order. Each entry's bytes
// (sizes["<sub>/<name>"] of the drive's scan) feed the time model with the copy's speed and
// the tracker. A folder that cannot be listed fails with "read dir <src>: <cause>"; the
// first failed command ends the copy with its CopyError.
[[nodiscard]] pellix::Status CopyEntries(const pellix::Context& ctx, const CommandRunner& run, const std::string& src,
                                         const std::string& dst, std::string_view sub, const ScanResult& sizes,
                                         TimeModel& time_model, ProgressTracker& tracker);

class ProgressTracker {
 public:
  // `first` is the record the run starts from; `updates` may be empty. Sends wait for the
  // reader until `ctx` ends (the run's context: a stopped run never hangs on its reader).
  ProgressTracker(TimeModelPtr model, Progress first, ProgressChannel updates = nullptr,
                  pellix::Context ctx = pellix::Context::Background());
  void SetTotal(std::int64_t bytes);
  // Adds copied bytes and sends a record (waits for the reader).
  void Add(std::int64_t bytes);
  // Ends a successful run: 100 %, complete, final status; sends it and closes.
  void SetFinish();
  // Ends a failed run with `err`; sends it and closes. A record the reader could not be
  // handed (the context ended) leaves `err` as the channel's closing error instead.
  void Exit(pellix::Error err);
  // Ends a run that never ran: the failure record goes only to a reader waiting now, and
  // the channel is closed with `err`. Never waits.
  void Abandon(pellix::Error err);

 private:
  std::chrono::seconds EtaLocked() const;
  // Whether the record was handed to the reader.
  bool SendLocked();

  std::mutex mu_;
  TimeModelPtr model_;
  Progress report_;
  ProgressChannel updates_;
  pellix::Context ctx_;
  std::int64_t total_ = 0;
  std::int64_t current_ = 0;
  bool finished_ = false;
};

}  // namespace tavix::encryption::system
