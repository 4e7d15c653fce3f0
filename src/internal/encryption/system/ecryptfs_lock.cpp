// Lock and unlock of eCryptfs drives and drive snapshots, the encrypted system folders,
// and the lock rules: a drive is locked while its ".data" folder has permission bits 0.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/drivepath/drivepath.h"
#include "internal/encryption/system/ecryptfs.h"
#include "internal/encryption/system/lockrules.h"
#include "internal/encryption/system/mediadirs_mount.h"
#include "internal/encryption/system/utils.h"
#include "internal/tvpath/drivepath.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::encryption::system {
namespace dc = drive_config::client;
namespace {

using ecryptfs::EncryptionPath;

// Uses lstat, so a symbolic link is judged by itself and not by its target. A missing path gets
// the kNotFound code, which lets callers tell it from other failures.
pellix::Result<struct stat> LstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Saved at once, since the calls that build the message may overwrite errno.
    const int e = errno;
    if (e == ENOENT) return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("lstat {}: {}", path, std::strerror(e))));
    return pellix::Failf("lstat {}: {}", path, std::strerror(e));
  }
  return st;
}

// The data folder of a drive, or of its snapshot when the drive path names one.
std::string DataFolderOf(const tvpath::DrivePath& drive) {
  return (drive.IsSnapshot() ? drive.SnapshotPath() : drive.String()) + "/.data";
}

// A removed personal drive in the users' trash keeps no media mounts.
bool IsUsersTrashcanDrive(const std::string& path) {
  return drivepath::IsUsersTrashcanDrive(drivepath::FullPathToFilePath(path));
}

}  // namespace

namespace rules {

// Refuses a path that doesn't end in ".data", then reads the lock state from the mode bits.
// LockedMode masks out the file type: a folder with st_mode 040000 is locked, one with 040770 is
// not.
pellix::Result<bool> EcryptfsDriveDataFolderLocked(const std::string& data_path) {
  if (!data_path.ends_with(".data")) return pellix::Failf("path {} is not a data directory", data_path);
  PX_ASSIGN_OR_RETURN(auto st, LstatPath(data_path));
  return ecryptfs::LockedMode(st.st_mode);
}

// A missing or unreadable data folder comes back as an error, not as unlocked.
pellix::Result<bool> EcryptfsResourceDriveLocked(const std::string& path, const CheckConfig& cfg) {
  auto parsed = tvpath::ParseDrivePath(path);
  if (!parsed) return pellix::Fail(pellix::Wrap(parsed.error(), "parse drive path"));
  const std::string folder = DataFolderOf(*parsed->drive);
  // A stat function in the config takes the place of the real lstat.
  PX_ASSIGN_OR_RETURN(auto st, cfg.stat ? cfg.stat(folder) : LstatPath(folder));
  return ecryptfs::LockedMode(st.st_mode);
}

pellix::Result<bool> EcryptfsResourceDriveLockedV2(const tvpath::DrivePath& drive) {
  // Same rule for a drive that is already parsed, with no way to replace the lstat.
  PX_ASSIGN_OR_RETURN(auto st, LstatPath(DataFolderOf(drive)));
  return ecryptfs::LockedMode(st.st_mode);
}

}  // namespace rules

pellix::Result<bool> EcryptfsEncryptor::CheckDriveDataFolderLocked(const std::string& data_path) {
  return rules::EcryptfsDriveDataFolderLocked(data_path);
}

pellix::Result<bool> EcryptfsEncryptor::CheckIfResourceDriveLocked(const std::string& path,
                                                                   const std::vector<CheckOption>& opts) {
  return rules::EcryptfsResourceDriveLocked(path, ApplyCheckOptions(opts));
}

pellix::Result<bool> EcryptfsEncryptor::CheckIfResourceDriveLockedV2(const tvpath::DrivePath& drive) {
  return rules::EcryptfsResourceDriveLockedV2(drive);
}

// System folders are mounted with the passphrase type at all times; the mode manager, which
// UnlockMainDir asks, plays no part here.
pellix::Status EcryptfsEncryptor::EnsureEncryptedSystemDir(const pellix::Context& ctx, const std::string& password,
                                                           const std::string& encrypted_dir, const std::string& mount_point) {
  return tvdc_->DriveEcryptfsMount(ctx, password, encrypted_dir, mount_point,
                                   {dc::WithMountType(dc::EcryptfsMountType::kPassphrase)});
}

pellix::Status EcryptfsEncryptor::LockEncryptedSystemDir(const pellix::Context& ctx, const std::string& mount_point) {
  if (auto st = tvdc_->DriveEcryptfsUnmount(ctx, mount_point); !st)
    return pellix::Fail(pellix::Wrap(st.error(), "ecryptfs umount"));
  return pellix::Ok();
}

// --- Lock ----------------------------------------------------------------------------

pellix::Status EcryptfsEncryptor::LockOne(const pellix::Context& ctx, const std::string& path) {
  // Takes the media mounts away first and locks the drive last. Each unmount hands back the step
  // that reverses it, so when a later step fails the rollback restores the mounts already removed.
  auto undo = rollback::NewCollection({rollback::WithName(fmt::format("lock drive ({})", path)), rollback::WithLogger(logger_)});
  auto fail = [&](pellix::Error err) -> pellix::Status {
    logger_->Error("lock drive ({}): {}", path, err);
    (void)undo->Rollback();
    return pellix::Fail(std::move(err));
  };
  if (!IsUsersTrashcanDrive(path)) {
    // Returning directly is enough here, as no undo step has been recorded yet.
    PX_ASSIGN_OR_RETURN(auto ep, EncryptionPath::New(path));
    auto tb = ecryptfs::UnmountThumbnailDir(ctx, *tvdc_, path, ep);
    if (!tb) return fail(tb.error());
    undo->Append(*tb);
    auto str = ecryptfs::UnmountStreamingDir(ctx, *tvdc_, path, ep);
    if (!str) return fail(str.error());
    undo->Append(*str);
  }
  // The last step that can fail, so it needs no undo step of its own.
  if (auto st = tvdc_->DriveEncryptionLock(ctx, path); !st) return fail(pellix::Wrap(st.error(), "lock drive"));
  return pellix::Ok();
}

pellix::Status EcryptfsEncryptor::Lock(const pellix::Context& ctx, const std::vector<LockOption>& opts) {
  // LockEach receives three callbacks: one lists the drives of a pool, one locks a path, one tells
  // whether a path is a snapshot.
  return LockEach(
      opts, [](const std::string& pool) { return GetStoragePoolDrivePaths(pool); },
      [&](const std::string& path) { return LockOne(ctx, path); },
      [](const std::string& path) {
        // A path that can't be parsed counts as no snapshot.
        auto ep = EncryptionPath::New(path);
        return ep && ep->IsSnapshot();
      });
}

// --- Unlock --------------------------------------------------------------------------

pellix::Status EcryptfsEncryptor::UnlockMainDir(const pellix::Context& ctx, const std::string& password,
                                                const std::string& path) {
  // The mode is usable even beside an error: when the migration list is not set yet, the unlock
  // goes on with the mode returned, and any other error stops it.
  auto [mode, err] = mode_mgr_->GetDriveEncryptionMode(path);
  if (err) {
    if (!pellix::Is(*err, kErrMigrationListNotSet)) {
      return pellix::Fail(pellix::Wrap(*err, "get mount mode"));
    }
    logger_->Warn("Migration service is not ready. Proceeding to unlock the drive with mode: {}", mode);
  }
  // For a mode that is neither hybrid nor passphrase the list stays empty, and no mount type is
  // passed on.
  dc::OptionList options;
  if (mode == kModeHybrid) {
    options.push_back(dc::WithMountType(dc::EcryptfsMountType::kHybrid));
  } else if (mode == kModePassphrase) {
    options.push_back(dc::WithMountType(dc::EcryptfsMountType::kPassphrase));
  }
  if (auto st = tvdc_->DriveEncryptionUnlock(ctx, password, path, options); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "unlock drive"));
  }
  return pellix::Ok();
}

pellix::Status EcryptfsEncryptor::UnlockOne(const pellix::Context& ctx, const std::string& password, const std::string& path) {
  // A refused registration returns before anything is mounted and without UnregisterOp; from here
  // on each path has to reach the UnregisterOp at the end.
  PX_TRY(mode_mgr_->RegisterOp(path, kOpUnlock));
  auto undo =
      rollback::NewCollection({rollback::WithName(fmt::format("unlock drive ({})", path)), rollback::WithLogger(logger_)});
  // The steps run in a lambda so that their early returns, also those hidden in the macros, still
  // pass through the rollback and UnregisterOp below.
  auto st = [&]() -> pellix::Status {
    if (auto main = UnlockMainDir(ctx, password, path); !main)
      return pellix::Fail(pellix::Wrap(main.error(), "unlock drive main dir"));
    // Recorded only after the main folder is unlocked, so a failed media mount locks the drive
    // again. Path and context are captured by value because the step runs after this lambda has
    // ended.
    undo->Append([this, ctx, path]() -> pellix::Status {
      if (auto lock = tvdc_->DriveEncryptionLock(ctx, path); !lock) return pellix::Fail(pellix::Wrap(lock.error(), "lock drive"));
      return pellix::Ok();
    });
    if (IsUsersTrashcanDrive(path)) return pellix::Ok();
    PX_ASSIGN_OR_RETURN(auto ep, EncryptionPath::New(path));
    // Must follow the main unlock: the plain thumbnail and streaming folders lie inside the
    // drive's encrypted data.
    auto tb = ecryptfs::MountThumbnailDir(ctx, *tvdc_, path, ep);
    if (!tb) {
      logger_->Error("mount tb dir: {}", tb.error());
      return pellix::Fail(tb.error());
    }
    undo->Append(*tb);
    auto str = ecryptfs::MountStreamingDir(ctx, *tvdc_, path, ep);
    if (!str) {
      logger_->Error("mount str dir: {}", str.error());
      return pellix::Fail(str.error());
    }
    undo->Append(*str);
    // Runs once everything is mounted, and its outcome does not affect the unlock.
    MigrateRecycleAfterUnlock(ctx, path);
    return pellix::Ok();
  }();
  // The rollback comes before UnregisterOp, so the operation stays registered while the mounts are
  // being undone.
  if (!st) {
    logger_->Error("unlock drive ({}): {}", path, st.error());
    (void)undo->Rollback();
  }
  mode_mgr_->UnregisterOp(path);
  return st;
}

pellix::Status EcryptfsEncryptor::UnlockWithRetry(const pellix::Context& ctx, const std::string& password,
                                                  const std::string& path) {
  // Any failure is retried, whatever its cause. Each attempt can start afresh because UnlockOne
  // rolls back its own steps.
  pellix::clock::Backoff backoff({.initial = unlock_retry_.initial,
                                  .max = unlock_retry_.max,
                                  .multiplier = unlock_retry_.multiplier,
                                  .jitter = unlock_retry_.jitter,
                                  .budget = unlock_retry_.budget},
                                 *clock_);
  for (;;) {
    auto st = UnlockOne(ctx, password, path);
    if (st) return st;
    logger_->Warn("unlock drive {}: {}", path, st.error());
    auto wait = backoff.Next();
    // Ends when the backoff offers no further wait or the sleep is cut short; the caller then gets
    // the error of the last attempt.
    if (!wait || !clock_->Sleep(ctx, *wait)) return st;
  }
}

pellix::Status EcryptfsEncryptor::Unlock(const pellix::Context& ctx, const std::string& password,
                                         const std::vector<UnlockOption>& opts) {
  UnlockConfig cfg;
  for (const auto& o : opts) {
    if (o) o(cfg);
  }
  // Closes the progress channel on every return, including the early one when the pool's drives
  // can't be listed, so a reader is not left waiting.
  struct CloseOnReturn {
    UnlockProgressChannel ch;
    ~CloseOnReturn() {
      if (ch) ch->Close();
    }
  } closer{cfg.progress};

  std::vector<std::string> drives = cfg.drive_paths;
  // A pool id replaces the given drive paths; the two lists are not merged.
  if (cfg.storage_pool_id) {
    auto enc = GetStoragePoolEncryptedDrivePaths({*cfg.storage_pool_id});
    if (!enc) return pellix::Fail(pellix::Wrap(enc.error(), "get storage pool encrypted drive paths"));
    drives = std::move(*enc);
  }
  UnlockProgress progress{static_cast<std::int64_t>(drives.size()), 0};
  auto send = [&] {
    if (cfg.progress) (void)cfg.progress->Push(ctx, progress);
  };
  // The first message carries the total with 0 unlocked, before any drive is tried.
  send();
  logger_->Debug("drives to be unlocked: {}", drives);

  std::vector<pellix::Error> drive_errs;
  for (const auto& path : drives) {
    if (auto st = UnlockWithRetry(ctx, password, path); !st) {
      drive_errs.push_back(pellix::Wrapf(st.error(), "unlock drive: {}", path));
      continue;
    }
    // Only successes are counted: with 3 drives and one failure the last message says 2 of 3.
    ++progress.unlocked;
    send();
  }
  std::vector<pellix::Error> snapshot_errs;
  // Snapshots get a single attempt without backoff and don't appear in the progress.
  for (const auto& path : cfg.snapshot_paths) {
    if (auto st = UnlockOne(ctx, password, path); !st)
      snapshot_errs.push_back(pellix::Wrapf(st.error(), "unlock snapshot {}", path));
  }
  // The call fails only when every drive failed. With 1 of 3 failed, or only snapshots failed, the
  // errors are logged and the result is success. The empty test keeps a call without drives, 0
  // errors of 0, from counting as a total failure.
  if (!drives.empty() && drive_errs.size() == drives.size()) {
    return pellix::Failf("unlock drives err: {}", pellix::Join(std::move(drive_errs)));
  }
  if (!drive_errs.empty() || !snapshot_errs.empty()) {
    drive_errs.insert(drive_errs.end(), snapshot_errs.begin(), snapshot_errs.end());
    logger_->Warn("unlock drives and snapshots err: {}", pellix::Join(std::move(drive_errs)));
  }
  return pellix::Ok();
}

}  // namespace tavix::encryption::system
