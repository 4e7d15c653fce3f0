// The system routes: what console a client talks to, the device summary, the feature
// flags, the first-run flags and the preference, and the pools' throughput and the disks'
// histories from the statistics managers. The model table is deployment data
// ("modelProfiles.path"); the cloud-storage gate is not built yet, so its flag is off.
#include <chrono>

#include <fmt/chrono.h>

#include "brevane/application/host_root.h"
#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/storage/diskstat/diskstat.h"
#include "internal/storage/iostat/iostat.h"
#include "internal/subvol/cleaner.h"
#include "internal/api/systemapi/cloudgate.h"
#include "internal/api/systemapi/systemapi.h"
#include "internal/api/systemapi/v2.h"
#include "internal/cleanup/cleanup.h"
#include "internal/connection/connection.h"
#include "internal/fileactivity/service.h"
#include "internal/network/monitor.h"
#include "internal/onlineusers/onlineusers.h"
#include "internal/features/features.h"
#include "internal/features/hardware.h"
#include "internal/sysevent/service.h"
#include "internal/qxdb/qxdb.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/usb/usb.h"
#include "pkg/storage/settings.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/zulmgo.h"
#include "settings_fanMode.pb.h"
#include "pellix/clock/unix_time.h"
#include "pellix/clock/utc.h"

namespace tavix::cmd::subsystems {

namespace {

// A chart window's Unix seconds as a statistics time, held within what a clock time can
// be (pellix::clock::FromUnix): no statistics lie beyond, and a window asked for there
// finds none instead of overflowing the conversions.
storage::iostat::Time StatsTime(std::int64_t secs) {
  return std::chrono::floor<std::chrono::microseconds>(pellix::clock::FromUnix(secs));
}

inline constexpr std::string_view kDefaultModelProfiles = "/usr/share/tavix-drive/model-profiles.json";

// The settings event of a fan profile the hardware tool confirmed: the quiet profile has
// an event of its own, the cooling and default ones name their mode.
std::function<void(const std::string&, const std::string&, const std::string&)> FanModeReporter(Wiring& w) {
  return [event_log = w.event_log](const std::string& profile, const std::string& user, const std::string& id) {
    if (!event_log) return;
    namespace se = tavix::drive::sysevent;
    if (profile == "quiet") {
      se::FanModeUpdatedToQuiedModeV1 m;
      m.mutable_data()->set_user(user);
      m.mutable_panel_data()->mutable_performedby()->set_id(id);
      event_log->Report(&m);
      return;
    }
    se::FanModeUpdatedV1 m;
    m.mutable_data()->set_user(user);
    m.mutable_data()->set_mode(profile == "cooling" ? "Cooling Mode" : "Balanced Mode");
    m.mutable_panel_data()->mutable_performedby()->set_id(id);
    event_log->Report(&m);
  };
}

class SystemAPI final : public subsystem::Subsystem {
 public:
  SystemAPI(std::vector<brevane::restful::API> routes, std::shared_ptr<network::Monitor> monitor)
      : routes_(std::move(routes)), monitor_(std::move(monitor)) {}
  std::string_view Name() const override { return "systemapi"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  void Stop() override { monitor_->Stop(); }

 private:
  std::vector<brevane::restful::API> routes_;
  std::shared_ptr<network::Monitor> monitor_;
};

boost::json::object NetworkIOJSON(const network::NetworkIOStat& s) {
  return {{"receiveKBPS", s.receive_kbps},
          {"transmitKBPS", s.transmit_kbps},
          {"timestamp", fmt::format("{:%FT%TZ}", pellix::clock::UtcTm(s.timestamp))}};
}

api::systemapi::ConfigFacts ConfigFactsOf(const brevane::application::Config& root) {
  return {.version = root.GetString("manifest.version"),
          .ios_min = root.GetString("mobile.ios.minVersion"),
          .ios_opt = root.GetString("mobile.ios.optVersion"),
          .android_min = root.GetString("mobile.android.minVersion"),
          .android_opt = root.GetString("mobile.android.optVersion"),
          .macos_min = root.GetString("desktop.macos.minVersion"),
          .macos_opt = root.GetString("desktop.macos.optVersion"),
          .windows_min = root.GetString("desktop.windows.minVersion"),
          .windows_opt = root.GetString("desktop.windows.optVersion"),
          .ui_dir = root.GetString("manifest.ui.dir"),
          .ui_cdn = root.GetString("manifest.ui.cdn"),
          .ui_index = root.GetString("manifest.ui.index"),
          .ui_portal = root.GetString("manifest.ui.portal"),
          .ui_swai_version = root.GetInt("manifest.ui.swaiVersion")};
}

api::systemapi::ConsoleFacts ConsoleFactsOf(const brevane::consolestatus::ConsoleStatus& s) {
  api::systemapi::ConsoleFacts f;
  f.state = tavix::core::console::v1::State_Name(s.state());
  if (s.has_startup_time()) {
    const auto t = std::chrono::sys_seconds(std::chrono::seconds(s.startup_time().seconds()));
    f.startup_time = fmt::format("{:%FT%TZ}", pellix::clock::UtcTm(t));
  }
  if (s.has_organization() && s.organization().has_info()) {
    f.fabric_name = s.organization().info().name();
    f.fabric_id = s.organization().info().org_id();
  }
  return f;
}

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSystemAPI(Wiring& w) {
  auto log = w.app.Logger("api");
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  const std::string table_path = root.GetString("modelProfiles.path", kDefaultModelProfiles);
  auto models = api::systemapi::ModelTable::Load(table_path);
  if (!models) {
    // Without the table every model is unknown: empty specs, no layout.
    log->Warn("no model profiles: {}", models.error());
    models = api::systemapi::ModelTable();
  }
  auto& app = w.app;
  auto deps = std::make_shared<api::systemapi::Deps>();
  deps->log = log;
  deps->db = app.DBService();
  deps->system = &app.SystemManager();
  deps->network = &app.NetworkManager();
  deps->hardware = [&app]() -> std::optional<brevane::hardware::Hardware> {
    auto hw = app.HardwareManager().Hardware();
    if (!hw || hw->SysID == 0) return std::nullopt;  // nothing reported yet
    return hw;
  };
  deps->console = [&app] { return ConsoleFactsOf(app.ConsoleStatusManager().ConsoleStatus()); };
  deps->models = std::move(*models);
  deps->config = ConfigFactsOf(root);
  // The disks' statistics history of the storage entry.
  if (auto disks = w.disk_stats) {
    deps->stats.query_disks = [disks](const pellix::Context& ctx, const std::string& pool_id, std::int64_t interval,
                                      std::int64_t start, std::int64_t end)
        -> pellix::Result<std::vector<api::systemapi::DiskStatRow>> {
      PX_ASSIGN_OR_RETURN(auto rows, disks->QueryDiskStats(ctx, pool_id, std::chrono::seconds(interval),
                                                           StatsTime(start), StatsTime(end)));
      std::vector<api::systemapi::DiskStatRow> out;
      for (const auto& r : rows) {
        api::systemapi::DiskStatRow row{
            .timestamp = std::chrono::floor<std::chrono::seconds>(r.timestamp).time_since_epoch().count(),
            .slot_id = r.slot_id,
            .is_cache_slot = r.is_cache_slots,
            .type = r.type,
            .serial = r.serial,
            .temperature = r.temperature,
            .read_kbps = r.read_kbps,
            .write_kbps = r.write_kbps,
            .bad_sector_count = r.bad_sector_count};
        if (r.life_span) row.life_span = *r.life_span;
        out.push_back(std::move(row));
      }
      return out;
    };
  }
  // The pools' throughput history of the storage entry.
  if (auto io = w.io_stats) {
    deps->stats.query_io = [io](const pellix::Context& ctx, const std::string& pool_id, std::int64_t interval,
                                std::int64_t start, std::int64_t end)
        -> pellix::Result<std::vector<api::systemapi::IOStatRow>> {
      PX_ASSIGN_OR_RETURN(auto rows, io->QueryIOStats(ctx, pool_id, std::chrono::seconds(interval),
                                                      StatsTime(start), StatsTime(end)));
      std::vector<api::systemapi::IOStatRow> out;
      for (const auto& r : rows) {
        out.push_back({.timestamp = std::chrono::floor<std::chrono::seconds>(r.timestamp).time_since_epoch().count(),
                       .read_kbps = r.read_kbps,
                       .write_kbps = r.write_kbps});
      }
      return out;
    };
    deps->stats.latest_io = [io](const pellix::Context&) {
      std::map<std::string, api::systemapi::IOStatRow> out;
      for (const auto& r : io->LatestIOStats()) {
        out[r.storage_pool_id] = {
            .timestamp = std::chrono::floor<std::chrono::seconds>(r.timestamp).time_since_epoch().count(),
            .read_kbps = r.read_kbps,
            .write_kbps = r.write_kbps};
      }
      return out;
    };
  }
  deps->feature_dep = {.file_sharing_ip_tracking = root.GetString("featureFirmwareDep.fileSharingIPTracking"),
                       .local_portal_auto_login = root.GetString("featureFirmwareDep.localPortalAutoLogin"),
                       .storage_setup = root.GetString("featureFirmwareDep.storageSetup"),
                       .iscsi_lun_and_host_group_management =
                           root.GetString("featureFirmwareDep.iscsiLUNAndHostGroupManagement")};
  deps->storage_kind = w.storage_kind;
  if (auto cleaner = w.subvol_cleaner) deps->file_operations_busy = [cleaner] { return cleaner->IsBusy(); };
  deps->host_root = brevane::application::HostRoot(root);
  if (auto pools = w.pools) {
    deps->pools = [pools]() -> pellix::Result<std::vector<api::systemapi::PoolRef>> {
      PX_ASSIGN_OR_RETURN(auto all, pools->GetAllStoragePools());
      std::vector<api::systemapi::PoolRef> out;
      for (const auto& p : all) out.push_back({p.pool.id, p.pool.number});
      return out;
    };
    deps->pool_exists = [pools](const std::string& id) -> pellix::Status {
      auto got = pools->GetStoragePool(id);
      if (!got && (pellix::Is(got.error(), multipool::kErrPoolIDNotFound) ||
                   pellix::KindOf(got.error()) == pellix::Kind::kNotFound)) {
        return pellix::Fail(pellix::Error(api::systemapi::kPoolNotFound));
      }
      if (!got) return pellix::Fail(got.error());
      return pellix::Ok();
    };
  }
  // The device database, read over HTTPS ("qxdb": baseURL, caFile) and kept for a day.
  if (root.Has("qxdb.baseURL")) {
    auto db = std::make_shared<qxdb::Lookup>(qxdb::Options{.base_url = root.GetString("qxdb.baseURL"),
                                                           .ca_file = root.GetString("qxdb.caFile"),
                                                           .guids = deps->models.GUIDs()});
    deps->qxdb = [db](const pellix::Context& ctx, std::int64_t sysid) -> pellix::Result<boost::json::value> {
      PX_ASSIGN_OR_RETURN(auto info, db->Get(ctx, sysid));
      return qxdb::ToJSON(info);
    };
  }
  // The application features (iSCSI, decided once) and the firmware feature checker over
  // the kernel build configuration ("firmware.configPath", under hostRoot; none: nothing
  // is reported supported).
  if (!w.app_features) {
    w.app_features = std::make_shared<features::AppFeatures>(app.Logger("features"), w.storage_kind, utils::HostTools{});
  }
  auto app_features = w.app_features;
  deps->iscsi_supported = [app_features] { return app_features->IsSupportISCSI(); };
  if (root.Has("firmware.configPath")) {
    auto checker = std::make_shared<features::FirmwareFeatureChecker>(
        brevane::application::HostPath(root, root.GetString("firmware.configPath")));
    deps->firmware_supports = [checker](std::string_view f) { return checker->IsSupported(f); };
  }
  if (auto usb = w.usb) {
    deps->external_storage_attached = [usb](const pellix::Context& ctx) -> pellix::Result<bool> {
      PX_ASSIGN_OR_RETURN(auto list, usb->ListExtStorage(ctx));
      return !list.empty();
    };
  }
  if (auto identity = w.identity) {
    deps->identity_features = [identity]() -> pellix::Result<api::systemapi::FeatureInputs::IdentityFeatures> {
      PX_ASSIGN_OR_RETURN(auto f, identity->GetSupportedFeatures());
      return api::systemapi::FeatureInputs::IdentityFeatures{
          .user_consolidation_via_global_func = f.user_consolidation_via_global_func,
          .drive_ui_component_for_user_consolidation = f.drive_ui_component_for_user_consolidation};
    };
    deps->identity_service_enabled = [identity](std::string_view s) { return identity->GetIdentityServiceEnableStatus(s); };
    deps->identity_setting = [identity](std::string_view s) { return identity->GetIdentitySettings(s); };
    deps->identity_enterprise = [identity]() -> pellix::Result<std::pair<bool, std::string>> {
      PX_ASSIGN_OR_RETURN(auto info, identity->GetIdentityEnterpriseInfo());
      return std::pair{info.adopted, info.admin_portal};
    };
  }
  if (auto online = w.online_users) deps->online_users = [online] { return online->OnlineUsers(); };
  // Housekeeping.
  if (auto pools = w.pools) deps->storage_ready = [pools] { return pools->IsAnyStorageReady(); };
  deps->blacklist_path = root.GetString("nameBlacklist.path");
  deps->application_event = w.cloud_storage_event;
  // The cloud-storage feature flags follow the access document (kept five minutes; no
  // document, no flags).
  deps->cloud_storage_offered = [gate = std::make_shared<api::systemapi::CloudStorageGate>(api::systemapi::CloudStorageGateOptions{
                                     .url = root.GetString("cloudStorage.accessConfigURL"), .log = log})] {
    return gate->Supported(pellix::Context::Background());
  };
  deps->xqs_adopted = w.xqs_adopted;
  deps->sys_logs = w.sys_log_center;
  // Shared-drive file activities as log entries.
  if (auto activities = w.file_activity; activities && w.drives) {
    auto a = std::make_shared<api::systemapi::ActivityLogDeps>();
    a->log = w.app.Logger("api");
    a->list = [activities](const pellix::Context& ctx, const fileactivity::SysLogQueryOptions& o) {
      return activities->ListActivitiesForSysLog(ctx, o);
    };
    if (auto user_of = IdentityUserOf(w)) {
      a->user = [user_of](const std::string& id) -> pellix::Result<api::systemapi::ActivityLogUser> {
        PX_ASSIGN_OR_RETURN(auto u, user_of(id));
        return api::systemapi::ActivityLogUser{.full_name = u.full_name.empty() ? u.Name() : u.full_name,
                                               .manages_drives = u.IsAdmin()};
      };
    }
    a->drive = [facade = w.drives](const std::string& id) -> pellix::Result<std::optional<api::systemapi::ActivityLogDrive>> {
      if (!tvorm::ParseUuid(id)) return std::nullopt;
      auto d = facade->GetDrive(pellix::Context::Background(), id);
      if (!d && (pellix::Is(d.error(), drives::kDriveNotFound) || pellix::Is(d.error(), pellix::kNotFound))) {
        return std::nullopt;
      }
      if (!d) return pellix::Fail(d.error());
      return api::systemapi::ActivityLogDrive{.name = d->name, .type = d->type};
    };
    a->shared_drive_id = [facade = w.drives](const pellix::Context& ctx,
                                             const std::string& name) -> pellix::Result<std::optional<std::string>> {
      auto id = facade->GetSharedDriveIDByName(ctx, name);
      if (!id && (pellix::Is(id.error(), drives::kDriveNotFound) || pellix::Is(id.error(), pellix::kNotFound))) {
        return std::nullopt;
      }
      if (!id) return pellix::Fail(id.error());
      return *id;
    };
    deps->activity_log = std::move(a);
  }
  if (auto cleaner = w.cleanup) {
    deps->cleanup = [cleaner](const pellix::Context& ctx,
                              bool force) -> pellix::Result<std::optional<api::systemapi::CleanupRun>> {
      auto run = cleaner->Clean(ctx, force);
      if (!run && pellix::Is(run.error(), cleanup::kErrTooSoon)) {
        return pellix::Fail(pellix::Error(api::systemapi::kCleanupTooSoon));
      }
      if (!run) return pellix::Fail(std::move(run).error());
      if (!*run) return std::optional<api::systemapi::CleanupRun>();
      auto stamp = [](cleanup::Clock::time_point t) {
        return fmt::format("{:%FT%TZ}", pellix::clock::UtcTm(t));
      };
      return api::systemapi::CleanupRun{.started_at = stamp((*run)->created_at),
                                        .finished_at = (*run)->finished_at ? stamp(*(*run)->finished_at) : ""};
    };
  }
  for (auto& [key, h] : api::systemapi::SpeedTestHandlers(log)) w.api_handlers[key] = std::move(h);

  // The second version's routes on the daemon's router.
  auto monitor = std::make_shared<network::Monitor>(app.Logger("networkMonitor"),
                                                    network::ProcNetDevReader(deps->host_root));
  auto v2 = std::make_shared<api::systemapi::V2Deps>();
  // The console's hardware tool from the storage tools' folders ("storage.toolPaths"), under sudo.
  v2->fan_tool = api::systemapi::HardwareTool(
      pkg::storage::LoadSettings(root.Section("storage").value_or(brevane::application::Config()), deps->host_root)
          .tool_paths);
  if (auto identity = w.identity) {
    v2->user_name = [identity](const std::string& id) -> pellix::Result<std::string> {
      PX_ASSIGN_OR_RETURN(auto user, identity->GetUser(id));
      return user.Name();
    };
  }
  v2->fan_mode_changed = FanModeReporter(w);
  if (auto connections = w.connections) {
    v2->active_connections = [connections] {
      return boost::json::value_from(connections->Current()).as_object();
    };
  }
  v2->network_io = [monitor]() -> pellix::Result<boost::json::object> {
    PX_ASSIGN_OR_RETURN(auto stat, monitor->GetLatestStats());
    return NetworkIOJSON(stat);
  };
  v2->logs = {.db = app.DBService(), .legacy = w.sys_log_center, .log = log};
  if (auto hardware = w.hardware_features) {
    v2->unsupported_hardware = [hardware] { return hardware->Unsupported(); };
  }
  for (auto& [key, h] : api::systemapi::V2Handlers(deps, v2)) w.api_handlers[key] = std::move(h);
  return std::make_unique<SystemAPI>(api::systemapi::LegacyRoutes(std::move(deps)), std::move(monitor));
}

}  // namespace tavix::cmd::subsystems
