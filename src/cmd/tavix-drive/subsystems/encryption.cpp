// The drive encryption engine, as two entries. "encryptor": the encryptor of the pools'
// file system (eCryptfs on Btrfs, native encryption on ZFS; its rollback snapshots go to
// the per-pool folder named by "encryption.snapshot.dir"), built after the encryption
// mode registry whose operation center its runs register with, and before the snapshots,
// whose resource cleaner takes its snapshot hook. "encryption": the drive encryption task
// manager on it, after the snapshots: when a pool becomes ready the encryptor sets it up
// first, then the task manager recovers and syncs its records; a configuration restore
// resets the task manager after the snapshot manager. Drives that were encrypted or
// decrypted well have their SMB shares brought in line.
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/drivepath/drivepath.h"
#include "internal/encryption/drive/manager.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/system/lockcheck.h"
#include "internal/notification/manager.h"
#include "internal/recycle/recycle.h"
#include "internal/shareddrive/members.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/usershare/usershare.h"
#include "internal/utils/path_helpers.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::cmd::subsystems {
namespace {

namespace enc = encryption;

// The started, progress and finished notifications of a drive's run.
class RealtimeNotifier final : public enc::drive::Notifier {
 public:
  explicit RealtimeNotifier(std::shared_ptr<notification::Manager> m) : m_(std::move(m)) {}
  void Started(bool shared, const model::Uuid& id, const enc::drive::EncryptionAction& action,
               std::chrono::nanoseconds eta) override {
    if (!m_) return;
    Publish(shared ? m_->NewSDEncryptionStartedNotification(id, action, eta)
                   : m_->NewPDEncryptionStartedNotification(id, action, eta));
  }
  void Progress(bool shared, const model::Uuid& id, const enc::drive::EncryptionAction& action, double progress,
                std::chrono::nanoseconds eta) override {
    if (!m_) return;
    Publish(shared ? m_->NewSDEncryptionProgressNotification(id, action, progress, eta)
                   : m_->NewPDEncryptionProgressNotification(id, action, progress, eta));
  }
  void Finished(bool shared, const model::Uuid& id, const enc::drive::EncryptionAction& action,
                const model::EncryptionError& error) override {
    if (!m_) return;
    boost::json::value metadata = nullptr;
    if (error.metadata.value) metadata = *error.metadata.value;
    Publish(shared ? m_->NewSDEncryptionFinishedNotification(id, action, error.code, std::move(metadata))
                   : m_->NewPDEncryptionFinishedNotification(id, action, error.code, std::move(metadata)));
  }

 private:
  void Publish(const notification::NotificationPtr& n) {
    if (n) m_->Publish(*n);
  }
  std::shared_ptr<notification::Manager> m_;
};

class Encryption final : public subsystem::Subsystem {
 public:
  Encryption(std::string_view name, std::shared_ptr<enc::drive::Manager> m) : name_(name), m_(std::move(m)) {}
  std::string_view Name() const override { return name_; }
  void Stop() override {
    if (m_) m_->Stop();
  }

 private:
  std::string_view name_;
  std::shared_ptr<enc::drive::Manager> m_;
};

}  // namespace

std::function<pellix::Result<bool>(const boost::uuids::uuid& id)> SharedDriveLocked(
    std::shared_ptr<pellix::database::Service> db) {
  return [db = std::move(db)](const model::Uuid& id) -> pellix::Result<bool> {
    const model::Uuid ids[] = {id};
    PX_ASSIGN_OR_RETURN(auto helpers, utils::GetSharedDrivePathHelperMap(pellix::Context::Background(), *db, ids));
    auto it = helpers.helpers.find(id);
    if (it == helpers.helpers.end()) return false;
    return enc::system::CheckIfExistingResourceDriveLocked(it->second.DriveFullPath());
  };
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewEncryptor(Wiring& w) {
  const auto config = w.app.GetConfig();
  w.encryptor = enc::system::New(w.app.Logger("encryptor"), w.tvdc, w.encryption_mode,
                                 config->GetString("encryption.snapshot.dir"));
  if (w.encryptor) {
    if (auto recycle = *w.recycle_slot) w.encryptor->SetRecycleMgr(recycle);
  }
  *w.encryptor_slot = w.encryptor;
  return std::make_unique<Encryption>("encryptor", nullptr);
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewEncryption(Wiring& w) {
  auto encryptor = w.encryptor;
  if (!encryptor) return std::make_unique<Encryption>("encryption", nullptr);  // no drive encryption on this file system
  auto db = w.app.DBService();
  auto log = w.app.Logger("encryption");
  enc::drive::ManagerDeps d;
  d.db = db;
  d.logger = log;
  d.encryptor = encryptor;
  if (auto pools = w.pools) {
    d.provision_state = [weak = std::weak_ptr<multipool::Manager>(pools)](const std::string& id) {
      auto p = weak.lock();
      return p ? p->GetProvisionState(id) : multipool::ProvisionState::kUnknown;
    };
  }
  if (w.tvdc) d.quota = enc::drive::NewQuotaSource(w.tvdc);
  d.notifier = std::make_shared<RealtimeNotifier>(w.notifications);
  if (auto identity = w.identity) {
    d.user_name = [identity](const model::Uuid& user) -> pellix::Result<std::string> {
      PX_ASSIGN_OR_RETURN(auto u, identity->GetUser(tvorm::ToString(user)));
      return u.Name();
    };
  }
  auto mgr = enc::drive::New(std::move(d));
  w.drive_encryption = mgr;

  // After a drive was encrypted or decrypted well: its shares follow its new form.
  std::vector<enc::drive::PostTerminalSuccessFn> after;
  if (w.shared_drives) {
    auto connections = std::make_shared<shareddrive::Connections>(SharedDriveEnv(w, "sharedDriveManager"),
                                                                  SharedDriveLocked(db));
    after.push_back([connections](const enc::drive::EncryptionAction&, const model::Uuid& id,
                                  const drivepath::PathHelper& ph) -> pellix::Status {
      if (!ph.IsSharedDrive()) return pellix::Ok();
      PX_ASSIGN_OR_RETURN(auto path, drivepath::ToTVDriveFilePath(ph));
      return connections->AfterEncryption(pellix::Context::Background(), id, *path.GetDrivePath());
    });
  }
  if (auto shares = w.user_shares) {
    after.push_back([shares](const enc::drive::EncryptionAction&, const model::Uuid& id,
                             const drivepath::PathHelper& ph) -> pellix::Status {
      if (!ph.IsMyDrive()) return pellix::Ok();
      PX_ASSIGN_OR_RETURN(auto path, drivepath::ToTVDriveFilePath(ph));
      return shares->AfterEncryption(*path.GetDrivePath(), id);
    });
  }
  mgr->AddPostTerminalSuccessFns(std::move(after));

  if (auto pools = w.pools) {
    // The encryptor's set-up of the pool runs first, then the task manager's recovery.
    if (auto ready = encryptor->OnStoragePoolReady())
      pools->AddOnStoragePoolReadyCallback({w.registered->Named("encryption.pool-ready", std::move(ready))});
    std::weak_ptr<enc::drive::Manager> weak = mgr;
    pools->AddOnStoragePoolReadyCallback({w.registered->Named(
        "encryption.pool-ready.2", [weak](const pellix::Context& ctx, const multipool::StoragePoolReadyData& pool) {
          if (auto m = weak.lock()) m->OnStoragePoolReady()(ctx, pool);
        })});
    pools->AddOnStoragePoolNotReadyCallback({w.registered->Named(
        "encryption.pool-not-ready", [weak](const pellix::Context& ctx, const multipool::StoragePoolNotReadyData& pool) {
          if (auto m = weak.lock()) m->OnStoragePoolNotReady()(ctx, pool);
        })});
  }
  w.post_restore.push_back({"drive encryption", [weak = std::weak_ptr<enc::drive::Manager>(mgr), log] {
                              auto m = weak.lock();
                              if (!m) return;
                              if (auto st = m->Reset(); !st) {
                                log->Error("failed to run drive encryption reset in post-restore: {}", st.error());
                              }
                            }});
  return std::make_unique<Encryption>("encryption", mgr);
}

}  // namespace tavix::cmd::subsystems
