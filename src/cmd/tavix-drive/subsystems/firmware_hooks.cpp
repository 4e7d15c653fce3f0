// The console firmware's volume hooks, on their own loopback listener
// ("firmwareHooks.address", "127.0.0.1:16081" by default): USB volumes become drives and
// their users are told; a pool's NFS exports and the daemon's own open files are let go
// before its volume is unmounted. Drive users hear of injected and ejected drives on their
// web clients, and remote backup runs to an ejected USB drive are stopped; the Microsoft
// 365, WORM quiescer and file-service registry steps are skipped where those are not
// built yet; the iSCSI service lets the LUNs of an unmounted pool go.
#include <boost/json.hpp>
#include <fmt/ranges.h>

#include "cmd/tavix-drive/subsystems/remote_backup.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/worm/adapters.h"
#include "internal/notification/manager.h"
#include "internal/api/firmwarehooks/fdwait.h"
#include "internal/api/firmwarehooks/firmwarehooks.h"
#include "pkg/protect/m365backup/service/service.h"

#include "internal/iscsi/errors.h"
#include "internal/iscsi/service.h"
#include "internal/service/registry.h"
#include "internal/drives/drives.h"
#include "internal/drives/root_cache.h"
#include "internal/systemevent/builders.h"
#include "internal/userservice/events.h"
#include "internal/userservice/userservice.h"
#include "internal/usb/usb.h"
#include "pkg/tvorm/codec.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd::subsystems {

namespace {

namespace hooks = api::firmwarehooks;

class FirmwareHooks final : public subsystem::Subsystem {
 public:
  FirmwareHooks(std::shared_ptr<hooks::Hooks> h, std::string address, pellix::logger::LoggerPtr log)
      : hooks_(std::move(h)), listener_(std::move(address), hooks_->Handler(), std::move(log)) {}
  std::string_view Name() const override { return "firmwarehooks"; }
  // A listener that cannot bind is logged; the daemon runs on without the hooks.
  pellix::Status Start(const pellix::Context&) override {
    (void)listener_.Start();
    return pellix::Ok();
  }
  void Stop() override {
    listener_.Stop();
    hooks_->Stop();
  }

 private:
  std::shared_ptr<hooks::Hooks> hooks_;
  hooks::Listener listener_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFirmwareHooks(Wiring& w) {
  auto log = w.app.Logger("api");
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  hooks::Deps d;
  d.log = log;
  // Drive roots held open between requests are let go before the wait for the daemon's
  // descriptors, and none is held there again until the volume is down (its umount-bottom
  // hook) or stays up (the wait failed); the bound covers a firmware that never calls back.
  d.wait_fds = [](const pellix::Context& ctx, const std::string& path) {
    drives::ReleaseDriveRoots(path, std::chrono::minutes(10));
    auto st = hooks::WaitForFDsReleased(ctx, path);
    if (!st) drives::EndDriveRootHold(path);
    return st;
  };
  if (auto m365 = w.m365_backup) {
    d.m365_unmount_top = [m365](const pellix::Context& ctx, const std::string& pool) { m365->UnmountTop(ctx, pool); };
  }
  d.volume_unmounted = [](const std::string& pool) {
    drives::EndDriveRootHold(pool.empty() ? std::string() : "/volume/" + pool + "/");
  };
  if (auto usb = w.usb) d.sync_usb = [usb](const pellix::Context& ctx) { return usb->SyncUSBDriveStatus(ctx); };
  // A pool gone down takes its shares with it: the file services are switched back to their
  // stored state once the volume is unmounted.
  if (auto services = w.file_services) {
    d.ensure_services_state = [weak = std::weak_ptr<service::Manager>(services)](const pellix::Context& ctx) {
      if (auto m = weak.lock()) m->EnsureServicesState(ctx);
      return pellix::Status(pellix::Ok());
    };
  }
  d.query_drives = [db = w.app.DBService()](const pellix::Context& ctx, const std::vector<std::string>& ids)
      -> pellix::Result<std::map<std::string, hooks::DriveFacts>> {
    std::map<std::string, hooks::DriveFacts> out;
    for (const auto& id : ids) {
      PX_ASSIGN_OR_RETURN(auto row, db->QueryRow(ctx, "SELECT name, status FROM shared_drives WHERE id::text = $1", id));
      if (row) out[id] = {std::string((*row)[0].Text()), std::string((*row)[1].Text())};
    }
    return out;
  };
  if (auto drives = w.drives) {
    d.drive_user_ids = [drives](const pellix::Context& ctx, const std::string& id) { return drives->ListDriveUserIDs(ctx, id); };
  }
  if (auto m = w.notifications) {
    d.notify_clients = [m](const pellix::Context&, const std::vector<hooks::Notification>& n) {
      for (const auto& x : n) m->Publish(m->NewUsersNotification(x.user_ids, x.event, boost::json::object{{"id", x.drive_id}}));
    };
  }
  if (auto events = w.events) {
    d.report_event = [events](const pellix::Context&, const hooks::USBEvent& e) {
      userservice::LegacyEvent legacy =
          userservice::FromSysEvent(systemevent::GenUSBDriveSysEvent(e.legacy_type, e.drive_id, e.drive_name));
      userservice::CatalogueEvent catalogue{.message = e.catalogue};
      if (!e.drive_id.empty()) {
        catalogue.data = {{"usb", e.drive_name}};
        catalogue.panel_data = {{"usb", {{"id", e.drive_id}}}};
      }
      events->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
    };
  }
  if (auto users = w.user_service) d.sync_drive_admins = [users] { return users->SyncDriveAdminsAssignments("usb"); };
  if (auto tvdc = w.tvdc) {
    d.nfs_list = [tvdc](const pellix::Context& ctx) { return tvdc->NFSExportConfigList(ctx); };
    d.nfs_delete = [tvdc](const pellix::Context& ctx, const std::vector<drive_config::client::NFSExportConfigRef>& refs)
        -> pellix::Status {
      PX_TRY(tvdc->NFSExportConfigDeleteBatch(ctx, refs));
      return pellix::Ok();
    };
    d.nfs_restore = [tvdc](const pellix::Context& ctx, const drive_config::client::NFSExportConfig& e) -> pellix::Status {
      PX_TRY(tvdc->NFSExportConfigUpdate(ctx, e));
      return pellix::Ok();
    };
  }
  // A pool's WORM drives are kept out of sweeping while the pool is unmounted.
  {
    auto worm = std::make_shared<hooks::WormQuiescer>();
    worm->pool_drives = [scanner = std::make_shared<worm::DBScanner>(w.app.DBService())](const pellix::Context& ctx,
                                                                                       const std::string& pool)
        -> pellix::Result<std::vector<std::pair<std::string, std::string>>> {
      PX_ASSIGN_OR_RETURN(auto drives, scanner->PoolDrives(ctx, pool));
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& t : drives) out.emplace_back(tvorm::ToString(t.id), t.data_root);
      return out;
    };
    worm->quiesce = [slot = w.worm_slot](const pellix::Context& ctx, const std::string& id, const std::string& root) {
      auto dm = *slot;
      return dm ? dm->QuiesceAndReset(ctx, id, root) : pellix::Status(pellix::Ok());
    };
    worm->resume = [slot = w.worm_slot](const std::string& id) {
      if (auto dm = *slot) dm->Resume(id);
    };
    d.worm = std::move(worm);
  }
  // A pool's LUNs are taken out of the kernel target before its volume goes; a console
  // without iSCSI answers as not supported, which the hooks skip.
  if (auto iscsi_svc = w.iscsi) {
    d.unmount_luns = [iscsi_svc](const pellix::Context& ctx, const std::string& pool) -> pellix::Status {
      auto st = iscsi_svc->UnmountLUNsByPoolID(ctx, pool);
      if (!st && pellix::Is(st.error(), iscsi::kErrISCSINotSupported)) return pellix::Fail(hooks::kISCSINotSupported);
      return st;
    };
  }
  // Runs to an ejected USB drive are stopped and waited for.
  if (w.remote_backup) {
    d.on_usb_ejected = [weak = std::weak_ptr<remotebackup::TaskManager>(w.remote_backup->tasks)](
                           const pellix::Context& ctx, const std::vector<std::string>& drive_ids) {
      if (auto tasks = weak.lock()) tasks->OnUSBDriveEjected(ctx, drive_ids);
    };
  }
  const std::string address = root.GetString("firmwareHooks.address", hooks::kDefaultAddress);
  auto h = std::make_shared<hooks::Hooks>(std::move(d));
  // The eject route's synchronisations fan out as the hooks' own do.
  *w.usb_synced = [weak = std::weak_ptr<hooks::Hooks>(h)](const usb::SyncResult& r) {
    if (auto live = weak.lock()) live->HandleUSBDriveSyncResultEvents(r);
  };
  return std::make_unique<FirmwareHooks>(std::move(h), address, log);
}

}  // namespace tavix::cmd::subsystems
