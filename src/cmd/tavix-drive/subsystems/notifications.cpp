// The realtime notification manager: built once over the framework's client registry,
// it follows the storage bus of the running stack, the pools' provisioning and the
// group service's role changes from here; the later entries hand it their drive, ACL
// job, directory, batch, archive and USB events.
#include <boost/json/serialize.hpp>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "cmd/tavix-drive/subsystems/identity.h"
#include "internal/api/wormenrich/wormenrich.h"
#include "internal/acl/gate.h"
#include "internal/acl/service.h"
#include "internal/api/trashroutes/trashroutes.h"
#include "internal/notification/manager.h"
#include "internal/notification/resource.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "internal/drivepath/drivepath.h"
#include "pellix/path/path.h"
#include "internal/drives/permission.h"
#include "internal/group/service.h"
#include "internal/notification/subscribers.h"
#include "internal/shareddrive/cache/cache.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvdc/drivequota/drivequota.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/userservice/usercache.h"
#include "pkg/storage/service.h"

namespace tavix::cmd::subsystems {
namespace {

// Keeps the manager for as long as the daemon serves: its subscribers hold it weakly.
class Notifications final : public subsystem::Subsystem {
 public:
  Notifications(std::shared_ptr<notification::Manager> manager, std::shared_ptr<tvdc::drivequota::DriveQuotaService> quota)
      : manager_(std::move(manager)), quota_(std::move(quota)) {}
  std::string_view Name() const override { return "notifications"; }
  void Stop() override {
    if (quota_) quota_->Stop();
  }

 private:
  std::shared_ptr<notification::Manager> manager_;
  std::shared_ptr<tvdc::drivequota::DriveQuotaService> quota_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewNotifications(Wiring& w) {
  auto log = w.app.Logger("notificationManager");
  auto db = w.app.DBService();
  std::shared_ptr<tvdc::drivequota::DriveQuotaService> quota;
  if (w.tvdc) quota = std::make_shared<tvdc::drivequota::DriveQuotaService>(tvdc::quota::NewClientSource(w.tvdc));
  notification::drive::Deps drives{
      .log = log,
      .db = db,
      .quota = quota,
      .users = std::make_shared<userservice::UserCache>(db, userservice::UserCache::Options{}),
      .shared = std::make_shared<shareddrive::cache::SharedDriveCache>(db),
      .groups = GroupsOf(w),
      // The removed users' drives in the users' trash are measured by their folders' quotas.
      .folder_quota = w.tvdc ? tvdc::quota::NewClientSource(w.tvdc) : nullptr,
  };
  // On ZFS the drives' storage bodies carry their uncompressed usage.
  if (w.tvdc && w.storage_kind == "ZFS") drives.logical_used = notification::drive::LogicalUsedThrough(w.tvdc);
  auto m = std::make_shared<notification::Manager>(
      notification::Deps{.log = log,
                         .clients = w.app.NotificationManager(),
                         .db = db,
                         .reads = w.access_reads,
                         .drives = std::move(drives),
                         .group_quota = w.tvdc ? tvdc::quota::NewClientSource(w.tvdc) : nullptr,
                         .console_owner = [&app = w.app] { return app.SystemManager().Owner().id; }});
  w.notifications = m;
  *w.notifications_slot = m;
  auto names = SharedOwnerNamesOf(w);
  w.resource_notifier = std::make_shared<notification::ResourceNotifier>(notification::ResourceDeps{
      .log = w.app.Logger("resourceNotifier"),
      .sink = m,
      .read = [names](const pellix::Context& ctx, const tvpath::DriveFilePath& at) -> pellix::Result<model::Resource> {
        // The kept map itself, not a copy of it per event.
        static const model::NameMap kNone;
        std::shared_ptr<const model::NameMap> map;
        if (names) {
          if (auto got = names()) map = std::move(*got);
        }
        // A folder past the listing cap goes without its children: they are not read.
        return api::trashroutes::ReadResource(ctx, at, map ? *map : kNone, model::SystemFileLookup().user_name,
                                              notification::kListingCap);
      },
      // The users' trash folder of the item's pool, read beneath it.
      .read_raw = [names](const pellix::Context& ctx, const std::string& full) -> pellix::Result<model::Resource> {
        static const model::NameMap kNone;
        std::shared_ptr<const model::NameMap> map;
        if (names) {
          if (auto got = names()) map = std::move(*got);
        }
        PX_ASSIGN_OR_RETURN(auto srv, tvpath::ParseServicePath(pellix::path::Clean(full)));
        const std::string root = pellix::path::Join({srv.first.String(), ".trashcan"});
        std::string_view rest = srv.second;
        while (rest.starts_with('/')) rest.remove_prefix(1);
        if (!rest.starts_with(".trashcan")) return pellix::Failf("{} is not in the users' trash", full);
        rest.remove_prefix(std::string_view(".trashcan").size());
        return api::trashroutes::ReadResourceBeneath(
            ctx, root, rest,
            [&root](const std::string& in) { return drivepath::FullPathToURLPath(pellix::path::Join({root, in})); },
            map ? *map : kNone, model::SystemFileLookup().user_name, notification::kListingCap);
      },
      .drive_id = [cache = m->Drives().shared](const std::string& name) -> pellix::Result<model::Uuid> {
        PX_ASSIGN_OR_RETURN(auto d, cache->GetSharedDrive(pellix::Context::Background(), name));
        return d->id;
      },
      // The ACL service is built after this entry; until then, and while it is off, the
      // drives' roles decide.
      // One event's recipients share the drive's mode, read for the first of them; each
      // recipient's caller is resolved on a request of its own.
      .views_of = [slot = w.acl_slot](const pellix::Context& ctx, const model::Uuid& drive_id) -> notification::ViewOfUser {
        auto svc = *slot;
        if (!svc) return {};
        auto mode = std::make_shared<acl::GateRequest>();
        return [svc, mode, ctx, drive_id](const std::string& user) -> pellix::Result<std::shared_ptr<acl::DriveView>> {
          acl::GateRequest r;
          r.drive = mode->drive;
          r.mode = mode->mode;
          auto view = acl::Gate(*svc).ViewOf(ctx, r, drive_id, user);
          if (!mode->mode && r.mode) {
            mode->drive = r.drive;
            mode->mode = r.mode;
          }
          return view;
        };
      },
      .worm = api::wormenrich::Enricher(w.app.DBService(), w.app.Logger("resourceNotifier")),
  });
  // Before the event center's own storage translators, which the event log adds later.
  if (w.storage) {
    if (w.storage_kind == "ZFS") {
      notification::OnZFSStorageV2Changed(m, *w.storage);
    } else {
      notification::OnStorageV2Changed(m, *w.storage);
    }
  }
  if (w.pools) w.pools->AddOnProvisionStateUpdatedCallback({notification::OnProvisionStateUpdated(m)});
  if (w.group_service) notification::OnDriveGroupRolesChanged(m, w.group_service->OnDriveGroupRolesChanged());
  return std::make_unique<Notifications>(std::move(m), std::move(quota));
}

std::function<void(const std::string&, const std::string&, boost::json::object)> UserNotifier(Wiring& w,
                                                                                               pellix::logger::LoggerPtr log) {
  if (auto m = w.notifications) {
    return [m](const std::string& event, const std::string& user_id, boost::json::object data) {
      m->Publish(m->NewUserNotification(user_id, event, std::move(data)));
    };
  }
  return [log = std::move(log)](const std::string& event, const std::string& user_id, boost::json::object data) {
    log->Info("notification {} for {}: {}", event, user_id, boost::json::serialize(data));
  };
}

}  // namespace tavix::cmd::subsystems
