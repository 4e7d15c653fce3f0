// The results of one guest's uploads through one link grouped into batches, so the link's
// creator hears of them once: a batch closes 60 s after its last file, at its 150th
// distinct file, or when a file arrives 15 minutes or more after it opened. The closed
// batch's outcome goes to `on_close`, always outside the tracker's lock. Batches live in
// memory only.
//
//   BatchTracker t(std::chrono::seconds(60), [&](BatchOutcome o) { reporter.Report(o); }, timers);
//   t.Record({.share_link_id = id, .guest_name = "Ann", .guest_ip = ip}, file);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pellix/clock/clock.h"
#include "pellix/executor/timer.h"

namespace tavix::filesharing {

inline constexpr std::size_t kBatchMaxFiles = 150;
inline constexpr std::chrono::minutes kBatchMaxAge{15};
inline constexpr std::string_view kInsufficientStorage = "Insufficient Storage";

struct BatchKey {
  std::string share_link_id;
  std::string guest_name;
  std::string guest_ip;
  auto operator<=>(const BatchKey&) const = default;
};

struct BatchFile {
  std::string upload_id;
  std::string drive_id;
  std::string drive_name;
  std::string dir;      // the folder of the file's final path
  std::string rel_dir;  // that folder relative to the drive root
  std::string filename;
  bool ok = false;
  std::string reason;      // kInsufficientStorage, or ""
  std::string new_folder;  // a folder this upload created, or ""
};

struct BatchOutcome {
  BatchKey key;
  std::string drive_id, drive_name, path, rel_path;
  std::vector<std::string> succeeded, failed, new_folders;
  std::size_t failed_count = 0;
  std::size_t total_count = 0;
  std::string failure_reason;
};

// Runs callbacks after a delay, on a thread of its own.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual void After(pellix::clock::Duration d, std::function<void()> fn) = 0;
};

// Timers on the steady clock, run one at a time in the order they are due on the shared
// timer (no thread of their own); the destructor drops what has not run. Whatever the
// callbacks use must outlive it.
class ThreadTimers final : public Timers {
 public:
  ThreadTimers();
  ~ThreadTimers() override;
  void After(pellix::clock::Duration d, std::function<void()> fn) override;

 private:
  void RunDue();
  std::mutex mu_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  pellix::executor::Ticker ticker_;  // last: stopped first
};

class BatchTracker {
 public:
  BatchTracker(pellix::clock::Duration idle, std::function<void(BatchOutcome)> on_close, Timers& timers,
               pellix::clock::Clock& clock = pellix::clock::System());

  // One finished (or failed) guest upload.
  void Record(const BatchKey& key, const BatchFile& file);
  // Batches still open.
  [[nodiscard]] std::size_t PendingCount() const;

 private:
  struct Open {
    BatchFile first;
    std::vector<std::string> order;
    std::map<std::string, BatchFile> files;
    std::uint64_t seq = 0;
    pellix::clock::TimePoint created_at;
    std::uint64_t gen = 0;
  };
  static BatchOutcome Outcome(const BatchKey& key, const Open& p);
  void Close(const BatchKey& key, std::uint64_t gen);

  pellix::clock::Duration idle_;
  std::function<void(BatchOutcome)> on_close_;
  Timers& timers_;
  pellix::clock::Clock& clock_;
  mutable std::mutex mu_;
  std::map<BatchKey, Open> pending_;
  std::uint64_t next_gen_ = 0;
};

}  // namespace tavix::filesharing
