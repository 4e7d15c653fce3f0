/*
 * Sets the folders a drive's recycle bin needs to mode 0770 and keeps a table of the drives where
 * that failed. Migrate resolves the drive's path, opens the folder once and hands the descriptor
 * to the ZFS or Btrfs steps, which work beneath it. A completed run deletes the drive's failure
 * row, a failed step writes or refreshes it, and TickOnce retries the rows that are left. Two
 * notification flags, guarded by mu_, hold back repeats until the table is empty again. The status
 * queries grade drives by the same rows.
 */
#include "internal/recycle/migrator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/tvpath/drivepath.h"
#include "internal/utils/lookups.h"
#include "pkg/analytics/analytics.h"
#include "pkg/tvorm/orm.h"

namespace tavix::recycle {
namespace {

namespace db = pellix::database;
using model::SambaRecycleMigrationFailure;
using model::SambaRecycleMigrationFailureTable;

// A file-system step that failed, with the errno it failed with.
struct FsError {
  int err = 0;
  pellix::Error error;
};

pellix::Error ErrnoError(int err) { return pellix::Error(std::strerror(err)); }

// An O_PATH descriptor that closes itself.
class Fd {
 public:
  // A negative value stands for a failed open: callers test get(), and the destructor then closes
  // nothing.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The status of `name` beneath the drive folder, following a link (an examination only).
// ENOENT is answered as nullopt with err == 0.
std::optional<struct stat> StatBeneath(int dir, const char* name, int& err) {
  struct stat st{};
  err = 0;
  if (::fstatat(dir, name, &st, 0) == 0) return st;
  err = errno;
  return std::nullopt;
}

// Sets the mode of the folder `name` beneath `dir` through a descriptor opened without
// following a link: a link (or anything that is no folder) fails with ELOOP or ENOTDIR.
// A missing folder is no failure.
int ChmodBeneath(int dir, const char* name, mode_t mode) {
  // O_PATH asks for no permission on the folder itself, so one with mode 0 can still be opened for
  // the change.
  Fd fd(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? 0 : errno;
  // An O_PATH descriptor cannot be fchmod-ed; its /proc entry names exactly that inode.
  std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
  // errno is copied into the result before the destructor of fd calls close, which could change
  // it.
  if (::chmod(proc.c_str(), mode) != 0) return errno;
  return 0;
}

}  // namespace

// The conflict branch leaves created_at alone, so the row keeps the time of the first failure. A
// drive failing at 10:00 and again at 11:00 has created_at 10:00 and updated_at 11:00, and its age
// counts from 10:00.
pellix::Status UpsertFailure(db::Querier& q, std::string_view type, const model::Uuid& id, model::Time now) {
  auto r = q.Query(
      "INSERT INTO samba_recycle_migration_failures (drive_id, drive_type, created_at, updated_at) VALUES ($1, $2, $3, $3) "
      "ON CONFLICT (drive_id, drive_type) DO UPDATE SET updated_at = EXCLUDED.updated_at",
      tvorm::Bind(id), std::string(type), tvorm::Bind(now));
  if (!r) {
    return pellix::Fail(pellix::Wrapf(r.error(), "upsert samba recycle migration failure for driveType: {}, driveID: {}",
                                      type, tvorm::ToString(id)));
  }
  return pellix::Ok();
}

// The count is 0 when the drive had no failure row; ClearFailure logs a recovery only for a count
// above 0.
pellix::Result<std::int64_t> DeleteFailure(db::Querier& q, std::string_view type, const model::Uuid& id) {
  auto r = q.Query("DELETE FROM samba_recycle_migration_failures WHERE drive_id = $1 AND drive_type = $2", tvorm::Bind(id),
                   std::string(type));
  if (!r) {
    return pellix::Fail(pellix::Wrapf(r.error(), "delete samba recycle migration failure for driveType: {}, driveID: {}",
                                      type, tvorm::ToString(id)));
  }
  return r->affected();
}

pellix::Result<std::vector<SambaRecycleMigrationFailure>> ListFailures(db::Querier& q) {
  auto r = tvorm::Find(q, SambaRecycleMigrationFailureTable(), "ORDER BY created_at, drive_id");
  if (!r) return pellix::Fail(pellix::Wrap(r.error(), "list samba recycle migration failures"));
  return r;
}

// A missing row is an empty optional inside a successful result, which keeps it apart from a
// failed query.
pellix::Result<std::optional<SambaRecycleMigrationFailure>> GetFailure(db::Querier& q, std::string_view type,
                                                                       const model::Uuid& id) {
  auto r = tvorm::Find(q, SambaRecycleMigrationFailureTable(), "WHERE drive_id = $1 AND drive_type = $2", id,
                       std::string(type));
  if (!r) {
    return pellix::Fail(pellix::Wrapf(r.error(), "get samba recycle migration failure for driveType: {}, driveID: {}", type,
                                      tvorm::ToString(id)));
  }
  if (r->empty()) return std::optional<SambaRecycleMigrationFailure>();
  return std::optional<SambaRecycleMigrationFailure>(r->front());
}

// Removes rows whose drive is gone. For personal drives, a policy that no user applies counts as
// gone even if the policy itself still exists.
pellix::Result<std::int64_t> CleanupOrphans(db::Querier& q) {
  auto shared = q.Query(
      "DELETE FROM samba_recycle_migration_failures WHERE drive_type = 'shared' "
      "AND drive_id NOT IN (SELECT id FROM shared_drives)");
  if (!shared) return pellix::Fail(pellix::Wrap(shared.error(), "cleanup orphan shared drive failures"));
  // The IS NOT NULL filter is essential: one NULL in the subquery would make NOT IN yield NULL
  // instead of true, and no orphan would be deleted.
  auto personal = q.Query(
      "DELETE FROM samba_recycle_migration_failures WHERE drive_type = 'personal' "
      "AND drive_id NOT IN (SELECT applied_policy_id FROM users WHERE applied_policy_id IS NOT NULL)");
  if (!personal) return pellix::Fail(pellix::Wrap(personal.error(), "cleanup orphan personal drive failures"));
  return shared->affected() + personal->affected();
}

// A failure exactly kStuckAfter old still counts as a first failure; only an older one is graded
// as failed.
std::string_view StatusOfFailure(model::Time first, model::Time now) {
  return now - first > kStuckAfter ? kStatusFailed : kStatusFirstFailed;
}

Migrator::Migrator(const Deps& d) : d_(d) {}

// The loop's callback captures this, so the loop has to stop before the members go.
Migrator::~Migrator() { StopRetryLoop(); }

model::Time Migrator::Now() const {
  return d_.now ? d_.now() : std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now());
}

// Answers nullopt both for a drive with no folder to migrate and for a failed lookup, which is
// logged first. Migrate treats either as Ok and writes no failure row.
std::optional<std::string> Migrator::ResolveDrivePath(const pellix::Context& ctx, std::string_view type,
                                                      const model::Uuid& id) {
  auto warn = [&](const pellix::Error& e) {
    d_.log->Warn("samba recycle migrate: lookup driveType: {}, driveID: {}: {}", type, tvorm::ToString(id), e);
  };
  if (type == kDriveTypeShared) {
    auto conn = d_.db->Acquire(ctx);
    if (!conn) return warn(conn.error()), std::nullopt;
    auto rows = conn->Query("SELECT type, nfs_isolated, storage_pool_id, on_disk_name, name FROM shared_drives WHERE id = $1",
                            tvorm::Bind(id));
    if (!rows) return warn(rows.error()), std::nullopt;
    if (rows->empty()) return std::nullopt;
    auto row = (*rows)[0];
    std::string drive_type(row[0].Text());
    // The boolean is compared as text, in either spelling. USB and NFS isolated drives get no
    // path, so Migrate leaves them alone.
    if (drive_type == "usb" || row[1].Text() == "t" || row[1].Text() == "true") return std::nullopt;
    std::string dir(row[3].Text());
    // on_disk_name is preferred; where it is empty, the drive's name serves as the folder name.
    if (dir.empty()) dir = std::string(row[4].Text());
    return tvpath::NewSharedDrivePath(row[2].Text(), dir)->String();
  }
  if (type == kDriveTypePersonal) {
    auto conn = d_.db->Acquire(ctx);
    if (!conn) return warn(conn.error()), std::nullopt;
    // The LEFT JOIN returns the policy even when no user applies it; an empty username then ends
    // the lookup without a warning.
    auto rows = conn->Query(
        "SELECT users.username AS username, policies.storage_pool_id AS storage_pool_id FROM policies "
        "LEFT JOIN users ON users.applied_policy_id = policies.id WHERE policies.id = $1",
        tvorm::Bind(id));
    if (!rows) return warn(rows.error()), std::nullopt;
    if (rows->empty()) return std::nullopt;
    auto row = (*rows)[0];
    std::string username(row[0].Text());
    if (username.empty()) return std::nullopt;
    return tvpath::NewPersonalDrivePath(row[1].Text(), username)->String();
  }
  d_.log->Warn("samba recycle migrate: unknown driveType: {}, driveID: {}", type, tvorm::ToString(id));
  return std::nullopt;
}

pellix::Status Migrator::Migrate(const pellix::Context& ctx, const model::Uuid& id, std::string_view type,
                                 std::string_view trigger) {
  auto dir = ResolveDrivePath(ctx, type, id);
  if (!dir) return pellix::Ok();
  std::string fs = d_.file_system ? d_.file_system() : std::string();
  pellix::Status st = pellix::Ok();
  // Another or an empty name fails before the folder is opened and without going through Fail, so
  // no failure row is written for the retry loop.
  if (fs != "ZFS" && fs != "Btrfs") {
    st = pellix::Failf("unknown file system type: {}", fs);
  } else {
    // Opened once, so that the steps beneath work on the same folder even if the path is renamed
    // meanwhile. A failed open is passed on in open_error, because the meaning of ENOENT depends
    // on the file system.
    Fd drive(::open(dir->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Attempt a{.ctx = ctx, .type = type, .trigger = trigger, .id = id, .dir = *dir, .drive = drive.get(),
              .open_error = drive.get() < 0 ? errno : 0};
    st = fs == "ZFS" ? MigrateZFS(a) : MigrateBtrfs(a);
  }
  if (!st) {
    d_.log->Error("samba recycle migrate failed on driveType: {}, driveID: {}, trigger: {}: {}", type, tvorm::ToString(id),
                  trigger, st.error());
  } else {
    d_.log->Info("samba recycle migrate succeeded on driveType: {}, driveID: {}, trigger: {}", type, tvorm::ToString(id),
                 trigger);
  }
  return st;
}

// Stores the failure row and hands back the error in one step, so a migration step can simply
// return this call.
pellix::Status Migrator::Fail(const Attempt& a, std::string_view what, const std::string& path, int err) {
  return pellix::Fail(RecordFailure(a.ctx, a.type, a.trigger, pellix::Wrapf(ErrnoError(err), "{} path: {}", what, path), a.id));
}

pellix::Status Migrator::MigrateBtrfs(const Attempt& a) {
  if (a.drive < 0) {
    // A drive folder that is not there has nothing to prepare.
    if (a.open_error != ENOENT) return Fail(a, "stat", a.dir, a.open_error);
    ClearFailure(a.ctx, a.type, a.id);
    return pellix::Ok();
  }
  int err = 0;
  auto unenc = StatBeneath(a.drive, ".unencrypted", err);
  if (!unenc && err != ENOENT) return Fail(a, "stat", a.dir + "/.unencrypted", err);
  if (unenc) {
    auto data = StatBeneath(a.drive, ".data", err);
    if (!data) return Fail(a, "stat", a.dir + "/.data", err);
    // The mask drops the file type bits: a folder's st_mode of 040000 gives 0 and is locked,
    // 040700 gives 0700 and is not.
    if ((data->st_mode & 0777) == 0) {
      EnsureLockedPlaceholder(a.drive, a.dir + "/.unencrypted", a.type, a.id);
      // Returns without ClearFailure: the permissions were not set, so an existing failure row
      // stays for the next retry.
      return pellix::Ok();
    }
    // Stops at the first error, which may leave one folder already changed; a retry sets the same
    // mode again. A missing folder passes, as ChmodBeneath answers 0 for it.
    for (const char* name : {".encrypted", ".unencrypted"}) {
      if (int e = ChmodBeneath(a.drive, name, 0770); e != 0) return Fail(a, "chmod", a.dir + "/" + name, e);
    }
  }
  if (int e = ChmodBeneath(a.drive, ".trashcan", 0770); e != 0) return Fail(a, "chmod", a.dir + "/.trashcan", e);
  ClearFailure(a.ctx, a.type, a.id);
  return pellix::Ok();
}

// A missing drive folder or .data means locked here, where Btrfs goes by the mode of .data. Such a
// drive answers Ok and keeps its failure row, if it has one, until an attempt gets as far as
// ClearFailure.
pellix::Status Migrator::MigrateZFS(const Attempt& a) {
  if (a.drive < 0) {
    // Without its folder the dataset is not mounted: a locked drive, nothing changes.
    if (a.open_error == ENOENT) return pellix::Ok();
    return Fail(a, "stat", a.dir + "/.data", a.open_error);
  }
  int err = 0;
  auto data = StatBeneath(a.drive, ".data", err);
  if (!data) {
    if (err == ENOENT) return pellix::Ok();  // locked
    return Fail(a, "stat", a.dir + "/.data", err);
  }
  if (int e = ChmodBeneath(a.drive, ".trashcan", 0770); e != 0) return Fail(a, "chmod", a.dir + "/.trashcan", e);
  ClearFailure(a.ctx, a.type, a.id);
  return pellix::Ok();
}

// Makes .data with mode 0 inside .unencrypted of a locked drive. Problems are only logged: the
// migration answers Ok either way and no failure row is written.
void Migrator::EnsureLockedPlaceholder(int drive_dir, const std::string& path, std::string_view type,
                                       const model::Uuid& id) {
  Fd unenc(::openat(drive_dir, ".unencrypted", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto warn = [&](std::string_view what, int err) {
    d_.log->Warn("samba recycle migrate: {} locked driveType: {}, driveID: {}, path: {}: {}", what, type,
                 tvorm::ToString(id), path, std::strerror(err));
  };
  if (unenc.get() < 0) return warn("stat", errno);
  struct stat st{};
  // Whatever already has the name is left as it is, a link included, since AT_SYMLINK_NOFOLLOW
  // examines the link itself. Only ENOENT leads on to mkdirat.
  if (::fstatat(unenc.get(), ".data", &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  if (errno != ENOENT) return warn("stat", errno);
  int r;
  do {
    r = ::mkdirat(unenc.get(), ".data", 0);
  } while (r != 0 && errno == EINTR);
  // EEXIST means the name appeared between the check and mkdirat, and counts as done.
  if (r != 0 && errno != EEXIST) warn("mkdir", errno);
}

// A failed delete is only logged, so the migration still succeeds; the row left behind is taken up
// again by the retry loop.
void Migrator::ClearFailure(const pellix::Context& ctx, std::string_view type, const model::Uuid& id) {
  auto conn = d_.db->Acquire(ctx);
  pellix::Result<std::int64_t> n = conn ? DeleteFailure(*conn, type, id) : pellix::Result<std::int64_t>(pellix::Fail(conn.error()));
  if (!n) {
    d_.log->Warn("samba recycle migrate: clear failure for driveType: {}, driveID: {}: {}", type, tvorm::ToString(id),
                 n.error());
    return;
  }
  if (*n > 0) {
    d_.log->Info("samba recycle migrate: recovered from previous failure for driveType: {}, driveID: {}", type,
                 tvorm::ToString(id));
  }
}

// Gives back the cause in either case, so a database error does not replace the file system error.
// If the row cannot be stored it stops early, with no analytics event and no notification.
pellix::Error Migrator::RecordFailure(const pellix::Context& ctx, std::string_view type, std::string_view trigger,
                                      pellix::Error cause, const model::Uuid& id) {
  auto conn = d_.db->Acquire(ctx);
  pellix::Status st = conn ? UpsertFailure(*conn, type, id, Now()) : pellix::Status(pellix::Fail(conn.error()));
  if (!st) {
    d_.log->Error("samba recycle migrate: persist failure for driveType: {}, driveID: {}: {} (cause: {})", type,
                  tvorm::ToString(id), st.error(), cause);
    return cause;
  }
  auto sender = d_.analytics ? d_.analytics : pkg::analytics::Errors();
  sender->SendGeneralError(fmt::format("[recycle] migrate failed on driveType: {}, driveID: {}, cause: {}, trigger: {}",
                                       type, tvorm::ToString(id), cause.message(), trigger));
  if (ShouldNotifyForDrive(ctx, type, id)) MaybeFireFirstFailed(ctx);
  return cause;
}

// Admins hear of a failure only while the switch is on: the drive's own column for shared, the one
// services row for personal. A failed lookup, a missing row, an unreadable value and an unknown
// type count as off.
bool Migrator::ShouldNotifyForDrive(const pellix::Context& ctx, std::string_view type, const model::Uuid& id) {
  pellix::Result<std::optional<db::Row>> row = pellix::Failf("unknown drive type");
  if (type == kDriveTypeShared) {
    row = d_.db->QueryRow(ctx, "SELECT samba_recycle_enabled FROM shared_drives WHERE id = $1", tvorm::Bind(id));
  } else if (type == kDriveTypePersonal) {
    row = d_.db->QueryRow(ctx, "SELECT enable FROM services WHERE id = $1",
                          tvorm::Bind(model::kSambaRecyclePersonalDriveService.id));
  }
  if (!row || !*row) return false;
  auto on = (**row)[0].Bool();
  return on && *on;
}

// The flag is set under the lock before sending, so of two failures at the same moment one
// notifies. Once the stuck notification has gone out, this one is held back too. mu_ is released
// before NotifyAdmins queries the database.
void Migrator::MaybeFireFirstFailed(const pellix::Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (failed_notified_ || first_failed_notified_) return;
    first_failed_notified_ = true;
  }
  NotifyAdmins(ctx, kEventFirstFailed, "first-failure");
}

// Does not look at first_failed_notified_, so a first-failure notification can still be followed
// by this one.
void Migrator::MaybeFireFailed(const pellix::Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (failed_notified_) return;
    failed_notified_ = true;
  }
  NotifyAdmins(ctx, kEventFailed, "failed (stuck > 24h)");
}

void Migrator::NotifyAdmins(const pellix::Context& ctx, std::string_view name, std::string_view label) {
  auto ids = utils::GetAdminIDs(ctx, *d_.db);
  if (!ids) {
    d_.log->Warn("samba recycle migrate: get admin ids for {} notification: {}", label, ids.error());
    return;
  }
  if (ids->empty()) return;
  std::vector<std::string> to;
  to.reserve(ids->size());
  for (const auto& id : *ids) to.push_back(tvorm::ToString(id));
  if (d_.notify) d_.notify({notification::event::Event(std::string(name), false, std::move(to), nullptr)});
  d_.log->Info("samba recycle migrate: emitted {} notification", label);
}

// One pass: drop orphans, retry each remaining row, then see what is left. A failed cleanup does
// not stop the pass; a failed listing does.
void Migrator::TickOnce(const pellix::Context& ctx) {
  {
    auto conn = d_.db->Acquire(ctx);
    auto n = conn ? CleanupOrphans(*conn) : pellix::Result<std::int64_t>(pellix::Fail(conn.error()));
    if (!n) d_.log->Warn("samba recycle migrate tick: cleanup orphans: {}", n.error());
  }
  // The connection lives only inside the lambda, so none is held here while Migrate acquires its
  // own.
  auto list = [&]() -> pellix::Result<std::vector<SambaRecycleMigrationFailure>> {
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    return ListFailures(conn);
  };
  auto failures = list();
  if (!failures) {
    d_.log->Error("samba recycle migrate tick: list failures: {}", failures.error());
    return;
  }
  for (const auto& f : *failures) {
    // The outcome is logged and recorded by the migration itself.
    (void)Migrate(ctx, f.drive_id, f.drive_type, kTriggerBackgroundRetry);
  }
  // Listed again because completed retries delete their rows, which leaves the first list out of
  // date.
  auto left = list();
  if (!left) {
    d_.log->Error("samba recycle migrate tick: re-list failures: {}", left.error());
    return;
  }
  if (left->empty()) {
    std::lock_guard l(mu_);
    // No failures are left, so the next one notifies the admins anew. While a single row remains,
    // the flags stay as they are.
    first_failed_notified_ = failed_notified_ = false;
    return;
  }
  const auto now = Now();
  for (const auto& f : *left) {
    // One stuck row of a switched-on drive is enough, as a single notification stands for them
    // all. created_at survives the retry above, so retrying does not restart the age.
    if (now - f.created_at > kStuckAfter && ShouldNotifyForDrive(ctx, f.drive_type, f.drive_id)) {
      MaybeFireFailed(ctx);
      return;
    }
  }
}

// A second start while the loop is armed does nothing. An interval shorter than
// kMinMigrateInterval is raised to it, which keeps the passes from following each other too
// closely.
void Migrator::StartRetryLoop() {
  std::lock_guard l(loop_mu_);
  if (loop_.Armed()) return;
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::max<std::chrono::nanoseconds>(d_.interval, kMinMigrateInterval));
  // A pass under way when the loop stops runs to its end, as the passes are not cut short.
  loop_.Start({.name = "samba recycle migrate", .period = period, .logger = d_.log},
              [this](const pellix::Context&) { TickOnce(pellix::Context::Background()); });
}

// TickOnce takes mu_ but not loop_mu_, so a stop that waits for a pass while holding loop_mu_ does
// not block that pass.
void Migrator::StopRetryLoop() {
  std::lock_guard l(loop_mu_);
  loop_.Stop();
}

// Answers none for a drive that is missing, on USB, NFS isolated or switched off, and also when a
// lookup fails. Otherwise no failure row means optimal, and a row is graded by the age of its
// first failure.
std::string Migrator::StatusForSharedDrive(const pellix::Context& ctx, const model::Uuid& id) {
  auto row = d_.db->QueryRow(ctx, "SELECT type, nfs_isolated, samba_recycle_enabled FROM shared_drives WHERE id = $1",
                             tvorm::Bind(id));
  if (!row || !*row) return std::string(kStatusNone);
  const auto& r = **row;
  auto nfs = r[1].Bool();
  auto on = r[2].Bool();
  if (r[0].Text() == "usb" || !nfs || *nfs || !on || !*on) return std::string(kStatusNone);
  auto conn = d_.db->Acquire(ctx);
  auto f = conn ? GetFailure(*conn, kDriveTypeShared, id)
                : pellix::Result<std::optional<SambaRecycleMigrationFailure>>(pellix::Fail(conn.error()));
  if (!f) {
    d_.log->Warn("samba recycle migrate: get failure for driveType: {}, driveID: {}: {}", kDriveTypeShared,
                 tvorm::ToString(id), f.error());
    return std::string(kStatusNone);
  }
  if (!*f) return std::string(kStatusOptimal);
  return std::string(StatusOfFailure((*f)->created_at, Now()));
}

// One status for the personal drives together, graded by the oldest failure: with rows created 1
// and 30 hours ago, the age is 30 hours.
std::string Migrator::StatusForPersonalDriveAggregate(const pellix::Context& ctx) {
  auto row = d_.db->QueryRow(ctx, "SELECT enable FROM services WHERE id = $1",
                             tvorm::Bind(model::kSambaRecyclePersonalDriveService.id));
  if (!row) {
    d_.log->Warn("samba recycle migrate: get service for pd aggregate status: {}", row.error());
    return std::string(kStatusNone);
  }
  if (!*row) return std::string(kStatusNone);
  auto on = (**row)[0].Bool();
  if (!on || !*on) return std::string(kStatusNone);
  auto oldest = d_.db->QueryRow(ctx,
                                "SELECT count(*), min(created_at) FROM samba_recycle_migration_failures WHERE drive_type = $1",
                                std::string(kDriveTypePersonal));
  if (!oldest || !*oldest) {
    d_.log->Warn("samba recycle migrate: pd aggregate status query: {}",
                 oldest ? pellix::Error("no answer") : oldest.error());
    return std::string(kStatusNone);
  }
  auto n = (**oldest)[0].Int();
  // Has to come before the decode below: with no rows, count is 0 and min is NULL.
  if (!n || *n == 0) return std::string(kStatusOptimal);
  model::Time first{};
  if (auto st = tvorm::Codec<model::Time>::Decode((**oldest)[1], first); !st) {
    d_.log->Warn("samba recycle migrate: pd aggregate status query: {}", st.error());
    return std::string(kStatusNone);
  }
  return std::string(StatusOfFailure(first, Now()));
}

}  // namespace tavix::recycle
