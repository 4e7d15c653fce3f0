#include "internal/xqsbackup/retention.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>

#include "internal/xqsbackup/verified.h"
#include "internal/xqsbackup/walker.h"
#include "pellix/strconv/strconv.h"
#include "pellix/thread/parallel.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {

namespace {

std::string Id(const Uuid& id) { return tvorm::ToString(id); }

bool NotFound(const pellix::Error& err) { return pellix::Is(err, kErrSnapshotNotFound) || IsItemNotFound(err); }

// A key of one listing level: directly under the prefix, no folder entry.
bool DirectlyUnder(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return false;
  key.remove_prefix(prefix.size());
  return !key.empty() && key.find('/') == std::string_view::npos;
}

}  // namespace

// ---- policy ------------------------------------------------------------------------------

pellix::Result<int> CloudRetentionPolicy::KeepVersions(const pellix::Context& ctx) { return KeepVersions(this, ctx); }

pellix::Result<int> CloudRetentionPolicy::KeepVersions(CloudRetentionPolicy* policy, const pellix::Context& ctx) {
  if (policy == nullptr || !policy->api_) return pellix::Failf("xqsbackup: retention policy: cloud API client is nil");
  auto settings = policy->api_->GetSettings(ctx);
  if (!settings) return pellix::Fail(pellix::Wrap(settings.error(), "get settings"));
  const std::int64_t keep = (*settings)->retention_policy.keep_versions;
  return static_cast<int>(std::clamp<std::int64_t>(keep, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// ---- split -------------------------------------------------------------------------------

RetentionSplit SplitForRetention(const std::vector<RetentionSummary>& all, int keep, const std::map<Uuid, bool>& restoring) {
  std::vector<RetentionSummary> sorted = all;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RetentionSummary& a, const RetentionSummary& b) { return a.version_id > b.version_id; });
  RetentionSplit out;
  int counter = 0;
  for (auto& s : sorted) {
    if (s.in_flight || s.task_status == kStatusFailed) {
      out.dropped.push_back(std::move(s));
      continue;
    }
    if (keep >= 1 && counter >= keep) {
      auto it = restoring.find(s.snapshot_id);
      if (it == restoring.end() || !it->second) {
        out.dropped.push_back(std::move(s));
        continue;
      }
    }
    out.kept.push_back(std::move(s));
    ++counter;
  }
  return out;
}

std::string_view StaleReasonFor(const RetentionSummary& summary) {
  if (summary.in_flight) return kStaleReasonInFlightAbandoned;
  if (summary.task_status == kStatusFailed) return kStaleReasonFailedPriority;
  return kStaleReasonKeepEviction;
}

// ---- worker ------------------------------------------------------------------------------

RetentionWorker::RetentionWorker(std::shared_ptr<xqs::CloudStorage> cloud, std::shared_ptr<BrowseService> browse,
                                 std::shared_ptr<RestoringSnapshotSource> restores, pellix::logger::LoggerPtr logger,
                                 RetentionConfig cfg)
    : cloud_(std::move(cloud)),
      browse_(std::move(browse)),
      restores_(std::move(restores)),
      logger_(logger ? std::move(logger) : pellix::logger::Discard()),
      cfg_(cfg) {}

pellix::Result<std::int64_t> RetentionWorker::Sweep(RetentionWorker* worker, const pellix::Context& ctx, int keep,
                                                    const Uuid& task_id) {
  if (worker == nullptr) return pellix::Failf("xqsbackup: retention: nil worker");
  return worker->Sweep(ctx, keep, task_id);
}

pellix::Result<std::int64_t> RetentionWorker::Sweep(const pellix::Context& ctx, int keep, const Uuid& task_id) {
  if (!cloud_ || !browse_) return pellix::Failf("xqsbackup: retention: nil worker");
  if (keep < 0) return std::int64_t{-1};
  if (ctx.Done()) return pellix::Fail(ctx.Err());
  const std::string task = Id(task_id);

  auto all = CollectAllSnapshots(ctx, task_id);
  if (!all) {
    logger_->Warn("retention: task={} sweep aborted on unreadable metadata, no deletion this cycle: {}", task, all.error());
    return pellix::Fail(pellix::Wrap(all.error(), "retention: list snapshots"));
  }
  if (auto st = ReapOrphanStaleMarkers(ctx, task_id, *all); !st) {
    logger_->Warn("retention: orphan marker reap: {}", st.error());
  }
  if (all->empty()) return std::int64_t{-1};

  std::map<Uuid, bool> restoring;
  if (restores_) restoring = restores_->RestoringSnapshots(task_id);
  for (const auto& [id, reading] : restoring) {
    logger_->Info("retention: task={} keeping snapshot {} while a restore reads it", task, Id(id));
  }

  RetentionSplit split = SplitForRetention(*all, keep, restoring);
  // The kept snapshots plus any dropped one whose marking failed.
  std::vector<RetentionSummary> visible = split.kept;
  if (!split.dropped.empty()) {
    logger_->Info("retention: task={} keep={} drop={}", task, split.kept.size(), split.dropped.size());
    for (const auto& s : split.dropped) {
      if (ctx.Done()) return pellix::Fail(ctx.Err());
      bool hidden = false;
      if (auto st = DropOne(ctx, StaleReasonFor(s), s.already_stale, task_id, s.snapshot_id, hidden); !st) {
        logger_->Warn("retention: drop snapshot {}: {}", Id(s.snapshot_id), st.error());
      }
      // Without its stale marker the snapshot still reads as live: what it reaches stays.
      if (!hidden) visible.push_back(s);
    }
  }

  Reaped blobs = ReapOrphanBlobs(ctx, task_id, visible);
  if (blobs.err) logger_->Warn("retention: reach reap task={}: {}", task, *blobs.err);
  if (blobs.deleted > 0) logger_->Info("retention: task={} reach-reaped {} orphan keys", task, blobs.deleted);

  Reaped dirs = ReapOrphanSnapshotKeys(ctx, task_id, split.kept);
  if (dirs.err) logger_->Warn("retention: snapshot-dir reap task={}: {}", task, *dirs.err);
  if (dirs.deleted > 0) logger_->Info("retention: task={} snapshot-dir reaped {} orphan keys", task, dirs.deleted);

  return blobs.bytes;
}

pellix::Result<std::vector<RetentionSummary>> RetentionWorker::CollectAllSnapshots(const pellix::Context& ctx,
                                                                                   const Uuid& task_id) {
  PX_ASSIGN_OR_RETURN(auto ids, ListSnapshotIDsForTask(ctx, *cloud_, task_id));
  std::vector<RetentionSummary> out;
  for (const auto& id : ids) {
    auto stale = IsStale(ctx, cloud_.get(), task_id, id);
    if (!stale) return pellix::Fail(pellix::Wrapf(stale.error(), "stale check {}", Id(id)));
    if (*stale) {
      out.push_back(RetentionSummary{id, 0, std::string(kStatusFailed), false, true});
      continue;
    }
    auto snap = browse_->GetSnapshot(ctx, task_id, id);
    if (!snap) {
      if (NotFound(snap.error())) continue;
      return pellix::Fail(pellix::Wrapf(snap.error(), "get snapshot {}", Id(id)));
    }
    out.push_back(RetentionSummary{id, (*snap)->version_id, (*snap)->task_status, (*snap)->IsInFlight(), false});
  }
  return out;
}

pellix::Status RetentionWorker::ReapOrphanStaleMarkers(const pellix::Context& ctx, const Uuid& task_id,
                                                       const std::vector<RetentionSummary>& all) {
  std::optional<std::set<Uuid>> collected;
  int reaped = 0;
  auto listed =
      cloud_->ListPrefixWithMetadata(ctx, SnapshotsStalePrefix(task_id), [&](const xqs::ObjectInfo& info) -> pellix::Status {
        auto id = StaleKeyToSnapshotID(info.key, task_id);
        if (!id) {
          logger_->Warn("retention: unparseable stale marker key {}; skipping", info.key);
          return pellix::Ok();
        }
        if (!collected) {
          collected.emplace();
          for (const auto& s : all) collected->insert(s.snapshot_id);
        }
        if (collected->contains(*id)) return pellix::Ok();
        if (DeleteTaskKey(ctx, info.key, task_id, "marker", "orphan marker")) ++reaped;
        return pellix::Ok();
      });
  if (reaped > 0) logger_->Info("retention: task={} reaped {} orphan stale markers", Id(task_id), reaped);
  return listed;
}

bool RetentionWorker::DeleteTaskKey(const pellix::Context& ctx, const std::string& key, const Uuid& task_id,
                                    std::string_view kind, std::string_view what) {
  if (auto guard = AssertTaskKey(key, task_id); !guard) {
    logger_->Warn("retention: refuse non-task {} {}: {}", kind, key, guard.error());
    return false;
  }
  if (auto del = cloud_->DeleteObject(ctx, key); !del) {
    logger_->Warn("retention: delete {} {}: {}", what, key, del.error());
    return false;
  }
  return true;
}

pellix::Status RetentionWorker::DropOne(const pellix::Context& ctx, std::string_view reason, bool already_stale,
                                        const Uuid& task_id, const Uuid& snapshot_id, bool& hidden) {
  if (already_stale) {
    browse_->InvalidateSnapshot(task_id, snapshot_id);
    browse_->InvalidateSnapshotList(task_id);
  } else if (auto st = browse_->MarkSnapshotStale(ctx, task_id, snapshot_id, reason, kStaleSourceSweep); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "mark stale"));
  }
  hidden = true;
  const std::string prefix = SnapshotDirPrefix(task_id, snapshot_id);
  if (auto st = cloud_->DeletePrefix(ctx, prefix); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "delete prefix {}", prefix));
  }
  if (auto st = cloud_->DeleteObject(ctx, SnapshotStaleKey(task_id, snapshot_id)); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "delete stale marker"));
  }
  return pellix::Ok();
}

pellix::Status RetentionWorker::ForEachKept(const pellix::Context& ctx, const Uuid& task_id,
                                            const std::vector<RetentionSummary>& kept, const KeptFunc& fn) {
  auto [group_ctx, cancel] = pellix::WithCancel(ctx);
  std::mutex mu;
  std::optional<pellix::Error> first;
  const auto limit = static_cast<std::size_t>(std::max(1, cfg_.reach_concurrency));
  pellix::thread::ForEachBounded(kept.size(), limit, [&](std::size_t i) {
    if (group_ctx.Done()) return;
    const Uuid& snap_id = kept[i].snapshot_id;
    auto snap = browse_->GetSnapshot(group_ctx, task_id, snap_id);
    pellix::Status st = pellix::Ok();
    if (snap) {
      st = fn(group_ctx, i, **snap);
    } else if (!NotFound(snap.error())) {
      st = pellix::Fail(pellix::Wrapf(snap.error(), "get survivor snapshot {}", Id(snap_id)));
    }
    if (!st) {
      std::lock_guard lock(mu);
      if (!first) {
        first = st.error();
        cancel();
      }
    }
  });
  cancel();
  if (first) return pellix::Fail(*first);
  // A parent cancelled part-way may have left snapshots unread.
  if (ctx.Done()) return pellix::Fail(ctx.Err());
  return pellix::Ok();
}

pellix::Result<RetentionWorker::ReachUnion> RetentionWorker::BuildReachUnion(const pellix::Context& ctx, const Uuid& task_id,
                                                                             const std::vector<RetentionSummary>& kept) {
  std::vector<ShaSet> per(kept.size());
  std::vector<std::string> unreached(kept.size());
  auto st = ForEachKept(ctx, task_id, kept, [&](const pellix::Context& c, std::size_t i, const Snapshot& snap) -> pellix::Status {
    const Uuid& snap_id = kept[i].snapshot_id;
    if (!snap.drives) return pellix::Ok();
    for (const auto& d : *snap.drives) {
      if (c.Done()) return pellix::Fail(c.Err());
      if (d.reach_sha256.empty()) {
        if (!d.root_tree_id.empty() && unreached[i].empty()) {
          unreached[i] = fmt::format("snapshot={} drive={}", Id(snap_id), Id(d.drive_id));
        }
        continue;
      }
      auto entries = browse_->GetReachEntries(c, d.reach_sha256, task_id, snap_id, d.drive_id);
      if (!entries) {
        return pellix::Fail(pellix::Wrapf(entries.error(), "fetch reach snapshot={} drive={}", Id(snap_id), Id(d.drive_id)));
      }
      per[i].reserve(per[i].size() + (*entries)->size());
      for (const auto& e : **entries) per[i].insert(e.sha);
    }
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(st.error());
  ReachUnion out;
  std::size_t total = 0;
  for (const auto& s : per) total += s.size();
  out.digests.reserve(total);
  for (auto& s : per) out.digests.merge(s);
  for (auto& u : unreached) {
    if (!u.empty()) {
      out.unreached = std::move(u);
      break;
    }
  }
  return out;
}

RetentionWorker::Reaped RetentionWorker::ReapOrphanBlobs(const pellix::Context& ctx, const Uuid& task_id,
                                                         const std::vector<RetentionSummary>& kept) {
  Reaped out;
  if (kept.empty()) return out;
  auto union_ = BuildReachUnion(ctx, task_id, kept);
  if (!union_) {
    out.err = union_.error();
    return out;
  }
  if (union_->digests.empty()) {
    logger_->Info("retention: task={} reach union empty across {} survivors; skip blob reap", Id(task_id), kept.size());
    return out;
  }
  // A kept drive whose reach list is missing may need any blob: reaping now could
  // delete what that snapshot restores from.
  if (!union_->unreached.empty()) {
    out.err = pellix::Error(fmt::format("kept drive without a reach list ({}); no blob or tree reaped", union_->unreached));
    return out;
  }
  const ShaSet& reach = union_->digests;

  std::atomic<std::int64_t> deleted{0};
  std::atomic<std::int64_t> bytes{0};
  auto [group_ctx, cancel] = pellix::WithCancel(ctx);
  struct Listing {
    std::string prefix;
    const char* what;
    std::optional<std::string> (*to_sha)(std::string_view, const Uuid&);
  };
  const Listing listings[2] = {{BlobsPrefix(task_id), "enumerate blobs", &BlobKeyToSha},
                               {TreesPrefix(task_id), "enumerate trees", &TreeKeyToSha}};
  std::mutex mu;
  std::optional<pellix::Error> first;
  pellix::thread::ForEachBounded(2, 2, [&](std::size_t i) {
    const Listing& l = listings[i];
    auto st = cloud_->ListPrefixWithMetadata(group_ctx, l.prefix, [&](const xqs::ObjectInfo& info) -> pellix::Status {
      if (group_ctx.Done()) return pellix::Fail(group_ctx.Err());
      bytes.fetch_add(info.size);
      auto sha = l.to_sha(info.key, task_id);
      if (!sha) {
        logger_->Warn("retention: non-sha key under {}: {}", pellix::strconv::Quote(l.prefix), pellix::strconv::Quote(info.key));
        return pellix::Ok();
      }
      auto raw = ShaBytes(*sha);
      if (!raw) {
        logger_->Warn("retention: malformed sha hex {} under {}: {}", pellix::strconv::Quote(*sha),
                      pellix::strconv::Quote(l.prefix), raw.error());
        return pellix::Ok();
      }
      if (reach.contains(*raw)) return pellix::Ok();
      if (DeleteTaskKey(group_ctx, info.key, task_id, "key", "orphan")) {
        deleted.fetch_add(1);
        bytes.fetch_sub(info.size);
      }
      return pellix::Ok();
    });
    if (!st) {
      std::lock_guard lock(mu);
      if (!first) {
        first = pellix::Wrap(st.error(), l.what);
        cancel();
      }
    }
  });
  cancel();
  out.deleted = deleted.load();
  if (first) {
    out.err = std::move(first);
    return out;
  }
  out.bytes = bytes.load();
  return out;
}

RetentionWorker::Reaped RetentionWorker::ReapOrphanSnapshotKeys(const pellix::Context& ctx, const Uuid& task_id,
                                                                const std::vector<RetentionSummary>& kept) {
  std::atomic<std::int64_t> deleted{0};
  auto st = ForEachKept(ctx, task_id, kept, [&](const pellix::Context& c, std::size_t i, const Snapshot& snap) -> pellix::Status {
    const Uuid& snap_id = kept[i].snapshot_id;
    std::set<std::string> expected{SnapshotManifestKey(task_id, snap_id)};
    if (snap.drives) {
      for (const auto& d : *snap.drives) {
        expected.insert(SnapshotDriveKey(task_id, snap_id, d.drive_id));
        if (!d.reach_sha256.empty()) expected.insert(SnapshotDriveReachKey(task_id, snap_id, d.drive_id));
      }
    }
    auto reap_dir = [&](const std::string& prefix) {
      return cloud_->ListPrefixWithMetadata(c, prefix, [&](const xqs::ObjectInfo& info) -> pellix::Status {
        if (c.Done()) return pellix::Fail(c.Err());
        if (!DirectlyUnder(info.key, prefix) || expected.contains(info.key)) return pellix::Ok();
        if (DeleteTaskKey(c, info.key, task_id, "key", "snapshot-dir orphan")) deleted.fetch_add(1);
        return pellix::Ok();
      });
    };
    if (auto r = reap_dir(SnapshotDirPrefix(task_id, snap_id)); !r) {
      return pellix::Fail(pellix::Wrapf(r.error(), "reap dir snapshot={}", Id(snap_id)));
    }
    if (auto r = reap_dir(SnapshotDrivesPrefix(task_id, snap_id)); !r) {
      return pellix::Fail(pellix::Wrapf(r.error(), "reap drives snapshot={}", Id(snap_id)));
    }
    return pellix::Ok();
  });
  Reaped out;
  out.deleted = deleted.load();
  if (!st) out.err = st.error();
  return out;
}

}  // namespace tavix::xqsbackup
