/*
 * Rewrites the files of encrypted drives and snapshots that are in hybrid mode, and runs the
 * status queries, notices and nightly job around that. MigrateAllDrives and MigrateSnapshot lead
 * to Migrate, which locks and registers the target; a writable recovery snapshot is then filled
 * from a mounted view of the old data and restored over the target, and the hybrid mark is removed
 * last. Undo lists and scope guards clean up when a step fails. ids_mu_ covers the ids being
 * migrated, cron_mu_ the schedule, and the gate turns outside callbacks away once the migrator has
 * stopped.
 */
#include "internal/encryption/migration/migrator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "internal/encryption/migration/mode/pool.h"
#include "internal/encryption/system/utils.h"
#include "internal/tvpath/servicepath.h"
#include "internal/utils/lookups.h"
#include "internal/utils/path_helpers.h"
#include "internal/xattr/xattr.h"
#include "pkg/osext/classify.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::migration {
namespace {

// Copies `src` over `dst` without ever leaving `dst` half-written: the verified copy is
// made under a fresh name beside it and then renamed into place; on any failure the
// staged copy goes and `dst` stays as it was. The staged name is created exclusively: a
// name found taken (by anything, a planted link included) is left alone and the next
// one is tried.
pellix::Status ReplaceVerified(const struct stat& info, const std::string& src, const std::string& dst) {
  // The counter is shared by the whole process, so calls do not pick the same staged name, and the
  // process id separates processes running at the same time. For "a.bin", process 4242 would first
  // try "a.bin.tavix-migrate.4242.0".
  static std::atomic<std::uint64_t> next{0};
  // Limits the search for a free name: when the sixteenth is taken too, the EEXIST error is
  // returned to the caller.
  constexpr int kNameAttempts = 16;
  for (int attempt = 1;; ++attempt) {
    const std::string staged = fmt::format("{}.tavix-migrate.{}.{}", dst, ::getpid(), next.fetch_add(1));
    // CopyFile refuses an existing destination, and `dst` usually exists here, so the copy needs
    // another name. A name in the same folder also keeps the rename within one directory, where it
    // replaces `dst` in a single step.
    if (auto st = CopyFile(info, src, staged); !st) {
      if (HasSysErrno(st.error(), EEXIST)) {
        if (attempt < kNameAttempts) continue;
        return st;  // not ours to remove
      }
      ::unlink(staged.c_str());
      return st;
    }
    if (::rename(staged.c_str(), dst.c_str()) != 0) {
      // Kept before the clean-up, because unlink may overwrite errno.
      const int err = errno;
      ::unlink(staged.c_str());
      return pellix::Fail(SysError("rename " + dst, err));
    }
    return pellix::Ok();
  }
}

namespace fs = std::filesystem;
namespace dc = drive_config::client;

constexpr std::string_view kDataRoot = ".data";
constexpr std::string_view kTrashRoot = ".trashcan";
// Inside a snapshot, the encrypted folder is what gets mounted and the view folder is the mount
// point where its files appear readable. MigrateViews uses this pair for both the source and the
// recovery snapshot.
constexpr std::string_view kEncryptedDir = ".encrypted";
constexpr std::string_view kViewDir = ".unencrypted";

std::string S(const Uuid& id) { return tvorm::ToString(id); }

std::string Join(const std::string& a, std::string_view b) {
  // An empty `a` gives `b` alone, and a slash at the end of `a` is not doubled.
  if (a.empty() || a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

// The names in a folder, sorted; links are not followed.
pellix::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return pellix::Fail(SysError("open dir " + dir, errno));
  std::vector<std::string> names;
  // readdir returns null at the end and on failure alike, so errno, cleared beforehand, is what
  // tells a complete list from a broken one. It is saved below before closedir can change it.
  errno = 0;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return pellix::Fail(SysError("read dir " + dir, err));
  // The folder is closed by now, so WalkTree holds no open directory while it goes down into
  // subfolders, however deep they are.
  std::ranges::sort(names);
  return names;
}

using Visit = std::function<pellix::Status(const std::string& path, const std::string& rel, const struct stat& st)>;

// Depth-first in lexical order; directories are entered, never links. `visit` sees every
// entry that is not a directory.
pellix::Status WalkTree(const std::string& root, const std::string& rel, const Visit& visit,
                        const std::function<pellix::Status(const std::string& rel_dir)>& on_dir = {}) {
  // `rel` is empty for the root and otherwise has no leading slash, so a callback can join it to a
  // different root. MigrateFiles finds the counterpart of each entry in the recovery view that
  // way.
  const std::string dir = rel.empty() ? root : Join(root, rel);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return pellix::Fail(SysError("lstat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return pellix::Failf("{} is not a directory", dir);
  // Runs before the folder's names are read, so a refusal ends the walk before an entry of that
  // folder is visited. The root is checked as well, with an empty `rel`.
  if (on_dir) PX_TRY(on_dir(rel));
  PX_ASSIGN_OR_RETURN(auto names, SortedNames(dir));
  for (const auto& name : names) {
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    const std::string path = Join(root, child_rel);
    struct stat cst {};
    // This record is handed to `visit` and, during a migration, on to CopyFile, which refuses the
    // source if it no longer matches. One failing entry ends the whole walk.
    if (::lstat(path.c_str(), &cst) != 0) return pellix::Fail(SysError("lstat " + path, errno));
    if (S_ISDIR(cst.st_mode)) {
      PX_TRY(WalkTree(root, child_rel, visit, on_dir));
    } else {
      PX_TRY(visit(path, child_rel, cst));
    }
  }
  return pellix::Ok();
}

pellix::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // A missing path is no error for remove_all, so a cache folder that was never created passes. A
  // link is removed itself and its target is left alone.
  fs::remove_all(path, ec);
  if (ec) return pellix::Failf("remove {}: {}", path, ec.message());
  return pellix::Ok();
}

// Clean-up (unmounts, snapshot removals, the final unlock) runs on a context of its own:
// a run that was cancelled or ran out of time still puts back what it changed, within
// a bounded time.
constexpr auto kCleanupTimeout = std::chrono::minutes(2);

template <typename F>
auto WithCleanupContext(F&& f) {
  // The two minutes count for one clean-up call, not for all of them together. The context is
  // cancelled as soon as f returns, so f must not keep it for later work.
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kCleanupTimeout);
  auto out = f(ctx);
  cancel();
  return out;
}

// Uses lstat, so a link to nothing still exists. A failure of another kind, such as a denied
// lookup, also reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Holds the counting for MigrateFiles. `next` is the value of `done` at which the next notice is
// due, and it advances by `step`. While `enabled` is set, `total` is above zero, so the percentage
// can be computed.
struct EncryptedDriveMigrator::Progress {
  bool enabled = false;
  std::int64_t step = 0;
  std::int64_t next = 0;
  std::int64_t total = 0;
  std::int64_t done = 0;
};

// A null logger is replaced by one that discards, so logging needs no test. The notifier may stay
// null and is tested before each use.
EncryptedDriveMigrator::EncryptedDriveMigrator(std::shared_ptr<pellix::database::Service> db,
                                               std::shared_ptr<dc::Client> tvdc,
                                               std::shared_ptr<system::Encryptor> encryptor, mode::ManagerPtr modes,
                                               NotifierPtr notifier, pellix::logger::LoggerPtr logger)
    : db_(std::move(db)),
      tvdc_(std::move(tvdc)),
      encryptor_(std::move(encryptor)),
      modes_(std::move(modes)),
      notifier_(std::move(notifier)),
      logger_(logger ? std::move(logger) : pellix::logger::Discard()) {}

EncryptedDriveMigrator::~EncryptedDriveMigrator() { Stop(); }

void EncryptedDriveMigrator::Stop() {
  // A running callback, job or task uses the rest of the migrator: they end before
  // anything else goes, and none starts afterwards.
  if (drive_events_) {
    drive_events_->Unregister(drive_subscriber_);
    drive_events_ = nullptr;
  }
  {
    // The exclusive lock waits for callbacks that hold the gate shared. Once `closed` is set,
    // later ones return at once, so none of them can start a task after tasks_.Stop(). Calling
    // Stop from inside such a callback would make it wait for itself.
    std::unique_lock lock(gate_->mu);
    gate_->closed = true;
  }
  tasks_.Stop();
  std::unique_ptr<cron::SpecScheduler> cron;
  {
    std::lock_guard lock(cron_mu_);
    // Moving the scheduler out leaves cronjob_ null, so a later ScheduleDriveMigration ends with
    // "no job set up" instead of reviving the job. With the flag cleared, a run that is just
    // starting returns without doing anything.
    cron = std::move(cronjob_);
    cron_active_ = false;
  }
  if (cron) cron->Stop();  // outside the lock: a job running now takes it
}

std::shared_ptr<EncryptedDriveMigrator> NewEncryptedDriveMigrator(std::shared_ptr<pellix::database::Service> db,
                                                                  std::shared_ptr<dc::Client> tvdc,
                                                                  std::shared_ptr<system::Encryptor> encryptor,
                                                                  mode::ManagerPtr modes, NotifierPtr notifier,
                                                                  pellix::logger::LoggerPtr logger) {
  return std::make_shared<EncryptedDriveMigrator>(std::move(db), std::move(tvdc), std::move(encryptor),
                                                  std::move(modes), std::move(notifier), std::move(logger));
}

// ---- pools ----

pellix::Status EncryptedDriveMigrator::PreparePool(const pellix::Context& ctx, const std::string& pool_id) {
  return mode::PreparePool(ctx, *db_, *modes_, pool_id, *logger_);
}

// A best-effort clean-up: an entry that cannot be deleted is logged and the next one is tried.
// Names with a leading dot are removed as ordinary files or folders, "homes" is opened and each
// name in it treated as a snapshot, and any other name is treated as a snapshot itself.
void EncryptedDriveMigrator::RemoveLegacyBackups(const pellix::Context& ctx, const std::string& pool_id) {
  const std::string dir = tvpath::GetServicePathByStoragePoolID(pool_id).String() + "/" +
                          std::string(kMigrationSnapshotDir) + "/" + std::string(kLegacyBackupRelease);
  if (!Exists(dir)) return;
  auto names = SortedNames(dir);
  if (!names) {
    logger_->Error("failed to read migration backup snapshot dir: {}", names.error());
    return;
  }
  auto drop_snapshot = [&](const std::string& path) {
    if (auto st = tvdc_->DriveSnapshotDelete(ctx, path, {dc::WithDeferredDeletion()}); !st) {
      logger_->Error("delete migration backup snapshot {}: {}", path, st.error());
    } else {
      logger_->Info("backup snapshot removed: {}", path);
    }
  };
  for (const auto& name : *names) {
    const std::string path = Join(dir, name);
    if (name.starts_with(".")) {
      if (auto st = RemoveAll(path); !st) logger_->Error("delete migration backup item {}: {}", path, st.error());
    } else if (name == "homes") {
      auto homes = SortedNames(path);
      if (!homes) {
        logger_->Error("failed to read migration backup snapshot dir (personal drive): {}", homes.error());
        continue;
      }
      for (const auto& h : *homes) drop_snapshot(Join(path, h));
    } else {
      drop_snapshot(path);
    }
  }
}

void EncryptedDriveMigrator::OnStoragePoolRemoved(const std::string& pool_id) { modes_->OnStoragePoolRemoved(pool_id); }

multipool::OnStoragePoolReadyFn EncryptedDriveMigrator::OnStoragePoolReady() {
  // The callback can be called after the migrator is gone, so it holds the gate weakly and uses
  // `this` only after finding the gate open. The shared lock lasts until the callback ends, which
  // is what Stop waits for; `g` is declared before the lock, so the mutex outlives it.
  return [this, weak = std::weak_ptr<Gate>(gate_)](const pellix::Context& ctx,
                                                   const multipool::StoragePoolReadyData& pool) {
    auto g = weak.lock();
    if (!g) return;
    std::shared_lock lock(g->mu);
    if (g->closed) return;
    (void)PreparePool(ctx, pool.id);  // logged there
    // The deletions run as a task, so the pool's ready callback does not wait for them. The task
    // uses the context it is given, because the callback's own may end when the callback returns.
    if (auto st = tasks_.Go([this, id = pool.id](const pellix::Context& task_ctx) { RemoveLegacyBackups(task_ctx, id); });
        !st) {
      logger_->Warn("remove legacy migration backups of storage pool {} not started: {}", pool.id, st.error());
    }
  };
}

multipool::OnStoragePoolRemovedFn EncryptedDriveMigrator::OnStoragePoolRemovedFn() {
  return [this, weak = std::weak_ptr<Gate>(gate_)](const pellix::Context&,
                                                   const multipool::StoragePoolNotReadyData& pool) {
    auto g = weak.lock();
    if (!g) return;
    std::shared_lock lock(g->mu);
    // Follows the same gate rule as OnStoragePoolReady, but finishes its work within the callback
    // and starts no task.
    if (!g->closed) OnStoragePoolRemoved(pool.id);
  };
}

void EncryptedDriveMigrator::OnSharedDriveChanged(
    pellix::observer::subject::Observable<shareddrive::event::Event>& subject) {
  // Dropping the earlier subscription keeps a second call from handling each deletion twice. The
  // subject is remembered by address, so it must stay alive until Stop or the next call has
  // unregistered from it.
  if (drive_events_) drive_events_->Unregister(drive_subscriber_);
  drive_subscriber_ = pellix::observer::subscriber::New<shareddrive::event::Event>(
      [this, weak = std::weak_ptr<Gate>(gate_)](const shareddrive::event::Event& ev) {
        auto g = weak.lock();
        // Events that are not deletions are dropped before the lock is taken, so they never wait
        // for Stop.
        if (!g || ev.action != shareddrive::event::kDelete) return;
        std::shared_lock lock(g->mu);
        if (!g->closed) OnSharedDriveDeleted(ev.shared_drive);
      });
  drive_events_ = &subject;
  subject.Register(drive_subscriber_);
}

// ---- hooks ----

void EncryptedDriveMigrator::PostSystemTrashDelete(const model::Policy& profile) {
  auto st = modes_->UnsetHybridModeForPersonalDrive(profile.storage_pool_id, profile.id);
  if (st) return;
  // When the pool's service folder is gone as well, the failure is dropped without a log line; it
  // is an error only while the pool is still there.
  if (!Exists(tvpath::GetServicePathByStoragePoolID(profile.storage_pool_id).String())) return;
  logger_->Error("failed to unset hybrid mode for personal drive {} after system trash delete: {}", S(profile.id),
                 st.error());
}

void EncryptedDriveMigrator::PostPersonalDriveTransfer(const model::Policy& profile) {
  if (auto st = modes_->UnsetHybridModeForDelPersonalDrive(profile.id); !st) {
    logger_->Error("failed to unset hybrid mode for personal drive {} after personal drive transfer: {}", S(profile.id),
                   st.error());
  }
}

void EncryptedDriveMigrator::PostPersonalDriveUpdate(const model::Policy& profile) {
  // A quota of 0 is what marks the update as a deletion here; with another quota the drive keeps
  // its hybrid mark.
  if (profile.quota != 0) return;
  if (auto st = modes_->UnsetHybridModeForDelPersonalDrive(profile.id); !st) {
    logger_->Error("failed to unset hybrid mode for personal drive {} after personal drive delete: {}", S(profile.id),
                   st.error());
  }
}

void EncryptedDriveMigrator::OnSharedDriveDeleted(const model::SharedDrive& drive) {
  auto st = modes_->UnsetHybridModeForSharedDrive(drive.storage_pool_id, drive.id);
  if (st) return;
  // Quiet for a missing pool, as in PostSystemTrashDelete.
  if (!Exists(tvpath::GetServicePathByStoragePoolID(drive.storage_pool_id).String())) return;
  logger_->Error("failed to unset hybrid mode for shared drive {} after shared drive delete: {}", S(drive.id),
                 st.error());
}

// ---- queries ----

namespace {
NeedMigrationDrives FromMap(const mode::DriveIDMap& m) {
  return {{m.personal.begin(), m.personal.end()}, {m.shared.begin(), m.shared.end()}};
}
}  // namespace

pellix::Result<NeedMigrationDrives> EncryptedDriveMigrator::GetNeedMigrationDrives() {
  PX_ASSIGN_OR_RETURN(auto m, modes_->GetHybridModeDrives());
  return FromMap(m);
}

pellix::Result<NeedMigrationDrives> EncryptedDriveMigrator::GetStoragePoolNeedMigrationDrives(
    const std::string& pool_id) {
  PX_ASSIGN_OR_RETURN(auto m, modes_->GetStoragePoolHybridModeDrives(pool_id));
  return FromMap(m);
}

bool EncryptedDriveMigrator::IsPersonalDriveMigrating(const Uuid& id) const {
  std::lock_guard lock(ids_mu_);
  return personal_drive_migrating_ == id;
}

bool EncryptedDriveMigrator::IsSharedDriveMigrating(const Uuid& id) const {
  std::lock_guard lock(ids_mu_);
  return shared_drive_migrating_ == id;
}

pellix::Result<EncryptedDriveMigrator::HelperMaps> EncryptedDriveMigrator::GetPathHelperMaps(
    const pellix::Context& ctx, const NeedMigrationDrives& drives) {
  // Callers must expect ids without a helper and look each one up with find, as a drive may have
  // been deleted since the list was read. An empty list costs no query.
  HelperMaps out;
  // Drives that no longer exist are left out of the maps; any other failure ends it.
  if (!drives.personal.empty()) {
    PX_ASSIGN_OR_RETURN(auto m, utils::GetPersonalDrivePathHelperMap(ctx, *db_, drives.personal));
    out.personal = std::move(m.helpers);
  }
  if (!drives.shared.empty()) {
    PX_ASSIGN_OR_RETURN(auto m, utils::GetSharedDrivePathHelperMap(ctx, *db_, drives.shared));
    out.shared = std::move(m.helpers);
  }
  return out;
}

pellix::Result<std::int64_t> EncryptedDriveMigrator::Usage(const pellix::Context& ctx, const std::string& path) {
  PX_ASSIGN_OR_RETURN(auto q, tvdc_->DriveQuotaGet(ctx, path, true));
  // An empty answer counts as 0 bytes, so a drive without quota data adds nothing to an estimate;
  // a failed request is passed on as an error.
  return q ? q->usage : 0;
}

template <typename Record>
pellix::Result<std::map<Uuid, Record>> EncryptedDriveMigrator::LatestFailures(const pellix::Context& ctx,
                                                                              std::string_view table,
                                                                              std::string_view column) {
  // DISTINCT ON keeps the first row of each id, and the descending creation time makes that the
  // newest failure. Table and column are formatted into the text because a query parameter cannot
  // stand for an identifier; the callers pass literals.
  const std::string sql = fmt::format(
      "SELECT DISTINCT ON ({0}) {0}::text, error_code, created_at FROM {1} ORDER BY {0}, created_at DESC", column,
      table);
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx, sql));
  std::map<Uuid, Record> out;
  for (const auto& r : rows) {
    if (r[0].IsNull()) continue;
    PX_ASSIGN_OR_RETURN(auto id, tvorm::ParseUuid(r[0].Text()));
    Record rec;
    // The two record types name their id field differently, so the field is chosen at compile
    // time. required_space is not read here; the summary fills it in from the current usage.
    if constexpr (std::is_same_v<Record, model::EncryptedPersonalDriveFailedMigration>) {
      rec.policy_id = id;
    } else {
      rec.shared_drive_id = id;
    }
    rec.error_code = r[1].IsNull() ? std::string() : std::string(r[1].Text());
    out[id] = std::move(rec);
  }
  return out;
}

pellix::Result<model::DriveMigrationSummary> EncryptedDriveMigrator::GetDriveMigrationSummary(
    const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto drives, GetNeedMigrationDrives());
  PX_ASSIGN_OR_RETURN(auto pools, utils::GetStoragePoolIDs(ctx, *db_, drives.personal, drives.shared));
  model::DriveMigrationSummary out;
  // The answer is built in stages. During a run the failure tables are not consulted, and the same
  // holds when no drive is pending. Pending drives without a failure on record give a summary
  // without last_migration, and just the last stage builds the list.
  if (is_drive_migrating_.load()) {
    out.need_migration = true;
    out.storage_pool_ids = std::move(pools);
    out.migrating = true;
    return out;
  }
  if (drives.personal.empty() && drives.shared.empty()) return out;
  out.need_migration = true;
  out.storage_pool_ids = std::move(pools);
  PX_ASSIGN_OR_RETURN(auto pd_failed, (LatestFailures<model::EncryptedPersonalDriveFailedMigration>(
                                          ctx, "encrypted_personal_drive_failed_migrations", "policy_id")));
  PX_ASSIGN_OR_RETURN(auto sd_failed, (LatestFailures<model::EncryptedSharedDriveFailedMigration>(
                                          ctx, "encrypted_shared_drive_failed_migrations", "shared_drive_id")));
  if (pd_failed.empty() && sd_failed.empty()) return out;
  auto maps = GetPathHelperMaps(ctx, drives);
  if (!maps) {
    logger_->Error("get PD and SD path helper map: {}", maps.error());
    return pellix::Fail(std::move(maps).error());
  }
  // Every pending drive is listed: with its newest failure row, or "E_UNKNOWN" without one.
  auto collect = [&]<typename Record>(const std::vector<Uuid>& ids, const std::map<Uuid, drivepath::PathHelper>& helpers,
                                      const std::map<Uuid, Record>& failed, std::string_view what,
                                      std::vector<Record>& into, auto set_id) {
    for (const auto& id : ids) {
      auto h = helpers.find(id);
      // A drive without a path helper is turned into a not-found result, so it leaves the same way
      // as one whose usage cannot be read: it is logged and missing from the list, and the rest go
      // on.
      auto usage = h == helpers.end() ? pellix::Result<std::int64_t>(pellix::Fail(pellix::kNotFound))
                                      : Usage(ctx, h->second.DriveFullPath());
      if (!usage) {
        logger_->Error("get {} drive failed migration: {}", what, usage.error());
        continue;
      }
      Record rec;
      if (auto f = failed.find(id); f != failed.end()) {
        rec = f->second;
      } else {
        // The id has to be set by the caller's function, since the records have no common name for
        // it. A stored record already carries its id.
        set_id(rec, id);
        rec.error_code = std::string(kCodeUnknown);
      }
      rec.required_space = *usage;
      into.push_back(std::move(rec));
    }
  };
  model::LastDriveMigration last;
  collect(drives.personal, maps->personal, pd_failed, "personal", last.failed_personal_drive_migration,
          [](auto& r, const Uuid& id) { r.policy_id = id; });
  collect(drives.shared, maps->shared, sd_failed, "shared", last.failed_shared_drive_migration,
          [](auto& r, const Uuid& id) { r.shared_drive_id = id; });
  out.last_migration = std::move(last);
  return out;
}

namespace {
pellix::Result<SnapshotMigration> SnapshotState(std::pair<mode::Mode, std::optional<pellix::Error>> got,
                                                std::string_view wrap) {
  if (got.second) {
    // A missing migration list is no failure here; the caller gets a default record.
    if (pellix::Is(*got.second, mode::kErrMigrationListNotSet)) return SnapshotMigration{};
    return pellix::Fail(pellix::Wrap(std::move(*got.second), std::string(wrap)));
  }
  // The second flag is false because both callers have already answered for the snapshot that is
  // being migrated now.
  return SnapshotMigration{got.first == mode::kModeHybrid, false};
}
}  // namespace

bool EncryptedDriveMigrator::IsSnapshotMigrating(const Uuid& snapshot) const {
  std::lock_guard lock(ids_mu_);
  // An empty id means that no snapshot is being migrated. Without the first test, asking about an
  // empty id would give true while nothing runs.
  return snapshot != Uuid{} && snapshot_migrating_ == snapshot;
}

pellix::Result<SnapshotMigration> EncryptedDriveMigrator::GetPersonalDriveSnapshotMigration(const Uuid& profile,
                                                                                            const Uuid& snapshot) {
  if (IsSnapshotMigrating(snapshot)) return SnapshotMigration{true, true};
  return SnapshotState(modes_->GetPersonalDriveSnapshotEncryptionMode(profile, snapshot),
                       "get pd snapshot encryption mode");
}

pellix::Result<SnapshotMigration> EncryptedDriveMigrator::GetSharedDriveSnapshotMigration(const Uuid& drive,
                                                                                          const Uuid& snapshot) {
  if (IsSnapshotMigrating(snapshot)) return SnapshotMigration{true, true};
  return SnapshotState(modes_->GetSharedDriveSnapshotEncryptionMode(drive, snapshot),
                       "get sd snapshot encryption mode");
}

std::chrono::seconds EncryptedDriveMigrator::EstimateFromUsage(std::int64_t bytes) {
  // Counts ten seconds per GiB and cuts off the fraction: 1.5 GiB gives 15 seconds, while 100 MiB
  // gives 0.97 and so 0 seconds.
  const double gib = static_cast<double>(bytes) / static_cast<double>(std::int64_t{1} << 30);
  return std::chrono::seconds(static_cast<std::int64_t>(std::trunc(gib * 10)));
}

pellix::Result<std::chrono::seconds> EncryptedDriveMigrator::GetDriveMigrationEstimationTime(
    const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto drives, GetNeedMigrationDrives());
  auto maps = GetPathHelperMaps(ctx, drives);
  if (!maps) {
    logger_->Error("get PD and SD path helper map: {}", maps.error());
    return pellix::Fail(std::move(maps).error());
  }
  std::int64_t total = 0;
  // A drive without a helper is skipped with a warning, but usage that cannot be read ends the
  // estimate. The bytes are added up before the conversion, so fractions are not lost drive by
  // drive: two drives of 256 MiB give 5 seconds, not 2 + 2.
  auto add = [&](const std::vector<Uuid>& ids, const std::map<Uuid, drivepath::PathHelper>& helpers,
                 std::string_view what) -> pellix::Status {
    for (const auto& id : ids) {
      auto h = helpers.find(id);
      if (h == helpers.end()) {
        logger_->Warn("path helper not found for {} {}", what, S(id));
        continue;
      }
      PX_ASSIGN_OR_RETURN(auto u, Usage(ctx, h->second.DriveFullPath()));
      total += u;
    }
    return pellix::Ok();
  };
  PX_TRY(add(drives.personal, maps->personal, "storage profile"));
  PX_TRY(add(drives.shared, maps->shared, "shared drive"));
  return EstimateFromUsage(total);
}

pellix::Result<std::chrono::seconds> EncryptedDriveMigrator::GetSnapshotMigrationEstimationTime(
    const pellix::Context& ctx, const std::string& path) {
  PX_ASSIGN_OR_RETURN(auto u, Usage(ctx, path));
  return EstimateFromUsage(u);
}

// ---- migrations ----

pellix::Status EncryptedDriveMigrator::MigrateAllDrives(const pellix::Context& ctx, const std::string& pool_id,
                                                        const std::string& password) {
  // The exchange lets one run in at a time. A second caller does not wait but gets
  // kErrMigratingAlready, for which ToErrorCode has a code of its own.
  bool expected = false;
  if (!is_drive_migrating_.compare_exchange_strong(expected, true)) {
    logger_->Error("all drives migration is running already");
    return pellix::Fail(pellix::Wrap(pellix::Error(kErrMigratingAlready), "migrate drives"));
  }
  // Ends the run on each return path below. The ids are cleared before the flag is released; the
  // other way round, a new run could start in between and have its id wiped. It is created after
  // the exchange succeeded, so a refused call cannot reset the run in progress.
  struct Reset {
    EncryptedDriveMigrator* m;
    ~Reset() {
      {
        std::lock_guard lock(m->ids_mu_);
        m->shared_drive_migrating_ = Uuid{};
        m->personal_drive_migrating_ = Uuid{};
      }
      m->is_drive_migrating_.store(false);
    }
  } reset{this};

  auto drives = GetStoragePoolNeedMigrationDrives(pool_id);
  if (!drives) {
    logger_->Error("get need-migration drive err: {}", drives.error());
    return pellix::Fail(std::move(drives).error());
  }
  if (drives->personal.empty() && drives->shared.empty()) {
    logger_->Info("all drives are migrated already, skip migration");
    return pellix::Ok();
  }
  auto maps = GetPathHelperMaps(ctx, *drives);
  if (!maps) {
    logger_->Error("get PD and SD path helper map: {}", maps.error());
    return pellix::Fail(std::move(maps).error());
  }
  bool failed = false;
  // Migrates one drive and keeps its failure to itself, so the remaining drives still get their
  // turn. The drives run one after another, personal ones first.
  auto run = [&](bool personal, const Uuid& id, const std::map<Uuid, drivepath::PathHelper>& helpers) {
    auto h = helpers.find(id);
    if (h == helpers.end()) {
      logger_->Warn("path helper not found for {} {}", personal ? "storage profile" : "shared drive", S(id));
      failed = true;
      return;
    }
    {
      // The id is set before Started and cleared before Finished, so a listener that asks
      // IsPersonalDriveMigrating during either notice gets the matching answer.
      std::lock_guard lock(ids_mu_);
      (personal ? personal_drive_migrating_ : shared_drive_migrating_) = id;
    }
    if (notifier_) notifier_->Started(personal, id);
    auto st = Migrate(ctx, password, h->second);
    {
      std::lock_guard lock(ids_mu_);
      (personal ? personal_drive_migrating_ : shared_drive_migrating_) = Uuid{};
    }
    if (!st) {
      // The stored row gets this code as it is. SendFinished works on its own copy, so a change it
      // makes there does not reach the row.
      const std::string code = ToErrorCode(st.error());
      SendFinished(ctx, personal, code, h->second, id);
      SaveFailedMigration(ctx, personal, code, id);
      failed = true;
    } else {
      SendFinished(ctx, personal, "", h->second, id);
    }
  };
  for (const auto& id : drives->personal) run(true, id, maps->personal);
  for (const auto& id : drives->shared) run(false, id, maps->shared);
  // Failed drives do not fail the call. Those that ran have been announced and recorded one by
  // one, while a drive without a path helper was just logged.
  if (failed) {
    logger_->Info("some of drive migrations of storage pool {} are failed", pool_id);
  } else {
    logger_->Info("drive migrations of storage pool {} are finished", pool_id);
  }
  return pellix::Ok();
}

pellix::Status EncryptedDriveMigrator::MigrateSnapshot(const pellix::Context& ctx, const std::string& password,
                                                       const drivepath::PathHelper& snapshot) {
  const std::string path = snapshot.DriveFullPath();
  // The mode is asked first, so a snapshot that is out of hybrid mode counts as success even while
  // another snapshot is being migrated.
  auto [m, err] = modes_->GetDriveEncryptionMode(path);
  if (err) {
    logger_->Error("get snapshot mode: {}", *err);
    return pellix::Fail(std::move(*err));
  }
  if (m != mode::kModeHybrid) {
    logger_->Info("snapshot {} is migrated already, skip migration", path);
    return pellix::Ok();
  }
  // Parsed before the claim below, because a return after the claim would leave
  // snapshot_migrating_ set and block later snapshots.
  PX_ASSIGN_OR_RETURN(const Uuid id, tvorm::ParseUuid(snapshot.SnapshotID()));
  {
    std::lock_guard lock(ids_mu_);
    // There is room for one id, so a second snapshot is refused whichever it is. Test and claim
    // share one lock, so two callers cannot both pass.
    if (snapshot_migrating_ != Uuid{}) {
      return pellix::Fail(pellix::Wrap(pellix::Error(kErrMigratingAlready), "migrate snapshot"));
    }
    snapshot_migrating_ = id;
  }
  auto st = Migrate(ctx, password, snapshot);
  {
    std::lock_guard lock(ids_mu_);
    snapshot_migrating_ = Uuid{};
  }
  return st;
}

pellix::Status EncryptedDriveMigrator::Migrate(const pellix::Context& ctx, const std::string& password,
                                               const drivepath::PathHelper& target) {
  const std::string p = target.DriveFullPath();
  logger_->Info("start encrypted drive(snapshot) migration, drive: {}", p);
  auto entity = mode::NewEntity(*db_, target);
  if (!entity) {
    logger_->Error("get migration info err: {}", entity.error());
    return pellix::Fail(std::move(entity).error());
  }
  // An empty snapshot id marks the target as a drive. It selects the kind of lock and whether the
  // guard below has anything to unlock.
  const bool is_drive = entity->snapshot_id == Uuid{};
  if (is_drive) {
    PX_TRY(encryptor_->Lock(ctx, {system::WithLockDrives({p})}));
  } else {
    PX_TRY(encryptor_->Lock(ctx, {system::WithLockSnapshots({p})}));
  }
  // Created right after the lock, so each later return unlocks a drive again, a refused
  // registration included. It does nothing for a snapshot. Being declared before `unregister`, it
  // runs after it, and the password and path it refers to outlive it.
  struct Unlock {
    EncryptedDriveMigrator* m;
    const std::string& password;
    const std::string& p;
    bool on;
    ~Unlock() {
      if (!on) return;
      auto st = WithCleanupContext([&](const pellix::Context& c) {
        return m->encryptor_->Unlock(c, password, {system::WithUnlockDrives({p})});
      });
      if (!st) {
        m->logger_->Error("failed to unlock drive {} at defer migration: {}", p, st.error());
      }
    }
  } unlock{this, password, p, is_drive};

  // The error is passed on whole, so if a snapshot take holds the drive, ToErrorCode can still
  // find kErrTakingSnapshot in it.
  if (auto st = modes_->RegisterOp(p, mode::kOpEncryptionMigration); !st) {
    logger_->Error("register migration: {}", st.error());
    return st;
  }
  // Exists only once registration has succeeded, so a refused migration cannot remove the
  // registration of the operation that holds the path.
  struct Unregister {
    mode::Manager& modes;
    const std::string& p;
    ~Unregister() { modes.UnregisterOp(p); }
  } unregister{*modes_, p};

  // Drives and the system trash go through MigrateDrive, which works with two snapshots, and
  // snapshots through MigrateDriveSnapshot, which needs one. The mode entity is passed along
  // because it names the mark to be removed at the end.
  if (target.IsMyDrive() || target.IsSharedDrive()) {
    if (auto st = MigrateDrive(ctx, *entity, password, p); !st) {
      auto err = pellix::Wrap(std::move(st).error(), "migrate drive");
      if (target.IsMyDrive()) {
        logger_->Error("migrate personal drive: {}: {}", p, err);
      } else {
        logger_->Error("migrate shared drive: {}: {}", p, err);
      }
      return pellix::Fail(std::move(err));
    }
    return pellix::Ok();
  }
  if (target.IsSystemTrash()) {
    if (auto st = MigrateDrive(ctx, *entity, password, p); !st) {
      auto err = pellix::Wrap(std::move(st).error(), "migrate system trash");
      logger_->Error("migrate system trash: {}: {}", p, err);
      return pellix::Fail(std::move(err));
    }
    return pellix::Ok();
  }
  if (target.IsMyDriveSnapshot() || target.IsSharedDriveSnapshot()) {
    if (auto st = MigrateDriveSnapshot(ctx, *entity, password, p); !st) {
      logger_->Error("migrate snapshot: {}: {}", p, st.error());
      return st;
    }
    return pellix::Ok();
  }
  return pellix::Failf("invalid drive path: {}", p);
}

namespace {
// <service dir>/.migration_snapshot_tmp/<kind>/<path inside the service dir>
pellix::Result<std::string> SnapshotWorkPath(const std::string& drive, std::string_view kind) {
  auto parsed = tvpath::ParseServicePath(drive);
  if (!parsed) return pellix::Fail(pellix::Wrapf(std::move(parsed).error(), "get service path by drive path {}", drive));
  std::string rel = parsed->second;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  // The result names a place where snapshots are deleted and created, so a path that could climb
  // out of the work folder is refused. The test is a plain search for two dots, which also turns
  // down a name such as "a..b".
  if (rel.empty() || rel.find("..") != std::string::npos) return pellix::Failf("invalid drive path: {}", drive);
  return parsed->first.String() + "/" + std::string(mode::kMigrationTmpDir) + "/" + std::string(kind) + "/" + rel;
}
// The undo list of one migration, run (and logged) when the migration ends before `done`.
struct UndoOnFailure {
  // With abort_on_error off, one undo step that fails is not meant to keep the others from
  // running. Steps stay on the list even after the caller has run them by hand, so a failure later
  // in the migration can run them again.
  UndoOnFailure(pellix::logger::LoggerPtr logger, std::string name)
      : list(rollback::Options{.logger = std::move(logger), .name = std::move(name), .abort_on_error = false}) {}
  ~UndoOnFailure() {
    if (!done) (void)list.Rollback();  // logged by the collection
  }
  rollback::Collection list;
  bool done = false;
};

}  // namespace

pellix::Result<rollback::Fn> EncryptedDriveMigrator::TakeValidationOrRecoverySnapshot(const pellix::Context& ctx,
                                                                                      const std::string& drive,
                                                                                      const std::string& dest,
                                                                                      bool writable) {
  // The destination sits in a work folder that may not exist yet; just its parent is made, as the
  // snapshot itself creates the last part.
  PX_TRY(system::MakeDirs(fs::path(dest).parent_path().string(), 0700));
  // The path depends on the drive alone, so a run that ended without its clean-up leaves a
  // snapshot exactly here. It is deleted first to make room for the new one; a missing entry is
  // the normal case, and another lstat error stops the migration.
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) {
    if (auto del = tvdc_->DriveSnapshotDelete(ctx, dest, {dc::WithDeferredDeletion()}); !del) {
      return pellix::Fail(pellix::Wrapf(std::move(del).error(), "delete encryption snapshot {}", dest));
    }
    logger_->Warn("legacy snapshot {} is removed", dest);
  } else if (errno != ENOENT) {
    return pellix::Fail(SysError("lstat " + dest, errno));
  }
  // The snapshot stays without write permission unless asked otherwise: the recovery copy needs it
  // for the new files, the validation copy is just read.
  dc::OptionList opts{dc::WithCustomDestination(dest)};
  if (writable) opts.push_back(dc::WithWritePerm());
  if (auto take = tvdc_->DriveSnapshotTake(ctx, drive, fs::path(dest).filename().string(), opts); !take) {
    return pellix::Fail(pellix::Wrapf(std::move(take).error(), "take snapshot of {} to {}", drive, dest));
  }
  auto client = tvdc_;
  // The returned function deletes the snapshot again. It holds its own client pointer and path and
  // makes its own context, so it still works when the migration's context has been cancelled.
  return rollback::Fn([client, dest]() -> pellix::Status {
    auto del = WithCleanupContext([&](const pellix::Context& c) {
      return client->DriveSnapshotDelete(c, dest, {dc::WithDeferredDeletion()});
    });
    if (!del) {
      return pellix::Fail(pellix::Wrapf(std::move(del).error(), "delete snapshot {}", dest));
    }
    return pellix::Ok();
  });
}

pellix::Result<rollback::Fn> EncryptedDriveMigrator::MountSnapshot(const pellix::Context& ctx,
                                                                   const std::string& password,
                                                                   const std::string& encrypted_dir,
                                                                   dc::EcryptfsMountType type,
                                                                   const std::string& mount_point) {
  PX_TRY(tvdc_->DriveEcryptfsMount(ctx, password, encrypted_dir, mount_point, {dc::WithMountType(type)}));
  auto client = tvdc_;
  // Unmounting needs only the mount point, so the password is not kept in the function. Like the
  // snapshot removal, it runs on a context of its own.
  return rollback::Fn([client, mount_point] {
    return WithCleanupContext([&](const pellix::Context& c) { return client->DriveEcryptfsUnmount(c, mount_point); });
  });
}

pellix::Status EncryptedDriveMigrator::MigrateViews(const pellix::Context& ctx, const mode::Entity& entity,
                                                    const std::string& password, const std::string& src,
                                                    const std::string& recovery, rollback::Collection& undo) {
  const std::string src_view = Join(src, kViewDir);
  const std::string r_view = Join(recovery, kViewDir);
  // The two mounts differ in type: the old data is opened with kSystem, the recovery snapshot with
  // kPassphrase. Reading a file through the first and writing it through the second is what brings
  // it into the new form.
  PX_ASSIGN_OR_RETURN(auto unmount_src, MountSnapshot(ctx, password, Join(src, kEncryptedDir),
                                                      dc::EcryptfsMountType::kSystem, src_view));
  // Added before the second mount is tried, so if that one fails this view is still unmounted.
  undo.Append(unmount_src);
  PX_ASSIGN_OR_RETURN(auto unmount_r, MountSnapshot(ctx, password, Join(recovery, kEncryptedDir),
                                                    dc::EcryptfsMountType::kPassphrase, r_view));
  undo.Append(unmount_r);
  PX_TRY(MigrateFiles(ctx, entity, src_view, r_view));
  // The caches are made again from the migrated files.
  PX_TRY(RemoveAll(Join(r_view, ".thumbnails")));
  PX_TRY(RemoveAll(Join(r_view, ".streaming")));
  // Both views are unmounted before returning, because the caller restores the recovery snapshot
  // next. If this first call fails the second is not reached here, but the undo list holds it as
  // well.
  PX_TRY(unmount_src());
  return unmount_r();
}

pellix::Status EncryptedDriveMigrator::MigrateDrive(const pellix::Context& ctx, const mode::Entity& entity,
                                                    const std::string& password, const std::string& drive) {
  // Declared first, so a return at any later step takes down whatever mounts and snapshots exist
  // by then. The drive itself is not written to until the restore below.
  UndoOnFailure undo(logger_, "encrypted data migration: " + drive);

  auto v = SnapshotWorkPath(drive, "validation");
  if (!v) return pellix::Fail(pellix::Wrap(std::move(v).error(), "get validate snapshot path"));
  // The read-only snapshot is the source, so the files cannot change while they are copied. The
  // writable one starts as the same content and has its files replaced one at a time.
  PX_ASSIGN_OR_RETURN(auto remove_v, TakeValidationOrRecoverySnapshot(ctx, drive, *v, false));
  undo.list.Append(remove_v);
  auto r = SnapshotWorkPath(drive, "recovery");
  if (!r) return pellix::Fail(pellix::Wrap(std::move(r).error(), "get recovery snapshot path"));
  PX_ASSIGN_OR_RETURN(auto remove_r, TakeValidationOrRecoverySnapshot(ctx, drive, *r, true));
  undo.list.Append(remove_r);
  // A single file that fails ends this call, so a partly migrated recovery snapshot is never
  // restored over the drive.
  PX_TRY(MigrateViews(ctx, entity, password, *v, *r, undo.list));
  if (auto st = tvdc_->DriveSnapshotRestore(ctx, *r, drive, {dc::WithDeferredDeletion()}); !st) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "restore snapshot {} to {}", *r, drive));
  }
  // The mark goes after the restore. If removing it fails, the drive holds the new files but is
  // still listed as hybrid, and a later run visits it again.
  if (auto st = SaveMigration(entity); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "save migration"));
  // From here on the undo list stays idle, and the snapshots are removed by the two calls below. A
  // failure there is a warning, since the drive is finished; the next run for this drive would
  // delete such a leftover first.
  undo.done = true;
  if (auto st = remove_r(); !st) logger_->Warn("run callback fn: {}", st.error());
  if (auto st = remove_v(); !st) logger_->Warn("run callback fn: {}", st.error());
  logger_->Info("migration for drive {} completed", drive);
  return pellix::Ok();
}

pellix::Status EncryptedDriveMigrator::MigrateDriveSnapshot(const pellix::Context& ctx, const mode::Entity& entity,
                                                            const std::string& password, const std::string& snapshot) {
  // The snapshot being migrated serves as the source itself, so there is no validation copy as in
  // MigrateDrive, and its view is mounted inside it.
  UndoOnFailure undo(logger_, "encrypted data migration: " + snapshot);

  auto r = SnapshotWorkPath(snapshot, "recovery");
  if (!r) return pellix::Fail(pellix::Wrap(std::move(r).error(), "get recovery snapshot path"));
  PX_ASSIGN_OR_RETURN(auto remove_r, TakeValidationOrRecoverySnapshot(ctx, snapshot, *r, true));
  undo.list.Append(remove_r);
  PX_TRY(MigrateViews(ctx, entity, password, snapshot, *r, undo.list));
  // The recovery snapshot was writable for the copy; this option makes the restored one read-only
  // again.
  if (auto st = tvdc_->DriveSnapshotRestore(ctx, *r, snapshot, {dc::WithDeferredDeletion(), dc::WithReadOnlyPerm()});
      !st) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "restore snapshot {} to {}", *r, snapshot));
  }
  if (auto st = SaveMigration(entity); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "save migration"));
  undo.done = true;
  if (auto st = remove_r(); !st) logger_->Warn("run callback fn: {}", st.error());
  logger_->Info("migration for drive snapshot {} completed", snapshot);
  return pellix::Ok();
}

pellix::Status EncryptedDriveMigrator::MigrateFiles(const pellix::Context& ctx, const mode::Entity& entity,
                                                    const std::string& src, const std::string& dst) {
  const bool personal = entity.Personal();
  Progress progress;
  {
    // A first pass counts the entries to give the percentage its base. A failure here just
    // switches progress off; the second pass walks the same folders and reports it.
    std::int64_t n = 0;
    bool counted = true;
    for (auto root : {kDataRoot, kTrashRoot}) {
      auto st = WalkTree(Join(src, root), "", [&](const std::string&, const std::string&, const struct stat&) {
        ++n;
        return pellix::Ok();
      });
      if (!st) counted = false;
    }
    // Step-by-step progress is for drives alone. The test for entries keeps `total` from being
    // zero when it is divided by.
    if (counted && entity.snapshot_id == Uuid{} && n > 0) {
      progress.enabled = true;
      progress.total = n;
      // Gives a notice about each hundredth of the entries: 250 entries make a step of 2 and a
      // first notice of 0.8 percent, while 40 entries make a step of 1.
      progress.step = std::max<std::int64_t>(n / 100, 1);
      progress.next = progress.step;
    }
  }
  for (auto root : {kDataRoot, kTrashRoot}) {
    const std::string src_root = Join(src, root);
    const std::string dst_root = Join(dst, root);
    // Every destination folder must be a folder of the new view itself, never a link.
    auto on_dir = [&](const std::string& rel) -> pellix::Status {
      const std::string d = rel.empty() ? dst_root : Join(dst_root, rel);
      struct stat st {};
      // Folders are not created here. The recovery snapshot was taken from the same drive and
      // should hold them already, so a missing one is an error.
      if (::lstat(d.c_str(), &st) != 0) return pellix::Fail(SysError("lstat " + d, errno));
      if (!S_ISDIR(st.st_mode)) return pellix::Failf("destination {} is not a directory", d);
      return pellix::Ok();
    };
    auto visit = [&](const std::string& path, const std::string& rel, const struct stat& info) -> pellix::Status {
      // Checked once per entry, so a cancelled run finishes the file it is copying and stops
      // before the next one.
      if (ctx.Done()) return pellix::Fail(ctx.Err());
      bool migrate = true;
      if (!S_ISLNK(info.st_mode) && !S_ISREG(info.st_mode)) {
        // A FIFO, socket or device node holds no encrypted data: nothing to move.
        logger_->Info("skip special file {}", path);
        migrate = false;
      } else if (!S_ISLNK(info.st_mode)) {
        // A trial open to find out whether the view can read the file. Errors other than EIO leave
        // `migrate` set, so the copy meets them again and fails the migration with a proper
        // message.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0) {
          ::close(fd);
        } else if (errno == EIO) {
          migrate = false;  // the SYSTEM view cannot read it: it is in the new form already
        }
      }
      if (migrate) {
        const std::string dest = Join(dst_root, rel);
        logger_->Info("migrate {}", dest);
        // The hook runs before the file is replaced, and an error from it ends the migration with
        // this file untouched.
        if (file_hook_) PX_TRY(file_hook_(dest));
        // The counterpart in the writable recovery view carries the drive's own
        // permission bits; a read-only view may show them without the write bits.
        struct stat copy_info = info;
        struct stat counterpart {};
        if (::lstat(dest.c_str(), &counterpart) == 0 && S_ISREG(counterpart.st_mode) && S_ISREG(info.st_mode)) {
          // The file type comes from the source and the permission bits from the counterpart:
          // 0100444 with a counterpart of 0100644 gives 0100644. The rest of the record must stay
          // as listed, because the copy compares device, inode, size and times with the open
          // source.
          copy_info.st_mode = (info.st_mode & ~07777) | (counterpart.st_mode & 07777);
        }
        PX_TRY(ReplaceVerified(copy_info, path, dest));
        // The trash tags belong to the item itself; a link's would be its target's.
        if (root == kTrashRoot && S_ISREG(info.st_mode)) {
          // Done after the replacement, because the rename puts a new file under this name and
          // tags set earlier would have gone with the old one. A failure leaves the file migrated
          // and is only a warning.
          if (auto st = xattr::CopyTrashcanXattr(path, dest); !st) {
            logger_->Warn("copy xattr from {} to {}: {}", path, dest, st.error());
          }
        }
      }
      if (progress.enabled) {
        // Skipped entries count too, since the first pass counted them; otherwise the percentage
        // would stop short of 100.
        ++progress.done;
        if (progress.done >= progress.next) {
          progress.next += progress.step;
          if (notifier_) {
            notifier_->Progress(personal, entity.drive_id,
                                static_cast<double>(progress.done) / static_cast<double>(progress.total) * 100);
          }
        }
      }
      return pellix::Ok();
    };
    PX_TRY(WalkTree(src_root, "", visit, on_dir));
  }
  // Sent even when counting was switched off, so a listener always gets the closing 100 after a
  // complete pass. With counting on, the value may arrive twice.
  if (notifier_) notifier_->Progress(personal, entity.drive_id, 100);
  return pellix::Ok();
}

pellix::Status EncryptedDriveMigrator::SaveMigration(const mode::Entity& e) {
  // Removes the hybrid mark of exactly the entity that was migrated; snapshots need their own id
  // besides the drive's. The return after the switch is for a value outside the four types.
  switch (e.type) {
    case mode::EntityType::kPersonalDrive:
      return modes_->UnsetHybridModeForPersonalDrive(e.storage_pool_id, e.drive_id);
    case mode::EntityType::kSharedDrive:
      return modes_->UnsetHybridModeForSharedDrive(e.storage_pool_id, e.drive_id);
    case mode::EntityType::kPersonalDriveSnapshot:
      return modes_->UnsetHybridModeForPersonalDriveSnapshot(e.storage_pool_id, e.drive_id, e.snapshot_id);
    case mode::EntityType::kSharedDriveSnapshot:
      return modes_->UnsetHybridModeForSharedDriveSnapshot(e.storage_pool_id, e.drive_id, e.snapshot_id);
  }
  return pellix::Ok();
}

void EncryptedDriveMigrator::SaveFailedMigration(const pellix::Context& ctx, bool personal, const std::string& code,
                                                 const Uuid& id) {
  // Each failure adds a row and none is updated, and LatestFailures picks the newest by
  // created_at. clock_timestamp() gives the actual time of the insert, where now() would give the
  // start of the transaction.
  const std::string sql =
      personal ? "INSERT INTO encrypted_personal_drive_failed_migrations (id, created_at, updated_at, policy_id, "
                 "error_code) VALUES ($1::uuid, clock_timestamp(), clock_timestamp(), $2::uuid, $3)"
               : "INSERT INTO encrypted_shared_drive_failed_migrations (id, created_at, updated_at, shared_drive_id, "
                 "error_code) VALUES ($1::uuid, clock_timestamp(), clock_timestamp(), $2::uuid, $3)";
  // A row that cannot be written is logged and nothing more, so the run goes on to the next drive.
  if (auto r = db_->Query(ctx, sql, S(tvorm::NewUuid()), S(id), code); !r) {
    if (personal) {
      logger_->Error("save personal drive failed migration: {}", r.error());
    } else {
      logger_->Error("save shared drive failed migration: {}", r.error());
    }
  }
}

void EncryptedDriveMigrator::SendFinished(const pellix::Context& ctx, bool personal, std::string code,
                                          const drivepath::PathHelper& target, const Uuid& id) {
  if (!notifier_) return;
  std::int64_t required = 0;
  // The space needed is looked up for the capacity code alone; for other codes, and for the empty
  // code of a success, 0 is sent.
  if (code == kCodeInsufficientCapacity) {
    auto u = Usage(ctx, target.DriveFullPath());
    if (u) {
      required = *u;
    } else {
      logger_->Warn("get requiredSpace: {}", u.error());
      // Without a figure the capacity code would be sent with 0 bytes required, so the notice
      // falls back to the unknown code.
      code = std::string(kCodeUnknown);
    }
  }
  notifier_->Finished(personal, id, code, required);
}

// ---- schedule ----

namespace {
// Every day at 00:04 ("4 0 * * *" with the seconds field the scheduler wants).
constexpr std::string_view kCronSpec = "0 4 0 * * *";
}  // namespace

pellix::Status EncryptedDriveMigrator::AddCronjobLocked() {
  if (!cronjob_) return pellix::Failf("no job set up");
  // The caller must hold cron_mu_. The job is added and the scheduler started once; later calls
  // find the entry and just set the flag. If adding fails, the flag stays off.
  if (!cronjob_entry_) {
    // The scheduler is the migrator's own and stops when it goes, so `this` outlives its runs.
    PX_ASSIGN_OR_RETURN(int entry, cronjob_->AddJob({.name = "encrypted drive migration",
                                                     .spec = std::string(kCronSpec),
                                                     .add_error = "add schedule job",
                                                     .run = [this](const pellix::Context&) { RunCronjob(); }}));
    cronjob_entry_ = entry;
    cronjob_->Start();
  }
  cron_active_ = true;
  return pellix::Ok();
}

void EncryptedDriveMigrator::SetupCronjobFn(std::function<pellix::Status()> fn) {
  std::lock_guard lock(cron_mu_);
  cronjob_fn_ = std::move(fn);
  // The scheduler is created before the stored setting is read, so ScheduleDriveMigration can
  // switch the job on later even when the setting is off or could not be read.
  cronjob_ = cron::NewSpecScheduler(logger_);
  auto rows = db_->Query(pellix::Context::Background(), "SELECT coalesce(enable, false)::text FROM encrypted_drive_migration_schedules");
  if (!rows) {
    logger_->Warn("get encrypted drive migration schedule: {}", rows.error());
    return;
  }
  if (rows->empty()) {
    logger_->Warn("get encrypted drive migration schedule: {}", "record not found");
    return;
  }
  // The query turns the setting into text and a null into false, so this comparison covers each
  // stored value.
  if ((*rows)[0][0].Text() != "true") return;
  if (auto st = AddCronjobLocked(); !st) logger_->Error("add schedule job: {}", st.error());
}

pellix::Status EncryptedDriveMigrator::ScheduleDriveMigration(const pellix::Context& ctx) {
  // The setting is stored before the job is started, so SetupCronjobFn finds it after a restart.
  // If starting the job fails, the stored setting remains on and the caller gets the error.
  if (auto r = db_->Query(ctx, "UPDATE encrypted_drive_migration_schedules SET enable = true"); !r) {
    return pellix::Fail(pellix::Wrap(std::move(r).error(), "update schedule settings"));
  }
  std::lock_guard lock(cron_mu_);
  // Asking again while the job is active is a success without effect.
  if (cron_active_) return pellix::Ok();
  if (auto st = AddCronjobLocked(); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "add schedule job"));
  return pellix::Ok();
}

bool EncryptedDriveMigrator::CronjobScheduled() const {
  std::lock_guard lock(cron_mu_);
  return cron_active_;
}

void EncryptedDriveMigrator::RunCronjob() {
  std::function<pellix::Status()> fn;
  {
    std::lock_guard lock(cron_mu_);
    if (!cron_active_ || !cronjob_fn_) return;
    // Copied so that it can run without the lock. A migration may take hours, and CronjobScheduled
    // and Stop need cron_mu_ in the meantime.
    fn = cronjob_fn_;
  }
  if (auto st = fn(); !st) {
    // The flag stays set after a failure, so the job tries again at its next time.
    logger_->Error("schedule run: {}", st.error());
    return;
  }
  std::lock_guard lock(cron_mu_);
  // A success ends the schedule by clearing the flag. The scheduler's entry remains, and its later
  // runs return at the first check until the job is switched on again. Stop may have cleared the
  // flag during the run, in which case there is nothing to do.
  if (cron_active_) {
    logger_->Info("cronjob finish, so be removed");
    cron_active_ = false;
  }
}

void EncryptedDriveMigrator::UpdateDriveModeAfterMigrationRestoration(const pellix::Context& ctx,
                                                                      const drivepath::PathHelper& drive) {
  const std::string p = drive.DriveFullPath();
  // If the path is held by another operation, the method gives up without a log line and the
  // hybrid mark stays.
  if (!modes_->RegisterOp(p, mode::kOpLock)) return;
  struct Unregister {
    mode::Manager& modes;
    const std::string& p;
    ~Unregister() { modes.UnregisterOp(p); }
  } unregister{*modes_, p};
  // The drive is locked before its mark is removed, and a failed lock leaves the mark in place.
  if (auto st = encryptor_->Lock(ctx, {system::WithLockDrives({p})}); !st) {
    logger_->Warn("failed to lock drive after snapshot {} migration-restoration: {}", p, st.error());
    return;
  }
  if (auto st = modes_->UnsetHybridMode(p); !st) {
    logger_->Warn("failed to unset hybrid mode for drive after snapshot {} migration-restoration: {}", p, st.error());
    return;
  }
  logger_->Info("drive {} is unset hybrid mode after migration-restoration", p);
}

}  // namespace tavix::encryption::migration
