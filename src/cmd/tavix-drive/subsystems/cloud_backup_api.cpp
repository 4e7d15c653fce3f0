// The cloud backup routes of the daemon's router ("/api/v2/remote-backup": versions,
// drives, folders, files, archives, restorations, the wipe of a task's cloud data) over
// the cloud backup service that the entry "cloudbackup" built, and the cloud-storage
// control: the offsite notice and the owner's resume on the daemon's router, the
// adoption flag and migration status on the legacy rows; the reaction to the console's
// cloud-storage application events, whose re-syncs are ended and joined at the stop; and
// after a console restore, the offsite notice made afresh from what the cloud still holds.
// Without cloud storage the cloud backup routes are still registered and answer 503.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/tavix-drive/subsystems/cloud_backup.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/cloudbackup/cloudbackup.h"
#include "internal/api/cloudstorage/cloudstorage.h"
#include "internal/api/cloudstorage/events.h"
#include "internal/notification/manager.h"
#include "pkg/xqs/b2/b2.h"
#include "internal/api/filters.h"
#include "internal/xqsbackup/service.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/thread/reaper.h"

namespace tavix::cmd::subsystems {
namespace {

// The offsite notice's refresh after a console restore: its detection retries for up to
// half a minute, so it runs on a job of its own, ended and joined at the stop.
class NoticeRefresh {
 public:
  NoticeRefresh(std::shared_ptr<pellix::database::Service> db, pellix::logger::LoggerPtr log,
                std::shared_ptr<xqsbackup::Service> service)
      : db_(std::move(db)), log_(std::move(log)), service_(std::move(service)),
        life_(pellix::WithCancel(pellix::Context::Background())) {}
  ~NoticeRefresh() { Stop(); }

  void Start() {
    std::lock_guard l(mu_);
    if (stopped_) return;
    jobs_.Start([this] {
      try {
        std::function<pellix::Result<bool>(const pellix::Context&)> detect;
        if (service_) detect = [s = service_](const pellix::Context& ctx) { return s->HasOrphanedCloudData(ctx); };
        if (auto st = api::cloudstorage::RefreshOffsiteNoticeAfterRestore(life_.first, db_, log_, detect,
                                                                          pellix::clock::System());
            !st) {
          log_->Warn("offsite notice: store state after restore: {}", st.error());
        }
      } catch (const std::exception& e) {
        log_->Error("offsite notice refresh stopped: {}", e.what());
      } catch (...) {
        log_->Error("offsite notice refresh stopped: unknown exception");
      }
    });
  }
  void Stop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    life_.second();
    jobs_.JoinAll();
  }

 private:
  std::shared_ptr<pellix::database::Service> db_;
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<xqsbackup::Service> service_;
  std::pair<pellix::Context, pellix::CancelFunc> life_;
  std::mutex mu_;
  bool stopped_ = false;
  pellix::thread::Reaper jobs_;
};

class CloudBackupAPI final : public subsystem::Subsystem {
 public:
  CloudBackupAPI(std::vector<brevane::restful::API> routes, std::shared_ptr<api::cloudstorage::CloudStorageEvents> events,
                 std::shared_ptr<NoticeRefresh> notice)
      : routes_(std::move(routes)), events_(std::move(events)), notice_(std::move(notice)) {}
  std::string_view Name() const override { return "cloudbackupapi"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  void Stop() override {
    events_->Stop();
    notice_->Stop();
  }

 private:
  std::vector<brevane::restful::API> routes_;
  std::shared_ptr<api::cloudstorage::CloudStorageEvents> events_;
  std::shared_ptr<NoticeRefresh> notice_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewCloudBackupAPI(Wiring& w) {
  auto filters = std::make_shared<const api::Filters>(
      api::FilterDeps{.log = w.app.Logger("api"), .db = w.app.DBService(), .drives = w.drives});
  std::shared_ptr<xqsbackup::Service> service = w.cloud_backup ? w.cloud_backup->service : nullptr;
  auto deps = std::make_shared<const api::cloudbackup::Deps>(
      api::cloudbackup::Deps{.filters = filters, .backend = api::cloudbackup::ServiceBackend(service)});
  for (auto& [key, h] : api::cloudbackup::Handlers(deps)) w.api_handlers[key] = std::move(h);
  auto storage = std::make_shared<const api::cloudstorage::Deps>(
      api::cloudstorage::Deps{.filters = filters, .db = w.app.DBService(), .log = w.app.Logger("api")});
  for (auto& [key, h] : api::cloudstorage::Handlers(storage)) w.api_handlers[key] = std::move(h);
  std::vector<brevane::restful::API> routes;
  for (auto& r : api::cloudstorage::LegacyRoutes(storage, std::make_shared<api::cloudstorage::MigrationStore>())) {
    routes.push_back(std::move(r.api));
  }
  api::cloudstorage::EventDeps events{.log = w.app.Logger("api")};
  events.report_m365 = [slot = w.report_m365_tasks] {
    if (*slot) (*slot)();
  };
  if (w.cloud_backup && w.cloud_backup->lazy) {
    events.resync = [lazy = w.cloud_backup->lazy](const pellix::Context& ctx) { return lazy->Resync(ctx); };
  }
  if (auto n = w.notifications) {
    events.notify = [n](const std::string& event) {
      if (auto note = n->NewXQSStatusChangedNotification(event)) n->Publish(*note);
    };
  }
  auto reactions = std::make_shared<api::cloudstorage::CloudStorageEvents>(std::move(events));
  w.cloud_storage_event = [weak = std::weak_ptr(reactions)](const std::string& event) {
    auto r = weak.lock();
    return r && r->Handle(event);
  };
  w.xqs_adopted = [db = w.app.DBService(), log = w.app.Logger("api")] {
    return api::cloudstorage::IsXQSAdopted(pellix::Context::Background(), db, log);
  };
  auto notice = std::make_shared<NoticeRefresh>(w.app.DBService(), w.app.Logger("api"), service);
  w.post_restore.push_back({"offsite notice", [weak = std::weak_ptr(notice)] {
                              if (auto n = weak.lock()) n->Start();
                            }});
  return std::unique_ptr<subsystem::Subsystem>(
      std::make_unique<CloudBackupAPI>(std::move(routes), std::move(reactions), std::move(notice)));
}

}  // namespace tavix::cmd::subsystems
