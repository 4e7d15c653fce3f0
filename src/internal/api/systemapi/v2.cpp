#include "internal/api/bodydecode.h"
#include "internal/api/systemapi/requests.h"
#include "internal/api/systemapi/v2.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/api/errors.h"
#include "internal/api/systemapi/answers.h"
#include "internal/api/systemapi/logdefs.h"
#include "internal/api/urlpath.h"
#include "pellix/http/http.h"
#include "pkg/storage/tools.h"

namespace tavix::api::systemapi {

namespace {

namespace json = boost::json;

constexpr std::size_t kMaxFanBody = 4096;
constexpr std::size_t kFanOutputLimit = 64 * 1024;
constexpr auto kFanTimeout = std::chrono::seconds(30);
constexpr std::string_view kNoFanControl = "the fan control is not allow in this console";

pellix::Result<json::object> ToolObject(std::string_view out) {
  boost::system::error_code ec;
  json::value v = json::parse(out, ec);
  if (ec) return pellix::Failf("unmarshal output ({}) failed: {}", std::string(out), ec.message());
  if (!v.is_object()) return pellix::Failf("unmarshal output ({}) failed: not a JSON object", std::string(out));
  return std::move(v.as_object());
}

// A key the tool may leave out; present, it must have the type.
pellix::Status Field(const json::object& o, std::string_view key, std::string& to, std::string_view out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return pellix::Ok();
  if (!v->is_string()) return pellix::Failf("unmarshal output ({}) failed: {} is not a text", std::string(out), key);
  to = std::string(v->as_string());
  return pellix::Ok();
}
pellix::Status Field(const json::object& o, std::string_view key, bool& to, std::string_view out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return pellix::Ok();
  if (!v->is_bool()) return pellix::Failf("unmarshal output ({}) failed: {} is not a boolean", std::string(out), key);
  to = v->as_bool();
  return pellix::Ok();
}

}  // namespace

pellix::Result<FanGet> DecodeFanGet(std::string_view out) {
  PX_ASSIGN_OR_RETURN(json::object o, ToolObject(out));
  FanGet g;
  PX_TRY(Field(o, "current_profile", g.current_profile, out));
  PX_TRY(Field(o, "supports_profiles", g.supports_profiles, out));
  return g;
}

pellix::Result<FanList> DecodeFanList(std::string_view out) {
  PX_ASSIGN_OR_RETURN(json::object o, ToolObject(out));
  FanList l;
  PX_TRY(Field(o, "supports_profiles", l.supports_profiles, out));
  if (const json::value* v = o.if_contains("available_profiles"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return pellix::Failf("unmarshal output ({}) failed: available_profiles is not a list", std::string(out));
    for (const auto& p : v->as_array()) {
      if (!p.is_string()) return pellix::Failf("unmarshal output ({}) failed: a profile is not a text", std::string(out));
      l.available_profiles.emplace_back(p.as_string());
    }
  }
  return l;
}

pellix::Result<FanSet> DecodeFanSet(std::string_view out) {
  PX_ASSIGN_OR_RETURN(json::object o, ToolObject(out));
  FanSet s;
  PX_TRY(Field(o, "status", s.status, out));
  PX_TRY(Field(o, "message", s.message, out));
  PX_TRY(Field(o, "profile", s.profile, out));
  return s;
}

FanTool HardwareTool(std::vector<std::string> folders) {
  auto tools = std::make_shared<const pkg::storage::Tools>(std::move(folders));
  return [tools](const pellix::Context& ctx,
                 const std::vector<std::string>& words) -> pellix::Result<pellix::process::Finished> {
    std::vector<std::string> args{"-f", "json", "config", "fan"};
    args.insert(args.end(), words.begin(), words.end());
    PX_ASSIGN_OR_RETURN(auto cmd, tools->Sudo("tavhardware", std::move(args)));
    cmd.output_limit = kFanOutputLimit;
    auto [run_ctx, cancel] = pellix::WithTimeout(ctx, kFanTimeout);
    auto done = pellix::process::Run(run_ctx, cmd, pellix::process::Streams::kSeparate);
    cancel();
    return done;
  };
}

std::optional<json::object> DeviceInfoV2(const Deps& d, const pellix::Context& ctx) {
  auto hw = d.hardware ? d.hardware() : std::nullopt;
  if (!hw) return std::nullopt;
  return DeviceSummary(d, ctx, *hw, nullptr);
}

namespace {

class V2Routes {
 public:
  V2Routes(std::shared_ptr<const Deps> d, std::shared_ptr<const V2Deps> v2)
      : d_(std::move(d)), v2_(std::move(v2)), abort_(d_->log) {}

  void GetDeviceInfo(tree::Context& c) const {
    auto info = DeviceInfoV2(*d_, c.Req.ctx);
    if (!info) {
      const pellix::Error cause("hardware info is nil");
      return abort_.AbortWithInternalError(c, 500, "failed to get hardware info", &cause);
    }
    c.JSON(200, *info);
  }

  void GetActiveConnections(tree::Context& c) const {
    c.JSON(200, v2_->active_connections ? v2_->active_connections()
                                        : json::object{{"web", 0}, {"identity", 0}, {"fileServices", 0}});
  }

  void GetFanControl(tree::Context& c) const {
    auto got = Fan<FanGet>(c.Req.ctx, {"get"}, DecodeFanGet);
    if (!got) return abort_.AbortWithInternalError(c, 500, "failed to get current fan profile", &got.error());
    if (!got->supports_profiles) return abort_.AbortWithError(c, 501, kNoFanControl, nullptr);
    auto list = Fan<FanList>(c.Req.ctx, {"list"}, DecodeFanList);
    if (!list) return abort_.AbortWithInternalError(c, 500, "failed to get available fan profiles", &list.error());
    c.JSON(200, pellix::http::router::ToAnswer(
                    FanControlAnswer{.currentProfile = got->current_profile, .availableProfiles = list->available_profiles}));
  }

  void SetFanControl(tree::Context& c) const {
    auto profile = RequestedProfile(c);
    if (!profile) return abort_.AbortWithError(c, 400, "invalid request body", &profile.error());
    const std::string user_id = c.Req.headers.Get("X-UserId");
    auto name = v2_->user_name ? v2_->user_name(user_id) : pellix::Result<std::string>(pellix::Failf("no identity service"));
    if (!name) return abort_.AbortWithInternalError(c, 500, "get login user info failed", &name.error());
    d_->log->Info("User {}({}) set fan mode to '{}'", *name, user_id, *profile);
    auto list = Fan<FanList>(c.Req.ctx, {"list"}, DecodeFanList);
    if (!list) return abort_.AbortWithInternalError(c, 500, "failed to get available fan profiles", &list.error());
    if (!list->supports_profiles) return abort_.AbortWithError(c, 501, kNoFanControl, nullptr);
    const auto& offered = list->available_profiles;
    if (std::find(offered.begin(), offered.end(), *profile) == offered.end()) {
      return abort_.AbortWithError(c, 400, "invalid profile", nullptr);
    }
    auto set = Fan<FanSet>(c.Req.ctx, {"set", *profile}, DecodeFanSet);
    if (!set) return abort_.AbortWithInternalError(c, 500, "failed to set fan profile", &set.error());
    if (set->status != "success") {
      const pellix::Error cause("tavhardware command failed");
      return abort_.AbortWithInternalError(c, 500, set->message, &cause);
    }
    c.JSON(200, pellix::http::router::ToAnswer(FanProfileAnswer{.profile = set->profile}));
    if (*profile != "quiet" && *profile != "cooling" && *profile != "default") {
      d_->log->Warn("Unknown updated fan mode: {}", *profile);
      return;
    }
    if (v2_->fan_mode_changed) v2_->fan_mode_changed(*profile, *name, user_id);
  }

  void GetStoragePoolIO(tree::Context& c) const {
    const std::string pool = QueryValue(c.Req, "storagePoolId");
    if (pool.empty()) return abort_.AbortWithError(c, 400, "storagePoolId is required", nullptr);
    if (d_->stats.latest_io) {
      auto latest = d_->stats.latest_io(c.Req.ctx);
      if (auto it = latest.find(pool); it != latest.end()) {
        return c.JSON(200, pellix::http::router::ToAnswer(StorageIOAnswer{.readKBPS = it->second.read_kbps,
                                                                          .writeKBPS = it->second.write_kbps,
                                                                          .timestamp = it->second.timestamp,
                                                                          .readIOPS = 0,
                                                                          .writeIOPS = 0}));
      }
    }
    abort_.AbortWithError(c, 404, "storage pool io not available", nullptr);
  }

  // The disks' temperature, throughput and wear over a period, one series per slot.
  void GetDiskStats(tree::Context& c) const {
    const std::string user_id = c.Req.headers.Get("X-UserId");
    if (user_id.empty()) return abort_.AbortWithError(c, 403, "unauthorized", nullptr);
    d_->log->Info("get disk stats: {}", user_id);
    Params p;
    for (const char* key : {"storagePoolId", "start", "end", "interval"}) p[key] = QueryValue(c.Req, key);
    auto w = GetStorageIOStatsParams(p);
    if (!w) return abort_.AbortWithError(c, 400, w.error().message(), &w.error());
    std::vector<DiskStatRow> rows;
    if (d_->stats.query_disks) {
      // No pool named: the disks of every pool.
      auto got = d_->stats.query_disks(c.Req.ctx, p["storagePoolId"], w->interval, w->start, w->end);
      if (!got) return abort_.AbortWithInternalError(c, 500, "failed to get disk stats", &got.error());
      rows = std::move(*got);
    }
    c.JSON(200, FillDiskStatsHistory(*w, rows, d_->log));
  }

  void GetNetworkIO(tree::Context& c) const {
    auto got = v2_->network_io ? v2_->network_io()
                               : pellix::Result<json::object>(pellix::Failf("no network monitor"));
    if (!got) return abort_.AbortWithInternalError(c, 500, "failed to get network stats", &got.error());
    c.JSON(200, *got);
  }

  void GetSystemLogs(tree::Context& c) const {
    SystemLogQuery q;
    if (auto raw = QueryParam(c.Req, "limit")) {
      auto n = Integer(*raw);
      if (!n || *n < 0 || *n > kMaxLogPage) return abort_.AbortWithError(c, 400, "invalid limit parameter", nullptr);
      q.limit = static_cast<int>(*n);
    }
    if (auto raw = QueryValue(c.Req, "before"); !raw.empty()) {
      auto n = Integer(raw);
      if (!n) return abort_.AbortWithError(c, 400, "invalid beforeTime parameter", nullptr);
      q.before = Seconds(*n);
      q.before_inclusive = true;
    }
    if (auto raw = QueryValue(c.Req, "after"); !raw.empty()) {
      auto n = Integer(raw);
      if (!n) return abort_.AbortWithError(c, 400, "invalid afterTime parameter", nullptr);
      q.after = Seconds(*n);
    }
    if (auto raw = QueryValue(c.Req, "nextToken"); !raw.empty()) {
      auto t = DecodeLogCursor(raw);
      if (!t) return abort_.AbortWithError(c, 400, "invalid next token", &t.error());
      if (*t) {
        q.before = **t;
        q.before_inclusive = false;
      }
    }
    q.types = SplitCommaList(QueryValue(c.Req, "types"));
    q.severities = SplitCommaList(QueryValue(c.Req, "severities"));
    auto& f = q.filters;
    f.general_event_names = SplitCommaList(QueryValue(c.Req, "generalEventNames"));
    f.keywords = SplitCommaList(QueryValue(c.Req, "keywords"));
    f.admins = SplitCommaList(QueryValue(c.Req, "admins"));
    f.slot_id = QueryValue(c.Req, "slotId");
    if (auto raw = QueryValue(c.Req, "isCacheSlots"); !raw.empty()) f.is_cache_slots = raw == "true";
    f.disk_serial = QueryValue(c.Req, "diskSerial");
    f.scope = ParseLogScope(QueryValue(c.Req, "scope"));
    auto page = QuerySystemLogs(c.Req.ctx, v2_->logs, q);
    json::array logs;
    for (auto& e : page.logs) logs.emplace_back(std::move(e.json));
    json::object out{{"logs", std::move(logs)}};
    if (page.next) out["nextToken"] = EncodeLogCursor(*page.next);
    c.JSON(200, out);
  }

  void GetSystemLogDefinitions(tree::Context& c) const {
    std::vector<features::HardwareFeature> unsupported;
    if (v2_->unsupported_hardware) {
      unsupported = v2_->unsupported_hardware();
    } else {
      for (int f = 0; f < features::kHardwareFeatureCount; ++f) unsupported.push_back(static_cast<features::HardwareFeature>(f));
    }
    c.JSON(200, LogDefinitions(ParseLogScope(QueryValue(c.Req, "scope")), unsupported));
  }

 private:
  static constexpr std::int64_t kMaxLogPage = 1000;

  static std::optional<std::int64_t> Integer(std::string_view s) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
  }
  // Unix seconds as a time, held inside what the system clock can count.
  static Micros Seconds(std::int64_t s) {
    return ClampLogTime(Micros(std::chrono::seconds(std::clamp(s, -kMaxLogSeconds, kMaxLogSeconds))));
  }

  // The "profile" of the body: a non-empty text.
  static pellix::Result<std::string> RequestedProfile(tree::Context& c) {
    PX_ASSIGN_OR_RETURN(std::string body, c.Req.ReadAll(kMaxFanBody));
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec || !v.is_object()) return pellix::Failf("the body is no JSON object");
    FanProfileReq req;
    if (!bodies::Bind(v, req) || req.profile.empty()) return pellix::Failf("profile is required");
    return req.profile;
  }

  // Runs the tool with the words after "fan" and decodes what it printed.
  template <typename T>
  pellix::Result<T> Fan(const pellix::Context& ctx, const std::vector<std::string>& words,
                        pellix::Result<T> (*decode)(std::string_view)) const {
    if (!v2_->fan_tool) return pellix::Failf("command failed: no hardware tool: ");
    auto run = v2_->fan_tool(ctx, words);
    if (!run) return pellix::Fail(pellix::Wrapf(std::move(run).error(), "command failed"));
    if (!run->status.Success()) {
      return pellix::Failf("command failed: {}: {}", run->status.String(), run->err);
    }
    return decode(run->out);
  }

  std::shared_ptr<const Deps> d_;
  std::shared_ptr<const V2Deps> v2_;
  Aborter abort_;
};

// The speed test's download block: 1 MiB of random bytes, made at the first download
// rather than with the routes, so a daemon that serves none does not hold it.
class SpeedTestBlock {
 public:
  std::string_view Bytes() {
    std::call_once(made_, [this] { Make(); });
    return bytes_;
  }

 private:
  static constexpr std::size_t kSize = 1u << 20;

  void Make() {
    bytes_.assign(kSize, '\0');
    std::size_t filled = 0;
    while (filled < kSize) {
      const ssize_t n = ::getrandom(bytes_.data() + filled, kSize - filled, 0);
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (filled < kSize) {
      for (std::size_t i = 0; i < kSize; ++i) bytes_[i] = static_cast<char>((31 * i + 17) % 256);
    }
  }

  std::once_flag made_;
  std::string bytes_;
};

}  // namespace

api::Handlers SpeedTestHandlers(pellix::logger::LoggerPtr log) {
  auto block = std::make_shared<SpeedTestBlock>();
  auto abort = std::make_shared<const Aborter>(std::move(log));
  api::Handlers out;
  out[{"speedtest", "upload"}] = [abort](tree::Context& c) {
    std::array<char, 64 * 1024> chunk;
    for (;;) {
      auto n = c.Req.Body().Read(chunk.data(), chunk.size());
      if (!n) return abort->AbortWithError(c, 500, "internal server error", &n.error());
      if (*n == 0) break;
    }
    c.JSON(200, nullptr);
  };
  out[{"speedtest", "download"}] = [block](tree::Context& c) {
    auto& h = c.Resp.Header();
    h.Set("X-Accel-Buffering", "no");
    h.Set("Cache-Control", "no-store");
    h.Set("Content-Type", "application/octet-stream");
    h.Set("Content-Length", std::to_string(kSpeedTestDownload));
    c.Resp.WriteHeader(200);
    const std::string_view all = block->Bytes();
    for (std::size_t sent = 0; sent < kSpeedTestDownload;) {
      if (c.Req.ctx.Done()) return;
      const std::size_t at = sent % all.size();
      const std::size_t n = std::min(all.size() - at, kSpeedTestDownload - sent);
      if (!c.Resp.Write(all.substr(at, n))) return;
      sent += n;
    }
  };
  return out;
}

api::Handlers V2Handlers(std::shared_ptr<const Deps> deps, std::shared_ptr<const V2Deps> v2) {
  pellix::MustHave(v2->Check());
  auto r = std::make_shared<const V2Routes>(std::move(deps), std::move(v2));
  api::Handlers out;
  using Method = void (V2Routes::*)(tree::Context&) const;
  auto add = [&](std::string name, Method m) {
    out[{"system", std::move(name)}] = [r, m](tree::Context& c) { ((*r).*m)(c); };
  };
  add("getDeviceInfo", &V2Routes::GetDeviceInfo);
  add("getActiveConnections", &V2Routes::GetActiveConnections);
  add("getFanControl", &V2Routes::GetFanControl);
  add("setFanControl", &V2Routes::SetFanControl);
  add("getStoragePoolIO", &V2Routes::GetStoragePoolIO);
  add("getNetworkIO", &V2Routes::GetNetworkIO);
  add("getDiskStats", &V2Routes::GetDiskStats);
  add("getSystemLogs", &V2Routes::GetSystemLogs);
  add("getSystemLogDefinitions", &V2Routes::GetSystemLogDefinitions);
  return out;
}

}  // namespace tavix::api::systemapi
