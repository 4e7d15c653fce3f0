// The pool encryption manager: the one object of the process behind storage-pool
// encryption. It owns the pools' passwords (password.h), their tokens and keys
// (access.h), the lock state of every pool, and the drive lock checks that file and
// snapshot readers run before they touch an encrypted drive (DriveLocker).
//
// Long operations (password set-up, change and removal, drive encryption, decryption and
// error clearing, locking a pool's drives, pool unlock, the migration starts, the
// pool-removed callback, shutdown) run one at a time across all pools under one busy
// flag; a second one fails at once with kErrSystemBusy. A change, a removal and an unlock
// return once their work has been started and keep the flag until their background task
// ends (a change's ends once its drives are encrypted again); a drive request keeps it only until its batch is handed over. How the work ended
// reaches the owner through the notices and events.
//
// A pool counts as unlocked (its encrypted drives may be mounted with the cached
// password) once an unlock succeeded, right after its password was set up, or after a
// restart when its password came back from the cache saved at shutdown.
//
//   PX_ASSIGN_OR_RETURN(auto mgr, storage::New(settings, std::move(deps)));
//   mgr->Init();                              // restores the saved password cache
//   ...                                       // requests
//   mgr->OnShutdown();                        // saves the cache (unless busy)
//
// Passwords, keys and tokens are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivepath/drivepath.h"
#include "internal/encryption/storage/access.h"
#include "internal/encryption/storage/password.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/model/encryption.h"
#include "internal/model/shared_drive.h"
#include "internal/model/group.h"
#include "internal/shareddrive/event/event.h"
#include "pellix/observer/subject/subject.h"
#include "internal/model/tavos_user.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pellix/queue/bounded.h"

namespace tavix::encryption::storage {

// The section "encryption" of the configuration. Only the last three keys have built-in values.
struct Settings {
  TokenSettings token;        // accessToken.expiration, accessToken.privateKey, accessToken.publicKey
  std::string password_dir;   // password.dir: relative folder below each service directory
  std::string kvstore_dir;    // kvstore.dir: the saved password cache's key-value store
  bool cache_enable = false;  // cache.enable: save the cache at shutdown, restore it at start
  // cache.deviceKeyFile: the device key the saved cache is sealed with (made at the first
  // start with the cache on, never rewritten; device_key.h).
  std::string device_key_file;
  // password.m365WaitTimeout: how long a removal waits for the Microsoft 365 backup's
  // decryption before it lets the busy flag go (not positive: the default).
  std::chrono::nanoseconds m365_wait_timeout = kDefaultM365WaitTimeout;
  static constexpr std::chrono::nanoseconds kDefaultM365WaitTimeout = std::chrono::minutes(10);
};

// What the manager asks of the pool-readiness manager and the service-path layout.
class Pools {
 public:
  virtual ~Pools() = default;
  [[nodiscard]] virtual multipool::ProvisionState GetProvisionState(const std::string& pool_id) const = 0;
  // Fails for a pool whose storage was found on the installed drives (read-only).
  [[nodiscard]] virtual pellix::Status CheckPoolNotStorageFound(const std::string& pool_id) const = 0;
  // The pool ids of every service directory, in the layout's order.
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> AllPoolIDs() const = 0;
  // The pool whose service directory holds an absolute path.
  [[nodiscard]] virtual pellix::Result<std::string> PoolOfPath(std::string_view full_path) const = 0;
};

// The pool-readiness manager's states with the process's service-path layout. The
// manager must outlive the answer.
[[nodiscard]] std::shared_ptr<Pools> NewMultipoolPools(std::shared_ptr<const multipool::Manager> readiness);

// One drive of a batch's outcome: its id (storage profile id of a personal drive or of a
// removed user's drive in the system trash, drive id of a shared drive), its path, the
// name the task manager gave it (user name, trash name or shared-drive name) and, for a
// failed drive, the code and details of its failure.
struct BatchDrive {
  std::string id;
  drivepath::PathHelper path;
  std::string name;
  model::EncryptionError error;
};

// The outcome of a batch of drive decryptions or encryptions.
struct BatchResult {
  std::vector<BatchDrive> succeeded;  // personal drives first
  std::vector<BatchDrive> failed;
};

// Blocks until a started batch delivers its single result; nothing when ctx ends first.
// A batch that ends without a result counts every drive it chose as failed.
using BatchWait = std::function<std::optional<BatchResult>(const pellix::Context& ctx)>;

// A started decryption of every protected drive of a pool: the drives it touches (to be
// encrypted again after a password change) and its single result.
struct DecryptionStart {
  std::vector<std::string> personal_profiles;  // storage profile ids of the personal drives
  std::vector<std::string> shared_drives;      // ids of the shared drives
  BatchWait result;
};

// The encryption records of every drive that took part in encryption.
struct DriveEncryptionRecords {
  std::vector<model::PersonalDriveEncryption> personal;
  std::vector<model::SharedDriveEncryption> shared;
};

// The part of the drive encryption task manager the manager uses.
class DriveTasks {
 public:
  virtual ~DriveTasks() = default;
  [[nodiscard]] virtual pellix::Result<DriveEncryptionRecords> GetDriveEncryptions(const pellix::Context& ctx) = 0;
  // Whether the pool has drives that are encrypted or on their way there or back.
  [[nodiscard]] virtual pellix::Result<bool> HasProtectedDrives(const pellix::Context& ctx, const std::string& pool_id) = 0;
  // Whether the pool has plain drives with a recorded encryption error.
  [[nodiscard]] virtual pellix::Result<bool> HasUnencryptedWithErrDrives(const pellix::Context& ctx,
                                                                         const std::string& pool_id) = 0;
  // Starts decrypting every protected drive of the pool with the password.
  [[nodiscard]] virtual pellix::Result<DecryptionStart> DecryptAllDrives(const pellix::Context& ctx, const std::string& pool_id,
                                                                         const std::string& password) = 0;
  // Starts encrypting, respectively decrypting, the named drives with the password.
  [[nodiscard]] virtual pellix::Result<BatchWait> EncryptDrives(const pellix::Context& ctx, const std::string& pool_id,
                                                                const std::string& password,
                                                                const std::vector<std::string>& profiles,
                                                                const std::vector<std::string>& shared_drives) = 0;
  [[nodiscard]] virtual pellix::Result<BatchWait> DecryptDrives(const pellix::Context& ctx, const std::string& pool_id,
                                                                const std::string& password,
                                                                const std::vector<std::string>& profiles,
                                                                const std::vector<std::string>& shared_drives) = 0;
  // Forgets the recorded encryption errors of the named drives.
  [[nodiscard]] virtual pellix::Status ClearDriveErrors(const pellix::Context& ctx, const std::vector<std::string>& profiles,
                                                        const std::vector<std::string>& shared_drives) = 0;
  // Forgets the recorded encryption errors of every drive.
  [[nodiscard]] virtual pellix::Status ClearAllDriveErrors(const pellix::Context& ctx) = 0;
  // The drive's error list: "<drive id>.log" in ".encryption_error_list" of the pool's
  // service directory, whether it exists or not.
  [[nodiscard]] virtual std::string GetDriveEncryptionErrListPath(const std::string& pool_id, const std::string& drive_id) = 0;
};

// The personal and shared drives, each with its usage and its snapshot summary.
class DriveDirectory {
 public:
  virtual ~DriveDirectory() = default;
  // flush_usage: usage measured after pending writes are committed.
  [[nodiscard]] virtual pellix::Result<std::vector<model::PersonalDrive>> PersonalDrives(const pellix::Context& ctx,
                                                                                         bool flush_usage) = 0;
  // NFS-isolated drives included.
  [[nodiscard]] virtual pellix::Result<std::vector<model::SharedDrive>> SharedDrives(const pellix::Context& ctx,
                                                                                     bool flush_usage) = 0;
  // Merges what the identity service knows of the user into it; a failure leaves it as it is.
  [[nodiscard]] virtual pellix::Status MergeIdentity(const pellix::Context& ctx, model::User& user) = 0;
};

// The drive counts of a password change's outcome.
struct KeyUpdateCounts {
  std::int64_t failed = 0;        // changed: drives that could not be encrypted again with the new password
  std::int64_t restored = 0;      // not changed: decrypted drives encrypted again with the unchanged password
  std::int64_t not_restored = 0;  // not changed: decrypted drives that could not be, left plain
};

// What the manager tells the console's clients (realtime notifications).
class Notices {
 public:
  virtual ~Notices() = default;
  // The outcome of a password change, sent once the drives are encrypted again: no error
  // when the password was changed (`counts.failed` drives may have stayed plain), else the
  // reason it was not, with the drives put back.
  virtual void KeyUpdated(const model::TavosUser& user, const std::string& pool_id, const pellix::Status& outcome,
                          const KeyUpdateCounts& counts) = 0;
  // The outcome of a password removal (every resource of the pool decrypted).
  virtual void AllResourcesDecrypted(const model::TavosUser& user, const std::string& pool_id, const pellix::Status& outcome) = 0;
  virtual void UnlockProgress(const std::string& pool_id, std::int64_t total, std::int64_t unlocked) = 0;
  virtual void UnlockCompleted(const std::string& pool_id, bool succeeded) = 0;
  // The end of an encryption or decryption batch ("encrypt" or "decrypt"), to the user.
  virtual void EncryptionCompleted(const model::TavosUser& user, const std::string& pool_id, const std::string& action,
                                   std::int64_t succeeded, std::int64_t failed) = 0;
  // A pool that became ready was locked.
  virtual void StoragePoolLocked(const std::string& pool_id) = 0;
};

// The system events of pool encryption changes. The implementation names the pool from
// its record; it reports nothing when the record cannot be read.
// kEncryptedDrivesLocked names no user (the pool was locked when it became ready).
enum class PoolEvent { kKeyUpdated, kAllDrivesDecrypted, kEncryptedDrivesUnlocked, kEncryptedDrivesLocked };
class Events {
 public:
  virtual ~Events() = default;
  virtual void Report(const pellix::Context& ctx, PoolEvent event, const model::TavosUser& user, const std::string& pool_id) = 0;
};

// The system events of a finished batch ("encrypt" or "decrypt"): one for the drives that
// succeeded, one per drive that failed, chosen by the failure's code. Best effort: what
// cannot be reported is logged.
class DriveEvents {
 public:
  virtual ~DriveEvents() = default;
  virtual void Completed(const pellix::Context& ctx, const model::TavosUser& user, const std::string& action,
                         std::vector<BatchDrive> drives) = 0;
  virtual void Failed(const pellix::Context& ctx, const model::TavosUser& user, const std::string& action,
                      std::vector<BatchDrive> drives) = 0;
};

// SMB access to a drive, switched off while the drives of a pool are locked.
class SambaSwitch {
 public:
  virtual ~SambaSwitch() = default;
  virtual void SetPersonalDrive(const std::string& username, bool enabled) = 0;
  virtual void SetSharedDrive(const std::string& name, bool enabled) = 0;
};

// The Microsoft 365 backup's encrypted data on a pool.
class M365EncryptionHandler {
 public:
  virtual ~M365EncryptionHandler() = default;
  struct Disable {
    bool in_progress = false;                 // a decryption of its data runs
    // Delivers its final outcome once, when in progress.
    std::shared_ptr<pellix::queue::Bounded<pellix::Status>> done;
  };
  [[nodiscard]] virtual pellix::Result<Disable> DisableEncryptionForPool(const pellix::Context& ctx,
                                                                         const std::string& pool_id) = 0;
  [[nodiscard]] virtual pellix::Result<bool> HasPendingEncryptedData(const pellix::Context& ctx, const std::string& pool_id) = 0;
  virtual void ResumePendingMigrationsForPool(const std::string& pool_id) = 0;
};

// The rsync service's owner-id migration, resumed after a pool unlock.
class RsyncUidMigrator {
 public:
  virtual ~RsyncUidMigrator() = default;
  virtual void RunUidMigrationOnce(const pellix::Context& ctx, const std::string& pool_id) = 0;
};

// The encryption-mode migration as the manager uses it: whether a pool's drives still need
// it (a pool that does is locked when it becomes ready) and the two runs it starts.
class Migrations {
 public:
  virtual ~Migrations() = default;
  [[nodiscard]] virtual pellix::Result<bool> IsMigrationCompleted(const std::string& pool_id) = 0;
  [[nodiscard]] virtual pellix::Status MigrateAllDrives(const pellix::Context& ctx, const std::string& pool_id,
                                                        const std::string& password) = 0;
  [[nodiscard]] virtual pellix::Status MigrateSnapshot(const pellix::Context& ctx, const std::string& password,
                                                       const drivepath::PathHelper& snapshot) = 0;
};

// Mounting single drives and snapshots on access, for file, snapshot and snapshot-resource
// readers. None of these takes the busy flag; each may block while the drive mounts.
class DriveLocker {
 public:
  virtual ~DriveLocker() = default;
  // Mounts a locked drive or snapshot with the pool's cached password. Fails with
  // kErrStoragePoolNotReady for a pool that is not provisioned and with kErrStorageLocked
  // when the drive is locked and so is its pool. Does not wait for the mount to show.
  [[nodiscard]] virtual pellix::Status CheckAndUnlockDrive(const pellix::Context& ctx, const drivepath::PathHelper& path) = 0;
  // The same for a drive path (a snapshot of it when it names one: then only the snapshot);
  // waits up to about 10 s for the drive to read as unlocked.
  [[nodiscard]] virtual pellix::Status CheckAndUnlockDriveV2(const pellix::Context& ctx, const tvpath::DrivePath& drive) = 0;
  // Locks a drive or snapshot (before a restore).
  [[nodiscard]] virtual pellix::Status LockDrive(const pellix::Context& ctx, const drivepath::PathHelper& path) = 0;
};

// One pool's lock state: locked when it has a password and is not unlocked.
struct PoolLockInfo {
  std::string storage_pool_id;
  bool locked = false;
};
// Whether a provisioned pool has a password.
struct PoolPasswordInfo {
  std::string storage_pool_id;
  bool set = false;
};

class Manager : public DriveLocker {
 public:
  // Restores the saved password cache (when the cache is enabled); the pools whose
  // passwords all came back count as unlocked. Once, right after New.
  virtual void Init() = 0;
  // Saves the password cache (when enabled). Skipped while a long operation runs, so the
  // pools of an interrupted change start locked.
  virtual void OnShutdown() = 0;
  // Ends the background tasks and waits for them (the destructor does too).
  virtual void Stop() = 0;
  virtual void SetM365EncryptionHandler(std::shared_ptr<M365EncryptionHandler> handler) = 0;
  virtual void SetRsyncUidMigrator(std::shared_ptr<RsyncUidMigrator> migrator) = 0;

  // Authorisation (access.h).
  [[nodiscard]] virtual pellix::Result<std::string> AuthByPassword(const std::string& pool_id, const std::string& password) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> AuthByEncryptionKey(const std::string& pool_id, const std::string& key) = 0;
  [[nodiscard]] virtual pellix::Status VerifyAuth(const std::string& pool_id, const std::string& token) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetEncryptionKey(const std::string& pool_id) = 0;
  [[nodiscard]] virtual pellix::Result<SecretBytes> GetMasterKey(const std::string& pool_id) = 0;
  virtual void TryDeleteEncryptionKey(const std::string& pool_id) = 0;

  // Passwords.
  [[nodiscard]] virtual pellix::Status SetupPassword(const pellix::Context& ctx, const std::string& pool_id,
                                                     const std::string& password) = 0;
  [[nodiscard]] virtual pellix::Result<bool> IsPasswordSet(const pellix::Context& ctx, const std::string& pool_id) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<PoolPasswordInfo>> GetAllPasswordInfo(const pellix::Context& ctx) = 0;
  // Returns once the decryption with the old (cached) password has started.
  [[nodiscard]] virtual pellix::Status UpdatePassword(const pellix::Context& ctx, const model::TavosUser& user,
                                                      const std::string& pool_id, const std::string& new_password) = 0;
  // Returns once the decryption of the pool's drives has started.
  [[nodiscard]] virtual pellix::Status DeletePassword(const pellix::Context& ctx, const model::TavosUser& user,
                                                      const std::string& pool_id) = 0;

  // Lock state.
  // Returns once the unlock of the pool's drives has started.
  [[nodiscard]] virtual pellix::Status UnlockStoragePool(const model::TavosUser& user, const std::string& pool_id) = 0;
  [[nodiscard]] virtual bool IsStoragePoolUnlocked(const std::string& pool_id) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<PoolLockInfo>> GetAllLockInfo(const pellix::Context& ctx) = 0;
  // Locks every encrypted drive of the pool (the pool-ready callback, which retries).
  [[nodiscard]] virtual pellix::Status LockStoragePoolDrives(const std::string& pool_id) = 0;
  // Where the drive's encryption errors are listed (see DriveTasks); empty without a task manager.
  [[nodiscard]] virtual std::string GetDriveEncryptionErrListPath(const std::string& pool_id, const std::string& drive_id) = 0;

  // Drive encryption requests. Each returns once the batch is accepted; its outcome
  // reaches the user through notices and events. Drives are named by storage profile id
  // (personal) and drive id (shared), all on the one pool.
  [[nodiscard]] virtual pellix::Status EncryptDrives(const pellix::Context& ctx, const model::TavosUser& user,
                                                     const std::string& pool_id, const std::vector<std::string>& profile_ids,
                                                     const std::vector<std::string>& shared_drive_ids) = 0;
  [[nodiscard]] virtual pellix::Status DecryptDrives(const pellix::Context& ctx, const model::TavosUser& user,
                                                     const std::string& pool_id, const std::vector<std::string>& profile_ids,
                                                     const std::vector<std::string>& shared_drive_ids) = 0;
  [[nodiscard]] virtual pellix::Status ClearDriveEncryptionErrors(const pellix::Context& ctx, const model::TavosUser& user,
                                                                  const std::string& pool_id,
                                                                  const std::vector<std::string>& profile_ids,
                                                                  const std::vector<std::string>& shared_drive_ids) = 0;
  // Subscribes to the shared-drive changes: a deleted drive may let its pool's password go.
  // The subject must outlive the manager.
  virtual void OnSharedDriveDeleted(pellix::observer::subject::Observable<shareddrive::event::Event>& subject) = 0;

  // Pool life and drive removal (registered with the pool-readiness manager and the user
  // service at start-up; the manager must outlive the callbacks). A pool that becomes ready
  // with a password stays unlocked only when its password is cached and its drives need no
  // mode migration; otherwise its drives are locked, retried with back-off while busy.
  [[nodiscard]] virtual multipool::OnStoragePoolReadyFn OnStoragePoolReady() = 0;
  [[nodiscard]] virtual multipool::OnStoragePoolNotReadyFn OnStoragePoolNotReady() = 0;
  [[nodiscard]] virtual multipool::OnStoragePoolRemovedFn OnStoragePoolRemoved() = 0;
  // The user service's end of a personal-drive deletion: (user name, the drive's storage
  // profile, the drive had no user, the deletion's error or null).
  [[nodiscard]] virtual std::function<pellix::Status(const std::string& username, const model::Policy& profile,
                                                     bool removed_user, const pellix::Error* deletion_error)>
  OnPersonalDriveRemoved() = 0;

  // Encryption-mode migration starts. StartDriveMigration returns once its background
  // task runs; StartDriveSnapshotMigration runs to the end.
  [[nodiscard]] virtual pellix::Status StartDriveMigration() = 0;
  [[nodiscard]] virtual pellix::Status StartDriveSnapshotMigration(const drivepath::PathHelper& snapshot) = 0;
  virtual void SetMigrations(std::shared_ptr<Migrations> migrations) = 0;

  // Queries.
  // Every drive with an encryption record, except plain drives without a recorded error.
  [[nodiscard]] virtual pellix::Result<model::StorageEncryption> GetStorageEncryption(const pellix::Context& ctx,
                                                                                      bool flush_usage) = 0;
  // The entries of drives named by web path (personal drives, removed users' drives in
  // the system trash, shared drives); a path without an entry maps to null.
  [[nodiscard]] virtual pellix::Result<model::StorageEncryptionQueryResult> QueryStorageEncryption(
      const pellix::Context& ctx, const std::map<std::string, drivepath::PathHelper>& paths) = 0;
  // The time an encryption or decryption of the drives takes: 30 s per GiB of usage.
  [[nodiscard]] virtual pellix::Result<std::chrono::nanoseconds> GetEstimationTime(
      const pellix::Context& ctx, const std::vector<std::string>& profile_ids,
      const std::vector<std::string>& shared_drive_ids) = 0;
};

// The collaborators of the manager.
// Required: pools, encryptor, drives, notices, events, drive_events, samba (Check, when the
// manager is made); the others say what their absence means.
struct Deps {
  std::shared_ptr<Pools> pools;
  system::EncryptorPtr encryptor;
  // The drive encryption task manager; absent: password changes and removals fail and
  // set-up asks the encryptor's records for protected drives.
  std::shared_ptr<DriveTasks> drive_tasks;
  std::shared_ptr<DriveDirectory> drives;
  std::shared_ptr<Notices> notices;
  std::shared_ptr<Events> events;
  std::shared_ptr<DriveEvents> drive_events;
  std::shared_ptr<SambaSwitch> samba;
  pellix::logger::LoggerPtr log;  // the topic "encryption"; null: nothing is logged
  // Where the service directories are (tests); the process's layout when empty.
  ServiceDirFunc service_dir;
  // Background tasks; executor::Shared("encryption") when null.
  pellix::executor::Pool* executor = nullptr;
  // The tasks that wait for a started batch of drive runs and report it: a pool apart from
  // the one those runs use, so that waiting batches never hold the workers the runs need;
  // executor::Shared("encryption-waits") when null.
  pellix::executor::Pool* wait_executor = nullptr;
  // Pauses of CheckAndUnlockDriveV2's wait for a mount (100 ms by default; tests).
  std::chrono::milliseconds mount_poll{100};
  // The clock of the retries' back-off (a pool's lock at pool ready, the password removal
  // checks after a drive deletion) and of a removal's wait for Microsoft 365; the system
  // clock when null.
  pellix::clock::Clock* clock = nullptr;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("encryption::storage::Deps",
                                  {PX_MEMBER(pools), PX_MEMBER(encryptor), PX_MEMBER(drives), PX_MEMBER(notices),
                                   PX_MEMBER(events), PX_MEMBER(drive_events), PX_MEMBER(samba)});
  }
};

// Builds the token service and the password manager from the settings; their failures are
// logged and returned.
[[nodiscard]] pellix::Result<std::unique_ptr<Manager>> New(const Settings& settings, Deps deps);

}  // namespace tavix::encryption::storage
