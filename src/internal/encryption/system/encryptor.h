// The drive encryptor: the one component that changes a drive's on-disk form when it is
// encrypted, decrypted, locked or unlocked, and that says whether a drive is locked.
//
// Two implementations, chosen once at start by the pool file-system type: eCryptfs on
// Btrfs pools (a stacked encrypted folder inside the drive) and native dataset encryption
// on ZFS pools. Both answer the read-only questions (which drives are encrypted, in which
// phase each one is) from what lies on disk, every time they are asked; nothing here is
// stored in the database. Privileged work (mounts, locks, snapshots, datasets) goes to
// the configuration service; the encryptor never mounts anything itself.
//
//   auto enc = encryption::system::New(logger, tvdc, mode_mgr, cfg.snapshot_dir);
//   PX_ASSIGN_OR_RETURN(auto progress, enc->EncryptDrive(password, drive_path));
//   while (auto p = progress->Pop(ctx)) Forward(*p);          // read until it is closed
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <vector>

#include "internal/model/group.h"
#include "internal/model/user.h"
#include "internal/shareddrive/event/event.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/clock/clock.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/queue/bounded.h"

namespace tavix::recycle {
class Manager;
}
namespace tavix::drive_config::client {
class Client;
}

namespace tavix::encryption::system {

// The on-disk state of one drive. Decided afresh from the disk each time it is asked.
enum class Phase {
  kUnknown,           // the disk cannot be read
  kPreparing,         // locked for encryption, not started
  kEncrypting,        // started, not finished (its rollback snapshot exists)
  kEncrypted,
  kDecryptPreparing,  // prepared, not started (ZFS only)
  kDecrypting,
  kDecrypted,         // plain data
};

// "unknown", "preparing", "encrypting", "encrypted", "decrypt-preparing", "decrypting",
// "decrypted".
[[nodiscard]] std::string_view PhaseName(Phase p);
// The drive encryption status a phase is reported as (model::kEncryption*): "unknown",
// "encrypting", "encrypting", "encrypted", "decrypting", "decrypting", "unencrypted".
[[nodiscard]] std::string_view StatusOf(Phase p);

// One drive's encryption state as reported to callers.
struct Encryption {
  std::string drive_path;  // the drive folder's full path
  std::string status;      // a model::kEncryption* value
  bool operator==(const Encryption&) const = default;
};

// A progress record of an encryption or decryption run. The run sends zero or more
// records with `is_complete` false and no `err`, then one last record that is either
// complete or carries `err`, then closes its channel.
struct Progress {
  Encryption encryption;             // status "encrypting"/"decrypting" while running
  double progress = 0;               // percent, 0 to 100
  std::chrono::seconds eta{0};       // whole seconds left
  bool is_complete = false;          // only in the record completing a successful run
  std::optional<pellix::Error> err;  // the failure that ended the run
};

// Progress of an unlock of several drives.
struct UnlockProgress {
  std::int64_t total = 0;
  std::int64_t unlocked = 0;
};

// An unbuffered channel: a send waits for a reader (capacity 0), the sender closes it
// when its run ends, and a reader must read until it is closed.
template <typename T>
using Channel = pellix::queue::Bounded<T>;
template <typename T>
using ChannelPtr = std::shared_ptr<Channel<T>>;
using ProgressChannel = ChannelPtr<Progress>;
using UnlockProgressChannel = ChannelPtr<UnlockProgress>;
template <typename T>
[[nodiscard]] ChannelPtr<T> MakeChannel() {
  return std::make_shared<Channel<T>>(0);
}

struct LockConfig {
  std::optional<std::string> storage_pool_id;  // set: every drive of the pool; lists ignored
  std::vector<std::string> drive_paths;
  std::vector<std::string> snapshot_paths;
};
using LockOption = std::function<void(LockConfig&)>;
[[nodiscard]] LockOption WithLockStoragePoolDrives(std::string pool_id);
[[nodiscard]] LockOption WithLockDrives(std::vector<std::string> paths);      // replaces
[[nodiscard]] LockOption WithLockSnapshots(std::vector<std::string> paths);   // appends

struct UnlockConfig {
  std::optional<std::string> storage_pool_id;  // set: every encrypted drive of the pool
  UnlockProgressChannel progress;              // may be empty; closed when Unlock returns
  std::vector<std::string> drive_paths;
  std::vector<std::string> snapshot_paths;     // unlocked even when a pool is given
};
using UnlockOption = std::function<void(UnlockConfig&)>;
[[nodiscard]] UnlockOption WithUnlockStoragePoolDrives(std::string pool_id);
[[nodiscard]] UnlockOption WithUnlockDrives(std::vector<std::string> paths);     // replaces
[[nodiscard]] UnlockOption WithUnlockSnapshots(std::vector<std::string> paths);  // appends
[[nodiscard]] UnlockOption WithUnlockProgress(UnlockProgressChannel ch);

// The file-system view a lock check reads a drive folder's status through; the real
// file system (lstat) when absent. A remote backup job passes its own.
using StatFn = std::function<pellix::Result<struct stat>(const std::string& path)>;
struct CheckConfig {
  StatFn stat;
  // How a snapshot check waits between its attempts; the real clock when null.
  pellix::clock::Clock* clock = nullptr;
};
using CheckOption = std::function<void(CheckConfig&)>;
[[nodiscard]] CheckOption WithCheckStat(StatFn fn);
// The clock must outlive the check.
[[nodiscard]] CheckOption WithCheckClock(pellix::clock::Clock& clock);
// The configuration the options make (empty options are left out).
[[nodiscard]] CheckConfig ApplyCheckOptions(const std::vector<CheckOption>& opts);

// The failure of one copy command while data moves between plain and encrypted form.
// Its text is "copy <src> to <dst>: <output>, err: <cause>"; it unwraps to the cause.
// The failure carries the three texts as its detail (pellix::DetailOf<CopyFailure>).
struct CopyFailure {
  std::string src_path;
  std::string dst_path;
  std::string output;
};
[[nodiscard]] pellix::Error CopyError(const std::string& src, const std::string& dst, const std::string& output,
                                      const pellix::Error& cause);

// Hooks the encryptor hands to the user service and the snapshot resource cleaner.
using PersonalDriveHook =
    std::function<pellix::Status(const std::string& username, const std::string& storage_pool_id, model::Policy profile)>;
using UserDeleteHook = std::function<pellix::Status(model::User user)>;
using SnapshotResourceDeleteHook = std::function<pellix::Status(const std::string& snapshot_path)>;

// What the encryptors need of the encryption-mode manager and its per-drive operation
// center: one running operation per drive, and each drive's encryption mode.
inline constexpr std::string_view kOpEncryption = "encryption";
inline constexpr std::string_view kOpDecryption = "decryption";
inline constexpr std::string_view kOpUnlock = "unlock";
inline constexpr std::string_view kModeHybrid = "hybrid";
inline constexpr std::string_view kModePassphrase = "passphrase";
// A pool whose hybrid list is not loaded yet: its drives answer "hybrid" with this failure.
inline constexpr pellix::Sentinel kErrMigrationListNotSet{"migration list not set yet", pellix::Kind::kUnavailable};
class ModeManager {
 public:
  virtual ~ModeManager() = default;
  // Records `op` as the drive's single running operation; fails when the pool's center
  // is not started, the operation is barred there, or the drive is busy.
  [[nodiscard]] virtual pellix::Status RegisterOp(const std::string& drive_path, std::string_view op) = 0;
  virtual void UnregisterOp(const std::string& drive_path) = 0;
  // "hybrid" or "passphrase"; "hybrid" with a failure while the pool's list is not loaded.
  [[nodiscard]] virtual std::pair<std::string, std::optional<pellix::Error>> GetDriveEncryptionMode(
      const std::string& drive_path) = 0;
  [[nodiscard]] virtual pellix::Status UnsetHybridMode(const std::string& drive_path) = 0;
};
using ModeManagerPtr = std::shared_ptr<ModeManager>;

// The part of the encryptor the download-archive manager receives.
class SystemDirEncryptor {
 public:
  virtual ~SystemDirEncryptor() = default;
  // Mounts `encrypted_dir` on `mount_point` with the password, creating what is missing.
  [[nodiscard]] virtual pellix::Status EnsureEncryptedSystemDir(const pellix::Context& ctx, const std::string& password,
                                                                const std::string& encrypted_dir,
                                                                const std::string& mount_point) = 0;
  [[nodiscard]] virtual pellix::Status LockEncryptedSystemDir(const pellix::Context& ctx,
                                                              const std::string& mount_point) = 0;
};

class Encryptor : public SystemDirEncryptor {
 public:
  // Per-drive operation locks taken before an encryption or decryption run starts.
  [[nodiscard]] virtual pellix::Status AddDecryptionLock(const pellix::Context& ctx, const std::string& drive_path) = 0;
  [[nodiscard]] virtual pellix::Status AddEncryptionLock(const pellix::Context& ctx, const std::string& drive_path) = 0;

  // Lock checks (the package-level functions of lockcheck.h dispatch to these).
  [[nodiscard]] virtual pellix::Result<bool> CheckDriveDataFolderLocked(const std::string& data_path) = 0;
  [[nodiscard]] virtual pellix::Result<bool> CheckIfResourceDriveLocked(const std::string& path,
                                                                        const std::vector<CheckOption>& opts = {}) = 0;
  [[nodiscard]] virtual pellix::Result<bool> CheckIfResourceDriveLockedV2(const tvpath::DrivePath& drive) = 0;
  // Where a drive's lock state is its data folder's mode alone: whether a drive whose
  // data folder ("<drive>/.data") has `mode` reads locked, so that a caller holding that
  // folder open may tell from its descriptor. nullopt where the rule reads more.
  [[nodiscard]] virtual std::optional<bool> LockedByDataFolderMode(mode_t) const { return std::nullopt; }

  // Called by the deferred-deletion cleaner before it removes a deleted drive or
  // snapshot folder (its path prefix).
  [[nodiscard]] virtual pellix::Status CleanupDeletedResource(const pellix::Context& ctx, const std::string& prefix) = 0;

  // Starts a run in the background; its records come on the returned channel.
  [[nodiscard]] virtual pellix::Result<ProgressChannel> DecryptDrive(const pellix::Context& ctx, const std::string& password,
                                                                     const std::string& drive_path) = 0;
  [[nodiscard]] virtual pellix::Result<ProgressChannel> EncryptDrive(const pellix::Context& ctx, const std::string& password,
                                                                     const std::string& drive_path) = 0;

  // Queries, read from the disk (the shared base supplies them).
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> GetEncryptedStoragePoolIDs() = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<Encryption>> GetEncryptions() = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> GetStoragePoolEncryptedDrivePaths(
      const std::vector<std::string>& pool_ids) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<Encryption>> GetStoragePoolEncryptions(const std::string& pool_id) = 0;

  [[nodiscard]] virtual pellix::Status Lock(const pellix::Context& ctx, const std::vector<LockOption>& opts) = 0;
  [[nodiscard]] virtual pellix::Status Unlock(const pellix::Context& ctx, const std::string& password,
                                              const std::vector<UnlockOption>& opts) = 0;

  // The longest file name the drive's file system takes (255; less under eCryptfs).
  [[nodiscard]] virtual int MaxFilenameLength(const tvpath::DrivePath& drive) = 0;

  virtual void OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& subject) = 0;
  [[nodiscard]] virtual multipool::OnStoragePoolReadyFn OnStoragePoolReady() = 0;
  [[nodiscard]] virtual PersonalDriveHook PostPersonalDriveTransferFn() = 0;
  [[nodiscard]] virtual PersonalDriveHook PostPersonalDriveUpdateFn() = 0;
  [[nodiscard]] virtual UserDeleteHook PostUserDeleteFn() = 0;
  [[nodiscard]] virtual SnapshotResourceDeleteHook SnapshotResourceDeleteFn() = 0;

  // Rolls interrupted runs of the pool's drives back; the status of every drive after.
  [[nodiscard]] virtual pellix::Result<std::map<std::string, std::string>> Recover(const pellix::Context& ctx,
                                                                                   const std::string& pool_id) = 0;
  virtual void SetRecycleMgr(std::shared_ptr<recycle::Manager> mgr) = 0;
};
using EncryptorPtr = std::shared_ptr<Encryptor>;

// The encryptor of the system's pool file system ("Btrfs": eCryptfs, "ZFS": native);
// null for any other type. `snapshot_dir` is the per-pool folder of encryption
// snapshots (configuration `encryption.snapshot.dir`); unused on ZFS.
[[nodiscard]] EncryptorPtr New(pellix::logger::LoggerPtr logger, std::shared_ptr<drive_config::client::Client> tvdc,
                               ModeManagerPtr mode_mgr, std::string snapshot_dir);

}  // namespace tavix::encryption::system
