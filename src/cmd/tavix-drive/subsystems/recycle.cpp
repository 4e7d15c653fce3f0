// The SMB recycle bin and the drives' trash folders. "trashcan" builds the trash manager
// (expiry on "trashcan.schedule", usage for the drive routes) before the shared drives;
// "recycle" builds the recycle manager after them: its post-set function rewrites a
// drive's SMB share, every pool that becomes ready migrates its drives, the boot sync
// (apply the personal switch, start the retry loop) runs once the console is set up, and
// a configuration restore applies the personal switch again. The trash growth alerter
// sweeps "@every 4h" and mails through the alarm manager.
#include <mutex>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/alarm/alarm.h"
#include "internal/analytics/manager.h"
#include "internal/cron/spec_scheduler.h"
#include "internal/drives/drives.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/notification/manager.h"
#include "internal/notification/subscribers.h"
#include "internal/recycle/recycle.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/trashcan/alerter.h"
#include "internal/trashcan/trashcan.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "internal/tvdc/quota/quota.h"
#include "pkg/storage/kind.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::cmd::subsystems {
namespace {

// Puts the trash manager under the daemon's schedule and stop. The manager is shared with the
// wiring, so other entries can hold it too.
class Trashcan final : public subsystem::Subsystem {
 public:
  Trashcan(std::shared_ptr<trashcan::Manager> m, std::string schedule) : m_(std::move(m)), schedule_(std::move(schedule)) {}
  std::string_view Name() const override { return "trashcan"; }
  std::vector<cron::SpecJob> Jobs() override {
    // No built-in schedule: without one no expiry pass runs.
    if (schedule_.empty()) return {};
    // The job holds its own reference to the manager, so a pass that is running keeps it alive
    // even if this subsystem is gone.
    return {{.name = "trashcan cleanup",
             .spec = schedule_,
             .add_error = "add trashcan cleanup cronjob err",
             .run = [m = m_](const pellix::Context& ctx) { m->CleanupDriveTrashcan(ctx); }}};
  }
  void Stop() override { m_->Stop(); }

 private:
  std::shared_ptr<trashcan::Manager> m_;
  std::string schedule_;
};

// Starts and stops the recycle manager and schedules the trash sweep. The boot sync and Stop meet
// on mu_, which guards both flags, so that the manager is never started after it was stopped.
class Recycle final : public subsystem::Subsystem {
 public:
  Recycle(std::shared_ptr<recycle::Manager> m, std::shared_ptr<trashcan::UsageAlerter> alerter, pellix::logger::LoggerPtr log)
      : m_(std::move(m)), alerter_(std::move(alerter)), log_(std::move(log)) {}
  std::string_view Name() const override { return "recycle"; }
  delayinit::Lists DelayedItems() override {
    delayinit::Lists lists;
    // The item captures this, so the subsystem must outlive its run.
    lists.after_setup.push_back({"recycle boot sync", [this](const pellix::Context& ctx) {
                                   // Init runs before the lock is taken, so a stop need not wait
                                   // for it. Its failure is only logged; the manager is started
                                   // all the same.
                                   if (auto st = m_->Init(ctx); !st) log_->Warn("recycle boot sync: {}", st.error());
                                   std::lock_guard l(mu_);
                                   // If Stop comes while Init runs, it sets stopped_ first and the
                                   // sync leaves here without a start. If the sync takes the lock
                                   // first, Stop waits until Start has returned and then stops a
                                   // running manager.
                                   if (stopped_) return;
                                   m_->Start();
                                   started_ = true;
                                 }});
    return lists;
  }
  std::vector<cron::SpecJob> Jobs() override {
    // The alerter is null when the wiring had no trash manager; then there is nothing to sweep.
    if (!alerter_) return {};
    return {{.name = "trash growth sweep",
             .spec = "@every 4h",
             .add_error = "add trash growth sweep cronjob err",
             .run = [a = alerter_](const pellix::Context& ctx) { a->RunOnce(ctx); }}};
  }
  void Stop() override {
    std::lock_guard l(mu_);
    // Never set back, so a subsystem once stopped stays stopped.
    stopped_ = true;
    // The flag decides only about the log line: the manager's Stop is called even when the boot
    // sync never got to Start.
    if (started_) log_->Info("stopping recycle manager...");
    m_->Stop();
  }

 private:
  std::shared_ptr<recycle::Manager> m_;
  std::shared_ptr<trashcan::UsageAlerter> alerter_;
  pellix::logger::LoggerPtr log_;
  std::mutex mu_;
  bool started_ = false, stopped_ = false;
};

// The trash manager's measurements as the notification subscriber takes them: each one
// passed on as the notification's own record. Registering is all it is used for.
class TrashUsageFeed final : public notification::TrashUsageStream {
 public:
  explicit TrashUsageFeed(std::shared_ptr<trashcan::Manager> trash) : trash_(std::move(trash)) {}
  void Register(pellix::observer::subscriber::SubscriberPtr<std::any> s) override {
    // Wraps the untyped subscriber in a typed one. The lambda holds its own reference to the
    // subscriber and none to this feed, so the feed may go once the registration is made.
    trash_->UsageEvents().Register(pellix::observer::subscriber::New<trashcan::TrashUsageMeasuredEvent>(
        [s](const trashcan::TrashUsageMeasuredEvent& e) {
          // The std::any must hold exactly the notification's type, or the receiver's cast fails.
          // The time is rounded down to whole microseconds: 1.2345678 s becomes 1.234567 s.
          s->Invoke(std::any(notification::TrashUsageMeasuredEvent{
              .drive_id = e.drive_id,
              .root_path = e.root,
              .bytes = e.on_disk_bytes,
              .measured_at = std::chrono::floor<std::chrono::microseconds>(e.measured_at)}));
        }));
  }
  void Unregister(const pellix::observer::subscriber::SubscriberPtr<std::any>&) override {}

 private:
  std::shared_ptr<trashcan::Manager> trash_;
};

}  // namespace

// Must run before NewRecycle, which builds the growth alerter only if w.trash is set here. The
// drives and notifications it uses must already be in the wiring.
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewTrashcan(Wiring& w) {
  trashcan::DriveLister list;
  // Without drives the lister stays empty and is handed to the manager that way.
  if (w.drives) {
    list = [drives = w.drives](const pellix::Context& ctx) { return drives->ListDrives(ctx); };
  }
  auto m = trashcan::New({.log = w.app.Logger("trashcanManager"), .drives = std::move(list)});
  w.trash = m;
  // Each measured trash is told to the drive's people (and the administrators).
  if (w.notifications) notification::OnTrashUsageMeasured(w.notifications, *std::make_shared<TrashUsageFeed>(m));
  return std::make_unique<Trashcan>(std::move(m), w.app.GetConfig()->GetString("trashcan.schedule"));
}

// Builds the recycle manager, hooks it into the other services, then builds the alerter. The
// returned subsystem and w.recycle_slot hold the manager; the hooks hold it weakly, so none of
// them keeps it alive after the stop.
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewRecycle(Wiring& w) {
  auto db = w.app.DBService();
  auto log = w.app.Logger("recycle");
  recycle::Deps d{.log = log, .db = db, .tvdc = w.tvdc};
  if (w.notifications) {
    // Held weakly: events that come after the notification manager is gone are dropped.
    d.notify = [n = std::weak_ptr<notification::Manager>(w.notifications)](std::vector<notification::event::Event> events) {
      if (auto m = n.lock()) m->NotifyClients(events);
    };
  }
  d.analytics = w.analytics;
  // A missing or non-positive interval takes the default; shorter ones rise to the floor.
  auto interval = w.app.GetConfig()->GetDuration("sambaRecycle.migrateInterval", recycle::kDefaultMigrateInterval);
  d.interval = interval > std::chrono::nanoseconds::zero() ? interval : recycle::kDefaultMigrateInterval;
  // Given as a function, so the type is looked up when the manager asks and not fixed during the
  // wiring.
  d.file_system = [] { return pkg::storage::GetFileSystemType(); };
  auto m = recycle::New(std::move(d));
  if (w.shared_drives) {
    // The caller's querier is passed on, so the share is rewritten through it and not through a
    // separate one. Unlike the hooks below, this one fails when its manager is gone, so the caller
    // learns that the share was not updated.
    m->AddPostSetSharedDriveFns({[drives = std::weak_ptr<shareddrive::Manager>(w.shared_drives)](
                                     pellix::database::Querier& tx, const model::SharedDrive& drive) -> pellix::Status {
      auto mgr = drives.lock();
      if (!mgr) return pellix::Failf("shared drives stopped");
      return mgr->UpdateSharedDriveSambaConfig(pellix::Context::Background(), &tx, drive);
    }});
  }
  if (w.pools) {
    // The name must match its entry in ExpectedRegistrations, or the check of the registrations
    // fails.
    w.pools->AddOnStoragePoolReadyCallback(
        {w.registered->Named("recycle.pool-ready", [weak = std::weak_ptr<recycle::Manager>(m), db, log](
                                                       const pellix::Context& ctx, const multipool::StoragePoolReadyData& pool) {
          auto mgr = weak.lock();
          if (!mgr) return;
          // A failed migration is logged and goes no further, as the callback has no result to
          // return.
          if (auto st = recycle::MigratePoolDrives(ctx, *mgr, *db, pool.id); !st) {
            log->Warn("samba recycle migrate on pool {} ready: {}", pool.id, st.error());
          }
        })});
  }
  w.post_restore.push_back({"recycle", [weak = std::weak_ptr<recycle::Manager>(m)] {
                              if (auto mgr = weak.lock()) mgr->PostRestore(pellix::Context::Background());
                            }});
  *w.recycle_slot = m;

  std::shared_ptr<trashcan::UsageAlerter> alerter;
  // Each source below is set only if its service exists; the others stay unset in the alerter's
  // dependencies.
  if (w.trash) {
    trashcan::AlerterDeps a{.log = w.app.Logger("trashUsageAlerter"), .trash = w.trash};
    if (w.drives) a.drives = [drives = w.drives](const pellix::Context& ctx) { return drives->ListDrives(ctx); };
    if (w.tvdc) {
      // The quota call runs on a background context, so cancelling the sweep does not cut it
      // short.
      a.used = [quota = tvdc::quota::NewClientSource(w.tvdc)](const std::string& dir) -> pellix::Result<std::int64_t> {
        PX_ASSIGN_OR_RETURN(auto q, quota->DriveQuotaGet(pellix::Context::Background(), dir, false));
        return q.usage;
      };
    }
    a.personal_enabled = [weak = std::weak_ptr<recycle::Manager>(m)](const pellix::Context& ctx) -> pellix::Result<bool> {
      auto mgr = weak.lock();
      // An error and not false: a stopped manager must not read as personal drives switched off.
      if (!mgr) return pellix::Failf("recycle manager stopped");
      return mgr->PersonalDriveEnabled(ctx);
    };
    a.store = std::make_shared<trashcan::UsageAlertStore>(db);
    // A locked drive's trash cannot be measured: the encryptor says which are.
    a.locked = [slot = w.encryptor_slot](const drives::Drive& drive) -> pellix::Result<bool> {
      // The slot is read on each call, so an encryptor put in after this wiring is found. With
      // none, no drive counts as locked; a drive without a folder is an error, as its state cannot
      // be told.
      const auto encryptor = *slot;
      if (!encryptor) return false;
      auto path = drive.DrivePath();
      if (!path) return pellix::Failf("drive {} has no folder", drive.id);
      return encryptor->CheckIfResourceDriveLockedV2(*path);
    };
    if (w.identity) {
      a.users = [identity = w.identity]() -> pellix::Result<std::vector<model::TavosUser>> {
        PX_ASSIGN_OR_RETURN(auto list, identity->GetAllUsersWithCache());
        // A successful answer may still carry a null list, which is taken as no users.
        if (!list) return std::vector<model::TavosUser>{};
        return *list;
      };
    }
    if (w.alarms) {
      a.mail = [alarms = w.alarms](const pellix::Context& ctx, const std::vector<std::string>& ids, std::string_view type,
                                   const std::map<std::string, std::string>& params) {
        return alarms->SendEmail(ctx, ids, type, params);
      };
    }
    alerter = std::make_shared<trashcan::UsageAlerter>(std::move(a));
    // The wiring, the subsystem and the scheduled job share this one alerter.
    w.trash_alerter = alerter;
  }
  return std::make_unique<Recycle>(std::move(m), std::move(alerter), std::move(log));
}

}  // namespace tavix::cmd::subsystems
