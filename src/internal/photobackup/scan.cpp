// Folder scans: keeping a device's index records in step with its backup folder, when
// scans run, and their statistics.
#include <chrono>
#include <map>
#include <vector>

#include "internal/photobackup/internal.h"
#include "internal/photobackup/mediafiles/scanstats.h"
#include "internal/photobackup/mediafiles/walk.h"

namespace tavix::photobackup {

namespace {

constexpr std::size_t kBatch = 100;
constexpr auto kRescanInterval = std::chrono::hours(1);

// A paired video lies in ".livephoto/<asset id>/" beside its still.
bool InLivePhotoFolder(const std::string& rel) {
  auto last = rel.rfind('/');
  if (last == std::string::npos || last == 0) return false;
  auto parent = rel.rfind('/', last - 1);
  if (parent == std::string::npos || parent == 0) return false;
  auto grand = rel.rfind('/', parent - 1);
  std::string_view name(rel.data() + grand + 1, parent - grand - 1);
  return name == ".livephoto";
}

}  // namespace

pellix::Status PhotoBackup::ScanFileHash(const tvpath::DriveFilePath& folder, const model::User& user,
                                         const std::string& device_id, bool first_scan) {
  const std::string full = folder.String();
  auto reg = scans_.Create(lifetime_, full, first_scan);
  if (!reg) {
    log_->Info("scan file hash: skipping, another scan already in progress for folder {}", full);
    return pellix::Ok();
  }
  log_->Info("scan file hash: start scanning folder {}; firstScan={}", full, first_scan);
  ScanStats stats;
  struct End {
    PhotoBackup& m;
    const std::string& full;
    ScanStats& stats;
    const SignalPtr& finish;
    ~End() {
      stats.Flush(m.o_.report_general_error);
      m.log_->Info("scan file hash: finished scanning folder {}", full);
      m.scans_.Destroy(full, finish);  // also releases the finish signal
    }
  } end{*this, full, stats, reg->finish};

  const pellix::Context& ctx = reg->ctx;
  const std::string user_id = UserID(user);
  const std::string pool = PoolOf(user);

  // The files on disk, by their path below the folder; `unchanged` once the index is seen
  // to hold the very same record.
  struct OnDisk {
    FileHashEntry entry;
    bool unchanged = false;
  };
  std::map<std::string, OnDisk> on_disk;
  auto walked = WalkTree(
      full,
      [&](const WalkEntry& e) -> pellix::Result<WalkStep> {
        PX_TRY(ctx.Check());
        if (e.stat_error) return pellix::Fail(pellix::Wrapf(*e.stat_error, "scan file hash: stat {}", full + e.rel));
        if (!e.info.is_regular || e.info.is_symlink) return WalkStep::kContinue;
        const std::string path = full + e.rel;
        if (auto st = ReconcileAssetFile(pool, path); !st)
          log_->Warn("scan file hash: reconcile media-asset {}: {}", path, st.error());
        if (InLivePhotoFolder(e.rel)) return WalkStep::kContinue;
        ScanStats::RecordTotal(&stats);
        const std::int64_t mtime =
            std::chrono::duration_cast<std::chrono::seconds>(e.info.mtime.time_since_epoch()).count();
        auto hashed = GetOrUpdateFileHash(path, mtime, e.info.size, &stats);
        if (!hashed) {
          log_->Error("scan file hash: failed to get photo backup file hash of file {}: {}", path, hashed.error());
          return WalkStep::kContinue;
        }
        const std::int64_t created =
            hashed->create_time == CreateTime{}
                ? 0
                : std::chrono::duration_cast<std::chrono::seconds>(hashed->create_time.time_since_epoch()).count();
        on_disk[e.rel].entry = FileHashEntry{.meta = {.mtime = hashed->mtime, .size = hashed->size, .create_time = created},
                                             .path = e.rel,
                                             .hash = hashed->hash};
        return WalkStep::kContinue;
      },
      [&](const std::string& rel, const pellix::Error& err) -> pellix::Status {
        log_->Warn("scan file hash: failed to read dir {}: {}", full + rel, err);
        return pellix::Ok();
      });
  if (!walked)
    return pellix::Fail(pellix::Wrapf(walked.error(), "scan file hash: scan file hash on disk, user {}, pool {}, device id {}",
                                      user_id, pool, device_id));

  // The index against the disk: vanished records go, equal ones need nothing.
  std::vector<FileHashEntry> vanished;
  auto flush_vanished = [&]() -> pellix::Status {
    if (vanished.empty()) return pellix::Ok();
    if (auto st = db_.DeleteFileHash(ctx, user_id, pool, device_id, vanished); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "scan file hash: delete file hash entries, user {}, pool {}, device id {}",
                                        user_id, pool, device_id));
    ScanStats::AddRemoved(&stats, static_cast<std::int64_t>(vanished.size()));
    vanished.clear();
    return pellix::Ok();
  };
  std::string next;
  for (;;) {
    auto page = db_.ScanFileHash(ctx, user_id, pool, device_id, next);
    if (!page)
      return pellix::Fail(pellix::Wrapf(page.error(), "scan file hash: scan db file hash, user {}, pool {}, device id {}",
                                        user_id, pool, device_id));
    ScanStats::AddDBEntries(&stats, static_cast<std::int64_t>(page->entries.size()));
    for (const auto& rec : page->entries) {
      auto it = on_disk.find(rec.path);
      if (it == on_disk.end()) {
        vanished.push_back(rec);
      } else if (it->second.entry == rec) {
        it->second.unchanged = true;
      }
    }
    if (vanished.size() >= kBatch) PX_TRY(flush_vanished());
    if (page->next.empty()) break;
    if (auto st = ctx.Check(); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "scan file hash: scan db, user {}, pool {}, device id {}", user_id,
                                        pool, device_id));
    next = page->next;
  }
  PX_TRY(flush_vanished());

  // New and changed files, in batches.
  std::vector<FileHashEntry> batch;
  auto write = [&]() -> pellix::Status {
    if (batch.empty()) return pellix::Ok();
    if (auto st = db_.AddFileHash(ctx, user_id, pool, device_id, batch); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "scan file hash: add file hash entries, user {}, pool {}, device id {}",
                                        user_id, pool, device_id));
    ScanStats::AddAdded(&stats, static_cast<std::int64_t>(batch.size()));
    batch.clear();
    return pellix::Ok();
  };
  for (auto& [path, file] : on_disk) {
    if (file.unchanged) continue;
    batch.push_back(std::move(file.entry));
    if (batch.size() < kBatch) continue;
    PX_TRY(write());
    if (auto st = ctx.Check(); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "scan file hash: add file hash, user {}, pool {}, device id {}",
                                        user_id, pool, device_id));
  }
  PX_TRY(write());

  if (auto st = db_.SetLastScan(ctx, user_id, pool, device_id, LocalNow()); !st)
    return pellix::Fail(pellix::Wrapf(st.error(), "scan file hash: set last scan, user {}, pool {}, device id {}", user_id,
                                      pool, device_id));
  const auto sum = stats.Get();
  log_->Info("scan file hash: summary folder {}: onDisk={} dbEntries={} added={} removed={}", full, sum.total,
             sum.db_entries, sum.added, sum.removed);
  PX_TRY(ctx.Check());
  if (auto st = ReconcileAssetPool(pool); !st) log_->Warn("scan file hash: reconcile asset pool: {}", st.error());
  return pellix::Ok();
}

void PhotoBackup::CheckLastScan(const tvpath::DriveFilePath& folder, const model::User& user,
                                const std::string& device_id) {
  const std::string user_id = UserID(user);
  auto locked = IsDriveLocked(user);
  if (!locked) {
    log_->Warn("check last scan: failed to check drive lock state for user {} device id {}: {}", user_id, device_id,
               locked.error());
    return;
  }
  if (*locked) {
    log_->Info("check last scan: skipping scan, personal drive locked for user {} device id {}", user_id, device_id);
    return;
  }
  bool first = false;
  auto last = db_.GetLastScan(lifetime_, user_id, PoolOf(user), device_id);
  if (!last && pellix::Is(last.error(), kKeyNotFound)) {
    first = true;
  } else if (!last) {
    log_->Error("check last scan: failed to get last scan of user {} device id {}: {}", user_id, device_id, last.error());
    return;
  } else if (std::chrono::system_clock::now() - last->at <= kRescanInterval) {
    return;
  }
  if (!first && IsOrganizeInProgress(folder.String())) {
    log_->Info("check last scan: skipping rescan, organize in progress for folder {}", folder.String());
    return;
  }
  if (auto st = ScanFileHash(folder, user, device_id, first); !st)
    log_->Error("check last scan: failed to scan file hash: {}", st.error());
}

void PhotoBackup::CheckDatabase(const pellix::Context& ctx, const std::string& pool_id) {
  log_->Info("check photo backup database in storage pool {}", pool_id);
  auto has = db_.Has(pool_id);
  if (!has) {
    log_->Error("check db, pool {}: failed to check db: {}", pool_id, has.error());
    return;
  }
  if (!*has) return;
  struct Replay {
    PhotoBackup& m;
    const std::string& pool;
    ~Replay() { m.StartPendingReplay(pool); }
  } replay{*this, pool_id};

  auto folders = db_.ListBackupFolder(ctx, pool_id);
  if (!folders) {
    log_->Error("check db, pool {}: failed to list backup folders: {}", pool_id, folders.error());
    return;
  }
  for (const auto& rec : *folders) {
    auto user = LookupUser(rec.user_id);
    if (!user) {
      log_->Error("check db, pool {}: failed to get user {}: {}", pool_id, rec.user_id, user.error());
      return;
    }
    if (!user->applied_policy) {
      log_->Error("check db, pool {}: failed to check personal drive, user {}: {}", pool_id, rec.user_id,
                  "no applied policy");
      return;
    }
    if (!user->applied_policy->enable) continue;
    auto root = DriveRoot(*user);
    if (!root) {
      log_->Error("check db, pool {}: failed to get drive root, user {}: {}", pool_id, rec.user_id, root.error());
      return;
    }
    tvpath::DriveFilePath folder = root->NewJoinedPath(rec.folder);
    backup_paths_.AddDeviceID(folder.String(), rec.user_id, rec.device_id);
    if (auto st = Spawn("check last scan",
                        [this, folder, u = *user, device = rec.device_id](const pellix::Context&) {
                          CheckLastScan(folder, u, device);
                        });
        !st) {
      log_->Warn("check db, pool {}: check last scan of device {} not started: {}", pool_id, rec.device_id, st.error());
    }
  }
}

}  // namespace tavix::photobackup
