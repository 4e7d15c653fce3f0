/*
 * Reclaims the space of deleted chunks in sealed packs: deletion hints are counted by pack, packs
 * with enough waste are ranked, and a chosen pack is rewritten with its live chunks or deleted.
 * Compact holds the repository's write lock while it drops chunks from the index, then changes the
 * file, then removes the hints; this order lets a later run find the pack again after a stop in
 * between. The worker thread repeats the work on a timer or a trigger, after draining pending
 * releases and collecting value-log garbage. Its mutex guards the trigger flag, and its context
 * carries the cancellation.
 */
#include "compaction.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "index.h"
#include "keys.h"
#include "pack.h"
#include "release.h"

namespace tavix::repository::v2 {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the message and not the code, so a caller that treats a missing file differently has to
// test the error_code before converting it.
pellix::Error SystemError(const std::error_code& ec) { return pellix::Error(ec.message()); }

// The same ids held twice: the vector gives the count and the order for removing hints, the set
// answers membership while a footer is filtered. An id added to one must be added to the other.
struct Dropped {
  std::vector<ChunkID> ids;
  std::set<ChunkID> set;
};

// Used when the dropped chunks are all the pack has. CompactedSize, ChunksRetained and NewPackID
// stay 0 in the result, which tells the caller that the pack is gone.
pellix::Result<CompactionResult> CompactEmptyPack(Repository& repo, const PackStats& stats, const Dropped& dropped) {
  const std::filesystem::path path = repo.pack_path().Get(stats.PackID);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return pellix::Fail(pellix::Wrap(SystemError(ec), "delete pack file"));
  }
  // A rewrite torn by a crash would otherwise stay forever: no later rewrite of this
  // pack reuses its name.
  std::filesystem::path tmp = path;
  // Appends to the file name itself; the / operator would make a path below the pack file.
  tmp += std::string(kCompactTmpSuffix);
  std::filesystem::remove(tmp, ec);
  // The removal must be durable before Compact removes the hints. Otherwise a crash could bring
  // the file back with no hint left to lead a later cycle to it.
  if (auto st = SyncDir(path.parent_path()); !st) return pellix::Fail(pellix::Wrap(st.error(), "delete pack file"));
  CompactionResult r;
  r.PackID = stats.PackID;
  r.OriginalSize = stats.TotalSize;
  r.ChunksDeleted = static_cast<int>(dropped.ids.size());
  // ChunkCount is at least 1 here, since Compact turns away an empty drop list and calls this when
  // both counts are equal.
  r.DeletionRatio = static_cast<double>(dropped.ids.size()) / stats.ChunkCount;
  return r;
}

pellix::Result<CompactionResult> CompactPartialPack(Repository& repo, const PackStats& stats,
                                                    const Dropped& dropped) {
  auto pack = OpenSealedReadOnlyPack(repo.pack_path(), stats.PackID, repo.compressor(), nullptr);
  if (!pack) return pellix::Fail(pellix::Wrap(pack.error(), "open pack"));
  // Closes the pack on every return path. It is declared after the pack and so destroyed before
  // it, which keeps the pointer valid. The pack stays open during the rewrite because the live
  // chunks are read from it.
  struct Closer {
    ReadOnlyPack* p;
    ~Closer() { (void)p->Close(); }
  } closer{pack->get()};
  const pb::PackFooter* footer = (*pack)->GetFooter();
  // The footer is the list of what the pack holds. Without it the live chunks are unknown and a
  // rewrite would lose them.
  if (footer == nullptr) return pellix::Fail(kErrPackFooterNil);

  std::vector<ChunkID> live;
  for (const auto& entry : footer->entries()) {
    ChunkID id = ChunkIDFromBytes(entry.chunk_id());
    if (!dropped.set.contains(id)) live.push_back(id);
  }

  auto st = RewritePackFile(repo.pack_path(), stats.PackID, kCompactTmpSuffix, 0644, false, [&](ActivePack& tmp) -> pellix::Status {
    for (const ChunkID& id : live) {
      // Chunks are copied in their stored form, without decoding. The compressed and encrypted
      // flags have to travel with the payload, or a later read would decode it wrongly.
      auto raw = (*pack)->ReadRawChunk(id);
      if (!raw) return pellix::Fail(pellix::Wrapf(raw.error(), "read chunk {}", ChunkIDShortHex(id)));
      if (auto w = tmp.WriteChunk(id, raw->payload, raw->header.compressed(), raw->header.encrypted()); !w) {
        return pellix::Fail(pellix::Wrapf(w.error(), "write chunk {}", ChunkIDShortHex(id)));
      }
    }
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(st.error());
  const std::filesystem::path final_path = repo.pack_path().Get(stats.PackID);
  std::error_code ec;

  CompactionResult r;
  r.PackID = stats.PackID;
  r.OriginalSize = stats.TotalSize;
  // Taken after the rewrite, so it measures the new file. A failed size query does not fail a
  // finished rewrite; the size is then reported as 0.
  std::uintmax_t size = std::filesystem::file_size(final_path, ec);
  r.CompactedSize = ec ? 0 : static_cast<std::uint64_t>(size);
  r.ChunksRetained = static_cast<int>(live.size());
  r.ChunksDeleted = static_cast<int>(dropped.ids.size());
  r.DeletionRatio = static_cast<double>(dropped.ids.size()) / stats.ChunkCount;
  r.NewPackID = stats.PackID;
  return r;
}

// Chunks of the sealed pack that no index entry knows any more: left behind when a
// compaction dropped them from the index and stopped before its rename. No reader can
// reach them, so they go with the pack's next compaction.
pellix::Result<std::vector<ChunkID>> OrphanedChunks(Repository& repo, std::uint64_t pack_id,
                                                    const std::set<ChunkID>& dropped) {
  auto pack = OpenSealedReadOnlyPack(repo.pack_path(), pack_id, repo.compressor(), nullptr);
  if (!pack) return pellix::Fail(pellix::Wrap(pack.error(), "open pack"));
  std::vector<ChunkID> out;
  const pb::PackFooter* footer = (*pack)->GetFooter();
  if (footer != nullptr) {
    for (const auto& entry : footer->entries()) {
      ChunkID id = ChunkIDFromBytes(entry.chunk_id());
      // These ids are counted already. Listing them twice would make the total differ from
      // ChunkCount and send Compact down the wrong branch.
      if (dropped.contains(id)) continue;
      auto where = repo.index()->Read(id);
      if (where) continue;
      // Only a definite "not found" makes an orphan. After another read error the chunk may well
      // be live, so the whole scan fails instead of guessing.
      if (!pellix::Is(where.error(), kErrChunkNotFound)) {
        (void)(*pack)->Close();
        return pellix::Fail(where.error());
      }
      out.push_back(id);
    }
  }
  (void)(*pack)->Close();
  return out;
}

}  // namespace

// Picks the unit by magnitude: below a second one unit with a fraction, from a second up hours,
// minutes and seconds. For example, 1500 ns gives "1.5µs" and 90 s gives "1m30s".
std::string SpanText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::string sign;
  if (d < nanoseconds::zero()) {
    sign = "-";
    // The comparisons below expect a positive span, so the sign is taken off first and put back in
    // front: -1500 ms becomes "-1.5s".
    d = -d;
  }
  const auto ns = d.count();
  if (ns == 0) return "0s";
  if (d < microseconds(1)) return fmt::format("{}{}ns", sign, ns);
  // Strips trailing zeros after a decimal point, then a bare point: "1.500" becomes "1.5" and
  // "250.000000" becomes "250". Text without a point is untouched, so "100" would keep its zeros.
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (d < milliseconds(1)) return sign + trim(fmt::format("{:.3f}", ns / 1e3)) + "µs";
  // Six decimals of a millisecond reach down to one nanosecond, so no digit is lost; three do the
  // same for microseconds above.
  if (d < seconds(1)) return sign + trim(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  const auto h = duration_cast<hours>(d);
  const auto m = duration_cast<minutes>(d - h);
  const auto rest = d - h - m;
  std::string out = sign;
  if (h.count() > 0) out += fmt::format("{}h", h.count());
  // Zero minutes are written once there are hours: 2 h and 1 s gives "2h0m1s", while 1.5 s has
  // neither part. Seconds always follow, hence "5m0s".
  if (h.count() > 0 || m.count() > 0) out += fmt::format("{}m", m.count());
  out += trim(fmt::format("{:.9f}", rest.count() / 1e9)) + "s";
  return out;
}

bool IsPackSealed(Repository& repo, std::uint64_t pack_id) {
  bool sealed = false;
  (void)repo.db()->View([&](ReadTxn& txn) -> pellix::Status {
    auto v = txn.Get(ActivePackKey(pack_id));
    // Only a key that is known to be absent means sealed. If the view or the lookup fails in
    // another way the answer stays false, which keeps the pack out of the selection.
    sealed = !v && pellix::Is(v.error(), kErrKeyNotFound);
    return pellix::Ok();
  });
  return sealed;
}

pellix::Result<PackStats> GetPackStats(Repository& repo, std::uint64_t pack_id) {
  PackStats stats;
  stats.PackID = pack_id;
  bool active = false;
  auto st = repo.db()->View([&](ReadTxn& txn) -> pellix::Status {
    auto v = txn.Get(ActivePackKey(pack_id));
    if (v) {
      active = true;
      return pellix::Ok();
    }
    if (pellix::Is(v.error(), kErrKeyNotFound)) return pellix::Ok();
    return pellix::Fail(v.error());
  });
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "check pack status"));
  // An active pack is still being written, so its file and footer are not looked at.
  if (active) return stats;
  stats.IsSealed = true;

  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(repo.pack_path().Get(pack_id), ec);
  if (ec == std::errc::no_such_file_or_directory) return pellix::Fail(pellix::Wrap(SystemError(ec), "pack file not found"));
  if (ec) return pellix::Fail(pellix::Wrap(SystemError(ec), "stat pack file"));
  stats.TotalSize = static_cast<std::uint64_t>(size);

  auto pack = OpenSealedReadOnlyPack(repo.pack_path(), pack_id, repo.compressor(), nullptr);
  if (!pack) return pellix::Fail(pellix::Wrap(pack.error(), "open pack"));
  const pb::PackFooter* footer = (*pack)->GetFooter();
  // A missing footer counts as no chunks, which also skips the divisions below.
  stats.ChunkCount = footer ? footer->entries_size() : 0;
  (void)(*pack)->Close();

  auto hints = repo.index()->ListDeletions(pack_id);
  if (!hints) return pellix::Fail(pellix::Wrap(hints.error(), "list deletions"));
  // Hints can name chunks that have been referenced again since, so the ratio and the fragmented
  // bytes are estimates. What is really dropped is settled in Compact.
  stats.DeletedChunks = static_cast<int>(hints->size());
  if (stats.ChunkCount > 0) {
    stats.DeletionRatio = static_cast<double>(stats.DeletedChunks) / stats.ChunkCount;
    // The average size per chunk stands in for the real sizes, and the division rounds down first:
    // 1000 bytes, 3 chunks and 2 hints give 333 * 2 = 666.
    stats.FragmentedBytes = (stats.TotalSize / static_cast<std::uint64_t>(stats.ChunkCount)) *
                            static_cast<std::uint64_t>(stats.DeletedChunks);
  }
  return stats;
}

pellix::Result<std::map<std::uint64_t, int>> ScanDeletionTable(Repository& repo, const pellix::Context& ctx,
                                                               int max_entries) {
  std::map<std::uint64_t, int> counts;
  const std::string prefix(1, static_cast<char>(kPrefixDeletedChunk));
  // Returned from the visitor to end the iteration early. The check after the view tells it from
  // real errors and keeps the counts gathered so far.
  const pellix::Sentinel stop{"scan limit reached"};
  int seen = 0;
  auto st = repo.db()->View([&](ReadTxn& txn) {
    return txn.IteratePrefix(prefix, true, [&](std::string_view key, std::string_view) -> pellix::Status {
      PX_TRY(ctx.Check());
      // Checked before the key is counted, so exactly max_entries keys are taken. A table that
      // holds just that many ends normally, without the warning.
      if (max_entries > 0 && seen >= max_entries) {
        repo.logger()->Warn(
            "warning: reached MaxDeletionEntries limit ({}), some packs may not have been evaluated for compaction",
            max_entries);
        return pellix::Fail(stop);
      }
      ++seen;
      // A key starts with one prefix byte and eight bytes of pack id, so it needs at least 9
      // bytes. Shorter keys are skipped but still use up the limit.
      if (key.size() > 8) ++counts[ReadUint64(key.substr(1))];
      return pellix::Ok();
    });
  });
  if (!st && !pellix::Is(st.error(), stop)) return pellix::Fail(st.error());
  return counts;
}

pellix::Result<std::vector<std::uint64_t>> SelectPacksForCompaction(Repository& repo, const pellix::Context& ctx,
                                                                    const SelectionOptions& opts) {
  // The scan only names the packs. Their ratios are computed afresh by GetPackStats, so a scan cut
  // short can miss packs but does not distort the figures of those it found.
  auto counts = ScanDeletionTable(repo, ctx, opts.MaxDeletionEntries);
  if (!counts) return pellix::Fail(pellix::Wrap(counts.error(), "scan deletion table"));
  struct Candidate {
    std::uint64_t PackID;
    double DeletionRatio;
    std::uint64_t FragmentedBytes;
  };
  std::vector<Candidate> candidates;
  for (const auto& [pack_id, hints] : *counts) {
    PX_TRY(ctx.Check());
    if (!IsPackSealed(repo, pack_id)) continue;
    auto stats = GetPackStats(repo, pack_id);
    // A pack whose statistics cannot be read is passed over, so that it does not keep the others
    // from being compacted.
    if (!stats) continue;
    if (stats->DeletionRatio >= opts.MinDeletionRatio && stats->FragmentedBytes >= opts.MinFragmentedBytes) {
      candidates.push_back({pack_id, stats->DeletionRatio, stats->FragmentedBytes});
    }
  }
  // The map yields ascending pack ids and the sort is stable, so packs with equal waste stay in id
  // order. The cut below comes after the sort and keeps the most wasteful ones.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.FragmentedBytes > b.FragmentedBytes; });
  if (opts.MaxPacks > 0 && candidates.size() > static_cast<std::size_t>(opts.MaxPacks)) {
    candidates.resize(static_cast<std::size_t>(opts.MaxPacks));
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(candidates.size());
  for (const auto& c : candidates) ids.push_back(c.PackID);
  return ids;
}

pellix::Result<CompactionResult> Compact(Repository& repo, const pellix::Context& /*ctx*/, std::uint64_t pack_id) {
  const auto start = Clock::now();
  // Held from the statistics to the last hint, so that no writer under the same lock can reference
  // a chunk between its drop from the index and the rewrite. The context is not consulted: a
  // compaction that has begun runs to its end.
  std::lock_guard lock(repo.write_mu());
  auto stats = GetPackStats(repo, pack_id);
  if (!stats) return pellix::Fail(stats.error());
  if (!stats->IsSealed) return pellix::Fail(kErrPackNotSealed);

  // The index changes here, before the file does. A stop after this point leaves chunks in the
  // pack that the index no longer knows.
  auto prepared = repo.index()->PrepareCompaction(pack_id);
  if (!prepared) return pellix::Fail(pellix::Wrap(prepared.error(), "prepare compaction"));
  Dropped dropped;
  dropped.ids = std::move(*prepared);
  dropped.set.insert(dropped.ids.begin(), dropped.ids.end());
  // Looking for orphans means one index lookup for each footer entry not dropped yet. Hints are
  // removed last, so an interrupted compaction still has some, and a pack without hints can skip
  // the search.
  if (stats->DeletedChunks > 0) {
    auto orphans = OrphanedChunks(repo, pack_id, dropped.set);
    if (!orphans) return pellix::Fail(pellix::Wrap(orphans.error(), "prepare compaction"));
    for (const ChunkID& id : *orphans) {
      dropped.ids.push_back(id);
      dropped.set.insert(id);
    }
  }
  if (dropped.ids.empty()) return pellix::Fail(kErrPackNoDeletions);

  // With 5 chunks, dropping 5 deletes the file and dropping 3 rewrites it with the other 2.
  auto result = static_cast<int>(dropped.ids.size()) == stats->ChunkCount ? CompactEmptyPack(repo, *stats, dropped)
                                                                           : CompactPartialPack(repo, *stats, dropped);
  if (!result) return pellix::Fail(result.error());
  // Last on purpose: while the hints exist, a failed or interrupted run can be found and repeated.
  // Orphans are included, so their hints go too.
  for (const ChunkID& id : dropped.ids) {
    if (auto st = repo.index()->RemoveDeletion(pack_id, id); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "cleanup deletion hint for {}", ChunkIDShortHex(id)));
    }
  }
  // The clock started before the lock was taken, so waiting for writers is part of the duration.
  result->Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return result;
}

// ---- the worker ----

CompactionWorker::CompactionWorker(Repository* repo, pellix::logger::LoggerPtr logger,
                                   std::chrono::nanoseconds interval, int max_packs_per_cycle)
    : repo_(repo), logger_(std::move(logger)), interval_(interval), max_packs_per_cycle_(max_packs_per_cycle) {}

CompactionWorker::~CompactionWorker() {
  // After Stop the thread is no longer joinable and nothing is left to do. Otherwise the cancel
  // must precede the join, because the loop in Run ends only through its context.
  if (thread_.joinable()) {
    cancel_();
    thread_.join();
  }
}

void CompactionWorker::Start() {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  // Stored before the thread starts. Stop calls it without a check, so Start has to come first.
  cancel_ = std::move(cancel);
  thread_ = std::thread([this, c = std::move(ctx)]() mutable { Run(std::move(c)); });
  logger_->Info("compaction worker started: interval={}, max_packs_per_cycle={}", SpanText(interval_),
                max_packs_per_cycle_);
}

void CompactionWorker::Stop() {
  logger_->Info("stopping compaction worker");
  cancel_();
  // Waits for a pack in progress to finish, since cancellation is noticed between packs and not
  // inside Compact.
  if (thread_.joinable()) thread_.join();
  logger_->Info("compaction worker stopped");
}

void CompactionWorker::Trigger() {
  {
    std::lock_guard lock(mu_);
    // Triggers merge while one is pending. Run clears the flag before its cycle begins, so a
    // trigger that arrives during a cycle is kept and causes one more.
    if (trigger_) {
      logger_->Debug("compaction trigger ignored: cycle already pending");
      return;
    }
    trigger_ = true;
  }
  cv_.notify_all();
  logger_->Debug("compaction cycle triggered manually");
}

void CompactionWorker::Run(pellix::Context ctx) {
  // The interval must be above zero, or the loop that advances next_tick would never pass the
  // current time.
  auto next_tick = Clock::now() + interval_;
  logger_->Debug("compaction worker loop started");
  for (;;) {
    bool manual = false;
    {
      // Held for the wait and the flag, and released before the cycle, so Trigger does not block
      // for the length of a compaction.
      std::unique_lock lock(mu_);
      (void)pellix::WaitUntil(ctx, cv_, lock, next_tick, [&] { return trigger_; });
      if (ctx.Done()) break;
      if (trigger_) {
        trigger_ = false;
        manual = true;
      }
    }
    const auto now = Clock::now();
    // A manual cycle leaves next_tick alone. If the tick is due as well, the next turn of the loop
    // runs the periodic cycle at once.
    if (manual) {
      logger_->Debug("compaction worker: manual cycle triggered");
    } else if (now >= next_tick) {
      // A tick that came late is taken once; the next one is the first still ahead.
      while (next_tick <= now) next_tick += interval_;
      logger_->Debug("compaction worker: periodic cycle triggered");
    } else {
      // Woken with neither a trigger nor a due tick, so it waits again for the same tick.
      continue;
    }
    DoCompactionCycle(ctx);
  }
  logger_->Debug("compaction worker loop exiting");
}

void CompactionWorker::RunValueLogGC(const pellix::Context& ctx) {
  // At most four rounds per cycle, ending early when a round rewrites nothing. An error ends this
  // step only, and the cycle goes on to the packs.
  for (int i = 0; i < 4 && !ctx.Done(); ++i) {
    auto rewrote = repo_->db()->CollectValueLogGarbage(0.5);
    if (!rewrote) {
      logger_->Error("failed to run value log GC: {}", rewrote.error());
      return;
    }
    if (!*rewrote) return;
  }
}

void CompactionWorker::DoCompactionCycle(const pellix::Context& ctx) {
  const auto start = Clock::now();
  logger_->Debug("starting compaction cycle");
  // Comes before the selection so that chunks released here can be reclaimed in the same cycle. A
  // failure is logged and the cycle continues; during a shutdown it is not logged.
  if (auto st = DrainPendingReleases(*repo_, ctx); !st && !ctx.Done()) {
    logger_->Error("failed to drain pending chunk releases: {}", st.error());
  }
  RunValueLogGC(ctx);
  auto packs = SelectPacksForCompaction(*repo_, ctx, selection_opts_);
  if (!packs) {
    logger_->Error("failed to select packs for compaction: {}", packs.error());
    return;
  }
  if (packs->empty()) {
    logger_->Debug("compaction cycle: no packs need compaction");
    return;
  }
  logger_->Info("compaction cycle: found {} packs eligible for compaction", packs->size());
  // A second limit after the one in the selection options. The list is sorted, so with 12 packs
  // and a limit of 10 the two with the least waste wait for a later cycle.
  if (static_cast<int>(packs->size()) > max_packs_per_cycle_) {
    logger_->Info("limiting compaction to {} packs (out of {} eligible)", max_packs_per_cycle_, packs->size());
    packs->resize(static_cast<std::size_t>(max_packs_per_cycle_));
  }
  int success = 0;
  int failed = 0;
  std::uint64_t saved = 0;
  for (std::size_t i = 0; i < packs->size(); ++i) {
    if (ctx.Done()) {
      logger_->Info("compaction cycle cancelled: processed {}/{} packs", i, packs->size());
      return;
    }
    const std::uint64_t id = (*packs)[i];
    auto r = Compact(*repo_, ctx, id);
    // One pack's failure does not stop the rest. Refusals count as failed too, such as a pack
    // whose hints turned out to name only live chunks.
    if (!r) {
      logger_->Warn("failed to compact pack {}: {}", id, r.error());
      ++failed;
      continue;
    }
    // The sizes are unsigned, so a pack that did not shrink must not be subtracted: 100 bytes
    // rewritten to 120 count as 0 saved, not as a huge number.
    const std::uint64_t diff = r->OriginalSize >= r->CompactedSize ? r->OriginalSize - r->CompactedSize : 0;
    logger_->Debug("compacted pack {}: original={}, compacted={}, saved={}, chunks_deleted={}", id, r->OriginalSize,
                   r->CompactedSize, diff, r->ChunksDeleted);
    ++success;
    saved += diff;
  }
  logger_->Info("compaction cycle completed: duration={}, success={}, failed={}, saved={} bytes",
                SpanText(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)), success, failed,
                saved);
}

std::unique_ptr<CompactionWorkerHandle> NewCompactionWorker(Repository* repo, pellix::logger::LoggerPtr logger,
                                                            std::chrono::nanoseconds interval,
                                                            int max_packs_per_cycle) {
  // The worker keeps the bare repository pointer and its thread uses it, so the repository must
  // stay alive until the worker has stopped.
  auto w = std::make_unique<CompactionWorker>(repo, std::move(logger), interval, max_packs_per_cycle);
  w->Start();
  return w;
}

void InstallCompactionWorker() { SetCompactionWorkerBuilder(NewCompactionWorker); }

}  // namespace tavix::repository::v2
