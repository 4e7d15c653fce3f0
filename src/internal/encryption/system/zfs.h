// The drive encryptor of ZFS pools, where every drive is a dataset of its own. A drive is
// encrypted by creating a natively encrypted dataset beside it (keyed with the pool's
// password), copying the drive's data into it, and swapping the two by renaming; the old
// dataset goes to deferred deletion. Decryption does the same with a plain dataset. Each
// step that changes the pool registers an undo step, so a failed run leaves the drive as
// it was, and a run cut short by a restart is found from what it left on the pool and
// undone by the base's recovery.
//
// Before a run the drive is frozen read-only (AddEncryptionLock / AddDecryptionLock);
// locking and unlocking unload and load the dataset's key through the configuration
// service. A drive's phase is read from the pool every time:
//
//   run dataset or temp dataset "encrypting-..."   encrypting
//   run dataset or temp dataset "decrypting-..."   decrypting
//   encrypted and read-only / writable              decrypt-preparing / encrypted
//   plain and read-only / writable                  preparing / decrypted
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/encryption/system/base.h"
#include "internal/encryption/system/progress.h"
#include "internal/encryption/system/utils.h"
#include "internal/encryption/system/zfs_path.h"
#include "pellix/clock/clock.h"
#include "pellix/executor/executor.h"
#include "pkg/rollback/rollback.h"

namespace tavix::encryption::system {

class ZfsEncryptor final : public Base, public std::enable_shared_from_this<ZfsEncryptor> {
 public:
  ZfsEncryptor(pellix::logger::LoggerPtr logger, std::shared_ptr<drive_config::client::Client> tvdc, ModeManagerPtr mode_mgr,
               TimeModelPtr time_model, pellix::clock::Clock& clock = pellix::clock::System());
  // Stops the runs still going and waits for them (each puts its drive back first).
  ~ZfsEncryptor() override;

  pellix::Status AddDecryptionLock(const pellix::Context& ctx, const std::string& drive_path) override;
  pellix::Status AddEncryptionLock(const pellix::Context& ctx, const std::string& drive_path) override;

  pellix::Result<bool> CheckDriveDataFolderLocked(const std::string& data_path) override;
  pellix::Result<bool> CheckIfResourceDriveLocked(const std::string& path, const std::vector<CheckOption>& opts) override;
  pellix::Result<bool> CheckIfResourceDriveLockedV2(const tvpath::DrivePath& drive) override;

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

  void OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& subject) override;
  multipool::OnStoragePoolReadyFn OnStoragePoolReady() override;
  PersonalDriveHook PostPersonalDriveTransferFn() override;
  PersonalDriveHook PostPersonalDriveUpdateFn() override;
  UserDeleteHook PostUserDeleteFn() override;
  SnapshotResourceDeleteHook SnapshotResourceDeleteFn() override;

  // The base's recovery and listings read phases and undo interrupted runs through these.
  Phase GetEncryptionPhase(const std::string& drive_path) override;
  pellix::Status RecoverDrive(const pellix::Context& ctx, const std::string& drive_path, Phase phase) override;

  // The pool set-up of the pool-ready callback, for a pool's service folder.
  // Runs before the pool's recovery; also puts back the drives a restart left swapped out.
  void SetUpPool(const pellix::Context& ctx, const std::string& service_dir, const std::string& pool_id);

 private:
  [[nodiscard]] pellix::Result<ProgressChannel> StartRun(const pellix::Context& ctx, Phase status, const std::string& password,
                                                         const std::string& drive_path);
  void ReturnSwappedOutDrives(const pellix::Context& ctx, const std::string& service_dir);
  [[nodiscard]] pellix::Status CheckPhaseAndRecover(const std::string& drive_path, Phase status);
  // `stop` is the context of the encryptor's background tasks: a run stopped with them
  // ends before its swap, or else finishes it.
  void EncryptDecryptDrive(const pellix::Context& ctx, const pellix::Context& stop, Phase status, const std::string& password,
                           const std::string& drive_path, const ProgressChannel& ch);
  // The steps up to the swap use `until_swap` (the run's context ended also by the
  // encryptor's stop); the swap and what follows use `ctx` and go to their end, so that
  // no rename is cut off in flight.
  [[nodiscard]] pellix::Status RunSteps(const pellix::Context& ctx, const pellix::Context& until_swap, Phase status,
                                        const std::string& password, ZfsEncryptionPath& p, ProgressTracker& tracker,
                                        rollback::Collection& undo);
  [[nodiscard]] pellix::Status CopyDataToEncryptionDriveDir(const pellix::Context& ctx, const ZfsEncryptionPath& p,
                                                            const ScanResult& sizes, ProgressTracker& tracker);
  // Sets `readonly` on the drive's dataset; the undo step sets it back.
  [[nodiscard]] pellix::Result<rollback::Fn> SetReadonly(const pellix::Context& ctx, const ZfsEncryptionPath& p, bool on);
  [[nodiscard]] pellix::Result<rollback::Fn> ForbidAccessToDrive(const pellix::Context& ctx, const ZfsEncryptionPath& p) {
    return SetReadonly(ctx, p, true);
  }
  [[nodiscard]] pellix::Result<rollback::Fn> RestoreAccessToDrive(const pellix::Context& ctx, const ZfsEncryptionPath& p) {
    return SetReadonly(ctx, p, false);
  }
  [[nodiscard]] pellix::Result<bool> IsDataset(const pellix::Context& ctx, const std::string& path);
  // Gives `to` the quota limit of `from`, when `from` has one.
  [[nodiscard]] pellix::Status CarryQuotaOver(const pellix::Context& ctx, const std::string& from, const std::string& to);
  // The temp dataset of a drive, empty when there is none; an unmounted one only when the
  // configuration service knows it as a dataset.
  [[nodiscard]] pellix::Result<std::string> FindTempDrive(const pellix::Context& ctx, const ZfsEncryptionPath& p,
                                                          bool for_recovery);
  // Creates a dataset unless one is there already (the set-up runs on every pool-ready
  // and each run makes its drive's encryption folder).
  [[nodiscard]] pellix::Status EnsureDataset(const pellix::Context& ctx, const std::string& path, const std::string& owner,
                                             const std::string& group);

  [[nodiscard]] pellix::Status LockDrive(const pellix::Context& ctx, const std::string& path);
  [[nodiscard]] pellix::Status UnlockDrive(const pellix::Context& ctx, const std::string& password, const std::string& path);
  [[nodiscard]] pellix::Status UnlockDriveMainDir(const pellix::Context& ctx, const std::string& password,
                                                  const std::string& path);
  [[nodiscard]] pellix::Status ClearThumbnailAndStreaming(const std::string& drive_path);
  [[nodiscard]] pellix::Status ClearPersonalDrive(const std::string& username, const std::string& pool_id, std::string_view what);

  pellix::logger::LoggerPtr logger_;
  std::shared_ptr<drive_config::client::Client> tvdc_;
  ModeManagerPtr mode_mgr_;  // may be null: no operation is registered
  TimeModelPtr time_model_;
  pellix::clock::Clock* clock_;  // how a snapshot's lock check waits between attempts
  std::vector<pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>> subscriptions_;
  pellix::executor::TaskGroup background_;  // the runs
};

}  // namespace tavix::encryption::system
