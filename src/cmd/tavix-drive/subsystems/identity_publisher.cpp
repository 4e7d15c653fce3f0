// The identity publisher: the console's identity service learns through the message box
// when shadow-account credentials were reset or removed, when users' status or personal
// drives changed, and when storage became ready or went; the start-up announcement runs
// once the console is set up and is stopped and joined with the subsystem. Before it, the
// shadow accounts are reconciled with the users; after a configuration restore their
// orphans are removed, and the SMB permissions of users and shadow accounts are sent.
#include "brevane/internal/cloudapi/cloudapi.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/qvid/publisher.h"
#include "internal/shadowuser/permission_sync.h"
#include "internal/shadowuser/shadowuser.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/userservice/hooks.h"
#include "pkg/storage/service.h"
#include "internal/utils/lookups.h"

namespace tavix::cmd::subsystems {

namespace {

class IdentityPublisher final : public subsystem::Subsystem {
 public:
  IdentityPublisher(pellix::logger::LoggerPtr log, std::shared_ptr<qvid::Publisher> publisher,
                    std::shared_ptr<brevane::cloudapi::Manager> cloud, std::shared_ptr<shadowuser::Manager> shadow,
                    shadowuser::PermissionSyncDeps permissions)
      : log_(std::move(log)),
        publisher_(std::move(publisher)),
        cloud_(std::move(cloud)),
        shadow_(std::move(shadow)),
        permissions_(std::move(permissions)) {}
  std::string_view Name() const override { return "qvid"; }

  delayinit::Lists DelayedItems() override {
    delayinit::Lists lists;
    if (permissions_.send) {
      lists.after_setup.push_back({"samba permission sync", [d = permissions_](const pellix::Context&) {
                                     (void)shadowuser::SyncPermissions(d);  // logged there; the next run sends the whole list again
                                   }});
    }
    if (shadow_) lists.after_setup.push_back({"shadow users", [shadow = shadow_](const pellix::Context&) { shadow->Init(); }});
    // The set-up task's list: after the console is set up.
    lists.setup.push_back({"qvid global credentials", [this](const pellix::Context&) {
                               std::lock_guard lock(mu_);
                               stop_start_ = publisher_->UpdateGlobalCredentialsOnStart();
                             }});
    return lists;
  }
  void Stop() override {
    log_->Info("unsubscribe qvid events...");
    std::function<void()> stop;
    {
      std::lock_guard lock(mu_);
      stop = std::move(stop_start_);
    }
    if (stop) stop();
    publisher_->Stop();
  }

 private:
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<qvid::Publisher> publisher_;
  std::shared_ptr<brevane::cloudapi::Manager> cloud_;
  std::shared_ptr<shadowuser::Manager> shadow_;
  shadowuser::PermissionSyncDeps permissions_;
  std::mutex mu_;
  std::function<void()> stop_start_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewIdentityPublisher(Wiring& w) {
  auto cloud = std::make_shared<brevane::cloudapi::Manager>(w.app.Logger("cloudAPI"), &w.app.TavCoreHTTP());
  auto db = w.app.DBService();
  auto publisher = qvid::Publisher::New({
      .log = w.app.Logger("qvidEventManager"),
      .send = [box = w.message_box](const brevane::messagebox::MessageBoxEvent& e) -> pellix::Status {
        if (!box) return pellix::Failf("no message box");
        return box->SendEvent(e);
      },
      .shadow = w.shadow_users,
      .any_pool_provisioned = StorageReady(w),
      .console_applications = [cloud](const pellix::Context& ctx) { return cloud->GetConsoleApplications(ctx); },
      .user_id_of = [db](const std::string& username) {
        return utils::GetUserID(pellix::Context::Background(), *db, username);
      },
  });
  if (w.pools) {
    // Held weakly: the publisher's readiness test holds the pool manager.
    std::weak_ptr<qvid::Publisher> weak = publisher;
    w.pools->AddOnStoragePoolReadyCallback({[weak](const pellix::Context&, const multipool::StoragePoolReadyData&) {
      if (auto p = weak.lock()) p->OnStorageReadinessChanged();
    }});
    w.pools->AddOnStoragePoolNotReadyCallback({[weak](const pellix::Context&, const multipool::StoragePoolNotReadyData&) {
      if (auto p = weak.lock()) p->OnStorageReadinessChanged();
    }});
  }
  if (w.user_hooks) {
    // After the shadow accounts' and the user shares' hooks.
    w.user_hooks->post_user_status_update.push_back(publisher->PostUserStatusUpdate());
    w.user_hooks->post_personal_drive_update.push_back(publisher->PostPersonalDriveUpdate());
  }
  if (auto shadow = w.shadow_users; shadow && w.storage && w.storage_kind == "Btrfs") {
    // A legacy pool migrated to its file system's id: its users' shadow shares follow.
    w.storage->EventObservable(pkg::storage::events::kPoolLegacyPoolMigrated)
        ->Register(pellix::observer::subscriber::New<pkg::storage::PoolLegacyPoolMigratedEvent>(
            [weak = std::weak_ptr<shadowuser::Manager>(shadow)](const pkg::storage::PoolLegacyPoolMigratedEvent& e) {
              if (auto s = weak.lock()) s->OnLegacyPoolMigrated(e.pool_id);
            }));
  }
  if (auto shadow = w.shadow_users) {
    w.post_restore.push_back({"clean up orphaned shadow users", [shadow] { shadow->CleanupOrphanedShadowUsers(); }});
  }
  shadowuser::PermissionSyncDeps permissions{.log = w.app.Logger("sambaPermissionSync"), .db = db};
  if (auto tvdc = w.tvdc) {
    permissions.send = [tvdc](const std::vector<drive_config::client::SambaUserPermission>& list) {
      return tvdc->SambaUserPermissionSync(pellix::Context::Background(), list);
    };
  }
  if (auto identity = w.identity) {
    permissions.identity_users = [identity]() -> pellix::Result<std::vector<model::TavosUser>> {
      PX_ASSIGN_OR_RETURN(auto list, identity->GetUsers(""));
      return list ? *list : std::vector<model::TavosUser>{};
    };
  }
  return std::make_unique<IdentityPublisher>(w.app.Logger("app"), std::move(publisher), std::move(cloud), w.shadow_users,
                                             std::move(permissions));
}

}  // namespace tavix::cmd::subsystems
