#include "internal/api/bodydecode.h"
#include "internal/api/systemapi/requests.h"
#include "internal/api/systemapi/systemapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/json.hpp>

#include "internal/api/adintegration/adintegration.h"
#include "internal/api/failures.h"
#include "internal/api/routes/routes.h"
#include "internal/utils/host_facts.h"
#include "internal/utils/lookups.h"
#include "internal/api/systemapi/answers.h"
#include "internal/api/systemapi/syslogs.h"
#include "internal/model/basic.h"
#include "pkg/tvorm/codec.h"
#include "pellix/database/database.h"
#include "pellix/fileio/fileio.h"
#include "pellix/http/router/answer.h"
#include "pellix/http/router/context.h"
#include "pellix/http/servecontent.h"
#include "pellix/path/path.h"
#include "pellix/strconv/strconv.h"

namespace tavix::api::systemapi {
namespace {

namespace json = boost::json;
namespace resp = pellix::http::responses;
using pellix::http::router::Context;
using pellix::http::router::ToAnswer;

const pellix::Sentinel kInvalidAssetName{"invalid asset name", pellix::Kind::kInvalid};
const pellix::Sentinel kMissingHardware{"missing hardware info", pellix::Kind::kInternal};
const pellix::Sentinel kInternalError{"internal error", pellix::Kind::kInternal};
constexpr std::size_t kMaxBlacklist = 16u << 20;
constexpr std::size_t kMaxBlacklistLine = 4096;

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
    Single(c, ToAnswer(PublicSystemInfoAnswer{.isSetup = d_->system != nullptr && d_->system->IsSetup()}));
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
    auto min = GetMinPool(d_->pools ? d_->pools() : pellix::Result<std::vector<PoolRef>>(std::vector<PoolRef>{}));
    if (!min && !pellix::Is(min.error(), kNoPools)) {
      d_->log->Error("failed to get min storage pool: {}", min.error());
      return c.InternalError(pellix::Error(kInternalError));
    }
    json::value io = json::object{{"readKBPS", 0}, {"writeKBPS", 0}, {"timestamp", 0}, {"readIOPS", 0}, {"writeIOPS", 0}};
    if (min && d_->stats.latest_io) {
      auto latest = d_->stats.latest_io(c.Req.ctx);
      if (auto it = latest.find(min->id); it != latest.end()) {
        io.as_object()["readKBPS"] = it->second.read_kbps;
        io.as_object()["writeKBPS"] = it->second.write_kbps;
        io.as_object()["timestamp"] = it->second.timestamp;
      }
    }
    Single(c, DeviceSummary(*d_, c.Req.ctx, *hw, &io));
  }

  // The older system log, page by page.
  void GetSysLogs(Context& c) const {
    if (!Manager(c, "check manager err: {}")) return;
    d_->log->Info("get system logs: {}", UserOf(c));
    const Params p = ParamsOf(c.Req);
    if (d_->activity_log && Param(p, "category") == "fileActivity") return FileActivityLogs(c, p);
    auto opts = SysLogListOptions(p);
    if (!opts) return c.BadRequest(opts.error());
    if (!d_->sys_logs) return c.InternalError(pellix::Error(kInternalError));
    auto got = d_->sys_logs->QuerySysLogs(c.Req.ctx, *opts);
    if (!got) {
      d_->log->Error("failed to query sysyem logs: {}", got.error());
      return c.InternalError(got.error());
    }
    std::vector<SysLogRowAnswer> data;
    for (const auto& row : got->first) {
      data.push_back({.id = tvorm::ToString(row.id),
                      .category = row.category,
                      .event = row.event.value,
                      .templateRevision = row.template_revision,
                      .templateText = row.template_text,
                      .createdAt = model::FormatRFC3339(row.created_at)});
    }
    resp::Collection r;
    r.type = std::string(resp::kCollection);
    r.data = ToAnswer(data);
    const auto& page = got->second;
    r.SetPaging(static_cast<std::uint32_t>(page.offset), static_cast<std::uint32_t>(page.limit),
                static_cast<std::uint32_t>(std::clamp<std::int64_t>(page.total, 0, UINT32_MAX)));
    c.JSON(200, std::move(r));
  }

  // Shared-drive file activities as entries of the log.
  void FileActivityLogs(Context& c, const Params& p) const {
    ActivityLogRequest r{.caller = UserOf(c), .before = Number(p, "before"), .after = Number(p, "after"),
                         .next_token = Param(p, "nextToken")};
    if (p.contains("keywords")) r.keywords = Param(p, "keywords");
    if (p.contains("limit")) {
      const std::string v = Param(p, "limit");
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size()) r.limit = n;
    }
    auto a = QueryFileActivityLogs(c.Req.ctx, *d_->activity_log, r);
    switch (a.status) {
      case 200:
        return c.JSON(200, json::value(std::move(a.body)));
      case 400:
        return c.BadRequest(pellix::Error(a.message));
      case 403:
        return c.Forbidden();
      case 404:
        return c.NotFound(a.message);
      default:
        return c.InternalError(pellix::Error(kInternalError));
    }
  }

  // Words of the older log like the typed one, with how many rows hold each.
  void RecommendSysLogKeywords(Context& c) const {
    if (!Manager(c, "check manager err: {}")) return;
    d_->log->Info("search system logs: {}", UserOf(c));
    const Params p = ParamsOf(c.Req);
    const std::int64_t before = Number(p, "before"), after = Number(p, "after");
    if (before < 0) return c.BadRequest(pellix::Error("invalid before"));
    if (after < 0) return c.BadRequest(pellix::Error("invalid after"));
    const std::string keyword = Param(p, "keyword");
    if (keyword.empty()) return c.BadRequest(pellix::Error("missing keyword"));
    // Such a word is in no message, and the answer could not carry it as JSON text.
    if (!pellix::database::ValidText(keyword)) return c.BadRequest(pellix::Error("invalid keyword"));
    if (!d_->sys_logs) return c.InternalError(pellix::Error(kInternalError));
    std::vector<sysevent::SysLogOption> opts{sysevent::WithCategory(Param(p, "category")),
                                             sysevent::WithKeywords({keyword}), sysevent::WithCreatedBefore(Unix(before)),
                                             sysevent::WithCreatedAfter(Unix(after))};
    auto got = d_->sys_logs->RecommendKeywords(c.Req.ctx, opts);
    if (!got) {
      d_->log->Error("failed to recommend sysyem log keywords: {}", got.error());
      return c.InternalError(got.error());
    }
    std::vector<SysLogKeywordAnswer> data;
    for (const auto& item : *got) {
      SysLogKeywordAnswer a;
      if (!item.keyword.empty()) a.keyword = item.keyword;
      if (item.count != 0) a.count = item.count;
      data.push_back(std::move(a));
    }
    Single(c, ToAnswer(data));
  }

  void GetFileOperationPerfStatus(Context& c) const {
    auto caller = SignedIn(c);
    if (!caller) return;
    d_->log->Info("get system file operation performance status: {}", *caller);
    Single(c, ToAnswer(FileOperationPerfAnswer{.busy = d_->file_operations_busy && d_->file_operations_busy()}));
  }

  void GetOnlineUsers(Context& c) const {
    auto caller = SignedIn(c);
    if (!caller) return;
    if (!Manager(c, "check manager in db err: {}", *caller)) return;
    d_->log->Info("get online users by {}", *caller);
    OnlineUsersAnswer out;
    if (d_->online_users) out.users = d_->online_users();
    Single(c, ToAnswer(out));
  }

  // Sign-ins of the last day by platform: web sign-ins through the cloud ("via") are
  // remote, those on the local network ("from") local; every file-service sign-in counts
  // as a local one of "others".
  void GetRecentSignIns(Context& c) const {
    auto caller = SignedIn(c);
    if (!caller) return;
    d_->log->Info("get recent sign-ins: {}", *caller);
    if (!Manager(c, "check manager err: {}", *caller)) return;
    const auto since = std::chrono::system_clock::now() - std::chrono::hours(24);
    std::unique_ptr<sysevent::SysLogCountsResult> web;
    std::int64_t smb = 0;
    if (d_->sys_logs) {
      auto got = d_->sys_logs->QuerySysLogCountsByEventDataFields(
          c.Req.ctx, {"platform", "preposition"},
          {sysevent::WithEventTypes({"webAccessSucceeded"}), sysevent::WithCreatedAfter(since)});
      if (!got) {
        d_->log->Error("failed to query web access counts: {}", got.error());
        return c.InternalError(got.error());
      }
      web = std::move(*got);
      auto count = d_->sys_logs->QuerySysLogCount(
          c.Req.ctx, {sysevent::WithEventTypes({"smbAccessSucceeded"}), sysevent::WithCreatedAfter(since)});
      if (!count) {
        d_->log->Error("failed to query smb access counts: {}", count.error());
        return c.InternalError(count.error());
      }
      smb = *count;
    }
    auto web_count = [&](const std::string& platform, const char* preposition) -> std::int64_t {
      return web ? web->Get({{"platform", platform}, {"preposition", preposition}}).first : 0;
    };
    RecentSignInsAnswer out;
    for (const std::string platform : {"Windows", "macOS", "iOS", "Android", "Others"}) {
      const std::int64_t remote = web_count(platform, "via");
      std::int64_t local = web_count(platform, "from");
      if (platform == "Others") local += smb;
      out.statistics.push_back(
          {.type = pellix::strconv::ToLower(platform), .total = remote + local, .remote = remote, .local = local});
      out.count += remote + local;
    }
    Single(c, ToAnswer(out));
  }

  void HealthCheck(Context& c) const {
    bool db_ok = false;
    if (d_->db) {
      auto [ctx, cancel] = pellix::WithTimeout(c.Req.ctx, std::chrono::seconds(5));
      db_ok = d_->db->QueryRow(ctx, "SELECT 1").has_value();
      cancel();
    }
    const bool storage_ok = d_->storage_ready && d_->storage_ready();
    const bool ok = db_ok && storage_ok;
    c.JSON(ok ? 200 : 503, json::value(json::object{
                               {"status", ok ? "ok" : "degraded"},
                               {"checks", {{"database", db_ok ? "ok" : "unavailable"}, {"storage", storage_ok ? "ok" : "not ready"}}}}));
  }

  void HandleEvent(Context& c) const {
    if (!adintegration::CheckLocalCaller(c.Req, d_->log)) return c.Forbidden();
    const std::string event = c.Req.vars["event"];
    if (!d_->application_event || !d_->application_event(event)) {
      d_->log->Warn("ignoring unknown application event {:?}", event);
    }
    c.Ok();
  }

  void GetBlacklist(Context& c) const {
    auto text = pellix::fileio::ReadFile(d_->blacklist_path, kMaxBlacklist);
    auto list = text ? ParseBlacklist(*text) : pellix::Result<std::vector<std::string>>(pellix::Fail(text.error()));
    if (!list) {
      d_->log->Error("failed to read blacklist: {}", list.error());
      return c.InternalError(list.error());
    }
    json::array out;
    for (auto& l : *list) out.emplace_back(std::move(l));
    Single(c, std::move(out));
  }

  void StartCleanup(Context& c) const {
    auto caller = SignedIn(c);
    if (!caller) return;
    d_->log->Info("start cleanup, user: {}", *caller);
    if (!Manager(c, "check manager in db err: {}", *caller)) return;
    const bool force = ParseOptionalBool(ParamsOf(c.Req), "force", false);
    auto run = d_->cleanup ? d_->cleanup(c.Req.ctx, force)
                           : pellix::Result<std::optional<CleanupRun>>(std::optional<CleanupRun>());
    if (!run && pellix::Is(run.error(), kCleanupTooSoon)) {
      resp::BaseResponse r;
      r.type = std::string(resp::kSingle);
      r.err = resp::NewError("too soon");
      return c.JSON(403, std::move(r));
    }
    if (!run) {
      d_->log->Error("failed to clean up: {}", run.error());
      return c.InternalError(run.error());
    }
    // No provisioned pool: nothing ran and there is no record.
    if (!*run) return Single(c, nullptr);
    CleanupAnswer out{.startedAt = (*run)->started_at, .finishedAt = {}};
    if (!(*run)->finished_at.empty()) out.finishedAt.value = (*run)->finished_at;
    Single(c, ToAnswer(out));
  }

  void RestoreDrivesAccess(Context& c) const {
    resp::BaseResponse r;
    r.type = std::string(resp::kSingle);
    r.err = resp::NewError("unimplemented");
    c.JSON(501, std::move(r));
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
    Single(c, ToAnswer(IdentityInfoAnswer{.fileAccessEnabled = *enabled, .autoSendInvitations = *invite}));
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
    Single(c, ToAnswer(IdentityEnterpriseAnswer{
                  .adopted = got->first, .adminPortal = got->second, .xqsAdopted = d_->xqs_adopted && d_->xqs_adopted()}));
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
    Single(c, ToAnswer(SettingSummaryAnswer{.invoked = r[0].Bool().value_or(false),
                                            .createdUsers = r[1].Bool().value_or(false),
                                            .createdStorageProfiles = r[2].Bool().value_or(false),
                                            .createdSharedDrives = r[3].Bool().value_or(false)}));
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
    // A step that is no boolean is passed over like one sent as false.
    SettingSummaryReq req;
    (void)bodies::DecodeLenient(json::value(*body), req);
    std::vector<std::string> sets;
    for (auto [sent, column] : {std::pair{req.invoked, "invoked"}, {req.createdUsers, "created_users"},
                                {req.createdStorageProfiles, "created_policies"},
                                {req.createdSharedDrives, "created_shared_drives"},
                                {req.alarmManagerInitialized, "alarm_manager_initialized"}}) {
      if (sent) sets.push_back(std::string(column) + " = true");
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
    Single(c, ToAnswer(PreferenceAnswer{.showHiddenFiles = (**row)[0].Bool().value_or(false)}));
  }

  void UpdatePreferenceSetting(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    d_->log->Info("update preference setting: {}", caller->unique_id);
    auto body = ObjectBody(c);
    if (!body) return c.BadRequest(body.error());
    PreferenceReq req;
    if (!bodies::Bind(json::value(*body), req)) {
      return c.BadRequest(pellix::Error(kInvalidRequestBody, "showHiddenFiles is no boolean"));
    }
    const bool show = req.showHiddenFiles.value_or(false);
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
        d_->log->Info("no available storage pools to get IO stats");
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

  static std::string Param(const Params& p, std::string_view key) {
    auto it = p.find(std::string(key));
    return it == p.end() ? std::string() : it->second;
  }
  // A decimal parameter; absent or unreadable reads as 0.
  static std::int64_t Number(const Params& p, std::string_view key) {
    const std::string v = Param(p, key);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return 0;
    return n;
  }
  // Unix seconds; 0 is no bound to the older log.
  static std::chrono::system_clock::time_point Unix(std::int64_t s) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(std::clamp(s, -kMaxLogSeconds, kMaxLogSeconds)));
  }
  static std::vector<std::string> Split(const std::string& v) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
      const auto comma = v.find(',', start);
      out.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) return out;
      start = comma + 1;
    }
  }
  static pellix::Result<std::vector<sysevent::SysLogOption>> SysLogListOptions(const Params& p) {
    const std::int64_t offset = Number(p, "offset"), limit = Number(p, "limit");
    const std::int64_t before = Number(p, "before"), after = Number(p, "after");
    if (offset < 0) return pellix::Fail(pellix::Error("invalid offset"));
    // A page is at most kMaxSysLogPage rows, as on the other log lists: a larger one would
    // read and answer the whole table at once.
    if (limit < 0 || limit > kMaxSysLogPage) return pellix::Fail(pellix::Error("invalid limit"));
    if (before < 0) return pellix::Fail(pellix::Error("invalid before"));
    if (after < 0) return pellix::Fail(pellix::Error("invalid after"));
    const auto as_int = [](std::int64_t n) { return static_cast<int>(std::min<std::int64_t>(n, INT32_MAX)); };
    const std::string types = Param(p, "eventTypes");
    return std::vector<sysevent::SysLogOption>{
        sysevent::WithCategory(Param(p, "category")),
        sysevent::WithKeywords(Split(Param(p, "keywords"))),
        sysevent::WithCreatedBefore(Unix(before)),
        sysevent::WithCreatedAfter(Unix(after)),
        sysevent::WithPagination(as_int(offset), as_int(limit)),
        sysevent::WithDetail(),
        sysevent::WithEventTypes(types.empty() ? std::vector<std::string>{} : Split(types))};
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

pellix::Result<std::vector<std::string>> ParseBlacklist(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxBlacklistLine) {
      return pellix::Failf("line {} is longer than {} bytes", out.size() + 1, kMaxBlacklistLine);
    }
    out.push_back(pellix::strconv::ToLower(line));
  }
  return out;
}

pellix::Result<PoolRef> GetMinPool(const pellix::Result<std::vector<PoolRef>>& pools) {
  if (!pools) return pellix::Fail(pools.error());
  const PoolRef* min = nullptr;
  for (const auto& p : *pools) {
    if (min == nullptr || p.number < min->number) min = &p;
  }
  if (min == nullptr) return pellix::Fail(pellix::Error(kNoPools));
  return *min;
}

json::object DeviceSummary(const Deps& d, const pellix::Context& ctx, const brevane::hardware::Hardware& hw,
                           const json::value* io) {
  const auto profile = d.models.ProfileOf(hw.SysID);
  json::value usbs = nullptr;
  if (HasUSBPort(profile)) {
    bool connected = false;
    if (d.external_storage_attached) {
      auto got = d.external_storage_attached(ctx);
      if (!got) {
        d.log->Error("failed to list external storage for device info: {}", got.error());
      } else {
        connected = *got;
      }
    }
    usbs = json::array{json::object{{"portId", "1"}, {"connected", connected}}};
  }
  json::array ports;
  for (const auto& n : utils::GetNetworkInterfaces(hw.SysID, d.models.ModelIDs(), d.network)) {
    ports.push_back(json::value_from(n));
  }
  const ConsoleFacts cs = d.console ? d.console() : ConsoleFacts{};
  const auto mem = d.system ? d.system->Memory() : brevane::system::Memory{};
  const auto cpu = d.system ? d.system->CPU() : brevane::system::CPU{};
  json::object out{
      {"networkInterfaces", std::move(ports)},
      {"usbs", std::move(usbs)},
      {"version", d.config.version},
      {"name", d.system ? d.system->ConsoleName() : ""},
      {"fabricName", cs.fabric_name},
      {"fabricId", cs.fabric_id},
      {"model", hw.ShortName},
      {"startupTime", cs.startup_time},
  };
  if (io != nullptr) out["realtimeStorageIOStat"] = *io;
  out["memory"] = {{"free", mem.free}, {"total", mem.total}, {"available", mem.available}};
  out["cpu"] = {{"currentload", cpu.current_load}, {"temperature", cpu.temperature}};
  out["firmwareVersion"] = hw.FWVersion;
  out["status"] = cs.state;
  if (io == nullptr) out["sfpAggregation"] = d.network != nullptr && d.network->SFPAggregation();
  return out;
}

std::vector<brevane::restful::API> LegacyRoutes(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  pellix::MustHave(deps->activity_log->Check());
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
  add("GET", "getSystemLogs", &Routes::GetSysLogs);
  add("GET", "recommendSysLogKeywords", &Routes::RecommendSysLogKeywords);
  add("GET", "getFileOperationPerfStatus", &Routes::GetFileOperationPerfStatus);
  add("GET", "healthCheck", &Routes::HealthCheck, true);
  add("GET", "getOnlineUsers", &Routes::GetOnlineUsers);
  add("GET", "getRecentSignIns", &Routes::GetRecentSignIns);
  add("POST", "handleEvent", &Routes::HandleEvent);
  add("GET", "getBlacklist", &Routes::GetBlacklist);
  add("POST", "startCleanup", &Routes::StartCleanup);
  add("POST", "restoreDrivesAccess", &Routes::RestoreDrivesAccess);
  return out;
}

}  // namespace tavix::api::systemapi
