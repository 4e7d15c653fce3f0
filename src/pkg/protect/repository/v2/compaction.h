// Compaction: packs that carry many deletion hints are rewritten without their dead
// chunks (or deleted when nothing in them lives), and a background worker drives it
// every few minutes after draining the release queue and collecting the index store's
// value-log garbage.
//
// A rewrite is written beside the pack as PACK.compact-tmp, sealed, flushed and renamed
// over the pack, so the pack path always holds a whole pack. The pack and its live
// chunks keep their ids: readers that opened the old file keep reading it, readers that
// open later see the new one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "repository.h"

namespace tavix::repository::v2 {

inline constexpr pellix::Sentinel kErrPackNotSealed{"pack is not sealed", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrPackNoDeletions{"pack has no deletions", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrPackFooterNil{"pack footer is nil", pellix::Kind::kInternal};

struct PackStats {
  std::uint64_t PackID = 0;
  bool IsSealed = false;
  std::uint64_t TotalSize = 0;  // file size, footer included
  int ChunkCount = 0;           // footer entries
  int DeletedChunks = 0;        // deletion hints of the pack
  double DeletionRatio = 0;
  std::uint64_t FragmentedBytes = 0;  // (TotalSize / ChunkCount) * DeletedChunks
};

// Required: none (tuning values, each with its default).
struct SelectionOptions {
  double MinDeletionRatio = 0.2;
  std::uint64_t MinFragmentedBytes = 1048576;
  int MaxPacks = 100;              // 0 or less: no limit
  int MaxDeletionEntries = 100000;  // hint keys read per scan; 0 or less: no limit
};

struct CompactionResult {
  std::uint64_t PackID = 0;
  std::uint64_t OriginalSize = 0;
  std::uint64_t CompactedSize = 0;  // 0 when the pack was deleted
  int ChunksRetained = 0;
  int ChunksDeleted = 0;
  double DeletionRatio = 0;
  std::chrono::nanoseconds Duration{0};
  std::uint64_t NewPackID = 0;  // the same id after a rewrite, 0 after a deletion
};

// Statistics of one pack; an active pack reports IsSealed = false and nothing else.
[[nodiscard]] pellix::Result<PackStats> GetPackStats(Repository& repo, std::uint64_t pack_id);
// True only when the pack's active record is known to be absent.
bool IsPackSealed(Repository& repo, std::uint64_t pack_id);
// Hint counts by pack, reading at most max_entries keys when above 0.
[[nodiscard]] pellix::Result<std::map<std::uint64_t, int>> ScanDeletionTable(Repository& repo,
                                                                             const pellix::Context& ctx,
                                                                             int max_entries);
// Sealed packs worth compacting, most fragmented bytes first.
[[nodiscard]] pellix::Result<std::vector<std::uint64_t>> SelectPacksForCompaction(Repository& repo,
                                                                                  const pellix::Context& ctx,
                                                                                  const SelectionOptions& opts);
// Drops the dead chunks of one sealed pack from the index and rewrites or deletes the
// pack, all under the repository's write lock.
[[nodiscard]] pellix::Result<CompactionResult> Compact(Repository& repo, const pellix::Context& ctx,
                                                       std::uint64_t pack_id);

// A span of time as hours, minutes and seconds: "5m0s", "1.5s", "250ms".
[[nodiscard]] std::string SpanText(std::chrono::nanoseconds d);

class CompactionWorker final : public CompactionWorkerHandle {
 public:
  CompactionWorker(Repository* repo, pellix::logger::LoggerPtr logger, std::chrono::nanoseconds interval,
                   int max_packs_per_cycle);
  ~CompactionWorker() override;

  void Start();
  void Stop() override;
  void Trigger() override;

  // One cycle: drain releases, value-log GC, select and compact.
  void DoCompactionCycle(const pellix::Context& ctx);
  void RunValueLogGC(const pellix::Context& ctx);

  const SelectionOptions& selection_opts() const { return selection_opts_; }
  void set_selection_opts(const SelectionOptions& opts) { selection_opts_ = opts; }

 private:
  void Run(pellix::Context ctx);

  Repository* repo_;
  pellix::logger::LoggerPtr logger_;
  std::chrono::nanoseconds interval_;
  int max_packs_per_cycle_;
  SelectionOptions selection_opts_;
  pellix::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool trigger_ = false;  // the trigger's single slot
};

// The builder the repository calls at open: a started worker.
[[nodiscard]] std::unique_ptr<CompactionWorkerHandle> NewCompactionWorker(Repository* repo,
                                                                          pellix::logger::LoggerPtr logger,
                                                                          std::chrono::nanoseconds interval,
                                                                          int max_packs_per_cycle);
// Makes every repository opened from now on run a compaction worker.
void InstallCompactionWorker();

}  // namespace tavix::repository::v2
