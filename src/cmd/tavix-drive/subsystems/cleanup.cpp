// The data-retention clean-up of the pools' service folders: one manager (section
// `dataRetention`) over the provisioned pools and their global quota groups, run daily
// on `dataRetention.schedule` and whenever a pool becomes ready. A run that comes too
// soon after the last one is expected and logged at info. Its clean services, in order,
// each when built: the streams, the download archives, the upload store, the thumbnails
// and the remote backup runs.
#include "cmd/tavix-drive/subsystems/remote_backup.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/thumbnail/thumbnail.h"
#include "internal/streaming/streaming.h"
#include "internal/api/uploads/uploads.h"
#include "internal/archive/manager.h"
#include "internal/cleanup/cleanup.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/tvpath/servicepath.h"

namespace tavix::cmd::subsystems {

namespace {

// The routine of the daily job and of the pool-ready callback.
void RunCleanup(cleanup::Manager& m, const pellix::logger::Logger& log, const pellix::Context& ctx) {
  auto r = m.Clean(ctx, false);
  if (!r && pellix::Is(r.error(), cleanup::kErrTooSoon)) {
    log.Info("no need to cleanup: the time has not yet come");
  } else if (!r) {
    log.Error("cleanup failed: {}", r.error());
  }
}

class Cleanup final : public subsystem::Subsystem {
 public:
  Cleanup(std::shared_ptr<cleanup::Manager> m, pellix::logger::LoggerPtr log, std::string schedule)
      : m_(std::move(m)), log_(std::move(log)), schedule_(std::move(schedule)) {}
  std::string_view Name() const override { return "cleanup"; }
  std::vector<cron::SpecJob> Jobs() override {
    return {{.name = "data retention cleanup",
             .spec = schedule_,
             .add_error = "add data retention cleanup cronjob err",
             .run = [m = m_, log = log_](const pellix::Context& ctx) { RunCleanup(*m, *log, ctx); }}};
  }

 private:
  std::shared_ptr<cleanup::Manager> m_;
  pellix::logger::LoggerPtr log_;
  std::string schedule_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewCleanup(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  auto log = w.app.Logger("cleanup");
  cleanup::Options o;
  o.log = log;
  o.interval = root.Has("dataRetention.interval") ? root.GetString("dataRetention.interval") : std::string("24h");
  o.usage_limit = root.GetFloat("dataRetention.usageLimit", 0);
  o.prune_target_rate = root.GetFloat("dataRetention.pruneTargetRate", 0);
  o.db = w.app.DBService();
  std::shared_ptr<multipool::Manager> pools = w.pools;
  o.pools = [pools](const pellix::Context&) -> pellix::Result<std::vector<cleanup::PoolInfo>> {
    if (!pools) return std::vector<cleanup::PoolInfo>{};
    PX_ASSIGN_OR_RETURN(auto all, pools->GetAllStoragePools());
    std::vector<cleanup::PoolInfo> out;
    for (const auto& p : all) {
      out.push_back({.id = p.pool.id,
                     .provisioned = p.provision_state == multipool::ProvisionState::kProvisioned,
                     .service_dir = tvpath::GetServicePathByStoragePoolID(p.pool.id).String()});
    }
    return out;
  };
  std::shared_ptr<tvdc::quota::Source> quota = w.tvdc ? tvdc::quota::NewClientSource(w.tvdc) : nullptr;
  o.quota_limit = [quota](const pellix::Context& ctx,
                          const std::string& dir) -> pellix::Result<std::optional<std::int64_t>> {
    if (!quota) return std::optional<std::int64_t>();
    PX_ASSIGN_OR_RETURN(auto q, quota->DriveQuotaGroupGet(ctx, dir, tvdc::quota::Group::kGlobal, true));
    if (q.limit <= 0) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(q.limit);
  };
  auto manager = std::make_shared<cleanup::Manager>(std::move(o));
  w.cleanup = manager;
  // The clean services in their order, which is also the order in which a pool over its
  // limit is pruned: the streams, the download archives, the upload store, the thumbnails,
  // the remote backup runs' retained logs (their folder on a pool).
  if (std::shared_ptr<streaming::Manager> streams = w.streaming) {
    manager->Append(w.registered->Named(
        "cleanup.streams", std::make_shared<cleanup::FuncCleanService>(
                               [streams](const std::vector<std::string>& ids) { return streams->HouseKeeper(ids); })));
    if (pools)
      pools->AddOnStoragePoolReadyCallback({w.registered->Named("cleanup.streams-pool-ready", streams->OnStoragePoolReady())});
  }
  if (std::shared_ptr<archive::Manager> archives = *w.archive_manager) {
    manager->Append(w.registered->Named(
        "cleanup.archives", std::make_shared<cleanup::FuncCleanService>(
                                [archives](const std::vector<std::string>& ids) { return archives->HouseKeeper(ids); })));
  }
  if (w.uploads && w.uploads->store) {
    manager->Append(w.registered->Named("cleanup.uploads", std::make_shared<cleanup::FuncCleanService>(
                                                               [store = w.uploads->store](const std::vector<std::string>& ids) {
                                                                 return store->HouseKeeper(ids);
                                                               })));
  }
  if (std::shared_ptr<thumbnail::Manager> thumbs = w.thumbnails) {
    manager->Append(w.registered->Named("cleanup.thumbnails",
                                        std::make_shared<cleanup::FuncCleanService>(
                                            [thumbs](const std::vector<std::string>& ids) { return thumbs->HouseKeeper(ids); })));
  }
  if (w.remote_backup && w.remote_backup->tasks) {
    manager->Append(w.registered->Named(
        "cleanup.remote-backup-logs",
        std::make_shared<cleanup::FuncCleanService>(
            [tasks = w.remote_backup->tasks](const std::vector<std::string>& ids) { return tasks->HouseKeeper(ids); })));
  } else {
    w.registered->Skip("cleanup.remote-backup-logs", "remote backup is off");
  }
  if (pools) {
    std::weak_ptr<cleanup::Manager> weak = manager;
    pools->AddOnStoragePoolReadyCallback({w.registered->Named(
        "cleanup.pool-ready", [weak, log](const pellix::Context& ctx, const multipool::StoragePoolReadyData&) {
          if (auto m = weak.lock()) RunCleanup(*m, *log, ctx);
        })});
  }
  std::string schedule = root.Has("dataRetention.schedule") ? root.GetString("dataRetention.schedule") : "@daily";
  return std::make_unique<Cleanup>(std::move(manager), std::move(log), std::move(schedule));
}

}  // namespace tavix::cmd::subsystems
