// Shared drives: the one shared-drive manager of the process, handed to the entries
// after it through the wiring, and the shared-drive management routes. At start the
// installed share descriptions of drives that no longer exist are removed.
#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/drivesapi/drivesapi.h"
#include "internal/api/shareddrive/shareddrive.h"
#include "internal/shareddrive/scheduler.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/tvdc/quota/quota.h"
#include "pkg/zulmgo/zulmgo.h"
#include "internal/tvpath/servicepath.h"

namespace tavix::cmd::subsystems {

namespace {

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
  if (w.tvdc) d.quota = tvdc::quota::NewClientSource(w.tvdc);
  d.tvdc = w.tvdc;
  if (w.identity) d.users = api::drivesapi::NewIdentityDirectory(w.identity);
  d.pools = PoolStates(w);
  d.zfs = w.storage_kind == "ZFS";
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
               std::shared_ptr<shareddrive::SambaConfigScheduler> scheduler, std::vector<brevane::restful::API> routes)
      : app_log_(std::move(app_log)),
        mgr_(std::move(mgr)),
        scheduler_(std::move(scheduler)),
        routes_(std::move(routes)) {}
  std::string_view Name() const override { return "shareddrives"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  pellix::Status Start(const pellix::Context& ctx) override {
    if (auto st = mgr_->RemoveInvalidSambaConfigs(ctx); !st) {
      app_log_->Error("failed to remove invalid shared drive configs: {}", st.error());
    }
    return pellix::Ok();
  }
  void Stop() override {
    app_log_->Info("stopping samba config scheduler...");
    scheduler_->Close();
  }

 private:
  pellix::logger::LoggerPtr app_log_;
  std::shared_ptr<shareddrive::Manager> mgr_;
  std::shared_ptr<shareddrive::SambaConfigScheduler> scheduler_;
  std::vector<brevane::restful::API> routes_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSharedDrives(Wiring& w) {
  shareddrive::Deps d;
  d.log = w.app.Logger("sharedDriveManager");
  d.db = w.app.DBService();
  d.tvdc = w.tvdc;
  d.pools = std::make_shared<Pools>(w.pools);
  d.drive_user = tvdc::helper::Get().drive_user;
  d.storage_kind = w.storage_kind.empty() ? "ZFS" : w.storage_kind;
  d.installed_share_dir = tvpath::HostDir("/etc/samba/config.d");
  w.shared_drives = shareddrive::NewManager(std::move(d));
  w.samba_scheduler = shareddrive::NewSambaConfigScheduler(w.app.Logger("sharedDriveManager"), w.app.DBService(),
                                                           w.shared_drives);
  AddDriveRoutes(w);
  // A removed pool takes its drives along, and their share links; no retention sweep
  // runs yet, so nothing is quiesced.
  if (w.pools) {
    w.pools->AddOnStoragePoolRemovedCallback(
        // The manager holds the pools through its readiness check: a weak reference here
        // keeps the two from holding each other.
        {[weak = std::weak_ptr<shareddrive::Manager>(w.shared_drives), log = w.app.Logger("storageManager"),
          db = std::weak_ptr<pellix::database::Service>(w.app.DBService())](
             const pellix::Context& ctx, const multipool::StoragePoolNotReadyData& pool) {
          auto mgr = weak.lock();
          auto dbs = db.lock();
          if (!mgr || !dbs) return;
          auto ids = shareddrive::DeleteWormAwareDrivesForPool(*log, *mgr, nullptr, pool.id);
          if (ids.empty()) return;
          auto conn = dbs->Acquire(ctx);
          pellix::Status st = conn ? pellix::Status(pellix::Ok()) : pellix::Status(pellix::Fail(conn.error()));
          if (conn) {
            auto r = conn->Query("DELETE FROM file_sharings WHERE shared_drive_id::text = ANY($1)", ids);
            if (!r) st = pellix::Fail(r.error());
          }
          if (!st) log->Error("on storage pool removed: failed to delete file sharing: {}", st.error());
        }});
  }
  auto route_deps = std::make_shared<api::shareddrive::Deps>();
  route_deps->log = w.app.Logger("api");
  route_deps->db = w.app.DBService();
  route_deps->identity = w.identity;
  route_deps->drives = w.shared_drives;
  route_deps->checkers = w.str_checkers;
  if (!w.events) w.events = std::make_shared<userservice::RecordingEventCenter>(w.app.Logger("sysEvent"), false);
  route_deps->events = w.events;
  route_deps->copy_running = [slot = w.copy_running](const std::string& drive_id) {
    return *slot && (*slot)(drive_id);
  };
  route_deps->pools = PoolStates(w);
  std::vector<brevane::restful::API> routes;
  for (auto& r : api::shareddrive::SharedDriveRoutes(route_deps)) routes.push_back(std::move(r.api));
  return std::make_unique<SharedDrives>(w.app.Logger("app"), w.shared_drives, w.samba_scheduler, std::move(routes));
}

}  // namespace tavix::cmd::subsystems
