// The archive manager's inner state, shared by its job side (planning, building, listing,
// cancelling) and its delivery side (download, expiry, orphan reap, shutdown), and the
// pure helpers of the planning that the tests check on their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/xqsbackup/archive.h"
#include "internal/xqsbackup/browse.h"
#include "pellix/executor/executor.h"
#include "pellix/executor/timer.h"

namespace tavix::archive {
class ZipStreamWriter;
}

namespace tavix::xqsbackup {

// Where an archive's folders live below a pool's mount point.
inline constexpr std::string_view kArchiveStagingRel = ".srv/.tavix-drive/.xqsbackup-archives";

// One planned zip entry.
struct ArchiveManifestEntry {
  Uuid drive_id{};
  std::string content_sha;  // 64 hex digits; empty for folders
  std::string zip_path;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // Unix seconds
  bool is_dir = false;
  bool operator==(const ArchiveManifestEntry&) const = default;
};

struct ArchiveJobInternal {
  mutable std::shared_mutex mu;
  ArchiveJob state;
  std::string mount_point;  // of the staging pool
  std::int64_t total_bytes = 0;
  std::chrono::steady_clock::time_point last_byte_emit{};
  int emitted_pct = 0;
  // Fixed at creation.
  pellix::Context ctx = pellix::Context::Background();
  pellix::CancelFunc cancel;
  // Set once the worker has returned, or when the job was cancelled before a worker took
  // it (`claimed` tells the two apart).
  std::mutex done_mu;
  std::condition_variable_any done_cv;
  bool done = false;
  bool claimed = false;

  // A worker takes the job; false when it was cancelled while waiting.
  [[nodiscard]] bool Claim() {
    std::lock_guard lock(done_mu);
    if (done) return false;
    claimed = true;
    return true;
  }
  // After cancel(): a job no worker took is done at once (it will never be built), so
  // nobody waits for a slot to free.
  void ReleaseUnclaimed() {
    {
      std::lock_guard lock(done_mu);
      if (claimed || done) return;
      done = true;
    }
    done_cv.notify_all();
  }

  [[nodiscard]] ArchiveJob Snapshot() const {
    std::shared_lock lock(mu);
    return state;
  }
  [[nodiscard]] std::string StagePath() const {
    std::shared_lock lock(mu);
    return state.stage_path;
  }
  void WaitDone() {
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return done; });
  }
};

struct ArchiveManager::State {
  std::shared_ptr<PoolLister> pools;
  std::shared_ptr<BrowseService> browse;
  ArchiveConfig cfg;
  pellix::logger::LoggerPtr log;

  mutable std::shared_mutex mu;  // guards jobs
  std::map<Uuid, std::shared_ptr<ArchiveJobInternal>> jobs;

  pellix::Context shutdown_ctx = pellix::Context::Background();
  pellix::CancelFunc shutdown_cancel;

  // The clean-up's beat: a sweep of expired jobs is due at next_tick.
  std::mutex loop_mu;
  std::chrono::steady_clock::time_point next_tick{};  // with loop_mu
  std::once_flag stop_once;
  std::mutex join_mu;  // one Shutdown stops the clean-up at a time

  // The builders: a bounded pool, and the group of this manager's jobs on it.
  std::unique_ptr<pellix::executor::Pool> pool;
  std::unique_ptr<pellix::executor::TaskGroup> workers;
  // The clean-up on the shared timer: the sweep every cleanup_interval (on its beat) and
  // the orphan reap after it, or the reap alone when asked for (Poke). Last: stopped first.
  pellix::executor::Ticker cleanup;

  [[nodiscard]] std::chrono::system_clock::time_point Now() const {
    return cfg.now ? cfg.now() : std::chrono::system_clock::now();
  }
  [[nodiscard]] std::shared_ptr<ArchiveJobInternal> Find(const Uuid& id) const {
    std::shared_lock lock(mu);
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : it->second;
  }

  // Job side (archive_jobs.cpp).
  void RunWorker(const std::shared_ptr<ArchiveJobInternal>& job, SnapshotPtr snapshot, Scope scope);
  pellix::Result<std::vector<ArchiveManifestEntry>> ResolveScope(const pellix::Context& ctx, const Snapshot& snapshot,
                                                                 const Uuid& task_id, const Scope& scope);
  pellix::Status WriteEntry(const pellix::Context& ctx, ArchiveJobInternal& job, archive::ZipStreamWriter& zip,
                            const ArchiveManifestEntry& entry);
  void SetStatus(ArchiveJobInternal& job, std::string_view status);
  void ApplyStatusLocked(ArchiveJobInternal& job, std::string_view status);
  void SetProgress(ArchiveJobInternal& job, int pct);
  void AddDownloadedBytes(ArchiveJobInternal& job, std::int64_t n);
  void Fail(ArchiveJobInternal& job, const pellix::Error& err);
  void Abort(ArchiveJobInternal& job, const pellix::Error& err);
  [[nodiscard]] std::string Classify(const pellix::Error& err) const;

  // Delivery side (archive_delivery.cpp).
  // One run of the clean-up; arms the next at the beat.
  void CleanupPass();
  void ReapOrphansIfReady();
  pellix::Result<int> ReapOrphansNow();
  void CleanupExpiredAt(std::chrono::system_clock::time_point now);
};

inline constexpr int kDefaultArchiveWorkers = 2;

// The free bytes of the pool of that id; nullopt when the pools cannot be read or it is gone.
[[nodiscard]] std::optional<std::uint64_t> PoolFreeBytes(PoolLister& pools, std::string_view pool_id);
// The recorded size of the whole drives a selection takes (a whole task's successful
// drives, or the drives it names); 0 for items.
[[nodiscard]] std::uint64_t SelectedDriveBytes(const Snapshot& snapshot, const Scope& scope);
// kErrInsufficientPoolStorage with the figures.
[[nodiscard]] pellix::Error InsufficientStorage(std::uint64_t need, std::uint64_t free);

// Removes a job's staging folder, reached by descriptor below the pool's mount point;
// a missing folder is no failure.
[[nodiscard]] pellix::Status RemoveStageDir(const std::string& mount_point, const Uuid& id);

// "<sentinel text>: <operand>", recognisable as the sentinel.
[[nodiscard]] pellix::Error WithOperand(const pellix::Sentinel& sentinel, std::string_view operand);
[[nodiscard]] pellix::Error NotFound(const Uuid& id);

// Planning helpers.
[[nodiscard]] std::string SanitizeZipSegment(std::string_view s);
[[nodiscard]] std::string SanitizeArchiveFilename(std::string_view name);
[[nodiscard]] std::string ArchiveJoin(std::initializer_list<std::string_view> parts);
// "<label>-YYYY-MM-DD_HH-MM-SS" in the console's local time.
[[nodiscard]] std::string DefaultArchiveName(BrowseService& browse, const Snapshot& snapshot, const Scope& scope,
                                             std::chrono::system_clock::time_point now);
// The per-drive folder names: all empty with one drive or none.
[[nodiscard]] pellix::Result<std::map<Uuid, std::string>> ComputeDrivePrefixes(BrowseService& browse,
                                                                               const Snapshot& snapshot,
                                                                               const Scope& scope);
// The code of a failure as notifications carry it ("E_...").
[[nodiscard]] std::string ArchiveReasonCode(const pellix::Error& err);

}  // namespace tavix::xqsbackup
