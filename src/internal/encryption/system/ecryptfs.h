// The drive encryptor of Btrfs pools: a drive is encrypted in place with eCryptfs (the
// layout is in ecryptfs_path.h). Runs convert a drive between plain and encrypted form on
// a background task, behind a rollback snapshot and an undo list; locks and unlocks,
// mounts and unmounts go to the configuration service; the hooks remove the mounts of a
// drive, user or snapshot that goes away.
//
// Files: ecryptfs.cpp (construction, start of runs, phase check and recovery),
// ecryptfs_run.cpp (the encryption and decryption runs), ecryptfs_lock.cpp (lock, unlock,
// system folders, lock rules), ecryptfs_hooks.cpp (drive and user hooks, file-name limit).
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/encryption/system/base.h"
#include "internal/encryption/system/ecryptfs_path.h"
#include "internal/encryption/system/progress.h"
#include "internal/encryption/system/utils.h"
#include "pellix/clock/clock.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "pkg/rollback/rollback.h"

namespace tavix::drivepath {
class PathHelper;
}

namespace tavix::encryption::system {

// The file-name limit of a drive on an eCryptfs drive that is not plain.
inline constexpr int kEcryptfsMaxFilenameLength = 143;

// How one drive's unlock is retried.
struct UnlockRetry {
  std::chrono::milliseconds initial{1000};
  double multiplier = 1.5;
  double jitter = 0.5;
  std::chrono::milliseconds max{60'000};
  std::chrono::milliseconds budget{120'000};
};

class EcryptfsEncryptor final : public Base {
 public:
  EcryptfsEncryptor(pellix::logger::LoggerPtr logger, std::shared_ptr<drive_config::client::Client> tvdc, ModeManagerPtr mode_mgr,
                    std::string snapshot_dir, TimeModelPtr time_model);
  ~EcryptfsEncryptor() override;

  // For tests: the unlock retry, the clock it waits on, and the copy command.
  void SetUnlockRetry(UnlockRetry retry, pellix::clock::Clock* clock = nullptr);
  void SetCommandRunner(CommandRunner runner);
  // Waits for the background tasks started so far (runs, snapshot clean-ups).
  void WaitBackground();

  pellix::Status AddDecryptionLock(const pellix::Context& ctx, const std::string& drive_path) override;
  pellix::Status AddEncryptionLock(const pellix::Context& ctx, const std::string& drive_path) override;

  pellix::Result<bool> CheckDriveDataFolderLocked(const std::string& data_path) override;
  pellix::Result<bool> CheckIfResourceDriveLocked(const std::string& path, const std::vector<CheckOption>& opts) override;
  pellix::Result<bool> CheckIfResourceDriveLockedV2(const tvpath::DrivePath& drive) override;
  std::optional<bool> LockedByDataFolderMode(mode_t mode) const override { return ecryptfs::LockedMode(mode); }

  pellix::Status CleanupDeletedResource(const pellix::Context& ctx, const std::string& prefix) override;

  pellix::Result<ProgressChannel> DecryptDrive(const pellix::Context& ctx, const std::string& password,
                                               const std::string& drive_path) override;
  pellix::Result<ProgressChannel> EncryptDrive(const pellix::Context& ctx, const std::string& password,
                                               const std::string& drive_path) override;

  pellix::Status EnsureEncryptedSystemDir(const pellix::Context& ctx, const std::string& password,
                                          const std::string& encrypted_dir, const std::string& mount_point) override;
  pellix::Status LockEncryptedSystemDir(const pellix::Context& ctx, const std::string& mount_point) override;

  pellix::Status Lock(const pellix::Context& ctx, const std::vector<LockOption>& opts) override;
  pellix::Status Unlock(const pellix::Context& ctx, const std::string& password, const std::vector<UnlockOption>& opts) override;

  int MaxFilenameLength(const tvpath::DrivePath& drive) override;

  void OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& subject) override;
  PersonalDriveHook PostPersonalDriveTransferFn() override;
  PersonalDriveHook PostPersonalDriveUpdateFn() override;
  UserDeleteHook PostUserDeleteFn() override;
  SnapshotResourceDeleteHook SnapshotResourceDeleteFn() override;

  Phase GetEncryptionPhase(const std::string& drive_path) override;
  pellix::Status RecoverDrive(const pellix::Context& ctx, const std::string& drive_path, Phase phase) override;

 private:
  struct Run;
  // The hooks' hold on the encryptor: each runs under the shared lock and does nothing
  // once the encryptor is closed; the destructor closes it (waiting for a hook that runs)
  // and takes its subscriber off every subject (which must outlive the encryptor).
  struct HookGate {
    std::shared_mutex mu;
    bool closed = false;
    std::vector<std::pair<pellix::observer::subject::Observable<shareddrive::event::Event>*,
                          pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>>>
        subscriptions;
  };

  // Lock and unlock of one path.
  pellix::Status LockOne(const pellix::Context& ctx, const std::string& path);
  pellix::Status UnlockOne(const pellix::Context& ctx, const std::string& password, const std::string& path);
  pellix::Status UnlockWithRetry(const pellix::Context& ctx, const std::string& password, const std::string& path);
  pellix::Status UnlockMainDir(const pellix::Context& ctx, const std::string& password, const std::string& path);

  // Steps shared by runs and recovery.
  pellix::Status RestoreAccess(const ecryptfs::EncryptionPath& ep, rollback::Collection* undo);
  pellix::Status ForbidAccess(const ecryptfs::EncryptionPath& ep);
  pellix::Status TakeSnapshot(const pellix::Context& ctx, const ecryptfs::EncryptionPath& ep, rollback::Collection& undo);
  pellix::Status RestoreSnapshot(const pellix::Context& ctx, const std::string& snapshot, const std::string& drive);
  pellix::Status DeleteSnapshot(const pellix::Context& ctx, const std::string& snapshot);
  pellix::Status MountPlainView(const pellix::Context& ctx, const std::string& password, const ecryptfs::EncryptionPath& ep,
                                bool encrypting, rollback::Collection& undo);
  void UnmountPlainView(const pellix::Context& ctx, const ecryptfs::EncryptionPath& ep);
  // Unmounts the plain view and deletes its folder; a failed unmount, or a mount still
  // listed afterwards, fails with nothing deleted.
  pellix::Status RemovePlainView(const pellix::Context& ctx, const ecryptfs::EncryptionPath& ep);
  // Fails when the configuration service still lists a mount on `point`.
  pellix::Status CheckUnmounted(const pellix::Context& ctx, const std::string& point);

  pellix::Status CheckPhase(const pellix::Context& ctx, const std::string& drive_path, Phase target);
  void RemoveOldSnapshots(std::vector<ecryptfs::SnapshotDir> snaps);

  pellix::Result<ProgressChannel> StartRun(const pellix::Context& ctx, const std::string& password, const std::string& drive_path,
                                           bool encrypting);
  void RunEncryption(const pellix::Context& ctx, std::shared_ptr<Run> run);
  void RunDecryption(const pellix::Context& ctx, std::shared_ptr<Run> run);
  pellix::Status EncryptSteps(const pellix::Context& ctx, Run& run);
  pellix::Status DecryptSteps(const pellix::Context& ctx, Run& run);
  pellix::Status CopyData(const pellix::Context& ctx, Run& run, bool encrypting);
  pellix::Status EmptyDrive(const ecryptfs::EncryptionPath& ep);
  pellix::Status UnmountDriveDirs(const pellix::Context& ctx, const ecryptfs::EncryptionPath& ep);
  pellix::Status PutCopiedDirs(const ecryptfs::EncryptionPath& ep);
  pellix::Status CleanupEncryptMode(const std::string& drive_path);

  // Hook helpers.
  pellix::Status UnmountDeletedDrive(const pellix::Context& ctx, const std::string& name, bool personal);
  pellix::Status UnmountMediaMounts(const pellix::Context& ctx, const std::string& drive_path);
  pellix::Status LockDriveSnapshotMounts(const pellix::Context& ctx, const drivepath::PathHelper& ph);
  // The same for the drive of a helper still to be built (`kind`: "username", "shared drive name").
  pellix::Status LockDriveSnapshotMountsOf(const pellix::Context& ctx, pellix::Result<drivepath::PathHelper> ph,
                                           std::string_view kind, const std::string& name);
  pellix::Status PersonalDriveDeleted(const pellix::Context& ctx, const std::string& username);
  pellix::Status PersonalDriveDeactivated(const pellix::Context& ctx, const std::string& username);

  pellix::logger::LoggerPtr logger_;
  std::shared_ptr<drive_config::client::Client> tvdc_;
  ModeManagerPtr mode_mgr_;
  TimeModelPtr time_model_;
  UnlockRetry unlock_retry_;
  pellix::clock::Clock* clock_;
  CommandRunner run_command_;
  pellix::executor::TaskGroup background_;
  std::shared_ptr<HookGate> hooks_ = std::make_shared<HookGate>();
};

// The longest file name of a drive: 255 while it holds plain data, 143 in every other
// phase (eCryptfs needs room in the encrypted name). No encryptor needed.
[[nodiscard]] int EcryptfsMaxFilenameLength(const tvpath::DrivePath& drive);
// The same for the pool file system in use: 255 on ZFS.
[[nodiscard]] int MaxFilenameLength(const tvpath::DrivePath& drive);
// A path mapped into the plain view, to retry a rename that failed across devices.
using ecryptfs::CrossDeviceFallbackPathFn;

}  // namespace tavix::encryption::system
