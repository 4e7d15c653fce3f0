// The retention sweep of one cloud backup task: it keeps the task within the number of
// versions the cloud-storage settings allow and removes every object no kept version
// needs. One sweep lists the task's snapshots, keeps the newest completed ones (and any
// a running restoration reads), drops the rest one by one (stale marker first, folder
// next, marker last, so a sweep cut short is resumed by the next one), deletes the blobs
// and trees that no kept snapshot's reach list names, the stray objects inside kept
// snapshot folders and the stale markers whose folder is gone. It answers the bytes the
// task's blobs and trees still occupy, or -1 when that is not known.
//
// The caller holds the task's lock for the whole sweep; the worker keeps nothing between
// sweeps and is safe to use for different tasks at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/xqsbackup/browse.h"
#include "internal/xqsbackup/layout.h"
#include "internal/xqsbackup/writer_run.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqsbackup {

// The number of versions to keep, from the cloud-storage settings.
class CloudRetentionPolicy final : public RetentionPolicySource {
 public:
  explicit CloudRetentionPolicy(std::shared_ptr<xqs::CloudAPIClient> api) : api_(std::move(api)) {}
  // The settings' retentionPolicy.keepVersions; "get settings: <why>" on a failure.
  pellix::Result<int> KeepVersions(const pellix::Context& ctx) override;
  // KeepVersions of a policy that may be absent.
  [[nodiscard]] static pellix::Result<int> KeepVersions(CloudRetentionPolicy* policy, const pellix::Context& ctx);

 private:
  std::shared_ptr<xqs::CloudAPIClient> api_;
};

// The snapshots of a task that running restorations read.
class RestoringSnapshotSource {
 public:
  virtual ~RestoringSnapshotSource() = default;
  [[nodiscard]] virtual std::map<Uuid, bool> RestoringSnapshots(const Uuid& task_id) = 0;
};

struct RetentionConfig {
  // Kept snapshots read at once while the reach union is built and folders are checked;
  // 0 or less reads one at a time.
  int reach_concurrency = 0;
};

// One snapshot of the task as the sweep sees it.
struct RetentionSummary {
  Uuid snapshot_id{};
  std::uint64_t version_id = 0;
  std::string task_status;
  bool in_flight = false;      // never finalized: the run that wrote it died
  bool already_stale = false;  // its stale marker exists
  bool operator==(const RetentionSummary&) const = default;
};

// A set of 32-byte digests; a digest reached as a tree or as a blob protects both.
struct ShaHash {
  std::size_t operator()(const std::array<std::uint8_t, 32>& sha) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(h); ++i) h = (h << 8) | sha[i];
    return h;
  }
};
using ShaSet = std::unordered_set<std::array<std::uint8_t, 32>, ShaHash>;

struct RetentionSplit {
  std::vector<RetentionSummary> kept;
  std::vector<RetentionSummary> dropped;
};

// Sorts by version, highest first (stable), and keeps the first `keep` completed,
// not failed snapshots plus any further completed one that `restoring` maps to true;
// in-flight and failed snapshots are always dropped. A keep of 0 or less sets no limit.
[[nodiscard]] RetentionSplit SplitForRetention(const std::vector<RetentionSummary>& all, int keep,
                                               const std::map<Uuid, bool>& restoring);

// The stale reason a dropped snapshot is marked with.
[[nodiscard]] std::string_view StaleReasonFor(const RetentionSummary& summary);

class RetentionWorker final : public RetentionSweeper {
 public:
  // `restores` may be absent (nothing is being restored); the logger carries the
  // component field already.
  RetentionWorker(std::shared_ptr<xqs::CloudStorage> cloud, std::shared_ptr<BrowseService> browse,
                  std::shared_ptr<RestoringSnapshotSource> restores, pellix::logger::LoggerPtr logger, RetentionConfig cfg);

  // Keeps `keep` completed versions (0: no count limit; negative: does nothing) and
  // reaps what no kept version needs. Fails only on a cancelled context or an
  // unreadable snapshot list, and then deletes nothing further.
  pellix::Result<std::int64_t> Sweep(const pellix::Context& ctx, int keep, const Uuid& task_id) override;
  // Sweep of a worker that may be absent.
  [[nodiscard]] static pellix::Result<std::int64_t> Sweep(RetentionWorker* worker, const pellix::Context& ctx, int keep,
                                                          const Uuid& task_id);

 private:
  struct Reaped {
    std::int64_t deleted = 0;
    std::int64_t bytes = -1;
    std::optional<pellix::Error> err;
  };

  pellix::Result<std::vector<RetentionSummary>> CollectAllSnapshots(const pellix::Context& ctx, const Uuid& task_id);
  pellix::Status ReapOrphanStaleMarkers(const pellix::Context& ctx, const Uuid& task_id,
                                        const std::vector<RetentionSummary>& all);
  // `hidden` turns true once the snapshot's stale marker exists.
  pellix::Status DropOne(const pellix::Context& ctx, std::string_view reason, bool already_stale, const Uuid& task_id,
                         const Uuid& snapshot_id, bool& hidden);
  struct ReachUnion {
    ShaSet digests;
    // A kept drive with a root tree but no reach list, whose needs are thus unknown.
    std::string unreached;
  };
  pellix::Result<ReachUnion> BuildReachUnion(const pellix::Context& ctx, const Uuid& task_id,
                                             const std::vector<RetentionSummary>& kept);
  // `kept`: every snapshot readers still see.
  Reaped ReapOrphanBlobs(const pellix::Context& ctx, const Uuid& task_id, const std::vector<RetentionSummary>& kept);
  Reaped ReapOrphanSnapshotKeys(const pellix::Context& ctx, const Uuid& task_id, const std::vector<RetentionSummary>& kept);
  // Deletes one key once AssertTaskKey allows it; failures are logged as
  // "retention: refuse non-task <kind> ..." and "retention: delete <what> ...".
  bool DeleteTaskKey(const pellix::Context& ctx, const std::string& key, const Uuid& task_id, std::string_view kind,
                     std::string_view what);
  // Reads each kept snapshot and runs fn on it, at most reach_concurrency at once, under
  // one cancellable context; a snapshot gone meanwhile is skipped; the first failure
  // cancels the rest and is the result.
  using KeptFunc = std::function<pellix::Status(const pellix::Context&, std::size_t, const Snapshot&)>;
  pellix::Status ForEachKept(const pellix::Context& ctx, const Uuid& task_id, const std::vector<RetentionSummary>& kept,
                             const KeptFunc& fn);

  std::shared_ptr<xqs::CloudStorage> cloud_;
  std::shared_ptr<BrowseService> browse_;
  std::shared_ptr<RestoringSnapshotSource> restores_;
  pellix::logger::LoggerPtr logger_;
  RetentionConfig cfg_;
};

}  // namespace tavix::xqsbackup
