// The per-drive gate of background media work (thumbnail generation, stream
// transcoding): a system operation that rewrites a drive's data (an encryption, a
// decryption) blocks the drive, which cancels the work running there and refuses new
// work until the drive is unlocked.
//
// Work registers under the drive it touches and runs with the job's context; when the
// drive gets blocked the context is cancelled and the job's cause tells why. A drive is
// named by its live folder (tvpath::DrivePath::String()), so work in one of its
// snapshots counts as work under the drive, and "homes/bo" never blocks "homes/bob".
// Blocking a blocked drive only replaces the reason; one unlock lifts the block.
//
//   drivegate::Gate gate;
//   PX_ASSIGN_OR_RETURN(auto job, gate.Register(ctx, file_full_path));
//   Generate(job.ctx(), file);                 // stops once the drive is blocked
//   if (job.ctx().Done() && job.Cause()) log->Info("{}", *job.Cause());
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/tvpath/drivepath.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::drivegate {

// The refusal of work on a blocked drive, and the cause of work cancelled by a block:
// "blocked by system operation: <reason>".
inline constexpr pellix::Sentinel kErrBlocked{"blocked by system operation", pellix::Kind::kUnavailable};

// What a system operation needs of a gate.
class Blocker {
 public:
  virtual ~Blocker() = default;
  // Cancels the work running under the drive and refuses new work there until unlocked.
  virtual void CancelAndLockProcessingByDrive(const tvpath::DrivePath& drive, std::string_view reason) = 0;
  // Lifts the block (nothing when the drive is not blocked).
  virtual void UnlockProcessingByDrive(const tvpath::DrivePath& drive) = 0;
};

class Gate;

// One registered piece of work. It leaves the registry when it is destroyed; it may
// outlive its gate.
class Job {
 public:
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();

  // Cancelled when the drive is blocked, or when the parent context ends.
  [[nodiscard]] const pellix::Context& ctx() const;
  // Why a block cancelled the job; empty while it was not.
  [[nodiscard]] std::optional<pellix::Error> Cause() const;

  struct Entry;
  struct Registry;

 private:
  friend class Gate;
  Job(std::shared_ptr<Registry> registry, std::shared_ptr<Entry> entry);
  void Release();

  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Entry> entry_;
};

class Gate : public Blocker {
 public:
  Gate();
  ~Gate() override;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void CancelAndLockProcessingByDrive(const tvpath::DrivePath& drive, std::string_view reason) override;
  void UnlockProcessingByDrive(const tvpath::DrivePath& drive) override;

  // Work under the drive; kErrBlocked while the drive is blocked.
  [[nodiscard]] pellix::Result<Job> Register(const pellix::Context& parent, const tvpath::DrivePath& drive);
  // Work on a path on disk inside a drive (or inside one of its snapshots); the path's
  // parse error when it lies under no drive.
  [[nodiscard]] pellix::Result<Job> Register(const pellix::Context& parent, std::string_view path);

  // The reason the drive is blocked for; empty when it is not.
  [[nodiscard]] std::optional<std::string> BlockedReason(const tvpath::DrivePath& drive) const;

 private:
  std::shared_ptr<Job::Registry> registry_;
};

}  // namespace tavix::drivegate
