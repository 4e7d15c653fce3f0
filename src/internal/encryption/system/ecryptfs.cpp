// Construction of the eCryptfs encryptor, the steps that runs and recovery share, the
// phase check that guards the start of a run, and the repair of one drive.
#include "internal/encryption/system/ecryptfs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/encryption/system/ecryptfs_fsops.h"
#include "internal/encryption/system/utils.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::encryption::system {
namespace dc = drive_config::client;
using ecryptfs::EncryptionPath;

EcryptfsEncryptor::EcryptfsEncryptor(pellix::logger::LoggerPtr logger, std::shared_ptr<dc::Client> tvdc, ModeManagerPtr mode_mgr,
                                     std::string snapshot_dir, TimeModelPtr time_model)
    : Base(logger, std::move(snapshot_dir)),
      logger_(logger ? logger : pellix::logger::Discard()),
      tvdc_(std::move(tvdc)),
      mode_mgr_(std::move(mode_mgr)),
      time_model_(time_model ? std::move(time_model) : std::make_shared<TimeModel>()),
      clock_(&pellix::clock::System()),
      run_command_(RunPrivileged),
      background_(pellix::executor::Shared("encryption")) {}

EncryptorPtr NewEcryptfsEncryptor(pellix::logger::LoggerPtr logger, std::shared_ptr<dc::Client> tvdc, ModeManagerPtr mode_mgr,
                                  std::string snapshot_dir, TimeModelPtr time_model) {
  return std::make_shared<EcryptfsEncryptor>(std::move(logger), std::move(tvdc), std::move(mode_mgr), std::move(snapshot_dir),
                                             std::move(time_model));
}

EcryptfsEncryptor::~EcryptfsEncryptor() {
  decltype(hooks_->subscriptions) subscriptions;
  {
    std::unique_lock lock(hooks_->mu);
    hooks_->closed = true;
    subscriptions.swap(hooks_->subscriptions);
  }
  for (auto& [subject, subscriber] : subscriptions) subject->Unregister(subscriber);
  background_.Stop();
}

void EcryptfsEncryptor::SetUnlockRetry(UnlockRetry retry, pellix::clock::Clock* clock) {
  unlock_retry_ = retry;
  if (clock != nullptr) clock_ = clock;
}

void EcryptfsEncryptor::SetCommandRunner(CommandRunner runner) { run_command_ = std::move(runner); }

void EcryptfsEncryptor::WaitBackground() { background_.Wait(); }

Phase EcryptfsEncryptor::GetEncryptionPhase(const std::string& drive_path) { return ecryptfs::GetEncryptionPhase(drive_path); }

// --- Steps shared by runs and recovery -------------------------------------------------

pellix::Status EcryptfsEncryptor::RestoreAccess(const EncryptionPath& ep, rollback::Collection* undo) {
  std::vector<std::string> done;
  for (const auto& d : ep.DriveSubDirs()) {
    if (auto st = ecryptfs::Chmod(d.full_path, d.mode); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "restore access to {}", d.full_path));
    }
    done.push_back(d.full_path);
  }
  if (undo != nullptr) {
    undo->Append([done]() -> pellix::Status {
      std::vector<pellix::Error> errs;
      for (auto it = done.rbegin(); it != done.rend(); ++it) {
        if (auto st = ecryptfs::Chmod(*it, 0); !st) errs.push_back(pellix::Wrapf(st.error(), "add lock to {}", *it));
      }
      if (!errs.empty()) return pellix::Fail(pellix::Join(std::move(errs)));
      return pellix::Ok();
    });
  }
  return pellix::Ok();
}

pellix::Status EcryptfsEncryptor::ForbidAccess(const EncryptionPath& ep) {
  for (const auto& d : ep.DriveSubDirs()) {
    // A drive that never had an upload has no uploads folder yet; every drive holds one,
    // so it is made (locked from the start) rather than failing the lock.
    if (d.full_path.ends_with("/" + std::string(ecryptfs::kUploadsDir)) && ::mkdir(d.full_path.c_str(), 0) != 0 && errno != EEXIST) {
      return pellix::Fail(pellix::Errorf("make {}: {}", d.full_path, std::strerror(errno)));
    }
    if (auto st = ecryptfs::Chmod(d.full_path, 0); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "add lock to {}", d.full_path));
  }
  return pellix::Ok();
}

pellix::Status EcryptfsEncryptor::RestoreSnapshot(const pellix::Context& ctx, const std::string& snapshot,
                                                  const std::string& drive) {
  if (auto st = tvdc_->DriveSnapshotRestore(ctx, snapshot, drive, {dc::WithDeferredDeletion()}); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "restore snapshot {} to {}", snapshot, drive));
  }
  return pellix::Ok();
}

pellix::Status EcryptfsEncryptor::DeleteSnapshot(const pellix::Context& ctx, const std::string& snapshot) {
  if (auto st = tvdc_->DriveSnapshotDelete(ctx, snapshot, {dc::WithDeferredDeletion()}); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "delete encryption snapshot {} err", snapshot));
  }
  return pellix::Ok();
}

pellix::Status EcryptfsEncryptor::TakeSnapshot(const pellix::Context& ctx, const EncryptionPath& ep, rollback::Collection& undo) {
  const std::string dir = ep.SnapshotDir();
  const std::string sp = ep.SnapshotPath();
  if (auto st = MakeDirs(dir, 0700); !st) return pellix::Fail(pellix::Wrapf(st.error(), "ensure snapshot dir {}", dir));
  const std::string name = std::filesystem::path(sp).filename().string();
  if (auto st = tvdc_->DriveSnapshotTake(ctx, ep.DrivePath(), name, {dc::WithCustomDestination(sp)}); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "take snapshot of {} to {}", ep.DrivePath(), sp));
  }
  undo.Append([this, ctx, sp, drive = ep.DrivePath()]() -> pellix::Status {
    PX_TRY(RestoreSnapshot(ctx, sp, drive));
    return DeleteSnapshot(ctx, sp);
  });
  return pellix::Ok();
}

pellix::Status EcryptfsEncryptor::MountPlainView(const pellix::Context& ctx, const std::string& password,
                                                 const EncryptionPath& ep, bool encrypting, rollback::Collection& undo) {
  const std::string cipher = encrypting ? ep.EncryptedPath() : ep.SnapshotEncryptedPath();
  const auto type = encrypting ? dc::EcryptfsMountType::kPassphrase : dc::EcryptfsMountType::kHybrid;
  const std::string point = ep.UnencryptedPath();
  if (auto st = tvdc_->DriveEcryptfsMount(ctx, password, cipher, point, {dc::WithMountType(type)}); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "mount {} to {}", cipher, point));
  }
  undo.Append([this, ctx, point]() -> pellix::Status {
    if (auto st = tvdc_->DriveEcryptfsUnmount(ctx, point); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "unmount {}", point));
    return pellix::Ok();
  });
  return pellix::Ok();
}

void EcryptfsEncryptor::UnmountPlainView(const pellix::Context& ctx, const EncryptionPath& ep) {
  if (auto st = tvdc_->DriveEcryptfsUnmount(ctx, ep.UnencryptedPath()); !st) {
    logger_->Warn("unmount unencrypted dir {}: {}", ep.UnencryptedPath(), st.error());
  }
}

pellix::Status EcryptfsEncryptor::CheckUnmounted(const pellix::Context& ctx, const std::string& point) {
  auto mounts = tvdc_->DriveEcryptfsMountFind(ctx);
  if (!mounts) return pellix::Fail(pellix::Wrap(mounts.error(), "find mount"));
  for (const auto& m : *mounts) {
    if (m.target == point) return pellix::Failf("{} is still mounted", point);
  }
  return pellix::Ok();
}

// While mounted, the plain view is a live view of cipher text that must survive (during a
// decryption, that of the rollback snapshot): it is deleted only once surely unmounted.
pellix::Status EcryptfsEncryptor::RemovePlainView(const pellix::Context& ctx, const EncryptionPath& ep) {
  const std::string point = ep.UnencryptedPath();
  if (auto st = tvdc_->DriveEcryptfsUnmount(ctx, point); !st) {
    logger_->Warn("unmount unencrypted dir {}: {}", point, st.error());
    return pellix::Fail(pellix::Wrapf(st.error(), "unmount {}", point));
  }
  PX_TRY(CheckUnmounted(ctx, point));
  if (auto st = ecryptfs::RemoveAll(point); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "remove unencrypted dir {}", point));
  }
  return pellix::Ok();
}

// --- Phase check and repair ------------------------------------------------------------

pellix::Status EcryptfsEncryptor::CheckPhase(const pellix::Context& ctx, const std::string& drive_path, Phase target) {
  const Phase phase = GetEncryptionPhase(drive_path);
  Phase required;
  if (target == Phase::kDecrypting) {
    required = Phase::kEncrypted;
  } else if (target == Phase::kEncrypting) {
    required = Phase::kPreparing;
  } else {
    return pellix::Ok();
  }
  if (phase == required) return pellix::Ok();
  auto err = pellix::Errorf("invalid phase: {}, expected: {}", PhaseName(phase), PhaseName(required));
  if (auto st = RecoverDrive(ctx, drive_path, phase); !st) logger_->Warn("recover drive {}: {}", drive_path, st.error());
  return pellix::Fail(std::move(err));
}

pellix::Status EcryptfsEncryptor::RecoverDrive(const pellix::Context& ctx, const std::string& drive_path, Phase phase) {
  PX_ASSIGN_OR_RETURN(auto ep, EncryptionPath::New(drive_path));
  if (phase == Phase::kPreparing) {
    if (auto st = RestoreAccess(ep, nullptr); !st)
      logger_->Warn("recover: restore access to drive {}: {}", drive_path, st.error());
  }
  if (phase == Phase::kEncrypting) {
    if (auto st = RemovePlainView(ctx, ep); !st) {
      logger_->Warn("recover: remove unencrypted dir of drive {}: {}", drive_path, st.error());
    }
  }
  auto snaps = ep.ExistingSnapshots();
  if (!snaps) return pellix::Fail(pellix::Wrap(snaps.error(), "get existing snapshots"));
  if (snaps->size() >= 2) {
    if (auto st = background_.Go([this, snaps = *snaps](const pellix::Context&) { RemoveOldSnapshots(snaps); }); !st) {
      logger_->Warn("remove old snapshots err: {}", st.error());
    }
  }
  if (snaps->empty()) return pellix::Ok();
  const std::string newest = snaps->front().path;
  PX_TRY(RestoreSnapshot(ctx, newest, drive_path));
  return DeleteSnapshot(ctx, newest);
}

void EcryptfsEncryptor::RemoveOldSnapshots(std::vector<ecryptfs::SnapshotDir> snaps) {
  if (snaps.size() < 2) return;
  std::vector<pellix::Error> errs;
  const auto ctx = background_.context();
  for (std::size_t i = snaps.size() - 1; i >= 1; --i) {
    if (auto st = DeleteSnapshot(ctx, snaps[i].path); !st) errs.push_back(st.error());
  }
  if (!errs.empty()) logger_->Warn("remove old snapshots err: {}", pellix::Join(std::move(errs)));
}

}  // namespace tavix::encryption::system
