// What both drive encryptors share: a base class that answers the read-only questions
// (which drives are encrypted, in which state each one is) from the disk, through the
// implementation's own phase recognition, and rolls interrupted runs back after a
// restart; the clearing of a drive's derived media before it is encrypted; the recycle
// bin migration after an unlock; and the factories of the two implementations.
//
//   class EcryptfsEncryptor final : public Base {
//     Phase GetEncryptionPhase(const std::string& drive_path) override;   // from the layout
//     pellix::Status RecoverDrive(const pellix::Context&, const std::string&, Phase) override;
//     ...
//   };
#pragma once

#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/system/progress.h"

namespace tavix::encryption::system {

class Base : public Encryptor {
 public:
  // `snapshot_dir`: the per-pool folder that OnStoragePoolReady makes (eCryptfs); empty
  // makes none.
  explicit Base(pellix::logger::LoggerPtr logger, std::string snapshot_dir = {});

  // Every drive of every pool, of one pool, and the encrypted ones; read afresh each time.
  pellix::Result<std::vector<Encryption>> GetEncryptions() override;
  pellix::Result<std::vector<Encryption>> GetStoragePoolEncryptions(const std::string& pool_id) override;
  pellix::Result<std::vector<std::string>> GetStoragePoolEncryptedDrivePaths(const std::vector<std::string>& pool_ids) override;
  pellix::Result<std::vector<std::string>> GetEncryptedStoragePoolIDs() override;

  // Rolls back each of the pool's drives found in a phase between its end states, one
  // after another; a drive that fails is logged and keeps the status of its phase.
  pellix::Result<std::map<std::string, std::string>> Recover(const pellix::Context& ctx, const std::string& pool_id) override;
  void SetRecycleMgr(std::shared_ptr<recycle::Manager> mgr) override;
  int MaxFilenameLength(const tvpath::DrivePath& drive) override;
  // Makes the snapshot folder (mode 0700) in the ready pool's service directory.
  multipool::OnStoragePoolReadyFn OnStoragePoolReady() override;

  // The implementation's reading of a drive's on-disk state, and its rollback of a run
  // interrupted in `phase`.
  [[nodiscard]] virtual Phase GetEncryptionPhase(const std::string& drive_path) = 0;
  [[nodiscard]] virtual pellix::Status RecoverDrive(const pellix::Context& ctx, const std::string& drive_path, Phase phase) = 0;

 protected:
  // Lets the recycle bin manager bring the unlocked drive's recycle bin up to date
  // (reason "UnlockDrive"); a failure is only logged; nothing without a manager.
  void MigrateRecycleAfterUnlock(const pellix::Context& ctx, const std::string& drive_path);
  // Removes the drive's thumbnail (or streaming) cache folder and that of its snapshots;
  // the first failure is returned as it came.
  [[nodiscard]] pellix::Status ClearThumbnails(const std::string& drive_path);
  [[nodiscard]] pellix::Status ClearStreaming(const std::string& drive_path);
  [[nodiscard]] std::shared_ptr<recycle::Manager> RecycleMgr() const;

  // A lock of what the options name: every drive `list_pool` gives for a named pool, else
  // the drives and snapshots named; each path once, in order, through `lock_one`. A
  // drive's failure fails the lock (with the snapshots' failures joined after it); the
  // snapshots' failures alone are only logged.
  [[nodiscard]] pellix::Status LockEach(
      const std::vector<LockOption>& opts,
      const std::function<pellix::Result<std::vector<std::string>>(const std::string& pool_id)>& list_pool,
      const std::function<pellix::Status(const std::string& path)>& lock_one,
      const std::function<bool(const std::string& path)>& is_snapshot);

  pellix::logger::LoggerPtr logger_base_;

 private:
  [[nodiscard]] std::vector<Encryption> EncryptionsOf(const std::vector<std::string>& drive_paths);

  std::string snapshot_dir_;
  mutable std::mutex mu_;  // guards recycle_mgr_
  std::shared_ptr<recycle::Manager> recycle_mgr_;
};

// The two implementations, made by New. The ZFS one takes the mode manager only for
// the per-drive operation registry.
[[nodiscard]] EncryptorPtr NewEcryptfsEncryptor(pellix::logger::LoggerPtr logger,
                                                std::shared_ptr<drive_config::client::Client> tvdc, ModeManagerPtr mode_mgr,
                                                std::string snapshot_dir, TimeModelPtr time_model);
[[nodiscard]] EncryptorPtr NewZfsEncryptor(pellix::logger::LoggerPtr logger, std::shared_ptr<drive_config::client::Client> tvdc,
                                           ModeManagerPtr mode_mgr, TimeModelPtr time_model);

}  // namespace tavix::encryption::system
