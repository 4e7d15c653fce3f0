/*
 * Turns backup objects in cloud storage into browsable snapshots and per-task snapshot lists, and
 * converts the results to JSON. A list request collects snapshot ids from object keys, loads each
 * snapshot through the snapshot cache, drops those that cannot be restored, and caches the
 * resulting summaries. A single snapshot comes from its manifest or, while none exists, from its
 * state object plus per-drive entries. Version scanning and numbering build on the same paths.
 * Marking a snapshot stale must also clear both caches, because the stale marker is consulted only
 * when a snapshot is loaded from storage.
 */
#include "internal/xqsbackup/browse.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/xqsbackup/verified.h"
#include "pellix/strconv/strconv.h"
#include "pellix/thread/parallel.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {

namespace {

constexpr int kDefaultSnapshotListEntries = 64;
constexpr auto kDefaultSnapshotListTTL = std::chrono::minutes(5);
constexpr int kDefaultSnapshotEntries = 64;
constexpr int kDefaultTreeEntries = 4096;
// Together with the entry limit this bounds the tree cache from two sides. By WeighTree's formula
// a tree of 254 nodes weighs 65536, and 4096 of those reach exactly 256 MiB, so larger trees on
// average meet the byte limit first.
constexpr std::int64_t kDefaultTreeMaxBytes = 256LL * 1024 * 1024;
constexpr auto kDefaultTreeTTL = std::chrono::minutes(10);
constexpr int kDefaultReachEntries = 64;

// Used for summaries of snapshots that have passed Restorable and are therefore no longer in
// flight. A drive still marked in progress inside such a snapshot did not finish, so it is
// reported as failed; other statuses pass through unchanged.
std::string BriefStatus(std::string_view status) {
  return status == kDriveStatusInProgress ? std::string(kDriveStatusFailed) : std::string(status);
}

// Only in-flight and failed snapshots are ruled out. Any other task status counts as restorable,
// so a newly added status shows up in lists unless it is excluded here.
bool Restorable(const Snapshot& s) { return !s.IsInFlight() && s.task_status != kDriveStatusFailed; }

// Reports a body whose own task_id differs from the task in the request, which means the object
// sits under a key it does not belong to. It carries kErrBlobIntegrity, so callers can tell it
// from a snapshot that is simply absent.
pellix::Error TaskMismatch(std::string_view what, std::string_view key, const Uuid& body_task, const Uuid& task) {
  return pellix::Error(kErrBlobIntegrity,
                       fmt::format("{}: {} {} body.task_id={} does not match request task_id={}",
                                   kErrBlobIntegrity.text(), what, key, tvorm::ToString(body_task),
                                   tvorm::ToString(task)));
}

}  // namespace

std::string VersionScan::String() const {
  return fmt::format("listed={} failed={} inFlight={} gone={}", listed, failed, in_flight, gone);
}

// An estimate that grows with node count, not a measured size: 1000 nodes give 512 + 256 * 1000 =
// 256512. A null tree still gets the base weight, so no entry counts as free. The cast widens the
// count before multiplying.
std::int64_t WeighTree(const TreePtr& tree) {
  if (!tree) return 512;
  return 512 + 256 * static_cast<std::int64_t>(tree->nodes.size());
}

pellix::Result<std::shared_ptr<BrowseService>> BrowseService::New(std::shared_ptr<xqs::CloudStorage> cloud,
                                                                  BrowseConfig config,
                                                                  pellix::logger::LoggerPtr logger,
                                                                  std::shared_ptr<DriveLookup> drive_lookup,
                                                                  std::shared_ptr<DriveWormLookup> worm_lookup,
                                                                  std::shared_ptr<UserDisplayNameLookup> user_names) {
  // Only storage and logger are mandatory. The three lookup objects are stored as given and may be
  // null, so code using them has to check first.
  if (!cloud) return pellix::Failf("xqsbackup: cloud storage must not be nil");
  if (!logger) return pellix::Failf("xqsbackup: logger must not be nil");
  // Zero means "not set" for each of these limits and is replaced by its default. Negative values
  // are not replaced.
  if (config.snapshot_list_entries == 0) config.snapshot_list_entries = kDefaultSnapshotListEntries;
  if (config.snapshot_list_ttl.count() == 0) config.snapshot_list_ttl = kDefaultSnapshotListTTL;
  if (config.snapshot_entries == 0) config.snapshot_entries = kDefaultSnapshotEntries;
  if (config.tree_entries == 0) config.tree_entries = kDefaultTreeEntries;
  if (config.tree_max_bytes == 0) config.tree_max_bytes = kDefaultTreeMaxBytes;
  if (config.tree_ttl.count() == 0) config.tree_ttl = kDefaultTreeTTL;
  if (config.reach_entries == 0) config.reach_entries = kDefaultReachEntries;
  // The caches receive this clock by reference or address and no ownership is taken here, so a
  // clock supplied in the config has to outlive the service.
  auto& clock = config.clock != nullptr ? *config.clock : pellix::clock::System();

  // Held by the shared pointer from the start, so an early return from a failed cache construction
  // below frees the partly built service.
  std::shared_ptr<BrowseService> s(new BrowseService());
  PX_ASSIGN_OR_RETURN(s->snapshot_cache_,
                      Cache<SnapshotPtr>::New({.entries = config.snapshot_entries, .clock = &clock}));
  PX_ASSIGN_OR_RETURN(s->tree_cache_, Cache<TreePtr>::New({.entries = config.tree_entries,
                                                           .max_bytes = config.tree_max_bytes,
                                                           .ttl = config.tree_ttl,
                                                           .weigh = WeighTree,
                                                           .clock = &clock}));
  PX_ASSIGN_OR_RETURN(s->reach_cache_, Cache<ReachPtr>::New({.entries = config.reach_entries, .clock = &clock}));
  s->snapshot_list_cache_ = std::make_unique<pellix::cache::ExpiringLRU<SummariesPtr>>(
      static_cast<std::size_t>(std::max(config.snapshot_list_entries, 1)),
      std::chrono::duration_cast<pellix::clock::Duration>(config.snapshot_list_ttl), clock);
  s->cloud_ = std::move(cloud);
  s->logger_ = std::move(logger);
  s->drive_lookup_ = std::move(drive_lookup);
  s->worm_lookup_ = std::move(worm_lookup);
  s->user_names_ = std::move(user_names);
  return s;
}

// Derives snapshot ids from object keys, since one snapshot is spread over several objects. For a
// key of the form prefix + "<uuid>/..." the part up to the first slash is the id; a key without a
// slash is taken whole. Ids come back unique and in listing order, including those of stale,
// failed or in-flight snapshots, which callers must sort out themselves.
pellix::Result<std::vector<Uuid>> BrowseService::ListSnapshotIDs(const pellix::Context& ctx, const Uuid& task_id) {
  const std::string prefix = SnapshotsPrefix(task_id);
  std::vector<Uuid> ids;
  std::set<Uuid> seen;
  auto listed = cloud_->ListPrefixWithMetadata(ctx, prefix, [&](const ObjectInfo& info) -> pellix::Status {
    std::string_view key = info.key;
    // Objects with this suffix do not prove that a snapshot exists, so an id seen only through
    // them is not returned.
    if (key.ends_with(".reach")) return pellix::Ok();
    if (key.starts_with(prefix)) key.remove_prefix(prefix.size());
    // Nothing is left when the listing returns the bare prefix itself as an object.
    if (key.empty()) return pellix::Ok();
    const std::string_view segment = key.substr(0, key.find('/'));
    if (segment.empty()) return pellix::Ok();
    auto id = tvorm::ParseUuid(segment);
    // A foreign key under the prefix is logged and passed over, so one stray object cannot make
    // the whole task unlistable.
    if (!id) {
      logger_->Warn("skip non-uuid snapshot key {}: {}", pellix::strconv::Quote(info.key), id.error().message());
      return pellix::Ok();
    }
    if (seen.insert(*id).second) ids.push_back(*id);
    return pellix::Ok();
  });
  if (!listed) {
    return pellix::Fail(
        pellix::Wrapf(listed.error(), "xqsbackup: list snapshots for task {}", tvorm::ToString(task_id)));
  }
  return ids;
}

pellix::Result<SummariesPtr> BrowseService::ListSnapshots(const pellix::Context& ctx, const Uuid& task_id) {
  const std::string key = tvorm::ToString(task_id);
  if (auto hit = snapshot_list_cache_->Get(key)) return hit->value;
  return snapshot_list_sf_.Do(key, [&]() -> pellix::Result<SummariesPtr> {
    // Checked again inside the flight: a caller may have missed the cache just before an earlier
    // flight stored its result, and would otherwise repeat the whole fetch. Errors return before
    // the Put, so a failed fetch is not remembered.
    if (auto hit = snapshot_list_cache_->Get(key)) return hit->value;
    auto summaries = FetchSummaries(ctx, task_id);
    if (!summaries) return pellix::Fail(summaries.error());
    snapshot_list_cache_->Put(key, *summaries);
    return *summaries;
  });
}

pellix::Result<SummariesPtr> BrowseService::FetchSummaries(const pellix::Context& ctx, const Uuid& task_id) {
  PX_ASSIGN_OR_RETURN(auto ids, ListSnapshotIDs(ctx, task_id));
  // Sized up front so that each parallel worker writes only its own index and needs no lock. Index
  // i refers to the same snapshot in ids and loaded; a failed load leaves a null pointer, which
  // the loop below skips.
  std::vector<SnapshotPtr> loaded(ids.size());
  pellix::thread::ForEachBounded(ids.size(), kParallelLoads, [&](std::size_t i) {
    auto snap = GetSnapshot(ctx, task_id, ids[i]);
    if (!snap) {
      logger_->Warn("skip snapshot {}: {}", tvorm::ToString(ids[i]), snap.error().message());
      return;
    }
    loaded[i] = std::move(*snap);
  });
  auto out = std::make_shared<std::vector<SnapshotSummary>>();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& s = loaded[i];
    if (!s || !Restorable(*s)) continue;
    SnapshotSummary sum;
    sum.snapshot_id = ids[i];
    sum.version_id = s->version_id;
    sum.task_id = s->task_id;
    sum.task_name = s->task_name;
    sum.created_at = s->created_at;
    sum.completed_at = s->completed_at;
    sum.item_count = s->item_count;
    sum.total_size = s->total_size;
    sum.task_status = s->task_status;
    // A snapshot without drive data still gets a summary, with an empty drive list.
    if (s->drives) {
      for (const auto& d : *s->drives) {
        sum.drives.push_back(DriveStatusBrief{d.drive_id, d.drive_name, BriefStatus(d.status), d.total_size});
      }
    }
    out->push_back(std::move(sum));
  }
  // Highest version first. The sort is stable, so snapshots sharing a version keep their listing
  // order.
  std::stable_sort(out->begin(), out->end(),
                   [](const SnapshotSummary& a, const SnapshotSummary& b) { return a.version_id > b.version_id; });
  return SummariesPtr(std::move(out));
}

pellix::Result<SnapshotPtr> BrowseService::GetSnapshot(const pellix::Context& ctx, const Uuid& task_id,
                                                       const Uuid& snapshot_id) {
  return snapshot_cache_->GetFunc(
      ctx, SnapshotCacheKey(task_id, snapshot_id),
      [&](const pellix::Context& c) -> pellix::Result<Cache<SnapshotPtr>::Loaded> {
        PX_ASSIGN_OR_RETURN(Snapshot s, FetchSnapshot(c, task_id, snapshot_id));
        // Tells the cache whether the value is final. An in-flight snapshot is assembled from
        // state and drive entries that a later manifest supersedes, so it is passed with false.
        const bool finished = !s.IsInFlight();
        return Cache<SnapshotPtr>::Loaded{std::make_shared<const Snapshot>(std::move(s)), finished};
      });
}

// Looks for evidence in a fixed order: stale marker, manifest, then state. When neither manifest
// nor state exists the result is kErrSnapshotNotFound, the same as for a stale snapshot, and
// ScanVersions counts both as gone.
pellix::Result<Snapshot> BrowseService::FetchSnapshot(const pellix::Context& ctx, const Uuid& task_id,
                                                      const Uuid& snapshot_id) {
  auto stale = IsStale(ctx, cloud_.get(), task_id, snapshot_id);
  // A failed check is returned as an error instead of being read as "not stale", which could bring
  // a withdrawn snapshot back into view.
  if (!stale) {
    return pellix::Fail(pellix::Wrapf(stale.error(), "xqsbackup: stale check {}/{}", tvorm::ToString(task_id),
                                      tvorm::ToString(snapshot_id)));
  }
  if (*stale) return pellix::Fail(kErrSnapshotNotFound);

  const std::string manifest_key = SnapshotManifestKey(task_id, snapshot_id);
  auto manifest = StatAndDownloadVerifiedByHeader(ctx, *cloud_, manifest_key, kMetaObjectCap, kErrSnapshotNotFound);
  if (manifest) {
    auto s = ParseSnapshot(*manifest);
    if (!s) return pellix::Fail(pellix::Wrapf(s.error(), "parse snapshot manifest {}", manifest_key));
    if (s->task_id != task_id) return pellix::Fail(TaskMismatch("manifest", manifest_key, s->task_id, task_id));
    return std::move(*s);
  }
  // Only a missing manifest leads on to the state object. Falling through on a download or
  // integrity error would present a finished snapshot as still in flight.
  if (!pellix::Is(manifest.error(), kErrSnapshotNotFound)) return pellix::Fail(manifest.error());

  const std::string state_key = SnapshotStateKey(task_id, snapshot_id);
  PX_ASSIGN_OR_RETURN(std::string state_body,
                      StatAndDownloadVerifiedByHeader(ctx, *cloud_, state_key, kMetaObjectCap, kErrSnapshotNotFound));
  auto state = ParseSnapshotState(state_body);
  if (!state) return pellix::Fail(pellix::Wrapf(state.error(), "parse snapshot state {}", state_key));
  if (state->task_id != task_id) return pellix::Fail(TaskMismatch("state", state_key, state->task_id, task_id));

  std::optional<pellix::Error> list_err;
  std::vector<DriveEntry> drives = ListDriveEntries(ctx, task_id, snapshot_id, list_err);
  if (list_err) return pellix::Fail(*list_err);
  // Ordering by the text form of the drive id makes the result independent of the order in which
  // storage lists the entries.
  std::stable_sort(drives.begin(), drives.end(), [](const DriveEntry& a, const DriveEntry& b) {
    return tvorm::ToString(a.drive_id) < tvorm::ToString(b.drive_id);
  });
  return InFlightSnapshot(*state, std::move(drives));
}

// Sets err only when the listing itself fails, so the caller must test err before trusting an
// empty vector, which otherwise just means no usable entries. An entry that cannot be downloaded
// or parsed is logged and left out while the rest are returned.
std::vector<DriveEntry> BrowseService::ListDriveEntries(const pellix::Context& ctx, const Uuid& task_id,
                                                        const Uuid& snapshot_id, std::optional<pellix::Error>& err) {
  const std::string prefix = SnapshotDrivesPrefix(task_id, snapshot_id);
  std::vector<std::string> keys;
  auto listed = cloud_->ListPrefixWithMetadata(ctx, prefix, [&](const ObjectInfo& info) {
    if (info.key.ends_with(".json") && !info.key.ends_with(".reach")) keys.push_back(info.key);
    return pellix::Ok();
  });
  if (!listed) {
    err = pellix::Wrapf(listed.error(), "list drive entries for snapshot {}", tvorm::ToString(snapshot_id));
    return {};
  }
  // One slot per key lets the workers store results without locking and keeps key order; slots
  // left empty by failures are dropped afterwards.
  std::vector<std::optional<DriveEntry>> slots(keys.size());
  pellix::thread::ForEachBounded(keys.size(), kParallelLoads, [&](std::size_t i) {
    auto body = StatAndDownloadVerifiedByHeader(ctx, *cloud_, keys[i], kMetaObjectCap, kErrSnapshotNotFound);
    if (!body) {
      logger_->Warn("skip drive entry {}: {}", keys[i], body.error().message());
      return;
    }
    auto entry = ParseDriveEntry(*body);
    if (!entry) {
      logger_->Warn("parse drive entry {}: {}", keys[i], entry.error().message());
      return;
    }
    slots[i] = std::move(*entry);
  });
  std::vector<DriveEntry> out;
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

// Adds one to the highest version in the task's list: 3 and 7 give 8, and an empty list gives 1. A
// list error is passed on, because treating it as an empty list would restart numbering at 1.
pellix::Result<std::uint64_t> BrowseService::NextVersionID(const pellix::Context& ctx, const Uuid& task_id) {
  auto list = ListSnapshots(ctx, task_id);
  if (!list) return pellix::Fail(pellix::Wrap(list.error(), "xqs version allocator"));
  std::uint64_t highest = 0;
  for (const auto& s : **list) highest = std::max(highest, s.version_id);
  return highest + 1;
}

// Sorts each snapshot id of a task into exactly one counter. Unlike FetchSummaries, it stops at
// the first snapshot it cannot read, since skipping it would make the totals wrong. When err is
// set, the counters cover only the ids handled before the failure.
VersionScanOutcome BrowseService::ScanVersions(const pellix::Context& ctx, const Uuid& task_id) {
  VersionScanOutcome out;
  auto ids = ListSnapshotIDs(ctx, task_id);
  if (!ids) {
    out.err = ids.error();
    return out;
  }
  for (const auto& id : *ids) {
    auto s = GetSnapshot(ctx, task_id, id);
    if (!s) {
      // An id can be listed and still not load, for example when its objects remain but a stale
      // marker has been written. That is an expected outcome, not a scan failure.
      if (pellix::Is(s.error(), kErrSnapshotNotFound)) {
        ++out.scan.gone;
        continue;
      }
      out.err = pellix::Wrapf(s.error(), "xqsbackup: read snapshot {}/{}", tvorm::ToString(task_id),
                              tvorm::ToString(id));
      return out;
    }
    if ((*s)->IsInFlight()) {
      ++out.scan.in_flight;
    } else if ((*s)->task_status == kDriveStatusFailed) {
      ++out.scan.failed;
    } else {
      ++out.scan.listed;
    }
  }
  return out;
}

// Stops at the first task with a non-empty list, so later tasks are not read. Names that are not
// UUIDs are ignored, and a task whose list fails is logged and skipped; false therefore means that
// no readable task had a restorable snapshot.
pellix::Result<bool> BrowseService::HasAnyRestorableData(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto names, cloud_->ListCommonPrefixes(ctx, kTasksPrefix, "/"));
  for (const auto& name : names) {
    auto task = tvorm::ParseUuid(name);
    if (!task) continue;
    auto list = ListSnapshots(ctx, *task);
    if (!list) {
      logger_->Warn("offsite notice: list snapshots for task {}: {}", tvorm::ToString(*task), list.error().message());
      continue;
    }
    if (!(*list)->empty()) return true;
  }
  return false;
}

// The next ListSnapshots call rebuilds the list, but still takes individual snapshots through the
// snapshot cache. A changed snapshot needs InvalidateSnapshot as well.
void BrowseService::InvalidateSnapshotList(const Uuid& task_id) {
  snapshot_list_cache_->Remove(tvorm::ToString(task_id));
}

void BrowseService::InvalidateSnapshot(const Uuid& task_id, const Uuid& snapshot_id) {
  snapshot_cache_->Invalidate(SnapshotCacheKey(task_id, snapshot_id));
}

pellix::Status BrowseService::MarkSnapshotStale(const pellix::Context& ctx, const Uuid& task_id,
                                                const Uuid& snapshot_id, std::string_view reason,
                                                std::string_view source) {
  // The marker must be written before the caches are cleared. In the reverse order a concurrent
  // read could reload the snapshot without seeing a marker and cache it again. If writing fails,
  // both caches stay as they were.
  PX_TRY(MarkStale(ctx, cloud_.get(), reason, source, task_id, snapshot_id));
  // Cleared before the list, because a list rebuilt in between would otherwise pick up the old
  // cached snapshot.
  InvalidateSnapshot(task_id, snapshot_id);
  InvalidateSnapshotList(task_id);
  return pellix::Ok();
}

std::optional<std::string> ResolverDriveLookup::LookupDriveName(const Uuid& drive_id) {
  if (!resolver_) return std::nullopt;
  // This interface receives no context from its caller, so a background one is used and cancelling
  // the caller's request does not stop the lookup.
  return resolver_->LookupDriveName(pellix::Context::Background(), drive_id);
}

// ---- JSON --------------------------------------------------------------------------------

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DriveStatusBrief& x) {
  v = boost::json::object{{"driveId", tvorm::ToString(x.drive_id)},
                          {"driveName", x.drive_name},
                          {"status", x.status},
                          {"totalSize", x.total_size}};
}

// Found by boost::json::value_from through argument-dependent lookup, which is why it lives in the
// same namespace as the type. Drives are always written as an array, empty when there are none.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SnapshotSummary& x) {
  boost::json::array drives;
  for (const auto& d : x.drives) drives.push_back(boost::json::value_from(d));
  v = boost::json::object{{"snapshotId", tvorm::ToString(x.snapshot_id)},
                          {"versionId", x.version_id},
                          {"taskId", tvorm::ToString(x.task_id)},
                          {"taskName", x.task_name},
                          {"createdAt", model::FormatRFC3339(x.created_at)},
                          {"completedAt", model::FormatRFC3339(x.completed_at)},
                          {"itemCount", x.item_count},
                          {"totalSize", x.total_size},
                          {"taskStatus", x.task_status},
                          {"drives", std::move(drives)}};
}

// Built step by step because two members are optional: backupTime and worm are left out entirely
// when unset, not written as null, so readers must test for the key.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DriveSummary& x) {
  boost::json::object o{{"driveId", tvorm::ToString(x.drive_id)},
                        {"driveName", x.drive_name},
                        {"driveType", x.drive_type},
                        {"status", x.status}};
  if (x.backup_time) o["backupTime"] = model::FormatRFC3339(*x.backup_time);
  o["rootFolderId"] = x.root_folder_id;
  o["size"] = x.size;
  o["fileCount"] = x.file_count;
  o["restorable"] = x.restorable;
  if (x.worm) o["worm"] = boost::json::value_from(*x.worm);
  v = std::move(o);
}

}  // namespace tavix::xqsbackup
