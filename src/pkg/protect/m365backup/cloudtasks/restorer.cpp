/*
 * Brings users' drive data back from cloud storage into the task's local repository. A task
 * restore claims the task in the tracker, lists the users whose cloud data is not being deleted
 * and runs them in a limited number of slots. A user's run picks a chain of snapshots, folds their
 * listings into one final state and lets item workers store what the bucket lacks. A pending row
 * written before the run lets ResumeCloudRestores repeat it after a stop. The methods ending in
 * Locked expect the caller to hold the reservation. Contexts nest from task to user to item, so
 * cancelling an outer one ends everything inside it.
 */
#include "pkg/protect/m365backup/cloudtasks/restorer.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "brevane/pkg/util/rfc3339.h"
#include "pellix/thread/parallel.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/snapshots.h"
#include "pkg/protect/m365backup/cloudtasks/cloud_objects.h"
#include "pkg/protect/m365backup/errcode.h"
#include "pkg/protect/m365backup/onedrive/cloud_sync.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/onedrive/db.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/protect/m365backup/xqs_storage_keys.h"
#include "pkg/protect/repository/v2/bucket.h"
#include "pkg/protect/repository/v2/chunking.h"
#include "pkg/protect/repository/v2/repository.h"
#include "settings_tavixCloudStorage.pb.h"

namespace tavix::m365backup::cloudtasks {
namespace {

namespace pb = ::tavix::drive::sysevent;
namespace od = ::tavix::protect::m365backup::onedrive;
namespace repo = ::tavix::repository::v2;

// The progress of one user run, shared by its item workers.
class RunResult {
 public:
  void IncProcessed() {
    std::lock_guard lock(mu_);
    ++r_.processed_items;
  }
  // Keeps the first error. Once a worker fails the others are cancelled, and what they report
  // afterwards is often just that cancellation.
  void SetError(pellix::Error err) {
    std::lock_guard lock(mu_);
    if (!r_.error) r_.error = std::move(err);
  }
  void SetTotal(int n) {
    std::lock_guard lock(mu_);
    r_.total_items = n;
  }
  void AddVersion(std::uint64_t v) {
    std::lock_guard lock(mu_);
    r_.versions.push_back(v);
  }
  void SetCreatedAt(Time t) {
    std::lock_guard lock(mu_);
    r_.created_at = t;
  }
  // What a status report carries: everything but the creation time.
  CloudRestoreResult Report() const {
    std::lock_guard lock(mu_);
    CloudRestoreResult out = r_;
    out.created_at = tvorm::kZeroTime;
    return out;
  }
  // Includes the creation time, which ExecuteUser needs when it records the restored snapshot.
  CloudRestoreResult Full() const {
    std::lock_guard lock(mu_);
    return r_;
  }
  std::optional<pellix::Error> Error() const {
    std::lock_guard lock(mu_);
    return r_.error;
  }

 private:
  mutable std::mutex mu_;  // guards r_
  CloudRestoreResult r_;
};

// The latest state of one item seen so far along the chain. The object is the item's metadata
// object, whose key later leads to the content.
struct MapEntry {
  xqs::ObjectInfo object;
  std::uint64_t version = 0;
  bool deleted = false;
};

// What a worker needs for one item. items_key names the metadata object, from which ContentKey
// derives the key of the content.
struct RestoreItem {
  std::string items_key;
  std::string item_id;
  std::uint64_t version = 0;
  std::string item_type;
  bool deleted = false;
};

// The cloud download as the repository's source stream.
class DownloadSource final : public repo::Reader {
 public:
  // Borrows the reader, so it must not outlive the download callback that supplied it.
  explicit DownloadSource(xqs::Reader& r) : r_(r) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override { return r_.Read(buf); }

 private:
  xqs::Reader& r_;
};

// A missing header and an empty one both come back as an empty string, so callers cannot tell them
// apart.
std::string MetaText(const xqs::ObjectInfo& info, std::string_view name) {
  auto it = info.file_info.find(std::string(name));
  return it == info.file_info.end() ? std::string() : it->second;
}

// Accepts decimal digits over the whole text: "12" gives 12, while "", "+1", "12a" and a number
// beyond 64 bits are refused. With "12a" the output already holds 12, so the return value has to
// be tested before it is used.
bool ParseVersion(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end;
}

}  // namespace

// Tries the most specific source first: the storage access code, then the HTTP status, then the
// general backup code. An empty result means that the failure is reported without a reason, not
// that there was no failure.
std::optional<std::string> ClassifyRestoreError(const pellix::Error& err) {
  if (auto access = XQSAccessCode(err); !access.Empty()) {
    // An access code without a matching restore reason falls through, so a 403 can still end as
    // CloudAuthFailed below.
    if (auto reason = RestoreFailureReason(access)) return std::string(*reason);
  }
  if (const auto* cse = xqs::AsCloudStorageError(err); cse && (cse->status_code == 401 || cse->status_code == 403)) {
    return std::string("CloudAuthFailed");
  }
  const auto code = GetBackupErrorCode(err);
  if (code == kErrCodeForbidden || code == kErrCodeUnauthorized) return std::string("CloudAuthFailed");
  if (code == kErrCodeStorageFull) return std::string("NasStorageFull");
  return std::nullopt;
}

// Holds the state behind the public class and does the actual work; the public methods mostly add
// reservation and resuming.
struct CloudRestorer::Impl {
  explicit Impl(CloudRestorerOptions o) : opts(std::move(o)) {
    if (!opts.logger) opts.logger = pellix::logger::Discard();
    // A limit below 1 would leave no slot to run in, so it becomes 5.
    if (opts.task_restore_concurrency < 1) opts.task_restore_concurrency = 5;
    concurrency.store(opts.task_restore_concurrency);
  }

  CloudRestorerOptions opts;
  // Shared because the release function of a reservation keeps its own pointer and may run after
  // this object is gone.
  std::shared_ptr<CloudRestoreTracker> tracker = std::make_shared<CloudRestoreTracker>();
  // Read once when a group of users starts, so a change affects the next group and not the one
  // running.
  std::atomic<int> concurrency{5};
  std::mutex events_mu;  // guards opts.events after construction
  // When set, it takes the place of ExecuteUser in group restores and in resumed ones. No lock
  // guards it, so set it before any restore runs.
  ExecuteUserRestoreFn execute_user;

  std::mutex resumed_mu;  // guards resumed and resumed_cancels
  std::vector<std::jthread> resumed;
  std::vector<pellix::CancelFunc> resumed_cancels;

  pellix::logger::LoggerPtr Log() const { return opts.logger; }

  // Hands out a shared pointer, so the report is made without holding the lock and the sink stays
  // alive even if it is replaced meanwhile.
  std::shared_ptr<EventReporter> Events() {
    std::lock_guard lock(events_mu);
    return opts.events;
  }

  // The users the cloud holds data of. The names come from the object store: one that
  // could not name the user's files (the browser's user id test) is skipped and logged,
  // before any path is built from it.
  pellix::Result<std::vector<std::string>> ListCloudUsers(const pellix::Context& ctx, const Uuid& task_id) {
    // A listing function from the options replaces the storage listing, but its ids pass through
    // the same test below.
    auto listed = opts.list_cloud_users ? opts.list_cloud_users(ctx, task_id)
                                        : opts.storage->ListCommonPrefixes(ctx, TaskUsersPrefix(task_id), "/");
    if (!listed) return listed;
    std::vector<std::string> out;
    for (auto& id : *listed) {
      if (!IsPathSafeUserID(id)) {
        Log()->Warn("skipping cloud user {:?} of task {}: invalid user id", id, tvorm::ToString(task_id));
        continue;
      }
      out.push_back(std::move(id));
    }
    return out;
  }

  // The cloud's users minus those whose cloud data is being deleted, since a restore of these
  // would read objects that are disappearing.
  pellix::Result<std::vector<std::string>> RestorableUsers(const pellix::Context& ctx, const Uuid& task_id) {
    auto listed = ListCloudUsers(ctx, task_id);
    if (!listed) return pellix::Fail(pellix::Wrap(listed.error(), "list cloud users"));
    // If the deletions cannot be read, the whole call fails; going on without them could restore a
    // user in the middle of a deletion.
    PX_ASSIGN_OR_RETURN(auto deleting, opts.store->CloudDataDeletingUsers({task_id}));
    std::vector<std::string> out;
    for (auto& id : *listed) {
      if (!deleting.contains(TaskUser{task_id, id})) out.push_back(std::move(id));
    }
    return out;
  }

  // Sorted snapshots with the unfinished ones taken out. The chain search in RestoreVersion
  // depends on this order.
  pellix::Result<std::vector<CloudSnapshotMeta>> CompletedSnapshots(const pellix::Context& ctx,
                                                                   const XQSKeyBuilder& keys) {
    PX_ASSIGN_OR_RETURN(auto prefix, keys.SnapshotVersionsPrefix());
    PX_ASSIGN_OR_RETURN(auto all, cloudmeta::ListSortedCloudSnapshots(ctx, *opts.storage, prefix));
    return CompletedCloudSnapshots(std::move(all));
  }

  void ReportFailure(const pellix::Context& ctx, const pellix::Error& err, std::string_view task_id,
                     std::string_view user_id, const CloudRestoreResult& result,
                     const CloudRestoreStatusCallback& cb) {
    if (!cb) return;
    // A context that has ended decides the status: the user is reported as cancelled, without a
    // reason, even when the error itself came from somewhere else.
    if (ctx.Done()) {
      cb(task_id, user_id, kRestoreCancelled, result, {});
      return;
    }
    std::vector<std::string> reasons;
    if (auto reason = ClassifyRestoreError(err)) reasons.push_back(*reason);
    cb(task_id, user_id, kRestoreFailed, result, reasons);
  }

  // The final state of every item over the chain, then the items stored in the bucket.
  struct Versioned {
    // Empty when the chain or a listing failed. On success it is set, and ExecuteUser dereferences
    // it on that ground.
    std::optional<CloudRestoreResult> result;
    pellix::Status status;
  };

  // Sends the progress and failure reports itself, but leaves the final success to ExecuteUser,
  // which writes its records first. A null db is allowed: items are then stored without being
  // entered in the user's database.
  Versioned RestoreVersion(const pellix::Context& ctx, const repo::Bucket& bucket, const XQSKeyBuilder& keys,
                           std::string_view task_id, std::string_view user_id, od::CloudRestoreDB* db,
                           std::uint64_t target, const CloudRestoreStatusCallback& cb,
                           const pellix::logger::LoggerPtr& log, std::string_view tag) {
    RunResult result;
    auto report = [&](std::string_view status) {
      if (cb) cb(task_id, user_id, status, result.Report(), {});
    };
    auto fail = [&](const pellix::Error& err) { ReportFailure(ctx, err, task_id, user_id, result.Report(), cb); };

    report(kRestoreIdle);
    log->Info("{}restoring version {}: computing final file state...", tag, target);
    report(kRestoreInProgress);

    // The chain: the newest full snapshot at or below the target, and what follows it up
    // to the target.
    auto snapshots = CompletedSnapshots(ctx, keys);
    std::vector<CloudSnapshotMeta> chain;
    if (snapshots) {
      std::optional<std::size_t> base;
      // Searches from the newest backwards; the test happens before the decrement, so index 0 is
      // visited and an empty list is skipped. With restore versions 1 (full), 2, 5 (full), 6 and
      // 8, a target of 6 gives base 5 and the chain 5, 6. A target of 4 gives base 1 and the chain
      // 1, 2.
      for (std::size_t i = snapshots->size(); i-- > 0;) {
        const auto& s = (*snapshots)[i];
        if (s.RestoreVersion() <= target && s.IsFull()) {
          base = i;
          break;
        }
      }
      if (!base) {
        // Put into the same result as a failed listing, so both leave through the one exit below.
        snapshots = pellix::Fail(pellix::Errorf("no full snapshot found for version {}", target));
      } else {
        for (std::size_t i = *base; i < snapshots->size() && (*snapshots)[i].RestoreVersion() <= target; ++i) {
          chain.push_back((*snapshots)[i]);
        }
      }
    }
    if (!snapshots) {
      auto err = pellix::Wrap(snapshots.error(), "find restore chain");
      fail(err);
      return {std::nullopt, pellix::Fail(err)};
    }
    // The chain holds at least its base here, so front and back are valid.
    log->Info("{}restore chain: {} versions (base=v{}, target=v{})", tag, chain.size(), chain.front().version_id,
              target);
    // The time comes from the last snapshot of the chain, which may be older than the target
    // version. If it is missing or unreadable, the restore goes on without it.
    if (const auto& created = chain.back().created_at; !created.empty()) {
      if (auto t = brevane::util::ParseRFC3339(created)) {
        result.SetCreatedAt(std::chrono::time_point_cast<std::chrono::microseconds>(*t));
      } else {
        log->Warn("{}cloud restore: parse CreatedAt {:?} of v{}: {}", tag, created, chain.back().version_id,
                  t.error());
      }
    }

    // Keyed by item id, so a later snapshot overwrites what an earlier one said. An item listed
    // with version 3 in the base and marked as deleted in the next snapshot ends up as a tombstone
    // alone.
    std::map<std::string, MapEntry> final_state;
    for (const auto& snap : chain) {
      // Checked between snapshots, so a cancel takes effect before the next listing starts.
      if (ctx.Done()) {
        fail(ctx.Err());
        return {result.Full(), pellix::Fail(ctx.Err())};
      }
      int listed = 0;
      auto prefix = keys.DataVersionPrefix(snap.version_id);
      pellix::Status st = prefix ? pellix::Ok() : pellix::Status(pellix::Fail(prefix.error()));
      if (st) {
        const std::string items_prefix = *prefix + "items/";
        st = opts.storage->ListPrefixWithMetadata(ctx, items_prefix, [&](const xqs::ObjectInfo& info) -> pellix::Status {
          auto id = ExtractItemID(info.key);
          // Objects whose key holds no item id are not items and are passed over.
          if (id.empty()) return pellix::Ok();
          std::uint64_t v = 0;
          // The version becomes part of the object id in the bucket. A missing, unreadable or zero
          // version therefore fails the whole run and does not store the item under a wrong id.
          if (!ParseVersion(MetaText(info, "item-version"), v) || v == 0) {
            return pellix::Failf("item {} missing version header", info.key);
          }
          final_state[id] = MapEntry{info, v, MetaText(info, "item-deleted") == "true"};
          ++listed;
          return pellix::Ok();
        });
      }
      if (!st) {
        auto err = pellix::Wrapf(st.error(), "list v{} items", snap.version_id);
        fail(err);
        return {std::nullopt, pellix::Fail(err)};
      }
      log->Info("{}v{} ({}): {} items listed", tag, snap.version_id, snap.type, listed);
    }

    std::vector<RestoreItem> items;
    items.reserve(final_state.size());
    int tombstones = 0;
    for (auto& [id, e] : final_state) {
      tombstones += e.deleted ? 1 : 0;
      items.push_back({e.object.key, id, e.version, MetaText(e.object, "item-type"), e.deleted});
    }
    log->Info("{}final state: {} items to process ({} non-deleted, {} tombstones)", tag, items.size(),
              items.size() - tombstones, tombstones);

    // Items the bucket holds already (an earlier run) are not downloaded again.
    std::set<std::string> present;
    // A failed listing is tolerated: the set stays empty, and all items are downloaded again.
    if (auto ids = bucket.ListObjectIDs(ctx)) present.insert(ids->begin(), ids->end());
    std::vector<RestoreItem> todo;
    for (auto& it : items) {
      // Tombstones are kept in any case, because they are entered in the database and not in the
      // bucket. The object id contains the version, so an older version in the bucket does not
      // hide a newer one.
      if (it.deleted || !present.contains(od::ItemObjectID(it.item_id, it.version))) todo.push_back(std::move(it));
    }
    // The moved elements still count in items.size(), so the difference is the number skipped: 10
    // items with 7 to do means 3 already stored.
    if (todo.size() != items.size()) {
      log->Info("{}resume: {} already in repo, {} to process", tag, items.size() - todo.size(), todo.size());
    }
    // Counts what is left to do, so a repeated run reports its progress against the remainder and
    // not against the full state.
    result.SetTotal(static_cast<int>(todo.size()));

    // A child context for the workers. A failed item ends it without touching ctx, so
    // ReportFailure can still tell a failure from a cancel.
    auto [item_ctx, cancel_items] = pellix::WithCancel(ctx);
    pellix::thread::ForEachBounded(todo.size(), kItemRestoreWorkers, [&](std::size_t i) {
      if (item_ctx.Done()) return;  // an item failed, or the run ended
      pellix::Status st;
      try {
        st = ProcessItem(item_ctx, bucket, db, todo[i], log, tag);
      } catch (const std::exception& e) {
        // An exception becomes an ordinary item failure, so it takes the same path as the others
        // and ends the run in order.
        st = pellix::Failf("restore {}: {}", todo[i].item_id, e.what());
      }
      if (!st) {
        // The error is stored before the others are cancelled; the other way round, a worker's
        // cancellation error could get in first and hide the cause.
        result.SetError(st.error());
        cancel_items();
        return;
      }
      result.IncProcessed();
    });
    cancel_items();
    // Looked at before ctx, because workers that found the context ended return without an error;
    // that case is handled next.
    if (auto err = result.Error()) {
      fail(*err);
      return {result.Full(), pellix::Fail(*err)};
    }
    if (ctx.Done()) {
      // Cancelled between items: what was stored stays, the run is not complete.
      fail(ctx.Err());
      return {result.Full(), pellix::Fail(ctx.Err())};
    }
    // The version is added once all items are done, so a partial result does not claim it.
    result.AddVersion(target);
    return {result.Full(), pellix::Ok()};
  }

  // Reads the metadata first, then stores the item or enters its deletion. Failures to read or
  // store end the run, while failures in the user's database are just logged.
  pellix::Status ProcessItem(const pellix::Context& ctx, const repo::Bucket& bucket, od::CloudRestoreDB* db,
                             const RestoreItem& item, const pellix::logger::LoggerPtr& log, std::string_view tag) {
    // Fetches the start of the object up to the metadata limit and not the whole of it.
    auto body = DownloadLeading(ctx, *opts.storage, item.items_key, kMaxItemMetadataBytes);
    if (!body) return pellix::Fail(pellix::Wrapf(body.error(), "download metadata for {}", item.items_key));
    auto meta = ParseCloudItemMeta(*body);
    if (!meta) return pellix::Fail(pellix::Wrapf(meta.error(), "parse metadata for {}", item.items_key));

    if (item.deleted) {
      if (db) {
        std::string parent;
        // An unreadable drive item leaves the parent empty, and the tombstone is still entered.
        if (auto f = ParseDriveItem(meta->drive_item)) parent = f->parent_id;
        if (auto st = db->AddDeletedTombstone(item.item_id, item.version, parent); !st) {
          log->Warn("{}cloud restore: add tombstone {} v{}: {}", tag, item.item_id, item.version, st.error());
        }
      }
      return pellix::Ok();
    }

    const std::string object_id = od::ItemObjectID(item.item_id, item.version);
    pellix::Status stored;
    if (item.item_type == "file") {
      std::int64_t size = 0;
      // The size is a hint for the repository; when the drive item cannot be read, it stays 0 and
      // the content is stored all the same.
      if (auto f = ParseDriveItem(meta->drive_item)) size = f->size;
      const std::string content_key = ContentKey(item.items_key);
      // The content flows from the download straight into the bucket without being held in full
      // here. The reader belongs to this callback, so the store has to finish inside it.
      stored = opts.storage->DownloadTo(ctx, content_key, [&](xqs::Reader& r) -> pellix::Status {
        DownloadSource src(r);
        return bucket.Store(ctx, object_id, meta->drive_item, &src, {repo::WithSizeHint(size)});
      });
      if (!stored) stored = pellix::Fail(pellix::Wrapf(stored.error(), "download content {}", content_key));
    } else {
      // Items that are not files have no content: the metadata is stored with a null source.
      stored = bucket.Store(ctx, object_id, meta->drive_item, nullptr);
    }
    if (!stored) return pellix::Fail(pellix::Wrapf(stored.error(), "restore {}", item.item_id));

    // Entered after the store, so the database does not list a version that the bucket failed to
    // take. An error here leaves the data restored but missing from that listing.
    if (db) {
      if (auto f = ParseDriveItem(meta->drive_item); !f) {
        log->Warn("{}cloud restore: parse DriveItem for {}: {}", tag, item.item_id, f.error());
      } else if (auto st = db->AddRestoredVersion(item.item_id, item.version, f->parent_id, f->size,
                                                  f->folder ? od::ItemType::kFolder : od::ItemType::kFile);
                 !st) {
        log->Warn("{}cloud restore: add item_version {} v{}: {}", tag, item.item_id, item.version, st.error());
      }
    }
    return pellix::Ok();
  }

  // Runs one user from opening the task to the final records. It does not claim the task; the
  // callers that need exclusion do so beforehand.
  UserRestoreOutcome ExecuteUser(const pellix::Context& ctx, std::string_view task_id, std::string_view user_id,
                                 std::uint64_t version, const CloudRestoreStatusCallback& cb) {
    // For failures outside RestoreVersion. That method reports its own, and using this for them as
    // well would send the final status twice.
    auto early = [&](const pellix::Error& err) { ReportFailure(ctx, err, task_id, user_id, CloudRestoreResult{}, cb); };
    auto task = opts.tasks->OpenTask(task_id);
    if (!task) {
      auto err = pellix::Wrap(task.error(), "open task");
      early(err);
      return {std::nullopt, pellix::Fail(err)};
    }
    // A bare pointer obtained from the task, which is why the task is held until the method ends.
    auto* repository = (*task)->Repo();
    pellix::Result<repo::Bucket> bucket =
        repository ? repository->Bucket(ctx, (*task)->GetRepoBackupBucketName(EntityType::kUser, user_id,
                                                                               M365Service::kDrive))
                   : pellix::Result<repo::Bucket>(pellix::Fail(pellix::Error("task repository is not open")));
    if (!bucket) {
      auto err = pellix::Wrap(bucket.error(), "get bucket");
      early(err);
      return {std::nullopt, pellix::Fail(err)};
    }

    auto task_uuid = tvorm::ParseUuid(task_id);
    if (!task_uuid) {
      // A bad id does not return at once: the failure is made further down, so that it passes
      // through the common ending.
      Log()->Warn("failed to parse taskID for pending restore: {}", task_uuid.error());
    } else {
      // Written before any data is moved, so a process that ends in the middle leaves a trace for
      // ResumeCloudRestores.
      CloudPendingRestore row{.task_id = *task_uuid,
                              .user_id = std::string(user_id),
                              .target_version = version,
                              .created_at = std::chrono::time_point_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now())};
      if (auto st = opts.store->SaveCloudPendingRestore(row); !st) {
        // The restore goes on without the row, but it cannot be resumed then.
        Log()->Warn("failed to persist cloud restore state: {}", st.error());
      }
    }

    const std::string tag = fmt::format("[cloud_restore task={} user={} version={}] ", task_id, user_id, version);
    Versioned outcome;
    if (!task_uuid) {
      outcome = {std::nullopt, pellix::Fail(pellix::Wrap(task_uuid.error(), "find restore chain"))};
      early(outcome.status.error());
    } else {
      XQSKeyBuilder keys(*task_uuid, EntityType::kUser, std::string(user_id), M365Service::kDrive);
      std::unique_ptr<od::CloudRestoreDB> db;
      const auto db_path = (*task)->GetBackupDatabasePath(EntityType::kUser, user_id, M365Service::kDrive);
      if (auto opened = od::OpenCloudRestoreDB(db_path, Log()); !opened) {
        Log()->Warn("{}cloud restore: open per-user db {}: {} (listing at restored version will be empty)", tag,
                    db_path.string(), opened.error());
      } else {
        db = std::move(*opened);
      }
      outcome = RestoreVersion(ctx, *bucket, keys, task_id, user_id, db.get(), version, cb, Log(), tag);
      // Closed before the success is recorded, so the user's database is finished when the store
      // and the callback learn of it.
      if (db) {
        if (auto st = db->Close(); !st) Log()->Warn("{}cloud restore: close per-user db: {}", tag, st.error());
      }
    }

    if (outcome.status) {
      // Stays at zero time when the snapshot's own time was missing or unreadable.
      const Time created = outcome.result ? outcome.result->created_at : tvorm::kZeroTime;
      if (auto st = opts.store->InsertCloudRestoreSnapshot(task_id, EntityType::kUser, user_id, M365Service::kDrive,
                                                           version, created);
          !st) {
        // The data is in place already, so a failed record is logged and the user is still
        // reported as successful.
        Log()->Error("failed to insert cloud restore snapshot: {}", st.error());
      }
      if (auto st = opts.store->MarkRestoredAsBackedUp(task_id, EntityType::kUser, user_id, M365Service::kDrive,
                                                       created);
          !st) {
        Log()->Error("failed to mark restored backup state for user {}: {}", user_id, st.error());
      }
      // Sent after both records were attempted, so a listener that reads the store on this status
      // finds them there if they could be written.
      if (cb) cb(task_id, user_id, kRestoreSuccessful, *outcome.result, {});
    }
    // A reserved run whose context ended while its task is still in the tracker was not
    // cancelled by a user (that takes the entry out first) but cut off by a stop: its row
    // stays, so that the next start resumes it.
    if (!outcome.status && ctx.Done() && tracker->Has(task_id)) {
      Log()->Info("{}cloud restore stopped before it ended, resuming at the next start", tag);
    } else if (auto st = opts.store->DeleteCloudPendingRestore(task_id, user_id); !st) {
      Log()->Warn("failed to delete cloud restore state: {}", st.error());
    }
    return {std::move(outcome.result), std::move(outcome.status)};
  }

  // Runs the users in a limited number of slots and waits for all of them. It returns the first
  // real failure, or else the state of the context; an empty list is a success without any
  // callback.
  pellix::Status RestoreUsers(const pellix::Context& ctx, std::string_view task_id,
                              const std::vector<std::string>& users, std::uint64_t version,
                              const CloudRestoreStatusCallback& cb) {
    if (users.empty()) return pellix::Ok();
    // Cancelled after the loop and not on a failure, so one user's error does not stop the others.
    auto [group_ctx, cancel_group] = pellix::WithCancel(ctx);
    std::atomic<int> failed{0};
    std::atomic<int> succeeded{0};
    std::mutex first_mu;  // guards first
    std::optional<pellix::Error> first;
    auto keep_first = [&](pellix::Error err) {
      std::lock_guard lock(first_mu);
      if (!first) first = std::move(err);
    };
    // For users that were not started, which therefore have no progress to report.
    auto cancelled = [&](const std::string& user) {
      if (cb) cb(task_id, user, kRestoreCancelled, CloudRestoreResult{}, {});
    };
    ExecuteUserRestoreFn run = execute_user;
    if (!run) {
      run = [this](const pellix::Context& c, std::string_view t, std::string_view u, std::uint64_t v,
                   const CloudRestoreStatusCallback& callback) { return ExecuteUser(c, t, u, v, callback); };
    }

    // Users wait for one of the slots in order; once the group ends, those not started
    // report "cancelled".
    auto slot = [&](std::size_t i) {
      const std::string& user = users[i];
      if (group_ctx.Done()) {
        cancelled(user);
        return;
      }
      try {
        auto outcome = run(group_ctx, task_id, user, version, cb);
        if (!outcome.status) {
          // An error that arrives after the cancel is taken as its consequence: it is logged but
          // not counted, so it raises no failure event.
          if (ctx.Done()) {
            Log()->Info("user cloud restore ended during cancellation: {} (task {}, user {})",
                        outcome.status.error(), task_id, user);
          } else {
            ++failed;
            keep_first(outcome.status.error());
          }
        } else {
          ++succeeded;
        }
      } catch (const std::exception& e) {
        // Caught per user so that the remaining ones still run. The callback is sent from here
        // because the run was cut short before it could give its own final status.
        Log()->Error("user cloud restore panicked: {} (task {}, user {})", e.what(), task_id, user);
        ++failed;
        if (cb) cb(task_id, user, kRestoreFailed, CloudRestoreResult{}, {std::string(kReasonPanicRecovered)});
        keep_first(pellix::Errorf("user {} panicked: {}", user, e.what()));
      } catch (...) {
        Log()->Error("user cloud restore panicked: unknown exception (task {}, user {})", task_id, user);
        ++failed;
        if (cb) cb(task_id, user, kRestoreFailed, CloudRestoreResult{}, {std::string(kReasonPanicRecovered)});
        keep_first(pellix::Errorf("user {} panicked: unknown exception", user));
      }
    };
    pellix::thread::ForEachBounded(users.size(), static_cast<std::size_t>(concurrency.load()), slot);
    cancel_group();
    // Of three users, one failure and two successes count as partial, and three failures as a full
    // failure. A cancelled task raises no event.
    if (failed.load() > 0 && !ctx.Done()) ReportRestoreFailure(task_id, succeeded.load() > 0);
    // A real failure counts for more than a later cancel; without one, the context decides between
    // success and cancelled.
    if (first) return pellix::Fail(*first);
    return ctx.Check();
  }

  void ReportRestoreFailure(std::string_view task_id, bool partial) {
    auto events = Events();
    if (!events) return;
    // The event carries the task's name, so without the task nothing is sent and the log is the
    // one trace.
    auto task = opts.store->GetTask(task_id);
    if (!task) {
      Log()->Error("failed to get m365 task {} for restoration failed event: {}", task_id, task.error());
      return;
    }
    auto m = std::make_unique<pb::BackupTaskRestorationFailedV1>();
    m->mutable_data()->set_task(task->name);
    m->mutable_data()->set_outcome(partial ? "was partially successful" : "failed");
    auto* panel = m->mutable_panel_data()->mutable_backuptask();
    panel->set_id(std::string(task_id));
    panel->set_tasktype("m365");
    m->mutable_mail_data()->set_task_name(task->name);
    m->mutable_mail_data()->set_task_id(std::string(task_id));
    // The field takes text, not a boolean: "true" means that no user succeeded or that the users
    // could not be listed.
    m->mutable_mail_data()->set_is_failed(partial ? "false" : "true");
    events->Report(std::move(m));
  }
};

// The comma runs the check before the options are moved, so a missing collaborator throws while
// they are still intact and before anything is built. tracker_ptr_ needs impl_, and tracker_ needs
// tracker_ptr_, so the members have to be declared in that order.
CloudRestorer::CloudRestorer(CloudRestorerOptions options)
    : impl_((pellix::MustHave(options.Check()), std::make_unique<Impl>(std::move(options)))), tracker_ptr_(impl_->tracker), tracker_(*tracker_ptr_) {}

// The resumed threads use this object, so they have to be joined before its members go.
CloudRestorer::~CloudRestorer() { Stop(); }

void CloudRestorer::SetTaskRestoreConcurrency(int n) {
  // Values below 1 are ignored and the old limit stays, whereas the constructor replaces them by
  // 5.
  if (n >= 1) impl_->concurrency.store(n);
}
int CloudRestorer::TaskRestoreConcurrency() const { return impl_->concurrency.load(); }

// May be called while restores run: they fetch the sink at the moment they report, so the next
// report goes to the new one.
void CloudRestorer::RegisterEventCenter(std::shared_ptr<EventReporter> events) {
  std::lock_guard lock(impl_->events_mu);
  impl_->opts.events = std::move(events);
}

void CloudRestorer::SetExecuteUserRestoreFn(ExecuteUserRestoreFn fn) { impl_->execute_user = std::move(fn); }

// Does not look at pending deletions; callers that must leave such users out check that
// themselves, as ListCloudVersions does.
pellix::Result<std::vector<CloudSnapshotMeta>> CloudRestorer::ListUserCloudSnapshots(const pellix::Context& ctx,
                                                                                     const Uuid& task_id,
                                                                                     std::string_view user_id) {
  XQSKeyBuilder keys(task_id, EntityType::kUser, std::string(user_id), M365Service::kDrive);
  return impl_->CompletedSnapshots(ctx, keys);
}

pellix::Result<std::vector<CloudSnapshotMeta>> CloudRestorer::ListCloudVersions(const pellix::Context& ctx,
                                                                                const Uuid& task_id) {
  PX_ASSIGN_OR_RETURN(auto deleting, impl_->opts.store->CloudDataDeletingUsers({task_id}));
  auto users = impl_->ListCloudUsers(ctx, task_id);
  if (!users) return pellix::Fail(pellix::Wrap(users.error(), "list cloud users"));
  std::vector<CloudSnapshotMeta> out;
  std::set<std::uint64_t> seen;
  for (const auto& user : *users) {
    if (deleting.contains(TaskUser{task_id, user})) continue;
    auto snaps = ListUserCloudSnapshots(ctx, task_id, user);
    if (!snaps) {
      // One unreadable user is logged and left out, so the list can be shorter than what the cloud
      // holds without an error being returned.
      impl_->Log()->Warn("list cloud versions for user {}: {}", user, snaps.error());
      continue;
    }
    for (auto& s : *snaps) {
      // Keeps the first snapshot for a version. Users with 3, 7 and with 3, 5 give 3, 7, 5: the
      // entry for 3 is the first user's, and the result is not sorted across users.
      if (seen.insert(s.RestoreVersion()).second) out.push_back(std::move(s));
    }
  }
  return out;
}

// False also covers a user whose cloud data is being deleted. A failed listing is returned as an
// error and must not be read as "no such user".
pellix::Result<bool> CloudRestorer::HasRestorableCloudUser(const pellix::Context& ctx, const Uuid& task_id,
                                                           std::string_view user_id) {
  PX_ASSIGN_OR_RETURN(auto users, impl_->RestorableUsers(ctx, task_id));
  return std::ranges::find(users, user_id) != users.end();
}

// Claims the task and returns a context that the tracker can cancel. The caller has to run the
// restore under that context and call release afterwards, or the task stays blocked for later
// restores.
pellix::Result<TaskRestoreReservation> CloudRestorer::ReserveTaskRestore(const pellix::Context& ctx,
                                                                         std::string_view task_id) {
  auto [derived, cancel] = pellix::WithCancel(ctx);
  if (auto st = tracker_.Add(task_id, [cancel] { cancel(); }); !st) {
    cancel();
    return pellix::Fail(st.error());
  }
  auto tracker = tracker_ptr_;
  std::string id(task_id);
  // Holds copies of the tracker, the id and the cancel function, so it does not need the restorer.
  // The entry is removed before the cancel, because ExecuteUser takes an ended context with the
  // entry still present as a stop and would keep the pending row.
  return TaskRestoreReservation{.ctx = derived, .release = [tracker, id, cancel] {
                                  tracker->Remove(id);
                                  cancel();
                                }};
}

pellix::Status CloudRestorer::ExecuteTaskCloudRestore(const pellix::Context& ctx, std::string_view task_id,
                                                      std::uint64_t version, const CloudRestoreStatusCallback& cb) {
  PX_ASSIGN_OR_RETURN(auto reservation, ReserveTaskRestore(ctx, task_id));
  // Uses the reservation's context and not ctx, or a cancel through the tracker would not reach
  // the run.
  auto st = ExecuteTaskCloudRestoreLocked(reservation.ctx, task_id, version, cb);
  reservation.release();
  return st;
}

// Expects the task to be reserved already and finds out by itself which users to restore.
pellix::Status CloudRestorer::ExecuteTaskCloudRestoreLocked(const pellix::Context& ctx, std::string_view task_id,
                                                            std::uint64_t version,
                                                            const CloudRestoreStatusCallback& cb) {
  auto task_uuid = tvorm::ParseUuid(task_id);
  pellix::Result<std::vector<std::string>> users =
      task_uuid ? impl_->RestorableUsers(ctx, *task_uuid)
                : pellix::Result<std::vector<std::string>>(pellix::Fail(task_uuid.error()));
  if (!users) {
    // No user was started yet, so it counts as a full failure; a cancel is not reported as one.
    if (!ctx.Done()) impl_->ReportRestoreFailure(task_id, false);
    return pellix::Fail(users.error());
  }
  return impl_->RestoreUsers(ctx, task_id, *users, version, cb);
}

// Takes the same path as a task restore with a list of one, so cancelling, exceptions and the
// failure event work alike. The user is not checked against pending deletions here.
pellix::Status CloudRestorer::ExecuteUserCloudRestoreLocked(const pellix::Context& ctx, std::string_view task_id,
                                                            std::string_view user_id, std::uint64_t version,
                                                            const CloudRestoreStatusCallback& cb) {
  return impl_->RestoreUsers(ctx, task_id, {std::string(user_id)}, version, cb);
}

// Runs a single user directly, without a reservation, a slot or a failure event.
UserRestoreOutcome CloudRestorer::ExecuteCloudRestore(const pellix::Context& ctx, std::string_view task_id,
                                                      std::string_view user_id, std::uint64_t version,
                                                      const CloudRestoreStatusCallback& cb) {
  return impl_->ExecuteUser(ctx, task_id, user_id, version, cb);
}

// Starts again the restores whose rows a former run left behind. The runs go on in threads of
// their own after this returns, and Stop joins them.
void CloudRestorer::ResumeCloudRestores(const pellix::Context& lifetime) {
  auto log = impl_->Log();
  auto rows = impl_->opts.store->GetPendingCloudRestores();
  if (!rows) {
    log->Warn("failed to query pending cloud restores: {}", rows.error());
    return;
  }
  if (rows->empty()) return;
  std::vector<Uuid> task_ids;
  for (const auto& r : *rows) {
    // Keeps one copy of an id, as several users of one task have a row each.
    if (std::ranges::find(task_ids, r.task_id) == task_ids.end()) task_ids.push_back(r.task_id);
  }
  auto deleting = impl_->opts.store->CloudDataDeletingUsers(task_ids);
  if (!deleting) {
    // Nothing is resumed and no row is touched, so a later start can try again.
    log->Warn("failed to query xqs data deletions, not resuming cloud restores: {}", deleting.error());
    return;
  }
  for (const auto& row : *rows) {
    const std::string task_id = tvorm::ToString(row.task_id);
    // The source of this restore is going away, so the row is dropped and the run is not repeated.
    if (deleting->contains(TaskUser{row.task_id, row.user_id})) {
      log->Info("drop cloud restore: task={} user={} xqs data is being deleted", task_id, row.user_id);
      if (auto st = impl_->opts.store->DeleteCloudPendingRestore(task_id, row.user_id); !st) {
        log->Warn("failed to drop pending cloud restore: task={} user={}: {}", task_id, row.user_id, st.error());
      }
      continue;
    }
    if (auto task = impl_->opts.tasks->OpenTask(task_id); !task) {
      log->Warn("skip resume cloud restore: task {} not accessible: {}", task_id, task.error());
      (void)impl_->opts.store->DeleteCloudPendingRestore(task_id, row.user_id);  // the row goes either way
      continue;
    }
    auto [run_ctx, cancel] = pellix::WithCancel(lifetime);
    // The tracker holds one entry per task. With rows for two users of the same task, the second
    // is refused while the first still runs, and its row stays in the store.
    if (auto st = tracker_.Add(task_id, [cancel] { cancel(); }); !st) {
      cancel();
      log->Warn("skip resume: {}", st.error());
      continue;
    }
    log->Info("resuming cloud restore: task={} user={} version={}", task_id, row.user_id, row.target_version);
    // Covers both lists, so Stop sees a run with its cancel function or not at all.
    std::lock_guard lock(impl_->resumed_mu);
    impl_->resumed_cancels.push_back(cancel);
    // The id, user and version are copied because the rows are gone once this method returns. The
    // restorer itself is used through this, which holds because the destructor joins the threads.
    impl_->resumed.emplace_back([this, run_ctx, cancel, task_id, user = row.user_id, v = row.target_version] {
      try {
        // Without a callback the progress goes nowhere; the outcome shows in the store and in the
        // log.
        auto outcome = impl_->execute_user ? impl_->execute_user(run_ctx, task_id, user, v, nullptr)
                                           : impl_->ExecuteUser(run_ctx, task_id, user, v, nullptr);
        if (!outcome.status) {
          impl_->Log()->Error("cloud restore resume failed: task={} user={} version={}: {}", task_id, user, v,
                              outcome.status.error());
        }
      } catch (const std::exception& e) {
        impl_->Log()->Error("cloud restore resume panicked: {}", e.what());
      } catch (...) {
        impl_->Log()->Error("cloud restore resume panicked: unknown exception");
      }
      // Comes after the run, because ExecuteUser asks the tracker at its end whether the row
      // should stay.
      tracker_.Remove(task_id);
      cancel();
    });
  }
}

// Ends the resumed runs and waits for them. Restores started by other callers are not touched, and
// a second call finds both lists empty.
void CloudRestorer::Stop() {
  std::vector<std::jthread> runs;
  {
    std::lock_guard lock(impl_->resumed_mu);
    // Calls the cancel functions directly and not through the tracker. The entries stay, so a run
    // cut off here keeps its pending row and is resumed at the next start.
    for (const auto& cancel : impl_->resumed_cancels) cancel();
    impl_->resumed_cancels.clear();
    // Moved out so that the join below happens without the lock.
    runs.swap(impl_->resumed);
  }
  runs.clear();  // joins
}

// Empty when the task cannot be opened or does not know the user, so callers need a fallback such
// as the id.
std::string CloudRestorer::GetCloudUserDisplayName(std::string_view task_id, std::string_view user_id) {
  auto task = impl_->opts.tasks->OpenTask(task_id);
  if (!task) return {};
  auto user = (*task)->DB().GetUser(user_id);
  if (!user) return {};
  return user->display_name;
}

}  // namespace tavix::m365backup::cloudtasks
