// Hard retention: a snapshot take over a drive's limits goes ahead by making room first.
// The drive's schedule is paused, its oldest deletable snapshot is deleted with priority,
// and a hook waits for a deferred deletion of the drive to complete; then the schedule is
// resumed and the snapshot is taken after all.
//
// The snapshot controllers plug in through HardRetentionDrive; the manager keeps one
// HardRetentionHooks and hands every completed deferred deletion to OnDeletionComplete
// (the cleaner's completion hook).
//
//   if (NeedsHardRetention(system_count, drive_count, max_count)) return DoHardRetention(ctx, log, drive, hooks);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::subvol {

// Snapshots counted over every drive (kept and waiting for deferred deletion) above which
// a take makes room first.
inline constexpr std::int64_t kSystemSnapshotLimit = 4096;

inline const pellix::Sentinel kErrPausedAlready{"paused already", pellix::Kind::kConflict};
inline const pellix::Sentinel kErrRetentionImpossible{"snapshot retention can't be performed", pellix::Kind::kConflict};

// Whether a take must make room first: the snapshots of all drives (kept plus pending
// deletion) reach the system limit, or the drive's own reach its maximum.
[[nodiscard]] bool NeedsHardRetention(std::int64_t system_count, std::int64_t drive_count, std::int64_t max_count);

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
  // The controller's own delete with priority (its gates apply).
  [[nodiscard]] virtual pellix::Status DeletePrioritized(const pellix::Context& ctx, const std::string& snapshot_id) = 0;
  // The inner take of the take that started the hard retention (its run record, its
  // task, the caller's callback), without the gates and count checks.
  [[nodiscard]] virtual pellix::Status TakeAgain(const pellix::Context& ctx) = 0;
  // The hook could not retake (the setting unreadable or not resumed, or the take refused
  // before it started): the caller of the take, told long before that it was accepted,
  // learns the failure here. A retake that started reports through its own callback.
  virtual void RetakeFailed(const pellix::Error& err) = 0;
};

using HardRetentionHook = std::function<pellix::Status()>;

// At most one hook per drive id; safe for any number of threads.
class HardRetentionHooks {
 public:
  explicit HardRetentionHooks(pellix::logger::LoggerPtr logger);
  // False when the drive already has one.
  bool Register(const std::string& drive_id, HardRetentionHook hook);
  void Remove(const std::string& drive_id);
  [[nodiscard]] bool Has(const std::string& drive_id) const;
  // A deferred deletion ended: the hook of the drive its name names runs (outside any
  // lock) and is removed, whether it failed or not.
  void OnDeletionComplete(const std::string& deferred_name);

 private:
  pellix::logger::LoggerPtr log_;
  mutable std::mutex mu_;
  std::map<std::string, HardRetentionHook> hooks_;
};

// Makes room on the drive and leaves the hook that takes the snapshot later. A failure
// other than kErrPausedAlready resumes the schedule, and a hook registered by this call
// is removed again, so a failed attempt never leaves the drive paused.
[[nodiscard]] pellix::Status DoHardRetention(const pellix::Context& ctx, pellix::logger::LoggerPtr log,
                                             std::shared_ptr<HardRetentionDrive> drive, HardRetentionHooks& hooks);

}  // namespace tavix::subvol
