/*
 * Takes, deletes, restores and cleans up the snapshots of one personal or shared drive, keeping
 * database rows in step with the data on disk. A take passes state between its steps:
 * WriteSnapshotMetadata fixes the creation time that AddDBSnapshotWithRetention stores, and
 * SyncSnapshotMetadata syncs the file it left open. Deletions remove rows and record their ids as
 * clean-up targets in one transaction, and touch the resources only after the commit.
 * CleanupDriveSnapshots works the other way and drops rows that have no directory entry.
 * DeleteMoreRecentSnapshots announces a restore to the notifier, and
 * ReportDeleteRestoreFinalProgress ends it.
 */
#include "internal/snapshot/core/drive_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/snapshot/core/retention.h"
#include "internal/snapshot/core/tables.h"
#include "internal/snapshot/errors/errors.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fileio.h"
#include "pkg/osext/remove.h"
#include "pkg/tvorm/codec.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::snapshot::core {
namespace dc = drive_config::client;
namespace {

using UuidList = std::vector<model::Uuid>;


// id, created_at, updated_at, name, description, locked
constexpr std::string_view kColumns = "id::text, created_at, updated_at, name, description, locked";

// Reads the fields by position, so the order here must match kColumns; a column added there needs
// its index here. A null time leaves the field at the model's default, while a bad id or a failed
// read of another field fails the whole row.
pellix::Result<model::Snapshot> DecodeSnapshot(const pellix::database::Row& row) {
  model::Snapshot s;
  PX_ASSIGN_OR_RETURN(auto id, row[0].String());
  PX_ASSIGN_OR_RETURN(s.id, tvorm::ParseUuid(id));
  if (!row[1].IsNull()) PX_TRY(tvorm::Codec<model::Time>::Decode(row[1], s.created_at));
  if (!row[2].IsNull()) PX_TRY(tvorm::Codec<model::Time>::Decode(row[2], s.updated_at));
  PX_ASSIGN_OR_RETURN(s.name, row[3].String());
  PX_ASSIGN_OR_RETURN(s.description, row[4].String());
  PX_ASSIGN_OR_RETURN(s.locked, row[5].Bool());
  return s;
}

// One row that cannot be decoded fails the whole list. Inside a transaction that error also undoes
// the delete that returned the rows.
pellix::Result<std::vector<model::Snapshot>> DecodeSnapshots(const pellix::database::Rows& rows) {
  std::vector<model::Snapshot> out;
  for (const auto& row : rows) {
    PX_ASSIGN_OR_RETURN(auto s, DecodeSnapshot(row));
    out.push_back(std::move(s));
  }
  return out;
}


// Writes data into a new file beside name and renames it over name, without a sync: the
// data is written back to the file system first, so that its next commit (on Btrfs the
// snapshot's own) stores the file whole. The file stays open for a later sync.
pellix::Result<pellix::fileio::UniqueFd> ReplaceUnsynced(int dir, const std::string& name, std::string_view data,
                                                         mode_t mode) {
  // A fresh UUID in the name together with O_EXCL keeps two writers from sharing a temporary file,
  // and staying in the same directory keeps the rename within one file system.
  const std::string tmp = fmt::format(".{}.tmp{}", name, tvorm::ToString(tvorm::NewUuid()));
  pellix::fileio::UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return pellix::Failf("create {}: {}", tmp, std::strerror(errno));
  auto fail = [&](std::string_view what) {
    // errno is saved first because unlinkat may overwrite it before the message is built.
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return pellix::Failf("{} {}: {}", what, tmp, std::strerror(err));
  };
  // The mode given to openat is reduced by the process's umask; fchmod sets the exact bits.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
  if (auto st = pellix::fileio::WriteAll(fd.get(), data); !st) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return pellix::Fail(pellix::Wrap(st.error(), tmp));
  }
  // A length of 0 means up to the end of the file. The call starts the write-back of the data and
  // waits for it, but it does not store the file's metadata or flush the disk's cache, so it does
  // not replace the fsync in SyncSnapshotMetadata.
  if (::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    return fail("write back");
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail("rename");
  // The descriptor refers to the file itself and not to its name, so it stays valid across the
  // rename.
  return fd;
}

// Runs fn in a transaction with the context: committed when fn succeeds.
pellix::Status InTx(pellix::database::Service& db, const pellix::Context& ctx,
                    const std::function<pellix::Status(pellix::database::Tx&)>& fn) {
  return db.WithTx(ctx, fn);
}

}  // namespace

// The core must be owned by a shared_ptr: DeleteResourcesLater calls shared_from_this, which
// throws on an object created in another way.
DriveSnapshotCorePtr NewDriveSnapshotCore(Deps deps, bool personal, model::Uuid drive_id,
                                          std::optional<drivepath::PathHelper> ph, std::optional<model::Snapshot> snapshot,
                                          RestoreHooks hooks) {
  return std::make_shared<DriveSnapshotCore>(std::move(deps), personal, drive_id, std::move(ph), std::move(snapshot),
                                             std::move(hooks));
}

// The comma expression runs the check on deps before moving from it. The logger is filled in
// afterwards, so the methods can log without a null test.
DriveSnapshotCore::DriveSnapshotCore(Deps deps, bool personal, model::Uuid drive_id,
                                     std::optional<drivepath::PathHelper> ph, std::optional<model::Snapshot> snapshot,
                                     RestoreHooks hooks)
    : deps_((pellix::MustHave(deps.Check()), std::move(deps))),
      personal_(personal),
      drive_id_(drive_id),
      ph_(std::move(ph)),
      snapshot_(std::move(snapshot)),
      hooks_(std::move(hooks)) {
  if (!deps_.logger) deps_.logger = pellix::logger::Discard();
}

// --- Accessors ---------------------------------------------------------------------------

std::string DriveSnapshotCore::DriveName() const { return DriveNameOf(personal_, ph_); }

// Resolves the path once and keeps it under the mutex for later calls. Only a success is kept:
// after an error the next call tries again.
pellix::Result<tvpath::DriveFilePath> DriveSnapshotCore::FilePath() const {
  if (!ph_) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "missing path helper"));
  std::lock_guard lock(resolved_->mu);
  if (resolved_->file) return *resolved_->file;
  auto file = drivepath::ToTVDriveFilePath(*ph_);
  if (!file) return pellix::Fail(pellix::Wrap(std::move(file).error(), "to drive file path"));
  resolved_->file = *file;
  return file;
}

pellix::Result<std::string> DriveSnapshotCore::DrivePath() const {
  PX_ASSIGN_OR_RETURN(auto file, FilePath());
  return file.GetDrivePath()->String();
}

// The path is resolved before the hook is looked at, so a core without a usable path reports that
// error even when no pool_full is set. Without the hook the pool counts as not full.
pellix::Result<bool> DriveSnapshotCore::IsStoragePoolFull() {
  PX_ASSIGN_OR_RETURN(auto file, FilePath());
  if (!deps_.pool_full) return false;
  auto full = deps_.pool_full(file.GetDrivePath()->GetServicePath().StoragePoolID());
  if (!full) return pellix::Fail(pellix::Wrap(std::move(full).error(), "check storage pool full"));
  return full;
}

// Once AddDBSnapshotWithRetention or RestoreSnapshot has read the row, this is the snapshot as the
// database holds it, not the one given to the constructor.
std::optional<model::Snapshot> DriveSnapshotCore::Snapshot() const { return snapshot_; }
std::vector<model::Snapshot> DriveSnapshotCore::Snapshots() const { return snapshots_; }

// --- Retention ---------------------------------------------------------------------------

pellix::Status DriveSnapshotCore::CheckRetention() {
  // An early check on a plain connection that changes nothing. AddDBSnapshotWithRetention reads
  // the state again in its own transaction, and that later count decides.
  auto conn = deps_.db->Acquire(deps_.ctx);
  if (!conn) return pellix::Fail(std::move(conn).error());
  PX_ASSIGN_OR_RETURN(auto state, ReadRetentionState(*conn, personal_, drive_id_, false));
  if (!state.max) return pellix::Fail(pellix::database::kResourceNotFound);
  const auto now = tvorm::Now();
  // Counts just the rows that rotation may not remove by itself; the others can make room for a
  // new snapshot and do not stand in its way.
  std::int64_t blocking = 0;
  for (const auto& r : state.rows) blocking += BlocksAutoRotation(r, now) ? 1 : 0;
  return CheckRetentionCounts(*state.max, blocking);
}

// Deletes the rows PlanRetention picks for the limit `max` and returns their ids, leaving the
// caller to record and remove the resources. Unless forced, it first fails with kErrRetention when
// the rows that block rotation alone exceed `max`: with max 4, five blocking rows fail and four
// pass.
pellix::Result<UuidList> DriveSnapshotCore::ApplyRetention(pellix::database::Querier& q, const std::vector<RetentionRow>& rr,
                                                           std::int64_t max, bool forced) {
  const auto t = TablesOf(personal_);
  const auto now = tvorm::Now();
  if (!forced) {
    std::int64_t blocked = 0;
    for (const auto& r : rr) blocked += BlocksAutoRotation(r, now) ? 1 : 0;
    if (blocked > max) return pellix::Fail(errors::kErrRetention);
  }
  auto ids = PlanRetention(rr, max, forced, now);
  if (ids.empty()) return ids;
  // The key condition confines the delete to this drive. RETURNING yields the rows really removed,
  // so an id that has gone in the meantime is not handed on for resource deletion.
  PX_ASSIGN_OR_RETURN(auto deleted, q.Query(fmt::format("DELETE FROM {} WHERE {} = $1::uuid AND id = ANY($2::uuid[]) "
                                                        "RETURNING id::text",
                                                        t.snapshots, t.key),
                                            tvorm::ToString(drive_id_), tvorm::Codec<UuidList>::Encode(ids)));
  return ReadIds(deleted);
}

// --- Take --------------------------------------------------------------------------------

pellix::Result<RollbackFn> DriveSnapshotCore::AddTVDCSnapshot() {
  PX_ASSIGN_OR_RETURN(auto file, FilePath());
  if (!snapshot_) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "missing snapshot"));
  auto live = file.GetDrivePath()->Copy();
  // One path object gives both directories, so the order matters: String() is read for the drive
  // before the snapshot's id is set, and SnapshotPath() for the snapshot after it.
  live->SetSnapshotID("");
  const std::string drive_dir = live->String();
  const std::string id = tvorm::ToString(snapshot_->id);
  live->SetSnapshotID(id);
  const std::string snapshot_dir = live->SnapshotPath();
  if (deps_.background == nullptr) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "no background group"));

  // The answer has room to land even when nobody waits for it any more.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<pellix::Status> result;
  };
  auto answer = std::make_shared<Answer>();
  // The job gets copies of these handles instead of `this`, because after a timeout it can still
  // be running when the core is gone.
  auto tvdc = deps_.tvdc;
  auto log = deps_.logger;
  auto ctx = deps_.ctx;
  // On the group's context: the owner's stop ends a call that outlived its wait.
  PX_TRY(deps_.background->Go([answer, tvdc, log, drive_dir, id](const pellix::Context& group_ctx) {
    auto st = tvdc->DriveSnapshotTake(group_ctx, drive_dir, id);
    if (!st) log->Error("tvdc take snapshot err: {}", st.error());
    // The lock is taken only after the take has returned. Held during the call, it would keep
    // wait_for from getting the mutex back, and the timeout could not end the wait.
    std::lock_guard lock(answer->mu);
    answer->result = std::move(st);
    answer->cv.notify_all();
  }));
  std::unique_lock lock(answer->mu);
  // The predicate covers an answer that arrives before the wait begins, and it is tested once more
  // when the time is up, so a result that lands at the last moment still counts.
  if (!answer->cv.wait_for(lock, deps_.take_timeout, [&] { return answer->result.has_value(); })) {
    // Released so that a late answer can be stored without waiting for the work below.
    lock.unlock();
    // The take may still finish: its id is kept for the clean-up passes.
    auto db = deps_.db;
    auto cleaner = deps_.cleaner;
    const bool personal = personal_;
    const auto drive = drive_id_;
    const auto sid = snapshot_->id;
    // Runs as a second job with its own connection, on the group's context, so the caller gets its
    // timeout without waiting for the database. A failure to record the id is logged and does not
    // change the error returned.
    auto st = deps_.background->Go([db, cleaner, log, personal, drive, sid](const pellix::Context& c) {
      auto conn = db->Acquire(c);
      pellix::Status added = conn ? (personal ? cleaner->AddPDSnapshotResourceTargets(*conn, drive, {sid})
                                              : cleaner->AddSDSnapshotResourceTargets(*conn, drive, {sid}))
                                  : pellix::Status(pellix::Fail(conn.error()));
      if (!added) {
        log->Error("failed to add {} snapshot clean target {}: {}", personal ? "personal drive" : "shared drive",
                   tvorm::ToString(sid), added.error());
      }
    });
    if (!st) log->Error("failed to add snapshot clean target {}: {}", tvorm::ToString(sid), st.error());
    return pellix::Fail(errors::kErrTimeout);
  }
  // A take that failed within the time limit returns its own error and records no clean-up target;
  // only the timeout path does that.
  if (!*answer->result) return pellix::Fail(answer->result->error());
  // The rollback holds everything it needs by value, so it can run after this core has been
  // destroyed.
  return RollbackFn([tvdc, ctx, snapshot_dir]() -> pellix::Status {
    return tvdc->DriveSnapshotDelete(ctx, snapshot_dir, {dc::WithDeferredDeletion()});
  });
}

pellix::Status DriveSnapshotCore::AddDBSnapshotWithRetention() {
  if (!snapshot_) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "missing snapshot"));
  const auto t = TablesOf(personal_);
  auto [ctx, cancel] = pellix::WithTimeout(deps_.ctx, deps_.db_timeout);
  // Declared outside the transaction because the ids are needed again after the commit.
  UuidList deleted;
  auto st = InTx(*deps_.db, ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto state, ReadRetentionState(tx, personal_, drive_id_, true));
    if (!state.max) return pellix::Fail(pellix::Wrap(errors::kErrNotFound, "snapshot setting"));
    // One less than the limit leaves room for the row inserted below: with a max of 5, the
    // planning works towards 4 existing rows, and the new one makes 5.
    PX_ASSIGN_OR_RETURN(deleted, ApplyRetention(tx, state.rows, *state.max - 1, false));
    // Recorded in the same transaction as the row deletion: either both are stored or neither is.
    // If the process stops before the resources are gone, their ids are still on the list.
    if (!deleted.empty()) {
      PX_TRY(personal_ ? deps_.cleaner->AddPDSnapshotResourceTargets(tx, drive_id_, deleted)
                       : deps_.cleaner->AddSDSnapshotResourceTargets(tx, drive_id_, deleted));
    }
    // The creation time is the one the metadata file holds.
    PX_ASSIGN_OR_RETURN(auto rows, tx.Query(fmt::format("INSERT INTO {} (id, created_at, updated_at, name, description, "
                                                        "locked, {}) VALUES ($1::uuid, $6::timestamptz, $6::timestamptz, $2, "
                                                        "$3, $4, $5::uuid) RETURNING {}",
                                                        t.snapshots, t.key, kColumns),
                                            tvorm::ToString(snapshot_->id), snapshot_->name, snapshot_->description,
                                            snapshot_->locked, tvorm::ToString(drive_id_),
                                            tvorm::Codec<model::Time>::Encode(created_at_.value_or(tvorm::Now()))));
    PX_ASSIGN_OR_RETURN(auto stored, DecodeSnapshot(rows[0]));
    // From here on the core shows the values the database returned, including the creation time as
    // it was stored.
    snapshot_ = stored;
    return pellix::Ok();
  });
  cancel();
  if (!st) return st;
  // Must come after the commit. Started earlier, it could destroy the data of snapshots whose rows
  // a rollback then brings back.
  DeleteResourcesLater(std::move(deleted), false);
  return pellix::Ok();
}

// Puts the metadata file in place without making it durable and keeps it open for
// SyncSnapshotMetadata. Its time is taken once and goes both into the file and, through
// created_at_, into the row; AddDBSnapshotWithRetention uses the current time if this step did not
// run.
pellix::Result<RollbackFn> DriveSnapshotCore::WriteSnapshotMetadata() {
  if (!ph_ || !snapshot_) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "missing snapshot"));
  auto sp = path::NewSnapshotPath(*ph_);
  if (!sp) return pellix::Fail(pellix::Wrap(std::move(sp).error(), "get snapshot path err"));
  const model::Time at = tvorm::Now();
  const std::string data = EncodeMetadata(at);
  const std::string service_dir = sp->ServiceDir();
  const std::string rel = sp->MetadataRelDir();
  auto root = pellix::fileio::OpenRoot(service_dir);
  if (!root) return pellix::Fail(pellix::Wrap(std::move(root).error(), "create snapshot metadata dir err"));
  auto dir = pellix::fileio::MkdirAllBeneath(root->get(), rel, 0755);
  if (!dir) return pellix::Fail(pellix::Wrap(std::move(dir).error(), "create snapshot metadata dir err"));
  auto file = ReplaceUnsynced(dir->get(), std::string(path::kMetadataFile), data, 0644);
  if (!file) return pellix::Fail(pellix::Wrap(std::move(file).error(), "write snapshot err"));
  // Set only once the file is in place, so a failed write leaves neither a creation time nor an
  // open file behind for the later steps.
  created_at_ = at;
  metadata_file_ = std::make_shared<pellix::fileio::UniqueFd>(std::move(*file));
  return RollbackFn([service_dir, rel]() -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(service_dir));
    // Splits the path so that the metadata directory itself is removed through its parent: for
    // "a/b" the parent is "a" and the name "b". Without a slash, all of rel is the name.
    const auto slash = rel.rfind('/');
    PX_ASSIGN_OR_RETURN(auto parent, pellix::fileio::OpenDirBeneath(root.get(), slash == std::string::npos ? "" : rel.substr(0, slash),
                                                                    pellix::fileio::Links::kNone));
    return osext::RemoveAllAt(parent.get(), slash == std::string::npos ? rel : rel.substr(slash + 1));
  });
}

// Does nothing when no file is pending, so a second call after a success is harmless. If fsync
// fails the file stays open and the call can be repeated.
pellix::Status DriveSnapshotCore::SyncSnapshotMetadata() {
  if (!metadata_file_) return pellix::Ok();
  // On Btrfs the snapshot's commit stored the file already, and this returns at once.
  if (::fsync(metadata_file_->get()) != 0) return pellix::Failf("sync snapshot metadata err: {}", std::strerror(errno));
  metadata_file_.reset();
  return pellix::Ok();
}

// Prefers the time in the metadata file and falls back to the birth time of the snapshot's
// directory. A file that cannot be opened, read or decoded leads to the fallback without an error,
// and kZeroTime means that neither source gave a time.
model::Time SnapshotCreatedAt(const path::SnapshotPath& sp, bool zfs) {
  auto root = pellix::fileio::OpenRoot(sp.ServiceDir());
  if (root) {
    const std::string rel = sp.MetadataRelDir() + "/" + std::string(path::kMetadataFile);
    auto fd = pellix::fileio::OpenBeneath(root->get(), rel, O_RDONLY, pellix::fileio::Links::kNone);
    if (fd) {
      auto text = pellix::fileio::ReadAll(fd->get(), kMetadataReadLimit);
      if (text) {
        if (auto at = DecodeMetadata(*text)) return *at;
      }
    }
  }
  const std::string dir = sp.DrivePath()->SnapshotPath();
  struct statx sx {};
  // With zfs set, the entry at the path is examined itself; otherwise a symbolic link there is
  // followed to its target.
  const int flags = zfs ? AT_SYMLINK_NOFOLLOW : 0;
  // statx can succeed on a file system that has no birth time. The mask tells the two cases apart;
  // without that test an unset field could pass for a real time.
  if (dir.empty() || ::statx(AT_FDCWD, dir.c_str(), flags, STATX_ATIME | STATX_CTIME | STATX_BTIME, &sx) != 0 ||
      (sx.stx_mask & STATX_BTIME) == 0) {
    return model::kZeroTime;
  }
  // Joins the two parts before converting to the model's resolution: 10 s and 500000000 ns become
  // 10.5 s after the epoch.
  return model::Time(std::chrono::duration_cast<model::Time::duration>(std::chrono::seconds(sx.stx_btime.tv_sec) +
                                                                       std::chrono::nanoseconds(sx.stx_btime.tv_nsec)));
}

// --- Delete ------------------------------------------------------------------------------

void DriveSnapshotCore::DeleteResourcesLater(std::vector<model::Uuid> ids, bool prioritized, DeletionFailed failed) {
  // An empty list is not a failure, so `failed` hears of a missing path helper or background group
  // only when there were ids to delete. Those ids were recorded by the caller's transaction
  // beforehand.
  if (ids.empty() || !ph_ || deps_.background == nullptr) {
    if (failed && !ids.empty()) failed(pellix::Error(pellix::Kind::kUnavailable, "no background deletion"));
    return;
  }
  // The job's own reference keeps the core, its path helper and its dependencies alive until the
  // deletion ends, even if the caller drops the core at once.
  auto self = shared_from_this();
  auto st = deps_.background->Go([self, ids = std::move(ids), prioritized, failed](const pellix::Context&) {
    if (auto r = self->DeleteResourcesNow(ids, prioritized, true); !r) {
      // The caller has already been told that its delete succeeded, so an error here can only go
      // to the log and to the callback.
      self->deps_.logger->Error("failed to delete snapshot resources: {}", r.error());
      if (failed) failed(pellix::Wrap(r.error(), "delete snapshot resources"));
    }
  });
  // Not started: the ids are in the removal list already; the clean-up pass removes them.
  if (!st) {
    deps_.logger->Error("failed to delete snapshot resources: {}", st.error());
    if (failed) failed(pellix::Wrap(st.error(), "delete snapshot resources"));
  }
}

// Dereferences ph_ without a test, so callers must make sure it is set: DeleteResourcesLater
// returns early without it, and DeleteMoreRecentSnapshots tests it for each snapshot.
pellix::Status DriveSnapshotCore::DeleteResourcesNow(const std::vector<model::Uuid>& ids, bool prioritized, bool deferred) {
  return personal_ ? deps_.cleaner->DeletePDSnapshotResources(drive_id_, *ph_, prioritized, deferred, ids)
                   : deps_.cleaner->DeleteSDSnapshotResources(drive_id_, *ph_, prioritized, deferred, ids);
}

// Success means that the row is gone and the id recorded, not that the resources are deleted; that
// follows in the background and reports trouble through `failed`.
pellix::Status DriveSnapshotCore::DeleteSnapshot(bool prioritized, DeletionFailed failed) {
  if (!snapshot_) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "missing snapshot"));
  const auto t = TablesOf(personal_);
  PX_TRY(InTx(*deps_.db, deps_.ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto rows, tx.Query(fmt::format("DELETE FROM {} WHERE id = $1::uuid AND {} = $2::uuid AND locked = $3 "
                                                        "RETURNING id::text",
                                                        t.snapshots, t.key),
                                            tvorm::ToString(snapshot_->id), tvorm::ToString(drive_id_), false));
    // The locked condition is part of the delete, so a locked snapshot gives the same not-found
    // error as one that does not exist or belongs to another drive.
    if (rows.empty()) return pellix::Fail(pellix::Wrap(errors::kErrNotFound, "snapshot with cond"));
    return personal_ ? deps_.cleaner->AddPDSnapshotResourceTargets(tx, drive_id_, {snapshot_->id})
                     : deps_.cleaner->AddSDSnapshotResourceTargets(tx, drive_id_, {snapshot_->id});
  }));
  DeleteResourcesLater({snapshot_->id}, prioritized, std::move(failed));
  return pellix::Ok();
}

pellix::Status DriveSnapshotCore::DeleteSnapshots(bool all) {
  const auto t = TablesOf(personal_);
  std::vector<model::Snapshot> removed;
  PX_TRY(InTx(*deps_.db, deps_.ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    // With `all` the locked snapshots go too; otherwise they are kept.
    const std::string sql = all ? fmt::format("DELETE FROM {} WHERE {} = $1::uuid RETURNING {}", t.snapshots, t.key, kColumns)
                                : fmt::format("DELETE FROM {} WHERE {} = $1::uuid AND locked = false RETURNING {}",
                                              t.snapshots, t.key, kColumns);
    PX_ASSIGN_OR_RETURN(auto rows, tx.Query(sql, tvorm::ToString(drive_id_)));
    PX_ASSIGN_OR_RETURN(removed, DecodeSnapshots(rows));
    if (removed.empty()) return pellix::Ok();
    return personal_ ? deps_.cleaner->AddPDSnapshotResourceTargets(tx, drive_id_, Ids(removed))
                     : deps_.cleaner->AddSDSnapshotResourceTargets(tx, drive_id_, Ids(removed));
  }));
  // Published only after the commit, so a failed transaction leaves the earlier list untouched. A
  // drive with nothing to remove still succeeds, with an empty list.
  snapshots_ = removed;
  DeleteResourcesLater(Ids(removed), false);
  return pellix::Ok();
}

// --- Restore -----------------------------------------------------------------------------

pellix::Status DriveSnapshotCore::RestoreSnapshot() {
  if (!snapshot_) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "missing snapshot"));
  PX_ASSIGN_OR_RETURN(auto file, FilePath());
  const auto t = TablesOf(personal_);
  auto live = file.GetDrivePath()->Copy();
  // The reverse order of AddTVDCSnapshot: the snapshot's directory is read first and the drive's
  // last. The path object must be left in that second state, because the trash path is derived
  // from it further down.
  live->SetSnapshotID(tvorm::ToString(snapshot_->id));
  const std::string snapshot_dir = live->SnapshotPath();
  live->SetSnapshotID("");
  const std::string drive_dir = live->String();
  PX_TRY(InTx(*deps_.db, deps_.ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    // FOR SHARE holds off deletes and updates of the row while still letting other transactions
    // read it or take the same kind of lock.
    PX_ASSIGN_OR_RETURN(auto rows, tx.Query(fmt::format("SELECT {} FROM {} WHERE {} = $1::uuid AND id = $2::uuid FOR SHARE",
                                                        kColumns, t.snapshots, t.key),
                                            tvorm::ToString(drive_id_), tvorm::ToString(snapshot_->id)));
    if (rows.empty()) return pellix::Fail(pellix::Wrap(errors::kErrNotFound, "snapshot"));
    // Takes over the stored row, so the ACL hook below gets the creation time from the database
    // and not the one the caller passed in.
    PX_ASSIGN_OR_RETURN(snapshot_, DecodeSnapshot(rows[0]));
    // The row stays locked while the service restores: a delete of it waits.
    return deps_.tvdc->DriveSnapshotRestore(deps_.ctx, snapshot_dir, drive_dir, {dc::WithDeferredDeletion()});
  }));
  // The drive's content has been replaced by now, so an error from either hook is logged and the
  // restore still counts as done. The ACL hook runs for shared drives only, the trash hook for
  // both kinds.
  if (!personal_ && hooks_.acl) {
    if (auto st = hooks_.acl->PostSnapshotRestore(deps_.ctx, drive_id_, snapshot_->created_at); !st) {
      deps_.logger->Error("failed to re-apply Advanced ACL after snapshot restore for shared drive {}: {}",
                          tvorm::ToString(drive_id_), st.error());
    }
  }
  if (hooks_.trash) {
    const std::string trash = live->GetTrashPath("").String();
    if (auto st = hooks_.trash->PostSnapshotRestore(trash); !st) {
      deps_.logger->Error("failed to reset trash usage after snapshot restore for {} {}: {}",
                          personal_ ? "user" : "shared drive", tvorm::ToString(drive_id_), st.error());
    }
  }
  return pellix::Ok();
}

// Deletes the rows newer than the snapshot, sends their number through `count`, then removes their
// resources one after another and returns the number. The Closer closes the channel on each return
// path, so a receiver is not left waiting when an early step fails.
pellix::Result<int> DriveSnapshotCore::DeleteMoreRecentSnapshots(CountChannel& count) {
  struct Closer {
    CountChannel& c;
    ~Closer() { c.Close(); }
  } closer{count};
  if (!snapshot_) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "missing snapshot"));
  const auto t = TablesOf(personal_);
  std::vector<model::Snapshot> newer;
  auto st = InTx(*deps_.db, deps_.ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto rows, tx.QueryOne(fmt::format("SELECT created_at FROM {} WHERE id = $1::uuid", t.snapshots),
                                               tvorm::ToString(snapshot_->id)));
    model::Time at = model::kZeroTime;
    PX_TRY(tvorm::Codec<model::Time>::Decode(rows[0][0], at));
    // The strict comparison keeps the snapshot being restored: for one made at 10:00, those of
    // 09:00 and 10:00 stay and the one of 11:00 goes. There is no condition on `locked`, so newer
    // locked snapshots are removed as well.
    PX_ASSIGN_OR_RETURN(auto deleted, tx.Query(fmt::format("DELETE FROM {} WHERE {} = $1::uuid AND created_at > $2::timestamptz "
                                                           "RETURNING {}",
                                                           t.snapshots, t.key, kColumns),
                                               tvorm::ToString(drive_id_), tvorm::Codec<model::Time>::Encode(at)));
    PX_ASSIGN_OR_RETURN(newer, DecodeSnapshots(deleted));
    if (newer.empty()) return pellix::Ok();
    return personal_ ? deps_.cleaner->AddPDSnapshotResourceTargets(tx, drive_id_, Ids(newer))
                     : deps_.cleaner->AddSDSnapshotResourceTargets(tx, drive_id_, Ids(newer));
  });
  if (!st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "get more recent snapshots"));
  const int n = static_cast<int>(newer.size());
  // Blocks until the receiver has taken the number, so no resource is deleted before that. Another
  // thread has to call Receive or Close, or this never returns.
  count.Send(n);
  count.Close();
  core::RestoreDrive drive{.personal = personal_, .drive_id = drive_id_};
  // Only a personal drive has an owner profile to report. An error here returns before any
  // resource is deleted, but the rows are gone already and their ids are in the removal list.
  if (hooks_.notifier && personal_) {
    auto profile = OwnerProfileID();
    if (!profile) return pellix::Fail(pellix::Wrap(std::move(profile).error(), "get storage profile ID"));
    drive.profile_id = *profile;
  }
  if (hooks_.notifier) {
    // Sent even when there is nothing to delete; ReportDeleteRestoreFinalProgress sends the
    // matching false.
    hooks_.notifier->RestoreTrigger(true);
    hooks_.notifier->Progress(drive, n, n, 0);
  }
  if (n == 0) return 0;
  const std::string name = ph_ ? (personal_ ? ph_->Username() : ph_->SharedDriveName()) : "";
  deps_.logger->Info("{} more recent snapshot(s) of {} {} to be deleted", n, DriveType(), name);
  std::vector<pellix::Error> errs;
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    const auto& s = newer[static_cast<std::size_t>(i)];
    deps_.logger->Info("deleting more recent snapshot {} from {} {}", tvorm::ToString(s.id), DriveType(), name);
    // Runs in the foreground and not deferred, unlike the other deletes, so the progress reported
    // below follows finished attempts. An error is collected and the loop goes on to the next
    // snapshot.
    auto r = ph_ ? DeleteResourcesNow({s.id}, false, false)
                 : pellix::Status(pellix::Fail(pellix::Error(pellix::Kind::kInternal, "missing path helper")));
    if (!r) {
      errs.push_back(pellix::Wrapf(std::move(r).error(), "snp {}", tvorm::ToString(s.id)));
    } else {
      ++ok;
    }
    // Dividing by n + 1 keeps the last step below 100, which is left to the final report: with n =
    // 3 the steps give 25, 50 and 75 percent, with 2, 1 and 0 remaining. Failed deletions advance
    // it too.
    if (hooks_.notifier) hooks_.notifier->Progress(drive, n, n - i - 1, static_cast<double>(i + 1) / (n + 1) * 100.0);
  }
  if (hooks_.notifier) hooks_.notifier->Deletion(drive, ok, static_cast<int>(errs.size()));
  // A single failure makes the whole call fail with all errors joined, although the other
  // snapshots have been deleted.
  if (!errs.empty()) {
    return pellix::Fail(pellix::Wrap(pellix::Join(std::move(errs)), personal_ ? "delete pd snapshots" : "delete sd snapshots"));
  }
  return n;
}

// Closes the progress that DeleteMoreRecentSnapshots opened: 100 percent with none remaining, and
// only then the trigger is turned off. Without a notifier it succeeds without looking up the
// profile; with one, a failed lookup returns before either message is sent.
pellix::Status DriveSnapshotCore::ReportDeleteRestoreFinalProgress(int total) {
  if (!hooks_.notifier) return pellix::Ok();
  core::RestoreDrive drive{.personal = personal_, .drive_id = drive_id_};
  if (personal_) {
    auto profile = OwnerProfileID();
    if (!profile) return pellix::Fail(pellix::Wrap(std::move(profile).error(), "get storage profile ID"));
    drive.profile_id = *profile;
  }
  hooks_.notifier->Progress(drive, total, 0, 100);
  hooks_.notifier->RestoreTrigger(false);
  return pellix::Ok();
}

// For personal drives only: the drive's id is used as the user's id.
pellix::Result<model::Uuid> DriveSnapshotCore::OwnerProfileID() const {
  auto [ctx, cancel] = pellix::WithTimeout(deps_.ctx, deps_.db_timeout);
  auto rows = deps_.db->Query(ctx, "SELECT applied_policy_id::text FROM users WHERE id = $1::uuid", tvorm::ToString(drive_id_));
  cancel();
  if (!rows) return pellix::Fail(rows.error());
  if (rows->empty()) return pellix::Fail(pellix::Error(pellix::kNotFound, "user not found"));
  const auto field = (*rows)[0][0];
  // A user without an applied policy gives a default Uuid and no error; only a missing user is
  // reported as not found.
  if (field.IsNull()) return model::Uuid{};
  return tvorm::ParseUuid(field.Text());
}

// Compares the ids in the database with the entries of the drive's snapshot directory and deletes
// the rows without an entry. Entries without a row are left alone.
pellix::Status DriveSnapshotCore::CleanupDriveSnapshots() {
  PX_ASSIGN_OR_RETURN(auto file, FilePath());
  auto live = file.GetDrivePath()->Copy();
  live->SetSnapshotID("");
  const std::string root = live->RootSnapshotPath();
  std::set<std::string> names;
  auto entries = EntryNames(root);
  if (entries) {
    names.insert(entries->begin(), entries->end());
  } else if (!(personal_ && pellix::Is(entries.error(), pellix::kNotFound))) {
    return pellix::Fail(pellix::Wrap(std::move(entries).error(), "failed to remove redundant db snapshots"));
  }
  const auto t = TablesOf(personal_);
  PX_ASSIGN_OR_RETURN(auto rows, deps_.db->Query(deps_.ctx, fmt::format("SELECT id::text FROM {} WHERE {} = $1::uuid",
                                                                        t.snapshots, t.key),
                                                 tvorm::ToString(drive_id_)));
  UuidList redundant;
  for (const auto& row : rows) {
    const std::string id(row[0].Text());
    // Compares text, so an entry counts only if its name is spelled exactly as the database prints
    // the id, in lower case with hyphens.
    if (names.contains(id)) continue;
    if (auto u = tvorm::ParseUuid(id)) redundant.push_back(*u);
  }
  if (redundant.empty()) return pellix::Ok();
  // Deletes by the ids collected above, so a snapshot whose row was added after that query is not
  // affected. No clean-up targets are recorded for these rows, as no entry was found for them on
  // disk.
  PX_TRY(deps_.db->Query(deps_.ctx, fmt::format("DELETE FROM {} WHERE {} = $1::uuid AND id = ANY($2::uuid[])", t.snapshots, t.key),
                         tvorm::ToString(drive_id_), tvorm::Codec<UuidList>::Encode(redundant)));
  std::vector<std::string> texts;
  for (const auto& id : redundant) texts.push_back(tvorm::ToString(id));
  deps_.logger->Info("remove redundant {} db snapshots successfully, snapshots: {}", DriveType(), texts);
  return pellix::Ok();
}

}  // namespace tavix::snapshot::core
