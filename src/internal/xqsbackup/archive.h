// Zip archives of cloud snapshot items, built in the background: ArchiveManager plans the
// entries of a selection (whole task, drives or items; links replaced by what they point
// to), streams the file bodies from the cloud into a stored zip file in a hidden staging
// folder of a storage pool, and keeps a job per archive (status, progress, expiry) in
// memory for the user who asked for it. A ready archive is delivered over HTTP with byte
// ranges; jobs expire (ready ones after a day, failed and cancelled ones after an hour),
// and staging folders that no job knows (left by an earlier run) are removed once a pool
// is ready. Nothing is persisted.
//
//   PX_ASSIGN_OR_RETURN(auto mgr, ArchiveManager::New(pools, browse, {.logger = log}));
//   PX_ASSIGN_OR_RETURN(Uuid id, mgr->CreateArchive(ctx, task, snap, scope, "", user));
//   mgr->GetArchive(id);                 // poll: status, progress, created_by
//   mgr->DownloadArchive(w, r, id);      // once ready
//   mgr->CancelArchive(id);              // cancel or delete
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/xqsbackup/notifier.h"
#include "internal/xqsbackup/scope.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "internal/xqsbackup/restore_gates.h"
#include "pellix/error.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"

namespace tavix::xqsbackup {

class BrowseService;

inline constexpr pellix::Sentinel kErrArchiveNotFound{"xqsbackup: archive: not found", pellix::Kind::kNotFound};
// kErrArchiveNotReady and kErrArchiveTooManyFiles: restore_gates.h.
inline constexpr pellix::Sentinel kErrNoArchivePool{"xqsbackup: no storage pool ready for archive staging",
                                                pellix::Kind::kUnavailable};

// At most this many files (folders not counted) go into one archive.
inline constexpr int kMaxArchiveFiles = 50000;

// "waiting", "inProgress", "ready", "cancelled", "failed".
using ArchiveStatus = std::string;
inline constexpr std::string_view kArchiveWaiting = "waiting";
inline constexpr std::string_view kArchiveInProgress = "inProgress";
inline constexpr std::string_view kArchiveReady = "ready";
inline constexpr std::string_view kArchiveCancelled = "cancelled";
inline constexpr std::string_view kArchiveFailed = "failed";

// A copy of one job.
struct ArchiveJob {
  Uuid id{};
  Uuid task_id{};
  Uuid snapshot_id{};
  std::string pool_id;
  std::string stage_path;  // absolute; its last element is the archive's name
  std::string created_by;  // the user who asked; only they see the archive
  ArchiveStatus status;
  int progress = 0;  // percent
  std::int64_t downloaded_bytes = 0;
  Time expires_at = model::kZeroTime;  // zero until ready, failed or cancelled
  Time created_at = model::kZeroTime;
  std::string error_code;  // reason code of a failure
  bool downloaded = false;  // a delivery reached the last byte
  // The archive's file name.
  [[nodiscard]] std::string Name() const;
};

// The storage pools as the pool-readiness manager knows them.
class PoolLister {
 public:
  virtual ~PoolLister() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<multipool::StoragePool>> GetAllStoragePools() = 0;
  [[nodiscard]] virtual bool IsAnyStorageReady() = 0;
};
// The pool-readiness manager as a pool lister.
[[nodiscard]] std::shared_ptr<PoolLister> PoolListerOf(std::shared_ptr<multipool::Manager> pools);

struct StagingPool {
  std::string id;
  std::string mount_point;
  std::uint64_t free_bytes = 0;
  int number = 0;
};
// The provisioned, mounted, usable pool with a capacity and the lowest number;
// kErrNoArchivePool without one.
[[nodiscard]] pellix::Result<StagingPool> PickDefaultArchivePool(PoolLister& pools);

struct ArchiveConfig {
  pellix::logger::LoggerPtr logger;
  std::chrono::nanoseconds ready_ttl{0};         // 0: 24 hours
  std::chrono::nanoseconds failed_ttl{0};        // 0: 1 hour
  std::chrono::nanoseconds cleanup_interval{0};  // 0: 1 hour
  std::shared_ptr<ArchiveNotifier> notifier;     // may be null
  // The reason code of a failure ("E_..."); null: the package's own classification.
  ReasonClassifier classify;
  // Wall-clock time (UTC); null: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Archives built at once; the others wait, reading "waiting". 0: 2.
  int workers = 0;
};

class ArchiveManager {
 public:
  // Starts the clean-up loop.
  [[nodiscard]] static pellix::Result<std::shared_ptr<ArchiveManager>> New(std::shared_ptr<PoolLister> pools,
                                                                          std::shared_ptr<BrowseService> browse,
                                                                          ArchiveConfig config);
  // Shuts down if nobody did.
  ~ArchiveManager();
  ArchiveManager(const ArchiveManager&) = delete;
  ArchiveManager& operator=(const ArchiveManager&) = delete;

  // Queues a job; `name` empty picks "<label>-<local date>_<time>". Fails when no pool
  // can stage it, the snapshot cannot be loaded, or the drives the selection names hold
  // more than the pool's free space (kErrInsufficientPoolStorage). Once its files are
  // known, a job whose total exceeds the free space fails the same way before writing.
  [[nodiscard]] pellix::Result<Uuid> CreateArchive(const pellix::Context& ctx, const Uuid& task_id,
                                                   const Uuid& snapshot_id, const Scope& scope,
                                                   std::string_view name, std::string_view created_by);
  // The creator's jobs, cancelled ones left out, oldest first.
  [[nodiscard]] std::vector<ArchiveJob> ListArchives(std::string_view created_by) const;
  // kErrArchiveNotFound ("%w: <id>") when no such job.
  [[nodiscard]] pellix::Result<ArchiveJob> GetArchive(const Uuid& id) const;
  // Once the job's worker has returned, or the context's error.
  [[nodiscard]] pellix::Status WaitForArchive(const pellix::Context& ctx, const Uuid& id);
  // Stops the job, removes its staging folder and forgets it (any state).
  [[nodiscard]] pellix::Status CancelArchive(const Uuid& id);
  // Answers `r` (GET or HEAD, ranges, conditions) with a ready archive. Failures come
  // back before anything is written: not found, kErrArchiveNotReady ("%w: status=<s>"),
  // "open staging file: %w", "stat staging file: %w".
  [[nodiscard]] pellix::Status DownloadArchive(pellix::http::ResponseWriter& w, const pellix::http::Request& r,
                                               const Uuid& id);

  // Asks the clean-up loop for one orphan reap (requests while one waits are dropped).
  void RequestOrphanReap();
  // Removes the staging folders of every mounted pool that no job knows; how many.
  [[nodiscard]] pellix::Result<int> ReapOrphans();
  // Removes the jobs whose expiry lies before `now`.
  void CleanupExpired(std::chrono::system_clock::time_point now);
  // Overwrites a job's expiry (tests, tools).
  [[nodiscard]] pellix::Status SetExpiresAt(const Uuid& id, Time at);

  // Cancels every job and stops the clean-up loop; waits for the loop and the workers.
  void Shutdown();

  struct State;

 private:
  explicit ArchiveManager(std::shared_ptr<State> state);
  std::shared_ptr<State> s_;
};

// The pool-ready callback that asks the manager for an orphan reap (nothing once the
// manager is gone).
[[nodiscard]] multipool::OnStoragePoolReadyFn ArchivePoolReadyCallback(std::weak_ptr<ArchiveManager> manager);

}  // namespace tavix::xqsbackup
