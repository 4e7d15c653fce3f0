// The identity publisher: the console's identity service learns through the message box
// when shadow-account credentials were reset or removed, when users' status or personal
// drives or shared drives' members changed, when storage became ready or went, and when
// the SMB or Time Machine service changed; the NAS record follows its schedule
// ("qvid.schedule"), the console status and the network. The start-up announcement runs
// once the console is set up and is stopped and joined with the subsystem. Before it, the
// shadow accounts are reconciled with the users; after a configuration restore their
// orphans are removed, and the SMB permissions of users and shadow accounts are sent.
// The identity clients' console-wide routes (the global credential, the NAS record) are
// served from here, with the file-service registry they read.
#include "brevane/internal/cloudapi/cloudapi.h"
#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/qvid/qvid.h"
#include "internal/consolestatus/consolestatus.h"
#include "internal/network/network.h"
#include "internal/qvid/publisher.h"
#include "internal/service/registry.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/tvdc/quotagroup/quotagroup.h"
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
                    shadowuser::PermissionSyncDeps permissions, std::string schedule, std::vector<brevane::restful::API> routes)
      : log_(std::move(log)),
        publisher_(std::move(publisher)),
        cloud_(std::move(cloud)),
        shadow_(std::move(shadow)),
        permissions_(std::move(permissions)),
        schedule_(std::move(schedule)),
        routes_(std::move(routes)) {}
  std::string_view Name() const override { return "qvid"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }

  std::vector<cron::SpecJob> Jobs() override {
    return {{.name = "qvid knav info",
             .spec = schedule_,
             .add_error = "add qvid cronjob err",
             .run = [p = publisher_](const pellix::Context&) { p->PeriodicUpdateKnavInfo(); }}};
  }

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
  std::string schedule_;
  std::vector<brevane::restful::API> routes_;
  std::mutex mu_;
  std::function<void()> stop_start_;
};

// Where the NAS record's facts come from: the first pool's quota groups, the framework's
// hardware, network and console-status managers.
qvid::KnavSources KnavSourcesOf(Wiring& w, utils::ModelIDs models) {
  qvid::KnavSources k;
  if (w.tvdc) {
    k.group_usage = [source = tvdc::quota::NewClientSource(w.tvdc)] {
      return tvdc::quotagroup::GetMinPoolGroupUsage(pellix::Context::Background(), *source);
    };
  }
  k.hardware = [&app = w.app] { return app.HardwareManager().Hardware(); };
  k.interfaces = [&app = w.app, models = std::move(models)](std::int64_t sysid) {
    return utils::GetNetworkInterfaces(sysid, models, &app.NetworkManager());
  };
  k.mac_and_name = [&app = w.app] {
    const auto status = app.ConsoleStatusManager().ConsoleStatus();
    return std::pair<std::string, std::string>{status.has_networking() ? status.networking().mac() : "",
                                               status.has_settings() ? status.settings().name() : ""};
  };
  return k;
}

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewIdentityPublisher(Wiring& w) {
  auto cloud = std::make_shared<brevane::cloudapi::Manager>(w.app.Logger("cloudAPI"), &w.app.TavCoreHTTP());
  auto db = w.app.DBService();
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  qvid::KnavSources knav = KnavSourcesOf(w, ModelIDsFrom(root));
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
      .knav = knav,
      .fill_members = [db](model::SharedDrive& d) -> pellix::Status {
        PX_ASSIGN_OR_RETURN(auto conn, db->Acquire(pellix::Context::Background()));
        return d.FillMembers(conn);
      },
      .admin_ids = [db] { return utils::GetAdminIDs(pellix::Context::Background(), *db); },
      .rename_delay = std::chrono::duration_cast<std::chrono::milliseconds>(
          root.GetDuration("qvid.delayUserCredentialUpdatedEventOnSharedDriveRename")),
  });
  // The NAS record follows the console status and the network; the network also the
  // global credential. The handlers run the listeners until the process ends.
  if (auto status = w.console_status_events) {
    status->AddCallback([weak = std::weak_ptr<qvid::Publisher>(publisher)](const auto&) {
      if (auto p = weak.lock()) p->OnConsoleStatusChanged();
    });
  }
  if (auto net = w.network_events) {
    net->AddCallback([weak = std::weak_ptr<qvid::Publisher>(publisher)](const auto&) {
      if (auto p = weak.lock()) p->OnNetworkChanged();
    });
  }
  if (auto drives = w.shared_drives)
    publisher->OnSharedDriveChanged(w.registered->Named("identity_publisher.drive-changes", drives->OnChanged()));
  // The file services as the identity clients read them; their changes are announced.
  auto services = w.file_services;
  if (services) {
    for (auto name : {service::kSMB, service::kTimeMachine}) services->AddPostServiceUpdateFns(name, {publisher->PostServiceUpdate()});
  }
  if (w.pools) {
    // Held weakly: the publisher's readiness test holds the pool manager.
    std::weak_ptr<qvid::Publisher> weak = publisher;
    w.pools->AddOnStoragePoolReadyCallback({w.registered->Named(
        "identity_publisher.pool-ready", [weak](const pellix::Context&, const multipool::StoragePoolReadyData&) {
          if (auto p = weak.lock()) p->OnStorageReadinessChanged();
        })});
    w.pools->AddOnStoragePoolNotReadyCallback({w.registered->Named(
        "identity_publisher.pool-not-ready", [weak](const pellix::Context&, const multipool::StoragePoolNotReadyData&) {
          if (auto p = weak.lock()) p->OnStorageReadinessChanged();
        })});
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
  PX_TRY(permissions.Check());
  w.qvid = publisher;
  auto route_deps = std::make_shared<api::qvid::Deps>();
  route_deps->log = w.app.Logger("api");
  route_deps->db = db;
  PX_ASSIGN_OR_RETURN(route_deps->settings, api::qvid::SettingsFrom(root));
  route_deps->knav = std::move(knav);
  route_deps->services = services;
  route_deps->any_pool_provisioned = StorageReady(w);
  route_deps->console_applications = [cloud](const pellix::Context& ctx) { return cloud->GetConsoleApplications(ctx); };
  route_deps->cloud_status = [cloud](const pellix::Context& ctx) { return cloud->GetCloudStatus(ctx); };
  std::vector<brevane::restful::API> routes;
  for (auto& [name, api] : api::qvid::ConsoleRoutes(route_deps)) routes.push_back(std::move(api));
  return std::make_unique<IdentityPublisher>(w.app.Logger("app"), std::move(publisher), std::move(cloud), w.shadow_users,
                                             std::move(permissions), root.GetString("qvid.schedule", "@hourly"), std::move(routes));
}

}  // namespace tavix::cmd::subsystems
