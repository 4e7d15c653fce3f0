// Hard retention: a snapshot take over a drive's limits goes ahead by making room first.
// The drive's schedule is paused, its oldest deletable snapshot is deleted with priority,
// and a hook waits for that prioritized deferred deletion of the drive to succeed; then the
// schedule is resumed and the snapshot is taken after all. When the delete leaves nothing
// to wait for (the snapshot's folder was gone) the hook runs at once; when the deletion
// never completes, a deadline resumes the schedule and tells the caller; when the delete
// reports that its deferred deletion could not be handed over, that ends the wait at once.
// The hook stays until the resume is stored, retried on each sweep after its deadline.
//
// The snapshot controllers plug in through HardRetentionDrive; the manager keeps one
// HardRetentionHooks and hands every completed deferred deletion to OnDeletionComplete
// (the cleaner's completion hook).
//
//   if (NeedsHardRetention(system_count, drive_count, max_count)) return DoHardRetention(ctx, log, drive, hooks);
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::subvol {

// Snapshots counted over every drive (kept and waiting for deferred deletion) above which
// a take makes room first.
inline constexpr std::int64_t kSystemSnapshotLimit = 4096;

inline constexpr pellix::Sentinel kErrPausedAlready{"paused already", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrRetentionImpossible{"snapshot retention can't be performed", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrRetentionTimedOut{"hard retention timed out", pellix::Kind::kDeadline};
// How long a hard retention waits for its deletion by default ("snapshot.hardRetentionTimeout").
inline constexpr std::chrono::minutes kHardRetentionTimeout{10};
// How often waiting hooks are checked against their deadlines.
inline constexpr std::chrono::seconds kHardRetentionSweep{5};

// Whether a take must make room first: the snapshots of all drives (kept plus pending
// deletion) reach the system limit, or the drive's own reach its maximum.
[[nodiscard]] bool NeedsHardRetention(std::int64_t system_count, std::int64_t drive_count, std::int64_t max_count);

// Told, on any thread and at most once, that a prioritized delete accepted earlier will
// make no deferred deletion after all (its task or the hand-over to the cleaner failed).
using DeleteFailed = std::function<void(const pellix::Error&)>;

// What hard retention needs of one drive's snapshot controller.
class HardRetentionDrive {
 public:
  virtual ~HardRetentionDrive() = default;
  // A personal drive (its id is the owner's user id) or a shared drive.
  [[nodiscard]] virtual bool Personal() const = 0;
  [[nodiscard]] virtual std::string DriveID() const = 0;
  // The drive's snapshot setting's pause flag, read and stored (the setting-upsert task).
  [[nodiscard]] virtual pellix::Result<bool> Paused(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Status SetPaused(const pellix::Context& ctx, bool paused) = 0;
  // The snapshot to delete: on a personal drive the oldest unlocked one among the newest
  // 256, on a shared drive the oldest one the WORM rules let go. nullopt: none.
  [[nodiscard]] virtual pellix::Result<std::optional<std::string>> OldestDeletable(const pellix::Context& ctx) = 0;
  // The controller's own delete with priority (its gates apply). True when a deferred
  // deletion is to come for it; false when the snapshot's folder was gone already, so
  // that nothing will be queued to wait for. `failed` learns of a failure that comes after
  // this call returned.
  [[nodiscard]] virtual pellix::Result<bool> DeletePrioritized(const pellix::Context& ctx, const std::string& snapshot_id,
                                                               DeleteFailed failed) = 0;
  // The inner take of the take that started the hard retention (its run record, its
  // task, the caller's callback), without the gates and count checks.
  [[nodiscard]] virtual pellix::Status TakeAgain(const pellix::Context& ctx) = 0;
  // The hook could not retake (the setting unreadable or not resumed, or the take refused
  // before it started): the caller of the take, told long before that it was accepted,
  // learns the failure here. A retake that started reports through its own callback.
  virtual void RetakeFailed(const pellix::Error& err) = 0;
};

// Told why it runs: nullopt when the awaited deletion succeeded, otherwise why the wait
// ended without it (kErrRetentionTimedOut at the deadline, or the delete's failure).
// Returns true once the drive's schedule is resumed and stored, and the hook is then
// removed; false keeps it for the next sweep.
using HardRetentionHook = std::function<bool(const std::optional<pellix::Error>& unmet)>;

// At most one hook per drive id; safe for any number of threads. Deadlines are read on
// `clock` (the system clock when null); a thread of its own sweeps them every
// kHardRetentionSweep while hooks wait.
class HardRetentionHooks {
 public:
  explicit HardRetentionHooks(pellix::logger::LoggerPtr logger, pellix::clock::Clock* clock = nullptr,
                              pellix::clock::Duration timeout = kHardRetentionTimeout);
  ~HardRetentionHooks();
  HardRetentionHooks(const HardRetentionHooks&) = delete;
  HardRetentionHooks& operator=(const HardRetentionHooks&) = delete;
  // False when the drive already has one. Its deadline is now plus the timeout.
  bool Register(const std::string& drive_id, HardRetentionHook hook);
  void Remove(const std::string& drive_id);
  [[nodiscard]] bool Has(const std::string& drive_id) const;
  // A deferred deletion ended: a successful prioritized deletion runs the hook of the
  // drive its name names (outside any lock). Failed runs (retried by the cleaner) and
  // deletions without the priority marker change nothing.
  void OnDeletionComplete(const std::string& deferred_name, bool succeeded);
  // Runs the drive's hook as if its deletion had succeeded.
  void Complete(const std::string& drive_id);
  // Runs the hooks whose deadline has passed as expired.
  void Expire();
  // A DeleteFailed that ends the drive's present wait without its deletion: its hook runs
  // at once with the error, and a resume that fails is retried on the next sweep. It
  // concerns that wait alone (a later wait of the drive is left alone), and may outlive
  // this object (it then does nothing).
  [[nodiscard]] DeleteFailed FailureOf(const std::string& drive_id);

 private:
  struct Entry {
    HardRetentionHook hook;
    pellix::clock::TimePoint deadline;
    std::uint64_t wait = 0;  // which registration of the drive this is
    bool running = false;
  };
  // What FailureOf's callables reach the hooks through; cleared by the destructor, which
  // waits for a call in progress.
  struct Alive {
    explicit Alive(HardRetentionHooks* h) : hooks(h) {}
    std::mutex mu;
    std::condition_variable done;
    HardRetentionHooks* hooks;
    int calls = 0;  // in progress, outside the lock
  };
  void Fail(const std::string& drive_id, std::uint64_t wait, const pellix::Error& err);
  void Run(const std::string& drive_id, const std::optional<pellix::Error>& unmet);
  void Sweep(std::stop_token stop);

  pellix::logger::LoggerPtr log_;
  pellix::clock::Clock& clock_;
  const pellix::clock::Duration timeout_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> hooks_;
  std::uint64_t waits_ = 0;  // registrations so far
  std::condition_variable_any cv_;
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>(this);
  std::jthread sweeper_;  // started with the first hook; last member, joined first
};

// Makes room on the drive and leaves the hook that takes the snapshot later (or runs it at
// once when the delete leaves nothing to wait for). A failure other than kErrPausedAlready
// resumes the schedule, and a hook registered by this call is removed again, so a failed
// attempt never leaves the drive paused.
[[nodiscard]] pellix::Status DoHardRetention(const pellix::Context& ctx, pellix::logger::LoggerPtr log,
                                             std::shared_ptr<HardRetentionDrive> drive, HardRetentionHooks& hooks);

}  // namespace tavix::subvol
