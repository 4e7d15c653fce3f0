// Shared drives: the one shared-drive manager of the process, handed to the entries
// after it through the wiring, and the shared-drive management routes. At start the
// installed share descriptions of drives that no longer exist are removed. Shared drives
// follow their pools through the pool-readiness manager's hooks, and a console that is
// not set up yet gets its default shared drive. The users' personal SMB shares are built
// here too (the user service hooks them in) and synchronised once the console is set up.
#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/encryption/migration/migrator.h"
#include "internal/encryption/storage/manager.h"
#include "internal/snapshot/manager.h"
#include "internal/worm/daemon.h"
#include "internal/recycle/recycle.h"
#include "internal/trashcan/trashcan.h"
#include "internal/acl/service.h"
#include "internal/filesharing/manager.h"
#include "internal/group/service.h"
#include "brevane/application/host_root.h"
#include "internal/usb/usb.h"
#include "pkg/storage/kind.h"
#include "pkg/storage/settings.h"
#include "pkg/storage/tools.h"
#include "internal/api/drivesapi/drivesapi.h"
#include "internal/api/shareddrive/shareddrive.h"
#include "internal/shareddrive/default_drive.h"
#include "internal/shareddrive/pool_hooks.h"
#include "internal/shareddrive/scheduler.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/usershare/usershare.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/tvdc/quota/quota.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "internal/tvpath/servicepath.h"

namespace tavix::cmd::subsystems {

namespace {

// The pool encryption as the shared-drive routes ask it: one shared drive of a pool at a time.
class PoolDriveEncryption final : public api::shareddrive::DriveEncryption {
 public:
  explicit PoolDriveEncryption(std::shared_ptr<encryption::storage::Manager> m) : m_(std::move(m)) {}
  pellix::Status VerifyAuth(const std::string& pool_id, const std::string& token) override {
    return m_->VerifyAuth(pool_id, token);
  }
  pellix::Status EncryptDrive(const pellix::Context& ctx, const model::TavosUser& user, const std::string& pool_id,
                              const std::string& drive_id) override {
    return m_->EncryptDrives(ctx, user, pool_id, {}, {drive_id});
  }
  pellix::Status DecryptDrive(const pellix::Context& ctx, const model::TavosUser& user, const std::string& pool_id,
                              const std::string& drive_id) override {
    return m_->DecryptDrives(ctx, user, pool_id, {}, {drive_id});
  }

 private:
  std::shared_ptr<encryption::storage::Manager> m_;
};

// The retention daemon behind the wiring's slot: nothing to quiesce before it exists.
class SlotQuiescer final : public shareddrive::WormQuiescer {
 public:
  explicit SlotQuiescer(std::shared_ptr<std::shared_ptr<worm::Daemon>> slot) : slot_(std::move(slot)) {}
  pellix::Status QuiesceAndReset(const pellix::Context& ctx, const std::string& drive_id,
                                 const std::string& data_path) override {
    auto d = *slot_;
    return d ? d->QuiesceAndReset(ctx, drive_id, data_path) : pellix::Ok();
  }
  void Resume(const std::string& drive_id) override {
    if (auto d = *slot_) d->Resume(drive_id);
  }

 private:
  std::shared_ptr<std::shared_ptr<worm::Daemon>> slot_;
};

// The pool-readiness manager as the shared-drive manager sees it.
class Pools final : public shareddrive::PoolReadiness {
 public:
  explicit Pools(std::shared_ptr<multipool::Manager> m) : m_(std::move(m)) {}
  pellix::Result<Pool> GetPool(const std::string& id) const override {
    if (!m_) return pellix::Fail(shareddrive::kErrStoragePoolNotFound);
    auto p = m_->GetStoragePool(id);
    if (!p && pellix::Is(p.error(), multipool::kErrPoolIDNotFound)) {
      return pellix::Fail(shareddrive::kErrStoragePoolNotFound);
    }
    if (!p) return pellix::Fail(p.error());
    return Pool{.storage_found = m_->IsStorageFound(id),
                .provisioned = p->provision_state == multipool::ProvisionState::kProvisioned};
  }

 private:
  std::shared_ptr<multipool::Manager> m_;
};

// The pools with their provision states, for the capabilities of drives.
api::drivesapi::PoolsFn PoolStates(Wiring& w) {
  auto pools = w.pools;
  if (!pools) return nullptr;
  return [pools]() -> pellix::Result<std::vector<api::drivesapi::PoolState>> {
    PX_ASSIGN_OR_RETURN(auto all, pools->GetAllStoragePools());
    std::vector<api::drivesapi::PoolState> out;
    for (const auto& p : all) {
      using P = api::drivesapi::PoolState::Provision;
      P state = P::kUnknown;
      if (p.provision_state == multipool::ProvisionState::kProvisioning) state = P::kProvisioning;
      if (p.provision_state == multipool::ProvisionState::kProvisioned) state = P::kProvisioned;
      if (p.provision_state == multipool::ProvisionState::kFailed) state = P::kFailed;
      out.push_back({.id = p.pool.id, .status = p.pool.status, .provision = state});
    }
    return out;
  };
}

// The drive list and detail routes of the daemon's router.
void AddDriveRoutes(Wiring& w) {
  api::drivesapi::Deps d;
  d.log = w.app.Logger("api");
  d.db = w.app.DBService();
  d.drives = w.drives;
  d.groups = GroupsOf(w);  // group roles count in the drive lists
  if (w.tvdc) d.quota = tvdc::quota::NewClientSource(w.tvdc);
  d.tvdc = w.tvdc;
  if (w.identity) d.users = api::drivesapi::NewIdentityDirectory(w.identity);
  d.pools = PoolStates(w);
  d.acl = [slot = w.acl_slot] { return *slot; };
  d.drive_locked = [locked = SharedDriveLocked(w.app.DBService())](const model::Uuid& id, const std::string&) {
    return locked(id);
  };
  d.zfs = w.storage_kind == "ZFS";
  d.samba_recycle_status = [slot = w.recycle_slot](const model::Uuid& id) -> std::string {
    return *slot ? (*slot)->SharedDriveStatus(pellix::Context::Background(), id) : std::string();
  };
  if (w.trash) d.trash_usage = api::drivesapi::TrashUsageOf(w.trash);
  d.record_deduplication = [mgr = w.shared_drives](const pellix::Context& ctx, const std::string& name) -> pellix::Status {
    auto drive = mgr->GetSharedDrive(ctx, name);
    if (!drive) return pellix::Fail(pellix::Wrap(drive.error(), "failed to get shared drive"));
    return mgr->SetDeduplicationEverEnabled(ctx, drive->id);
  };
  for (auto& [key, h] : api::drivesapi::Handlers(std::make_shared<const api::drivesapi::Deps>(std::move(d)))) {
    w.api_handlers[key] = std::move(h);
  }
}

class SharedDrives final : public subsystem::Subsystem {
 public:
  SharedDrives(pellix::logger::LoggerPtr app_log, std::shared_ptr<shareddrive::Manager> mgr,
               std::shared_ptr<shareddrive::SambaConfigScheduler> scheduler, std::vector<brevane::restful::API> routes,
               std::shared_ptr<multipool::Manager> pools, std::shared_ptr<shareddrive::PoolHooks> hooks,
               std::function<bool()> is_setup, std::shared_ptr<usershare::Manager> user_shares,
               std::shared_ptr<std::function<void(const std::string&, bool, bool)>> personal_drive_consistency,
               std::shared_ptr<usb::Manager> usb, std::shared_ptr<Registrations> registered)
      : app_log_(std::move(app_log)),
        mgr_(std::move(mgr)),
        scheduler_(std::move(scheduler)),
        routes_(std::move(routes)),
        pools_(std::move(pools)),
        hooks_(std::move(hooks)),
        is_setup_(std::move(is_setup)),
        user_shares_(std::move(user_shares)),
        personal_drive_consistency_(std::move(personal_drive_consistency)),
        usb_(std::move(usb)),
        registered_(std::move(registered)) {}
  std::string_view Name() const override { return "shareddrives"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  delayinit::Lists DelayedItems() override {
    delayinit::Lists lists;
    lists.first_setup.push_back({"default shared drive", [this](const pellix::Context&) {
                                   shareddrive::CreateDefaultSharedDrive(*app_log_, is_setup_, hooks_->default_drive());
                                 }});
    // The groups were refreshed by the entry "groups", whose items come first.
    lists.after_setup.push_back({"shared drive SMB configuration", [this](const pellix::Context& ctx) {
                                   mgr_->RegenAllSharedDriveSambaConfig(ctx);
                                 }});
    lists.after_setup.push_back({"user-share initial sync", [this](const pellix::Context& ctx) {
                                   if (auto st = user_shares_->SyncAll(ctx); !st) {
                                     app_log_->Warn("user-share initial sync: {}", st.error());
                                   }
                                 }});
    return lists;
  }
  pellix::Status Start(const pellix::Context& ctx) override {
    // Creations that the previous run did not finish are undone first, so no half-made
    // drive is served, recovered as found or counted below. Datasets on pools that are not
    // up yet go when their pool is provisioned.
    if (auto st = mgr_->RollBackUnfinishedCreations(ctx); !st) {
      app_log_->Warn("unfinished shared drive creations left for their pools: {}", st.error());
    }
    if (auto st = mgr_->RemoveInvalidSambaConfigs(ctx); !st) {
      app_log_->Error("failed to remove invalid shared drive configs: {}", st.error());
    }
    // Registered here rather than when built: every entry's factory has run by now, so
    // these provisioning hooks follow the personal-drive ones (and the personal drives'
    // consistency check that "users" set is in place), and the pools start later.
    if (pools_) RegisterPoolHooks();
    // The USB drives follow the disks attached while the daemon was down.
    if (usb_) {
      auto r = usb_->SyncUSBDriveStatus(ctx);
      if (!r.error) {
        app_log_->Warn("sync usb drives at start: {}", r.error.error());
      } else {
        app_log_->Info("usb drives at start: {} injected, {} not recognized, {} ejected", r.injected.size(),
                       r.not_recognized.size(), r.ejected.size() + r.ejected_unsafely.size());
      }
    }
    return pellix::Ok();
  }
  void Stop() override {
    app_log_->Info("stopping samba config scheduler...");
    scheduler_->Close();
  }

 private:
  // The pool manager keeps these for its life; they hold the hooks weakly, so the two
  // managers never hold each other.
  void RegisterPoolHooks() {
    std::weak_ptr<shareddrive::PoolHooks> weak = hooks_;
    std::weak_ptr<shareddrive::Manager> weak_mgr = mgr_;
    pools_->AddOnProvisioningCallback(
        {[weak_mgr, log = app_log_](const pellix::Context& ctx, const multipool::ProvisionDetail& p) -> pellix::Status {
           // Before the pool's folders are matched with drives: a folder of a creation cut
           // short is not a found drive.
           auto m = weak_mgr.lock();
           if (!m) return pellix::Ok();
           if (auto st = m->RollBackUnfinishedCreations(ctx, p.pool_id); !st) {
             log->Warn("unfinished shared drive creations on pool {}: {}", p.pool_id, st.error());
           }
           return pellix::Ok();
         },
         [weak](const pellix::Context& ctx, const multipool::ProvisionDetail& p) -> pellix::Status {
           auto h = weak.lock();
           return h ? h->EnsureSharedDrives(ctx, p.pool_id, p.is_tavix_storage_found) : pellix::Status(pellix::Ok());
         },
         [check = personal_drive_consistency_](const pellix::Context&, const multipool::ProvisionDetail& p) -> pellix::Status {
           if (check && *check) (*check)(p.pool_id, p.is_tavix_storage_found, p.is_workspace_first_init);
           return pellix::Ok();
         },
         [weak](const pellix::Context& ctx, const multipool::ProvisionDetail& p) -> pellix::Status {
           if (auto h = weak.lock()) h->EnsureSharedDriveConsistency(ctx, p.pool_id);
           return pellix::Ok();
         },
         [weak](const pellix::Context& ctx, const multipool::ProvisionDetail& p) -> pellix::Status {
           if (auto h = weak.lock()) h->EnsureSharedDriveSambaConfig(ctx, p.pool_id);
           return pellix::Ok();
         }});
    pools_->AddOnStoragePoolReadyCallback(
        {registered_->Named("shared_drives.pool-ready",
                            [weak](const pellix::Context& ctx, const multipool::StoragePoolReadyData& p) {
                              if (auto h = weak.lock()) h->ResumeWormOnStoragePoolReady(ctx, p.id);
                            }),
         registered_->Named("shared_drives.pool-ready.2",
                            [weak](const pellix::Context& ctx, const multipool::StoragePoolReadyData& p) {
                              if (auto h = weak.lock()) h->ProjectDefaultSharedDrive(ctx, p.id);
                            })});
    pools_->AddOnStoragePoolRemovedCallback({registered_->Named(
        "shared_drives.pool-removed", [weak](const pellix::Context& ctx, const multipool::StoragePoolNotReadyData& p) {
          if (auto h = weak.lock()) h->DeleteSharedDrivesOnStoragePoolRemoved(ctx, p.id);
        })});
  }

  pellix::logger::LoggerPtr app_log_;
  std::shared_ptr<shareddrive::Manager> mgr_;
  std::shared_ptr<shareddrive::SambaConfigScheduler> scheduler_;
  std::vector<brevane::restful::API> routes_;
  std::shared_ptr<multipool::Manager> pools_;
  std::shared_ptr<shareddrive::PoolHooks> hooks_;
  std::function<bool()> is_setup_;
  std::shared_ptr<usershare::Manager> user_shares_;
  std::shared_ptr<std::function<void(const std::string&, bool, bool)>> personal_drive_consistency_;
  std::shared_ptr<usb::Manager> usb_;
  std::shared_ptr<Registrations> registered_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSharedDrives(Wiring& w) {
  shareddrive::Deps d;
  d.log = w.app.Logger("sharedDriveManager");
  d.db = w.app.DBService();
  d.tvdc = w.tvdc;
  auto pools = std::make_shared<Pools>(w.pools);
  d.pools = pools;
  d.drive_user = tvdc::helper::Get().drive_user;
  d.storage_kind = w.storage_kind.empty() ? "ZFS" : w.storage_kind;
  d.installed_share_dir = tvpath::HostDir("/etc/samba/config.d");
  // Group grants reach the members the group service holds. Held weakly: the group
  // service holds this manager through its share writer.
  if (w.group_service) {
    d.group_users = [weak = std::weak_ptr<group::Service>(w.group_service)](const std::vector<std::string>& ids) {
      auto groups = weak.lock();
      return groups ? groups->GetUserIDsByGroupIDs(ids) : std::vector<std::string>{};
    };
  }
  // The listings' snapshot summaries and backup tasks; both are built later.
  d.shared_snapshot_overview = [slot = std::weak_ptr<std::shared_ptr<snapshot::Manager>>(w.snapshot_manager_slot)]()
      -> pellix::Result<std::vector<model::SharedDriveSnapshotSummary>> {
    auto held = slot.lock();
    if (!held || !*held) return std::vector<model::SharedDriveSnapshotSummary>{};
    return (*held)->GetSharedDriveSnapshotOverview(pellix::Context::Background());
  };
  // Weakly: what fills the slots holds this manager, and a strong hold would keep both for good.
  d.remote_backup_tasks = [weak = std::weak_ptr(w.remote_backup_tasks_slot)]()
      -> pellix::Result<std::vector<model::RemoteBackupTask>> {
    auto slot = weak.lock();
    if (!slot || !*slot) return std::vector<model::RemoteBackupTask>{};
    return (*slot)();
  };
  d.shared_drive_migrating = [weak = std::weak_ptr(w.encryption_migrator_slot)](const model::Uuid& id) {
    auto slot = weak.lock();
    auto m = slot ? *slot : nullptr;
    return m && m->IsSharedDriveMigrating(id);
  };
  w.shared_drives = shareddrive::NewManager(std::move(d));
  // A deleted, deactivated or isolated drive takes its share links.
  if (w.file_sharing)
    w.file_sharing->OnSharedDriveChanged(w.registered->Named("shared_drives.drive-changes", w.shared_drives->OnChanged()),
                                         w.shared_drives);
  w.samba_scheduler = shareddrive::NewSambaConfigScheduler(w.app.Logger("sharedDriveManager"), w.app.DBService(),
                                                           w.shared_drives);
  w.user_shares = usershare::New(w.storage_kind, w.app.Logger("userShare"), w.app.DBService(), w.tvdc);
  AddDriveRoutes(w);
  // The pool hooks: a removed pool takes its drives along, and their share links. No
  // retention sweep or event log runs yet, so those steps are left out.
  shareddrive::Env env = SharedDriveEnv(w, "storageManager");
  env.pools = pools;
  // New drives take ACL mode while advanced ACLs are on; a recreated drive and the default
  // drive get their roles projected into ACLs.
  env.advanced_acl = [slot = w.acl_slot] {
    auto svc = *slot;
    if (!svc) return false;
    auto on = svc->ACLEnabled(pellix::Context::Background());
    return on && *on;
  };
  shareddrive::PoolCollaborators more;
  // Drives with retention are quiesced before their data goes, and resumed when a pool comes up.
  auto quiescer = std::make_shared<SlotQuiescer>(w.worm_slot);
  more.quiescer = quiescer;
  w.shared_drives->SetWormQuiescer(quiescer);
  more.project_recreated = [slot = w.acl_slot](const model::Uuid& id) -> pellix::Status {
    auto svc = *slot;
    return svc ? svc->ProjectRecreatedDrive(pellix::Context::Background(), id) : pellix::Ok();
  };
  more.project_drive = [slot = w.acl_slot](const model::Uuid& id) -> pellix::Status {
    auto svc = *slot;
    return svc ? svc->ProjectDrive(pellix::Context::Background(), id) : pellix::Ok();
  };
  if (!w.events) w.events = std::make_shared<userservice::RecordingEventCenter>(w.app.Logger("sysEvent"), false);
  // A drive adopted with retention read back from its dataset has lost its settings.
  more.worm_settings_reset = [events = w.events](const model::SharedDrive& d) {
    events->ProcessAndReportNewEvent(
        {.type = "wormSettingsReset", .data = {{"sharedDrive", d.name}}},
        {.message = "WormSettingsResetAfterRestoreV1",
         .data = {{"sharedDrive", d.name}},
         .panel_data = {{"sharedDrive", boost::json::object{{"id", tvorm::ToString(d.id)}}}}});
  };
  // The links of the drives go with them, their tokens revoked and their hooks run.
  more.delete_share_links = [links = w.file_sharing](const std::vector<std::string>& ids) -> pellix::Status {
    if (!links) return pellix::Failf("file sharing not configured");
    return links->DeleteFileSharingByDriveIDs(pellix::Context::Background(), ids);
  };
  auto default_drive = std::make_shared<shareddrive::DefaultDrive>(env);
  auto hooks = std::make_shared<shareddrive::PoolHooks>(std::move(env), std::move(default_drive), std::move(more));
  auto route_deps = std::make_shared<api::shareddrive::Deps>();
  route_deps->log = w.app.Logger("api");
  route_deps->db = w.app.DBService();
  route_deps->identity = w.identity;
  route_deps->drives = w.shared_drives;
  route_deps->fields = std::make_shared<const shareddrive::FieldUpdater>(shareddrive::FieldUpdater::Deps{
      .log = w.app.Logger("sharedDriveManager"),
      .db = w.app.DBService(),
      .tvdc = w.tvdc,
      .drives = w.shared_drives,
      .set_samba_recycle = [slot = w.recycle_slot](const pellix::Context& ctx, const model::Uuid& id, bool enabled) -> pellix::Status {
        if (!*slot) return pellix::Failf("no recycle bin");
        return (*slot)->SetSharedDrive(ctx, id, enabled);
      },
      .worm_store = std::make_shared<worm::Store>(w.app.DBService())});
  route_deps->checkers = w.str_checkers;
  route_deps->events = w.events;
  route_deps->copy_running = [slot = w.copy_running](const std::string& drive_id) {
    return *slot && (*slot)(drive_id);
  };
  route_deps->pools = PoolStates(w);
  route_deps->worm_supported = [&app = w.app, kind = w.storage_kind] {
    auto hw = app.HardwareManager().Hardware();
    return pkg::storage::WormSupported(kind, hw ? hw->SysID : 0);
  };
  // USB drives: the external-storage tool from the storage tools' folders ("storage.toolPaths").
  {
    auto root = w.app.GetConfig().value_or(brevane::application::Config());
    auto settings = pkg::storage::LoadSettings(root.Section("storage").value_or(brevane::application::Config()),
                                               brevane::application::HostRoot(root));
    route_deps->usb = std::make_shared<usb::Manager>(
        usb::Deps{.db = w.app.DBService(),
                  .tools = std::make_shared<const pkg::storage::Tools>(settings.tool_paths),
                  .log = w.app.Logger("usb"),
                  .sync_while_waiting = true});
    w.usb = route_deps->usb;
    route_deps->usb_synced = [slot = w.usb_synced](const usb::SyncResult& r) {
      if (*slot) (*slot)(r);
    };
  }
  // A drive's security follows the pool encryption, once that is built.
  route_deps->encryption = [slot = std::weak_ptr<std::shared_ptr<encryption::storage::Manager>>(w.pool_encryption_slot)]()
      -> std::shared_ptr<api::shareddrive::DriveEncryption> {
    auto held = slot.lock();
    if (!held || !*held) return nullptr;
    return std::make_shared<PoolDriveEncryption>(*held);
  };
  route_deps->reconcile_manager = [slot = w.reconcile_manager](const model::TavosUser& u) -> pellix::Result<bool> {
    if (!*slot) return false;
    return (*slot)(u);
  };
  auto filters = std::make_shared<const api::Filters>(
      api::FilterDeps{.log = w.app.Logger("api"), .db = w.app.DBService(), .drives = w.drives});
  route_deps->acl = [slot = w.acl_slot] { return *slot; };
  for (auto& [key, h] : api::shareddrive::DriveChangeHandlers(route_deps, filters)) w.api_handlers[key] = std::move(h);
  for (auto& [key, h] : api::shareddrive::UserDrivePermissionHandlers(route_deps, filters)) w.api_handlers[key] = std::move(h);
  std::vector<brevane::restful::API> routes;
  for (auto& r : api::shareddrive::SharedDriveRoutes(route_deps)) routes.push_back(std::move(r.api));
  return std::make_unique<SharedDrives>(
      w.app.Logger("app"), w.shared_drives, w.samba_scheduler, std::move(routes), w.pools, std::move(hooks),
      [&app = w.app] { return app.SystemManager().IsSetup(); }, w.user_shares, w.personal_drive_consistency, route_deps->usb,
      w.registered);
}

shareddrive::Env SharedDriveEnv(Wiring& w, std::string_view topic) {
  shareddrive::Env env;
  env.log = w.app.Logger(std::string(topic));
  env.db = w.app.DBService();
  env.tvdc = w.tvdc;
  env.mgr = w.shared_drives;
  env.drive_user = tvdc::helper::Get().drive_user;
  env.storage_kind = w.storage_kind.empty() ? "ZFS" : w.storage_kind;
  return env;
}

}  // namespace tavix::cmd::subsystems
