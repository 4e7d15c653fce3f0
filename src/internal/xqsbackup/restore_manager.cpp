/*
 * Admits a restore request through a chain of checks, writes its row and hands it to a background
 * thread. CreateRestoration first holds the task in reserved_, then swaps that hold for an entry
 * in active_; mu_ guards both maps, and together they answer whether a task is busy. The
 * RestoreRun it starts is a friend of the manager, so the private slot, removal and event methods
 * below are open to it. Cancelling and Shutdown reach a run through its context, a child of
 * shutdown_. RecoverInFlightRestorations has to come before the first creation, because it closes
 * every row it finds unfinished.
 */
#include "internal/xqsbackup/restore_manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/xqsbackup/ids.h"
#include "internal/xqsbackup/meta.h"
#include "internal/xqsbackup/restore_run_impl.h"
#include "internal/xqsbackup/writer.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {

namespace {

// The text form of an id, as used here in messages, file paths, the stored scope and the keys of
// the write-once lookup.
std::string S(const Uuid& id) { return tvorm::ToString(id); }

// Lets the manager depend on the RestorationStore interface instead of the database store. Each
// call is forwarded as it is, errors included, and the adapter shares ownership of the store.
class DbRestorations final : public RestorationStore {
 public:
  explicit DbRestorations(std::shared_ptr<RestoreStore> s) : s_(std::move(s)) {}
  pellix::Result<std::string> ActiveRestoreStatusForTask(const pellix::Context& ctx, const Uuid& t) override {
    return s_->ActiveRestoreStatusForTask(ctx, t);
  }
  pellix::Status CreateRestoration(const pellix::Context& ctx, const RestorationRow& row) override {
    return s_->CreateRestoration(ctx, row);
  }
  pellix::Status DeleteRestorationsForTask(const pellix::Context& ctx, const Uuid& t) override {
    return s_->DeleteRestorationsForTask(ctx, t);
  }
  pellix::Result<RestorationRow> GetRestoration(const pellix::Context& ctx, const Uuid& id) override {
    return s_->GetRestoration(ctx, id);
  }
  pellix::Result<std::vector<Uuid>> ListInFlightRestorations(const pellix::Context& ctx) override {
    return s_->ListInFlightRestorations(ctx);
  }
  pellix::Status MarkRestorationCrashed(const pellix::Context& ctx, const Uuid& id, model::Time at) override {
    return s_->MarkRestorationCrashed(ctx, id, at);
  }
  pellix::Result<std::string> TaskName(const pellix::Context& ctx, const Uuid& t) override {
    return s_->TaskName(ctx, t);
  }
  pellix::Status UpdateRestorationErrorLog(const pellix::Context& ctx, const Uuid& id, const std::string& p) override {
    return s_->UpdateRestorationErrorLog(ctx, id, p);
  }
  pellix::Status UpdateRestorationProgress(const pellix::Context& ctx, const Uuid& id, std::int64_t total,
                                           std::int64_t processed, std::int64_t failed) override {
    return s_->UpdateRestorationProgress(ctx, id, total, processed, failed);
  }
  pellix::Status UpdateRestorationStatus(const pellix::Context& ctx, const Uuid& id, const std::string& status,
                                         std::optional<model::Time> at) override {
    return s_->UpdateRestorationStatus(ctx, id, status, at);
  }

 private:
  std::shared_ptr<RestoreStore> s_;
};

// The same kind of adapter for the permission check: it narrows a DrivesResolver to the one
// question ResolveTarget asks.
class ResolverWriteChecker final : public DriveWriteChecker {
 public:
  explicit ResolverWriteChecker(std::shared_ptr<DrivesResolver> r) : r_(std::move(r)) {}
  pellix::Result<bool> CanWriteDrive(const pellix::Context& ctx, const Uuid& user, bool owner,
                                     const Uuid& drive) override {
    return r_->CanWriteDrive(ctx, user, owner, drive);
  }

 private:
  std::shared_ptr<DrivesResolver> r_;
};

// A snapshot without a drive list reads as one with an empty list, so callers can loop without a
// check. The result is a reference, otherwise into the snapshot, and must not outlive it.
const std::vector<DriveEntry>& DrivesOf(const Snapshot& snap) {
  static const std::vector<DriveEntry> none;
  return snap.drives ? *snap.drives : none;
}

// Null when the snapshot does not hold the drive. The pointer leads into the snapshot's own list
// and is good only as long as that list is.
const DriveEntry* FindDrive(const Snapshot& snap, const Uuid& id) {
  for (const auto& d : DrivesOf(snap)) {
    if (d.drive_id == id) return &d;
  }
  return nullptr;
}

// The stored scope: "drives" and "items", each left out when empty.
std::string WireScope(const Scope& scope) {
  // Two item ids and no drives give {"items":["a","b"]}; an empty scope gives {}.
  boost::json::object o;
  if (!scope.drives.empty()) {
    boost::json::array a;
    for (const auto& d : scope.drives) a.emplace_back(S(d));
    o["drives"] = std::move(a);
  }
  if (!scope.item_ids.empty()) {
    boost::json::array a;
    for (const auto& i : scope.item_ids) a.emplace_back(i);
    o["items"] = std::move(a);
  }
  return boost::json::serialize(o);
}

// The progress total stored with a new row. It is worked out from the snapshot's own counts,
// without a walk, so it costs no cloud access; an unknown scope type gives 0.
std::int64_t ComputeRestorationTotal(const std::string& scope_type, const Scope& scope, const Snapshot* snap) {
  if (snap == nullptr) return 0;
  std::int64_t total = 0;
  if (scope_type == kScopeTask) {
    // Only drives that were backed up successfully count, the same choice ResolveScopeDrives
    // makes. With A successful at 10 items and B in another status at 5, the total is 10.
    for (const auto& d : DrivesOf(*snap)) {
      if (d.status == kDriveStatusSuccessful) total += d.item_count;
    }
  } else if (scope_type == kScopeDrives) {
    // The set makes a drive named twice count once: a request for A, A and B with 10 and 5 items
    // gives 15. Drives named outright count whatever their status.
    const std::set<Uuid> wanted(scope.drives.begin(), scope.drives.end());
    for (const auto& d : DrivesOf(*snap)) {
      if (wanted.contains(d.drive_id)) total += d.item_count;
    }
  } else if (scope_type == kScopeItems) {
    // Each id given counts as one, even one that is repeated or cannot be decoded.
    total = static_cast<std::int64_t>(scope.item_ids.size());
  }
  return total;
}

// Carries both the not-found kind and ENOENT as a detail, so a caller can test for either one.
// OpenDriveErrorLog uses it also where no system call failed.
pellix::Error NotExistError(std::string what) {
  return pellix::WithDetail(pellix::Error(pellix::kNotFound, std::move(what) + ": no such file or directory"),
                            SysErrno{ENOENT});
}

// ErrorLogDir/<restoration id>/<drive id>.csv; empty without a folder.
std::string ErrorLogFile(const std::string& dir, const Uuid& restoration_id, const Uuid& drive_id) {
  if (dir.empty()) return {};
  return dir + "/" + S(restoration_id) + "/" + S(drive_id) + ".csv";
}

}  // namespace

// Null stays null, so that the store check in New still catches a missing store; an adapter around
// null would pass it.
std::shared_ptr<RestorationStore> RestorationStoreOf(std::shared_ptr<RestoreStore> store) {
  if (!store) return nullptr;
  return std::make_shared<DbRestorations>(std::move(store));
}

// Null stays null here too, which lets New refuse a resolver that comes without a permission
// check.
std::shared_ptr<DriveWriteChecker> DriveWriteCheckerOf(std::shared_ptr<DrivesResolver> resolver) {
  if (!resolver) return nullptr;
  return std::make_shared<ResolverWriteChecker>(std::move(resolver));
}

// Only a failure to list the rows is returned. A row that cannot be marked is logged and skipped,
// so one bad row does not keep the others open. The logger may be null here, unlike in the
// manager.
pellix::Status RecoverInFlightRestorations(const pellix::Context& ctx, RestorationStore* store,
                                           const pellix::logger::LoggerPtr& logger,
                                           const std::function<void(const pellix::Context&, const Uuid&)>& on_crashed) {
  if (store == nullptr) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto ids, store->ListInFlightRestorations(ctx));
  const auto now = tvorm::Now();
  for (const auto& id : ids) {
    if (auto st = store->MarkRestorationCrashed(ctx, id, now); !st) {
      if (logger) logger->Error("xqsbackup restore recovery: mark crashed {}: {}", S(id), st.error().message());
      // The callback is left out as well, since the row is still open and must not be announced as
      // closed.
      continue;
    }
    if (logger) logger->Info("xqsbackup restore recovery: flipped stale restoration {} to failed", S(id));
    if (on_crashed) on_crashed(ctx, id);
  }
  return pellix::Ok();
}

// Refuses missing parts up front, because the other methods use them without a null check. The
// remaining shared pointers in the config are optional.
pellix::Result<std::shared_ptr<RestoreManager>> RestoreManager::New(std::shared_ptr<xqs::CloudStorage> cloud,
                                                                    std::shared_ptr<BrowseService> browse,
                                                                    std::shared_ptr<RestorationStore> store,
                                                                    RestoreManagerConfig cfg) {
  if (!cloud) return pellix::Failf("xqsbackup: restore: cloud storage must not be nil");
  if (!browse) return pellix::Failf("xqsbackup: restore: browse service must not be nil");
  if (!store) return pellix::Failf("xqsbackup: restore: store must not be nil");
  if (!cfg.logger) return pellix::Failf("xqsbackup: restore: logger must not be nil");
  if (!cfg.on_finished) return pellix::Failf("xqsbackup: restore: OnFinished must not be nil");
  // ResolveTarget calls drive_access without testing it, so a resolver alone is not enough.
  if (cfg.resolver && !cfg.drive_access) {
    return pellix::Failf("xqsbackup: restore: DriveAccess must not be nil with a DriveResolver");
  }
  // A negative setting is as good as none.
  if (cfg.max_concurrent_restorations <= 0) cfg.max_concurrent_restorations = 2;
  if (cfg.file_pool_workers <= 0) cfg.file_pool_workers = 4;
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<RestoreManager>(
      new RestoreManager(std::move(cloud), std::move(browse), std::move(store), std::move(cfg)));
}

RestoreManager::RestoreManager(std::shared_ptr<xqs::CloudStorage> cloud, std::shared_ptr<BrowseService> browse,
                               std::shared_ptr<RestorationStore> store, RestoreManagerConfig cfg)
    : cloud_(std::move(cloud)),
      browse_(std::move(browse)),
      store_(std::move(store)),
      cfg_(std::move(cfg)),
      shutdown_(pellix::WithCancel(pellix::Context::Background())) {}

// The order matters. Cancelling first lets waiting and running restorations end, and the runs are
// joined before the finishers because an ending run can still start one through StartOnFinished.
// Both kinds of thread use this object through a bare pointer, so none may outlive it.
RestoreManager::~RestoreManager() {
  Shutdown();
  runs_.JoinAll();
  finishers_.JoinAll();
}

// Cancels the context that every run's own context derives from. It can be called repeatedly and
// from several threads; the destructor calls it again after an explicit call.
void RestoreManager::Shutdown() {
  std::call_once(shutdown_once_, [this] { shutdown_.second(); });
}

// Needs cfg_.resolver, which CreateRestoration has tested by then. The order of the answers is
// deliberate: an unknown drive is reported first, then a missing permission, and only then another
// resolve failure. A user without write access to a drive that fails to resolve thus gets the
// permission refusal, not the details of the failure.
pellix::Status RestoreManager::ResolveTarget(const pellix::Context& ctx, const CreateRestorationRequest& req) {
  auto outcome = cfg_.resolver->ResolveDrive(ctx, req.target_drive_id);
  if (outcome.err && pellix::Is(*outcome.err, kDriveNotFound)) {
    return pellix::Fail(pellix::Wrap(*outcome.err, kErrRestoreTargetNotFound, std::string(kErrRestoreTargetNotFound.text())));
  }
  auto allowed = cfg_.drive_access->CanWriteDrive(ctx, req.triggered_by_user_id, req.triggered_by_is_owner,
                                                  req.target_drive_id);
  if (!allowed) return pellix::Fail(pellix::Wrap(allowed.error(), "xqsbackup: check target drive permission"));
  if (!*allowed) {
    return pellix::Fail(
        pellix::Error(kErrNoWritePermission, fmt::format("{}: {}", kErrNoWritePermission.text(), S(req.target_drive_id))));
  }
  if (outcome.err) return pellix::Fail(pellix::Wrap(*outcome.err, "xqsbackup: resolve target drive"));
  return pellix::Ok();
}

// Refuses a restoration that could overwrite files on a write-once drive. Any conflict resolution
// other than "skip" is treated as overwriting. A failed lookup refuses the restoration too, rather
// than letting it through unchecked.
pellix::Status RestoreManager::GuardWormOverwrite(const CreateRestorationRequest& req,
                                                  const std::vector<DriveScope>& drives) {
  if (!cfg_.worm_lookup || req.conflict_resolution == kConflictSkip) return pellix::Ok();
  std::vector<std::string> ids;
  // With a target drive everything lands there, so the source drives do not matter; without one,
  // each source drive is its own destination.
  if (req.target_drive_id != tvorm::kNilUuid) {
    ids.push_back(S(req.target_drive_id));
  } else {
    for (const auto& d : drives) ids.push_back(S(d.id));
  }
  if (ids.empty()) return pellix::Ok();
  auto worm = cfg_.worm_lookup->WormDrives(ids);
  if (!worm) return pellix::Fail(pellix::Wrap(worm.error(), "worm restore guard"));
  // The lookup may list drives with false, so being in the map is not enough.
  for (const auto& [id, on] : *worm) {
    if (on) return pellix::Fail(kErrOverwriteOnWorm);
  }
  return pellix::Ok();
}

std::string RestoreManager::DriveLabel(const DriveEntry& entry) const { return browse_->DriveLabel(entry); }

// Turns a scope into the drives it touches. Drives the snapshot does not hold are dropped without
// an error, so the result can be empty for a request that named some.
std::vector<DriveScope> ResolveScopeDrives(const std::string& scope_type, const Scope& scope, const Snapshot& snap,
                                           const DriveLabeler& label) {
  std::vector<DriveScope> out;
  auto add = [&](const DriveEntry& d) {
    // Without a labeler the name stored in the snapshot is used.
    out.push_back(DriveScope{d.drive_id, d.drive_type, label ? label(d) : d.drive_name, d.total_size});
  };
  if (scope_type == kScopeTask) {
    for (const auto& d : DrivesOf(snap)) {
      if (d.status == kDriveStatusSuccessful) add(d);
    }
  } else if (scope_type == kScopeDrives) {
    // Follows the order of the request, not that of the snapshot.
    for (const auto& id : scope.drives) {
      if (const auto* d = FindDrive(snap, id)) add(*d);
    }
  } else if (scope_type == kScopeItems) {
    // Each drive is listed once, in order of first appearance: items on B, A and B again give B,
    // A. An item id that cannot be decoded is passed over here.
    std::set<Uuid> taken;
    for (const auto& item : scope.item_ids) {
      auto decoded = DecodeItemID(item);
      if (!decoded || taken.contains(decoded->drive_id)) continue;
      if (const auto* d = FindDrive(snap, decoded->drive_id)) {
        taken.insert(decoded->drive_id);
        add(*d);
      }
    }
  }
  return out;
}

// Every check comes before the row is written, so a refused request leaves no row behind. Once the
// row exists there is no further error return, and the row always gets a run.
pellix::Result<Uuid> RestoreManager::CreateRestoration(const pellix::Context& ctx,
                                                       const CreateRestorationRequest& req) {
  if (!cfg_.resolver) return pellix::Fail(kErrNoDriveResolver);
  {
    // The task is held from here on, so that two requests racing for one task cannot both
    // pass this check; a failed creation gives it back.
    std::lock_guard lock(mu_);
    bool busy = reserved_.contains(req.task_id);
    // active_ is keyed by restoration, not by task, so finding the task takes a pass over all
    // entries.
    for (const auto& [id, a] : active_) busy = busy || a->task_id == req.task_id;
    if (busy) {
      return pellix::Fail(
          pellix::Error(kErrRestoreInFlight, fmt::format("{}: {}", kErrRestoreInFlight.text(), S(req.task_id))));
    }
    // The snapshot is kept with the hold so that RestoringSnapshots can already name it while the
    // checks below are under way.
    reserved_[req.task_id] = req.source_snapshot_id;
  }
  bool handed_over = false;
  // Gives the task back on every early return below. It refers to handed_over instead of copying
  // it, so it sees the value at the time of leaving.
  struct Unreserve {
    RestoreManager* m;
    const Uuid& task;
    const bool& handed_over;
    ~Unreserve() {
      if (handed_over) return;
      std::lock_guard lock(m->mu_);
      m->reserved_.erase(task);
    }
  } unreserve{this, req.task_id, handed_over};

  auto snap = browse_->GetSnapshot(ctx, req.task_id, req.source_snapshot_id);
  if (!snap) return pellix::Fail(pellix::Wrap(snap.error(), "xqsbackup: fetch snapshot"));
  SnapshotPtr snapshot = *snap;
  // A snapshot still being made has no final content to restore from.
  if (snapshot->IsInFlight()) {
    return pellix::Fail(pellix::Error(
        kErrSnapshotInFlight, fmt::format("{}: {}", kErrSnapshotInFlight.text(), S(req.source_snapshot_id))));
  }
  if (req.target_drive_id != tvorm::kNilUuid) PX_TRY(ResolveTarget(ctx, req));

  auto scope_drives =
      ResolveScopeDrives(req.scope_type, req.scope, *snapshot, [this](const DriveEntry& d) { return DriveLabel(d); });
  PX_TRY(GuardWormOverwrite(req, scope_drives));

  RestorationRow row;
  row.id = tvorm::NewUuid();
  row.task_id = req.task_id;
  row.source_version_id = snapshot->version_id;
  row.source_snapshot_id = req.source_snapshot_id;
  row.scope_type = req.scope_type;
  row.scope_json = WireScope(req.scope);
  row.conflict_resolution = req.conflict_resolution;
  row.restore_path = req.restore_path;
  row.status = std::string(kRestoreIdle);
  row.progress_total = ComputeRestorationTotal(req.scope_type, req.scope, snapshot.get());
  row.triggered_by_user_id = req.triggered_by_user_id;
  row.created_at = tvorm::Now();
  // The row goes in as idle before the thread starts, so a restart from here on leaves something
  // for recovery to close.
  PX_TRY(store_->CreateRestoration(ctx, row));

  if (cfg_.notifier && req.scope_type != kScopeItems) {
    const auto version = S(req.source_snapshot_id);
    // A scope that matched no drive still gets one notice, with the nil drive id, so that clients
    // learn of the restoration. Item restorations send none at this point.
    if (scope_drives.empty()) {
      cfg_.notifier->OnIdle(row.id, row.task_id, tvorm::kNilUuid, "", "", version);
    }
    for (const auto& d : scope_drives) cfg_.notifier->OnIdle(row.id, row.task_id, d.id, d.type, d.name, version);
  }

  auto entry = std::make_shared<Active>();
  entry->id = row.id;
  entry->task_id = row.task_id;
  entry->snapshot_id = row.source_snapshot_id;
  // Derived from shutdown_ and not from the caller's ctx: the restoration must outlive the request
  // that asked for it, yet stop with the manager.
  auto [run_ctx, cancel] = pellix::WithCancel(shutdown_.first);
  entry->cancel = cancel;
  {
    // Both maps change under one lock, so there is no moment at which the task is in neither and a
    // second request could slip in.
    std::lock_guard lock(mu_);
    active_[row.id] = entry;
    reserved_.erase(req.task_id);
    // Keeps Unreserve from erasing again on return. The run may have ended by then and a newer
    // request may hold the same task, whose hold would be lost.
    handed_over = true;
  }
  // The row is copied because its id is still returned below, while the drive list is moved
  // because it is not needed again. The entry goes along so that the run and CancelRestoration
  // share it.
  runs_.Start([this, run_ctx, row, snapshot, scope = req.scope, scope_drives = std::move(scope_drives),
               target = req.target_drive_id, entry]() mutable {
    RestoreRun run(this, std::move(run_ctx), std::move(row), std::move(snapshot), std::move(scope),
                   std::move(scope_drives), target, entry);
    run.Run();
  });
  return row.id;
}

pellix::Status RestoreManager::CancelRestoration(const pellix::Context& ctx, const Uuid& restoration_id) {
  std::shared_ptr<Active> entry;
  {
    std::lock_guard lock(mu_);
    // Copying the shared pointer keeps the entry alive for the wait below, even if Remove takes it
    // out of active_ meanwhile.
    if (auto it = active_.find(restoration_id); it != active_.end()) entry = it->second;
  }
  if (entry) {
    entry->cancel();
    // Waits without holding mu_. Remove needs that lock, and so do new creations and activity
    // queries, which would all stand still for the length of the wait.
    entry->Wait();
    return pellix::Ok();
  }
  // The row is read only to tell the two refusals apart: an unknown id passes on the store's
  // error, an existing row means the restoration is no longer queued or running here.
  PX_ASSIGN_OR_RETURN(auto row, store_->GetRestoration(ctx, restoration_id));
  (void)row;
  return pellix::Fail(kErrRestorationTerminal);
}

pellix::Result<RestorationRow> RestoreManager::GetRestorationRow(const pellix::Context& ctx,
                                                                 const Uuid& restoration_id) {
  return store_->GetRestoration(ctx, restoration_id);
}

RestoreManager::ErrorLog RestoreManager::OpenDriveErrorLog(const pellix::Context& ctx, const Uuid& restoration_id,
                                                           const Uuid& drive_id) {
  ErrorLog out;
  auto row = store_->GetRestoration(ctx, restoration_id);
  if (!row) {
    out.err = row.error();
    return out;
  }
  // Set before the file is touched, so that every later failure still comes back with the row.
  out.row = *row;
  const auto path = ErrorLogFile(cfg_.error_log_dir, restoration_id, drive_id);
  if (path.empty()) {
    out.err = NotExistError("open error list");
    return out;
  }
  // O_NOFOLLOW makes the open fail if the list itself is a symbolic link. UniqueFd closes the
  // descriptor on the early returns below.
  pellix::fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    // Saved at once, because later calls may change errno.
    const int e = errno;
    out.err = e == ENOENT ? NotExistError("open " + path) : pellix::Wrapf(SysError(e), "open {}", path);
    return out;
  }
  struct stat st{};
  // Asks the open descriptor and not the path, so the size belongs to the very file that is handed
  // out.
  if (::fstat(fd.get(), &st) != 0) {
    out.err = pellix::Wrapf(SysError(errno), "stat {}", path);
    return out;
  }
  // An empty list means there is nothing to show, so it is answered like a missing one.
  if (st.st_size == 0) {
    out.err = NotExistError("open " + path);
    return out;
  }
  out.file = std::move(fd);
  return out;
}

// Every value is true; a snapshot that is not being restored has no entry.
// HasActiveRestorationForTask relies on this when it only tests for an empty map.
std::map<Uuid, bool> RestoreManager::RestoringSnapshots(const Uuid& task_id) {
  std::map<Uuid, bool> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, a] : active_) {
    if (a->task_id == task_id) out[a->snapshot_id] = true;
  }
  // Counts a creation still being checked, so a delete that asks at that moment already sees the
  // task as busy.
  if (auto it = reserved_.find(task_id); it != reserved_.end()) out[it->second] = true;
  return out;
}

bool RestoreManager::HasActiveRestorationForTask(const Uuid& task_id) { return !RestoringSnapshots(task_id).empty(); }

pellix::Result<std::string> RestoreManager::DriveRoot(const pellix::Context& ctx, const Uuid& drive_id) {
  if (!cfg_.resolver) return pellix::Failf("xqsbackup: drive resolver not configured");
  auto outcome = cfg_.resolver->ResolveDrive(ctx, drive_id);
  if (outcome.err) return pellix::Fail(*outcome.err);
  // An empty root is refused, since paths built on it would no longer start inside the drive.
  if (outcome.resolution.root_path.empty()) return pellix::Failf("xqsbackup: drive {} has empty root path", S(drive_id));
  return outcome.resolution.root_path;
}

// With a limit of 2, a third caller sleeps until slots_used_ drops from 2 to 1. Each true must be
// paired with one ReleaseSlot; after false no slot is held and none may be released.
bool RestoreManager::AcquireSlot(const pellix::Context& ctx) {
  std::unique_lock lock(slots_mu_);
  if (!pellix::Wait(ctx, slots_cv_, lock, [this] { return slots_used_ < cfg_.max_concurrent_restorations; })) {
    return false;
  }
  ++slots_used_;
  return true;
}

void RestoreManager::ReleaseSlot() {
  {
    std::lock_guard lock(slots_mu_);
    --slots_used_;
  }
  // Wakes all waiters, because a single wake-up could go to one whose context has just ended and
  // the free slot would go unnoticed. Each woken waiter tests the count again under the lock.
  slots_cv_.notify_all();
}

// From here on the task accepts a new restoration, and CancelRestoration answers from the stored
// row.
void RestoreManager::Remove(const Uuid& id) {
  std::lock_guard lock(mu_);
  active_.erase(id);
}

// Runs on its own thread so that the caller does not wait for the callback. It gets the shutdown
// context, which tells it to stop when the manager goes down.
void RestoreManager::StartOnFinished(const Uuid& task_id) {
  finishers_.Start([this, task_id] { cfg_.on_finished(shutdown_.first, task_id); });
}

// ---- events ----

std::string RestoreManager::ResolveTaskName(const pellix::Context& ctx, const Snapshot* snapshot,
                                            const Uuid& task_id) {
  // The stored name comes first because the snapshot's is the one from backup time. A failed
  // lookup is only logged, and it or an empty name falls back to the snapshot; without one the
  // name is empty.
  auto name = store_->TaskName(ctx, task_id);
  if (!name) {
    cfg_.logger->Error("xqsbackup restore: look up task name {}: {}", S(task_id), name.error().message());
  } else if (!name->empty()) {
    return *name;
  }
  if (snapshot != nullptr) return snapshot->task_name;
  return {};
}

void RestoreManager::ReportRestoreStarted(const pellix::Context& ctx, const RestorationRow& row,
                                          const Snapshot& snapshot) {
  if (!cfg_.event_center) return;
  std::string user;
  // An unknown user gives an empty name; the event is still sent.
  if (cfg_.user_names) user = cfg_.user_names->DisplayName(row.triggered_by_user_id).value_or("");
  cfg_.event_center->ReportNewEventOnly(
      RestoreStartedEvent(user, ResolveTaskName(ctx, &snapshot, row.task_id), row.task_id));
}

// A partial success shares the failure event and is told apart by its last argument. Any other
// status sends nothing.
void RestoreManager::ReportRestoreFinished(const pellix::Context& ctx, const RestorationRow& row,
                                           const Snapshot& snapshot, const RestoreStatus& status,
                                           const std::vector<std::string>& reasons) {
  if (!cfg_.event_center) return;
  if (status == kRestoreSuccessful) {
    cfg_.event_center->ReportNewEventOnly(
        RestoreCompletedEvent(ResolveTaskName(ctx, &snapshot, row.task_id), row.task_id));
  } else if (status == kRestoreFailed || status == kRestorePartiallySuccessful) {
    cfg_.event_center->ReportNewEventOnly(RestoreFailureEvent(ResolveTaskName(ctx, &snapshot, row.task_id), row.task_id,
                                                              reasons, status == kRestorePartiallySuccessful));
  }
}

void RestoreManager::ReportRestoreCrashed(const pellix::Context& ctx, const Uuid& restoration_id) {
  if (!cfg_.event_center) return;
  // Recovery passes only an id, so the row is loaded to learn the task. No snapshot is at hand, so
  // only the stored task name can be used.
  auto row = store_->GetRestoration(ctx, restoration_id);
  if (!row) {
    cfg_.logger->Error("failed to load crashed restoration {} for its system event: {}", S(restoration_id),
                       row.error().message());
    return;
  }
  cfg_.event_center->ReportNewEventOnly(
      RestoreCrashedEvent(ResolveTaskName(ctx, nullptr, row->task_id), row->task_id));
}

}  // namespace tavix::xqsbackup
