// The hooks of drive encryption and decryption runs: they keep the rest of the system
// away from a drive while its data is rewritten. The pool encryption manager builds one
// hook object per batch it hands to the drive encryption task manager, which calls it
// for every drive of the batch right before the drive's task is queued (PreQueue), first
// thing in the task (PreRun) and last thing in it, whatever the outcome (PostRun).
//
//   PreQueue  SMB share closed (before an encryption of a shared drive also its NFS
//             export), thumbnail and stream generation under the drive cancelled and
//             blocked, a settle pause, the encryptor's encryption or decryption lock.
//   PreRun    the drive's snapshots removed and an enabled snapshot schedule switched
//             off, generation cancelled and blocked again, a settle pause.
//   PostRun   SMB share reopened (the NFS export stays removed), generation unblocked,
//             snapshots taken meanwhile removed and the schedule switched on again when
//             PreRun switched it off and nobody has since.
//
// Nothing is reported to the caller: every failure is logged and the next step runs.
// Personal drives are handled by their owner's user name, shared drives by their name;
// other drives (a removed user's drive in the system trash) get no share and no snapshot
// handling. PreRun and PostRun of a batch come one drive after the other (the task queue
// runs one task at a time); PreQueue calls may come meanwhile and touch no PreRun state.
//
//   auto factory = [deps](bool encrypt) { return encrypt ? hooks::NewEncryptHook(deps) : hooks::NewDecryptHook(deps); };
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/drivegate/drivegate.h"
#include "internal/encryption/drive/manager.h"
#include "internal/model/snapshot.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::userservice {
class UserService;
}
namespace tavix::shareddrive {
class Connections;
}
namespace tavix::snapshot {
class Manager;
}

namespace tavix::encryption::hooks {

// SMB access of personal drives, by the owner's user name (the user service).
class PersonalDriveShares {
 public:
  virtual ~PersonalDriveShares() = default;
  [[nodiscard]] virtual pellix::Status EnableSambaConnection(const std::string& username) = 0;
  [[nodiscard]] virtual pellix::Status DisableSambaConnection(const std::string& username) = 0;
};

// SMB shares and NFS exports of shared drives, by the drive's name.
class SharedDriveShares {
 public:
  virtual ~SharedDriveShares() = default;
  [[nodiscard]] virtual pellix::Status EnableSambaConnection(const pellix::Context& ctx, const std::string& name) = 0;
  [[nodiscard]] virtual pellix::Status DisableSambaConnection(const pellix::Context& ctx, const std::string& name) = 0;
  [[nodiscard]] virtual pellix::Status DisableNFSConnection(const pellix::Context& ctx, const std::string& name) = 0;
};

// One drive's snapshots and snapshot setting. GetSnapshotSetting fails with the
// snapshot package's not-found error (snapshot::errors::kErrNotFound) when the drive
// has no setting.
class SnapshotDrive {
 public:
  virtual ~SnapshotDrive() = default;
  // Every snapshot of the drive, forced.
  [[nodiscard]] virtual pellix::Status DeleteSnapshots(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<model::SnapshotSetting> GetSnapshotSetting(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Status UpsertSnapshotSetting(const pellix::Context& ctx,
                                                             const model::SnapshotSetting& setting) = 0;
};
using SnapshotDrivePtr = std::shared_ptr<SnapshotDrive>;

// The snapshot manager's controllers of the drive a snapshot path helper names (the
// drive's snapshot root); it refuses helpers of other locations.
class SnapshotControllers {
 public:
  virtual ~SnapshotControllers() = default;
  [[nodiscard]] virtual pellix::Result<SnapshotDrivePtr> DriveController(const drivepath::PathHelper& ph) = 0;
  [[nodiscard]] virtual pellix::Result<SnapshotDrivePtr> DriveSettingController(const drivepath::PathHelper& ph) = 0;
};

// The encryptor's per-drive locks, by the drive's full path.
class EncryptionLocks {
 public:
  virtual ~EncryptionLocks() = default;
  [[nodiscard]] virtual pellix::Status AddEncryptionLock(const pellix::Context& ctx, const std::string& drive_path) = 0;
  [[nodiscard]] virtual pellix::Status AddDecryptionLock(const pellix::Context& ctx, const std::string& drive_path) = 0;
};

inline constexpr std::chrono::milliseconds kSettlePause{100};

// Required: personal_drives, shared_drives, snapshots, thumbnails, streaming, encryptor
// (Check, when a hook is made): each is a step every drive of a batch goes through.
struct Deps {
  pellix::logger::LoggerPtr log;  // the pool encryption manager's ("encryption"); null: nothing is logged
  std::shared_ptr<PersonalDriveShares> personal_drives;
  std::shared_ptr<SharedDriveShares> shared_drives;
  std::shared_ptr<SnapshotControllers> snapshots;
  std::shared_ptr<drivegate::Blocker> thumbnails;  // thumbnail::Manager
  std::shared_ptr<drivegate::Blocker> streaming;   // streaming::Manager
  std::shared_ptr<EncryptionLocks> encryptor;
  // The pause after generation was cancelled, so that what was cancelled lets go of
  // the drive; waited on the calling task. Absent: a sleep of kSettlePause (a test seam).
  std::function<void()> settle;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("encryption::hooks::Deps",
                                  {PX_MEMBER(personal_drives), PX_MEMBER(shared_drives), PX_MEMBER(snapshots),
                                   PX_MEMBER(thumbnails), PX_MEMBER(streaming), PX_MEMBER(encryptor)});
  }
};

// One object per batch, for all of its drives.
[[nodiscard]] drive::HookPtr NewEncryptHook(const Deps& deps);
[[nodiscard]] drive::HookPtr NewDecryptHook(const Deps& deps);

// The seams over the system's managers, for the start-up wiring. The snapshot seam
// holds the manager weakly: a controller asked for after its teardown is refused.
[[nodiscard]] std::shared_ptr<EncryptionLocks> EncryptorLocks(system::EncryptorPtr encryptor);
[[nodiscard]] std::shared_ptr<PersonalDriveShares> UserServiceShares(std::shared_ptr<userservice::UserService> users);
[[nodiscard]] std::shared_ptr<SharedDriveShares> SharedDriveConnections(std::shared_ptr<shareddrive::Connections> connections);
[[nodiscard]] std::shared_ptr<SnapshotControllers> SnapshotManagerControllers(std::weak_ptr<snapshot::Manager> mgr);

}  // namespace tavix::encryption::hooks
