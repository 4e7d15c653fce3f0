// Organizing a backup folder into year and month folders by capture date.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <shared_mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/photobackup/internal.h"
#include "internal/photobackup/livephoto.h"
#include "internal/photobackup/mediafiles/walk.h"
#include "internal/utils/version_suffix.h"
#include "pellix/fileio/beneath.h"

namespace tavix::photobackup {

// One run's state, shared by the worker, which writes progress, and by the notifier and the calls
// that read it. It is held by shared_ptr because organize_tasks_ may already point to a newer run
// while the old worker and notifier still use this one.
struct OrganizeTask {
  // Where organize_task_mu_ is held too, it is taken first and this one second; the reverse order
  // could deadlock.
  mutable std::shared_mutex mu;  // guards progress and restarted
  OrganizeProgress progress;
  // Set when a newer StartOrganize replaces this run. Its notifier then ends without a final
  // message, so a replaced run is not announced as failed while its successor goes on.
  bool restarted = false;
  pellix::Context ctx;  // the run's, a child of the manager's lifetime
  pellix::CancelFunc cancel;

  explicit OrganizeTask(std::pair<pellix::Context, pellix::CancelFunc> run)
      : ctx(std::move(run.first)), cancel(std::move(run.second)) {}
};

namespace {

// The notifier sleeps before each look, so a run that ends within the first two seconds gives just
// its final message.
constexpr auto kNotifyEvery = std::chrono::seconds(2);

std::string SysError(int e) { return std::strerror(e); }

// A rename between two open folders that never replaces what appeared at the target
// meanwhile.
pellix::Status RenameNoReplaceAt(int from_dir, const std::string& from, int to_dir, const std::string& to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, from_dir, from.c_str(), to_dir, to.c_str(), 1 /* RENAME_NOREPLACE */) == 0)
    return pellix::Ok();
  // ENOSYS (no such system call) and EINVAL (flag not supported by the file system) lead on to the
  // link-and-unlink way. Other errors, such as EEXIST for a taken name, are final.
  if (errno != ENOSYS && errno != EINVAL) return pellix::Fail(pellix::Error(SysError(errno)));
#endif
  // linkat also fails on a taken name, which keeps the promise not to replace. Between link and
  // unlink the file has both names, so it is never absent.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return pellix::Fail(pellix::Error(SysError(errno)));
  if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
    // Saved first, because taking the new name back may overwrite errno.
    int e = errno;
    (void)::unlinkat(to_dir, to.c_str(), 0);
    return pellix::Fail(pellix::Error(SysError(e)));
  }
  return pellix::Ok();
}

// "/Trip/IMG_2.jpg" gives "/Trip" and "/IMG_1.jpg" gives "/". OrganizeOne relies on the leading
// slash when it cuts the first character to get "Trip" or an empty relative path.
std::string ParentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

boost::json::object Body(const std::string& device_id, const OrganizeProgress& p) {
  return {{"deviceID", device_id},
          {"totalFiles", p.total_files},
          {"processedFiles", p.processed_files},
          {"movedFiles", p.moved_files},
          {"skippedFiles", p.skipped_files}};
}

}  // namespace

// Starts a background run and returns a copy of its opening state without waiting for a file to
// move. A start during a run replaces that run rather than being refused.
pellix::Result<OrganizeProgress> PhotoBackup::StartOrganize(const pellix::Context& ctx, const model::User& user,
                                                            const std::string& device_id) {
  PX_TRY(EnsureDriveUnlocked(user));
  PX_ASSIGN_OR_RETURN(auto folder, FindBackupFolder(ctx, user, device_id));
  const std::string full = folder.String();
  // A folder still in its first scan refuses the run, while a later rescan is cancelled to make
  // way for it.
  if (scans_.AbortIfNotFirstScan(full)) return pellix::Fail(kInitialScanInProgress);

  // Held to the end, so that two starts at once cannot both miss the other's task.
  std::lock_guard l(organize_task_mu_);
  // A child of lifetime_ and not of the request's ctx, because the run has to outlive the call
  // that started it.
  auto task = std::make_shared<OrganizeTask>(pellix::WithCancel(lifetime_));
  if (auto it = organize_tasks_.find(full); it != organize_tasks_.end()) {
    auto& old = *it->second;
    std::unique_lock w(old.mu);
    if (old.progress.status == OrganizeRunStatus::kInProgress) {
      // The total is not taken over: the count pass of OrganizeFiles works it out from these
      // counters and the files still left.
      task->progress.processed_files = old.progress.processed_files;
      task->progress.moved_files = old.progress.moved_files;
      task->progress.skipped_files = old.progress.skipped_files;
      // Set under the lock that showed the run in progress, and before the cancel. A notifier that
      // sees the old run ended therefore also sees that it was restarted.
      old.restarted = true;
      old.cancel();
    }
  }
  task->progress.status = OrganizeRunStatus::kInProgress;
  task->progress.started_at = std::chrono::system_clock::now();
  // A finished run keeps its entry until the next start, which lets GetOrganizeProgress still tell
  // how it ended.
  organize_tasks_[full] = task;
  OrganizeProgress copy = task->progress;

  // The capture keeps the task alive. The context handed in by Spawn is ignored, because the
  // worker follows task->ctx, the one StopOrganize cancels.
  if (auto st = Spawn("organize", [this, task, folder, user](const pellix::Context&) {
        OrganizeFiles(*task, folder, user);
      });
      !st) {
    // Without this the entry would stay in progress with no worker behind it.
    std::unique_lock w(task->mu);
    task->progress.status = OrganizeRunStatus::kFailed;
    task->progress.finished_at = std::chrono::system_clock::now();
    return pellix::Fail(pellix::Wrap(st.error(), "start organize"));
  }
  if (o_.notify) {
    // The notifier sleeps on the context from Spawn, not on the run's own: it must survive a
    // stopped run to send the final message.
    if (auto st = Spawn("organize notifications", [this, task, user_id = UserID(user), device_id](const pellix::Context& c) {
          SendOrganizeNotifications(c, user_id, device_id, *task);
        });
        !st)
      log_->Warn("organize notifications for device {} not started: {}", device_id, st.error());
  }
  return copy;
}

pellix::Result<OrganizeProgress> PhotoBackup::GetOrganizeProgress(const pellix::Context& ctx, const model::User& user,
                                                                  const std::string& device_id) {
  PX_ASSIGN_OR_RETURN(auto folder, FindBackupFolder(ctx, user, device_id));
  std::shared_ptr<OrganizeTask> task;
  {
    // The map lock is given up before the task's is taken; the copied pointer keeps the task alive
    // if a restart replaces it meanwhile.
    std::lock_guard l(organize_task_mu_);
    if (auto it = organize_tasks_.find(folder.String()); it != organize_tasks_.end()) task = it->second;
  }
  if (!task) return OrganizeProgress{};
  std::shared_lock r(task->mu);
  return task->progress;
}

// Only asks the run to stop. The status stays in progress until OrganizeFiles notices the
// cancelled context and sets it to failed, so a caller has to poll for the end.
pellix::Status PhotoBackup::StopOrganize(const pellix::Context& ctx, const model::User& user,
                                         const std::string& device_id) {
  PX_ASSIGN_OR_RETURN(auto folder, FindBackupFolder(ctx, user, device_id));
  std::lock_guard l(organize_task_mu_);
  auto it = organize_tasks_.find(folder.String());
  if (it == organize_tasks_.end()) return pellix::Fail(kOrganizeNotRunning);
  {
    std::shared_lock r(it->second->mu);
    if (it->second->progress.status != OrganizeRunStatus::kInProgress) return pellix::Fail(kOrganizeNotRunning);
  }
  it->second->cancel();
  return pellix::Ok();
}

// The folder is the full path, as StartOrganize uses it for the map key.
bool PhotoBackup::IsOrganizeInProgress(const std::string& folder) {
  std::lock_guard l(organize_task_mu_);
  auto it = organize_tasks_.find(folder);
  if (it == organize_tasks_.end()) return false;
  std::shared_lock r(it->second->mu);
  return it->second->progress.status == OrganizeRunStatus::kInProgress;
}

void PhotoBackup::AbortOrganizeByPrefix(const std::string& prefix) {
  std::lock_guard l(organize_task_mu_);
  for (auto& [folder, task] : organize_tasks_) {
    if (folder.starts_with(prefix)) task->cancel();
  }
}

void PhotoBackup::SendOrganizeNotifications(const pellix::Context& ctx, const std::string& user_id,
                                            const std::string& device_id, OrganizeTask& task) {
  while (ctx.SleepFor(kNotifyEvery)) {
    OrganizeProgress p;
    bool restarted = false;
    {
      // Copied under the lock so that notify runs without it and a slow receiver cannot hold up
      // the worker.
      std::shared_lock r(task.mu);
      p = task.progress;
      restarted = task.restarted;
    }
    if (p.status == OrganizeRunStatus::kInProgress) {
      o_.notify(user_id, "PHOTO_BACKUP_ORGANIZE_PROGRESS", Body(device_id, p));
      continue;
    }
    if (!restarted) {
      o_.notify(user_id,
                p.status == OrganizeRunStatus::kFailed ? "PHOTO_BACKUP_ORGANIZE_FAILED" : "PHOTO_BACKUP_ORGANIZE_COMPLETED",
                Body(device_id, p));
    }
    return;
  }
}

// Walks the folder twice, first to count the files to move and then to move them. Both passes use
// the same filters, so that the total and the processed count agree, and each return leaves the
// status completed or failed.
void PhotoBackup::OrganizeFiles(OrganizeTask& task, const tvpath::DriveFilePath& folder, const model::User& user) {
  const pellix::Context& c = task.ctx;
  const std::string full = folder.String();
  const std::string name = folder.BaseName();
  const std::string user_id = UserID(user);
  const std::string pool = PoolOf(user);
  log_->Info("organize files: start folder={:?} user={}", name, user_id);
  auto fail = [&task] {
    std::unique_lock w(task.mu);
    task.progress.status = OrganizeRunStatus::kFailed;
    task.progress.finished_at = std::chrono::system_clock::now();
  };

  // The devices of the user that back up into this folder.
  std::vector<BackupFolderEntry> owners;
  auto listed = db_.ListBackupFolder(c, pool);
  if (!listed) {
    log_->Error("organize files: list backup folder, pool {}: {}", pool, listed.error());
    return fail();
  }
  for (auto& e : *listed)
    if (e.user_id == user_id && e.folder == name) owners.push_back(std::move(e));

  // Count pass.
  std::set<std::string> eligible;
  auto counted = WalkTree(
      full,
      [&](const WalkEntry& e) -> pellix::Result<WalkStep> {
        PX_TRY(c.Check());
        if (e.stat_error) return WalkStep::kContinue;
        // Companions are neither counted nor filed by date; OrganizeOne moves them along with
        // their still.
        if (e.info.is_dir && !e.info.is_symlink && e.name == kLivePhotoDir) return WalkStep::kSkipDir;
        if (!e.info.is_regular || e.info.is_symlink) return WalkStep::kContinue;
        // The relative path starts with a slash, so "/2023/11/IMG_0.jpg" is tested as
        // "2023/11/IMG_0.jpg". Files already in a year and month folder are left out, which makes
        // a second run find nothing to do.
        if (!IsAlreadyOrganized(std::string_view(e.rel).substr(1))) eligible.insert(e.rel);
        return WalkStep::kContinue;
      },
      [](const std::string&, const pellix::Error&) { return pellix::Ok(); });
  if (!counted) {
    if (!c.Done()) log_->Error("organize files: count pass, {}: {}", full, counted.error());
    return fail();
  }
  {
    std::unique_lock w(task.mu);
    // After a restart that took over 1 processed file, 2 eligible files give a total of 3.
    task.progress.total_files = task.progress.processed_files + static_cast<std::int64_t>(eligible.size());
  }
  log_->Info("organize files: pass 1 complete folder={:?} eligible={}", name, eligible.size());

  // Move pass.
  auto moved_pass = WalkTree(
      full,
      [&](const WalkEntry& e) -> pellix::Result<WalkStep> {
        PX_TRY(c.Check());
        if (e.stat_error) {
          log_->Warn("organize files: walk {}: {}", full + e.rel, *e.stat_error);
          return WalkStep::kContinue;
        }
        if (e.info.is_dir && !e.info.is_symlink && e.name == kLivePhotoDir) return WalkStep::kSkipDir;
        if (!e.info.is_regular || e.info.is_symlink) return WalkStep::kContinue;
        // This also stops files that the pass itself has just moved, should the walk meet them
        // again in their new folder.
        if (IsAlreadyOrganized(std::string_view(e.rel).substr(1))) return WalkStep::kContinue;
        // A file that arrived after the count pass raises the total; otherwise the processed count
        // could run past it.
        if (!eligible.contains(e.rel)) {
          std::unique_lock w(task.mu);
          ++task.progress.total_files;
        }
        // Called without the task's lock, since reading a date can take long and progress must
        // stay readable meanwhile.
        const bool moved = OrganizeOne(c, full, e, pool, owners);
        std::unique_lock w(task.mu);
        ++task.progress.processed_files;
        ++(moved ? task.progress.moved_files : task.progress.skipped_files);
        return WalkStep::kContinue;
      },
      [&](const std::string& rel, const pellix::Error& err) {
        log_->Warn("organize files: walk {}: {}", full + rel, err);
        return pellix::Ok();
      });
  // An error caused by a stop falls through to the end, where the cancelled context makes the
  // status failed without an error in the log.
  if (!moved_pass && !c.Done()) {
    log_->Error("organize files: organize pass, {}: {}", full, moved_pass.error());
    return fail();
  }
  OrganizeProgress p;
  {
    std::unique_lock w(task.mu);
    task.progress.status = c.Done() ? OrganizeRunStatus::kFailed : OrganizeRunStatus::kCompleted;
    task.progress.finished_at = std::chrono::system_clock::now();
    p = task.progress;
  }
  const auto took = std::chrono::round<std::chrono::seconds>(*p.finished_at - *p.started_at);
  log_->Info("organize files: {} folder={:?} user={} total={} moved={} skipped={} duration={}s", ToString(p.status), name,
             user_id, p.total_files, p.moved_files, p.skipped_files, took.count());
}

// True means the file itself was moved. What follows the rename, the companion and the index
// records, only logs its failures, because the move is not undone. False leaves the file in place
// and counts it as skipped.
bool PhotoBackup::OrganizeOne(const pellix::Context& c, const std::string& full, const WalkEntry& e,
                              const std::string& pool, const std::vector<BackupFolderEntry>& owners) {
  const std::string from = full + e.rel;
  // The date: the stored capture time, else one read from the file, else the file's time.
  CreateTime when{};
  if (auto t = ReadCreateTime(from); t && *t != CreateTime{}) {
    when = *t;
  } else {
    when = MediaCreationTime(c, from, nullptr);
    // A run stopped while the date was read has no date to go by: the file stays.
    if (c.Done()) return false;
    if (when != CreateTime{}) {
      if (auto st = WriteCreateTime(from, when); !st) log_->Warn("organize files: write create time {}: {}", from, st.error());
    }
  }
  // The modification time serves for the folder and the index record but is not written to the
  // file as a capture time.
  if (when == CreateTime{}) when = std::chrono::time_point_cast<CreateTime::duration>(e.info.mtime);
  if (when == CreateTime{}) return false;

  const std::time_t tt = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // The month is that of the machine's time zone: 22:30 UTC on 31 May is already June two hours
  // east. tm_year counts from 1900 and tm_mon from 0, so 124 and 4 give 2024/05.
  if (::localtime_r(&tt, &tm) == nullptr) return false;
  const std::string dir = ParentOf(from);
  const std::string target_dir = fmt::format("{}/{:04d}/{:02d}", dir, tm.tm_year + 1900, tm.tm_mon + 1);
  // Both folders are reached from the backup folder without a link, so that a link planted
  // on the way never takes a file out of it.
  const std::string parent_rel = ParentOf(e.rel).substr(1);
  // "/IMG_1.jpg" gives "2024/05", and "/Trip/IMG_2.jpg" gives "Trip/2022/01": the year folder is
  // made beside the file, not at the top.
  const std::string target_rel =
      fmt::format("{}{}{:04d}/{:02d}", parent_rel, parent_rel.empty() ? "" : "/", tm.tm_year + 1900, tm.tm_mon + 1);
  auto root = pellix::fileio::OpenRoot(full);
  auto from_dir = root ? pellix::fileio::OpenDirBeneath(root->get(), parent_rel, pellix::fileio::Links::kNone)
                       : pellix::Result<pellix::fileio::UniqueFd>(pellix::Fail(root.error()));
  // A root that failed to open also ends here, so root can be dereferenced below.
  if (!from_dir) {
    log_->Error("organize files: open {}: {}", dir, from_dir.error());
    return false;
  }
  auto to_dir = pellix::fileio::MkdirAllBeneath(root->get(), target_rel, 0755);
  if (!to_dir) {
    log_->Error("organize files: mkdir {}: {}", target_dir, to_dir.error());
    return false;
  }
  // Beside an "img_1.JPG", "IMG_1.jpg" becomes "IMG_1 (1).jpg". If the chosen name is taken before
  // the rename, the rename fails and the file stays where it is.
  const std::string to = utils::AddVersionSuffixCaseInsensitive(target_dir + "/" + e.name, false);
  const std::string to_name = to.substr(to.rfind('/') + 1);

  // The attributes are read before the rename, while this path still leads to the file.
  std::optional<FileHashInfo> info;
  if (auto v = GetAttr(from, kAttrFileInfo)) {
    if (auto parsed = ParseFileHashInfo(*v)) info = *parsed;
  }
  const std::string asset_id = GetAttr(from, kAttrAssetID).value_or("");
  const bool still = !asset_id.empty() && GetAttr(from, kAttrAssetType).value_or("") == kAssetTypeLivePhoto &&
                     GetAttr(from, kAttrAssetRole).value_or("") == kRoleStillPhoto;

  if (auto st = RenameNoReplaceAt(from_dir->get(), e.name, to_dir->get(), to_name); !st) {
    log_->Error("organize files: rename {} → {}: {}", from, to, st.error());
    return false;
  }

  if (still) {
    const std::string live_dir(kLivePhotoDir);
    const std::string companion = fmt::format("{}/{}/{}", dir, kLivePhotoDir, asset_id);
    const std::string companion_parent = fmt::format("{}/{}", target_dir, kLivePhotoDir);
    const std::string companion_to = companion_parent + "/" + asset_id;
    // For a companion that moved along or does not exist.
    auto moved_still = [&] {
      if (auto st = OnStillMoved(pool, asset_id, from, to); !st)
        log_->Warn("organize files: OnStillMoved id={}: {}", asset_id, st.error());
    };
    // For a companion that stayed behind or could not be examined: just the still's new path is
    // passed on.
    auto update_primary = [&] {
      if (auto st = UpdateStillPrimaryPath(pool, asset_id, to); !st)
        log_->Warn("organize files: UpdateStillPrimaryPath id={}: {}", asset_id, st.error());
    };
    struct stat st {};
    const int examined =
        ::fstatat(from_dir->get(), (live_dir + "/" + asset_id).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (examined == ENOENT) {
      moved_still();
    } else if (examined != 0) {
      log_->Warn("organize files: stat companion {}: {}", companion, SysError(examined));
      update_primary();
    } else {
      auto from_live = pellix::fileio::OpenChildDir(from_dir->get(), live_dir);
      // An existing folder is normal, as an earlier still of the same month may have made it.
      // Other failures show again when the folder is opened next.
      if (auto made = pellix::fileio::MkdirBeneath(to_dir->get(), live_dir, 0755, pellix::fileio::Links::kNone);
          !made && !pellix::Is(made.error(), pellix::fileio::kExists))
        log_->Warn("organize files: mkdir companion parent {}: {}", companion_parent, made.error());
      auto to_live = pellix::fileio::OpenChildDir(to_dir->get(), live_dir);
      pellix::Status mv = !from_live ? pellix::Fail(from_live.error())
                          : !to_live ? pellix::Fail(to_live.error())
                                     : RenameNoReplaceAt(from_live->get(), asset_id, to_live->get(), asset_id);
      if (!mv) {
        log_->Warn("organize files: move companion {} → {}: {}", companion, companion_to, mv.error());
        update_primary();
      } else {
        // The former ".livephoto" goes when it has become empty; one that holds more stays.
        (void)::unlinkat(from_dir->get(), live_dir.c_str(), AT_REMOVEDIR);
        moved_still();
      }
    }
  }

  // The index is kept per device and by path, so each owner's old record is deleted and one with
  // the same hash is added under the new path, without hashing the file again.
  if (info && !owners.empty()) {
    const std::string old_rel = e.rel;
    // The leading slash stays, as in "/2024/05/IMG_1 (1).jpg", the form the index uses.
    const std::string new_rel = to.substr(full.size());
    const std::int64_t created = UnixSeconds(when);
    for (const auto& o : owners) {
      FileHashEntry gone{.meta = {}, .path = old_rel, .hash = info->hash};
      if (auto st = db_.DeleteFileHash(c, o.user_id, pool, o.device_id, {gone}); !st)
        log_->Warn("organize files: delete db entry {}, device {}: {}", old_rel, o.device_id, st.error());
      FileHashEntry now{.meta = {.mtime = info->mtime, .size = info->size, .create_time = created},
                        .path = new_rel,
                        .hash = info->hash};
      if (auto st = db_.AddFileHash(c, o.user_id, pool, o.device_id, {now}); !st)
        log_->Warn("organize files: add db entry {}, device {}: {}", new_rel, o.device_id, st.error());
    }
  }
  return true;
}

}  // namespace tavix::photobackup
