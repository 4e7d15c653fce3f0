// The encrypted drive migrator: moves drives, system trashes and drive snapshots that are
// still in the older "hybrid" encryption mode to "passphrase" mode, and answers what is
// left to migrate and how the last runs ended.
//
// A drive's data is never rewritten in place. The migrator takes two snapshots of it: a
// read-only validation snapshot, mounted with the SYSTEM view, and a writable recovery
// snapshot, mounted with the PASSPHRASE view. Every file the SYSTEM view can read is
// copied, CRC-verified (copy.h), over its counterpart in the PASSPHRASE view; only when
// every file is verified does the recovery snapshot replace the drive, and only then is
// the drive taken off the pool's hybrid list. Any failure before that unmounts and
// removes what the run made and leaves the drive as it was.
//
//   auto m = migration::NewEncryptedDriveMigrator(db, tvdc, encryptor, modes, notifier, log);
//   pools->AddOnStoragePoolReadyCallback({m->OnStoragePoolReady()});
//   PX_TRY(m->MigrateAllDrives(ctx, pool_id, password));   // per-drive failures are recorded
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <shared_mutex>
#include <vector>

#include "internal/cron/spec_scheduler.h"
#include "internal/drivepath/drivepath.h"
#include "internal/encryption/migration/copy.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/model/encryption.h"
#include "internal/shareddrive/event/event.h"
#include "internal/storage/multipool/multipool.h"
#include "pellix/observer/subject/subject.h"
#include "internal/model/group.h"
#include "internal/model/shared_drive.h"
#include "pkg/rollback/rollback.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::encryption::migration {

using model::Uuid;

inline constexpr std::string_view kMigrationSnapshotDir = ".migration_snapshot";
inline constexpr std::string_view kLegacyBackupRelease = "1.16.13";

// Whether a drive is the one being migrated now; the shared-drive manager and the user
// service refuse changes to it meanwhile.
class StatusManager {
 public:
  virtual ~StatusManager() = default;
  [[nodiscard]] virtual bool IsPersonalDriveMigrating(const Uuid& storage_profile_id) const = 0;
  [[nodiscard]] virtual bool IsSharedDriveMigrating(const Uuid& shared_drive_id) const = 0;
};

// The realtime notifications of a migration (started, progress in percent, finished with
// an error code, empty on success, and the space the drive needs).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Started(bool personal, const Uuid& id) = 0;
  virtual void Progress(bool personal, const Uuid& id, double percent) = 0;
  virtual void Finished(bool personal, const Uuid& id, const std::string& code, std::int64_t required_space) = 0;
};
using NotifierPtr = std::shared_ptr<Notifier>;

struct NeedMigrationDrives {
  std::vector<Uuid> personal;  // storage profile ids
  std::vector<Uuid> shared;
};

struct SnapshotMigration {
  bool need_migration = false;
  bool migrating = false;
  bool operator==(const SnapshotMigration&) const = default;
};

// Runs before each file of a migration is copied (destination path); a failure fails
// the migration there. Tests use it to interrupt a run part-way.
using FileHook = std::function<pellix::Status(const std::string& dst)>;

class EncryptedDriveMigrator : public StatusManager {
 public:
  EncryptedDriveMigrator(std::shared_ptr<pellix::database::Service> db,
                         std::shared_ptr<drive_config::client::Client> tvdc,
                         std::shared_ptr<system::Encryptor> encryptor, mode::ManagerPtr modes, NotifierPtr notifier,
                         pellix::logger::LoggerPtr logger);
  ~EncryptedDriveMigrator() override;
  EncryptedDriveMigrator(const EncryptedDriveMigrator&) = delete;
  // Ends the pool and shared-drive callbacks, the background tasks and the schedule;
  // nothing of the migrator runs afterwards. The destructor does too; idempotent.
  void Stop();
  EncryptedDriveMigrator& operator=(const EncryptedDriveMigrator&) = delete;

  // Pool-ready: the migration folders, the pool's mode list and the start of its
  // operation center (barring migrations when only the list could not be written for
  // lack of space); then the removal of legacy backups. Returns the set-up's outcome
  // (logged either way).
  pellix::Status PreparePool(const pellix::Context& ctx, const std::string& pool_id);
  // Removes the legacy migration backups of the pool (what lies in
  // ".migration_snapshot/1.16.13"); failures are logged.
  void RemoveLegacyBackups(const pellix::Context& ctx, const std::string& pool_id);
  void OnStoragePoolRemoved(const std::string& pool_id);
  // The callbacks the pool-readiness manager takes: the set-up on the caller's thread,
  // then the legacy backup removal on a task of the shared "encryption" pool. Callbacks
  // and events that arrive once the migrator is going do nothing; its destructor cancels
  // and joins the tasks.
  [[nodiscard]] multipool::OnStoragePoolReadyFn OnStoragePoolReady();
  [[nodiscard]] multipool::OnStoragePoolRemovedFn OnStoragePoolRemovedFn();
  // Subscribes to the shared-drive events: a deleted drive's hybrid mark is cleared. The
  // subject must outlive the migrator, which unregisters when it goes.
  void OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& subject);

  // User-service and shared-drive hooks: they clear a deleted or transferred drive's
  // hybrid mark. Failures are logged, never returned.
  void PostSystemTrashDelete(const model::Policy& profile);
  void PostPersonalDriveTransfer(const model::Policy& profile);
  void PostPersonalDriveUpdate(const model::Policy& profile);
  void OnSharedDriveDeleted(const model::SharedDrive& drive);

  // Queries.
  [[nodiscard]] pellix::Result<NeedMigrationDrives> GetNeedMigrationDrives();
  [[nodiscard]] pellix::Result<NeedMigrationDrives> GetStoragePoolNeedMigrationDrives(const std::string& pool_id);
  [[nodiscard]] pellix::Result<model::DriveMigrationSummary> GetDriveMigrationSummary(const pellix::Context& ctx);
  [[nodiscard]] bool IsPersonalDriveMigrating(const Uuid& storage_profile_id) const override;
  [[nodiscard]] bool IsSharedDriveMigrating(const Uuid& shared_drive_id) const override;
  [[nodiscard]] pellix::Result<SnapshotMigration> GetPersonalDriveSnapshotMigration(const Uuid& storage_profile_id,
                                                                                    const Uuid& snapshot_id);
  [[nodiscard]] pellix::Result<SnapshotMigration> GetSharedDriveSnapshotMigration(const Uuid& shared_drive_id,
                                                                                  const Uuid& snapshot_id);
  [[nodiscard]] pellix::Result<std::chrono::seconds> GetDriveMigrationEstimationTime(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::chrono::seconds> GetSnapshotMigrationEstimationTime(const pellix::Context& ctx,
                                                                                        const std::string& path);

  // Migrations.
  // Every pending drive of the pool, one after the other. Fails only when the run cannot
  // start (another run holds the migrator, the pending drives cannot be read); a drive
  // that fails gets a failure row and a finished notification with its code.
  [[nodiscard]] pellix::Status MigrateAllDrives(const pellix::Context& ctx, const std::string& pool_id,
                                                const std::string& password);
  [[nodiscard]] pellix::Status MigrateSnapshot(const pellix::Context& ctx, const std::string& password,
                                               const drivepath::PathHelper& snapshot);
  // After a migrated snapshot was restored onto its drive: the drive is locked and taken
  // off the hybrid list. The caller unlocks it.
  void UpdateDriveModeAfterMigrationRestoration(const pellix::Context& ctx, const drivepath::PathHelper& drive);

  // The nightly job: `fn` (the start of every pool's migration) runs at 00:04 local time
  // while the schedule row is enabled, until a run succeeds. SetupCronjobFn reads the row
  // once (failures are logged); ScheduleDriveMigration enables the row and the job.
  void SetupCronjobFn(std::function<pellix::Status()> fn);
  [[nodiscard]] pellix::Status ScheduleDriveMigration(const pellix::Context& ctx);
  // Whether the job is scheduled now, and one run of its body (what the scheduler runs).
  [[nodiscard]] bool CronjobScheduled() const;
  void RunCronjob();

  void SetFileHook(FileHook hook) { file_hook_ = std::move(hook); }
  // Waits for the legacy backup removals queued so far.
  void WaitForBackgroundTasks() { tasks_.Wait(); }

  // "10 seconds per GiB of used space", in whole seconds.
  [[nodiscard]] static std::chrono::seconds EstimateFromUsage(std::int64_t bytes);

 private:
  struct Progress;
  [[nodiscard]] bool IsSnapshotMigrating(const Uuid& snapshot) const;
  pellix::Status Migrate(const pellix::Context& ctx, const std::string& password, const drivepath::PathHelper& target);
  pellix::Status MigrateDrive(const pellix::Context& ctx, const mode::Entity& entity, const std::string& password,
                              const std::string& drive);
  pellix::Status MigrateDriveSnapshot(const pellix::Context& ctx, const mode::Entity& entity,
                                      const std::string& password, const std::string& snapshot);
  // Mounts the source's SYSTEM view and the recovery snapshot's PASSPHRASE view, copies
  // the files across and unmounts both (the unmounts are also left in `undo`).
  pellix::Status MigrateViews(const pellix::Context& ctx, const mode::Entity& entity, const std::string& password,
                              const std::string& src, const std::string& recovery, rollback::Collection& undo);
  pellix::Status MigrateFiles(const pellix::Context& ctx, const mode::Entity& entity, const std::string& src,
                              const std::string& dst);
  pellix::Result<rollback::Fn> TakeValidationOrRecoverySnapshot(const pellix::Context& ctx, const std::string& drive,
                                                                const std::string& dest, bool writable);
  pellix::Result<rollback::Fn> MountSnapshot(const pellix::Context& ctx, const std::string& password,
                                             const std::string& encrypted_dir,
                                             drive_config::client::EcryptfsMountType type,
                                             const std::string& mount_point);
  pellix::Status SaveMigration(const mode::Entity& entity);
  void SaveFailedMigration(const pellix::Context& ctx, bool personal, const std::string& code, const Uuid& id);
  void SendFinished(const pellix::Context& ctx, bool personal, std::string code, const drivepath::PathHelper& target,
                    const Uuid& id);
  pellix::Result<std::int64_t> Usage(const pellix::Context& ctx, const std::string& path);
  struct HelperMaps {
    std::map<Uuid, drivepath::PathHelper> personal;
    std::map<Uuid, drivepath::PathHelper> shared;
  };
  pellix::Result<HelperMaps> GetPathHelperMaps(const pellix::Context& ctx, const NeedMigrationDrives& drives);
  template <typename Record>
  pellix::Result<std::map<Uuid, Record>> LatestFailures(const pellix::Context& ctx, std::string_view table,
                                                        std::string_view column);

  std::shared_ptr<pellix::database::Service> db_;
  std::shared_ptr<drive_config::client::Client> tvdc_;
  std::shared_ptr<system::Encryptor> encryptor_;
  mode::ManagerPtr modes_;
  NotifierPtr notifier_;
  pellix::logger::LoggerPtr logger_;
  FileHook file_hook_;

  pellix::Status AddCronjobLocked();

  // Closed by the destructor (which waits for a callback running now); the pool and
  // shared-drive callbacks hold it open while they run.
  struct Gate {
    std::shared_mutex mu;
    bool closed = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  pellix::observer::subject::Observable<shareddrive::event::Event>* drive_events_ = nullptr;
  pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> drive_subscriber_;
  pellix::executor::TaskGroup tasks_{pellix::executor::Shared("encryption")};  // legacy backup removals

  // The schedule: the job is added to the scheduler once; `cron_active_` says whether
  // it is scheduled (a successful run unschedules it, ScheduleDriveMigration again).
  mutable std::mutex cron_mu_;
  std::function<pellix::Status()> cronjob_fn_;
  std::unique_ptr<cron::SpecScheduler> cronjob_;
  std::optional<int> cronjob_entry_;
  bool cron_active_ = false;

  std::atomic<bool> is_drive_migrating_{false};
  // Ids held as text behind a mutex: there is no lock-free atomic of a UUID's size.
  mutable std::mutex ids_mu_;
  Uuid personal_drive_migrating_{};
  Uuid shared_drive_migrating_{};
  Uuid snapshot_migrating_{};
};

[[nodiscard]] std::shared_ptr<EncryptedDriveMigrator> NewEncryptedDriveMigrator(
    std::shared_ptr<pellix::database::Service> db, std::shared_ptr<drive_config::client::Client> tvdc,
    std::shared_ptr<system::Encryptor> encryptor, mode::ManagerPtr modes, NotifierPtr notifier,
    pellix::logger::LoggerPtr logger);

}  // namespace tavix::encryption::migration
