// Disks and cache SSDs put into the console may carry ZFS data of a pool this console does
// not have (a disk taken from another system). The detector finds them in the background:
// for each newly seen disk or SSD of no pool whose health is optimal it asks the
// storage-core tool what ZFS data the device holds, and marks the record as carrying
// foreign data when that data belongs to a pool the pool cache does not know.
//
//   ForeignDiskDetector detector({.log = log, .run = ..., .known_pool = ..., .bus = bus,
//                                 .clock = &clock, .go = ...});
//   detector.Start(refresh);         // the workers, after the pools are known
//   detector.CheckDisks(new_disks);  // never waits
//
// At most kMaxForeignChecks checks run at once; a failing query is retried with back-off
// within a minute and then counts as clean. Workers and checks run through `go` (the
// service's task group) and end with its context.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/queue/bounded.h"
#include "pellix/required.h"
#include "pkg/storage/bus.h"
#include "pkg/storage/tools.h"
#include "pkg/storage/zfs/records.h"

namespace tavix::pkg::storage::zfs {

// The disk label query's answer; only the pool name counts.
struct DiskLabel {
  std::string name;
  std::string hostname;
  std::string pool_guid;
  bool operator==(const DiskLabel&) const = default;
};
[[nodiscard]] pellix::Result<DiskLabel> ParseDiskLabel(std::string_view output);

inline constexpr std::size_t kMaxForeignChecks = 4;
inline constexpr std::size_t kMaxQueuedBatches = 100;
inline constexpr std::chrono::seconds kForeignCheckDeadline{60};
inline constexpr int kForeignCheckRetries = 15;

class ForeignDiskDetector {
 public:
  // Required: log, run, known_pool, bus and go (Check, when the detector is made).
  struct Deps {
    pellix::logger::LoggerPtr log;
    // One storage-core command (its arguments after the tool) under sudo.
    std::function<Tools::Output(const pellix::Context& ctx, std::vector<std::string> args)> run;
    // Whether the pool cache holds the pool, stored or temporary.
    std::function<bool(const std::string& pool_id)> known_pool;
    std::shared_ptr<const EventBus> bus;
    pellix::clock::Clock* clock = nullptr;  // the retries' waits; the system clock by default
    // Starts a task of the owner's group; false when it cannot.
    std::function<bool(std::function<void(const pellix::Context&)>)> go;

    [[nodiscard]] pellix::Status Check() const {
      return pellix::RequireMembers("zfs::ForeignDiskDetector::Deps",
                                    {PX_MEMBER(log), PX_MEMBER(run), PX_MEMBER(known_pool), PX_MEMBER(bus), PX_MEMBER(go)});
    }
  };
  explicit ForeignDiskDetector(Deps deps);

  // Runs `refresh` (when set), then starts both workers.
  void Start(const std::function<void()>& refresh);
  // Queue one batch; a full queue drops it with a warning, a closed detector silently.
  void CheckDisks(std::vector<ZfsDiskPtr> disks);
  void CheckCacheDisks(std::vector<ZfsDiskPtr> slots);
  // No batch is taken from here on; the running checks end with the owner's context.
  void Close();

  // One check, on the caller's thread: whether the record carries foreign data (stored).
  bool CheckDisk(const pellix::Context& ctx, ZfsDisk& disk);
  bool CheckCacheDisk(const pellix::Context& ctx, ZfsDisk& slot);

 private:
  using Queue = pellix::queue::Bounded<std::vector<ZfsDiskPtr>>;
  void Enqueue(Queue& q, std::vector<ZfsDiskPtr> batch, std::string_view full_warning);
  void Work(const pellix::Context& ctx, bool cache);
  // Starts a check once fewer than the bound run; false when ctx ended first.
  bool StartCheck(const pellix::Context& ctx, std::function<void(const pellix::Context&)> check);
  Tools::Output RunWithRetry(const pellix::Context& ctx, const std::vector<std::string>& args);

  Deps d_;
  Queue disks_{kMaxQueuedBatches}, cache_{kMaxQueuedBatches};
  std::atomic<bool> closed_{false};
  // The checks running now, below kMaxForeignChecks.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t running_ = 0;
};

}  // namespace tavix::pkg::storage::zfs
