// The storage pool service: built over the database once the storage kind is decided (the
// ZFS backend for "ZFS", the LVM/Btrfs backend otherwise), connected to the firmware's
// storage service at start, disconnected at the stop. Once it follows the storage itself,
// the framework's own storage manager is switched off. The storage-information stream for
// the console's other programs is registered on the framework's internal gRPC server here,
// before the servers start.
#include <grpcpp/server_builder.h>

#include "brevane/application/host_root.h"
#include "brevane/pkg/hardware/hardware.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/iscsi/service.h"
#include "internal/notification/manager.h"
#include "internal/worm/daemon.h"
#include "internal/api/storage/pools.h"
#include "internal/datascrubbing/datascrubbing.h"
#include "internal/sysevent/service.h"
#include "internal/tvpath/servicepath.h"
#include "internal/drives/drive_query.h"
#include "internal/grpc/storageinfo.h"
#include "internal/storage/diskstat/diskstat.h"
#include "internal/storage/iostat/iostat.h"
#include "internal/storage/usage/usage.h"
#include "internal/sysevent/center.h"
#include "internal/system/system.h"
#include "internal/tvdc/quota/quota.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/storage/events.h"
#include "pellix/fileio/fileio.h"
#include "pellix/path/path.h"
#include "pkg/storage/tools.h"
#include "pkg/analytics/analytics.h"
#include "pkg/storage/kind.h"
#include "pkg/storage/lvm/service.h"
#include "pkg/storage/zfs/service.h"
#include "pkg/zulmgo/helper/helper.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd::subsystems {

namespace {

// The pool's WORM states are not known while any drive's retention ledger is rebuilt.
class LedgerAwareWormStates final : public api::storage::WormStates {
 public:
  LedgerAwareWormStates(std::shared_ptr<const api::storage::WormStates> inner,
                        std::shared_ptr<std::shared_ptr<worm::Daemon>> slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {}
  pellix::Result<std::vector<api::storage::WormDriveState>> InPool(const pellix::Context& ctx,
                                                                   const std::string& pool_id) const override {
    if (auto d = *slot_; d && d->AnyRebuildPending()) return pellix::Failf("worm ledger rebuild pending");
    return inner_->InPool(ctx, pool_id);
  }

 private:
  std::shared_ptr<const api::storage::WormStates> inner_;
  std::shared_ptr<std::shared_ptr<worm::Daemon>> slot_;
};

// Tool failures of the pool operations go to the process-wide error sender, whichever is
// installed when they happen.
class ProcessErrorSink final : public pkg::storage::lvm::ToolErrorSink {
 public:
  void SendError(std::string_view category, const std::string& text) override {
    pkg::analytics::Errors()->SendError(category, text);
  }
};

class StorageService final : public subsystem::Subsystem {
 public:
  StorageService(pellix::logger::LoggerPtr log, std::shared_ptr<pkg::storage::Service> service,
                 std::function<void()> disable_framework_manager, std::shared_ptr<grpcsvc::StorageInfoService> info,
                 std::shared_ptr<datascrubbing::Manager> scrubbing, std::shared_ptr<datascrubbing::Scheduler> schedules,
                 std::shared_ptr<tavix::storage::usage::UsageManager> usage, std::string usage_schedule,
                 std::shared_ptr<tavix::storage::iostat::Manager> io_stats,
                 std::shared_ptr<tavix::storage::diskstat::Manager> disk_stats, bool zfs)
      : log_(std::move(log)),
        service_(std::move(service)),
        disable_(std::move(disable_framework_manager)),
        info_(std::move(info)),
        scrubbing_(std::move(scrubbing)),
        schedules_(std::move(schedules)),
        usage_(std::move(usage)),
        usage_schedule_(std::move(usage_schedule)),
        io_stats_(std::move(io_stats)),
        disk_stats_(std::move(disk_stats)),
        zfs_(zfs) {}
  std::string_view Name() const override { return "storage"; }

  // The drives' usage check, on the "storageUsageMonitor.schedule" expression (none: no job).
  std::vector<cron::SpecJob> Jobs() override {
    if (!usage_ || usage_schedule_.empty()) return {};
    return {{.name = "storage usage monitor",
             .spec = usage_schedule_,
             .add_error = "add storage usage monitor cronjob err",
             .run = [u = usage_](const pellix::Context&) { u->CheckAllDrivesUsage(); }}};
  }

  // A connection that cannot be made (an unusable address) is logged by the service and
  // leaves the stored pools as loaded; the start goes on.
  pellix::Status Start(const pellix::Context&) override {
    (void)service_->Connect();
    disable_();
    // ZFS reports rates, LVM/Btrfs cumulative counters.
    if (io_stats_) {
      io_stats_->StartV2(service_, zfs_ ? tavix::storage::iostat::RecorderMode::kInstantaneous
                                        : tavix::storage::iostat::RecorderMode::kCumulative);
    }
    if (disk_stats_) disk_stats_->Start(service_);
    // The scrub schedules start firing once the pools are known.
    if (scrubbing_) {
      if (auto st = scrubbing_->Init(); !st) log_->Error("failed to initialize data scrubbing manager: {}", st.error());
    }
    return pellix::Ok();
  }

  void Stop() override {
    if (schedules_) schedules_->Stop();
    if (io_stats_) io_stats_->Stop();
    if (disk_stats_) disk_stats_->Stop();
    if (info_) info_->Stop();
    log_->Info("disconnecting Storage Service...");
    service_->Disconnect();
  }

 private:
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<pkg::storage::Service> service_;
  std::function<void()> disable_;
  std::shared_ptr<grpcsvc::StorageInfoService> info_;
  std::shared_ptr<datascrubbing::Manager> scrubbing_;
  std::shared_ptr<datascrubbing::Scheduler> schedules_;
  std::shared_ptr<tavix::storage::usage::UsageManager> usage_;
  std::string usage_schedule_;
  std::shared_ptr<tavix::storage::iostat::Manager> io_stats_;
  std::shared_ptr<tavix::storage::diskstat::Manager> disk_stats_;
  bool zfs_ = false;
};

// The identity client is wired after the storage service; the pool routes ask for it when
// a deletion needs the owner's credentials checked. The wiring lives as long as the daemon.
class LateIdentity final : public api::storage::OwnerAuthenticator {
 public:
  explicit LateIdentity(Wiring& w) : w_(w) {}
  pellix::Result<zulmgo::helper::UserList> Users() const override {
    PX_ASSIGN_OR_RETURN(auto a, Get());
    return a->Users();
  }
  pellix::Status VerifyPassword(const std::string& account, const std::string& password) const override {
    PX_ASSIGN_OR_RETURN(auto a, Get());
    return a->VerifyPassword(account, password);
  }

 private:
  pellix::Result<std::shared_ptr<const api::storage::OwnerAuthenticator>> Get() const {
    if (!w_.identity) return pellix::Failf("identity service unavailable");
    return api::storage::IdentityOwnerAuthenticator(w_.identity);
  }
  Wiring& w_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStorageService(Wiring& w) {
  namespace storage = tavix::pkg::storage;
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  auto settings = storage::LoadSettings(root.Section("storage").value_or(brevane::application::Config()),
                                        brevane::application::HostRoot(root));
  // The backend follows the storage kind decided by the "storagekind" entry.
  std::shared_ptr<storage::Service> service;
  if (w.storage_kind == storage::kFileSystemZFS) {
    storage::zfs::Options o{.log = w.app.Logger("storageService"), .db = w.app.DBService(), .settings = settings};
    if (auto tvdc = w.tvdc) {
      o.service_state = [tvdc](const pellix::Context& ctx, const std::string& unit) { return tvdc->ServiceState(ctx, unit); };
    }
    service = storage::zfs::New(std::move(o));
  } else {
    service = storage::lvm::New({.log = w.app.Logger("storageService"),
                                 .db = w.app.DBService(),
                                 .settings = settings,
                                 .errors = std::make_shared<ProcessErrorSink>()});
  }
  w.storage = service;
  // The pool routes of the daemon's router. The two-bay model's system ids are a setting
  // ("storage.twoBaySysIds"), by default the console of that form.
  api::storage::PoolDeps deps{.log = w.app.Logger("api"), .storage = service};
  deps.pool_luns = [slot = w.iscsi_slot](const pellix::Context& ctx, const std::string& pool_id)
      -> pellix::Result<std::vector<api::storage::PoolDeps::LUNSpace>> {
    std::vector<api::storage::PoolDeps::LUNSpace> out;
    auto svc = *slot;
    if (!svc) return out;
    PX_ASSIGN_OR_RETURN(auto luns, svc->ListLUNs(ctx, iscsi::ListLunsOptions{.pool_id = pool_id}));
    if (!luns) return out;
    for (const auto& l : *luns) out.push_back({l.provision_type, l.usage_bytes, l.reserved_bytes});
    return out;
  };
  deps.zfs = w.storage_kind == storage::kFileSystemZFS;
  // ZFS: a pool's usage figures are its root dataset's, read at request time.
  if (deps.zfs) {
    deps.zfs_root_space = [weak = std::weak_ptr<storage::Service>(service)](const pellix::Context& ctx,
                                                                            const std::string& pool_id)
        -> pellix::Result<api::storage::PoolDeps::RootSpace> {
      auto svc = weak.lock();
      if (!svc) return pellix::Failf("storage service stopped");
      PX_ASSIGN_OR_RETURN(auto space, storage::zfs::ReadPoolRootSpace(*svc, ctx, pool_id));
      return api::storage::PoolDeps::RootSpace{.used = space.usage, .capacity = space.capacity};
    };
  }
  deps.sys_id = [&app = w.app]() -> std::optional<std::int64_t> {
    auto hw = app.HardwareManager().Hardware();
    if (!hw || hw->SysID == 0) return std::nullopt;
    return hw->SysID;
  };
  deps.two_bay_sys_ids = {brevane::hardware::kModel1SysID};
  deps.worm_states = std::make_shared<LedgerAwareWormStates>(api::storage::DatabaseWormStates(w.app.DBService()), w.worm_slot);
  deps.owner_auth = std::make_shared<LateIdentity>(w);
  deps.provision_states = [pools = w.pools] {
    return pools ? pools->GetAllProvisionStates() : std::map<std::string, multipool::ProvisionState>{};
  };
  // Who cancelled a SMART test, as the identity service names them.
  deps.user_full_name = [&w](const std::string& user_id) -> pellix::Result<std::string> {
    if (!w.identity) return pellix::Failf("identity service unavailable");
    PX_ASSIGN_OR_RETURN(auto user, w.identity->GetUser(user_id));
    return user.full_name;
  };
  // The space breakdown: pools from the readiness manager, drives from the database, and
  // the configuration service's quota and snapshot-coverage figures. The ZFS backend
  // reads the root dataset's figures into the pools it reports, so those serve as they are.
  deps.all_pools = [pools = w.pools]() -> pellix::Result<std::vector<multipool::StoragePool>> {
    if (!pools) return pellix::Failf("pool-readiness manager unavailable");
    return pools->GetAllStoragePools();
  };
  deps.pool_drives = [db = w.app.DBService()](const pellix::Context& ctx, const std::string& pool_id) {
    return drives::DriveQuery(*db).SetStoragePoolID(pool_id).ExpandDeduplicationEverEnabled().Find(ctx);
  };
  deps.user_names = [&w](const std::string& user_id) -> pellix::Result<api::storage::UserNames> {
    if (!w.identity) return pellix::Failf("identity service unavailable");
    PX_ASSIGN_OR_RETURN(auto user, w.identity->GetUser(user_id));
    return api::storage::UserNames{user.full_name, user.Name()};
  };
  std::shared_ptr<datascrubbing::Manager> scrubbing;
  std::shared_ptr<datascrubbing::Scheduler> schedules;
  // The usage alerts: pools on every reported usage change, drives on the configured
  // schedule; both need the configuration service's quotas.
  std::shared_ptr<tavix::storage::usage::UsageManager> usage_alerts;
  // The pools' throughput history ("ioStat.binInterval", "ioStat.maxHistory").
  {
    auto section = root.Section("ioStat").value_or(brevane::application::Config());
    w.io_stats = std::make_shared<tavix::storage::iostat::Manager>(
        w.app.Logger("ioStat"), w.app.DBService(),
        tavix::storage::iostat::Config{.bin_interval = section.GetDuration("binInterval"),
                                       .max_history = section.GetDuration("maxHistory")});
  }
  // The disks' statistics history ("diskStat.binInterval", "diskStat.maxHistory").
  {
    auto section = root.Section("diskStat").value_or(brevane::application::Config());
    w.disk_stats = std::make_shared<tavix::storage::diskstat::Manager>(
        w.app.Logger("diskStat"), w.app.DBService(),
        tavix::storage::diskstat::Config{.bin_interval = section.GetDuration("binInterval"),
                                         .max_history = section.GetDuration("maxHistory")});
  }
  const std::string usage_schedule =
      root.Section("storageUsageMonitor").value_or(brevane::application::Config()).GetString("schedule");
  if (w.tvdc) {
    tavix::storage::usage::Options uo{.log = w.app.Logger("storageUsageManager"),
                                      .db = w.app.DBService(),
                                      .quota = tvdc::quota::NewClientSource(w.tvdc)};
    uo.identity_user = [&w](const std::string& user_id) -> pellix::Result<model::TavosUser> {
      if (!w.identity) return pellix::Failf("identity service unavailable");
      return w.identity->GetUser(user_id);
    };
    if (auto center = w.event_center) {
      uo.report = [center](model::SysEvent legacy, std::unique_ptr<const google::protobuf::Message> message) {
        center->ProcessAndReportNewEvent(std::move(legacy), std::move(message));
      };
    }
    usage_alerts = tavix::storage::usage::NewUsageManager(std::move(uo));
    service->EventObservable(storage::events::kPoolUsageChanged)
        ->Register(pellix::observer::subscriber::New<storage::PoolUsageChangedEvent>(
            [weak = std::weak_ptr<tavix::storage::usage::UsageManager>(usage_alerts)](
                const storage::PoolUsageChangedEvent& e) {
              if (auto u = weak.lock()) {
                u->CheckPoolUsage(e.pool_number, e.pool_id, static_cast<std::int64_t>(e.usage),
                                  static_cast<std::int64_t>(e.capacity));
              }
            }));
  }
  // The data-scrubbing manager: runs recorded in the database, scrubs through the
  // storage service; "dataScrubbing.reportsDir" and "dataScrubbing.errorListFilename"
  // place the error lists under each pool's service folder.
  {
    auto section = root.Section("dataScrubbing").value_or(brevane::application::Config());
    datascrubbing::Options so{.log = w.app.Logger("dataScrubbing"),
                              .db = w.app.DBService(),
                              .storage_kind = w.storage_kind,
                              .storage = service,
                              .tools = storage::Tools(settings.tool_paths)};
    so.service_dir = [](const std::string& pool_id) -> pellix::Result<std::string> {
      return tvpath::GetServicePathByStoragePoolID(pool_id).String();
    };
    so.reports_dir = section.GetString("reportsDir");
    so.error_list_filename = section.GetString("errorListFilename");
    // Damaged files as the users see them: personal drives by their owners' names.
    so.display_paths = [&w, log = w.app.Logger("dataScrubbing")](const pellix::Context&,
                                                                  const std::vector<std::string>& damaged) {
      std::map<std::string, model::UserFullName> users;
      if (!w.identity) {
        log->Warn("failed to get user full name map: identity service unavailable");
      } else if (auto m = zulmgo::helper::GetUserFullNameMap(*w.identity); !m) {
        log->Warn("failed to get user full name map: {}", m.error().message());
      } else {
        users = std::move(*m);
      }
      return datascrubbing::ErrorFileDisplayPaths(damaged, users);
    };
    // The schedules fire from a calendar manager of their own, in the console's time zone;
    // a restore applies the stored schedules again.
    schedules = datascrubbing::NewScheduler(
        {.log = w.app.Logger("dataScrubbing"), .timezone = [&app = w.app] { return app.SystemManager().Timezone(); }});
    so.scheduler = schedules;
    // A paused md scrub shows as "frozen"; a device name that is not a plain name is never
    // joined into the path.
    so.read_sync_action = [root = settings.host_root](const std::string& device) -> std::string {
      if (!storage::ValidateDeviceName(device)) return {};
      auto text =
          pellix::fileio::ReadFile(pellix::path::HostPath(root, fmt::format("/sys/block/{}/md/sync_action", device)), 4096);
      if (!text) return {};
      const auto b = text->find_first_not_of(" \t\r\n");
      const auto e = text->find_last_not_of(" \t\r\n");
      return b == std::string::npos ? std::string() : text->substr(b, e - b + 1);
    };
    // Each step of a run goes to the event log as its catalogue event.
    if (auto event_log = w.event_log) {
      so.report = [event_log](const google::protobuf::Message& m) { event_log->Report(&m); };
    }
    // Status changes and skipped schedules reach the administrators' web clients.
    so.notify_status_changed = [slot = w.notifications_slot](std::int64_t number, const std::string& pool_id,
                                                              const std::string& from, const std::string& to) {
      if (auto n = *slot) n->Publish(n->NewDataScrubbingStatusChangedNotification(number, pool_id, from, to));
    };
    so.notify_schedule_skipped = [slot = w.notifications_slot](std::int64_t number, const std::string& pool_id) {
      if (auto n = *slot) n->Publish(n->NewDataScrubbingScheduleSkippedNotification(number, pool_id));
    };
    deps.scrubbing = datascrubbing::NewManager(std::move(so));
    scrubbing = deps.scrubbing;
    w.post_restore.push_back({"data scrubbing", [weak = std::weak_ptr<datascrubbing::Manager>(scrubbing)] {
                                if (auto m = weak.lock()) m->ReapplySchedules();
                              }});
    if (w.system_events) {
      w.system_events->AddTimezoneChangedCallback([weak = std::weak_ptr<datascrubbing::Manager>(scrubbing)] {
        if (auto m = weak.lock()) m->OnTimezoneChanged();
      });
    }
  }
  if (w.tvdc) {
    deps.quota = tvdc::quota::NewClientSource(w.tvdc);
    deps.coverage = tvdc::snapshot::NewClientSource(w.tvdc);
  }
  for (auto& [key, h] : api::storage::PoolHandlers(std::make_shared<const api::storage::PoolDeps>(std::move(deps))))
    w.api_handlers[key] = std::move(h);
  // initGRPCServer: the storage-information stream on the internal gRPC server.
  std::shared_ptr<grpcsvc::StorageInfoService> info;
  if (auto* grpc = w.app.InternalGRPCServer()) {
    w.app.Logger("app")->Info("registering storage service to internal GRPC server");
    info = grpcsvc::NewStorageInfo(
        {.log = w.app.Logger("grpc"),
         .storage = service,
         .provision = [pools = w.pools](const std::string& id) {
           return pools ? pools->GetProvisionState(id) : multipool::ProvisionState::kUnknown;
         },
         .server = grpc});
    grpc->GetGRPCServer().RegisterService(info.get());
  }
  return std::make_unique<StorageService>(w.app.Logger("app"), service,
                                          [&app = w.app] { app.DisableStorageManager(); }, std::move(info),
                                          std::move(scrubbing), std::move(schedules), std::move(usage_alerts),
                                          usage_schedule, w.io_stats, w.disk_stats,
                                          w.storage_kind == storage::kFileSystemZFS);
}

}  // namespace tavix::cmd::subsystems
