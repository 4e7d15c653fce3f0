// The deferred-deletion cleaner: what the configuration service leaves in a pool's
// `.deleted` folder (snapshots, drives, trash, replaced datasets) is removed here in the
// background, one commit of the configuration service per entry.
//
//   auto cleaner = subvol::NewCleaner(log, settings, deps);
//   pools->AddOnStoragePoolReadyCallback({cleaner->OnStoragePoolReady()});
//   cleaner->Start();   // workers, busy evaluation
//   ...
//   cleaner->Stop();    // watchers, workers, result waiters and the evaluation, joined
//
// Every ready pool's `.deleted` is watched; it is scanned when the pool becomes ready and
// on each Routine. Entries wait in a bounded priority queue (names with the priority
// marker first); a failed commit is retried three times at once, then the entry is parked
// for an hour. The busy controller measures how much of a sliding window the workers spend
// deleting and reports each change between busy and idle.
//
// An entry's name is its identity everywhere (task name, retry key, id sent to the
// configuration service). Only single path segments are accepted: a name with a "/", a
// NUL, "." or ".." never reaches the configuration service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/multipool/multipool.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::tvpath {
class ServicePathHelper;
}

namespace tavix::subvol {

// The folder inside a pool's service directory that holds the pending deletions.
inline constexpr std::string_view kDeletedDir = ".deleted";
// Failed runs retried before an entry is parked, and how long it stays parked.
inline constexpr int kRetryLimit = 3;
inline constexpr std::chrono::hours kDeadLetterHold{1};
// On ZFS a fresh entry is left to settle this long before it is committed.
inline constexpr std::chrono::seconds kZFSSettleDelay{2};
inline constexpr int kPriorityHigh = 2;
inline constexpr int kPriorityNormal = 1;

inline constexpr pellix::Sentinel kErrSetupAlready{"setup already"};
inline constexpr pellix::Sentinel kErrBadEntryName{"not a deferred-deletion entry name", pellix::Kind::kInvalid};

// Whether a text can name an entry of `.deleted`: one path segment, not "." or "..".
[[nodiscard]] bool IsEntryName(std::string_view name);
// The queue priority of an entry by its name: kPriorityHigh for a deferred-deletion name
// with the priority marker, kPriorityNormal for any other entry name (names that do not
// parse are still deleted); nullopt for a text that names no entry.
[[nodiscard]] std::optional<int> EntryPriority(std::string_view name);

// The section "subvolCleaner".
struct Settings {
  std::int64_t queue_size = 0;          // capacity of the queue; not positive: 10
  std::int64_t worker_concurrency = 0;  // workers; not positive: 1
  // Period of the busy evaluation; not positive: no evaluation (logged), never busy.
  pellix::clock::Duration check_interval{};
  pellix::clock::Duration window_size{};     // the sliding window
  double busy_threshold = 0;                 // share of the window above which the cleaner is busy
};

// Told the entry that changed and the names queued, running or parked after the change.
using OnChangeHook = std::function<void(const std::string& name, const std::vector<std::string>& items)>;
// Told that an entry's run has ended and whether it succeeded (a failed run is retried
// or parked).
using OnCompleteHook = std::function<void(const std::string& name, bool succeeded)>;
// Runs before each commit with the entry's absolute path; a failure counts as a failed run.
using ResourceReleaseFn = std::function<pellix::Status(const std::string& path)>;

// Required: commit, pool_states, notify_busy (Check, when the cleaner is made).
struct Deps {
  // Commits one deletion: the entry's name and the pool's service directory.
  std::function<pellix::Status(const pellix::Context&, const std::string& id, const std::string& root_path)> commit;
  // The provisioning states of all known pools.
  std::function<std::map<std::string, multipool::ProvisionState>()> pool_states;
  // Tells the drive administrators' web clients that the cleaner turned busy or idle.
  std::function<void(bool busy)> notify_busy;
  // The service-path resolver in force (the default resolver when empty).
  std::function<std::shared_ptr<const tvpath::ServicePathHelper>()> paths;
  // Whether the pools are ZFS (entries settle before their commit).
  bool zfs = false;
  // Dead-letter times and the busy window; the system clock when null.
  pellix::clock::Clock* clock = nullptr;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("subvol::Deps", {PX_MEMBER(commit), PX_MEMBER(pool_states), PX_MEMBER(notify_busy)});
  }
};

class Cleaner {
 public:
  virtual ~Cleaner() = default;
  [[nodiscard]] virtual bool IsBusy() const = 0;
  // Queued, running and parked entries, sorted, each once.
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> Items() const = 0;
  // Time since the oldest modification among the entries of the watched folders; zero
  // when there are none.
  [[nodiscard]] virtual pellix::Result<std::chrono::nanoseconds> OldestPendingDeletionAge() const = 0;
  [[nodiscard]] virtual multipool::OnStoragePoolNotReadyFn OnStoragePoolNotReady() = 0;
  [[nodiscard]] virtual multipool::OnStoragePoolReadyFn OnStoragePoolReady() = 0;
  // Scans every provisioned pool.
  virtual void Routine() = 0;
  // The setters are plain stores, made during start-up before Start.
  virtual void SetOnChangeHook(OnChangeHook hook) = 0;
  virtual void SetOnCompleteHook(OnCompleteHook hook) = 0;
  virtual void SetResourceReleaseFn(ResourceReleaseFn fn) = 0;
  virtual void Start() = 0;
  // Closes the watchers, then stops and joins the workers, the result waiters and the
  // busy evaluation. Entries still queued stay in `.deleted` for the next start.
  virtual void Stop() = 0;
};

// kInvalid without a committer.
[[nodiscard]] pellix::Result<std::shared_ptr<Cleaner>> NewCleaner(pellix::logger::LoggerPtr logger,
                                                                  const Settings& settings, Deps deps);

}  // namespace tavix::subvol
