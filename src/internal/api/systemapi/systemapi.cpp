#include "internal/api/systemapi/systemapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "internal/api/failures.h"
#include "internal/api/routes/routes.h"
#include "internal/utils/host_facts.h"
#include "internal/utils/lookups.h"
#include "pellix/http/router/context.h"
#include "pellix/http/servecontent.h"
#include "pellix/path/path.h"

namespace tavix::api::systemapi {
namespace {

namespace json = boost::json;
namespace resp = pellix::http::responses;
using pellix::http::router::Context;

const pellix::Sentinel kInvalidAssetName{"invalid asset name", pellix::Kind::kInvalid};
const pellix::Sentinel kMissingHardware{"missing hardware info", pellix::Kind::kInternal};
const pellix::Sentinel kInternalError{"internal error", pellix::Kind::kInternal};

void Single(Context& c, json::value data) {
  resp::BaseResponse r;
  r.type = std::string(resp::kSingle);
  r.data = std::move(data);
  c.JSON(200, std::move(r));
}

json::object MinOpt(const std::string& min, const std::string& opt) { return {{"minVersion", min}, {"optVersion", opt}}; }

std::string PathOf(std::string_view handler) {
  for (const auto& row : routes::LegacyRows()) {
    if (row.family == "system" && row.handler == handler) return routes::LegacyPath(row);
  }
  return {};
}

class Routes {
 public:
  explicit Routes(std::shared_ptr<const Deps> d) : d_(std::move(d)) {}

  void GetPublicSystemInfo(Context& c) const {
    d_->log->Info("get public system info");
    Single(c, json::object{{"isSetup", d_->system != nullptr && d_->system->IsSetup()}});
  }

  void GetSystemInfo(Context& c) const {
    auto caller = SignedIn(c);
    if (!caller) return;
    d_->log->Info("get system info: {}", *caller);
    const auto hw = Hardware();
    const std::int64_t sysid = hw ? hw->SysID : 0;
    const auto profile = hw ? d_->models.ProfileOf(sysid) : std::nullopt;
    json::value qxdb = nullptr;
    if (d_->qxdb) {
      auto got = d_->qxdb(c.Req.ctx, sysid);
      if (got) {
        qxdb = std::move(*got);
      } else {
        d_->log->Warn("failed to get qxdb info: {}", got.error());
      }
    }
    const auto& cf = d_->config;
    const auto* sys = d_->system;
    json::object info{
        {"firmwareVersion", hw ? hw->FWVersion : ""},
        {"version", cf.version},
        {"mobile", {{"ios", MinOpt(cf.ios_min, cf.ios_opt)}, {"android", MinOpt(cf.android_min, cf.android_opt)}}},
        {"desktop", {{"macos", MinOpt(cf.macos_min, cf.macos_opt)}, {"windows", MinOpt(cf.windows_min, cf.windows_opt)}}},
        {"hasInternet", sys != nullptr && sys->HasInternet()},
        {"remoteAccessEnabled", sys != nullptr && sys->IsRemoteAccessEnabled()},
        {"sshEnabled", sys != nullptr && sys->IsSSHEnabled()},
        {"ui",
         {{"dir", cf.ui_dir}, {"cdn", cf.ui_cdn}, {"index", cf.ui_index}, {"portal", cf.ui_portal},
          {"swaiVersion", cf.ui_swai_version}}},
        {"qxdb", std::move(qxdb)},
        {"console",
         {{"deviceId", sys ? sys->DeviceID() : ""},
          {"name", sys ? sys->ConsoleName() : ""},
          {"sysId", std::to_string(sysid)},
          {"model", hw ? hw->ShortName : ""},
          {"timezone", sys ? sys->Timezone() : ""}}},
        {"modelSpecs", ModelSpecs(profile)},
        {"features", Features(hw, profile)},
        {"deviceLayout", DeviceLayout(profile)},
    };
    Single(c, std::move(info));
  }

  void GetDeviceInfo(Context& c) const {
    if (!Manager(c, "check manager err: {}")) return;
    d_->log->Info("get device info: {}", UserOf(c));
    const auto hw = Hardware();
    if (!hw) return c.InternalError(pellix::Error(kMissingHardware));
    const auto profile = d_->models.ProfileOf(hw->SysID);
    auto min = GetMinPool(d_->pools ? d_->pools() : pellix::Result<std::vector<PoolRef>>(std::vector<PoolRef>{}));
    if (!min && !pellix::Is(min.error(), kNoPools)) {
      d_->log->Error("failed to get min storage pool: {}", min.error());
      return c.InternalError(pellix::Error(kInternalError));
    }
    json::object io{{"readKBPS", 0}, {"writeKBPS", 0}, {"timestamp", 0}, {"readIOPS", 0}, {"writeIOPS", 0}};
    if (min && d_->stats.latest_io) {
      auto latest = d_->stats.latest_io(c.Req.ctx);
      if (auto it = latest.find(min->id); it != latest.end()) {
        io["readKBPS"] = it->second.read_kbps;
        io["writeKBPS"] = it->second.write_kbps;
        io["timestamp"] = it->second.timestamp;
      }
    }
    json::value usbs = nullptr;
    if (HasUSBPort(profile)) {
      bool connected = false;
      if (d_->external_storage_attached) {
        auto got = d_->external_storage_attached(c.Req.ctx);
        if (!got) {
          d_->log->Error("failed to list external storage for device info: {}", got.error());
        } else {
          connected = *got;
        }
      }
      usbs = json::array{json::object{{"portId", "1"}, {"connected", connected}}};
    }
    json::array ports;
    for (const auto& n : utils::GetNetworkInterfaces(hw->SysID, d_->models.ModelIDs(), d_->network)) {
      ports.push_back(json::value_from(n));
    }
    const ConsoleFacts cs = d_->console ? d_->console() : ConsoleFacts{};
    const auto mem = d_->system ? d_->system->Memory() : brevane::system::Memory{};
    const auto cpu = d_->system ? d_->system->CPU() : brevane::system::CPU{};
    Single(c, json::object{
                  {"networkInterfaces", std::move(ports)},
                  {"usbs", std::move(usbs)},
                  {"version", d_->config.version},
                  {"name", d_->system ? d_->system->ConsoleName() : ""},
                  {"fabricName", cs.fabric_name},
                  {"fabricId", cs.fabric_id},
                  {"model", hw->ShortName},
                  {"startupTime", cs.startup_time},
                  {"realtimeStorageIOStat", std::move(io)},
                  {"memory", {{"free", mem.free}, {"total", mem.total}, {"available", mem.available}}},
                  {"cpu", {{"currentload", cpu.current_load}, {"temperature", cpu.temperature}}},
                  {"firmwareVersion", hw->FWVersion},
                  {"status", cs.state},
              });
  }

  void GetSystemAssets(Context& c) const {
    auto caller = SignedIn(c);
    if (!caller) return;
    const std::string name = c.Req.vars["assetName"];
    d_->log->Info("get system assets: {}, {}", *caller, name);
    if (name != "images/1024.png" && name != "custom/dashboard.mp4") {
      return c.BadRequest(pellix::Error(kInvalidAssetName));
    }
    std::string base = "/usr/share/tavix-assets/";
    if (name == "images/1024.png") {
      if (auto hw = Hardware()) {
        if (auto m = d_->models.Find(hw->SysID); m && m->profile == Profile::kB && !m->asset_bundle.empty()) {
          base = "/usr/share/tavix-assets-bundle/" + m->asset_bundle + "/";
        }
      }
    }
    const std::string file = pellix::path::HostPath(d_->host_root, base + name);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return c.NotFound();
    }
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    pellix::http::ServeContent(c.Resp, c.Req, name, mtime, fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
  }

  void GetIdentityInfo(Context& c) const {
    auto caller = SignedIn(c);
    if (!caller) return;
    d_->log->Info("get identity info: {}", *caller);
    if (!d_->identity_service_enabled || !d_->identity_setting) return c.InternalError(pellix::Error(kInternalError));
    auto enabled = d_->identity_service_enabled("drive");
    if (!enabled) {
      d_->log->Error("get identity file access status err: {}", enabled.error());
      return c.InternalError(pellix::Error(kInternalError));
    }
    auto invite = d_->identity_setting("auto_send_email");
    if (!invite) {
      d_->log->Error("get identity settings [{}] err: {}", "auto_send_email", invite.error());
      return c.InternalError(pellix::Error(kInternalError));
    }
    Single(c, json::object{{"fileAccessEnabled", *enabled}, {"autoSendInvitations", *invite}});
  }

  void GetIdentityEnterpriseInfo(Context& c) const {
    auto caller = SignedIn(c);
    if (!caller) return;
    d_->log->Info("get identity enterprise info: {}", *caller);
    if (!d_->identity_enterprise) return c.InternalError(pellix::Error(kInternalError));
    auto got = d_->identity_enterprise();
    if (!got) {
      d_->log->Error("zulm get identity enterprise info err: {}", got.error());
      return c.InternalError(pellix::Error(kInternalError));
    }
    Single(c, json::object{{"adopted", got->first},
                           {"adminPortal", got->second},
                           {"xqsAdopted", d_->xqs_adopted && d_->xqs_adopted()}});
  }

  void GetSettingSummary(Context& c) const {
    d_->log->Info("get setting summary");
    auto row = d_->db->QueryRow(c.Req.ctx,
                                "SELECT invoked, created_users, created_policies, created_shared_drives FROM settings LIMIT 1");
    if (!row || !*row) {
      const pellix::Error err = row ? pellix::Error(pellix::database::kResourceNotFound) : row.error();
      d_->log->Error("get settings err: {}", err);
      return c.InternalError(err);
    }
    const auto& r = **row;
    Single(c, json::object{{"invoked", r[0].Bool().value_or(false)},
                           {"createdUsers", r[1].Bool().value_or(false)},
                           {"createdStorageProfiles", r[2].Bool().value_or(false)},
                           {"createdSharedDrives", r[3].Bool().value_or(false)}});
  }

  void UpdateSettingSummary(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    d_->log->Info("update setting summary: {}", caller->unique_id);
    auto body = ObjectBody(c);
    if (!body) return c.BadRequest(body.error());
    if (!Manager(c, "check manager in db err: {}", caller->unique_id)) return;
    // Only flags sent as true are written: the first-run steps are switched on, never
    // off. The installation id is never replaced from here.
    std::vector<std::string> sets;
    for (auto [key, column] : {std::pair{"invoked", "invoked"}, {"createdUsers", "created_users"},
                               {"createdStorageProfiles", "created_policies"},
                               {"createdSharedDrives", "created_shared_drives"},
                               {"alarmManagerInitialized", "alarm_manager_initialized"}}) {
      if (const auto* v = body->if_contains(key); v != nullptr && v->is_bool() && v->as_bool()) {
        sets.push_back(std::string(column) + " = true");
      }
    }
    if (!sets.empty()) {
      std::string sql = "UPDATE settings SET ";
      for (std::size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
      if (auto st = d_->db->Query(c.Req.ctx, sql); !st) {
        d_->log->Error("update settings err: {}", st.error());
        return c.InternalError(st.error());
      }
    }
    c.Ok();
  }

  void GetPreferenceSetting(Context& c) const {
    d_->log->Info("get preference setting");
    auto row = d_->db->QueryRow(c.Req.ctx, "SELECT show_hidden_files FROM preferences LIMIT 1");
    if (!row || !*row) {
      const pellix::Error err = row ? pellix::Error(pellix::database::kResourceNotFound) : row.error();
      d_->log->Error("get preference err: {}", err);
      return c.InternalError(err);
    }
    Single(c, json::object{{"showHiddenFiles", (**row)[0].Bool().value_or(false)}});
  }

  void UpdatePreferenceSetting(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    d_->log->Info("update preference setting: {}", caller->unique_id);
    auto body = ObjectBody(c);
    if (!body) return c.BadRequest(body.error());
    bool show = false;
    if (const auto* v = body->if_contains("showHiddenFiles"); v != nullptr && !v->is_null()) {
      if (!v->is_bool()) return c.BadRequest(pellix::Error(kInvalidRequestBody, "showHiddenFiles is no boolean"));
      show = v->as_bool();
    }
    if (!Manager(c, "check manager in db err: {}", caller->unique_id)) return;
    if (auto st = d_->db->Query(c.Req.ctx, "UPDATE preferences SET show_hidden_files = $1", show); !st) {
      d_->log->Error("update preference err: {}", st.error());
      return c.InternalError(st.error());
    }
    c.Ok();
  }

  void GetStorageIOStats(Context& c) const {
    if (!Manager(c, "check manager err: {}")) return;
    d_->log->Info("get storage stats: {}", UserOf(c));
    const Params p = ParamsOf(c.Req);
    std::string pool_id;
    if (auto it = p.find("storagePoolId"); it != p.end() && !it->second.empty()) {
      pool_id = it->second;
      const pellix::Status st = d_->pool_exists ? d_->pool_exists(pool_id) : pellix::Status(pellix::Fail(pellix::Error(kPoolNotFound)));
      if (!st && pellix::Is(st.error(), kPoolNotFound)) return c.NotFound("pool id not found");
      if (!st) {
        d_->log->Error("failed to get storage pool for id {}: {}", pool_id, st.error());
        return c.InternalError(pellix::Error(kInternalError));
      }
    } else {
      auto min = GetMinPool(d_->pools ? d_->pools() : pellix::Result<std::vector<PoolRef>>(std::vector<PoolRef>{}));
      if (!min && pellix::Is(min.error(), kNoPools)) {
        d_->log->Error("no available storage pools to get IO stats");
        return c.Forbidden();
      }
      if (!min) {
        d_->log->Error("failed to get min storage pool: {}", min.error());
        return c.InternalError(pellix::Error(kInternalError));
      }
      pool_id = min->id;
    }
    auto w = GetStorageIOStatsParams(p);
    if (!w) return c.BadRequest(w.error());
    std::vector<IOStatRow> rows;
    if (d_->stats.query_io) {
      auto got = d_->stats.query_io(c.Req.ctx, pool_id, w->interval, w->start, w->end);
      if (!got) {
        d_->log->Error("failed to get IO stats for storage pool {}: {}", pool_id, got.error());
        return c.InternalError(pellix::Error(kInternalError));
      }
      rows = std::move(*got);
    }
    Single(c, FillIOStatHistory(*w, rows, d_->log));
  }

 private:
  std::optional<brevane::hardware::Hardware> Hardware() const {
    if (!d_->hardware) return std::nullopt;
    return d_->hardware();
  }

  json::value Features(const std::optional<brevane::hardware::Hardware>& hw, std::optional<Profile> profile) const {
    FeatureInputs in{
        .firmware_version = hw ? std::optional<std::string>(hw->FWVersion) : std::nullopt,
        .sysid = hw ? hw->SysID : 0,
        .application_events_http = d_->system != nullptr && d_->system->SupportedFeatures().cloud.application_events_http,
        .zfs = d_->storage_kind == "ZFS",
        .profile_d = profile == Profile::kD,
        .dep = d_->feature_dep,
        .identity_features = d_->identity_features,
        .firmware_supports = hw ? d_->firmware_supports : nullptr,
        .iscsi_supported = d_->iscsi_supported,
        .cloud_storage_offered = d_->cloud_storage_offered,
        .ip_tracking = &ip_tracking_,
    };
    return GetSystemFeatures(in, d_->log);
  }

  static std::string UserOf(Context& c) { return GetUserID(c.Req); }

  // The signed-in caller's unique id; answers 403 itself without one.
  std::optional<std::string> SignedIn(Context& c) const {
    std::string id = GetUserID(c.Req);
    if (id.empty()) {
      c.Forbidden();
      return std::nullopt;
    }
    return id;
  }

  // The caller, who must be an administrator; false after answering.
  bool Manager(Context& c, std::string_view failure_log, std::string id = {}) const {
    if (id.empty()) {
      auto caller = SignedIn(c);
      if (!caller) return false;
      id = *caller;
    }
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, id);
    if (!manager) {
      d_->log->Error(fmt::runtime(failure_log), manager.error());
      c.InternalError(manager.error());
      return false;
    }
    if (!*manager) {
      c.Forbidden();
      return false;
    }
    return true;
  }

  static pellix::Result<json::object> ObjectBody(Context& c) {
    PX_ASSIGN_OR_RETURN(json::value v, c.ReadJSON());
    if (!v.is_object()) return pellix::Fail(pellix::Error(kInvalidRequestBody, "the body is no JSON object"));
    return std::move(v.as_object());
  }

  std::shared_ptr<const Deps> d_;
  mutable OnceVerdict ip_tracking_;
};

}  // namespace

pellix::Result<PoolRef> GetMinPool(const pellix::Result<std::vector<PoolRef>>& pools) {
  if (!pools) return pellix::Fail(pools.error());
  const PoolRef* min = nullptr;
  for (const auto& p : *pools) {
    if (min == nullptr || p.number < min->number) min = &p;
  }
  if (min == nullptr) return pellix::Fail(pellix::Error(kNoPools));
  return *min;
}

std::vector<brevane::restful::API> LegacyRoutes(std::shared_ptr<const Deps> deps) {
  auto r = std::make_shared<Routes>(std::move(deps));
  using Method = void (Routes::*)(Context&) const;
  std::vector<brevane::restful::API> out;
  auto add = [&](std::string method, std::string_view handler, Method m, bool is_public = false) {
    out.push_back({std::move(method), PathOf(handler), [r, m](Context& c) { ((*r).*m)(c); }, is_public});
  };
  add("GET", "getPublicSystemInfo", &Routes::GetPublicSystemInfo, true);
  add("GET", "getSystemInfo", &Routes::GetSystemInfo);
  add("GET", "getDeviceInfo", &Routes::GetDeviceInfo);
  add("GET", "getSystemAssets", &Routes::GetSystemAssets);
  add("GET", "getIdentityInfo", &Routes::GetIdentityInfo);
  add("GET", "getIdentityEnterpriseInfo", &Routes::GetIdentityEnterpriseInfo);
  add("GET", "getSettingSummary", &Routes::GetSettingSummary);
  add("PUT", "updateSettingSummary", &Routes::UpdateSettingSummary);
  add("GET", "getPreferenceSetting", &Routes::GetPreferenceSetting);
  add("PUT", "updatePreferenceSetting", &Routes::UpdatePreferenceSetting);
  add("GET", "getStorageIOStats", &Routes::GetStorageIOStats);
  return out;
}

}  // namespace tavix::api::systemapi
