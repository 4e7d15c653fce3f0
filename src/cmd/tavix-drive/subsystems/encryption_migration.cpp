// The encrypted drive migrator: built after the pool encryption manager (and so after the
// user service), only where there is a drive encryptor. It takes over the pool set-up that
// "encryptionmode" registered first (so every ready pool is still set up before the drive
// encryption engine and the snapshots use it), clears the hybrid mark of deleted shared
// drives and of deleted, transferred or emptied personal drives, runs the pool manager's
// drive-migration start as its nightly job, answers the manager's questions about the
// migration through a small adapter, and serves the migration routes. It also hands the
// pool manager to the entries built before it (the snapshot routes' drive lock).
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/encryption/migration.h"
#include "internal/api/filters.h"
#include "internal/encryption/migration/migrator.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/storage/manager.h"
#include "internal/notification/manager.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/snapshot/manager.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/userservice/hooks.h"

namespace tavix::cmd::subsystems {
namespace {

namespace migration = encryption::migration;
namespace storage = encryption::storage;

// A drive migration's started, progress and finished notifications.
class MigrationNotifier final : public migration::Notifier {
 public:
  explicit MigrationNotifier(std::shared_ptr<notification::Manager> m) : m_(std::move(m)) {}
  void Started(bool personal, const model::Uuid& id) override {
    if (!m_) return;
    Publish(personal ? m_->NewEncryptedPDMigrationStartedNotif(id) : m_->NewEncryptedSDMigrationStartedNotif(id));
  }
  void Progress(bool personal, const model::Uuid& id, double percent) override {
    if (!m_) return;
    Publish(personal ? m_->NewEncryptedPDMigrationProgressNotif(id, percent)
                     : m_->NewEncryptedSDMigrationProgressNotif(id, percent));
  }
  void Finished(bool personal, const model::Uuid& id, const std::string& code, std::int64_t required_space) override {
    if (!m_) return;
    Publish(personal ? m_->NewEncryptedPDMigrationFinishedNotif(id, code, required_space)
                     : m_->NewEncryptedSDMigrationFinishedNotif(id, code, required_space));
  }

 private:
  void Publish(const notification::NotificationPtr& n) {
    if (n) m_->Publish(*n);
  }
  std::shared_ptr<notification::Manager> m_;
};

// The migration as the pool encryption manager asks about it and starts it.
class Migrations final : public storage::Migrations {
 public:
  Migrations(std::weak_ptr<migration::EncryptedDriveMigrator> migrator, migration::mode::ManagerPtr modes)
      : migrator_(std::move(migrator)), modes_(std::move(modes)) {}
  pellix::Result<bool> IsMigrationCompleted(const std::string& pool_id) override {
    return modes_->IsMigrationCompleted(pool_id);
  }
  pellix::Status MigrateAllDrives(const pellix::Context& ctx, const std::string& pool_id,
                                  const std::string& password) override {
    PX_ASSIGN_OR_RETURN(auto m, Migrator());
    return m->MigrateAllDrives(ctx, pool_id, password);
  }
  pellix::Status MigrateSnapshot(const pellix::Context& ctx, const std::string& password,
                                 const drivepath::PathHelper& snapshot) override {
    PX_ASSIGN_OR_RETURN(auto m, Migrator());
    return m->MigrateSnapshot(ctx, password, snapshot);
  }

 private:
  pellix::Result<std::shared_ptr<migration::EncryptedDriveMigrator>> Migrator() const {
    auto m = migrator_.lock();
    if (!m) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "encrypted drive migrator stopped"));
    return m;
  }
  std::weak_ptr<migration::EncryptedDriveMigrator> migrator_;
  migration::mode::ManagerPtr modes_;
};

class EncryptionMigration final : public subsystem::Subsystem {
 public:
  EncryptionMigration(std::shared_ptr<migration::EncryptedDriveMigrator> m,
                      std::shared_ptr<shareddrive::Manager> shared_drives,
                      std::shared_ptr<api::encryption::MigrationAPI> api)
      : shared_drives_(std::move(shared_drives)), m_(std::move(m)), api_(std::move(api)) {}
  std::string_view Name() const override { return "encryptionmigration"; }
  std::vector<brevane::restful::API> Routes() override {
    std::vector<brevane::restful::API> out;
    if (api_) {
      for (auto& r : api_->Routes()) out.push_back(std::move(r.api));
    }
    return out;
  }
  void Stop() override {
    if (api_) api_->Stop();
    if (m_) m_->Stop();
  }

 private:
  // The shared-drive events' subject outlives the migrator, which leaves it when it stops.
  std::shared_ptr<shareddrive::Manager> shared_drives_;
  std::shared_ptr<migration::EncryptedDriveMigrator> m_;
  std::shared_ptr<api::encryption::MigrationAPI> api_;
};

// The migration routes over the migrator, the pool manager and the snapshot manager.
std::shared_ptr<api::encryption::MigrationAPI> MigrationAPIOf(Wiring& w,
                                                              const std::shared_ptr<migration::EncryptedDriveMigrator>& m) {
  api::encryption::MigrationDeps d;
  d.log = w.app.Logger("api");
  d.db = w.app.DBService();
  d.migrator = api::encryption::NewMigrationQueries(m);
  d.pools = api::encryption::NewMigrationStarts(w.pool_encryption);
  d.notices = api::encryption::NewMigrationNotices(w.notifications, w.resource_notifier);
  if (auto snapshots = w.snapshot_manager) {
    d.controller = [weak = std::weak_ptr<snapshot::Manager>(snapshots)](const drivepath::PathHelper& ph)
        -> pellix::Result<std::unique_ptr<snapshot::DriveController>> {
      auto mgr = weak.lock();
      if (!mgr) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "snapshot manager stopped"));
      return mgr->DriveController(ph);
    };
  }
  d.is_owner = [owner = w.identity_owner ? w.identity_owner : api::IdentityOwner(w.identity)](const std::string& id) {
    return owner(id);
  };
  if (auto tvdc = w.tvdc) {
    d.usage = [tvdc](const pellix::Context& ctx, const std::string& path) -> pellix::Result<std::int64_t> {
      PX_ASSIGN_OR_RETURN(auto q, tvdc->DriveQuotaGet(ctx, path, true));
      return q ? q->usage : 0;
    };
  }
  return std::make_shared<api::encryption::MigrationAPI>(std::move(d));
}

// A deleted system trash, a transferred drive and a drive given no quota clear the drive's
// hybrid mark. The migrator logs its failures; the user service is never told of one.
void AddUserHooks(userservice::Hooks& hooks, const std::shared_ptr<migration::EncryptedDriveMigrator>& m) {
  std::weak_ptr<migration::EncryptedDriveMigrator> weak = m;
  hooks.post_system_trash_delete.push_back([weak](model::Policy profile) -> pellix::Status {
    if (auto mig = weak.lock()) mig->PostSystemTrashDelete(profile);
    return pellix::Ok();
  });
  hooks.post_personal_drive_transfer.push_back(
      [weak](const std::string&, const std::string&, model::Policy profile) -> pellix::Status {
        if (auto mig = weak.lock()) mig->PostPersonalDriveTransfer(profile);
        return pellix::Ok();
      });
  hooks.post_personal_drive_update.push_back(
      [weak](const std::string&, const std::string&, model::Policy profile) -> pellix::Status {
        if (auto mig = weak.lock()) mig->PostPersonalDriveUpdate(profile);
        return pellix::Ok();
      });
}

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewEncryptionMigration(Wiring& w) {
  *w.drive_locker_slot = w.pool_encryption;
  if (!w.encryptor || !w.encryption_mode) {
    return std::make_unique<EncryptionMigration>(nullptr, nullptr, nullptr);
  }
  auto m = migration::NewEncryptedDriveMigrator(w.app.DBService(), w.tvdc, w.encryptor, w.encryption_mode,
                                                std::make_shared<MigrationNotifier>(w.notifications),
                                                w.app.Logger("encryptionMigration"));
  w.encryption_migrator = m;
  *w.encryption_migrator_slot = m;
  // "encryptionmode" registered these first; from here on a pool is set up by the migrator.
  w.pool_mode_setup->ready = m->OnStoragePoolReady();
  w.pool_mode_setup->removed = m->OnStoragePoolRemovedFn();
  if (w.shared_drives)
    m->OnSharedDriveChanged(w.registered->Named("encryption_migration.drive-changes", w.shared_drives->OnChanged()));
  if (w.user_hooks) AddUserHooks(*w.user_hooks, m);

  // The nightly job starts the migration of every encrypted pool through the pool manager,
  // which reads each pool's password. The job holds the manager and the manager's adapter
  // the migrator weakly: neither keeps the other alive.
  std::function<pellix::Status()> start = [] {
    return pellix::Status(pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "pool encryption manager not available")));
  };
  if (auto pools = w.pool_encryption) {
    start = [weak = std::weak_ptr<storage::Manager>(pools)]() -> pellix::Status {
      auto p = weak.lock();
      if (!p) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "pool encryption manager stopped"));
      return p->StartDriveMigration();
    };
    pools->SetMigrations(std::make_shared<Migrations>(m, w.encryption_mode));
  }
  m->SetupCronjobFn(std::move(start));
  return std::make_unique<EncryptionMigration>(m, w.shared_drives, MigrationAPIOf(w, m));
}

}  // namespace tavix::cmd::subsystems
