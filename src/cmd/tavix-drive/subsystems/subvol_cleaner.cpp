// The deferred-deletion cleaner (section `subvolCleaner`): commits what the configuration
// service left in the pools' `.deleted` folders. It watches each pool while it is ready,
// scans on `subvolCleaner.schedule`, and tells the drive administrators when it turns
// busy or idle. The snapshot subsystem, built before it, meets it through the wiring: its
// completion hook is the snapshot manager's (hard retention) and the snapshot throttle
// reads its queue through `Wiring::subvol_cleaner_slot`; the change hook belongs to the
// snapshot deletion tracker, which this entry also builds.
#include <climits>

#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/notification/manager.h"
#include "internal/snapshot/deletion/deletion.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/subvol/cleaner.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd::subsystems {

namespace {

class SubvolCleaner final : public subsystem::Subsystem {
 public:
  SubvolCleaner(std::shared_ptr<subvol::Cleaner> cleaner, std::string schedule, pellix::logger::LoggerPtr log)
      : cleaner_(std::move(cleaner)), schedule_(std::move(schedule)), log_(std::move(log)) {}
  std::string_view Name() const override { return "subvolcleaner"; }
  std::vector<cron::SpecJob> Jobs() override {
    if (schedule_.empty()) {
      log_->Warn("subvolCleaner.schedule is not set: the periodic scan is off");
      return {};
    }
    return {{.name = "subvol cleaner",
             .spec = schedule_,
             .add_error = "add subvol cleaner cronjob err",
             .run = [c = cleaner_](const pellix::Context&) { c->Routine(); }}};
  }
  pellix::Status Start(const pellix::Context&) override {
    cleaner_->Start();
    return pellix::Ok();
  }
  void Stop() override {
    log_->Info("stopping subvol cleaner...");
    cleaner_->Stop();
  }

 private:
  std::shared_ptr<subvol::Cleaner> cleaner_;
  std::string schedule_;
  pellix::logger::LoggerPtr log_;
};

pellix::Result<subvol::Settings> SubvolCleanerSettings(const brevane::application::Config& root) {
  subvol::Settings s;
  PX_ASSIGN_OR_RETURN(int queue, IntSetting(root, "subvolCleaner.queueSize", 0, INT_MIN, 10000));
  PX_ASSIGN_OR_RETURN(int workers, IntSetting(root, "subvolCleaner.workerConcurrency", 0, INT_MIN, 64));
  s.queue_size = queue;
  s.worker_concurrency = workers;
  s.check_interval = std::chrono::duration_cast<pellix::clock::Duration>(root.GetDuration("subvolCleaner.checkInterval"));
  s.window_size = std::chrono::duration_cast<pellix::clock::Duration>(root.GetDuration("subvolCleaner.windowSize"));
  s.busy_threshold = root.GetFloat("subvolCleaner.busyThreshold", 0);
  return s;
}

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSubvolCleaner(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  PX_ASSIGN_OR_RETURN(auto settings, SubvolCleanerSettings(root));
  auto log = w.app.Logger("subvolCleaner");
  subvol::Deps deps;
  deps.commit = [tvdc = w.tvdc](const pellix::Context& ctx, const std::string& id,
                                const std::string& root_path) -> pellix::Status {
    if (!tvdc) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "configuration service is not configured"));
    return tvdc->DriveCommitDeletion(ctx, id, {drive_config::client::WithRootPath(root_path)});
  };
  deps.pool_states = [pools = w.pools] {
    return pools ? pools->GetAllProvisionStates() : std::map<std::string, multipool::ProvisionState>{};
  };
  deps.notify_busy = [n = w.notifications](bool busy) {
    if (n) n->Publish(n->NewSystemPerfFileOperationStatusNotif(busy));
  };
  deps.zfs = w.storage_kind == "ZFS";
  PX_ASSIGN_OR_RETURN(auto cleaner, subvol::NewCleaner(log, settings, std::move(deps)));
  // Before each commit the drive encryptor lets go of what it keeps for the deleted entry
  // (its mounts and keys); without an encryptor nothing is released.
  if (auto enc = w.encryptor) {
    cleaner->SetResourceReleaseFn([enc](const std::string& path) {
      return enc->CleanupDeletedResource(pellix::Context::Background(), path);
    });
  }
  if (w.pools) {
    w.pools->AddOnStoragePoolReadyCallback({w.registered->Named("subvol_cleaner.pool-ready", cleaner->OnStoragePoolReady())});
    w.pools->AddOnStoragePoolNotReadyCallback(
        {w.registered->Named("subvol_cleaner.pool-not-ready", cleaner->OnStoragePoolNotReady())});
  }
  auto tracker = snapshot::deletion::NewDeletionManager(
      snapshot::deletion::NewDatabaseSource(w.app.DBService(), w.drives, GroupsOf(w), w.identity),
      w.notifications, w.app.Logger("snapshotManager"));
  cleaner->SetOnChangeHook([tracker](const std::string& name, const std::vector<std::string>& items) {
    tracker->OnSnapshotDeletionChange(name, items);
  });
  if (w.snapshot_deletion_complete) cleaner->SetOnCompleteHook(w.snapshot_deletion_complete);
  // The snapshot clean-up tells the tracker how many snapshots of a drive are about to go.
  if (auto resources = w.snapshot_resource_cleaner) {
    resources->SetPreAnnounceFn([tracker](const std::string& drive_id, int count) { tracker->PreAnnounce(drive_id, count); });
  }
  w.subvol_cleaner = cleaner;
  *w.subvol_cleaner_slot = cleaner;
  w.snapshot_deletions = tracker;
  return std::make_unique<SubvolCleaner>(std::move(cleaner), root.GetString("subvolCleaner.schedule"), std::move(log));
}

}  // namespace tavix::cmd::subsystems
